// The crash shut-down: every other CPU stopped by NMI (each leaving its register note), the
// virtualisation modes left and the interrupt controllers quiet, so that the crash kernel
// starts on a machine no old state reaches into.
#include "base/hw.h"
#include "base/percpu.h"
#include "services/crash_notes.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/machine_reset.h"
#include "x86/cpu/replacement_kernel.h"
#include "x86/entry/register_frame.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/ioapic.h"

namespace kern {

u8 crash_in_progress;

namespace {

constexpr u32 msr_svm_host_save = 0xc0010117;
constexpr u32 msr_efer = 0xc0000080;
constexpr u64 efer_svme = 1ull << 12;

u16 stack_segment() {
#if KERN_IMAGE
    u16 ss;
    asm volatile("movw %%ss, %0" : "=r"(ss));
    return ss;
#else
    return 0x68;
#endif
}

void svm_off_this_cpu() {
    if (boot_cpu_info.vendor != cpu_vendor_amd || cpuid(0x80000000).eax <= 0x80000009) return;
    if (!(cpuid(0x80000001).ecx & (1u << 2))) return;
    msr_write(msr_svm_host_save, 0);
    msr_write(msr_efer, msr_read(msr_efer) & ~efer_svme);
}

void crash_stop_other(int cpu, register_frame* frame) {
    if (frame) {
        register_frame regs = *frame;
        if (!frame_from_user(frame)) {
            regs.sp = u32(reinterpret_cast<uptr>(&frame->sp));
            regs.ss = stack_segment();
        }
        crash_save_cpu_registers(&regs, cpu);
    }
    vmx_off_this_cpu();
    svm_off_this_cpu();
    apic_disable();
}

}  // namespace

void crash_shutdown_native(register_frame* frame) {
    irq_disable();
    __atomic_store_n(&crash_in_progress, u8(1), __ATOMIC_RELEASE);
    nmi_shoot_down_others(crash_stop_other);
    apic_disable();
    vmx_off_this_cpu();
    svm_off_this_cpu();
    apic_shutdown();
    ioapic_disable_for_shutdown();
    crash_save_cpu_registers(frame, this_cpu_id());
}

void crash_info_arch_append() { crash_info_append("ARCH=i386-pae\n"); }

}  // namespace kern
