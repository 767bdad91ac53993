// The PC's sleep platform. Entering the memory state writes sleep type 1 with the enable bit
// to the control word of the power-management function that power-off uses; the machine
// stops, and the firmware's reset path later jumps to the waking vector we left in its control
// block. What a reset loses and the kernel does not keep elsewhere comes back here: the kernel
// image's own pages (a QEMU machine writes its loaded image back at the reset), the boot CPU's
// registers (both by the wake code), the registers the kernel set on each CPU (FPU, fast
// system calls, memory types) and the configuration of the bus-0 functions. The core devices
// and the other CPUs come back through the suspend sequence's own resume.
#include "x86/cpu/sleep_platform.h"

#include "base/assertion.h"
#include "base/delay.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "base/pci/pci.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "services/suspend.h"
#include "x86/clocks/cmos_alarm.h"
#include "x86/fpu/fpu.h"
#include "x86/paging/memtype.h"
#include "x86/paging/page_table.h"
#include "x86/vdso/vdso.h"
#if KERN_IMAGE
#include "base/image/phys_window.h"
#include "base/image/startup.h"
#endif

#if KERN_IMAGE
extern "C" char sleep_wake_start[], sleep_wake_end[], sleep_wake_params[], sleep_wake_resume[];
extern "C" char image_start[], image_end[], boot_shim_end[];
extern "C" KERN_ASMLINKAGE int sleep_cpu_suspend(int (*enter)());
#endif

