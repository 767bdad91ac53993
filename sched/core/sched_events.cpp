// The scheduler's trace events: twelve classes on the trace points of sched_trace.h. Command
// names are the task's 16 bytes; priorities are the kernel's 0-139 scale.
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_trace.h"
#include "trace/events/event_class.h"
#include "trace/trace_text.h"
#include "vfs/exec/exec.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Defines the record layouts, event families and print texts behind the scheduler's trace points.
// Each layout pairs a table of named byte offsets with, where needed, a values() function that
// turns the trace point's arguments into field values and hands them to a callback in table order.
// event_class combines a layout with the argument types, its family object is shared by the events
// that record the same data, and KERN_TRACE_EVENT ties an event to a family and a print text.
// Table, values() order and print text describe the same bytes, so a changed field has to be
// changed in all of them.
constexpr const char* sched_system = "sched";

// A name takes a fixed 16 bytes, so the next field starts at offset + 16: a name at 12 puts the
// pid at 28.
constexpr event_field comm(const char* name, u16 offset) { return {"char[16]", name, offset, 16, 0, false, false, true}; }
// The size is 4 whatever the type text says. prev_state is labelled "long" and still takes four
// bytes, 36 to 39.
constexpr event_field s32_field(const char* type, const char* name, u16 offset) { return {type, name, offset, 4, 1}; }

// The switch record's state of a preempted task: running, with this marker.
constexpr s32 switch_state_preempted = 0x200;
// Covers the nine state bits 1 to 256 of the letter table and leaves out the preempted marker at
// 512. The print text of sched_switch repeats both numbers as 511 and 512.
constexpr s32 switch_state_mask = 0x1ff;

// Letters of the previous task's state bits, in bit order.
constexpr tracetext_flag state_letters[] = {{1, "S"},  {2, "D"},  {4, "T"},   {8, "t"},   {16, "Z"},
                                            {32, "X"}, {64, "x"}, {128, "K"}, {256, "W"}, {0, nullptr}};

// A task preempted after it set a sleeping state, but before it went to sleep, is still runnable.
// Its run_state would mislead here, so the preempt_active bit in the nesting count takes
// precedence and the record says running plus the marker. A task without a stack has no nesting
// count to look at, and its run_state is taken as it is.
s32 switch_state(const task_record* t) {
    if (t->stack && (t->stack->nesting_count & preempt_active)) return task_state_running | switch_state_preempted;
    return t->run_state;
}

