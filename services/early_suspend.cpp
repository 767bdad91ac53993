// Early suspend, the display drawing handshake and the sleep worker.
//
//   early_suspend_state:  0 --sleep--> 1 --display off--> 3 --wake--> 2 --display on--> 0
//                         1 --wake--> 0 (display off then aborts)
//                         2 --sleep--> 3 (display on then aborts)
#include "services/early_suspend.h"

#include "base/init_calls.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/wake_source.h"
#include "core/kernel/init_runner.h"
#include "core/process/task_record.h"
#include "core/process/time_convert.h"
#include "irq_time/time/time_counter.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "sched/work/work_queue.h"
#include "services/suspend.h"
#include "vfs/writeback/writeback.h"
#include "x86/task/thread.h"

namespace kern {

u32 early_suspend_state;
spinlock early_suspend_state_lock = SPINLOCK_INIT("early_suspend_state_lock");
int requested_sleep_state;
u32 early_suspend_debug_mask;
s32 display_drawing_state = display_drawing;
work_queue_record* early_suspend_work_queue;
work_queue_record* sleep_work_queue;
wake_source main_wake_lock;

namespace {

constexpr long restart_sys = 512;   // a signal ended the wait: the call restarts
constexpr u32 debug_requests = 1, debug_steps = 4;

list_node handlers = KERN_LIST_HEAD_INIT(handlers);
sleeping_mutex early_suspend_mutex = SLEEPING_MUTEX_INIT(early_suspend_mutex);
sleeping_mutex autosleep_mutex = SLEEPING_MUTEX_INIT(autosleep_mutex);

struct mutex_guard {
    explicit mutex_guard(sleeping_mutex* m) : m_(m) { mutex_acquire(m); }
    ~mutex_guard() { mutex_release(m_); }
    sleeping_mutex* m_;
};

early_suspend_handler* handler_of(list_node* n) { return list_entry(n, early_suspend_handler, link); }

void display_off_fn(work_item*) { display_off_work_run(); }
void display_on_fn(work_item*) { display_on_work_run(); }
void sleep_attempt_fn(work_item*) { sleep_attempt_run(); }
work_item display_off_item = WORK_ITEM_INIT(display_off_fn);
work_item display_on_item = WORK_ITEM_INIT(display_on_fn);
work_item sleep_attempt_item = WORK_ITEM_INIT(sleep_attempt_fn);

void queue(work_queue_record* q, work_item* w) {
    if (q) work_enqueue(q, w);
}

void half_second() { sleep_timeout_uninterruptible(50); }

// Drawing handshake.
spinlock display_drawing_lock = SPINLOCK_INIT("display_drawing_lock");
wait_head_record display_drawing_queue = WAIT_HEAD_INIT(display_drawing_queue);

s32 drawing_state() { return __atomic_load_n(&display_drawing_state, __ATOMIC_ACQUIRE); }
void drawing_state_set(s32 v) { __atomic_store_n(&display_drawing_state, v, __ATOMIC_RELEASE); }

bool signal_pending_here() { return thread_flag_test(current_thread(), tif_signal_pending); }

// Sleeps on the drawing queue until cond holds: the ticks left (0 when the time ran out), or
// -512 when a signal ended an interruptible wait first.
template <typename C>
long drawing_wait(C cond, u32 state, long ticks) {
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wait_entry_default_wake);
    long left = ticks;
    for (;;) {
        wait_entry_prepare(&display_drawing_queue, &e, state);
        if (cond()) break;
        if (state == task_interruptible && signal_pending_here()) {
            left = -restart_sys;
            break;
        }
        left = sleep_timeout(left);
        if (!left) break;
    }
    wait_entry_finish(&display_drawing_queue, &e);
    return left;
}

early_suspend_handler drawing_handler = {
    .link = {nullptr, nullptr}, .level = 50, .suspend = display_drawing_stop, .resume = display_drawing_resume};

}  // namespace

void (*sleep_idle_pause)() = half_second;

void early_suspend_register(early_suspend_handler* h) {
    mutex_guard g(&early_suspend_mutex);
    list_node* pos = &handlers;
    list_for_each(n, &handlers) {
        if (handler_of(n)->level > h->level) {
            pos = n;
            break;
        }
    }
    list_add_tail(&h->link, pos);   // before the first greater level
    if ((__atomic_load_n(&early_suspend_state, __ATOMIC_ACQUIRE) & early_suspend_suspended) && h->suspend)
        h->suspend(h);
}

void early_suspend_unregister(early_suspend_handler* h) {
    mutex_guard g(&early_suspend_mutex);
    list_del(&h->link);
    h->link.next = reinterpret_cast<list_node*>(0x100100);
    h->link.prev = reinterpret_cast<list_node*>(0x200200);
}

void suspend_state_request(int new_state) {
    // A running attempt holds the mutex while it freezes tasks: the writer waits as one the
    // freezer passes over, or the attempt would wait for it to freeze and fail.
    task_record* self = current_task();
    __atomic_fetch_or(&self->task_flags, task_flag_freezer_skip, __ATOMIC_SEQ_CST);
    mutex_acquire(&autosleep_mutex);
    __atomic_fetch_and(&self->task_flags, ~task_flag_freezer_skip, __ATOMIC_SEQ_CST);
    struct release_guard {
        ~release_guard() { mutex_release(&autosleep_mutex); }
    } g;
    spinlock_irqsave_guard s(early_suspend_state_lock);
    const bool requested = early_suspend_state & early_suspend_requested;
    if (early_suspend_debug_mask & debug_requests) {
        time_spec now;
        wall_time_read(&now);
        broken_down_time t{};
        seconds_to_broken_down_time(s32(now.seconds), 0, &t);
        log_printf(KERN_INFO "sleep request: %s (%d->%d) at %lld (%d-%02d-%02d %02d:%02d:%02d.%09d UTC)\n",
                   new_state != sleep_state_on ? "sleep" : "wake-up", requested_sleep_state, new_state,
                   mono_time_ns(), t.year + 1900, t.month + 1, t.day, t.hour, t.minute, t.second,
                   int(now.nanoseconds));
    }
    if (new_state != sleep_state_on && !requested) {
        early_suspend_state |= early_suspend_requested;
        queue(early_suspend_work_queue, &display_off_item);
    } else if (new_state == sleep_state_on && requested) {
        early_suspend_state &= ~early_suspend_requested;
        wakeup_hold(&main_wake_lock);
        queue(early_suspend_work_queue, &display_on_item);
    }
    requested_sleep_state = new_state;
}

