// The timer wheel: per-CPU bases of bucket lists, the slack rule, start, stop, the expiry run
// with its cascades and the search for the earliest pending expiry.
#include "irq_time/timers/wheel_timer.h"

#include "base/hw.h"
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/warn.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/timer_events.h"
#include "irq_time/timers/timer_usage.h"
#include "sched/core/run_queue.h"

namespace kern {

// Runs one-shot callbacks at a tick, with each CPU's pending timers hashed by expiry into its own
// wheel_base. Starting a timer goes through modify_common or timer_add_on_cpu, which lock a base,
// lower its expiry hint if needed and let bucket_insert pick the slot. The tick raises a soft
// interrupt, where wheel_run_expired advances base_clock one tick at a time, refills level 1 by
// cascades and calls the callbacks with the lock dropped. A base's lock guards its buckets, clock,
// hint and running_timer, and a timer's base_ref tells which lock that is. Tick comparisons use
// signed 32-bit differences, so they survive the tick count's wrap.
KERN_PERCPU(wheel_base*, wheel_base_slot);
u32 timer_migration_enabled = 1;

namespace {

wheel_base wheel_bases[max_cpus];

[[noreturn]] void wheel_bug() { __builtin_trap(); }

inline u32 tick_low() { return u32(tick_count); }
// The low bit of a base pointer is free because wheel_base is aligned to at least four bytes; it
// carries the deferrable flag, which must be masked off before use.
inline wheel_base* base_of(uptr ref) { return reinterpret_cast<wheel_base*>(ref & ~wheel_deferrable_flag); }
inline bool deferrable(const wheel_timer* t) { return t->base_ref & wheel_deferrable_flag; }
inline wheel_base* this_base() { return this_cpu(wheel_base_slot); }
inline wheel_base* cpu_base(int cpu) { return per_cpu(wheel_base_slot, cpu); }

// The slot comes from bits of the absolute expiry, the level from its distance to base_clock. With
// base_clock 1000, expiry 1300 is 300 ticks away and goes to levels[0][5]. When the clock reaches
// 1280 that slot is cascaded, the distance is now 20, and the timer lands in level1[20]. An expiry
// already past gives a negative distance and goes to the slot the next run handles first. The
// caller holds the base's lock.
void bucket_insert(wheel_base* b, wheel_timer* t) {
    u32 e = t->expiry;
    u32 d = e - b->base_clock;
    list_node* head;
    if (d < 256) head = &b->level1[e & 255];
    else if (d < (1u << 14)) head = &b->levels[0][(e >> 8) & 63];
    else if (d < (1u << 20)) head = &b->levels[1][(e >> 14) & 63];
    else if (d < (1u << 26)) head = &b->levels[2][(e >> 20) & 63];
    else if (s32(d) < 0) head = &b->level1[b->base_clock & 255];
    else head = &b->levels[3][e >> 26];
    list_add_tail(&t->link, head);
}

// Every removal of a pending timer from its bucket (a cancel, a re-arm, the expiry run).
void unlink(wheel_timer* t) {
    tracepoint_fire(tracepoint_wheel_timer_cancel, static_cast<const wheel_timer*>(t));
    list_unlink(&t->link);
    // timer_pending tests just this pointer, so clearing it is what makes the timer count as not
    // pending.
    t->link.next = nullptr;
    t->link.prev = reinterpret_cast<list_node*>(wheel_poison_prev);
}

// Locks the base the timer names, waiting out a move between bases.
wheel_base* timer_base_lock(wheel_timer* t, u32* flags) {
    for (;;) {
        uptr ref = __atomic_load_n(&t->base_ref, __ATOMIC_ACQUIRE);
        wheel_base* b = base_of(ref);
        if (b) {
            *flags = spinlock_acquire_irqsave(&b->lock);
            // The base was read without a lock, so the timer may have moved before the lock was
            // won. An unchanged reference under the lock proves that this lock now guards the
            // timer; otherwise the loop starts over.
            if (__atomic_load_n(&t->base_ref, __ATOMIC_RELAXED) == ref) return b;
            spinlock_release_irqrestore(&b->lock, *flags);
        }
        cpu_relax();
    }
}

// A removed timer that held the cached earliest expiry forces a new search.
void hint_drop(wheel_base* b, const wheel_timer* t) {
    // A hint equal to base_clock means "unknown": wheel_next_expiry then searches the wheel.
    // Deferrable timers never enter the hint, so removing one leaves it valid.
    if (t->expiry == b->next_expiry_hint && !deferrable(t)) b->next_expiry_hint = b->base_clock;
}

void hint_note(wheel_base* b, const wheel_timer* t) {
    // The hint moves only to an earlier expiry. While it is unknown (at or behind the clock), a
    // future timer therefore can't replace it and hide an earlier one that is still queued.
    if (!deferrable(t) && s32(t->expiry - b->next_expiry_hint) < 0) b->next_expiry_hint = t->expiry;
}

// Common path of the timer_modify family: takes the timer out of its bucket if pending, picks a
// CPU, moves the timer to that base and queues it. Returns 1 if it was pending, else 0. With
// only_pending, an idle timer is left unarmed.
int modify_common(wheel_timer* t, u32 expiry, bool pinned, bool only_pending) {
    if (!t->callback) wheel_bug();
    u32 flags;
    wheel_base* b = timer_base_lock(t, &flags);
    int was = 0;
    if (timer_pending(t)) {
        unlink(t);
        hint_drop(b, t);
        was = 1;
    } else if (only_pending) {
        spinlock_release_irqrestore(&b->lock, flags);
        return 0;
    }
    int cpu = this_cpu_id();
    if (!pinned && timer_migration_enabled && cpu_is_idle(cpu)) cpu = timer_target_cpu();
    wheel_base* nb = cpu_base(cpu);
    // A timer whose callback is running stays on its base even when re-armed from another CPU.
    // timer_try_cancel looks for the running callback in the base the timer names; after a move it
    // would miss it and report the timer as stopped.
    if (nb != b && b->running_timer != t) {
        uptr flag = t->base_ref & wheel_deferrable_flag;
        // With the pointer part zero, timer_base_lock spins on other CPUs until the move ends.
        // That allows the old lock to be dropped before the new one is taken, so two bases are
        // never locked together here and no lock order is needed. Interrupts stay off throughout,
        // as the raw lock calls don't touch them.
        __atomic_store_n(&t->base_ref, flag, __ATOMIC_RELEASE);
        spinlock_raw_release(&b->lock);
        spinlock_raw_acquire(&nb->lock);
        __atomic_store_n(&t->base_ref, reinterpret_cast<uptr>(nb) | flag, __ATOMIC_RELEASE);
        b = nb;
    }
    t->expiry = expiry;
    tracepoint_fire(tracepoint_wheel_timer_start, static_cast<const wheel_timer*>(t), expiry, tick_low());
    hint_note(b, t);
    bucket_insert(b, t);
    // Placed on another CPU's wheel: that CPU was busy when it was chosen, but may have gone
    // idle since and computed how long to sleep without this timer. Its idle loop, kicked,
    // looks again.
    if (b == nb) idle_cpu_kick(cpu);
    spinlock_release_irqrestore(&b->lock, flags);
    return was;
}

// Redistributes one higher-level slot by each timer's present distance. The slot is emptied into a
// local list first, so the loop ends even if a timer were put back into the same slot. The timers
// stay pending throughout, hence the plain list_unlink without the cancel trace.
void cascade(wheel_base* b, list_node* slot) {
    list_node work;
    list_init(&work);
    list_splice_init(slot, &work);
    while (!list_empty(&work)) {
        auto* t = list_first_entry(&work, wheel_timer, link);
        list_unlink(&t->link);
        if (base_of(t->base_ref) != b) wheel_bug();
        bucket_insert(b, t);
    }
}

bool preempt_warned;

}  // namespace

void wheel_base_init(int cpu) {
    wheel_base* b = &wheel_bases[cpu];
    spinlock_init(&b->lock, "wheel_base");
    b->running_timer = nullptr;
    b->base_clock = tick_low();
    b->next_expiry_hint = b->base_clock;
    for (auto& h : b->level1) list_init(&h);
    for (auto& l : b->levels)
        for (auto& h : l) list_init(&h);
    // The base is published last, once its lock and lists are ready.
    per_cpu(wheel_base_slot, cpu) = b;
}

void wheel_base_restart(int cpu) {
    // Timers that last ran here still name this base and may lock it: it is kept, empty, and
    // only its clock moves to now.
    wheel_base* b = cpu_base(cpu);
    if (!b) return wheel_base_init(cpu);
    u32 flags = spinlock_acquire_irqsave(&b->lock);
    b->base_clock = tick_low();
    b->next_expiry_hint = b->base_clock;
    spinlock_release_irqrestore(&b->lock, flags);
}

// Leaves callback, data and expiry alone, so they may be set before or after. It must not be used
// on a pending timer, whose bucket would keep a link to it. The timer is tied to the calling CPU's
// base, which must exist by then: timer_base_lock would wait forever on a null one.
void wheel_timer_fields_init(wheel_timer* t) {
    t->link.next = nullptr;
    t->base_ref = reinterpret_cast<uptr>(this_base());
    t->slack = -1;
    t->start_pid = -1;
    t->start_site = 0;
    memset(t->start_name, 0, sizeof(t->start_name));
}

void wheel_timer_init(wheel_timer* t) {
    tracepoint_fire(tracepoint_wheel_timer_init, static_cast<const wheel_timer*>(t));
    wheel_timer_fields_init(t);
}

void wheel_timer_init_deferrable(wheel_timer* t) {
    wheel_timer_init(t);
    t->base_ref |= wheel_deferrable_flag;
}

void wheel_timer_init_deferrable_with_callback(wheel_timer* t, void (*callback)(u32), u32 data) {
    t->callback = callback;
    t->data = data;
    wheel_timer_init_deferrable(t);
}

// Picks the roundest tick in the slack window, so that nearby timers share one. Automatic slack is
// 1/256 of the delay, and none for delays up to 255 ticks. Example: now 0, expiry 10000 gives
// limit 10039; the two first differ at bit 5, and clearing the bits below it in the limit gives
// 10016. That bit is set in the limit and clear in the expiry, so the result is not earlier than
// asked.
u32 wheel_slack_apply(const wheel_timer* t, u32 expiry, u32 now) {
    u32 limit;
    if (t->slack >= 0) {
        limit = expiry + u32(t->slack);
    } else {
        s32 delta = s32(expiry - now);
        if (delta <= 255) return expiry;
        limit = expiry + u32(delta >> 8);
    }
    u32 diff = limit ^ expiry;
    if (!diff) return expiry;
    u32 bit = bitmap_last_set(&diff, 32);
    return limit & ~((1u << bit) - 1);
}

int timer_modify(wheel_timer* t, u32 expiry) {
    // The return address must be taken in the entry function itself; inside modify_common it would
    // name this file instead of the code that arms the timer.
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    expiry = wheel_slack_apply(t, expiry, tick_low());
    // Compared after rounding, so frequent re-arms that round to the same tick return here without
    // the lock.
    if (timer_pending(t) && t->expiry == expiry) return 1;
    return modify_common(t, expiry, false, false);
}

// Applies no slack and ignores migration: when the timer is queued, it goes to the calling CPU,
// unless its callback is running elsewhere.
int timer_modify_pinned(wheel_timer* t, u32 expiry) {
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    if (timer_pending(t) && t->expiry == expiry) return 1;
    return modify_common(t, expiry, true, false);
}

int timer_modify_if_pending(wheel_timer* t, u32 expiry) {
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    return modify_common(t, expiry, false, true);
}

void timer_add(wheel_timer* t) {
    // Noted before timer_modify makes its own note, which then finds a site recorded and keeps
    // this caller's address.
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    if (timer_pending(t)) wheel_bug();
    timer_modify(t, t->expiry);
}

// Queues at exactly t->expiry, without slack. The timer must be idle and have a callback, or this
// traps. Since it sits in no bucket, its base is simply overwritten, with no move step.
void timer_add_on_cpu(wheel_timer* t, int cpu) {
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    if (timer_pending(t) || !t->callback) wheel_bug();
    // A base whose CPU has gone is never run again: the timer would wait for ever.
    if (cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu)) cpu = this_cpu_id();
    wheel_base* b = cpu_base(cpu);
    u32 flags = spinlock_acquire_irqsave(&b->lock);
    __atomic_store_n(&t->base_ref, reinterpret_cast<uptr>(b) | (t->base_ref & wheel_deferrable_flag),
                     __ATOMIC_RELEASE);
    tracepoint_fire(tracepoint_wheel_timer_start, static_cast<const wheel_timer*>(t), t->expiry, tick_low());
    hint_note(b, t);
    bucket_insert(b, t);
    if (cpu_is_online(cpu)) idle_cpu_kick(cpu);
    spinlock_release_irqrestore(&b->lock, flags);
}

