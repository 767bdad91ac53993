// The signal events: a signal generated for a task (with what became of it) and a signal
// taken for delivery (with the action it meets). A send without a record of its own shows
// the code its record gets: a user's send code 0, the kernel's code 0x80.
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/signal_trace.h"
#include "trace/events/event_class.h"

namespace kern {

// Describes the two signal trace events, from the raw arguments at the trace point to the printed
// line. Each layout pairs a field table with a values function that passes the fields in the same
// order, and event_class builds the event family from the two. The info argument may be a marker
// instead of a real record, so the helpers test for that before reading it.
KERN_TRACEPOINT_DEFINE(signal_generate);
KERN_TRACEPOINT_DEFINE(signal_deliver);

namespace {

constexpr const char* signal_system = "signal";

// Both helpers make 4-byte fields; the first marks the value signed, the second unsigned and shown
// in hex.
constexpr event_field s32_field(const char* name, u16 offset) { return {"int", name, offset, 4, 1}; }
constexpr event_field hex_field(const char* name, u16 offset) { return {"unsigned long", name, offset, 4, 0, false, true}; }

// A marker is a special pointer value with no record behind it, so reading error_number through it
// would be a bad access.
s32 info_error(const signal_info_record* info) { return signal_info_is_marker(info) ? 0 : info->error_number; }
s32 info_code(const signal_info_record* info) {
    // This marker is tested first because it stands for a user's send; the other markers report
    // the kernel code.
    if (info == signal_info_none) return code_user;
    return signal_info_is_marker(info) ? code_kernel : info->code;
}

// Offsets start at 12 and run without gaps: the 16-byte comm at 24 ends at 40, and result at 48
// ends at 52, which is fixed_size. A new field has to move the later offsets, the size and the
// values call together.
struct signal_generate_layout {
    static constexpr event_field fields[] = {s32_field("sig", 12),
                                             s32_field("errno", 16),
                                             s32_field("code", 20),
                                             {"char[16]", "comm", 24, 16, 0, false, false, true},
                                             {"pid_t", "pid", 40, 4, 1},
                                             s32_field("group", 44),
                                             s32_field("result", 48)};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, int sig, const signal_info_record* info, const task_record* t, int group, int result) {
        f(s32(sig), info_error(info), info_code(info), t->command_name, t->id_number, s32(group), s32(result));
    }
};
struct signal_deliver_layout {
    static constexpr event_field fields[] = {s32_field("sig", 12), s32_field("errno", 16), s32_field("code", 20),
                                             hex_field("sa_handler", 24), hex_field("sa_flags", 28)};
    // The last field starts at 28 and takes 4 bytes, giving 32.
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, int sig, const signal_info_record* info, const signal_action* action) {
        f(s32(sig), info_error(info), info_code(info), action->handler, action->flags);
    }
};

using signal_generate_class =
    event_class<signal_generate_layout, int, signal_info_record*, task_record*, int, int>;
using signal_deliver_class = event_class<signal_deliver_layout, int, signal_info_record*, signal_action*>;

constinit trace_event_family signal_generate_family = signal_generate_class::family(signal_system);
constinit trace_event_family signal_deliver_family = signal_deliver_class::family(signal_system);

}  // namespace

// The REC names in this string must match the names in the layout's field table.
KERN_TRACE_EVENT(signal_generate_family, signal_generate,
                 "\"sig=%d errno=%d code=%d comm=%s pid=%d group=%d result=%d\", REC->sig, REC->errno, REC->code, "
                 "REC->comm, REC->pid, REC->group, REC->result");
KERN_TRACE_EVENT(signal_deliver_family, signal_deliver,
                 "\"sig=%d errno=%d code=%d sa_handler=0x%lx sa_flags=0x%lx\", REC->sig, REC->errno, REC->code, "
                 "REC->sa_handler, REC->sa_flags");

}  // namespace kern
