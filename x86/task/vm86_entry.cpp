// Entering and leaving an episode, and the two calls that do it. The kernel's copy of the
// block lies on the caller's kernel stack; while the episode runs the stack top points just
// past the copy's register part, so every trap of the episode saves its frame into the copy:
//
//   high  | caller's protected-mode frame (top of the kernel stack)
//         | ... the entering call's own frames ...
//         | vm86_caller_frame
//         | copy + 0x54 .. 0xc4: block flags, bitmaps, extended word
//   sp0 ->| copy + 0x00 .. 0x54: the episode's frame (hardware part above orig_ax)
//   low   | the stack of every kernel entry from the episode
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/process/task_exit.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/pagetable.h"
#include "sched/waits/rwsem.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/page_table.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/task/vm86.h"

namespace kern {

#if KERN_IMAGE
// Resumes the episode from the copy through the return-to-user path.
extern "C" [[noreturn]] void vm86_episode_start(vm86_kernel_block* b) __attribute__((regparm(3)));
#endif

namespace {

constexpr u32 screen_start = 0xa0000;
constexpr u32 screen_pages = 32;

// The stack top and the fast-call selector into this CPU's task-state segment, as the task
// switch loads them.
void tss_load(const thread_arch_state& a) {
    cpu_tss_record* tss = this_cpu_ptr(&cpu_tss);
    tss->sp0 = a.kernel_stack_top;
    if (tss->ss1 != a.sysenter_code_selector) {
        tss->ss1 = u16(a.sysenter_code_selector);
        msr_write(msr_sysenter_cs, a.sysenter_code_selector);
    }
}

// Write-protects the screen window so that the first write to each page faults and the
// fault path can mark it in the screen bitmap.
void screen_window_protect(address_space_record* space) {
    if (!space) return;
    rw_sem_write(&space->region_sem);
    u64 top = pte_read(top_entry_of(space, 0));
    if (top && top_entry_bad(top)) pagetable_top_clear_bad(top_entry_of(space, 0));
    u64* mid = (top && !top_entry_bad(top)) ? middle_entry_of(top, 0) : nullptr;
    u64 m = mid ? pte_read(mid) : 0;
    if (m && middle_entry_bad(m)) {
        pagetable_middle_clear_bad(mid);
        m = 0;
    }
    if (m) {
        spinlock_guard g(space->table_lock);
        u64* e = last_entry_of(m, screen_start);
        for (u32 i = 0; i < screen_pages; i++) {
            u32* low = reinterpret_cast<u32*>(&e[i]);
            if (*low & (pte_present | 0x100)) __atomic_fetch_and(low, ~u32(pte_write), __ATOMIC_SEQ_CST);
        }
    }
    rw_sem_release_write(&space->region_sem);
    if (m) mm_tlb_flush(space);
}

[[noreturn]] void episode_lost(const char* why) {
    log_printf(KERN_ERR "vm86: %s (%s, %d): ended\n", why, current_task()->command_name, current_task()->id_number);
    task_exit(11);
}

}  // namespace

int vm86_regs_from_user(vm86_kernel_block* b, const void* user, u32 bytes) {
    auto* k = reinterpret_cast<u8*>(&b->copy);
    auto* u = static_cast<const u8*>(user);
    if (copy_from_user_space(k, u, 0x2c)) return -efault;
    if (copy_from_user_space(k + 0x2c, u + 0x2c, bytes - 0x2c)) return -efault;
    return 0;
}

void vm86_episode_prepare(vm86_kernel_block* b, task_record* task) {
    thread_arch_state& a = task->arch;
    register_frame& f = b->copy.regs;
    register_frame* caller = b->vm86_caller_frame;
    f.ds = f.es = f.fs = 0;
    a.vm86_virtual_flags = f.flags;
    // The episode runs with the caller's own IOPL, NT and interrupt flag: only the
    // arithmetic and trap bits come from the block.
    f.flags = (f.flags & vm86_safe_mask) | (caller->flags & ~vm86_safe_mask) | vm86_vm;
    a.vm86_flag_mask = vm86_cpu_flag_mask(b->copy.cpu_type);
    caller->ax = 0;
    // A traced caller's full-return request would end the episode before it ran: the caller's
    // frame takes the full return anyway when the episode ends.
    thread_flag_clear(task->stack, tif_irq_return);
    a.vm86_saved_sp0 = a.kernel_stack_top;
    a.vm86_saved_fs = caller->fs;
    a.vm86_saved_gs = switch_machine->gs_read();
    {
        preempt_guard g;
        a.kernel_stack_top = u32(uptr(&b->copy)) + vm86_register_bytes;
        if (cpu_has(&boot_cpu_info, feat_sep)) a.sysenter_code_selector = 0;
        tss_load(a);
    }
    a.vm86_screen_bitmap = b->copy.screen_bitmap;
    if (b->copy.block_flags & 1) screen_window_protect(task->own_address_space);
}

void vm86_enter(vm86_kernel_block* b, task_record* task) {
    vm86_episode_prepare(b, task);
#if KERN_IMAGE
    vm86_episode_start(b);
#else
    __builtin_trap();  // host tests drive the preparation only
#endif
}

register_frame* vm86_leave(vm86_kernel_block* b) {
    irq_enable();
    thread_arch_state& a = current_task()->arch;
    if (!a.vm86_user_block) episode_lost("user block lost");
    const u32 keep = a.vm86_flag_mask | vm86_vif;
    b->copy.regs.flags = (b->copy.regs.flags & ~keep) | (a.vm86_virtual_flags & keep);
    auto* user = reinterpret_cast<u8*>(uptr(a.vm86_user_block));
    if (copy_to_user_space(user, &b->copy, vm86_register_bytes) ||
        copy_to_user_space(user + offsetof(vm86_block, screen_bitmap), &a.vm86_screen_bitmap, 4))
        episode_lost("user block not writable");
    {
        preempt_guard g;
        a.kernel_stack_top = a.vm86_saved_sp0;
        a.sysenter_code_selector = kernel_code_selector;
        tss_load(a);
        a.vm86_saved_sp0 = 0;
    }
    register_frame* caller = b->vm86_caller_frame;
    caller->fs = a.vm86_saved_fs;
    switch_machine->gs_load(a.vm86_saved_gs);
    return caller;
}

namespace {

long episode_call(u32 user_block, u32 bytes, bool new_call, register_frame* frame) {
    task_record* t = current_task();
    if (t->arch.vm86_saved_sp0) return -eperm;
    // 0 is how leaving tells a lost block, so it can never name one.
    if (!user_block) return -efault;
    vm86_kernel_block b;
    b.vm86_caller_frame = frame;
    if (vm86_regs_from_user(&b, reinterpret_cast<const void*>(uptr(user_block)), bytes)) return -efault;
    if (new_call) {
        b.copy.extended |= vm86_ext_new_call;
    } else {
        b.copy.extended = 0;
        for (u32& w : b.copy.debugger_bitmap) w = 0;
    }
    t->arch.vm86_user_block = user_block;
    vm86_enter(&b, t);
}

}  // namespace

long v86_mode_old_call(u32 user_block, register_frame* frame) {
    return episode_call(user_block, vm86_old_block_bytes, false, frame);
}

long v86_mode_call(u32 function, u32 argument, register_frame* frame) {
    switch (function) {
    case 0: return 0;
    case 3: case 4: case 5: case 6: return vm86_irq_call(function, argument);
    default: return episode_call(argument, vm86_new_block_bytes, true, frame);
    }
}

}  // namespace kern
