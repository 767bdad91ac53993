// The clock discipline: phase- and frequency-locked loops, slewing, and leap seconds.
#include "irq_time/time/clock_discipline.h"

#include "base/log.h"
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/process/time_convert.h"
#include "irq_time/time/timekeeping.h"
#include "sched/work/work_queue.h"

namespace kern {

// Computes how many nanoseconds, scaled by 2^32, a tick adds to the wall clock.
// clock_discipline_adjust stores the offsets, frequencies and status bits it is given;
// clock_discipline_second then rebuilds the tick length for each second from the base, a share of
// the remaining phase offset and a slew step, and runs the leap-second states. The state is
// changed under clock_discipline_lock, and the helpers that take no lock rely on their caller
// holding it. A completed adjustment also queues this work item, once the work queue is ready, to
// copy the time to the persistent clock.
delayed_work_item persistent_clock_sync_item = DELAYED_WORK_INIT(persistent_clock_sync_work);

namespace {

spinlock clock_discipline_lock = SPINLOCK_INIT("clock_discipline");
constexpr s32 max_error_us = 16'000'000;
constexpr s64 max_frequency = s64(500'000) << 32;
constexpr s64 max_phase_ns = 500'000'000;
constexpr s32 max_time_constant = 10;
constexpr s32 slew_step_us = 500;

clock_discipline_state& cd = clock_discipline;

s64 clamp(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }
// Arithmetic shift of a magnitude: a negative value is shifted as its magnitude, negated back.
s64 shift_magnitude(s64 v, u32 by) { return v < 0 ? -((-v) >> by) : v >> by; }

// Needs the lock held. Frequency, tick setting and time state survive; the slew and phase
// corrections go. tick_length is reloaded by hand because clock_discipline_frequency_update only
// shifts it by the change of base, which would keep the current second's correction.
void reset_locked() {
    cd.slew_remainder = 0;
    cd.status |= sta_unsync;
    cd.max_error = cd.estimated_error = max_error_us;
    clock_discipline_frequency_update();
    cd.tick_length = cd.tick_length_base;
    cd.phase_offset = 0;
}

void offset_update(s64 offset, s32 wall_secs) {
    if (!(cd.status & sta_pll)) return;
    s64 o = offset;
    if (!(cd.status & sta_nano)) o *= 1000;
    o = clamp(o, -max_phase_ns, max_phase_ns);
    // With the frequency held, zero seconds makes both frequency terms zero, so the offset moves
    // the phase alone.
    s64 secs = (cd.status & sta_freqhold) ? 0 : s64(wall_secs) - cd.reference_time;
    cd.reference_time = wall_secs;
    cd.status &= ~sta_mode;
    s64 f = 0;
    // The frequency-locked term needs at least 256 s since the last offset, and up to 2048 s it
    // needs sta_fll as well; this also keeps the divisor away from zero.
    if (!(secs < 256 || (secs <= 2048 && !(cd.status & sta_fll)))) {
        cd.status |= sta_mode;
        f = (o * (s64(1) << 30)) / secs;
    }
    s64 cap = s64(1) << (cd.constant + 3);
    if (secs > cap) secs = cap;
    f += (o * secs) * (s64(1) << (24 - 2 * cd.constant));
    cd.frequency = clamp(f + cd.frequency, -max_frequency, max_frequency);
    cd.phase_offset = (o * (s64(1) << 32)) / 100;
}

}  // namespace

clock_discipline_state clock_discipline;

// A setting of 10,000 us gives 10^9 ns per second and 10,000,000 ns per tick. Adding just the
// change of base to tick_length keeps the phase and slew parts already spread over the current
// second. The caller holds the lock.
void clock_discipline_frequency_update() {
    s64 second_length = (s64(cd.tick_setting) * 100'000 << 32) + cd.user_tick_adjust + cd.frequency;
    cd.nominal_tick_ns = u32((second_length / 100) >> 32);
    u64 base = u64(second_length / 100);
    cd.tick_length += base - cd.tick_length_base;
    cd.tick_length_base = base;
}

void clock_discipline_init() {
    spinlock_irqsave_guard g(clock_discipline_lock);
    cd = {};
    cd.tick_setting = 10'000;
    cd.constant = 2;
    cd.status = sta_unsync;
    cd.max_error = cd.estimated_error = max_error_us;
    clock_discipline_frequency_update();
    cd.tick_length = cd.tick_length_base;
}

u64 clock_discipline_tick_length() {
    spinlock_irqsave_guard g(clock_discipline_lock);
    return cd.tick_length;
}

void clock_discipline_reset() {
    spinlock_irqsave_guard g(clock_discipline_lock);
    reset_locked();
}

// A pending leap waits in time_ins or time_del until midnight and is dropped if its status bit is
// cleared first. Insertion acts on entering second 0 of a day, deletion on entering 23:59:59; the
// caller applies the returned step. time_wait lasts until both bits are clear, so one request
// can't cause a second leap a day later.
int clock_discipline_second(s32 s) {
    spinlock_irqsave_guard g(clock_discipline_lock);
    int leap = 0;
    switch (cd.time_state) {
    case time_ok:
        if (cd.status & sta_ins) cd.time_state = time_ins;
        else if (cd.status & sta_del) cd.time_state = time_del;
        break;
    case time_ins:
        if (!(cd.status & sta_ins)) {
            cd.time_state = time_ok;
        } else if (s % 86400 == 0) {
            leap = -1;
            cd.time_state = time_oop;
            cd.tai_offset++;
            log_printf(KERN_NOTICE "clock: inserting a leap second\n");
        }
        break;
    case time_del:
        if (!(cd.status & sta_del)) {
            cd.time_state = time_ok;
        } else if ((s + 1) % 86400 == 0) {
            leap = 1;
            cd.tai_offset--;
            cd.time_state = time_wait;
            log_printf(KERN_NOTICE "clock: deleting a leap second\n");
        }
        break;
    case time_oop:
        cd.time_state = time_wait;
        break;
    case time_wait:
        if (!(cd.status & (sta_ins | sta_del))) cd.time_state = time_ok;
        break;
    default:
        break;
    }
    // The error bound grows 500 us a second: from 0, the 32,001st call passes 16,000,000 and marks
    // the clock unsynchronised.
    cd.max_error += 500;
    if (cd.max_error > max_error_us) {
        cd.max_error = max_error_us;
        cd.status |= sta_unsync;
    }
    cd.tick_length = cd.tick_length_base;
    // phase_offset holds a hundredth of the offset, as there are 100 ticks a second. With constant
    // 2, an offset of 16 ms is held as 160,000 ns; a sixteenth, 10,000 ns, goes on each tick, 1 ms
    // in the first second, and the rest shrinks likewise.
    s64 delta = shift_magnitude(cd.phase_offset, u32(cd.constant + 2));
    cd.phase_offset -= delta;
    cd.tick_length += u64(delta);
    // 5000 ns on 100 ticks slews 500 us a second; the last part is spread exactly, 300 us as 3000
    // ns a tick. Negative values wrap as unsigned and the sum still comes out right.
    if (cd.slew_remainder > slew_step_us) {
        cd.slew_remainder -= slew_step_us;
        cd.tick_length += u64(5000) << 32;
    } else if (cd.slew_remainder < -slew_step_us) {
        cd.slew_remainder += slew_step_us;
        cd.tick_length -= u64(5000) << 32;
    } else {
        cd.tick_length += u64(s64(cd.slew_remainder) * 1000 / 100) << 32;
        cd.slew_remainder = 0;
    }
    return leap;
}

int clock_discipline_adjust(time_adjust_record* rec) {
    u32 modes = rec->modes;
    if (modes & adj_offset_singleshot) {
        if (!(modes & adj_offset)) return -einval;
        // Single-shot mode with adj_nano only reads the remaining slew, so on its own it needs no
        // capability.
        if (!(modes & adj_nano) && !capability_check(capability_sys_time)) return -eperm;
    } else if (modes) {
        if (!capability_check(capability_sys_time)) return -eperm;
        if ((modes & adj_tick) && (rec->tick < 9000 || rec->tick > 11000)) return -einval;
    }
    if (modes & adj_set_offset) {
        if (!capability_check(capability_sys_time)) return -eperm;
        time_spec delta{rec->time_seconds, (modes & adj_nano) ? rec->time_fraction : s32(s64(rec->time_fraction) * 1000)};
        if (!(modes & adj_nano) && u32(rec->time_fraction) > 999'999) return -einval;
        if (int r = wall_time_inject_offset(&delta)) return r;
        // A successful step goes on with the other modes.
    }
    time_spec now;
    wall_time_read(&now);
    int result;
    {
        spinlock_irqsave_guard g(clock_discipline_lock);
        if (modes & adj_offset_singleshot) {
            s32 old = cd.slew_remainder;
            if (!(modes & adj_nano)) {
                cd.slew_remainder = rec->offset;
                clock_discipline_frequency_update();
            }
            rec->offset = old;
        } else {
            if (modes & adj_status) {
                s32 old = cd.status;
                // sta_unsync lies outside sta_read_only, so leaving the phase-locked loop also
                // clears the read-only bits that are otherwise kept, sta_nano among them.
                if ((old & sta_pll) && !(rec->status & sta_pll)) {
                    cd.time_state = time_ok;
                    old = sta_unsync;
                }
                // Starts the interval now, so the first offset isn't weighed over the time before
                // the loop was on.
                if (!(old & sta_pll) && (rec->status & sta_pll)) cd.reference_time = now.seconds;
                cd.status = (rec->status & ~sta_read_only) | (old & sta_read_only);
            }
            // Resolution comes first: the time constant and offset below are scaled by it.
            if (modes & adj_nano) cd.status |= sta_nano;
            if (modes & adj_micro) cd.status &= ~sta_nano;
            if (modes & adj_frequency)
                cd.frequency = clamp(s64(rec->frequency) * 65'536'000, -max_frequency, max_frequency);
            // Held in range on store: the per-second growth must not wrap a value near the top.
            if (modes & adj_max_error) cd.max_error = s32(clamp(rec->max_error, 0, max_error_us));
            if (modes & adj_est_error) cd.estimated_error = rec->estimated_error;
            if (modes & adj_time_constant) {
                s64 c = rec->constant;
                if (!(cd.status & sta_nano)) c += 4;
                cd.constant = s32(clamp(c, 0, max_time_constant));
            }
            if ((modes & adj_tai) && rec->constant > 0) cd.tai_offset = rec->constant;
            if (modes & adj_offset) offset_update(rec->offset, now.seconds);
            if (modes & adj_tick) cd.tick_setting = rec->tick;
            if (modes & (adj_tick | adj_frequency | adj_offset)) clock_discipline_frequency_update();
            s64 out = (cd.phase_offset * 100) >> 32;
            if (!(cd.status & sta_nano)) out /= 1000;
            rec->offset = s32(out);
        }
        result = (cd.status & (sta_unsync | sta_clockerr)) ? time_error : cd.time_state;
        // Scaled ppm back, rounded toward zero for both signs.
        s64 mag = cd.frequency < 0 ? -cd.frequency : cd.frequency;
        // The product with 34,359,739 / 2^32 divides by 125. 1 ppm is stored as 1000 << 32;
        // shifted down by 19 it is 8,192,000, and the result is 65,536, the unit adj_frequency
        // takes.
        s64 ppm = s64((u64(mag >> 19) * 34'359'739ull) >> 32);
        rec->frequency = s32(cd.frequency < 0 ? -ppm : ppm);
        rec->max_error = cd.max_error;
        rec->estimated_error = cd.estimated_error;
        rec->status = cd.status;
        rec->constant = cd.constant;
        rec->precision = 1;
        rec->tolerance = 32'768'000;
        rec->tick = cd.tick_setting;
        rec->tai = cd.tai_offset;
        rec->pps_frequency = rec->jitter = rec->shift = rec->stability = 0;
        rec->jitter_count = rec->calibration_count = rec->error_count = rec->stability_count = 0;
    }
    rec->time_seconds = now.seconds;
    rec->time_fraction = (cd.status & sta_nano) ? now.nanoseconds : now.nanoseconds / 1000;
    if (system_work_queue_ready()) system_work_enqueue_delayed(&persistent_clock_sync_item, 0);
    return result;
}

// With a 10,000,000 ns tick this accepts 495 to 505 ms, both ends included.
int persistent_clock_write_due(s32 ns, u32 nominal_tick_ns) {
    s32 off = ns - 500'000'000;
    return u32(off < 0 ? -off : off) <= nominal_tick_ns / 2;
}

time_spec persistent_clock_next_delay(s32 ns, bool written) {
    s64 rest = 495'000'000 - s64(ns);
    if (rest <= 0) rest += 1'000'000'000;
    return timespec_normalize(written ? 659 : 0, rest);
}

// The persistent clock is written about every 11 minutes while the clock is synchronised,
// half a second before a second boundary (the chip's second starts half a second after its
// seconds register is written); a failed write tries again at the next half second.
void persistent_clock_sync_work(work_item*) {
    // Returning without queuing ends the chain; the next clock adjustment starts it again.
    if (__atomic_load_n(&cd.status, __ATOMIC_ACQUIRE) & sta_unsync) return;
    time_spec now;
    wall_time_read(&now);
    bool written = false;
    u32 tick_ns = cd.nominal_tick_ns ? cd.nominal_tick_ns : 10'000'000;
    if (persistent_clock_write_due(now.nanoseconds, tick_ns)) written = wallclock_hw_write(now.seconds) == 0;
    time_spec next = persistent_clock_next_delay(now.nanoseconds, written);
    system_work_enqueue_delayed(&persistent_clock_sync_item, timespec_to_ticks(&next));
}

}  // namespace kern