// As in the other layouts here, the event's own fields begin at byte 12 and fixed_size is the end
// of the last one: the pid at 28 plus 4 bytes gives 32.
struct kthread_stop_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28)};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const task_record* t) {
        f(t->command_name, t->id_number);
    }
};
// There is no values() because the single field is the event's single int argument, with nothing
// to pick out of a task.
struct kthread_stop_ret_layout {
    static constexpr event_field fields[] = {s32_field("int", "ret", 12)};
    static constexpr u32 fixed_size = 16;
};
struct wakeup_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28),
                                             s32_field("int", "prio", 32), s32_field("int", "success", 36),
                                             s32_field("int", "target_cpu", 40)};
    static constexpr u32 fixed_size = 44;
    template <typename F>
    static void values(F f, const task_record* t, int success) {
        // The target CPU is not an argument but the CPU the task is assigned to when the event
        // fires, so the event has to come after the task's CPU has been chosen and set.
        f(t->command_name, t->id_number, t->priority, s32(success), s32(task_cpu(t)));
    }
};
struct switch_layout {
    // Previous task first, then next: the two names lie at 12 and 40, and the four-byte state at
    // 36 ends exactly where the second name starts.
    static constexpr event_field fields[] = {comm("prev_comm", 12),        s32_field("pid_t", "prev_pid", 28),
                                             s32_field("int", "prev_prio", 32), s32_field("long", "prev_state", 36),
                                             comm("next_comm", 40),        s32_field("pid_t", "next_pid", 56),
                                             s32_field("int", "next_prio", 60)};
    static constexpr u32 fixed_size = 64;
    template <typename F>
    static void values(F f, const task_record* prev, const task_record* next) {
        f(prev->command_name, prev->id_number, prev->priority, switch_state(prev), next->command_name,
          next->id_number, next->priority);
    }
    // Builds the text line straight from the raw record, so the literal offsets must follow the
    // field table above. The state letters are put together in the scratch buffer, apart from the
    // output buffer. The names are printed with a limit of 16 because they are fixed arrays, and
    // the limit keeps the read inside the field even without a terminator.
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        s32 state = event_record_word<s32>(r, 36);
        // No letter stands for running, so an empty mask prints "R". State 0x200 gives "R+", 0x2
        // gives "D", and 0x3 gives "S|D".
        const char* letters =
            state & switch_state_mask ? tracetext_print_flags(scratch, "|", u32(state & switch_state_mask), state_letters)
                                      : "R";
        return tracetext_printf(b, "prev_comm=%.16s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%.16s "
                                   "next_pid=%d next_prio=%d\n",
                                reinterpret_cast<const char*>(r + 12), event_record_word<s32>(r, 28),
                                event_record_word<s32>(r, 32), letters, state & switch_state_preempted ? "+" : "",
                                reinterpret_cast<const char*>(r + 40), event_record_word<s32>(r, 56),
                                event_record_word<s32>(r, 60));
    }
};
struct migrate_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28),
                                             s32_field("int", "prio", 32), s32_field("int", "orig_cpu", 36),
                                             s32_field("int", "dest_cpu", 40)};
    static constexpr u32 fixed_size = 44;
    template <typename F>
    static void values(F f, const task_record* t, int cpu) {
        // The origin is read from the task itself, so the event must fire before the task's CPU is
        // changed. Fired afterwards, orig_cpu and dest_cpu would be equal.
        f(t->command_name, t->id_number, t->priority, s32(task_cpu(t)), s32(cpu));
    }
};
struct process_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28),
                                             s32_field("int", "prio", 32)};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const task_record* t) {
        f(t->command_name, t->id_number, t->priority);
    }
};
struct process_wait_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28),
                                             s32_field("int", "prio", 32)};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const process_id_record* id) {
        // The record mixes two tasks: name and priority belong to the caller that waits, while the
        // pid is the one being waited for. A null id is recorded as pid 0.
        const task_record* self = current_task();
        f(self->command_name, id ? id->numbers[0].number : 0, self->priority);
    }
};
// Both names are 16 bytes, so the child's half starts at 32, right after the parent's pid at 28.
// The print text shows the parent's fields under the plain labels comm and pid.
struct process_fork_layout {
    static constexpr event_field fields[] = {comm("parent_comm", 12), s32_field("pid_t", "parent_pid", 28),
                                             comm("child_comm", 32), s32_field("pid_t", "child_pid", 48)};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const task_record* parent, const task_record* child) {
        f(parent->command_name, parent->id_number, child->command_name, child->id_number);
    }
};
struct process_exec_layout {
    // The file name has a four-byte slot at 12 and the pid follows at 16. fixed_size therefore
    // counts the slot and not the length of the text, which the print text fetches with
    // STR(filename).
    static constexpr event_field fields[] = {{"", "filename", 12, 4, 0, true}, s32_field("pid_t", "pid", 16),
                                             s32_field("pid_t", "old_pid", 20)};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const task_record* t, s32 old_pid, const exec_request* request) {
        // A null request is accepted and passes a null file name on.
        f(request ? request->file_name : nullptr, t->id_number, old_pid);
    }
};
struct stat_delay_layout {
    // The name and pid end at byte 32, which leaves the eight-byte delay naturally aligned without
    // padding.
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28), {"u64", "delay", 32, 8}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const task_record* t, u64 delay) {
        f(t->command_name, t->id_number, delay);
    }
};
struct stat_runtime_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28),
                                             {"u64", "runtime", 32, 8}, {"u64", "vruntime", 40, 8}};
    static constexpr u32 fixed_size = 48;
    template <typename F>
    static void values(F f, const task_record* t, u64 run, u64 virtual_ns) {
        f(t->command_name, t->id_number, run, virtual_ns);
    }
};
struct pi_setprio_layout {
    static constexpr event_field fields[] = {comm("comm", 12), s32_field("pid_t", "pid", 28),
                                             s32_field("int", "oldprio", 32), s32_field("int", "newprio", 36)};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const task_record* t, int prio) {
        // The old priority is the task's current one, so the event must fire before the new
        // priority is stored. Otherwise oldprio and newprio would show the same value.
        f(t->command_name, t->id_number, t->priority, s32(prio));
    }
};

using kthread_stop_class = event_class<kthread_stop_layout, task_record*>;
using kthread_stop_ret_class = event_class<kthread_stop_ret_layout, int>;
using wakeup_class = event_class<wakeup_layout, task_record*, int>;
using switch_class = event_class<switch_layout, task_record*, task_record*>;
using migrate_class = event_class<migrate_layout, task_record*, int>;
using process_class = event_class<process_layout, task_record*>;
using process_wait_class = event_class<process_wait_layout, process_id_record*>;
using process_fork_class = event_class<process_fork_layout, task_record*, task_record*>;
using process_exec_class = event_class<process_exec_layout, task_record*, s32, exec_request*>;
using stat_delay_class = event_class<stat_delay_layout, task_record*, u64>;
using stat_runtime_class = event_class<stat_runtime_layout, task_record*, u64, u64>;
using pi_setprio_class = event_class<pi_setprio_layout, task_record*, int>;

