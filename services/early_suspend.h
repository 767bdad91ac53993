#pragma once
// Early suspend: a sleep request first turns the display side off (handlers in level order,
// drawing stopped, the main wake lock dropped); a sleep worker then keeps trying to suspend
// while a sleep state is requested and no wake-up source is active. The on state brings the
// display side back in reverse order.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct early_suspend_handler {
    list_node link;
    s32 level;   // ascending order; equal levels in registration order
    void (*suspend)(early_suspend_handler* h);
    void (*resume)(early_suspend_handler* h);
};

// Bits of the state.
constexpr u32 early_suspend_requested = 1, early_suspend_suspended = 2;
extern u32 early_suspend_state;
extern spinlock early_suspend_state_lock;
extern int requested_sleep_state;
// Bit 1 logs each request, bit 4 the work items' steps.
extern u32 early_suspend_debug_mask;

void early_suspend_register(early_suspend_handler* h);
void early_suspend_unregister(early_suspend_handler* h);
void suspend_state_request(int new_state);

// The drawing handshake with user space: 0 stopped drawing, 1 stop requested, 2 drawing.
constexpr s32 display_stopped = 0, display_stop_requested = 1, display_drawing = 2;
extern s32 display_drawing_state;
void display_drawing_stop(early_suspend_handler* h);
void display_drawing_resume(early_suspend_handler* h);
long display_sleep_wait_show(char* page);
long display_wake_wait_show(char* page);

// The worker's pieces, for the start-up and the tests: the queues (null until start-up made
// them; work then runs at once in the caller, which only tests do), the main wake lock.
struct work_queue_record;
struct wake_source;
extern work_queue_record* early_suspend_work_queue;
extern work_queue_record* sleep_work_queue;
extern wake_source main_wake_lock;
int early_suspend_start();
// One pass of each work item.
void display_off_work_run();
void display_on_work_run();
// One attempt of the sleep worker: whether it queued itself again.
bool sleep_attempt_run();
// The sleep worker's pause after a resume without a new wake-up event (50 ticks; tests put in
// their own).
extern void (*sleep_idle_pause)();

}  // namespace kern
