// The virtual clock's registers. Each access holds the CMOS owner word, which the PC's CMOS
// code and an NMI handler take too, with interrupts off; a whole read or update holds the
// clock lock besides.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "core/process/time_convert.h"
#include "platform_soc/virtual_rtc.h"
#include "x86/clocks/cmos_clock.h"

namespace kern {

uptr soc_vrtc_base;

namespace {

constexpr u32 reg_seconds = 0, reg_minutes = 2, reg_hours = 4, reg_day = 7, reg_month = 8, reg_year = 9,
              reg_status_a = 10;
constexpr u8 status_update_in_progress = 0x80;
// A clock that never leaves its update is read as it stands (a log line says so).
constexpr u32 update_wait_polls = 1000000;

struct owner_hold {
    explicit owner_hold(u32 n) : flags(irq_save()) {
        u32 mine = (u32(this_cpu_id()) + 1) << 8 | n;
        for (;;) {
            while (__atomic_load_n(&cmos_owner_word, __ATOMIC_RELAXED)) cpu_relax();
            u32 expected = 0;
            if (__atomic_compare_exchange_n(&cmos_owner_word, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
        }
    }
    ~owner_hold() {
        __atomic_store_n(&cmos_owner_word, 0u, __ATOMIC_RELEASE);
        irq_restore(flags);
    }
    owner_hold(const owner_hold&) = delete;
    owner_hold& operator=(const owner_hold&) = delete;
    u32 flags;
};

u8 reg(u32 n) { return u8(soc_vrtc_register_read(n)); }

}  // namespace

int soc_vrtc_register_read(u32 n) {
    uptr base = __atomic_load_n(&soc_vrtc_base, __ATOMIC_ACQUIRE);
    if (n > soc_vrtc_register_last || !base) return -1;
    owner_hold hold(n);
    return mmio_read8(base + n * 4);
}

void soc_vrtc_register_write(u8 value, u32 n) {
    uptr base = __atomic_load_n(&soc_vrtc_base, __ATOMIC_ACQUIRE);
    if (n > soc_vrtc_register_last || !base) return;
    owner_hold hold(n);
    mmio_write8(base + n * 4, value);
}

s64 soc_vrtc_time_get() {
    if (!__atomic_load_n(&soc_vrtc_base, __ATOMIC_ACQUIRE)) return 0;
    u32 sec, min, hour, day, mon, year;
    {
        spinlock_irqsave_guard g(cmos_rtc_lock);
        u32 polls = 0;
        while ((reg(reg_status_a) & status_update_in_progress) && ++polls < update_wait_polls) cpu_relax();
        if (polls == update_wait_polls) log_printf(KERN_WARNING "virtual clock: stuck in an update, read as it is\n");
        sec = reg(reg_seconds), min = reg(reg_minutes), hour = reg(reg_hours);
        day = reg(reg_day), mon = reg(reg_month), year = reg(reg_year) + soc_vrtc_year_base;
    }
    log_printf(KERN_INFO "virtual clock: %u-%02u-%02u %02u:%02u:%02u\n", year, mon, day, hour, min, sec);
    return calendar_to_seconds64(year, mon, day, hour, min, sec);
}

// Minutes and seconds only, so that a clock kept in a half-hour zone stays in it. The minutes
// are those of the hour (the count since 1970 would make the zone test meaningless).
int soc_vrtc_mmss_set(s64 t) {
    if (t < 0) return -einval;
    spinlock_irqsave_guard g(cmos_rtc_lock);
    int rtc_minutes = soc_vrtc_register_read(reg_minutes);
    u32 seconds = u32(t % 60), minutes = u32((t / 60) % 60);
    int diff = int(minutes) - rtc_minutes;
    if (diff < 0) diff = -diff;
    if (((diff + 15) / 30) & 1) minutes += 30;
    soc_vrtc_register_write(u8(seconds), reg_seconds);
    soc_vrtc_register_write(u8(minutes % 60), reg_minutes);
    return 0;
}

}  // namespace kern
