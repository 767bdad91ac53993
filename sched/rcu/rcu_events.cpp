// The read-copy-update trace event: one constant text naming the step that starts or ends.
#include "sched/rcu/rcu_trace.h"
#include "trace/events/event_class.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(rcu_utilisation);

namespace {

struct rcu_text_layout {
    static constexpr event_field fields[] = {{"", "text", 12, 4, 0, true}};
    static constexpr u32 fixed_size = 16;
};

using rcu_text_class = event_class<rcu_text_layout, const char*>;

constinit trace_event_family rcu_text_family = rcu_text_class::family("rcu");

}  // namespace

KERN_TRACE_EVENT(rcu_text_family, rcu_utilisation, "\"text=%s\", STR(text)");

}  // namespace kern
