// The scheduler tick and load history, the precise preemption tick, yield and lock break,
// and the feature switches.
#include "sched/core/tick.h"
#include "sched/balance/balance.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"
#include "trace/perf/pmc.h"

namespace kern {

// Keeps each run queue's decaying load averages and drives the running task's class from two
// ticks. The periodic tick refreshes the queue clock, updates the history and calls the class hook
// under the queue lock, then triggers balancing after dropping it. The precise tick arms a timer
// in the queue, by a cross call when the queue is another CPU's, and its expiry calls the same
// hook. Timer and cross-call access goes through function pointers that start null.
u32 time_avg_ms = 1000;
s32 load_active_total;

// ---------------------------------------------------------------- load history

namespace {

// floor(128 x ((2^i - 1) / 2^i)^(2^j)), computed in 32.32 fixed point by repeated squaring.
struct decay_tables {
    u8 factor[load_history_len][8];
    // The smallest power of two of missed ticks whose factor rounds down to 0. For i = 1 the
    // factors run 64, 32, 8, 0, so the entry is 8.
    u32 zero_after[load_history_len];
};

constexpr decay_tables make_decay() {
    decay_tables t{};
    for (int i = 1; i < load_history_len; ++i) {
        u64 scale = u64(1) << i;
        u64 x = ((scale - 1) << 32) / scale;   // (2^i - 1) / 2^i
        bool zero_seen = false;
        for (int j = 0; j < 8; ++j) {
            u64 f = (x * 128) >> 32;
            t.factor[i][j] = u8(f);
            if (!f && !zero_seen) {
                t.zero_after[i] = 1u << j;
                zero_seen = true;
            }
            u64 hi = x >> 16, lo = x & 0xffff;   // x = x^2 without overflow
            // Each squaring doubles the number of ticks the factor stands for, so column j covers
            // 2^j missed ticks.
            x = (hi * hi) + ((2 * hi * lo) >> 16) + ((lo * lo) >> 32);
        }
    }
    return t;
}

constexpr decay_tables decay = make_decay();
static_assert(decay.zero_after[1] == 8 && decay.zero_after[2] == 32 && decay.zero_after[3] == 64 &&
              decay.zero_after[4] == 128);

}  // namespace

#define KERN_F(i) {decay.factor[i][0], decay.factor[i][1], decay.factor[i][2], decay.factor[i][3], \
                   decay.factor[i][4], decay.factor[i][5], decay.factor[i][6], decay.factor[i][7]}
constinit const u8 load_decay_factor[load_history_len][8] = {KERN_F(0), KERN_F(1), KERN_F(2), KERN_F(3), KERN_F(4)};
#undef KERN_F
// Entry 0 makes any missed tick decay to 0, but load_history_update starts at index 1 and never
// asks for it.
constinit const u32 load_decay_zero_after[load_history_len] = {0, decay.zero_after[1], decay.zero_after[2],
                                                               decay.zero_after[3], decay.zero_after[4]};

// Applies one table factor for each set bit of missed. With i = 2, missed = 5 and load 1024, bit 0
// gives 1024 x 96 >> 7 = 768 and bit 2 gives 768 x 40 >> 7 = 240. The cutoff check keeps missed
// below 128, within the table's eight columns.
u32 load_history_decay(u32 load, u32 missed, int i) {
    if (!missed) return load;
    if (missed >= load_decay_zero_after[i]) return 0;
    if (i == 1) return load >> missed;
    for (int j = 0; missed; ++j, missed >>= 1)
        if (missed & 1) load = u32((u64(load) * load_decay_factor[i][j]) >> 7);
    return load;
}

void nontask_time_decay(run_queue* rq) {
    u64 period = u64(time_avg_ms) * 1'000'000 / 2;
    if (!period) return;
    // Halves the average once per elapsed half window and carries the remainder over. With the
    // default 1000 ms, a gap of 1.2 s halves it twice and moves the stamp by 1 s. A zero period
    // has to return earlier, since the stamp would never advance.
    while (s64(rq->clock_ns - rq->nontask_age_stamp) > s64(period)) {
        rq->nontask_age_stamp += period;
        rq->nontask_time_avg >>= 1;
    }
}

void load_history_update(run_queue* rq) {
    u32 load = rq->queue_weight[0];
    rq->load_update_count++;
    u32 now = u32(tick_count_read());
    // A second call in the same tick must stop here, or pending - 1 below would wrap to a huge
    // number of missed ticks.
    if (rq->load_history_tick == now) return;
    u32 pending = now - rq->load_history_tick;
    rq->load_history_tick = now;
    rq->load_history[0] = load;
    for (int i = 1; i < load_history_len; ++i) {
        u32 scale = 1u << i;
        // Ticks that passed without an update count as zero load, so the old average decays over
        // them before the new sample goes in.
        u32 old = load_history_decay(rq->load_history[i], pending - 1, i);
        // Without the rounding a rising average would stall just short of the load: for i = 3, old
        // 1023 and load 1024, (7161 + 1024) >> 3 stays 1023, while adding 1031 reaches 1024.
        u32 add = load > old ? load + scale - 1 : load;   // rounds up while rising
        rq->load_history[i] = (old * (scale - 1) + add) >> i;
    }
    nontask_time_decay(rq);
}