// Doesn't wait for the callback. The expiry run unlinks a timer before calling it, so 0 can also
// mean that the callback is running right now on another CPU. Use timer_cancel_sync before freeing
// what the callback uses.
int timer_cancel(wheel_timer* t) {
    t->start_site = 0;
    if (!timer_pending(t)) return 0;
    u32 flags;
    wheel_base* b = timer_base_lock(t, &flags);
    int r = 0;
    if (timer_pending(t)) {
        unlink(t);
        hint_drop(b, t);
        r = 1;
    }
    spinlock_release_irqrestore(&b->lock, flags);
    return r;
}

// Returns 1 if removed, 0 if idle, and -1 if the callback is running; in that last case the timer
// is left alone, even if it has re-armed itself.
int timer_try_cancel(wheel_timer* t) {
    t->start_site = 0;
    u32 flags;
    wheel_base* b = timer_base_lock(t, &flags);
    int r = 0;
    if (b->running_timer == t) {
        r = -1;
    } else if (timer_pending(t)) {
        unlink(t);
        hint_drop(b, t);
        r = 1;
    }
    spinlock_release_irqrestore(&b->lock, flags);
    return r;
}

// On return the callback is not running. It must not be called from the timer's own callback, nor
// while holding a lock the callback needs, as the loop would never end. The same holds in a hard
// interrupt that may have interrupted the callback on this CPU.
int timer_cancel_sync(wheel_timer* t) {
    KERN_WARN_IF(in_hardirq());
    for (;;) {
        int r = timer_try_cancel(t);
        if (r >= 0) return r;
        cpu_relax();
    }
}

