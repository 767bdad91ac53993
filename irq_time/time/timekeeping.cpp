// Time keeping: the accumulation of clock-source cycles into the clocks on every tick, with a
// feedback loop on the multiplier, the lock-free readers and the writers.
//
// The wall time is kept as seconds and nanoseconds at the last accumulation; a precise read
// adds the cycles counted since, converted with the corrected multiplier:
//
//   now = wall_time + ((read() - last_cycle) & mask) * multiplier >> shift
#include "irq_time/time/timekeeping.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/log/warn.h"
#include "irq_time/time/clock_discipline.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/seq_count.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "sched/core/tick.h"

namespace kern {

// Keeps one wall time and derives the other clocks from it: monotonic time is wall time plus
// wall_to_monotonic, so a wall-clock step is matched by an opposite change there. On a tick, whole
// intervals of cycles are folded in and the multiplier is nudged towards the tick length that the
// clock discipline asks for. Readers copy the state and retry if the sequence moved. Writers that
// step a clock or switch its source first fold in the cycles up to now, then clear the accumulated
// error, and notify the timers or the tick layer after unlocking.
time_keeping_state time_keeping = {.tk_lock = SPINLOCK_INIT("tk_lock")};
// Set by tk_suspend and cleared by tk_resume; while it is set, ticks fold in no cycles and several
// readers warn once.
u32 time_keeping_paused;

namespace {

time_keeping_state& tk = time_keeping;
time_spec suspend_persistent_time;
// Wall time minus persistent time as kept from an earlier suspend; tk_suspend compares against it
// to tell rounding from a clock that was set.
time_spec suspend_wall_delta;
bool adjustment_reported;

constexpr u64 interval_ns = 10'000'000;

// Zero is handled apart because __builtin_clzll is undefined for it.
u32 log2_floor(u64 v) { return v ? 63 - u32(__builtin_clzll(v)) : 0; }

void normalise(time_spec* t) {
    while (t->nanoseconds >= ns_per_second) {
        t->nanoseconds -= s32(ns_per_second);
        t->seconds++;
    }
    while (t->nanoseconds < 0) {
        t->nanoseconds += s32(ns_per_second);
        t->seconds--;
    }
}

// Two nanosecond parts below one second sum to less than 2^31, so the addition fits s32 before it
// is normalised.
time_spec add(time_spec a, time_spec b) {
    time_spec r{a.seconds + b.seconds, a.nanoseconds + b.nanoseconds};
    normalise(&r);
    return r;
}
// Nanoseconds stay non-negative even for negative times: {1, 250000000} becomes {-2, 750000000}.
time_spec negate(time_spec a) {
    time_spec r{-a.seconds, -a.nanoseconds};
    normalise(&r);
    return r;
}

// The caller picks the rate: the corrected multiplier for wall and monotonic time, the source's
// own for raw time. Has to run inside a read section, because last_cycle and the multiplier change
// together.
u64 ns_since_last(u32 mult, u32 shift) {
    clock_source_record* c = tk.clock;
    if (!c) return 0;   // before time keeping starts
    u64 delta = (c->read(c) - c->last_cycle) & c->mask;
    return (delta * mult) >> shift;
}

// Cached nanosecond forms of the offsets, handed out by tk_offsets_now; they must be refreshed
// after each change of wall_to_monotonic or total_suspended.
void offsets_update() {
    tk.real_time_offset = -time_spec_to_ns(tk.wall_to_monotonic);
    tk.boot_time_offset = time_spec_to_ns(tk.total_suspended);
}

void add_ns(time_spec* t, u64 ns) {
    u64 rem = ns % u64(ns_per_second);
    t->seconds += s32(ns / u64(ns_per_second));
    t->nanoseconds += s32(rem);
    normalise(t);
}

// Moves last_cycle up to now, so that a following step or source switch neither loses nor repeats
// the cycles since the last tick.
void tk_accumulate_now() {
    clock_source_record* c = tk.clock;
    u64 now = c->read(c);
    u64 delta = (now - c->last_cycle) & c->mask;
    c->last_cycle = now;
    add_ns(&tk.wall_time, (delta * tk.multiplier) >> tk.shift);
    add_ns(&tk.raw_time, (delta * c->multiplier) >> c->shift);
}

void second_step() {
    tk.wall_time.seconds++;
    int leap = clock_discipline_second(tk.wall_time.seconds);
    // A leap second moves the wall clock only; the opposite change in wall_to_monotonic keeps
    // monotonic time continuous.
    tk.wall_time.seconds += leap;
    tk.wall_to_monotonic.seconds -= leap;
    if (leap) precise_clock_was_set_later();
}

// Folds in 2^k intervals at once and returns the cycles left over, or the offset untouched when it
// is smaller than the chunk. All amounts are scaled by the same k, so k = 3 equals eight single
// steps.
u64 accumulate_chunk(u64 offset, u32 k, u64 tick_length) {
    u64 cycles = tk.cycle_interval << k;
    if (offset < cycles) return offset;
    offset -= cycles;
    tk.clock->last_cycle += cycles;
    tk.shifted_nanoseconds += s64(tk.shifted_interval << k);
    const s64 second_shifted = ns_per_second << tk.shift;
    while (tk.shifted_nanoseconds >= second_shifted) {
        tk.shifted_nanoseconds -= second_shifted;
        second_step();
    }
    u64 r = (u64(tk.raw_interval) << k) + u64(tk.raw_time.nanoseconds);
    if (r >= u64(ns_per_second)) {
        tk.raw_time.seconds += s32(r / u64(ns_per_second));
        r %= u64(ns_per_second);
    }
    tk.raw_time.nanoseconds = s32(r);
    // The error is wanted time minus accumulated time, in ns scaled by 2^32. Adding
    // interval_remainder keeps the rounding of cycle_interval to whole cycles from being counted
    // as drift.
    tk.error += s64(tick_length << k);
    tk.error -= (s64(tk.shifted_interval) + tk.interval_remainder) << (tk.error_shift + k);
    return offset;
}

// Raising the multiplier by 1 lengthens each interval by cycle_interval shifted ns. e is twice the
// error in those units, so nothing happens until the error exceeds half a step. With an interval
// of 1000 cycles and an error of 600, e is 1200, a quarter of it is 300, and the step is 1.
void frequency_correct(s64 offset, u64 tick_length) {
    s64 interval = s64(tk.cycle_interval);
    s64 e = tk.error >> (tk.error_shift - 1);
    s32 adj;
    bool big = false;
    if (e > interval) {
        e >>= 2;
        if (e <= interval) adj = 1;
        else big = true;
    } else if (e < -interval) {
        e >>= 2;
        if (e >= -interval) {
            adj = -1;
            interval = -interval;
            offset = -offset;
        } else {
            big = true;
        }
    } else {
        return;
    }
    if (big) {
        // A larger error is worked off over more ticks: each factor of four in e2 adds one to
        // look_ahead, so 20 gives 3 and the excess is divided by 8. tick_error, half the standing
        // drift per tick, is left out of that division.
        s64 e_hi = tk.error >> 40;
        u32 e2 = u32(e_hi < 0 ? -e_hi : e_hi);
        int look_ahead = 0;
        while (e2 > 0) {
            e2 >>= 2;
            look_ahead++;
        }
        s64 tick_error = s64(tick_length >> (tk.error_shift + 1)) - s64(tk.shifted_interval >> 1);
        e = ((e - tick_error) >> look_ahead) + tick_error;
        s32 sign = 1;
        if (e < 0) {
            e = -e;
            interval = -interval;
            offset = -offset;
            sign = -1;
        }
        int a = 0;
        // Rounds the step to a power of two so that shifts can scale it: e = 5000 against 1000
        // cycles halves three times, giving a step of 8.
        while (e > s64(tk.cycle_interval)) {
            e >>= 1;
            a++;
        }
        interval *= s64(1) << a;
        offset *= s64(1) << a;
        adj = sign * (1 << a);
    }
    clock_source_record* c = tk.clock;
    if (c->max_adjustment && s64(tk.multiplier) + adj > s64(c->multiplier) + c->max_adjustment &&
        !adjustment_reported) {
        adjustment_reported = true;
        log_printf(KERN_WARNING "time keeping: %s multiplier %u adjusted beyond %u\n", c->name,
                   u32(s64(tk.multiplier) + adj), c->multiplier + c->max_adjustment);
    }
    tk.multiplier = u32(s64(tk.multiplier) + adj);
    tk.shifted_interval = u64(s64(tk.shifted_interval) + interval);
    // Readers will convert the leftover cycles with the new multiplier, so the change this makes
    // is taken out here. With 400 cycles left and a step of +1, a read gains 400 shifted ns and
    // the base loses 400; without this, time would jump.
    tk.shifted_nanoseconds -= offset;
    tk.error -= (interval - offset) * (s64(1) << tk.error_shift);
}

void tk_accumulate_tick() {
    u32 flags = spinlock_acquire_irqsave(&tk.tk_lock);
    seq_write_begin(&tk.tk_sequence);
    clock_source_record* c = tk.clock;
    u64 offset = c && !time_keeping_paused ? (c->read(c) - c->last_cycle) & c->mask : 0;
    if (c && !time_keeping_paused && offset >= tk.cycle_interval) {
        u64 tick_length = clock_discipline_tick_length();
        // Starts from whole nanoseconds; the fraction of the previous tick was moved into the
        // error.
        tk.shifted_nanoseconds = s64(tk.wall_time.nanoseconds) << tk.shift;
        // Large offsets are taken in falling powers of two: if 37 intervals give k = 5, the chunks
        // are 32, 4 and 1 instead of 37 rounds.
        s32 k = s32(log2_floor(offset)) - s32(log2_floor(tk.cycle_interval));
        if (k < 0) k = 0;
        // Keeps tick_length << k below the sign bit of the s64 error.
        s32 kmax = 62 - s32(log2_floor(tick_length));
        if (k > kmax) k = kmax;
        while (offset >= tk.cycle_interval) {
            offset = accumulate_chunk(offset, u32(k), tick_length);
            if (k > 0 && offset < (tk.cycle_interval << k)) k--;
        }
        frequency_correct(s64(offset), tick_length);
        // The correction can take more than the current second holds; the stored time is held at
        // zero and the amount goes into the error.
        if (tk.shifted_nanoseconds < 0) {
            tk.error += (-tk.shifted_nanoseconds) << tk.error_shift;
            tk.shifted_nanoseconds = 0;
        }
        // Rounded up so that readers never see time go back; the rounding goes to the error.
        tk.wall_time.nanoseconds = s32((tk.shifted_nanoseconds >> tk.shift) + 1);
        // Leaves a remainder of zero or less for the error: at shift 8, 1000 is stored as 4 ns and
        // leaves -24.
        tk.shifted_nanoseconds -= s64(tk.wall_time.nanoseconds) << tk.shift;
        tk.error += tk.shifted_nanoseconds * (s64(1) << tk.error_shift);
        // The rounding up can reach exactly one second, which then needs the same second and leap
        // handling as a normal carry.
        if (tk.wall_time.nanoseconds > 999'999'999) {
            tk.wall_time.nanoseconds -= s32(ns_per_second);
            second_step();
        }
        offsets_update();
    }
    seq_write_end(&tk.tk_sequence);
    spinlock_release_irqrestore(&tk.tk_lock, flags);
}

// The writers' frame: lock, sequence odd, change, sequence even, unlock.
class tk_writer {
public:
    // Interrupts stay off while the sequence is odd: a handler on this CPU that read the clock
    // would otherwise retry forever. Calls that may read the time belong after the writer's scope.
    tk_writer() : flags_(spinlock_acquire_irqsave(&tk.tk_lock)) { seq_write_begin(&tk.tk_sequence); }
    ~tk_writer() {
        seq_write_end(&tk.tk_sequence);
        spinlock_release_irqrestore(&tk.tk_lock, flags_);
    }
    tk_writer(const tk_writer&) = delete;
    tk_writer& operator=(const tk_writer&) = delete;

private:
    u32 flags_;
};

// For use after a step or a switch of source, when the error gathered against the old time no
// longer means anything.
void settled() {
    tk.error = 0;
    clock_discipline_reset();
    offsets_update();
}

// Wall time and total_suspended grow by the sleep while wall_to_monotonic shrinks by it, so
// monotonic time stands still and boot time counts the sleep. An invalid interval changes nothing.
void tk_add_suspend_time(time_spec delta) {
    if (!time_spec_valid(delta)) {
        log_printf(KERN_WARNING "time keeping: invalid suspend interval %d.%09d ignored\n", delta.seconds,
                   delta.nanoseconds);
        return;
    }
    tk.wall_time = add(tk.wall_time, delta);
    tk.wall_to_monotonic = add(tk.wall_to_monotonic, negate(delta));
    tk.total_suspended = add(tk.total_suspended, delta);
    tk.boot_time_offset = time_spec_to_ns(tk.total_suspended);
}

// f may run several times and may see half-changed state, so it must only overwrite its results
// and never add to them.
template <typename F>
void read_consistent(F&& f) {
    for (;;) {
        u32 s = seq_read_begin(&tk.tk_sequence);
        f();
        if (!seq_read_retry(&tk.tk_sequence, s)) return;
    }
}

void warn_paused() { KERN_WARN_ONCE_IF(__atomic_load_n(&time_keeping_paused, __ATOMIC_RELAXED)); }

}  // namespace

// Division truncates towards zero, so a negative remainder borrows a second: -1 becomes {-1,
// 999999999}.
time_spec ns_to_time_spec(s64 ns) {
    s64 sec = ns / ns_per_second;
    s64 rem = ns % ns_per_second;
    if (rem < 0) {
        rem += ns_per_second;
        sec--;
    }
    return {s32(sec), s32(rem)};
}

bool time_spec_valid(time_spec t) {
    return t.seconds >= 0 && t.seconds != 0x7fffffff && u32(t.nanoseconds) <= 999'999'999;
}

// ---- readers

s32 wall_seconds() { return __atomic_load_n(&tk.wall_time.seconds, __ATOMIC_RELAXED); }

time_spec wall_time_coarse() {
    time_spec r;
    read_consistent([&] { r = tk.wall_time; });
    return r;
}

// Skips the sequence, so the two fields belong together only if the caller keeps writers out.
time_spec wall_time_last_tick_unlocked() { return tk.wall_time; }

void wall_time_read(time_spec* out) {
    warn_paused();
    time_spec r;
    u64 ns;
    read_consistent([&] {
        r = tk.wall_time;
        ns = ns_since_last(tk.multiplier, tk.shift);
    });
    // Works on local copies, so it can stay outside the retry loop and keep the read section
    // short.
    add_ns(&r, ns);
    *out = r;
}

s64 wall_time_ns() {
    time_spec t;
    wall_time_read(&t);
    return time_spec_to_ns(t);
}

void wall_time_read_us(time_spec* out) {
    wall_time_read(out);
    out->nanoseconds /= 1000;
}

void mono_time_read(time_spec* out) {
    warn_paused();
    time_spec r, off;
    u64 ns;
    read_consistent([&] {
        r = tk.wall_time;
        off = tk.wall_to_monotonic;
        ns = ns_since_last(tk.multiplier, tk.shift);
    });
    r = add(r, off);
    add_ns(&r, ns);
    *out = r;
}

s64 mono_time_ns() {
    warn_paused();
    s64 v;
    read_consistent([&] {
        v = (s64(tk.wall_time.seconds) + tk.wall_to_monotonic.seconds) * ns_per_second + tk.wall_time.nanoseconds +
            tk.wall_to_monotonic.nanoseconds + s64(ns_since_last(tk.multiplier, tk.shift));
    });
    return v;
}

time_spec mono_time_coarse() {
    time_spec r, off;
    read_consistent([&] {
        r = tk.wall_time;
        off = tk.wall_to_monotonic;
    });
    return add(r, off);
}

s64 mono_offset_ns() {
    s64 v;
    read_consistent([&] { v = time_spec_to_ns(tk.wall_to_monotonic); });
    return v;
}

void mono_raw_time_read(time_spec* out) {
    time_spec r;
    u64 ns;
    read_consistent([&] {
        r = tk.raw_time;
        // Uses the source's own multiplier, which frequency correction never touches.
        ns = ns_since_last(tk.clock->multiplier, tk.clock->shift);
    });
    add_ns(&r, ns);
    *out = r;
}

void boot_time_read(time_spec* out) {
    time_spec susp;
    mono_time_read(out);
    read_consistent([&] { susp = tk.total_suspended; });
    *out = add(*out, susp);
}

s64 boot_time_ns() {
    time_spec t;
    boot_time_read(&t);
    return time_spec_to_ns(t);
}

// Gives the wall time at boot. Started at 1000 s, wall_to_monotonic is -1000; after a 50 s sleep
// it is -1050 with 50 s suspended, and the result is still 1000.
void boot_time_get(time_spec* out) {
    time_spec w2m, susp;
    read_consistent([&] {
        w2m = tk.wall_to_monotonic;
        susp = tk.total_suspended;
    });
    *out = negate(add(w2m, susp));
}

void mono_to_boot_based(time_spec* t) {
    time_spec susp;
    read_consistent([&] { susp = tk.total_suspended; });
    *t = add(*t, susp);
}

// Time and offsets come from one read section, so a clock step cannot fall between them.
s64 tk_offsets_now(s64* real_offset, s64* boot_offset) {
    s64 now;
    read_consistent([&] {
        now = (s64(tk.wall_time.seconds) + tk.wall_to_monotonic.seconds) * ns_per_second +
              tk.wall_time.nanoseconds + tk.wall_to_monotonic.nanoseconds +
              s64(ns_since_last(tk.multiplier, tk.shift));
        *real_offset = tk.real_time_offset;
        *boot_offset = tk.boot_time_offset;
    });
    return now;
}

void tk_vector_base_offsets(time_spec* wall, time_spec* wall_to_mono, time_spec* suspended) {
    read_consistent([&] {
        *wall = tk.wall_time;
        *wall_to_mono = tk.wall_to_monotonic;
        *suspended = tk.total_suspended;
    });
}

bool tk_clock_valid_for_high_res() { return tk.clock && (tk.clock->flags & clock_source_valid_for_hres); }
u64 tk_max_idle_ns() { return tk.clock ? tk.clock->max_idle_ns : 0; }

// ---- writers

int wall_time_set(const time_spec* t) {
    if (!time_spec_valid(*t)) return -einval;
    {
        tk_writer w;
        tk_accumulate_now();
        time_spec delta = add(*t, negate(tk.wall_time));
        // Setting the wall clock from 100 to 160 s lowers this by 60, which leaves monotonic time
        // where it was.
        tk.wall_to_monotonic = add(tk.wall_to_monotonic, negate(delta));
        tk.wall_time = *t;
        settled();
    }
    precise_clock_was_set();
    return 0;
}

int wall_time_inject_offset(const time_spec* delta) {
    // Seconds may be negative but nanoseconds may not: half a second back is passed as {-1,
    // 500000000}.
    if (u32(delta->nanoseconds) > 999'999'999) return -einval;
    int r;
    {
        tk_writer w;
        tk_accumulate_now();
        s64 sec = s64(tk.wall_time.seconds) + delta->seconds;
        s64 ns = s64(tk.wall_time.nanoseconds) + delta->nanoseconds;
        if (ns >= ns_per_second) {
            ns -= ns_per_second;
            sec++;
        }
        // A result outside the accepted range of wall seconds leaves the wall time unstepped, and
        // the call returns -einval.
        if (sec >= 0 && sec < 0x7fffffff) {
            tk.wall_time = {s32(sec), s32(ns)};
            tk.wall_to_monotonic = add(tk.wall_to_monotonic, negate(*delta));
            r = 0;
        } else {
            r = -einval;
        }
        settled();
    }
    precise_clock_was_set();
    return r;
}

void tk_inject_sleep_time(const time_spec* delta) {
    time_spec persistent;
    wallclock_hw_read(&persistent);
    // With a persistent clock present, tk_resume measures the sleep itself; adding it here too
    // would count it twice.
    if (persistent.seconds || persistent.nanoseconds) return;
    {
        tk_writer w;
        tk_accumulate_now();
        tk_add_suspend_time(*delta);
        settled();
    }
    precise_clock_was_set();
}

int tk_suspend() {
    wallclock_hw_read(&suspend_persistent_time);
    {
        tk_writer w;
        tk_accumulate_now();
        time_keeping_paused = 1;
        time_spec d = add(tk.wall_time, negate(suspend_persistent_time));
        time_spec dd = add(d, negate(suspend_wall_delta));
        // A small change against the earlier difference is taken as read rounding and moved into
        // the suspend stamp, so it does not build up over many sleeps: 0.3 s before and 0.7 s now
        // shorten the counted sleep by 0.4 s. A change of 2 s or more ahead, or over 1 s back
        // (-1.5 s is {-2, 500000000}), makes a new baseline.
        if (dd.seconds >= 2 || dd.seconds <= -2) suspend_wall_delta = d;
        else suspend_persistent_time = add(suspend_persistent_time, dd);
    }
    int cpu = this_cpu_id();
    clock_event_state_notice(clock_event_notice_suspend, &cpu);
    clock_sources_pause();
    return 0;
}

void tk_resume() {
    time_spec persistent;
    wallclock_hw_read(&persistent);
    // The sources have to run again before the counter is read below.
    clock_sources_continue();
    {
        tk_writer w;
        clock_source_record* c = tk.clock;
        u64 now = c->read(c);
        time_spec slept{0, 0};
        bool found = false;
        // A counter that runs through suspend is preferred; if it stops or has not moved forward,
        // the persistent clock is used. If that shows no progress either, no sleep is added.
        if ((c->flags & clock_source_suspend_nonstop) && now > c->last_cycle) {
            // In chunks small enough that the multiply cannot overflow.
            u64 cycles = now - c->last_cycle;
            u64 chunk = ~0ull / (c->multiplier ? c->multiplier : 1);
            u64 ns = 0;
            while (cycles > chunk) {
                ns += (chunk * c->multiplier) >> c->shift;
                cycles -= chunk;
            }
            ns += (cycles * c->multiplier) >> c->shift;
            slept = ns_to_time_spec(s64(ns));
            found = true;
        } else if (time_spec_to_ns(persistent) > time_spec_to_ns(suspend_persistent_time)) {
            slept = add(persistent, negate(suspend_persistent_time));
            found = true;
        }
        if (found) tk_add_suspend_time(slept);
        // The sleep is already accounted for, so counting restarts here; otherwise the next tick
        // would add those cycles again.
        c->last_cycle = c->read(c);
        time_keeping_paused = 0;
        settled();
    }
    int cpu = this_cpu_id();
    clock_event_state_notice(clock_event_notice_resume, &cpu);
    precise_timers_resume();
}

void tk_clock_setup(clock_source_record* cs) {
    tk.clock = cs;
    cs->last_cycle = cs->read(cs);
    u64 ns_shifted = interval_ns << cs->shift;
    // Rounds 10 ms to the nearest whole cycle. Shift 8 and multiplier 3000 give 853333 cycles, and
    // interval_remainder holds the 1000 shifted ns that are missing.
    u64 interval = (ns_shifted + cs->multiplier / 2) / cs->multiplier;
    // A zero interval would keep the loop in tk_accumulate_tick from ever ending.
    if (!interval) interval = 1;
    tk.cycle_interval = interval;
    tk.shifted_interval = interval * cs->multiplier;
    tk.interval_remainder = s64(ns_shifted) - s64(tk.shifted_interval);
    tk.raw_interval = u32((interval * cs->multiplier) >> cs->shift);
    tk.shifted_nanoseconds = 0;
    tk.shift = cs->shift;
    tk.error = 0;
    // Brings shifted ns to the 2^32 scale of the error; the source's shift has to be below 32.
    tk.error_shift = 32 - cs->shift;
    tk.multiplier = cs->multiplier;
}

int tk_clock_source_change(clock_source_record* cs) {
    if (cs == tk.clock) return 0;
    // Readers retry while the sequence is odd, so the switch under the writers' lock is seen
    // whole by every CPU.
    {
        tk_writer w;
        tk_accumulate_now();
        clock_source_record* old = tk.clock;
        // The old source is disabled only after the new one is enabled and set up. If enabling
        // fails, the old one stays in use and 0 is still returned, so tk.clock tells which source
        // won.
        if (!cs->enable || cs->enable(cs) == 0) {
            tk_clock_setup(cs);
            if (old && old->disable) old->disable(old);
        }
        settled();
    }
    tick_clock_change_note();
    return 0;
}

void time_keeping_start(clock_source_record* cs, time_spec wall) {
    // An invalid wall time starts the clock at 1970 instead of failing.
    if (!time_spec_valid(wall)) wall = {0, 0};
    clock_discipline_init();
    tk_writer w;
    tk_clock_setup(cs);
    tk.wall_time = wall;
    tk.raw_time = {0, 0};
    // Monotonic time starts at 0 with the wall time given.
    tk.wall_to_monotonic = negate(wall);
    tk.total_suspended = {0, 0};
    offsets_update();
}

void tick_counter_advance(u32 ticks) {
    // tick_count moves by the given ticks, but the clocks move by the cycles the source really
    // counted, so late or merged ticks lose no time.
    tick_count = tick_count + ticks;
    tk_accumulate_tick();
    load_averages_update(ticks);
}

void tick_counter_advance_locked(u32 ticks) {
    u32 f = tick_seq_write_lock();
    tick_counter_advance(ticks);
    tick_seq_write_unlock(f);
}

// A zero time reads as no persistent clock, as tk_inject_sleep_time tests for.
void persistent_clock_default(time_spec* out) { *out = {0, 0}; }

}  // namespace kern
