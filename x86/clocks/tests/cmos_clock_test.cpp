// The CMOS clock on a fake device: BCD and binary dates, garbage, a stuck update, writing
// minutes and seconds, an NMI that interrupts this CPU's own access, and the alarm.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <gtest/gtest.h>

#include <ctime>

#include "base/host/hw_fake.h"
#include "base/host/testing/kernel_stack.h"
#include "core/process/time_convert.h"
#include "x86/clocks/cmos_alarm.h"
#include "x86/clocks/cmos_clock.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

struct fake_cmos {
    u8 reg[128] = {};
    u8 index = 0;
    int index_writes = 0;
    u8 last_index = 0;
};
fake_cmos cmos;

u8 cmos_reader(u16 port, int) { return port == 0x71 ? cmos.reg[cmos.index & 0x7f] : 0; }
void cmos_writer(u16 port, u32 v, int) {
    if (port == 0x70) {
        cmos.index = u8(v);
        cmos.last_index = u8(v);
        cmos.index_writes++;
    } else if (port == 0x71) {
        cmos.reg[cmos.index & 0x7f] = u8(v);
    }
}

class CmosTest : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        cmos = {};
        hw_fake().tsc_step = 1000;   // delays pass quickly
        hw_fake().port_reader = cmos_reader;
        hw_fake().port_writer = cmos_writer;
    }
    void TearDown() override { hw_fake_reset(); }
    static void set_date(u8 y, u8 mo, u8 d, u8 h, u8 mi, u8 s, bool binary) {
        auto enc = [binary](u8 v) { return binary ? v : u8(((v / 10) << 4) | (v % 10)); };
        cmos.reg[cmos_reg_year] = enc(y);
        cmos.reg[cmos_reg_month] = enc(mo);
        cmos.reg[cmos_reg_day] = enc(d);
        cmos.reg[cmos_reg_hours] = enc(h);
        cmos.reg[cmos_reg_minutes] = enc(mi);
        cmos.reg[cmos_reg_seconds] = enc(s);
        cmos.reg[cmos_reg_status_b] = binary ? 0x06 : 0x02;
    }
};

s64 reference(int y, int mo, int d, int h, int mi, int s) {
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return s64(timegm(&t));
}

TEST_F(CmosTest, DatesInBothEncodings) {
    for (bool binary : {false, true}) {
        set_date(24, 2, 29, 12, 34, 56, binary);
        EXPECT_EQ(cmos_time_read_checked(), reference(2024, 2, 29, 12, 34, 56)) << binary;
        set_date(0, 1, 1, 0, 0, 0, binary);
        EXPECT_EQ(cmos_time_read_checked(), reference(2000, 1, 1, 0, 0, 0));
        set_date(37, 12, 31, 23, 59, 59, binary);
        EXPECT_EQ(cmos_time_read_checked(), reference(2037, 12, 31, 23, 59, 59));
    }
    EXPECT_EQ(calendar_to_seconds(1970, 1, 1, 0, 0, 0), 0u);
    EXPECT_EQ(calendar_to_seconds(2000, 3, 1, 0, 0, 0), 951868800u);
}

TEST_F(CmosTest, GarbageMeansNoPersistentClock) {
    struct row {
        u8 reg, value;
    } rows[] = {
        {cmos_reg_seconds, 0x5a},   // a digit above 9
        {cmos_reg_minutes, 0x60},   // minute 60
        {cmos_reg_hours, 0x24},
        {cmos_reg_day, 0x00},
        {cmos_reg_month, 0x13},
        {cmos_reg_year, 0x38},      // 2038: past the 32-bit seconds
    };
    for (const row& r : rows) {
        set_date(24, 2, 29, 12, 34, 56, false);
        cmos.reg[r.reg] = r.value;
        EXPECT_EQ(cmos_time_read_checked(), -5) << int(r.reg) << "=" << int(r.value);
        EXPECT_EQ(cmos_time_read(), 0);
    }
    // An update that never ends is bounded too.
    set_date(24, 2, 29, 12, 34, 56, false);
    cmos.reg[cmos_reg_status_a] = cmos_a_update_in_progress;
    EXPECT_EQ(cmos_time_read_checked(), -5);
}