// ---- whole-second rounding

namespace {

// Rounds to a whole second, shifted by 3 ticks per CPU so that CPUs don't all wake on the same
// tick. Less than a quarter second past the boundary rounds down, unless force_up. If
// ticks_per_second were 1000, 10300 would become 11000 on CPU 0 and 10994 on CPU 2, while 10100 on
// CPU 0 would become 10000. A result that is not in the future is dropped for the original value.
u32 round_common(u32 j, int cpu, bool force_up) {
    u32 orig = j;
    u32 skew = 3 * u32(cpu);
    j += skew;
    u32 r = j % ticks_per_second;
    j = (!force_up && r < ticks_per_second / 4) ? j - r : j - r + ticks_per_second;
    j -= skew;
    return s32(j - tick_low()) > 0 ? j : orig;
}

}  // namespace

u32 tick_round_to_second(u32 expiry, int cpu) { return round_common(expiry, cpu, false); }
u32 tick_round_up_to_second(u32 expiry, int cpu) { return round_common(expiry, cpu, true); }
u32 tick_round_delay_to_second(u32 delay, int cpu) {
    u32 now = tick_low();
    return round_common(now + delay, cpu, false) - now;
}
u32 tick_round_delay_up_to_second(u32 delay, int cpu) {
    u32 now = tick_low();
    return round_common(now + delay, cpu, true) - now;
}
u32 tick_round_to_second_here(u32 e) { return tick_round_to_second(e, this_cpu_id()); }
u32 tick_round_delay_to_second_here(u32 d) { return tick_round_delay_to_second(d, this_cpu_id()); }
u32 tick_round_up_to_second_here(u32 e) { return tick_round_up_to_second(e, this_cpu_id()); }
u32 tick_round_delay_up_to_second_here(u32 d) { return tick_round_delay_up_to_second(d, this_cpu_id()); }