void display_off_work_run() {
    {
        mutex_guard g(&early_suspend_mutex);
        bool abort;
        u32 seen;
        {
            spinlock_irqsave_guard s(early_suspend_state_lock);
            seen = early_suspend_state;
            abort = seen != early_suspend_requested;
            if (!abort) early_suspend_state = early_suspend_requested | early_suspend_suspended;
        }
        if (abort) {
            if (early_suspend_debug_mask & debug_steps) log_printf(KERN_INFO "display off: aborted (state %u)\n", seen);
        } else {
            if (early_suspend_debug_mask & debug_steps) log_printf(KERN_INFO "display off: calling handlers\n");
            list_for_each(n, &handlers) {
                early_suspend_handler* h = handler_of(n);
                if (h->suspend) h->suspend(h);
            }
        }
        if (!abort) flusher_wake_all(0, 2);
    }
    {
        spinlock_irqsave_guard s(early_suspend_state_lock);
        if (early_suspend_state == (early_suspend_requested | early_suspend_suspended)) wakeup_release(&main_wake_lock);
    }
    queue(sleep_work_queue, &sleep_attempt_item);
}

void display_on_work_run() {
    mutex_guard g(&early_suspend_mutex);
    {
        spinlock_irqsave_guard s(early_suspend_state_lock);
        if (early_suspend_state != early_suspend_suspended) {
            if (early_suspend_debug_mask & debug_steps)
                log_printf(KERN_INFO "display on: aborted (state %u)\n", early_suspend_state);
            return;
        }
        early_suspend_state = 0;
    }
    for (list_node* n = handlers.prev; n != &handlers; n = n->prev) {
        early_suspend_handler* h = handler_of(n);
        if (h->resume) h->resume(h);
    }
}

bool sleep_attempt_run() {
    u32 initial = 0, now = 0;
    auto again = [] {
        queue(sleep_work_queue, &sleep_attempt_item);
        return true;
    };
    if (wakeup_events_read_wait(&initial)) return again();
    if (!sleep_readiness_check()) return again();
    {
        mutex_guard g(&autosleep_mutex);
        if (!wakeup_events_save(initial) || system_run_state != 1) return again();
        const int state = requested_sleep_state;
        if (state == sleep_state_on) return false;   // the display is on again
        if (state >= 1 && state < sleep_state_count) enter_sleep_state(state);
    }
    if (!wakeup_events_read(&now)) return again();
    // Woken for no recorded reason: give user space a moment before trying again.
    if (now == initial) sleep_idle_pause();
    return again();
}

void display_drawing_stop(early_suspend_handler*) {
    {
        spinlock_irqsave_guard s(display_drawing_lock);
        drawing_state_set(display_stop_requested);
    }
    wait_queue_wake(&display_drawing_queue, wake_mode_normal, 0, nullptr);
    drawing_wait([] { return drawing_state() == display_stopped; }, task_uninterruptible, 100);
    if (drawing_state() != display_stopped)
        log_printf(KERN_WARNING "display: user space did not stop drawing in time\n");
}

void display_drawing_resume(early_suspend_handler*) {
    {
        spinlock_irqsave_guard s(display_drawing_lock);
        drawing_state_set(display_drawing);
    }
    wait_queue_wake(&display_drawing_queue, wake_mode_normal, 1, nullptr);
}

long display_sleep_wait_show(char* page) {
    if (drawing_wait([] { return drawing_state() != display_drawing; }, task_interruptible, sleep_no_limit) ==
        -restart_sys)
        return -restart_sys;
    static const char word[] = "sleeping";
    for (u32 i = 0; i < sizeof word; i++) page[i] = word[i];
    return sizeof word - 1;
}

long display_wake_wait_show(char* page) {
    {
        spinlock_irqsave_guard s(display_drawing_lock);
        if (drawing_state() == display_stop_requested) {
            drawing_state_set(display_stopped);
            wait_queue_wake(&display_drawing_queue, wake_mode_normal, 1, nullptr);
        }
    }
    if (drawing_wait([] { return drawing_state() == display_drawing; }, task_interruptible, sleep_no_limit) ==
        -restart_sys)
        return -restart_sys;
    static const char word[] = "awake";
    for (u32 i = 0; i < sizeof word; i++) page[i] = word[i];
    return sizeof word - 1;
}

int early_suspend_start() {
    wake_source_init(&main_wake_lock, "main");
    wake_source_register(&main_wake_lock);
    wakeup_hold(&main_wake_lock);   // the display side starts on
    early_suspend_work_queue = work_queue_create("early_suspend", 0, 1);
    sleep_work_queue = work_queue_create("suspend", 0, 1);
    if (!early_suspend_work_queue || !sleep_work_queue) return -enomem;
    early_suspend_register(&drawing_handler);
    return 0;
}
KERN_INIT_CALL(early_suspend_start);

}  // namespace kern