u32 this_cpu_load_now() { return this_run_queue()->load_history[0]; }

// ---------------------------------------------------------------- the tick

void sched_periodic_tick() {
    run_queue* rq = this_run_queue();
    clock_on_tick();
    spinlock_raw_acquire(&rq->lock);
    task_record* curr = rq->active_task;
    // Comes before the history update, whose non-task decay reads clock_ns.
    run_queue_clock_update(rq);
    load_history_update(rq);
    u32 now = u32(tick_count_read());
    // The signed difference keeps the comparison right when the 32-bit tick count wraps.
    if (s32(now - rq->load_sample_due) >= 0) {
        u32 active = u32(rq->uninterruptible_count) + rq->runnable_count;
        if (active != rq->load_sample_active) {
            // Only the change since this queue's last sample goes into the global total: going
            // from 5 to 3 adds -2.
            s32 diff = s32(active - rq->load_sample_active);
            rq->load_sample_active = active;
            __atomic_fetch_add(&load_active_total, diff, __ATOMIC_SEQ_CST);
        }
        rq->load_sample_due += load_sample_interval;
    }
    if (curr->class_ops->tick_hook) curr->class_ops->tick_hook(rq, curr, 0);
    spinlock_raw_release(&rq->lock);
    event_tick_hook();
    rq->balance_as_idle = cpu_is_idle(int(rq->cpu)) ? 1 : 0;
    fair_balance_trigger(rq, int(rq->cpu));
}

// ---------------------------------------------------------------- preemption points

int sched_yield_call() {
    yield_cpu();
    return 0;
}

// The preempt_active bit stays set while the scheduler runs, and lock_break_for_resched tests it
// so as not to reschedule again from inside.
void resched_now_preempting() {
    preempt_add(preempt_active);
    run_scheduler();
    preempt_sub(preempt_active);
}

