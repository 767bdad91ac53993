// The task events: a task built by fork or clone, and a task given a new command name. Both
// carry the process's out-of-memory score adjustment, which a new name or task often changes.
#include "core/process/task_record.h"
#include "core/process/task_trace.h"
#include "core/signals/signal_records.h"
#include "trace/events/event_class.h"

namespace kern {

// A layout gives each event its record fields and the values to fill them, event_class makes a
// family of it, and KERN_TRACE_EVENT ties the family to its tracepoint and print format.
KERN_TRACEPOINT_DEFINE(task_new);
KERN_TRACEPOINT_DEFINE(task_rename);

namespace {

constexpr const char* task_system = "task";

constexpr event_field comm(const char* name, u16 offset) { return {"char[16]", name, offset, 16, 0, false, false, true}; }
constexpr event_field s32_field(const char* type, const char* name, u16 offset) { return {type, name, offset, 4, 1}; }

// A task without a signal record reports 0, the same as a process whose adjustment is 0.
s32 oom_score_adjust_of(const task_record* t) { return t->signal_record ? t->signal_record->oom_score_adjust : 0; }

// Offsets are written by hand and run without gaps from byte 12: comm fills 16 to 31, clone_flags
// 32 to 35 and the score 36 to 39, hence the fixed size of 40.
struct task_new_layout {
    static constexpr event_field fields[] = {s32_field("pid_t", "pid", 12), comm("comm", 16),
                                             {"unsigned long", "clone_flags", 32, 4, 0, false, true},
                                             s32_field("int", "oom_score_adj", 36)};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const task_record* t, u32 clone_flags) {
        f(t->id_number, t->command_name, clone_flags, oom_score_adjust_of(t));
    }
};
struct task_rename_layout {
    static constexpr event_field fields[] = {s32_field("pid_t", "pid", 12), comm("oldcomm", 16), comm("newcomm", 32),
                                             s32_field("int", "oom_score_adj", 48)};
    // The second name adds 16 bytes: 12 + 4 + 16 + 16 + 4 = 52.
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const task_record* t, const char* name) {
        // The old name is read from the task itself, so the event must fire before command_name is
        // overwritten, or both names would be the new one.
        f(t->id_number, t->command_name, name, oom_score_adjust_of(t));
    }
};

using task_new_class = event_class<task_new_layout, task_record*, u32>;
using task_rename_class = event_class<task_rename_layout, task_record*, const char*>;

constinit trace_event_family task_new_family = task_new_class::family(task_system);
constinit trace_event_family task_rename_family = task_rename_class::family(task_system);

}  // namespace

// The names after REC repeat those in the layout's fields, so both places change together.
KERN_TRACE_EVENT(task_new_family, task_new,
                 "\"pid=%d comm=%s clone_flags=0x%lx oom_score_adj=%d\", REC->pid, REC->comm, REC->clone_flags, "
                 "REC->oom_score_adj");
KERN_TRACE_EVENT(task_rename_family, task_rename,
                 "\"pid=%d oldcomm=%s newcomm=%s oom_score_adj=%d\", REC->pid, REC->oldcomm, REC->newcomm, "
                 "REC->oom_score_adj");

}  // namespace kern
