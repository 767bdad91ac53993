// Least form until performance events exist: no counter is ever created, so the other calls
// are never reached with an event.
#include "trace/kernel_counter.h"

namespace kern {

counter_event* event_kernel_counter_create(counter_event_attr*, int, task_record*, counter_overflow_fn) {
    return err_ptr<counter_event>(-enoent);
}
void event_counter_enable(counter_event*) {}
void event_counter_disable(counter_event*) {}
void event_counter_release(counter_event*) {}
int event_counter_state(const counter_event*) { return -1; }
void event_counter_unthrottle(counter_event*) {}

}  // namespace kern
