// Restart through the firmware: back to real mode from a low page mapped one to one, then the
// firmware's reset entry, which resets the machine the way the firmware knows best.
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/spinlock.h"
#include "x86/clocks/cmos_clock.h"
#include "x86/cpu/machine_reset.h"
#include "x86/paging/page_table.h"

namespace kern {

#if KERN_IMAGE
extern "C" char real_mode_restart_start[], real_mode_restart_end[];
#endif

namespace {
constexpr u32 trampoline_phys = 0x8000;  // the other CPUs' start page, unused once they are stopped
constexpr u32 code_offset = 0x40, table_offset = 0xf0;
constexpr u8 cmos_index = 0x70, cmos_data = 0x71, cmos_shutdown_status_nmi_off = 0x8f;
}  // namespace

void real_mode_restart(u32 type) {
    irq_disable();
    {
        spinlock_guard g(cmos_rtc_lock);
        // Status 0 asks the firmware for a plain reset; NMIs stay off through the switch.
        port_out8(cmos_index, cmos_shutdown_status_nmi_off);
        port_out8(cmos_data, 0);
    }
#if KERN_IMAGE
    auto* page = static_cast<u8*>(phys_to_virt(trampoline_phys));  // the trampoline's base
    u32 code_len = u32(real_mode_restart_end - real_mode_restart_start);
    if (code_len > table_offset - code_offset) return;
    // The kernel's own directory: it keeps low memory mapped one to one for the trampoline.
    cr3_write(u32(page_table_phys(kernel_page_dir())));
    *static_cast<volatile u16*>(phys_to_virt(0x472)) = restart_warm_word;
    memcpy(page + code_offset, real_mode_restart_start, code_len);
    u64* table = reinterpret_cast<u64*>(page + table_offset);
    u32 table_phys = trampoline_phys + table_offset, code_phys = trampoline_phys + code_offset;
    table[0] = 0x17 | u64(table_phys) << 16;
    table[1] = 0xffff | u64(code_phys & 0xffffff) << 16 | u64(0x9b) << 40;
    table[2] = 0xffff | u64(0x93) << 40;
    asm volatile("jmp *%1" : : "a"(type), "r"(code_phys) : "memory");
#else
    (void)type;
#endif
}

}  // namespace kern
