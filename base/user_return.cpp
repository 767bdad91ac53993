// System-call entry and the return to user mode, C side: the stubs save the register frame,
// this dispatches through the table and runs what the flag word asks before the frame is
// resumed.
#include "base/user_return.h"

#include "base/hw.h"
#include "base/sched_api.h"
#include "base/syscall_table.h"
#include "base/user_copy.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/entry/traps.h"
#include "x86/entry/user_return.h"
#include "x86/task/vm86.h"

namespace kern {

namespace {

constexpr u32 eflags_tf = 0x100, eflags_nt = 0x4000;

// The SYSENTER stub reads the return point at this offset of the thread record.
static_assert(offsetof(thread_record, sysenter_return_ip) == 56);
// kern_user_mode_start copies the frame there.
static_assert(stack_frame_offset == 0x1fb4 && sizeof(register_frame) == 17 * 4);

// The frame's resume (iret, or sti before sysexit) enables interrupts when its flags say so.
register_frame* resumed(register_frame* frame) {
    if (frame->flags & eflags_if) irqs_on_hook();
    return frame;
}

}  // namespace

register_frame* user_return_prepare(register_frame* frame) {
    if (!frame_from_user(frame)) {
        irq_disable();
        return resumed(frame);
    }
    thread_record* self = current_thread();
    for (;;) {
        irq_disable();
        u32 flags = __atomic_load_n(&self->flag_word, __ATOMIC_ACQUIRE);
        if ((frame->flags & eflags_vm) && (flags & vm86_leave_work_mask)) {
            // Work for the task ends its virtual-8086 episode first: signals are delivered on
            // the caller's protected-mode frame, which is then the one resumed.
            thread_flag_clear(self, tif_irq_return);
            frame = vm86_leave(reinterpret_cast<vm86_kernel_block*>(frame));
            continue;
        }
        if (!(flags & user_return_work_mask)) return resumed(frame);
        irq_enable();
        if (flags & (1u << tif_need_resched))
            run_scheduler();
        else
            return_to_user_work(frame, nullptr, flags);
    }
}

bool sysenter_fast_exit_allowed(const register_frame* frame) {
    const thread_record* self = current_thread();
    return frame->ip == self->sysenter_return_ip &&
           frame->cs == user_code_selector && frame->ss == user_data_selector &&
           !(frame->flags & (eflags_tf | eflags_nt | eflags_vm));
}

extern "C" KERN_ASMLINKAGE register_frame* kern_syscall_int80(register_frame* frame) {
    syscall_dispatch(frame);
    return user_return_prepare(frame);
}

extern "C" KERN_ASMLINKAGE u32 kern_syscall_sysenter(register_frame* frame) {
    // The entry routine pushed the caller's bp (the sixth argument) where bp now points.
    u32 sixth;
    if (user_read_4(reinterpret_cast<const void*>(uptr(frame->bp)), &sixth) == 0) {
        frame->bp = sixth;
        syscall_dispatch(frame);
    } else {
        frame->ax = u32(-efault);
    }
    // Read before the return work, which ends the full-return request.
    bool full = thread_flag_test(current_thread(), tif_irq_return);
    user_return_prepare(frame);
    thread_flag_clear(current_thread(), tif_irq_return);
    return !full && sysenter_fast_exit_allowed(frame);
}

extern "C" KERN_ASMLINKAGE register_frame* kern_user_return(register_frame* frame) {
    return user_return_prepare(frame);
}

extern "C" KERN_ASMLINKAGE register_frame* kern_iret_fault(register_frame* frame) {
    trap_iret_error(frame, 0);
    return user_return_prepare(frame);
}

}  // namespace kern
