// The interrupt layer's trace events: a handler's entry with its line and name, its exit with
// the line and whether it handled the interrupt.
#include "irq_time/irq/irq_trace.h"

#include "irq_time/irq/irq_action.h"
#include "trace/events/event_class.h"

namespace kern {

// Fired in pairs around a primary handler, as irq_flow_percpu_cookie does: the entry event goes
// out before the call, the exit event after it with the handler's result. Changing an argument
// list here means changing the matching layout's values() and each place that fires the event.
KERN_TRACEPOINT_DEFINE(irq_handler_entry);
KERN_TRACEPOINT_DEFINE(irq_handler_exit);

namespace {

constexpr const char* irq_system = "irq";

// The fields are listed in the order in which values() passes them. The fixed part ends where the
// last field does: 16 + 4 = 20 bytes.
struct handler_entry_layout {
    static constexpr event_field fields[] = {{"int", "irq", 12, 4, 1}, {nullptr, "name", 16, 4, 0, true}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, u32 irq, const irq_action* a) {
        f(s32(irq), a->name);   // a null name records as "(null)"
    }
};
struct handler_exit_layout {
    static constexpr event_field fields[] = {{"int", "irq", 12, 4, 1}, {"int", "ret", 16, 4, 1}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, u32 irq, const irq_action*, int result) {
        f(s32(irq), s32(result));
    }
    // Reads the words at the offsets declared in fields, 12 and 16, so moving a field means
    // changing both places. Any nonzero result prints as handled.
    static int print(tracetext_buffer* b, const u8* r) {
        return tracetext_printf(b, "irq=%d ret=%s\n", event_record_word<s32>(r, 12),
                                event_record_word<s32>(r, 16) ? "handled" : "unhandled");
    }
};

using handler_entry_class = event_class<handler_entry_layout, u32, const irq_action*>;
using handler_exit_class = event_class<handler_exit_layout, u32, const irq_action*, int>;

constinit trace_event_family handler_entry_family = handler_entry_class::family(irq_system);
constinit trace_event_family handler_exit_family = handler_exit_class::family(irq_system);

}  // namespace

// This format text describes the same record as the layout above it, by field name, so a renamed
// field must be renamed here too.
KERN_TRACE_EVENT(handler_entry_family, irq_handler_entry, "\"irq=%d name=%s\", REC->irq, STR(name)");
KERN_TRACE_EVENT(handler_exit_family, irq_handler_exit,
                 "\"irq=%d ret=%s\", REC->irq, REC->ret ? \"handled\" : \"unhandled\"");

}  // namespace kern