// ---- the expiry run

void wheel_run_expired() {
    precise_timers_switch_on();
    wheel_base* b = this_base();
    if (!b || s32(tick_low() - b->base_clock) < 0) return;
    irq_disable();
    spinlock_raw_acquire(&b->lock);
    while (s32(tick_low() - b->base_clock) >= 0) {
        u32 clk = b->base_clock;
        u32 index = clk & 255;
        // Level 1 has wrapped, so the next 256 ticks are brought down; a higher level follows only
        // when the one below it wraps too. At clock 16384, i2 is 0 and i3 is 1, so levels[0][0]
        // and levels[1][1] are cascaded. This must happen while base_clock still equals clk:
        // otherwise timers due on this very tick would look overdue and land one slot late.
        if (!index) {
            u32 i2 = (clk >> 8) & 63;
            cascade(b, &b->levels[0][i2]);
            if (!i2) {
                u32 i3 = (clk >> 14) & 63;
                cascade(b, &b->levels[1][i3]);
                if (!i3) {
                    u32 i4 = (clk >> 20) & 63;
                    cascade(b, &b->levels[2][i4]);
                    if (!i4) cascade(b, &b->levels[3][clk >> 26]);
                }
            }
        }
        // Advanced before the callbacks run, so a callback that re-arms for the current tick is
        // queued in the next slot and not in the one being emptied.
        b->base_clock = clk + 1;
        list_node work;
        list_init(&work);
        list_splice_init(&b->level1[index], &work);
        while (!list_empty(&work)) {
            auto* t = list_first_entry(&work, wheel_timer, link);
            // Set before the lock is dropped, so timer_try_cancel can tell a running callback from
            // an idle timer.
            b->running_timer = t;
            unlink(t);
            // Copied under the lock, because the callback may free or reuse the timer.
            void (*fn)(u32) = t->callback;
            u32 data = t->data;
            if (t->start_site)
                timer_usage_note(t, t->start_pid, t->start_site, reinterpret_cast<uptr>(fn), t->start_name,
                                 u32(t->base_ref & wheel_deferrable_flag));
            spinlock_raw_release(&b->lock);
            irq_enable();
            s32 count = preempt_count();
            tracepoint_fire(tracepoint_wheel_timer_expire_entry, static_cast<const wheel_timer*>(t), tick_low());
            fn(data);
            // The timer may be gone now: only its address is recorded.
            tracepoint_fire(tracepoint_wheel_timer_expire_exit, static_cast<const wheel_timer*>(t));
            // A callback that leaves the preemption count unbalanced gets it put back each time,
            // so the damage doesn't spread to later code; the warning is logged just once.
            if (preempt_count() != count) {
                if (!preempt_warned) {
                    preempt_warned = true;
                    log_printf(KERN_WARNING "timer callback %p changed the preemption count: %#x -> %#x\n",
                               reinterpret_cast<void*>(fn), u32(count), u32(preempt_count()));
                }
                current_thread()->nesting_count = count;
            }
            irq_disable();
            spinlock_raw_acquire(&b->lock);
        }
    }
    b->running_timer = nullptr;
    spinlock_raw_release(&b->lock);
    irq_enable();
}

