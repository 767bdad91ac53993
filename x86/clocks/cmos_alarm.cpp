// The CMOS clock's alarm: hours, minutes and seconds compared with the clock once a second,
// in the clock's own encoding (BCD unless status B says binary).
#include "x86/clocks/cmos_alarm.h"

#include "base/init_calls.h"
#include "base/lib/numbers.h"
#include "x86/clocks/cmos_clock.h"

namespace kern {

wake_source cmos_alarm_wake_source;

namespace {

u8 encode(unsigned v, bool binary) { return binary ? u8(v) : binary_to_bcd(v); }

int cmos_alarm_source_setup() {
    wake_source_init(&cmos_alarm_wake_source, "cmos_alarm");
    wake_source_register(&cmos_alarm_wake_source);
    return 0;
}
KERN_INIT_CALL(cmos_alarm_source_setup);

}  // namespace

int cmos_alarm_arm(u32 seconds) {
    if (seconds < 1 || seconds >= 86400) return -einval;
    const u8 b = cmos_read_byte(cmos_reg_status_b);
    if (!(b & cmos_b_24_hour)) return -enodev;
    const s64 now = cmos_time_read_checked();
    if (now < 0) return -enodev;
    const u32 at = u32((now + seconds) % 86400);
    const bool binary = b & cmos_b_binary;
    spinlock_irqsave_guard g(cmos_rtc_lock);
    cmos_write_byte(u8(b & ~cmos_b_alarm_irq), cmos_reg_status_b);
    cmos_read_byte(cmos_reg_status_c);   // an old alarm's flag must not count for this one
    cmos_write_byte(encode(at % 60, binary), cmos_reg_alarm_seconds);
    cmos_write_byte(encode(at / 60 % 60, binary), cmos_reg_alarm_minutes);
    cmos_write_byte(encode(at / 3600, binary), cmos_reg_alarm_hours);
    cmos_write_byte(u8(b | cmos_b_alarm_irq), cmos_reg_status_b);
    return 0;
}

void cmos_alarm_disarm() {
    spinlock_irqsave_guard g(cmos_rtc_lock);
    cmos_write_byte(u8(cmos_read_byte(cmos_reg_status_b) & ~cmos_b_alarm_irq), cmos_reg_status_b);
}

void cmos_alarm_event(u32 hold_ms) {
    cmos_alarm_disarm();
    wakeup_event_timed(&cmos_alarm_wake_source, hold_ms);
}

bool cmos_alarm_fired() {
    bool fired;
    {
        spinlock_irqsave_guard g(cmos_rtc_lock);
        const u8 b = cmos_read_byte(cmos_reg_status_b);
        fired = (b & cmos_b_alarm_irq) && (cmos_read_byte(cmos_reg_status_c) & cmos_c_alarm);
        if (fired) cmos_write_byte(u8(b & ~cmos_b_alarm_irq), cmos_reg_status_b);
    }
    return fired;
}

}  // namespace kern
