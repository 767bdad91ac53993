// Wake-up sources: holds, releases and timed events, with the event count a sleep checks.
#include "base/wake_source.h"

#include "base/lib/string.h"
#include "base/sched_api.h"
#include "x86/task/thread.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "core/process/time_convert.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// Counts active sources, not holds: a source adds one when its flag goes from 0 to 1 and takes one
// off when it goes back.
u32 active_sources;
u32 event_count;      // every hold and timed event
u32 saved_count;
spinlock sources_lock = SPINLOCK_INIT("wake_sources");
list_node sources = KERN_LIST_HEAD_INIT(sources);

s64 now_ns() { return mono_time_ns(); }

// Under the source's lock.
void go_active(wake_source* s) {
    // Holds do not nest. Two holds in a row raise hold_count and active_sources by one but
    // event_count by two, and a single release then makes the source inactive.
    if (__atomic_exchange_n(&s->active, 1u, __ATOMIC_ACQ_REL) == 0) {
        __atomic_fetch_add(&s->hold_count, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&active_sources, 1, __ATOMIC_RELAXED);
    }
    __atomic_fetch_add(&event_count, 1, __ATOMIC_RELAXED);
}

void go_inactive(wake_source* s) {
    s->timed = false;
    // The exchange makes a repeated release harmless: the second finds 0 and leaves active_sources
    // alone, which would otherwise wrap below zero.
    if (__atomic_exchange_n(&s->active, 0u, __ATOMIC_ACQ_REL) == 1)
        __atomic_fetch_sub(&active_sources, 1, __ATOMIC_RELAXED);
}

void timed_event_end(u32 data) {
    auto* s = reinterpret_cast<wake_source*>(uptr(data));
    spinlock_irqsave_guard g(&s->lock);
    // A hold taken meanwhile cleared `timed`: the source stays active for it.
    if (!s->timed) return;
    s->last_activity_ns = now_ns();
    go_inactive(s);
}

}  // namespace

void wake_source_init(wake_source* s, const char* name) {
    memset(s, 0, sizeof *s);
    u32 i = 0;
    // Keeps at most 31 characters so that the terminator fits in the 32-byte field; a null name
    // becomes an empty one.
    for (; name && name[i] && i + 1 < sizeof(s->name); i++) s->name[i] = name[i];
    s->name[i] = 0;
    spinlock_init(&s->lock, "wake_source.lock");
    wheel_timer_init(&s->timer);
    s->timer.callback = timed_event_end;
    s->timer.data = u32(uptr(s));
    list_init(&s->link);
}

wake_source* wake_source_create(const char* name) {
    auto* s = static_cast<wake_source*>(sized_alloc(sizeof(wake_source), alloc_kernel));
    if (!s) return nullptr;
    wake_source_init(s, name);
    wake_source_register(s);
    return s;
}

void wake_source_destroy(wake_source* s) {
    if (!s) return;
    // Must come before the free: it takes the record off the list and waits for a running timer
    // callback, which uses the record.
    wake_source_unregister(s);
    object_free(s);
}

void wake_source_register(wake_source* s) {
    if (!s) return;
    spinlock_irqsave_guard g(&sources_lock);
    if (s->registered) return;
    list_add_tail(&s->link, &sources);
    s->registered = true;
}

void wake_source_unregister(wake_source* s) {
    if (!s) return;
    wakeup_release(s);
    // Waits without the source's lock, because the callback takes that lock itself. A source never
    // armed skips the wait.
    if (__atomic_load_n(&s->timer_used, __ATOMIC_ACQUIRE)) timer_cancel_sync(&s->timer);
    spinlock_irqsave_guard g(&sources_lock);
    if (!s->registered) return;
    list_del_init(&s->link);
    s->registered = false;
}

void wakeup_hold(wake_source* s) {
    if (!s) return;
    spinlock_irqsave_guard g(&s->lock);
    s->timed = false;   // held now: a pending timed end must not release it
    s->last_activity_ns = now_ns();
    go_active(s);
}

// Leaves an armed timer pending; its callback finds `timed` cleared and changes nothing.
void wakeup_release(wake_source* s) {
    if (!s) return;
    spinlock_irqsave_guard g(&s->lock);
    s->last_activity_ns = now_ns();
    go_inactive(s);
}

void wakeup_event_timed(wake_source* s, u32 ms) {
    if (!s) return;
    spinlock_irqsave_guard g(&s->lock);
    s->last_activity_ns = now_ns();
    // Has to be read before go_active sets the flag, or an idle source would look held. A held
    // source only counts the event and arms no timer.
    bool held = wake_source_active(s) && !s->timed;
    go_active(s);
    if (held) return;
    // Zero milliseconds still gives one tick. The signed difference below keeps the order right
    // when the tick count wraps: an end at 5 is 7 ticks later than one at 0xfffffffe.
    u32 until = u32(tick_count) + (ms ? ms_to_ticks(ms) : 1);
    // A later end already set stands.
    if (s->timed && s32(s->timed_until - until) >= 0) return;
    s->timed = true;
    s->timed_until = until;
    __atomic_store_n(&s->timer_used, true, __ATOMIC_RELEASE);
    timer_modify(&s->timer, until);
}

u32 wake_sources_active() { return __atomic_load_n(&active_sources, __ATOMIC_RELAXED); }

bool wakeup_events_read(u32* count) {
    *count = __atomic_load_n(&event_count, __ATOMIC_ACQUIRE);
    return wake_sources_active() == 0;
}

bool wakeup_events_save(u32 count) {
    // An unchanged count alone is not enough: a hold taken before the count was read may still be
    // active.
    if (wake_sources_active() || count != __atomic_load_n(&event_count, __ATOMIC_ACQUIRE)) return false;
    saved_count = count;
    wakeup_events_check_enabled = 1;
    return true;
}

u8 wakeup_events_check_enabled;

int wakeup_events_read_wait(u32* count) {
    while (!wakeup_events_read(count)) {
        if (thread_flag_test(current_thread(), tif_signal_pending)) return -eintr;
        sleep_timeout_interruptible(1);
    }
    return 0;
}

int sleep_readiness_check() { return wake_sources_active() == 0; }

bool wakeup_pending() {
    if (!__atomic_load_n(&wakeup_events_check_enabled, __ATOMIC_ACQUIRE)) return false;
    bool pending = wake_sources_active() || saved_count != __atomic_load_n(&event_count, __ATOMIC_ACQUIRE);
    // The check is used up by the first positive answer: later calls return false until another
    // save succeeds.
    if (pending) __atomic_store_n(&wakeup_events_check_enabled, u8(0), __ATOMIC_RELEASE);
    return pending;
}

}  // namespace kern
