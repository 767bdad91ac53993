#pragma once
// The battery-backed CMOS clock: register access through ports 0x70/0x71 that an NMI handler
// may use too, the date read at boot and the minutes and seconds written back.
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

// 0 when the ports are free, else ((CPU + 1) << 8) | register index of the CPU using them.
extern u32 cmos_owner_word;
extern spinlock cmos_rtc_lock;

constexpr u8 cmos_reg_seconds = 0, cmos_reg_minutes = 2, cmos_reg_hours = 4, cmos_reg_day = 7,
             cmos_reg_month = 8, cmos_reg_year = 9, cmos_reg_status_a = 0x0a, cmos_reg_status_b = 0x0b;
constexpr u8 cmos_a_update_in_progress = 0x80;
constexpr u8 cmos_b_set = 0x80;
constexpr u8 cmos_b_binary = 0x04;

u8 cmos_read_byte(u8 reg);
void cmos_write_byte(u8 value, u8 reg);
// Seconds since 1970 of the clock's date, or a negative error when the clock gives none
// (stuck in an update, or fields that are not a date).
s64 cmos_time_read_checked();
// The same, 0 when there is no usable clock.
s64 cmos_time_read();
int rtc_set_minutes_seconds(s64 seconds);

}  // namespace kern