// ---- the next-expiry search

namespace {

// About 2^30 ticks, small enough that signed comparisons still see it as the future.
constexpr u32 no_expiry_span = 0x3fffffff;

// Finds the earliest non-deferrable expiry, or the clock plus no_expiry_span if there is none. The
// caller holds the lock.
u32 search_next(wheel_base* b) {
    u32 clk = b->base_clock;
    u32 expires = clk + no_expiry_span;
    bool found = false;
    u32 index = clk & 255;
    u32 slot = index;
    do {
        list_for_each_entry(t, &b->level1[slot], wheel_timer, link) {
            if (deferrable(t)) continue;
            expires = t->expiry;
            found = true;
            // A hit before level 1 wraps can't be beaten, since higher levels feed in only at the
            // wrap. After the wrap, or at index 0 where a cascade is still due, a higher slot may
            // hold an earlier timer, so the search goes on.
            if (slot >= index && index != 0) return expires;
            goto cascade_levels;
        }
        slot = (slot + 1) & 255;
    } while (slot != index);
cascade_levels:
    u32 tt = clk;
    // The higher slot for the current 256 ticks was already cascaded, so the search starts at the
    // next one. At index 0 that cascade is still to come, and the current slot counts.
    if (index) tt += 256 - index;
    tt >>= 8;
    for (auto& level : b->levels) {
        u32 idx = tt & 63;
        u32 s = idx;
        do {
            bool here = false;
            // A slot here spans many ticks and is unsorted, so all its timers are compared.
            list_for_each_entry(t, &level[s], wheel_timer, link) {
                if (deferrable(t)) continue;
                if (!found || s32(t->expiry - expires) < 0) expires = t->expiry;
                found = true;
                here = true;
            }
            if (here) {
                if (s >= idx && idx != 0) return expires;
                break;
            }
            s = (s + 1) & 63;
        } while (s != idx);
        if (idx) tt += 64 - idx;
        tt >>= 6;
    }
    return expires;
}

}  // namespace

