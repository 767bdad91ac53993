#pragma once
// The CMOS clock's daily alarm as a wake-up source: armed some seconds ahead, it wakes the
// machine from the memory sleep state; the platform asks after a wake whether it fired, and a
// fired alarm counts as a wake-up event of its source.
#include "base/wake_source.h"

namespace kern {

constexpr u8 cmos_reg_alarm_seconds = 1, cmos_reg_alarm_minutes = 3, cmos_reg_alarm_hours = 5,
             cmos_reg_status_c = 0x0c;
constexpr u8 cmos_b_alarm_irq = 0x20, cmos_b_24_hour = 0x02, cmos_c_alarm = 0x20;

extern wake_source cmos_alarm_wake_source;

// Arms the alarm `seconds` (1..86399) from the clock's time now: 0, -22 for a count outside
// that range, -19 when the clock gives no time or runs in 12-hour mode.
int cmos_alarm_arm(u32 seconds);
void cmos_alarm_disarm();
// Reads (and so clears) the alarm flag; when it was set, disarms the alarm. True when it had
// fired. Safe with time keeping suspended: nothing is reported.
bool cmos_alarm_fired();
// Reports that the alarm fired or woke the machine (which the platform knows from its own
// status) as an event that keeps the source active for `hold_ms`, and disarms the alarm.
// Needs time keeping running.
void cmos_alarm_event(u32 hold_ms);

}  // namespace kern