TEST_F(CmosTest, MinutesAndSecondsWrittenBack) {
    struct row {
        u8 clock_minutes;
        s64 t;
        int result;
        u8 minutes, seconds;
    } rows[] = {
        {0x10, 40 * 60 + 7, 0, 0x10, 0x07},   // half an hour off: the clock's zone is kept
        {0x59, 1 * 60 + 5, -1, 0x59, 0x00},   // 58 minutes apart: refused
        {0x20, 3600 * 5 + 21 * 60 + 30, 0, 0x21, 0x30},
    };
    for (const row& r : rows) {
        cmos.reg[cmos_reg_minutes] = r.clock_minutes;
        cmos.reg[cmos_reg_seconds] = 0;
        cmos.reg[cmos_reg_status_b] = 0x02;
        cmos.reg[cmos_reg_status_a] = 0x26;
        EXPECT_EQ(rtc_set_minutes_seconds(r.t), r.result);
        EXPECT_EQ(cmos.reg[cmos_reg_minutes], r.minutes);
        EXPECT_EQ(cmos.reg[cmos_reg_seconds], r.seconds);
        EXPECT_EQ(cmos.reg[cmos_reg_status_b], 0x02);   // restored
        EXPECT_EQ(cmos.reg[cmos_reg_status_a], 0x26);
    }
    // Binary mode both ways.
    cmos.reg[cmos_reg_status_b] = 0x06;
    cmos.reg[cmos_reg_minutes] = 20;
    EXPECT_EQ(rtc_set_minutes_seconds(22 * 60 + 45), 0);
    EXPECT_EQ(cmos.reg[cmos_reg_minutes], 22);
    EXPECT_EQ(cmos.reg[cmos_reg_seconds], 45);
}

TEST_F(CmosTest, NmiDuringThisCpusAccessDoesNotWait) {
    cmos.reg[4] = 0x42;
    // CPU 0 holds the ports with index 0x0b selected; an NMI on CPU 0 reads register 4.
    cmos_owner_word = (1u << 8) | 0x0b;
    u8 got = 0;
    run_on_kernel_stack([&] {
        current_thread()->nesting_count = nmi_unit;
        got = cmos_read_byte(4);
        current_thread()->nesting_count = 0;
    });
    EXPECT_EQ(got, 0x42);
    EXPECT_EQ(cmos.last_index, 0x0b);   // the interrupted access finds its index again
    EXPECT_EQ(cmos_owner_word, (1u << 8) | 0x0b);
    cmos_owner_word = 0;
}

// The alarm a few seconds ahead in the clock's own encoding, across midnight; what the clock
// cannot take is refused with the registers untouched; the flag is read once.
TEST_F(CmosTest, AlarmArmedAheadAndItsFlag) {
    for (bool binary : {false, true}) {
        cmos = {};
        set_date(24, 2, 29, 23, 59, 58, binary);
        ASSERT_EQ(cmos_alarm_arm(3), 0) << binary;
        auto enc = [binary](u8 v) { return binary ? v : u8(((v / 10) << 4) | (v % 10)); };
        EXPECT_EQ(cmos.reg[cmos_reg_alarm_seconds], enc(1));
        EXPECT_EQ(cmos.reg[cmos_reg_alarm_minutes], enc(0));
        EXPECT_EQ(cmos.reg[cmos_reg_alarm_hours], enc(0));
        EXPECT_TRUE(cmos.reg[cmos_reg_status_b] & cmos_b_alarm_irq);
        EXPECT_FALSE(cmos_alarm_fired()) << "no flag yet";
        cmos.reg[cmos_reg_status_c] = cmos_c_alarm;   // the fake keeps it: real ones clear on reading
        EXPECT_TRUE(cmos_alarm_fired());
        EXPECT_FALSE(cmos.reg[cmos_reg_status_b] & cmos_b_alarm_irq) << "disarmed once it fired";
    }
    cmos = {};
    set_date(24, 2, 29, 12, 0, 0, false);
    for (u32 bad : {0u, 86400u}) EXPECT_EQ(cmos_alarm_arm(bad), -22) << bad;
    cmos.reg[cmos_reg_status_b] = 0;   // 12-hour mode
    EXPECT_EQ(cmos_alarm_arm(3), -19);
    cmos.reg[cmos_reg_status_b] = 0x02;
    cmos.reg[cmos_reg_month] = 0x13;   // no date
    EXPECT_EQ(cmos_alarm_arm(3), -19);
    EXPECT_FALSE(cmos.reg[cmos_reg_status_b] & cmos_b_alarm_irq);
    EXPECT_EQ(cmos.reg[cmos_reg_alarm_seconds], 0);
}

}  // namespace
}  // namespace kern
