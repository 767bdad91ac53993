// High-resolution timers: per-CPU queues ordered by expiry with a cached first node, started
// and cancelled under the CPU base's lock, run from the tick in low-resolution mode and from
// the one-shot tick device's interrupt in high-resolution mode.
#include "irq_time/timers/precise_timer.h"
#include "irq_time/timers/timer_events.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/warn.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/timer_usage.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"
#include "vfs/events/timer_fd.h"

namespace kern {

// Each CPU holds one of these records, and its lock guards the three clock queues, their offsets
// and next_event. An expiry is kept in its own clock's time, and the base's offset turns it into
// the monotonic time that next_event and the tick device use. Starts, cancels and the interrupt
// must agree on next_event, since they compare against it to decide whether the device needs
// programming.
KERN_PERCPU(precise_cpu_base, precise_cpu_bases);
u32 hres_enabled = 1;

namespace {

// Another CPU set the wall clock: this CPU refreshes its offsets at its next tick.
bool hang_reported;
// These flags are shared by all CPUs, so each warning is meant to appear once for the whole system
// and not once per CPU.
bool negative_expiry_warned;
bool running_bit_warned;

[[noreturn]] void precise_bug() { __builtin_trap(); }

// Upper bound on how far the next event is pushed out after a hang: a 30 ms overrun defers by 30
// ms, a 250 ms one by 100 ms.
constexpr s64 hang_cap_ns = 100'000'000;

inline precise_timer* timer_of(rbtree_node* n) { return rbtree_entry(n, precise_timer, node); }
// The answer holds only while the caller cannot change CPU; the callers here hold a base lock with
// interrupts off. It matters because the tick device is per CPU, so a base's device can be
// programmed only from its own CPU.
inline bool local_base(const precise_clock_base* b) { return b->cpu_base == this_cpu_ptr(&precise_cpu_bases); }

// Locks the CPU base the timer currently belongs to and returns the timer's clock base. The base
// pointer can change between the read and the lock, so it is read again under the lock and the
// loop retries on a mismatch. A null base means precise_timer_start_core is moving the timer; the
// loop spins until the new base is stored.
precise_clock_base* lock_base(precise_timer* t, u32* flags) {
    for (;;) {
        precise_clock_base* b = __atomic_load_n(&t->base, __ATOMIC_ACQUIRE);
        if (b) {
            *flags = spinlock_acquire_irqsave(&b->cpu_base->lock);
            if (__atomic_load_n(&t->base, __ATOMIC_RELAXED) == b) return b;
            spinlock_release_irqrestore(&b->cpu_base->lock, *flags);
        }
        cpu_relax();
    }
}

// Recomputes the earliest event over all clocks and programs the device for it. The caller holds
// the base lock on the CPU that owns cb.
void force_reprogram(precise_cpu_base* cb, bool skip_equal) {
    s64 next = precise_no_event;
    for (auto& b : cb->clock_base) {
        if (!b.first) continue;
        // Clock time to monotonic time: a real-time expiry of 1000 s with an offset of 900 s is
        // due at monotonic 100 s. An expiry that falls below zero counts as due at 0.
        s64 c = timer_of(b.first)->expiry_ns - b.offset;
        if (c < 0) c = 0;
        if (c < next) next = c;
    }
    // With skip_equal, removing one of two timers with the same expiry leaves the device as it is.
    // Callers that changed the offsets or the mode pass false to program it regardless.
    if (skip_equal && next == cb->next_event) return;
    cb->next_event = next;
    // A hang's deferred event stays in the device: its interrupt looks at every queue again.
    // Moved out to a later timer, it would hold back every start until then, since starts
    // leave the device alone while the hang stands (a CPU's emulated tick among them).
    if (cb->hang_detected) return;
    // With no timer left the device is not stopped; an interrupt it still delivers just finds
    // empty queues.
    if (next != precise_no_event) tick_device_program(next, 1);
}

// Returns true when the timer became the first of its base.
bool enqueue(precise_timer* t, precise_clock_base* b) {
    tracepoint_fire(tracepoint_precise_timer_start, static_cast<const precise_timer*>(t));
    rbtree_node** link = &b->queue.node;
    rbtree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // Equal expiries go to the right, so timers due at the same time run in the order they
        // were queued, and a newcomer that ties with the first one does not become first.
        if (t->expiry_ns < timer_of(parent)->expiry_ns) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rbtree_link_node(&t->node, parent, link);
    rbtree_insert_fixup(&t->node, &b->queue);
    if (leftmost) b->first = &t->node;
    b->cpu_base->active_bases |= 1u << b->index;
    t->state |= precise_state_queued;
    return leftmost;
}

// Takes the timer off its queue if it is there and sets its state to new_state in either case. The
// base lock is held. Pass reprogram only for a base of this CPU, and not when the caller programs
// the device itself afterwards.
void dequeue(precise_timer* t, precise_clock_base* b, u32 new_state, bool reprogram) {
    if (t->state & precise_state_queued) {
        tracepoint_fire(tracepoint_precise_timer_cancel, static_cast<const precise_timer*>(t));
        bool was_first = b->first == &t->node;
        // The successor must be found before the erase, while the node is still linked into the
        // tree.
        if (was_first) b->first = rbtree_next(&t->node);
        rbtree_erase(&t->node, &b->queue);
        rbtree_clear_node(&t->node);
        precise_cpu_base* cb = b->cpu_base;
        // The device needs a new event only if it was programmed for this very timer. During
        // precise_timer_interrupt next_event is set to no event, so a cancel from a callback
        // normally skips this.
        if (was_first && reprogram && cb->hres_active && t->expiry_ns - b->offset == cb->next_event)
            force_reprogram(cb, true);
        if (!b->first) cb->active_bases &= ~(1u << b->index);
    }
    t->state = new_state;
}

// Runs one expired timer with its CPU base locked: counted for the usage census when it
// carries a start site, its callback called with the lock dropped, re-queued when it asks.
// `now` is the base's time at which the run was decided.
void precise_timer_run_one(precise_cpu_base* cb, precise_clock_base* b, precise_timer* t, s64 now) {
    KERN_WARN_IF(irqs_enabled());
    // The running mark replaces the queued one before the lock is dropped. It makes
    // precise_timer_try_cancel return -1 and keeps precise_timer_start_core from moving the timer
    // to another CPU.
    dequeue(t, b, precise_state_running, false);
    precise_timer_fn fn = t->routine;
    if (t->start_site)
        timer_usage_note(t, t->start_pid, t->start_site, reinterpret_cast<uptr>(fn), t->start_name, 0);
    spinlock_raw_release(&cb->lock);
    tracepoint_fire(tracepoint_precise_timer_expire_entry, static_cast<const precise_timer*>(t), now);
    int r = fn(t);
    tracepoint_fire(tracepoint_precise_timer_expire_exit, static_cast<const precise_timer*>(t));
    spinlock_raw_acquire(&cb->lock);
    if (r != precise_done) {
        // A callback may start its own timer again or return a restart, but not both: the timer
        // would already be queued, and a second insert would corrupt the tree.
        if (t->state != precise_state_running) precise_bug();
        enqueue(t, b);
    }
    if (!(t->state & precise_state_running) && !running_bit_warned) {
        running_bit_warned = true;
        log_printf(KERN_WARNING "precise timer %p lost its running mark\n", static_cast<void*>(t));
    }
    // Clears just the running bit, so a queued bit set by the re-queue above or by a start during
    // the callback survives.
    t->state &= ~precise_state_running;
}

// Ids without a base of their own fall back to the monotonic one.
int base_index_of(int clock_id) {
    switch (clock_id) {
    case clock_id_realtime: return precise_base_realtime;
    case clock_id_boottime: return precise_base_boottime;
    default: return precise_base_monotonic;
    }
}

s64 mono_now() { return mono_time_ns(); }
s64 wall_now() { return wall_time_ns(); }
s64 boot_now() { return boot_time_ns(); }

// The monotonic offset is left alone: it stays at the 0 given by precise_cpu_base_init, as
// monotonic time is what the offsets convert to.
void offsets_refresh(precise_cpu_base* cb) {
    s64 real, boot;
    tk_offsets_now(&real, &boot);
    cb->clock_base[precise_base_realtime].offset = real;
    cb->clock_base[precise_base_boottime].offset = boot;
}

}  // namespace

// Wipes the whole record, lock included, so the CPU must have no queued timers and nobody may be
// using the lock. precise_cpu_base_restart exists for a CPU that has run before.
void precise_cpu_base_init(int cpu) {
    precise_cpu_base* cb = &per_cpu(precise_cpu_bases, cpu);
    memset(cb, 0, sizeof(*cb));
    spinlock_init(&cb->lock, "precise_cpu_base");
    cb->next_event = precise_no_event;
    // Both tables are indexed by base index, so their order must match the precise_base constants:
    // monotonic 0, real-time 1, boot-time 2.
    static const s32 ids[precise_base_count] = {clock_id_monotonic, clock_id_realtime, clock_id_boottime};
    static s64 (*const readers[precise_base_count])() = {mono_now, wall_now, boot_now};
    for (int i = 0; i < precise_base_count; i++) {
        precise_clock_base& b = cb->clock_base[i];
        b.cpu_base = cb;
        b.index = u32(i);
        b.clock_id = ids[i];
        b.resolution = precise_low_res_ns;
        b.get_time = readers[i];
    }
}

// Adds two times and clamps the result to precise_time_max. An overflow and a sum below zero both
// give that maximum too, so adding a huge timeout to the current time yields a far expiry instead
// of one in the past.
s64 time_add_saturating(s64 a, s64 b) {
    s64 r;
    if (__builtin_add_overflow(a, b, &r) || r < 0 || r > precise_time_max) return precise_time_max;
    return r;
}

// Zeroes the timer, so the callback must be set after this call, and a queued timer must not be
// passed: its tree links would be lost. The timer is bound to the calling CPU's base, but a later
// start may move it.
void precise_timer_init(precise_timer* t, int clock_id, u32 mode) {
    tracepoint_fire(tracepoint_precise_timer_init, static_cast<const precise_timer*>(t), s32(clock_id), mode);
    memset(t, 0, sizeof(*t));
    rbtree_clear_node(&t->node);
    t->start_pid = -1;
    // A relative real-time timer measures an interval: the monotonic clock serves it.
    if (clock_id == clock_id_realtime && mode != precise_mode_abs) clock_id = clock_id_monotonic;
    t->base = &this_cpu(precise_cpu_bases).clock_base[base_index_of(clock_id)];
}

// The timer inside must already be initialised, since precise_timer_init would wipe the routine
// set here.
void precise_sleeper_init(precise_sleeper* s, task_record* task) {
    s->timer.routine = precise_sleeper_wake;
    s->task = task;
}

int precise_sleeper_wake(precise_timer* t) {
    // Valid because the timer is the first member of precise_sleeper.
    auto* s = reinterpret_cast<precise_sleeper*>(t);
    // The exchange hands the task to a single waker, and the null it leaves tells the sleeper that
    // its time expired.
    task_record* task = __atomic_exchange_n(&s->task, static_cast<task_record*>(nullptr), __ATOMIC_ACQ_REL);
    if (task) task_wake(task);
    return precise_done;
}

int precise_timer_start(precise_timer* t, s64 time, u32 mode) {
    // The return address is taken here, where it names the code that asked for the start; within
    // the core function it would name this wrapper.
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    return precise_timer_start_core(t, time, 0, mode, true);
}
int precise_timer_start_with_slack(precise_timer* t, s64 time, u32 slack_ns, u32 mode) {
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    return precise_timer_start_core(t, time, slack_ns, mode, true);
}

// Queues the timer on this CPU where possible, replacing an earlier start, and programs the device
// if the timer is now the next event. Returns 1 if it was already queued, 0 if not. With wakeup
// false an already expired timer is raised without waking the soft-interrupt thread.
int precise_timer_start_core(precise_timer* t, s64 time, u64 slack_ns, u32 mode, bool wakeup) {
    timer_usage_start_note(&t->start_site, &t->start_pid, t->start_name, uptr(__builtin_return_address(0)));
    u32 flags;
    precise_clock_base* b = lock_base(t, &flags);
    int ret = 0;
    if (t->state & precise_state_queued) {
        t->start_site = 0;
        // The running bit is kept, so a restart from inside or during the callback does not hide
        // from a canceller that the callback is still running.
        dequeue(t, b, t->state & precise_state_running, local_base(b));
        ret = 1;
    }
    // lock_base left interrupts off, so the CPU chosen here stays the current one until the end.
    precise_clock_base* nb = &this_cpu(precise_cpu_bases).clock_base[b->index];
    // A running timer stays on its old base, because precise_timer_run_one holds a pointer to that
    // base and re-queues on it after the callback.
    if (nb != b && !(t->state & precise_state_running)) {
        // The null base is published before the old lock is dropped, so others wait in lock_base
        // during the gap. Only one base lock is held at a time, which avoids a lock order between
        // CPUs. Interrupts stay off throughout, and flags still holds the state from the first
        // lock.
        __atomic_store_n(&t->base, static_cast<precise_clock_base*>(nullptr), __ATOMIC_RELEASE);
        spinlock_raw_release(&b->cpu_base->lock);
        spinlock_raw_acquire(&nb->cpu_base->lock);
        __atomic_store_n(&t->base, nb, __ATOMIC_RELEASE);
        b = nb;
    }
    // Done after the move, with the clock of the base the timer will be queued on.
    if (mode & precise_mode_rel) time = time_add_saturating(time, b->get_time());
    t->soft_expiry_ns = time;
    // A start at 1000 with slack 50 may fire from 1000 on and is queued at 1050. Slack beyond
    // precise_time_max is caught before the cast, which could turn it negative.
    t->expiry_ns = slack_ns > u64(precise_time_max) ? precise_time_max : time_add_saturating(time, s64(slack_ns));
    bool expired = false;
    if (enqueue(t, b) && local_base(b)) {
        precise_cpu_base* cb = b->cpu_base;
        // No programming for a timer whose callback is running: the interrupt that called it looks
        // for the earliest expiry once its callbacks are done.
        if (cb->hres_active && !(t->state & precise_state_running)) {
            if (t->expiry_ns < 0 && !negative_expiry_warned) {
                negative_expiry_warned = true;
                log_printf(KERN_WARNING "precise timer %p: negative expiry\n", static_cast<void*>(t));
            }
            s64 e = t->expiry_ns - b->offset;
            if (e < 0) {
                expired = true;
            } else if (e < cb->next_event && !cb->hang_detected) {
                // A nonzero return counts as an event already due, so the soft interrupt runs the
                // timer and next_event keeps its old value.
                if (tick_device_program(e, 0) == 0) cb->next_event = e;
                else expired = true;
            }
        }
    }
    if (expired && wakeup) {
        // The wake-up takes run-queue locks: raised with the base lock dropped, interrupts
        // still off, and the lock's preemption unit given back last.
        spinlock_raw_release(&b->cpu_base->lock);
        deferred_raise_and_wake(deferred_vec_precise_timer);
        irq_restore(flags);
        preempt_enable();
        return ret;
    }
    if (expired) deferred_raise_irqs_off(deferred_vec_precise_timer);
    spinlock_release_irqrestore(&b->cpu_base->lock, flags);
    return ret;
}

// Returns 1 when a queued timer was removed, 0 when it was idle and -1 when its callback is
// running. The running check comes first, so a timer that its callback has queued again also gives
// -1 and stays queued.
int precise_timer_try_cancel(precise_timer* t) {
    u32 flags;
    precise_clock_base* b = lock_base(t, &flags);
    int r = 0;
    if (t->state & precise_state_running) {
        r = -1;
    } else if (t->state & precise_state_queued) {
        t->start_site = 0;
        dequeue(t, b, 0, local_base(b));
        r = 1;
    }
    spinlock_release_irqrestore(&b->cpu_base->lock, flags);
    return r;
}

// Spins until the callback has finished. It must not be called from the timer's own callback, nor
// with a lock held that the callback takes, as the running mark is cleared only after the callback
// returns.
int precise_timer_cancel(precise_timer* t) {
    for (;;) {
        int r = precise_timer_try_cancel(t);
        if (r >= 0) return r;
        cpu_relax();
    }
}

// Measured to the hard expiry, slack included; negative when the timer is overdue.
s64 precise_timer_remaining(precise_timer* t) {
    u32 flags;
    precise_clock_base* b = lock_base(t, &flags);
    s64 r = t->expiry_ns - b->get_time();
    spinlock_release_irqrestore(&b->cpu_base->lock, flags);
    return r;
}

s64 precise_timer_clock_now(precise_timer* t) {
    u32 flags;
    precise_clock_base* b = lock_base(t, &flags);
    s64 now = b->get_time();
    spinlock_release_irqrestore(&b->cpu_base->lock, flags);
    return now;
}

// Moves the expiry past now in whole intervals and returns how many were added, 0 if it is not yet
// due. With expiry 100, now 350 and interval 100, two intervals reach 300, which is still past, so
// a third gives 400 and the result is 3. The timer must not be queued, since the tree is ordered
// by the expiry changed here.
u64 precise_timer_forward(precise_timer* t, s64 now, s64 interval) {
    s64 delta = now - t->expiry_ns;
    if (delta < 0) return 0;
    // In low-resolution mode a 1 ms interval becomes 10 ms, as the tick could not serve it faster.
    if (interval < t->base->resolution) interval = t->base->resolution;
    u64 n = 1;
    if (delta >= interval) {
        n = u64(delta) / u64(interval);
        t->expiry_ns = time_add_saturating(t->expiry_ns, s64(n) * interval);
        t->soft_expiry_ns = time_add_saturating(t->soft_expiry_ns, s64(n) * interval);
        if (t->expiry_ns > now) return n;
        n++;
    }
    t->expiry_ns = time_add_saturating(t->expiry_ns, interval);
    t->soft_expiry_ns = time_add_saturating(t->soft_expiry_ns, interval);
    return n;
}

// ---- running

bool precise_timers_hres_active() { return this_cpu(precise_cpu_bases).hres_active; }

s64 precise_timers_next_event() {
    precise_cpu_base* cb = this_cpu_ptr(&precise_cpu_bases);
    if (cb->hres_active) return precise_no_event;
    spinlock_irqsave_guard g(cb->lock);
    s64 best = precise_no_event;
    for (auto& b : cb->clock_base) {
        if (!b.first) continue;
        // A distance from now in the clock's own time, so no offset is needed; an overdue timer
        // gives 0.
        s64 d = timer_of(b.first)->expiry_ns - b.get_time();
        if (d < 0) d = 0;
        if (d < best) best = d;
    }
    return best;
}

void precise_timers_run_from_tick() {
    precise_cpu_base* cb = this_cpu_ptr(&precise_cpu_bases);
    if (cb->hres_active || !cb->active_bases) return;
    time_spec wall, w2m, susp;
    // One snapshot of the clocks serves the whole run: monotonic is wall plus w2m, and boot time
    // adds the suspended time to that.
    tk_vector_base_offsets(&wall, &w2m, &susp);
    s64 real = time_spec_to_ns(wall);
    s64 mono = real + time_spec_to_ns(w2m);
    cb->clock_base[precise_base_realtime].softirq_time = real;
    cb->clock_base[precise_base_monotonic].softirq_time = mono;
    cb->clock_base[precise_base_boottime].softirq_time = mono + time_spec_to_ns(susp);
    for (auto& b : cb->clock_base) {
        if (!b.first) continue;
        u32 flags = spinlock_acquire_irqsave(&cb->lock);
        // The first timer is looked up afresh each round, because the lock was dropped for the
        // callback and the queue may have changed. A callback that asks for a restart must move
        // its expiry forward, or it is run again at once.
        while (b.first && timer_of(b.first)->expiry_ns < b.softirq_time)
            precise_timer_run_one(cb, &b, timer_of(b.first), b.softirq_time);
        spinlock_release_irqrestore(&cb->lock, flags);
    }
}

// Runs everything due on this CPU, then programs the device for the next expiry. Also called from
// precise_timer_vector_handler for timers that were already due when started. Interrupts must be
// off.
void precise_timer_interrupt(clock_event_unit* dev) {
    precise_cpu_base* cb = this_cpu_ptr(&precise_cpu_bases);
    if (!cb->hres_active) precise_bug();
    cb->events++;
    dev->next_event = precise_no_event;
    spinlock_raw_acquire(&cb->lock);
    s64 real, boot;
    s64 now = tk_offsets_now(&real, &boot);
    cb->clock_base[precise_base_realtime].offset = real;
    cb->clock_base[precise_base_boottime].offset = boot;
    s64 entry = now;
    for (int passes = 3;;) {
        s64 next = precise_no_event;
        cb->next_event = precise_no_event;
        for (auto& b : cb->clock_base) {
            if (!(cb->active_bases & (1u << b.index))) continue;
            s64 bnow = now + b.offset;
            // Due timers are judged by soft expiry although the queue is ordered by hard expiry. A
            // timer with soft 90 and hard 100 runs in an interrupt at 95, saving one of its own.
            // The loop stops at the first timer not yet due; those behind it are reached at the
            // latest by their hard expiry.
            while (b.first && bnow >= timer_of(b.first)->soft_expiry_ns)
                precise_timer_run_one(cb, &b, timer_of(b.first), bnow);
            if (b.first) {
                s64 c = timer_of(b.first)->expiry_ns - b.offset;
                if (c < next) next = c;
            }
        }
        cb->next_event = next;
        spinlock_raw_release(&cb->lock);
        // Programming fails when the next expiry has passed while callbacks ran, so time is read
        // again and the queues are run once more, for three passes in all.
        if (next == precise_no_event || tick_device_program(next, 0) == 0) {
            cb->hang_detected = 0;
            return;
        }
        spinlock_raw_acquire(&cb->lock);
        now = tk_offsets_now(&real, &boot);
        cb->clock_base[precise_base_realtime].offset = real;
        cb->clock_base[precise_base_boottime].offset = boot;
        cb->retries++;
        if (--passes == 0) break;
    }
    // Callbacks keep the next expiry in the past: give the system room, at most 100 ms.
    cb->hangs++;
    // Until a later pass programs the device successfully, starts and force_reprogram leave it
    // alone.
    cb->hang_detected = 1;
    spinlock_raw_release(&cb->lock);
    // The deferral equals the time just spent in here, so the system gets about as much time as
    // the timers took.
    s64 delta = now - entry;
    if (delta > cb->max_hang_time) cb->max_hang_time = delta;
    tick_device_program(now + (delta > hang_cap_ns ? hang_cap_ns : delta), 1);
    if (!hang_reported) {
        hang_reported = true;
        log_printf(KERN_INFO "precise timers: interrupt took %lld ns; next event deferred\n", delta);
    }
}

void precise_timer_vector_handler() {
    precise_cpu_base* cb = this_cpu_ptr(&precise_cpu_bases);
    if (cb->clock_was_set) {
        // Cleared before the work, so a clock change that arrives meanwhile sets it again and is
        // not lost. This runs ahead of the interrupt guard because it calls every CPU and waits
        // for them.
        cb->clock_was_set = 0;
        precise_clock_was_set();
    }
    if (!cb->hres_active) return;
    irq_guard g;
    if (clock_event_unit* dev = tick_device_of(this_cpu_id())->device) precise_timer_interrupt(dev);
}

void precise_timers_switch_on() {
    precise_cpu_base* cb = this_cpu_ptr(&precise_cpu_bases);
    if (cb->hres_active) return;
    if (!tick_oneshot_change_check(!hres_enabled)) return;
    irq_guard g;
    // Checked again with interrupts off, since an interrupt could have made the switch after the
    // first check.
    if (cb->hres_active) return;
    if (tick_highres_switch()) {
        log_printf(KERN_WARNING "precise timers: CPU %d could not switch to high resolution\n", this_cpu_id());
        return;
    }
    // Set before the retrigger at the end, which programs the device only in high-resolution mode.
    // If the switch above fails, the CPU simply stays in low-resolution mode, served by the tick.
    cb->hres_active = 1;
    for (auto& b : cb->clock_base) b.resolution = 1;
    tick_emulation_setup();
    precise_clock_retrigger();
}

// Takes fresh clock offsets for this CPU and programs its device again even when the next event
// looks unchanged.
void precise_clock_retrigger() {
    precise_cpu_base* cb = this_cpu_ptr(&precise_cpu_bases);
    u32 flags = spinlock_acquire_irqsave(&cb->lock);
    offsets_refresh(cb);
    if (cb->hres_active) force_reprogram(cb, false);
    spinlock_release_irqrestore(&cb->lock, flags);
}

namespace {
void retrigger_here(void*) { precise_clock_retrigger(); }
}  // namespace

void precise_clock_was_set() {
    // Every CPU takes the new offsets and reprograms its device before the caller goes on: an
    // absolute real-time timer must not fire at the old wall time on another CPU.
    cross_call_all(retrigger_here, nullptr, true);
    timer_fd_clock_set_notify();
}

// Marks just this CPU; its soft interrupt then calls precise_clock_was_set, which reaches the
// others. Call it with interrupts off.
void precise_clock_was_set_later() {
    this_cpu(precise_cpu_bases).clock_was_set = 1;
    deferred_raise_irqs_off(deferred_vec_precise_timer);
}

void precise_timers_resume() {
    KERN_WARN_ONCE_IF(irqs_enabled());
    precise_clock_retrigger();
}

namespace {

// The scheduler's precise preemption tick: a record it zeroed and filled with its routine and
// expiry. Armed without waking the soft-interrupt thread: the caller may hold a run-queue lock.
void sched_precise_arm(precise_timer* t, u64 expiry_ns, u64 slack_ns) {
    // A null base marks the first use. The initialisation zeroes the record, so the routine is
    // saved and put back; the expiry arrives as an argument.
    if (!t->base) {
        precise_timer_fn fn = t->routine;
        precise_timer_init(t, clock_id_monotonic, precise_mode_abs);
        t->routine = fn;
    }
    precise_timer_start_core(t, s64(expiry_ns), slack_ns, precise_mode_abs | precise_mode_pinned, false);
}

}  // namespace

void precise_sched_seams_install() {
    precise_clock_hires_active = [](int cpu) { return per_cpu(precise_cpu_bases, cpu).hres_active != 0; };
    precise_clock_now_ns = [](int) { return u64(mono_time_ns()); };
    precise_timer_arm = sched_precise_arm;
    // Tries once and ignores the result, so the callback may still be running when this returns.
    precise_timer_disarm = [](precise_timer* t) { precise_timer_try_cancel(t); };
}

int precise_clock_resolution_get(int clock_id, s64* ns) {
    *ns = this_cpu(precise_cpu_bases).clock_base[base_index_of(clock_id)].resolution;
    return 0;
}

// A dead CPU's queued timers move onto this CPU's bases with their expiries; the first is
// then programmed here (a due one runs at once from the soft interrupt).
u32 precise_timers_adopt(int dead) {
    // Interrupts go off before the current CPU is looked up, so the target base cannot change
    // underneath.
    u32 flags = irq_save();
    precise_cpu_base* from = &per_cpu(precise_cpu_bases, dead);
    precise_cpu_base* to = this_cpu_ptr(&precise_cpu_bases);
    if (from == to) {
        irq_restore(flags);
        return 0;
    }
    spinlock_raw_acquire_pair(&from->lock, &to->lock);
    u32 moved = 0;
    for (int i = 0; i < precise_base_count; i++) {
        precise_clock_base* ob = &from->clock_base[i];
        precise_clock_base* nb = &to->clock_base[i];
        while (ob->first) {
            precise_timer* t = timer_of(ob->first);
            if (t->state & precise_state_running) precise_bug();   // a dead CPU runs nothing
            dequeue(t, ob, 0, false);
            // Stored with both locks held, so a CPU that was waiting in lock_base for the old base
            // sees the change and retries on the new one.
            __atomic_store_n(&t->base, nb, __ATOMIC_RELEASE);
            enqueue(t, nb);
            moved++;
        }
    }
    from->active_bases = 0;
    from->next_event = precise_no_event;
    if (moved && to->hres_active) force_reprogram(to, false);
    spinlock_raw_release_pair(&from->lock, &to->lock);
    if (moved) deferred_raise_irqs_off(deferred_vec_precise_timer);
    irq_restore(flags);
    return moved;
}

// A CPU coming back keeps its bases (timers that last ran there still name them and may lock
// them): only the mode is reset, so the tick layer switches it on as at start-up.
void precise_cpu_base_restart(int cpu) {
    precise_cpu_base* cb = &per_cpu(precise_cpu_bases, cpu);
    spinlock_irqsave_guard g(cb->lock);
    cb->hres_active = 0;
    cb->hang_detected = 0;
    cb->next_event = precise_no_event;
    // precise_timer_forward uses this as its shortest interval, so it must go back to the tick's
    // 10 ms along with the mode.
    for (auto& b : cb->clock_base) b.resolution = precise_low_res_ns;
}

}  // namespace kern
