// Floating-point exceptions (vectors 16 and 19) and the lazy FPU restore behind vector 7.
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "x86/fpu/fpu.h"
#include "x86/task/task_arch.h"
#include "x86/entry/traps.h"

namespace kern {

u8 x87_exception_seen;

namespace {

constexpr u32 cr0_ts = 1u << 3;
constexpr u32 cpuid_fxsr = 1u << 24;
constexpr u32 cpuid_sse = 1u << 25;
constexpr u32 default_mxcsr = 0x1f80;

u32 cpu_features_edx() { return cpuid(1).edx; }

u16 image_u16(const fpu_state_area* area, u32 offset) {
    const u8* p = reinterpret_cast<const u8*>(area) + offset;
    return u16(p[0] | (p[1] << 8));
}
u32 image_u32(const fpu_state_area* area, u32 offset) {
    return image_u16(area, offset) | (u32(image_u16(area, offset + 2)) << 16);
}

// Ends the task's live FPU state, saving the registers first. When the state is not live the
// registers hold someone else's (or nothing): the image saved in memory is the task's, and
// saving over it would destroy it.
void fpu_save_and_end_live(task_record* t) {
    preempt_guard g;
    if (!t->arch.fpu_live) {
        KERN_WARN_ONCE_IF_FMT(true, "math error while the FPU state of %s is not live\n", t->command_name);
        return;
    }
    if (t->arch.fpu_area && switch_machine && switch_machine->fpu_save) switch_machine->fpu_save(t->arch.fpu_area);
    t->arch.fpu_live = 0;
    this_cpu(fpu_state_owner) = nullptr;
    cr0_write(cr0_read() | cr0_ts);
}

// The unmasked exceptions of the saved image.
u32 unmasked_exceptions(const fpu_state_area* area, u32 vector) {
    u32 edx = cpu_features_edx();
    if (vector == 16) {
        if (!area) return 0;
        u16 control = image_u16(area, 0);
        u16 status = image_u16(area, (edx & cpuid_fxsr) ? 2 : 4);
        return u16(status & ~control);
    }
    u32 mxcsr = (edx & cpuid_sse) && area ? image_u32(area, 0x18) : default_mxcsr;
    return ~(mxcsr >> 7) & mxcsr;
}

s32 exception_code(u32 e) {
    if (e & 0x01) return fault_code(7);   // invalid operation
    if (e & 0x04) return fault_code(3);   // divide by zero
    if (e & 0x08) return fault_code(4);   // overflow
    if (e & 0x12) return fault_code(5);   // denormal or underflow
    if (e & 0x20) return fault_code(6);   // precision
    return 0;
}

}  // namespace

void trap_math_error_core(register_frame* f, u32 error, u32 vector) {
    const char* text = vector == 16 ? "x87 floating-point error" : "SIMD floating-point error";
    if (fatal_event_notify(fatal_event_trap, text, f, error, vector, sig_fpe) == fatal_event_stop) return;
    if (f->flags & eflags_if) irq_enable();
    task_record* t = current_task();
    if (!frame_from_user(f)) {
        if (exception_fixup_apply(f)) return;
        if (t) {
            t->arch.trap_number = vector;
            t->arch.trap_error_code = error;
        }
        fatal_error_report(text, f, error);
        return;
    }
    if (!t) return;
    fpu_save_and_end_live(t);
    t->arch.trap_number = vector;
    t->arch.trap_error_code = error;
    signal_info_record info = {sig_fpe, 0, 0, f->ip, {}};
    info.code = exception_code(unmasked_exceptions(t->arch.fpu_area, vector));
    if (!info.code) return;  // spurious: nothing unmasked is pending
    signal_force_info(sig_fpe, &info, t);
}

void trap_x87_error(register_frame* f, u32 error) {
    x87_exception_seen = 1;
    trap_math_error_core(f, error, 16);
}

void trap_simd_error(register_frame* f, u32 error) { trap_math_error_core(f, error, 19); }

// The first FPU instruction of a task whose state is not live.
void trap_device_not_available(register_frame* f, u32) {
    task_record* t = current_task();
    if (!t) {
        fatal_error_report("FPU used without a task", f, 0);
        return;
    }
    if (!(t->task_flags & task_flag_used_math)) {
        if (f->flags & eflags_if) irq_enable();
        int r = fpu_state_area_get(t);
        irq_disable();
        if (r < 0) {
            if (!frame_from_user(f)) {
                fatal_error_report("no memory for an FPU state area", f, 0);
                return;
            }
            signal_force(sig_kill, t);
            return;
        }
    }
    cr0_write(cr0_read() & ~cr0_ts);
    t->arch.fpu_live = 1;
    this_cpu(fpu_state_owner) = t;
    if (switch_machine && switch_machine->fpu_restore && switch_machine->fpu_restore(t->arch.fpu_area) < 0) {
        t->arch.fpu_live = 0;
        this_cpu(fpu_state_owner) = nullptr;
        cr0_write(cr0_read() | cr0_ts);
        signal_force(sig_segv, t);
        return;
    }
    t->fpu_switch_count++;
}

}  // namespace kern