// The caller must hold the lock. A return of 1 means it was dropped and retaken, so anything read
// under it may have changed.
int lock_break_for_resched(spinlock* lock) {
    bool resched = need_resched() && !(preempt_count() & preempt_active);
    u32 w = __atomic_load_n(&lock->tickets.word, __ATOMIC_RELAXED);
    u16 serving = u16(w), next = u16(w >> 16);
    // The holder alone accounts for a difference of 1, so more means waiters. The 16-bit cast
    // survives wrapping: serving 0xffff and next 1 give 2.
    bool contended = u16(next - serving) > 1;
    if (resched) {
        spinlock_release(lock);
        resched_now_preempting();
        spinlock_acquire(lock);
        return 1;
    }
    if (contended) {
        spinlock_release(lock);
        cpu_relax();
        spinlock_acquire(lock);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- period timers

// A timer whose callback runs but has not re-queued it counts as stopped: it is forwarded and
// queued again here, and the callback's return leaves a queued timer alone, so a callback that
// decides to stop cannot leave the period without its timer.
void period_timer_keep_running(precise_timer* t, s64 period_ns) {
    while (!precise_timer_queued(t)) {
        // Forwarding moves the expiry by whole periods, which keeps the timer in phase; the loop
        // repeats if the start leaves it unqueued.
        precise_timer_forward(t, t->base->get_time(), period_ns);
        precise_timer_start_core(t, t->soft_expiry_ns, u64(t->expiry_ns - t->soft_expiry_ns),
                                 precise_mode_abs | precise_mode_pinned, false);
    }
}

// ---------------------------------------------------------------- precise preemption tick

bool (*precise_clock_hires_active)(int cpu) = nullptr;
u64 (*precise_clock_now_ns)(int cpu) = nullptr;
void (*precise_timer_arm)(precise_timer* timer, u64 expiry_ns, u64 slack_ns) = nullptr;
void (*precise_timer_disarm)(precise_timer* timer) = nullptr;
void (*cross_call_send_async)(int cpu, cross_call_record* call) = nullptr;

namespace {
void precise_tick_call_fn(void* arg) { precise_tick_remote_start(static_cast<run_queue*>(arg)); }
bool precise_fire_warned;
}  // namespace

void precise_tick_start(run_queue* rq, u64 delay_ns) {
    if (!precise_clock_now_ns || !precise_timer_arm) return;
    precise_timer* tm = &rq->precise_tick_timer;
    tm->routine = precise_tick_fire;
    u64 when = precise_clock_now_ns(int(rq->cpu)) + delay_ns;
    // Stored before the pending check so that a cross call already on its way arms the timer with
    // the newest expiry.
    tm->expiry_ns = tm->soft_expiry_ns = when;
    if (rq == this_run_queue()) {
        precise_timer_arm(tm, when, 0);
        return;
    }
    if (rq->precise_tick_call_pending) return;
    rq->precise_tick_call.func = precise_tick_call_fn;
    rq->precise_tick_call.data = rq;
    // Has to precede setting the pending flag: with no call sent nothing would clear it, and later
    // remote starts would return early.
    if (!cross_call_send_async) return;
    rq->precise_tick_call_pending = 1;
    cross_call_send_async(int(rq->cpu), &rq->precise_tick_call);
}

void precise_tick_remote_start(run_queue* rq) {
    spinlock_raw_acquire(&rq->lock);
    precise_timer* tm = &rq->precise_tick_timer;
    if (precise_timer_arm) precise_timer_arm(tm, tm->soft_expiry_ns, tm->expiry_ns - tm->soft_expiry_ns);
    rq->precise_tick_call_pending = 0;
    spinlock_raw_release(&rq->lock);
}

int precise_tick_fire(precise_timer* timer) {
    // Steps back from the timer to the queue that contains it, so this routine only suits a timer
    // embedded in a run_queue.
    run_queue* rq = reinterpret_cast<run_queue*>(reinterpret_cast<char*>(timer) - offsetof(run_queue, precise_tick_timer));
    if (int(rq->cpu) != this_cpu_id() && !precise_fire_warned) {
        precise_fire_warned = true;
        log_printf(KERN_WARNING "precise tick fired on CPU %d for CPU %u at %s:%d\n", this_cpu_id(), rq->cpu,
                   __FILE__, __LINE__);
    }
    spinlock_raw_acquire(&rq->lock);
    run_queue_clock_update(rq);
    task_record* curr = rq->active_task;
    // The last argument tells the class which tick this is: 1 here, 0 from the periodic tick.
    if (curr->class_ops->tick_hook) curr->class_ops->tick_hook(rq, curr, 1);
    spinlock_raw_release(&rq->lock);
    return 0;
}

int precise_tick_cpu_event(notify_block*, unsigned long action, void* cpu) {
    // Bit 0x10 is ignored, so 0x17 is handled just like 7.
    switch (action & ~0x10ul) {
    case 4:
    case 5:
    case 7: {
        // The CPU never ran, is going or is dead: its tick timer leaves the queue it may still
        // be in, before the CPU's other timers are taken over (it must not fire for a dead queue).
        int c = int(reinterpret_cast<uptr>(cpu));
        if (c < 0 || c >= max_cpus) return 1;
        precise_timer* tm = &cpu_run_queue(c)->precise_tick_timer;
        if (precise_timer_disarm && tm->base) precise_timer_disarm(tm);
        else tm->state = 0;
        return 1;
    }
    default: return 0;
    }
}

// ---------------------------------------------------------------- feature switches

constinit const char* const scheduler_feature_names[sched_feature_count] = {
    "half-sleeper-credit", "new-task-debit",   "spare-2",          "wake-next-hint",
    "preempt-last-hint",   "hints-cache-hot",  "cpu-power-scale",  "exact-slice-tick",
    "tick-beside-exact",   "history-balance",  "spare-10",         "irq-time-average",
    "remote-wake-list",    "overlapping-groups", "rt-runtime-borrow", "balance-bit-15",
};
// sched_features_write compares and skips exactly 3 characters, so a prefix of another length
// needs a change there too.
constinit const char sched_feature_negation[] = "no-";

namespace {
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// Sets or clears one switch per write. "no-wake-next-hint" with a trailing newline is trimmed,
// loses its prefix and clears bit 3. The name must match in full; empty or unknown text gives
// -einval. Only the first 63 bytes are examined, but success reports the whole count.
long sched_features_write(const char* user_buf, u32 count, u64* position) {
    char buf[64];
    u32 n = count > 63 ? 63 : count;
    if (copy_from_user_space(buf, user_buf, n)) return -efault;
    buf[n] = 0;
    char* s = buf;
    while (*s && is_space(*s)) ++s;
    u32 len = u32(strlen(s));
    while (len && is_space(s[len - 1])) s[--len] = 0;
    bool clear = false;
    if (strncmp(s, sched_feature_negation, 3) == 0) {
        clear = true;
        s += 3;
    }
    for (int i = 0; i < sched_feature_count; ++i) {
        if (strcmp(s, scheduler_feature_names[i]) != 0) continue;
        if (clear)
            __atomic_fetch_and(&scheduler_feature_bits, ~(1u << i), __ATOMIC_SEQ_CST);
        else
            __atomic_fetch_or(&scheduler_feature_bits, 1u << i, __ATOMIC_SEQ_CST);
        if (position) *position += count;
        return long(count);
    }
    return -einval;
}

u32 sched_features_show(char* buf, u32 size) {
    if (!size) return 0;
    u32 at = 0;
    // Drops characters once a single byte is left, which keeps room for the terminator. A size of
    // 4 with bit 0 set yields "hal" and a return value of 3.
    auto put = [&](const char* s) {
        for (; *s; ++s)
            if (at + 1 < size) buf[at++] = *s;
    };
    for (int i = 0; i < sched_feature_count; ++i) {
        if (!(scheduler_feature_bits & (1u << i))) put(sched_feature_negation);
        put(scheduler_feature_names[i]);
        put(" ");
    }
    put("\n");
    buf[at] = 0;
    return at;
}

}  // namespace kern