// constinit requires each family to be built at compile time, so no start-up constructor has to
// run before an event can refer to it. The objects are not const and must exist once per class,
// since several events can point at the same one.
constinit trace_event_family kthread_stop_family = kthread_stop_class::family(sched_system);
constinit trace_event_family kthread_stop_ret_family = kthread_stop_ret_class::family(sched_system);
constinit trace_event_family wakeup_family = wakeup_class::family(sched_system);
constinit trace_event_family switch_family = switch_class::family(sched_system);
constinit trace_event_family migrate_family = migrate_class::family(sched_system);
constinit trace_event_family process_family = process_class::family(sched_system);
constinit trace_event_family process_wait_family = process_wait_class::family(sched_system);
constinit trace_event_family process_fork_family = process_fork_class::family(sched_system);
constinit trace_event_family process_exec_family = process_exec_class::family(sched_system);
constinit trace_event_family stat_delay_family = stat_delay_class::family(sched_system);
constinit trace_event_family stat_runtime_family = stat_runtime_class::family(sched_system);
constinit trace_event_family pi_setprio_family = pi_setprio_class::family(sched_system);

// These macros hold text, not code: a quoted format followed by its arguments, all inside one
// string literal. The compiler does not check the REC-> names against the field tables, so
// renaming a field means editing the text by hand.
#define KERN_SCHED_COMM_PID_PRIO "\"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio"
#define KERN_SCHED_DELAY "\"comm=%s pid=%d delay=%llu\", REC->comm, REC->pid, (unsigned long long)REC->delay"

}  // namespace

KERN_TRACE_EVENT(kthread_stop_family, sched_kthread_stop, "\"comm=%s pid=%d\", REC->comm, REC->pid");
KERN_TRACE_EVENT(kthread_stop_ret_family, sched_kthread_stop_ret, "\"ret=%d\", REC->ret");
// Shares its family with sched_wake_new, so both have the same record and the event's name alone
// tells a first wake-up from a later one.
KERN_TRACE_EVENT(wakeup_family, sched_wake,
                 "\"comm=%s pid=%d prio=%d success=%d target_cpu=%d\", REC->comm, REC->pid, REC->prio, "
                 "REC->success, REC->target_cpu");
KERN_TRACE_EVENT(wakeup_family, sched_wake_new,
                 "\"comm=%s pid=%d prio=%d success=%d target_cpu=%d\", REC->comm, REC->pid, REC->prio, "
                 "REC->success, REC->target_cpu");
// The text spells out the letter table and the masks 511 and 512, because a string cannot refer to
// the constants above. Keep it in step with state_letters and switch_layout::print, or the two
// renderings of one record will differ.
KERN_TRACE_EVENT(switch_family, sched_switch,
                 "\"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d "
                 "next_prio=%d\", REC->prev_comm, REC->prev_pid, REC->prev_prio, REC->prev_state & 511 ? "
                 "print_flags(REC->prev_state & 511, \"|\", { 1, \"S\" }, { 2, \"D\" }, { 4, \"T\" }, { 8, \"t\" }, "
                 "{ 16, \"Z\" }, { 32, \"X\" }, { 64, \"x\" }, { 128, \"K\" }, { 256, \"W\" }) : \"R\", "
                 "REC->prev_state & 512 ? \"+\" : \"\", REC->next_comm, REC->next_pid, REC->next_prio");
KERN_TRACE_EVENT(migrate_family, sched_migrate,
                 "\"comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\", REC->comm, REC->pid, REC->prio, "
                 "REC->orig_cpu, REC->dest_cpu");
KERN_TRACE_EVENT(process_family, sched_process_free, KERN_SCHED_COMM_PID_PRIO);
KERN_TRACE_EVENT(process_family, sched_process_exit, KERN_SCHED_COMM_PID_PRIO);
KERN_TRACE_EVENT(process_family, sched_wait_task, KERN_SCHED_COMM_PID_PRIO);
KERN_TRACE_EVENT(process_wait_family, sched_process_wait, KERN_SCHED_COMM_PID_PRIO);
KERN_TRACE_EVENT(process_fork_family, sched_process_fork,
                 "\"comm=%s pid=%d child_comm=%s child_pid=%d\", REC->parent_comm, REC->parent_pid, "
                 "REC->child_comm, REC->child_pid");
KERN_TRACE_EVENT(process_exec_family, sched_process_exec,
                 "\"filename=%s pid=%d old_pid=%d\", STR(filename), REC->pid, REC->old_pid");
// The four delay events write identical records. What kind of delay was measured is known from the
// event and not from any field.
KERN_TRACE_EVENT(stat_delay_family, sched_stat_wait, KERN_SCHED_DELAY);
KERN_TRACE_EVENT(stat_delay_family, sched_stat_sleep, KERN_SCHED_DELAY);
KERN_TRACE_EVENT(stat_delay_family, sched_stat_iowait, KERN_SCHED_DELAY);
KERN_TRACE_EVENT(stat_delay_family, sched_stat_blocked, KERN_SCHED_DELAY);
KERN_TRACE_EVENT(stat_runtime_family, sched_stat_runtime,
                 "\"comm=%s pid=%d runtime=%llu vruntime=%llu\", REC->comm, REC->pid, "
                 "(unsigned long long)REC->runtime, (unsigned long long)REC->vruntime");
KERN_TRACE_EVENT(pi_setprio_family, sched_pi_setprio,
                 "\"comm=%s pid=%d oldprio=%d newprio=%d\", REC->comm, REC->pid, REC->oldprio, REC->newprio");

}  // namespace kern
