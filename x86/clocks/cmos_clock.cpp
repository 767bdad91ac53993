// The CMOS clock.
#include "x86/clocks/cmos_clock.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/lib/numbers.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/process/time_convert.h"
#include "irq_time/time/timekeeping.h"

namespace kern {

// This word guards one index-and-data pair of port accesses, while cmos_rtc_lock guards a sequence
// of them. The sequences below take the lock first and the word anew for each byte.
u32 cmos_owner_word;
spinlock cmos_rtc_lock = SPINLOCK_INIT("cmos_rtc_lock");

namespace {

bool binary_warned;
bool set_failed_noted;
bool no_clock_reported;
// An update lasts under 2 ms; 20 ms of waiting means the clock is stuck.
constexpr u32 update_wait_us = 20000;
constexpr u32 update_poll_us = 10;

u8 cmos_access(u8 reg, bool write, u8 value) {
    u32 f = irq_save();
    // Adding 1 keeps the word nonzero even for CPU 0 and register 0. CPU 0 on register 0x0b stores
    // 0x10b. Interrupts are off by now, so only an NMI can find this CPU holding the word.
    u32 me = (u32(this_cpu_id() + 1) << 8) | reg;
    u32 held = __atomic_load_n(&cmos_owner_word, __ATOMIC_ACQUIRE);
    u8 r = 0;
    // An NMI that finds another CPU holding the word goes on to the ordinary wait, since that CPU
    // can still finish.
    if (in_nmi() && (held >> 8) == u32(this_cpu_id() + 1)) {
        // This NMI interrupted our own CPU's access: waiting would never end. Use the ports
        // now and put back the index the interrupted access selected.
        port_out8(0x70, reg);
        if (write) port_out8(0x71, value);
        else r = port_in8(0x71);
        // The low byte of the word is the index, 0x0b from 0x10b. The owner word itself stays as
        // it is, because the interrupted access still holds it.
        port_out8(0x70, u8(held));
        irq_restore(f);
        return r;
    }
    for (;;) {
        while (__atomic_load_n(&cmos_owner_word, __ATOMIC_ACQUIRE)) cpu_relax();
        // A failed exchange writes the value it found into zero, so it has to be reset before each
        // attempt.
        u32 zero = 0;
        if (__atomic_compare_exchange_n(&cmos_owner_word, &zero, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
    }
    port_out8(0x70, reg);
    if (write) port_out8(0x71, value);
    else r = port_in8(0x71);
    __atomic_store_n(&cmos_owner_word, 0u, __ATOMIC_RELEASE);
    irq_restore(f);
    return r;
}

// Both digits are checked: 0x59 passes, 0x5a does not.
bool bcd_ok(u8 v) { return (v & 0xf) <= 9 && (v >> 4) <= 9; }

// Decodes one field: BCD, or binary when the clock says so; -1 when the value is no number.
int field(u8 v, bool binary) {
    // A binary value passes unchecked, so the caller has to test the range.
    if (binary) return v;
    return bcd_ok(v) ? int(bcd_to_binary(v)) : -1;
}
u8 encode(unsigned v, bool binary) { return binary ? u8(v) : binary_to_bcd(v); }

// Only the first reason is logged, but the error is returned every time.
s64 no_clock(const char* why) {
    if (!no_clock_reported) {
        no_clock_reported = true;
        log_printf(KERN_ERR "CMOS clock: %s; no persistent clock\n", why);
    }
    return -eio;
}

}  // namespace

u8 cmos_read_byte(u8 reg) { return cmos_access(reg, false, 0); }
void cmos_write_byte(u8 value, u8 reg) { cmos_access(reg, true, value); }

s64 cmos_time_read_checked() {
    u8 sec, min, hour, day, mon, year, status_b;
    {
        spinlock_irqsave_guard g(cmos_rtc_lock);
        u32 waited = 0;
        // The fields are read only once no update is in progress, as they could otherwise mix old
        // and new time. The lock stays held through status B, so rtc_set_minutes_seconds cannot
        // change anything between the reads.
        while (cmos_read_byte(cmos_reg_status_a) & cmos_a_update_in_progress) {
            if (waited >= update_wait_us) return no_clock("update never ends");
            delay_us(update_poll_us);
            waited += update_poll_us;
        }
        sec = cmos_read_byte(cmos_reg_seconds);
        min = cmos_read_byte(cmos_reg_minutes);
        hour = cmos_read_byte(cmos_reg_hours);
        day = cmos_read_byte(cmos_reg_day);
        mon = cmos_read_byte(cmos_reg_month);
        year = cmos_read_byte(cmos_reg_year);
        status_b = cmos_read_byte(cmos_reg_status_b);
    }
    bool binary = status_b & cmos_b_binary;
    if (binary && !binary_warned) {
        binary_warned = true;
        log_printf(KERN_WARNING "CMOS clock keeps binary fields\n");
    }
    int s = field(sec, binary), mi = field(min, binary), h = field(hour, binary), d = field(day, binary),
        mo = field(mon, binary), y = field(year, binary);
    if (s < 0 || mi < 0 || h < 0 || d < 0 || mo < 0 || y < 0) return no_clock("fields are not numbers");
    if (s > 59 || mi > 59 || h > 23 || d < 1 || d > 31 || mo < 1 || mo > 12 || y > 99)
        return no_clock("fields out of range");
    s64 t = calendar_to_seconds64(u32(y) + 2000, u32(mo), u32(d), u32(h), u32(mi), u32(s));
    // The limit falls in January 2038. It also lets wallclock_hw_read narrow the result to s32
    // without loss.
    if (t > 0x7fffffff) return no_clock("date beyond the 32-bit clock");
    return t;
}

s64 cmos_time_read() {
    s64 t = cmos_time_read_checked();
    return t < 0 ? 0 : t;
}

// Sets only minutes and seconds and leaves the hour alone. Returns -1 with both fields untouched
// when the clock's minutes cannot be decoded or are too far off. Status A and B are put back on
// either path.
int rtc_set_minutes_seconds(s64 t) {
    spinlock_irqsave_guard g(cmos_rtc_lock);
    u8 saved_b = cmos_read_byte(cmos_reg_status_b);
    cmos_write_byte(saved_b | cmos_b_set, cmos_reg_status_b);
    u8 saved_a = cmos_read_byte(cmos_reg_status_a);
    cmos_write_byte(saved_a | 0x70, cmos_reg_status_a);
    bool binary = saved_b & cmos_b_binary;
    int clock_min = field(cmos_read_byte(cmos_reg_minutes), binary);
    int r = -1;
    if (clock_min >= 0) {
        int want_sec = int(t % 60);
        s64 m = t / 60;
        s64 diff = m - clock_min;
        if (diff < 0) diff = -diff;
        // Rounds the difference to half hours; an odd number means the clock runs in a zone offset
        // by 30 minutes, which is kept. For t = 2407 and clock minute 10, m is 40 and diff 30; 45
        // / 30 is 1, so m becomes 70 and minute 10 is written.
        if (((diff + 15) / 30) & 1) m += 30;
        int want_min = int(m % 60);
        int d = want_min - clock_min;
        if (d < 0) d = -d;
        // Minutes on either side of an hour change look far apart, and writing them would leave
        // the hour wrong. With clock minute 59 and wanted minute 1, d is 58 and nothing is
        // written.
        if (d < 30) {
            cmos_write_byte(encode(unsigned(want_sec), binary), cmos_reg_seconds);
            cmos_write_byte(encode(unsigned(want_min), binary), cmos_reg_minutes);
            r = 0;
        } else if (!set_failed_noted) {
            set_failed_noted = true;
            log_printf(KERN_WARNING "CMOS clock: minutes %d, wanted %d: not set\n", clock_min, want_min);
        }
    }
    cmos_write_byte(saved_b, cmos_reg_status_b);
    cmos_write_byte(saved_a, cmos_reg_status_a);
    return r;
}

// A clock that cannot be read gives 0 seconds here, not an error.
void wallclock_hw_read(time_spec* out) { *out = {s32(cmos_time_read()), 0}; }
int wallclock_hw_write(s32 seconds) { return rtc_set_minutes_seconds(seconds); }

}  // namespace kern