// Tells an idle CPU how long it may sleep: the earlier of the wheel's and the precise timers' next
// expiry, as a tick not before now. The lock is taken without turning interrupts off, so the
// caller must have them off already.
u32 wheel_next_expiry(u32 now) {
    if (!cpu_is_online(this_cpu_id())) return now + no_expiry_span;
    wheel_base* b = this_base();
    spinlock_raw_acquire(&b->lock);
    u32 result;
    // A hint ahead of the clock is exact enough to use as it stands; once the clock reaches it, it
    // expires by itself and the wheel is searched again.
    if (s32(b->next_expiry_hint - b->base_clock) > 0) {
        result = b->next_expiry_hint;
    } else {
        result = search_next(b);
        b->next_expiry_hint = result;
    }
    spinlock_raw_release(&b->lock);
    if (s32(result - now) <= 0) return now;
    s64 h = precise_timers_next_event();
    if (h == precise_no_event) return result;
    if (h <= 0) return now + 1;
    constexpr u64 tick_ns = 1'000'000'000 / ticks_per_second;
    // Nanoseconds are rounded up to ticks, so the CPU doesn't wake before the event: at 1000 ticks
    // per second, 1,500,000 ns becomes 2. The cap also keeps the value within 32 bits.
    u64 ticks = (u64(h) + tick_ns - 1) / tick_ns;
    if (ticks > no_expiry_span) ticks = no_expiry_span;
    if (!ticks) ticks = 1;
    u32 at = now + u32(ticks);
    return s32(at - result) < 0 ? at : result;
}

// ---- per-tick work

void timers_run_local() {
    if (!precise_timers_hres_active()) precise_timers_run_from_tick();
    deferred_raise(deferred_vec_timer);
}

namespace {
void wheel_softirq(deferred_vector_entry*) { wheel_run_expired(); }
}  // namespace

void wheel_softirq_install() { deferred_vector_set(deferred_vec_timer, wheel_softirq); }

// Every timer of a dead CPU's base moves to this CPU's, keeping its expiry (one that is due
// fires at this base's next run). Both locks are held, the lower address first.
u32 wheel_timers_adopt(int dead) {
    u32 flags = irq_save();
    wheel_base* from = cpu_base(dead);
    wheel_base* to = this_base();
    if (!from || from == to) {
        irq_restore(flags);
        return 0;
    }
    spinlock_raw_acquire_pair(&from->lock, &to->lock);
    // A callback still marked as running on the dead CPU would make the move unsound, so this
    // traps.
    if (from->running_timer) wheel_bug();
    u32 moved = 0;
    auto move_all = [&](list_node* head) {
        while (!list_empty(head)) {
            auto* t = list_first_entry(head, wheel_timer, link);
            list_unlink(&t->link);
            // With both locks held the base can be switched in one step. A CPU waiting for the old
            // lock in timer_base_lock sees the changed reference and retries on the new base.
            __atomic_store_n(&t->base_ref, reinterpret_cast<uptr>(to) | (t->base_ref & wheel_deferrable_flag),
                             __ATOMIC_RELEASE);
            hint_note(to, t);
            // The slot is worked out afresh, because the two bases' clocks may differ.
            bucket_insert(to, t);
            moved++;
        }
    };
    for (auto& h : from->level1) move_all(&h);
    for (auto& l : from->levels)
        for (auto& h : l) move_all(&h);
    from->next_expiry_hint = from->base_clock;
    spinlock_raw_release_pair(&from->lock, &to->lock);
    irq_restore(flags);
    return moved;
}

}  // namespace kern
