// The work queues' trace events: an item queued, activated, started and finished. Items,
// functions and queues are recorded as addresses; a finished item is never read.
#include "sched/work/work_trace.h"
#include "trace/events/event_class.h"

namespace kern {

// Four trace points of the work queues are defined here and each is tied to an event with a record
// layout and a print format. A layout struct lists the record's fields and its size, and its
// values function turns the trace point's arguments into the field values. event_class joins a
// layout to the argument types to make a family, which KERN_TRACE_EVENT pairs with a trace point.
KERN_TRACEPOINT_DEFINE(work_queued);
KERN_TRACEPOINT_DEFINE(work_activated);
KERN_TRACEPOINT_DEFINE(work_started);
KERN_TRACEPOINT_DEFINE(work_finished);

namespace {

constexpr const char* work_system = "work";

constexpr event_field address_field(const char* name, u16 offset) { return {"void*", name, offset, 4, 0, false, true}; }
u32 address(const void* p) { return u32(uptr(p)); }
u32 address_fn(work_fn fn) { return u32(reinterpret_cast<uptr>(fn)); }

// Five 4-byte fields from offset 12 end at 32, which is fixed_size; a field added here must also
// move that size and be passed in values.
struct work_queued_layout {
    static constexpr event_field fields[] = {address_field("work", 12), address_field("function", 16),
                                             address_field("queue", 20), {"unsigned int", "req_cpu", 24, 4},
                                             {"unsigned int", "cpu", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const work_item* w, const work_queue_record* q, u32 requested_cpu, u32 pool_cpu) {
        // The arguments follow the order of fields. This reads w->func, so the item must still be
        // valid when the event fires. The two CPUs can differ: asking for CPU 1 on an unbound
        // queue records req_cpu 1 and the unbound pool's number as cpu.
        f(address(w), address_fn(w->func), address(q), requested_cpu, pool_cpu);
    }
};
struct work_layout {
    static constexpr event_field fields[] = {address_field("work", 12)};
    static constexpr u32 fixed_size = 16;
    template <typename F>
    static void values(F f, const work_item* w) {
        // Just the pointer's value is taken, which lets work_finished use this layout even if the
        // function has freed its item.
        f(address(w));
    }
};
struct work_started_layout {
    static constexpr event_field fields[] = {address_field("work", 12), address_field("function", 16)};
    static constexpr u32 fixed_size = 20;
    // The function comes as an argument, so the item is not dereferenced here.
    template <typename F>
    static void values(F f, const work_item* w, work_fn fn) {
        f(address(w), address_fn(fn));
    }
};

using work_queued_class = event_class<work_queued_layout, const work_item*, const work_queue_record*, u32, u32>;
using work_class = event_class<work_layout, const work_item*>;
using work_started_class = event_class<work_started_layout, const work_item*, work_fn>;

constinit trace_event_family work_queued_family = work_queued_class::family(work_system);
// Shared by work_activated and work_finished, whose records are alike.
constinit trace_event_family work_family = work_class::family(work_system);
constinit trace_event_family work_started_family = work_started_class::family(work_system);

}  // namespace

// The names after REC must match those in the layout's fields; they sit inside a string, so the
// compiler does not check them.
KERN_TRACE_EVENT(work_queued_family, work_queued,
                 "\"work=%p function=%p queue=%p req_cpu=%u cpu=%u\", REC->work, REC->function, REC->queue, "
                 "REC->req_cpu, REC->cpu");
KERN_TRACE_EVENT(work_family, work_activated, "\"work=%p\", REC->work");
KERN_TRACE_EVENT(work_started_family, work_started, "\"work=%p function=%p\", REC->work, REC->function");
KERN_TRACE_EVENT(work_family, work_finished, "\"work=%p\", REC->work");

}  // namespace kern
