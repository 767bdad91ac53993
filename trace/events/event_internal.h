#pragma once
// What the framework's files share among themselves.
#include "base/lib/string.h"
#include "sched/waits/mutex.h"
#include "trace/events/event_framework.h"
#include "trace/trace_event.h"

namespace kern {

class event_mutex_hold {
public:
    event_mutex_hold() { mutex_acquire(&trace_event_mutex); }
    ~event_mutex_hold() { mutex_release(&trace_event_mutex); }
    event_mutex_hold(const event_mutex_hold&) = delete;
    event_mutex_hold& operator=(const event_mutex_hold&) = delete;
};

inline bool event_in_default_system(const trace_event_desc* desc) {
    const char* s = trace_event_system(desc);
    return !s || strcmp(s, event_default_system) == 0;
}

// The event's type id as records carry it.
inline u16 event_type_id(const trace_event_desc* desc) { return u16(desc->output.type); }

}  // namespace kern