namespace kern {

u64 sleep_facs_phys;
u32 sleep_resume_count;

namespace {

u16 pm_io_base;
// A woken machine keeps its alarm's source active this long, so that a sleep requested again
// meanwhile waits for user space to see the wake.
constexpr u32 alarm_event_hold_ms = 5000;
constexpr u32 efer_msr = 0xc0000080;
bool alarm_to_report;   // set at the entry, reported once time keeping runs again

// The bus-0 functions' configuration (the first 256 bytes), which the reset puts back to its
// defaults and the firmware's resume does not set up again.
struct pci_function_saved {
    u32 devfn;
    u32 words[64];
};
constexpr u32 pci_saved_max = 32;
pci_function_saved pci_saved[pci_saved_max];
u32 pci_saved_count;

void pci_bus0_save() {
    pci_saved_count = 0;
    for (u32 dev = 0; dev < 32; dev++) {
        for (u32 fn = 0; fn < 8; fn++) {
            const u32 devfn = pci_devfn(dev, fn);
            const u32 id = pci_config_read32(0, devfn, 0);
            if (id == 0xffffffffu || id == 0) {
                if (fn == 0) break;
                continue;
            }
            if (pci_saved_count == pci_saved_max) return;
            pci_function_saved& s = pci_saved[pci_saved_count++];
            s.devfn = devfn;
            for (u32 i = 0; i < 64; i++) s.words[i] = pci_config_read32(0, devfn, i * 4);
            if (fn == 0 && !(s.words[3] >> 16 & 0x80)) break;   // one function only
        }
    }
}

// From the top down, so that the command word (decoding on) comes after the addresses; only
// the words that differ, so that nothing set alike is written twice.
void pci_bus0_restore() {
    for (u32 k = 0; k < pci_saved_count; k++) {
        const pci_function_saved& s = pci_saved[k];
        for (u32 i = 63; i >= 1; i--)
            if (pci_config_read32(0, s.devfn, i * 4) != s.words[i]) pci_config_write32(0, s.devfn, i * 4, s.words[i]);
    }
}

// The kernel's loaded pages as they were just before the sleep. A QEMU machine's reset writes
// the loaded image back over them (the boot shim's pages and the kernel's, data and zeroed
// data included), so the wake code copies this snapshot back before paging goes on. Its pages
// come from the allocator outside those ranges; the list of (destination, source) pairs is a
// block of its own.
struct snapshot_pair {
    u32 to, from;
};
constexpr u32 snapshot_order = 4;   // 64 KB of pairs: 8192 pages, 32 MB of image
constexpr u32 snapshot_pairs_max = (4096u << snapshot_order) / sizeof(snapshot_pair);
constexpr u32 snapshot_refused_max = 64;
snapshot_pair* snapshot;
u32 snapshot_count;

struct phys_range {
    u32 start, end;
};
u32 restored_ranges(phys_range* out) {
#if KERN_IMAGE
    out[0] = {0x100000, u32(uptr(boot_shim_end))};
    out[1] = {u32(uptr(image_start)) - 0xc0000000u, (u32(uptr(image_end)) - 0xc0000000u + 4095) & ~4095u};
    return 2;
#else
    (void)out;
    return 0;
#endif
}

void snapshot_free() {
    if (!snapshot) return;
    for (u32 i = 0; i < snapshot_count; i++) pages_free_by_address(phys_to_virt(snapshot[i].from), 0);
    pages_free_by_address(snapshot, snapshot_order);
    snapshot = nullptr;
    snapshot_count = 0;
}

int snapshot_alloc() {
    phys_range ranges[2];
    const u32 n = restored_ranges(ranges);
    u32 pages = 0;
    for (u32 r = 0; r < n; r++) pages += (ranges[r].end - ranges[r].start) >> 12;
    if (pages > snapshot_pairs_max) return -enomem;
    snapshot = static_cast<snapshot_pair*>(pages_get_free_address(alloc_kernel, snapshot_order));
    if (!snapshot) return -enomem;
    void* refused[snapshot_refused_max];
    u32 refused_count = 0;
    int err = 0;
    for (u32 r = 0; r < n && !err; r++) {
        for (u32 at = ranges[r].start; at < ranges[r].end && !err; at += 4096) {
            void* page = nullptr;
            while (!page) {
                page = pages_get_free_address(alloc_kernel, 0);
                if (!page) break;
                const u32 phys = u32(virt_to_phys(page));
                for (u32 k = 0; k < n; k++)
                    if (phys >= ranges[k].start && phys < ranges[k].end) {
                        // A freed page of the image itself: the reset would overwrite it too.
                        if (refused_count == snapshot_refused_max) {
                            pages_free_by_address(page, 0);
                            page = nullptr;
                            err = -enomem;
                            break;
                        }
                        refused[refused_count++] = page;
                        page = nullptr;
                        break;
                    }
                if (err) break;
            }
            if (!page) {
                err = -enomem;
                break;
            }
            snapshot[snapshot_count++] = {at, u32(virt_to_phys(page))};
        }
    }
    for (u32 i = 0; i < refused_count; i++) pages_free_by_address(refused[i], 0);
    if (err) snapshot_free();
    return err;
}

void snapshot_take() {
    for (u32 i = 0; i < snapshot_count; i++) memcpy(phys_to_virt(snapshot[i].from), phys_to_virt(snapshot[i].to), 4096);
}

void waking_vector_write(u32 vector) {
#if KERN_IMAGE
    phys_copy_to(sleep_facs_phys + facs_waking_vector, &vector, 4);
    const u64 none = 0;   // the 64-bit vector, when set, would be preferred to ours
    phys_copy_to(sleep_facs_phys + facs_extended_waking_vector, &none, 8);
#else
    (void)vector;
#endif
}

void pm_events_clear() {
    port_out16(u16(pm_io_base + pm1_status), pm1_wake_status | pm1_rtc_bit);   // write-one-to-clear
}

// The last step, with everything saved: a machine that still runs a second later did not sleep.
int pm_sleep_now() {
    snapshot_take();
    asm volatile("wbinvd" ::: "memory");
    const u16 c = port_in16(u16(pm_io_base + pm1_control)) & u16(~(7u << pm1_sleep_type_shift | pm1_sleep_enable));
    port_out16(u16(pm_io_base + pm1_control), u16(c | pm1_sleep_type_mem << pm1_sleep_type_shift));
    port_out16(u16(pm_io_base + pm1_control), u16(c | pm1_sleep_type_mem << pm1_sleep_type_shift | pm1_sleep_enable));
    for (int i = 0; i < 1000; i++) delay_us(1000);
    return -eio;
}

#if KERN_IMAGE
void wake_code_prepare() {
    memcpy(phys_to_virt(sleep_wake_phys), sleep_wake_start, size_t(sleep_wake_end - sleep_wake_start));
    auto* params = static_cast<u32*>(phys_to_virt(sleep_wake_phys + u32(sleep_wake_params - sleep_wake_start)));
    // The kernel's own tables keep low memory mapped one to one for the wake code; the CR3 of
    // the task that slept comes back after the jump.
    params[0] = u32(page_table_phys(kernel_page_dir()));
    params[1] = cr4_read();
    params[2] = cr0_read();
    u32 lo = 0, hi = 0;
    const bool efer = msr_read_safe(efer_msr, &lo, &hi) == 0;
    params[3] = lo;
    params[4] = hi;
    params[5] = efer ? 1 : 0;
    params[6] = u32(uptr(sleep_wake_resume));
    params[7] = u32(virt_to_phys(snapshot));
    params[8] = snapshot_count;
}
#endif

// The snapshot's pages, taken while the allocator may still wait; given back at the end.
int pc_sleep_begin(int state) {
    if (state != sleep_state_mem) return -einval;
    return snapshot_alloc();
}

// With time keeping and the other CPUs back: the alarm's event counts now.
void pc_sleep_wake() {
    if (!alarm_to_report) return;
    alarm_to_report = false;
    cmos_alarm_event(alarm_event_hold_ms);
}

void pc_sleep_end() { snapshot_free(); }

int pc_sleep_enter(int state) {
    if (state != sleep_state_mem) return -einval;
    if (!snapshot) return -enomem;
    // An alarm that came before the machine could sleep would wake nothing: refuse the sleep.
    if (cmos_alarm_fired()) {
        alarm_to_report = true;
        return -ebusy;
    }
    // The reset loses the FPU registers: the running task's go to its save area first.
    fpu_state_save_now(current_task());
    pci_bus0_save();
    pm_events_clear();
    port_out16(u16(pm_io_base + pm1_enable), pm1_rtc_bit);   // the alarm may wake the machine
#if KERN_IMAGE
    wake_code_prepare();
    waking_vector_write(sleep_wake_phys);
    int err = sleep_cpu_suspend(pm_sleep_now);
#else
    int err = pm_sleep_now();
#endif
    waking_vector_write(0);
    if (err) {
        port_out16(u16(pm_io_base + pm1_enable), 0);
        return err;
    }
    sleep_resume_count++;
    // Back from the firmware's reset with our descriptor tables and stack.
    fpu_cpu_init();
    sysenter_enable_cpu();
    pat_cpu_init();
    pci_bus0_restore();
    // The reset cleared the clock's alarm flag; the chipset's status says what woke us.
    const u16 woke_by = port_in16(u16(pm_io_base + pm1_status));
    pm_events_clear();
    port_out16(u16(pm_io_base + pm1_enable), 0);
    if (woke_by & pm1_rtc_bit) alarm_to_report = true;
    return 0;
}

int pc_sleep_valid(int state) { return sleep_valid_only_memory(state); }

const sleep_platform_ops pc_sleep_platform = {.valid = pc_sleep_valid, .begin = pc_sleep_begin, .prepare = nullptr,
                                              .prepare_late = nullptr, .enter = pc_sleep_enter, .wake = pc_sleep_wake,
                                              .finish = nullptr, .suspend_again = nullptr, .end = pc_sleep_end,
                                              .recover = nullptr};

}  // namespace

int pc_sleep_platform_setup(phys_read_fn read) {
    if (!power_off_control_port && power_off_probe()) return -enodev;
    u64 facs = 0;
    int err = firmware_waking_vector_find(read, &facs);
    if (err) {
        log_printf(KERN_INFO "sleep: no usable waking vector (%d): no memory sleep\n", err);
        return err;
    }
    sleep_facs_phys = facs;
    pm_io_base = u16(power_off_control_port - pm1_control);
    sleep_platform_ops_set(&pc_sleep_platform);
        log_printf(KERN_INFO "sleep: memory sleep through the chipset at %#x, waking vector at %#x\n",
               u32(pm_io_base), u32(facs) + facs_waking_vector);
    return 0;
}

#if KERN_IMAGE
namespace {
int pc_sleep_platform_init() {
    // The wake code shares the kept start page with the other CPUs' trampoline, after it.
    KERN_ASSERT(u32(smp_trampoline_end - smp_trampoline_start) <= sleep_wake_phys - smp_trampoline_phys);
    KERN_ASSERT(sleep_wake_phys + u32(sleep_wake_end - sleep_wake_start) <= smp_trampoline_phys + 4096);
    pc_sleep_platform_setup(phys_copy_from);
    return 0;
}
KERN_INIT_CALL(pc_sleep_platform_init);
}  // namespace
#endif

}  // namespace kern
