// The soft-interrupt trace events: a vector raised, and its handler's entry and exit in the
// run loop, each with the vector's number and name.
#include "core/kernel/softirq_trace.h"

#include "core/kernel/soft_interrupt.h"
#include "trace/events/event_class.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(softirq_entry);
KERN_TRACEPOINT_DEFINE(softirq_exit);
KERN_TRACEPOINT_DEFINE(softirq_raise);

namespace {

struct vector_layout {
    static constexpr event_field fields[] = {{"unsigned int", "vec", 12, 4}};
    static constexpr u32 fixed_size = 16;
    static int print(tracetext_buffer* b, const u8* r) {
        u32 v = event_record_word<u32>(r, 12);
        // A record is read back from the ring: its number is not trusted as an index.
        const char* name = v < deferred_vector_count ? deferred_irq_kind_names[v] : "unknown";
        return tracetext_printf(b, "vec=%u [action=%s]\n", v, name);
    }
};

using vector_class = event_class<vector_layout, u32>;

constinit trace_event_family vector_family = vector_class::family("irq");

}  // namespace

#define KERN_SOFTIRQ_FORMAT                                                                                  \
    "\"vec=%u [action=%s]\", REC->vec, print_symbolic(REC->vec, { 0, \"jobs-high\" }, { 1, \"timer\" }, "   \
    "{ 2, \"vector-2\" }, { 3, \"vector-3\" }, { 4, \"vector-4\" }, { 5, \"vector-5\" }, { 6, \"jobs\" }, "  \
    "{ 7, \"balance\" }, { 8, \"precise-timer\" }, { 9, \"rcu\" })"
KERN_TRACE_EVENT(vector_family, softirq_entry, KERN_SOFTIRQ_FORMAT);
KERN_TRACE_EVENT(vector_family, softirq_exit, KERN_SOFTIRQ_FORMAT);
KERN_TRACE_EVENT(vector_family, softirq_raise, KERN_SOFTIRQ_FORMAT);

}  // namespace kern
