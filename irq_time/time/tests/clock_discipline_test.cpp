// The clock discipline against an independent 128-bit computation, its clamps, slewing and
// the leap-second states through time keeping.
#include <gtest/gtest.h>

#include "core/tests/identity_fixture.h"

#include "irq_time/time/clock_discipline.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"

namespace kern {
namespace {

u64 sim_ns;
u64 read_sim(clock_source_record*) { return sim_ns; }

// A running root task (capability 25 held) over the fake identity tables.
class DisciplineTest : public identity_test {
protected:
    void SetUp() override {
        identity_test::SetUp();
        src = {};
        src.read = read_sim;
        src.mask = ~0ull;
        src.multiplier = 1 << 8;
        src.shift = 8;
        src.name = "sim";
        sim_ns = 0;
        saved_ticks = tick_count;
        time_keeping_start(&src, {1'000'000'000, 0});
    }
    void TearDown() override {
        time_keeping_start(&tick_clock_source, {0, 0});
        tick_count = saved_ticks;
        identity_test::TearDown();
    }
    static int adjust(u32 modes, auto&& fill) {
        time_adjust_record r{};
        r.modes = modes;
        fill(r);
        last = r;
        return clock_discipline_adjust(&last);
    }
    static inline time_adjust_record last{};
    clock_source_record src{};
    u64 saved_ticks = 0;
};

// A signed 128-bit integer of its own (this 32-bit build has no wider type), for reference
// values that cannot overflow: two's complement over two 64-bit words.
struct i128 {
    u64 hi = 0, lo = 0;
    i128() = default;
    i128(s64 v) : hi(v < 0 ? ~0ull : 0), lo(u64(v)) {}
    bool neg() const { return hi >> 63; }
    friend i128 operator-(i128 a) {
        i128 r;
        r.lo = ~a.lo + 1;
        r.hi = ~a.hi + (r.lo == 0);
        return r;
    }
    friend i128 operator+(i128 a, i128 b) {
        i128 r;
        r.lo = a.lo + b.lo;
        r.hi = a.hi + b.hi + (r.lo < a.lo);
        return r;
    }
    friend i128 operator-(i128 a, i128 b) { return a + -b; }
    friend i128 operator<<(i128 a, int n) {
        for (int i = 0; i < n; i++) {
            a.hi = (a.hi << 1) | (a.lo >> 63);
            a.lo <<= 1;
        }
        return a;
    }
    friend i128 operator>>(i128 a, int n) {   // arithmetic
        for (int i = 0; i < n; i++) {
            a.lo = (a.lo >> 1) | (a.hi << 63);
            a.hi = u64(s64(a.hi) >> 1);
        }
        return a;
    }
    friend i128 operator*(i128 a, i128 b) {   // shift-and-add on magnitudes
        bool n = a.neg() != b.neg();
        if (a.neg()) a = -a;
        if (b.neg()) b = -b;
        i128 r;
        for (int i = 0; i < 128; i++) {
            if ((i < 64 ? b.lo >> i : b.hi >> (i - 64)) & 1) r = r + (a << i);
        }
        return n ? -r : r;
    }
    friend i128 operator/(i128 a, i128 b) {   // toward zero, long division on magnitudes
        bool n = a.neg() != b.neg();
        if (a.neg()) a = -a;
        if (b.neg()) b = -b;
        i128 q, r;
        for (int i = 127; i >= 0; i--) {
            r = r << 1;
            r.lo |= (i < 64 ? a.lo >> i : a.hi >> (i - 64)) & 1;
            if (!(r < b)) {
                r = r - b;
                if (i < 64) q.lo |= 1ull << i;
                else q.hi |= 1ull << (i - 64);
            }
        }
        return n ? -q : q;
    }
    friend bool operator<(i128 a, i128 b) {
        if (a.neg() != b.neg()) return a.neg();
        return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
    }
    friend bool operator>(i128 a, i128 b) { return b < a; }
    friend i128& operator+=(i128& a, i128 b) { return a = a + b; }
    explicit operator s64() const { return s64(lo); }
    explicit operator s32() const { return s32(lo); }
    explicit operator u64() const { return lo; }
};

TEST_F(DisciplineTest, FrequencyClampAndReadBack) {
    struct row {
        s32 ppm_scaled, stored_back;
    } rows[] = {
        {600 * 65536, 500 * 65536}, {-600 * 65536, -500 * 65536}, {-500 * 65536, -32768000},
        {12345678, 0}, {-7, 0},
    };
    for (const row& r : rows) {
        adjust(adj_frequency, [&](time_adjust_record& x) { x.frequency = r.ppm_scaled; });
        i128 f = i128(r.ppm_scaled) * 65'536'000;
        i128 cap = i128(500'000) << 32;
        if (f > cap) f = cap;
        if (f < -cap) f = -cap;
        EXPECT_EQ(clock_discipline.frequency, s64(f));
        // Read back: ((f >> 19) x 34,359,739) >> 32, toward zero.
        i128 mag = f < 0 ? -f : f;
        i128 back = ((mag >> 19) * 34'359'739) >> 32;
        s32 expect = s32(f < 0 ? -back : back);
        if (r.stored_back) {
            EXPECT_EQ(expect, r.stored_back);
        }
        EXPECT_EQ(last.frequency, expect) << r.ppm_scaled;
        // The tick length follows: (10,000 us x 100,000 << 32 + f) / 100.
        EXPECT_EQ(clock_discipline.tick_length_base, u64((((i128(10'000) * 100'000) << 32) + f) / 100));
    }
}

TEST_F(DisciplineTest, ConstantsErrorsAndChecks) {
    const s32 rows[][3] = {{12, 0, 10}, {12, 1, 10}, {-3, 1, 0}, {-3, 0, 1}, {3, 0, 7}};   // value, nano, stored
    for (auto& r : rows) {
        adjust(adj_time_constant | (r[1] ? adj_nano : adj_micro), [&](time_adjust_record& x) { x.constant = r[0]; });
        EXPECT_EQ(clock_discipline.constant, r[2]) << r[0] << "/" << r[1];
    }
    EXPECT_EQ(adjust(adj_tick, [](time_adjust_record& x) { x.tick = 8999; }), -22);
    EXPECT_EQ(adjust(adj_tick, [](time_adjust_record& x) { x.tick = 11001; }), -22);
    EXPECT_EQ(adjust(adj_offset_singleshot, [](time_adjust_record&) {}), -22);
    EXPECT_EQ(adjust(0, [](time_adjust_record&) {}), time_error);   // unsynchronised at start
    // Without capability 25 only reading is allowed.
    become(1000, 1000, false);
    EXPECT_EQ(adjust(adj_frequency, [](time_adjust_record& x) { x.frequency = 1; }), -1);
    EXPECT_EQ(adjust(adj_set_offset, [](time_adjust_record& x) { x.time_seconds = 1; }), -1);
    EXPECT_EQ(adjust(adj_offset_singleshot | adj_offset, [](time_adjust_record&) {}), -1);
    EXPECT_EQ(adjust(adj_offset_singleshot | adj_offset | adj_nano, [](time_adjust_record&) {}), time_error);
    EXPECT_EQ(adjust(0, [](time_adjust_record&) {}), time_error);
}

// The maximum error grows by 500 us a second from what the user stored: a value near the top
// of its type would wrap negative, so a stored value is held to 0..16 s.
TEST_F(DisciplineTest, MaximumErrorIsHeldInRangeOnStore) {
    const s32 rows[][2] = {{0x7fffff00, 16'000'000}, {-5, 0}, {1'000, 1'000}};   // stored, kept
    for (auto& r : rows) {
        adjust(adj_max_error, [&](time_adjust_record& x) { x.max_error = r[0]; });
        EXPECT_EQ(clock_discipline.max_error, r[1]) << r[0];
        clock_discipline_second(1'000'000);
        EXPECT_GE(clock_discipline.max_error, 0) << r[0];
        EXPECT_LE(clock_discipline.max_error, 16'000'000) << r[0];
    }
}

TEST_F(DisciplineTest, PhaseAndFrequencyLockedOffsetsAgainstA128BitReference) {
    adjust(adj_status | adj_nano, [](time_adjust_record& x) { x.status = sta_pll; });
    adjust(adj_time_constant | adj_nano, [](time_adjust_record& x) { x.constant = 4; });
    struct row {
        u64 after_s;
        s32 offset_ns;
        bool fll;
    } rows[] = {{100, 300'000, false}, {3000, -250'000, true}, {100, 900'000'000, false}};
    for (const row& r : rows) {
        s64 f0 = clock_discipline.frequency;
        sim_ns += r.after_s * 1'000'000'000ull;
        tick_counter_advance_locked(1);
        adjust(adj_offset | adj_nano, [&](time_adjust_record& x) { x.offset = r.offset_ns; });
        i128 o = r.offset_ns;
        if (o > 500'000'000) o = 500'000'000;
        i128 secs = r.after_s;
        i128 f = r.fll ? (o << 30) / secs : 0;
        if (secs > (1 << (4 + 3))) secs = 1 << (4 + 3);
        f += (o * secs) << (24 - 2 * 4);
        i128 want = f + f0;
        i128 cap = i128(500'000) << 32;
        if (want > cap) want = cap;
        if (want < -cap) want = -cap;
        EXPECT_EQ(clock_discipline.frequency, s64(want)) << r.after_s;
        EXPECT_EQ(bool(clock_discipline.status & sta_mode), r.fll);
        EXPECT_EQ(clock_discipline.phase_offset, s64((o << 32) / 100));
    }
}

TEST_F(DisciplineTest, SlewingAppliesAtMost500UsPerSecond) {
    adjust(adj_offset_singleshot | adj_offset, [](time_adjust_record& x) { x.offset = 1200; });
    u64 base = clock_discipline.tick_length_base;
    const s64 applied[] = {500, 500, 200, 0};
    for (s64 us : applied) {
        clock_discipline_second(12345);
        EXPECT_EQ(s64(clock_discipline.tick_length - base), (us * 10) << 32);
    }
}

TEST_F(DisciplineTest, InsertedLeapSecondThroughTimeKeeping) {
    // Wall time 10 s before a day's end; the flag set, the clock goes back a second at midnight.
    time_spec t{86400 * 20000 - 10, 0};
    ASSERT_EQ(wall_time_set(&t), 0);
    adjust(adj_status, [](time_adjust_record& x) { x.status = sta_ins; });
    s32 tai = clock_discipline.tai_offset;
    s64 m0 = mono_time_ns();
    for (int i = 0; i < 9; i++) {
        sim_ns += 1'000'000'000;
        tick_counter_advance_locked(1);
    }
    EXPECT_EQ(clock_discipline.time_state, time_ins);
    sim_ns += 1'000'000'000;
    tick_counter_advance_locked(1);   // midnight: back one second
    time_spec w = wall_time_coarse();
    EXPECT_EQ(w.seconds, 86400 * 20000 - 1);
    EXPECT_EQ(clock_discipline.time_state, time_oop);
    EXPECT_EQ(clock_discipline.tai_offset, tai + 1);
    EXPECT_EQ((mono_time_ns() - m0) / 1'000'000'000, 10);   // monotonic time did not jump
    sim_ns += 1'000'000'000;
    tick_counter_advance_locked(1);
    EXPECT_EQ(clock_discipline.time_state, time_wait);
    adjust(adj_status, [](time_adjust_record& x) { x.status = 0; });
    sim_ns += 1'000'000'000;
    tick_counter_advance_locked(1);
    EXPECT_EQ(clock_discipline.time_state, time_ok);
}

TEST_F(DisciplineTest, InjectedOffsetGoesOnWithTheOtherModes) {
    time_spec before;
    wall_time_read(&before);
    int r = adjust(adj_set_offset | adj_frequency, [](time_adjust_record& x) {
        x.time_seconds = 5;
        x.time_fraction = 0;
        x.frequency = 10 * 65536;
    });
    EXPECT_EQ(r, time_error);
    time_spec after;
    wall_time_read(&after);
    EXPECT_EQ(after.seconds - before.seconds, 5);
    EXPECT_EQ(last.frequency, 10 * 65536);
    EXPECT_EQ(adjust(adj_set_offset, [](time_adjust_record& x) { x.time_fraction = 1'000'000; }), -22);
}

// Writing back to the persistent clock: only within half a tick of the half second; the next
// try at the next 0.495 s point, 659 s later after a write, so a failed write tries again
// within a second.
TEST(PersistentClockSync, WriteWindowAndNextDelay) {
    struct {
        s32 ns;
        bool due;
        bool written;
        time_spec next;
    } cases[] = {
        {500'000'000, true, true, {659, 995'000'000}},
        {505'000'000, true, false, {0, 990'000'000}},   // a failed write: the next half second
        {495'000'000, true, true, {660, 0}},
        {494'999'999, false, false, {0, 1}},
        {505'000'001, false, false, {0, 989'999'999}},
        {0, false, false, {0, 495'000'000}},
        {999'999'999, false, false, {0, 495'000'001}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(persistent_clock_write_due(c.ns, 10'000'000), c.due ? 1 : 0) << c.ns;
        time_spec n = persistent_clock_next_delay(c.ns, c.written);
        EXPECT_EQ(n.seconds, c.next.seconds) << c.ns;
        EXPECT_EQ(n.nanoseconds, c.next.nanoseconds) << c.ns;
    }
}

}  // namespace
}  // namespace kern
