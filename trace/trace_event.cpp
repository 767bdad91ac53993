// The lists of installed events and systems, and the mutex every event and system file
// operation holds.
#include "trace/trace_event.h"

#include "sched/waits/mutex.h"

namespace kern {

list_node trace_event_list = KERN_LIST_HEAD_INIT(trace_event_list);
list_node event_system_list = KERN_LIST_HEAD_INIT(event_system_list);
sleeping_mutex trace_event_mutex = SLEEPING_MUTEX_INIT(trace_event_mutex);

list_node* trace_event_fields(trace_event_desc* desc) {
    if (!desc->family) return nullptr;
    if (desc->family->fields_get) return desc->family->fields_get(desc);
    return &desc->family->fields;
}

}  // namespace kern
