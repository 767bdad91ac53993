// Entering the crash kernel from the fatal-error path: the registers of the crash, the time
// note, the other CPUs stopped (each leaving its note), then the jump into reserved memory.
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/reboot.h"
#include "core/process/task_record.h"
#include "platform_soc/soc_pmu.h"
#include "sched/waits/mutex.h"
#include "services/crash_notes.h"
#include "services/new_kernel_image.h"
#include "x86/cpu/replacement_kernel.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

constexpr s32 interrupt_context_mask = 0x7ffff00;

// This kernel ends every fatal report in the halt, so the switch that asks for it is fixed on.
constexpr bool fatal_reports_halt = true;

u16 stack_segment() {
#if KERN_IMAGE
    u16 ss;
    asm volatile("movw %%ss, %0" : "=r"(ss));
    return ss;
#else
    return 0x68;
#endif
}

// The registers of the caller, for a crash that comes without a frame.
[[gnu::noinline]] void registers_capture(register_frame* r) {
    *r = {};
#if KERN_IMAGE
    asm volatile("movl %%ebx, 0(%0)\n\tmovl %%ecx, 4(%0)\n\tmovl %%edx, 8(%0)\n\t"
                 "movl %%esi, 12(%0)\n\tmovl %%edi, 16(%0)\n\tmovl %%ebp, 20(%0)\n\t"
                 "movl %%eax, 24(%0)\n\tmovl %%esp, 60(%0)\n\t"
                 "movw %%ds, 28(%0)\n\tmovw %%es, 32(%0)\n\tmovw %%fs, 36(%0)\n\t"
                 "movw %%cs, 52(%0)\n\tmovw %%ss, 64(%0)\n\t"
                 "pushfl\n\tpopl 56(%0)\n\t"
                 "call 1f\n1:\tpopl 48(%0)\n\t"
                 : : "r"(r) : "memory");
#endif
}

void crash_jump_native(kernel_image_record* image) { replacement_kernel_jump(image); }

}  // namespace

void (*crash_jump)(kernel_image_record* image) = crash_jump_native;

int crash_should_enter(const task_record* task) {
    if (preempt_count() & interrupt_context_mask) return 1;
    if (!task || task->id_number == 0 || task->id_number == 1) return 1;
    return fatal_reports_halt ? 1 : 0;
}

void crash_enter(register_frame* frame) {
    log_printf(KERN_EMERG "crash: entering the crash kernel\n");
    if (mutex_try_acquire(&image_mutex) != 1) {
        log_printf(KERN_EMERG "crash: the image is being changed; no crash kernel\n");
        return;
    }
    kernel_image_record* image = __atomic_load_n(&loaded_crash_kernel, __ATOMIC_ACQUIRE);
    if (!image) {
        mutex_release(&image_mutex);
        log_printf(KERN_EMERG "crash: no crash kernel loaded\n");
        return;
    }
    // The SoC's power unit powers its islands back on (a PC has none: nothing happens).
    soc_pmu_crash_prepare();
    register_frame regs;
    if (frame) {
        regs = *frame;
        if (!frame_from_user(frame)) {
            // A kernel-mode trap saves no stack pointer: the stack went on just past the frame.
            regs.sp = u32(reinterpret_cast<uptr>(&frame->sp));
            regs.ss = stack_segment();
        }
    } else {
        registers_capture(&regs);
    }
    crash_time_note_save();
    system_crash_shutdown_arch(&regs);
    crash_jump(image);
    mutex_release(&image_mutex);
}

}  // namespace kern
