#pragma once
// The read-copy-update trace point: one constant text, a start and an end text around the
// context-switch note, a forcing pass, soft-interrupt processing and the tick check.
//   rcu_utilisation (const char* text)
#include "trace/tracepoint.h"

namespace kern {

extern tracepoint_record tracepoint_rcu_utilisation;

// The start text now, the end text on every way out of the scope, so that each start the
// listing shows has its end.
class rcu_utilisation_span {
public:
    rcu_utilisation_span(const char* start, const char* end) : end_(end) {
        tracepoint_fire(tracepoint_rcu_utilisation, start);
    }
    ~rcu_utilisation_span() { tracepoint_fire(tracepoint_rcu_utilisation, end_); }
    rcu_utilisation_span(const rcu_utilisation_span&) = delete;
    rcu_utilisation_span& operator=(const rcu_utilisation_span&) = delete;

private:
    const char* end_;
};

}  // namespace kern
