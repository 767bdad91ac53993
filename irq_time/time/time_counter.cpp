// Time counters and clock comparison.
#include "irq_time/time/time_counter.h"

#include "memory/objects/sized_alloc.h"

namespace kern {

// Turns a masked hardware counter into 64-bit nanoseconds and estimates how a system clock runs
// against it. Each read adds the cycles since the previous one, so reads must come at least once
// per counter wrap. An update samples the offset between the two clocks and derives the skew from
// its change since the last update; the transform then maps a source time to the target clock with
// both. No lock is taken here, so callers have to serialise use of one object.
void counter_time_init(counter_time* tc, const cycle_counter* cc, u64 start_ns) {
    tc->counter = cc;
    tc->last_cycles = cc->read(cc);
    tc->nanoseconds = start_ns;
}

u64 counter_time_read(counter_time* tc) {
    const cycle_counter* cc = tc->counter;
    u64 now = cc->read(cc);
    u64 delta = (now - tc->last_cycles) & cc->mask;
    tc->nanoseconds += (delta * cc->multiplier) >> cc->shift;
    tc->last_cycles = now;
    return tc->nanoseconds;
}

u64 counter_cycles_to_time(const counter_time* tc, u64 cycles) {
    const cycle_counter* cc = tc->counter;
    u64 delta = (cycles - tc->last_cycles) & cc->mask;
    // A difference above half the mask means a stamp older than last_cycles. With mask 0xff, last
    // 100 and cycles 90, delta is 246, so 10 cycles are converted and subtracted.
    if (delta > cc->mask >> 1) {
        u64 back = (tc->last_cycles - cycles) & cc->mask;
        return tc->nanoseconds - ((back * cc->multiplier) >> cc->shift);
    }
    return tc->nanoseconds + ((delta * cc->multiplier) >> cc->shift);
}

s64 clock_compare_transform(const clock_compare* cmp, u64 source_ns) {
    // The product wraps modulo 2^64 by design; unsigned arithmetic keeps the wrap defined.
    s64 product = s64((source_ns - cmp->last_update) * u64(cmp->skew));
    return s64(source_ns) + cmp->offset + product / (s64(1) << 30);
}

namespace {

struct compare_sample {
    s64 offset;
    s64 duration;
};
constexpr int local_samples = 10;
constexpr int max_tries = 100000;

}  // namespace

int clock_compare_offset(clock_compare* cmp, s64* offset, u64* source_ns) {
    compare_sample local[local_samples];
    compare_sample* samples = local;
    int n = cmp->samples;
    if (n > local_samples) {
        samples = static_cast<compare_sample*>(sized_alloc(sizeof(compare_sample) * u32(n), alloc_atomic));
        if (!samples) {
            samples = local;
            n = local_samples;
        }
    }
    int valid = 0;
    u64 first = 0, last = 0;
    for (int tries = 0; valid < n && tries < max_tries; tries++) {
        s64 start = cmp->target();
        u64 t = counter_time_read(cmp->source);
        s64 end = cmp->target();
        if (tries == 0) first = t;
        last = t;
        s64 duration = end - start;
        // The target clock went back between its two reads; the sample is dropped but still uses
        // up a try, which bounds the loop.
        if (duration < 0) continue;
        s64 off = (start + end) / 2 - s64(t);
        // Ascending by duration; among equal durations the newest first.
        int at = valid;
        while (at > 0 && samples[at - 1].duration >= duration) {
            samples[at] = samples[at - 1];
            at--;
        }
        samples[at] = {off, duration};
        valid++;
    }
    *source_ns = first / 2 + last / 2 + (first & last & 1);
    // Only the quickest three quarters count, since a short read pair pins the offset best: 10
    // samples use 7. A single sample would give 0, hence the fallback below.
    int used = valid * 3 / 4;
    if (!used) used = valid;
    if (used) {
        s64 sum = 0;
        for (int i = 0; i < used; i++) sum += samples[i].offset;
        *offset = sum / used;
    }
    if (samples != local) object_free(samples);
    return used;
}

void clock_compare_update(clock_compare* cmp) {
    s64 offset;
    u64 average;
    if (!clock_compare_offset(cmp, &offset, &average)) return;
    if (!cmp->last_update) {
        cmp->last_update = average;
        cmp->offset = offset;
        cmp->skew = 0;
        return;
    }
    s64 delta = s64(average - cmp->last_update);
    if (delta < 10000) return;
    s64 s = (offset - cmp->offset) * (s64(1) << 30);
    s64 d = delta;
    while (u64(d) >> 32) {
        d >>= 1;
        s /= 2;
    }
    s64 skew = s / d;
    // Weighs the new skew three to one against the old: new 100 and old 20 give 80.
    cmp->skew = ((3 * skew + cmp->skew) * 4) / 16;
    cmp->last_update = average;
    cmp->offset = offset;
}

}  // namespace kern
