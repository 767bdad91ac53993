// Thread creation, processor side: duplicating the record, the child's kernel stack and first
// frame, kernel threads, and the release of what a thread owns.
#include "x86/task/thread_copy.h"

#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "core/process/clone_flags.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/fpu/fpu.h"
#include "x86/paging/mmap_layout.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"
#include "x86/fpu/fpu.h"
#include "x86/task/task_arch.h"
#include "x86/task/vm86.h"
#include "x86/task/thread.h"
#include "x86/task/tls.h"

namespace kern {

#if KERN_IMAGE
// The fork return: finish the switch, then leave through the child's frame (to user mode,
// after the return work, or to the kernel-thread stub for a kernel thread, whose frame names
// kernel selectors).
asm(R"(
    .text
    .globl kern_fork_return_stub
    .type kern_fork_return_stub, @function
kern_fork_return_stub:
    pushl %eax
    call kern_new_task_first_run
    addl $4, %esp
    jmp kern_frame_resume       /* the base layer's return, with the user-return work */
    .size kern_fork_return_stub, . - kern_fork_return_stub

    .globl kern_kernel_thread_stub
    .type kern_kernel_thread_stub, @function
kern_kernel_thread_stub:
    movl %edi, %eax          /* the image's calling convention: first argument in eax */
    call *%esi
    pushl %eax
    call kern_kernel_thread_end
    ud2
    .size kern_kernel_thread_stub, . - kern_kernel_thread_stub
)");
#else
extern "C" void kern_fork_return_stub() {}
extern "C" void kern_kernel_thread_stub() {}
#endif

void new_task_first_run(task_record* prev);
[[noreturn]] void task_exit(u32 status);

extern "C" KERN_ASMLINKAGE void kern_new_task_first_run(task_record* prev) { new_task_first_run(prev); }
// A kernel thread's function returned: its result is the exit code.
extern "C" KERN_ASMLINKAGE void kern_kernel_thread_end(int result) { task_exit(u32(result)); }

void thread_prepare_copy(task_record* parent) {
    // The copy must see the registers' values, not the area's last save.
    if (!parent->arch.fpu_area) return;
    preempt_guard g;
    fpu_state_save_now(parent);
}

int task_record_duplicate_arch(task_record* child, task_record* parent) {
    memcpy(child, parent, sizeof(task_record));
    // The parent's bitmap stays the parent's: the child gets a copy of its own only once its
    // stack is built, and a fork that fails before then must not free the parent's.
    child->arch.io_bitmap = nullptr;
    child->arch.fpu_area = nullptr;
    child->arch.fpu_live = 0;
    child->arch.fpu_last_cpu = fpu_no_cpu;   // no CPU holds the child's registers
    fpu_state_area* from = parent->arch.fpu_area;
    if (!from) return 0;
    auto* a = static_cast<fpu_state_area*>(slab_cache_alloc_plain(fpu_area_cache, alloc_kernel));
    if (!a) return -enomem;
    KERN_WARN_ONCE_IF(uptr(a) & 15);
    memcpy(a, from, fpu_state_image_size);
    child->arch.fpu_area = a;
    return 0;
}

int thread_copy_for_child(u32 clone_flags, uptr stack_start, u32, task_record* child, register_frame* frame) {
    uptr base = reinterpret_cast<uptr>(child->stack);
    auto* child_frame = reinterpret_cast<register_frame*>(base + stack_frame_offset);
    *child_frame = *frame;
    child_frame->sp = u32(stack_start);
    child_frame->ax = 0;
    thread_arch_state& a = child->arch;
    a.saved_stack_pointer = u32(base + stack_frame_offset);
    a.kernel_stack_top = u32(base + stack_top_offset);
    a.resume_ip = u32(reinterpret_cast<uptr>(&kern_fork_return_stub));
    a.saved_gs = current_task()->arch.saved_gs & 0xffff;
    child->fpu_switch_count = 0;
    a.io_bitmap = nullptr;
    for (auto& b : a.tracer_breakpoints) b = nullptr;
    if (thread_flag_test(current_thread(), tif_io_bitmap) && current_task()->arch.io_bitmap) {
        void* copy = sized_alloc(io_bitmap_bytes_max, alloc_kernel);
        if (!copy) {
            a.io_bitmap_bytes = 0;
            return -enomem;
        }
        memcpy(copy, current_task()->arch.io_bitmap, io_bitmap_bytes_max);
        a.io_bitmap = copy;
        thread_flag_set(child->stack, tif_io_bitmap);
    }
    if (clone_flags & clone_set_tls) {
        // The record at the frame's si names its entry, one of the three TLS slots.
        int err = tls_descriptor_set(child, -1, frame->si, false);
        if (err) {
            if (a.io_bitmap) {
                object_free(a.io_bitmap);
                a.io_bitmap = nullptr;
                a.io_bitmap_bytes = 0;
            }
            return err;
        }
    }
    return 0;
}

void thread_stack_free(thread_record* stack) {
    task_record* t = stack->owner_task;
    if (t) {
        fpu_state_area_release(t);
        // The bitmap is the thread's own; clearing it keeps a later free from seeing it.
        if (t->arch.io_bitmap) {
            object_free(t->arch.io_bitmap);
            t->arch.io_bitmap = nullptr;
            t->arch.io_bitmap_bytes = 0;
        }
    }
    pages_free_by_address(stack, 1);
}

void thread_exit_arch() {
    task_record* t = current_task();
    void* bitmap = t->arch.io_bitmap;
    if (!bitmap) return;
    preempt_disable();
    t->arch.io_bitmap = nullptr;
    thread_flag_clear(t->stack, tif_io_bitmap);
    memset(this_cpu(cpu_tss).io_bitmap, 0xff, t->arch.io_bitmap_bytes);
    t->arch.io_bitmap_bytes = 0;
    preempt_enable();
    object_free(bitmap);
}

void thread_release_arch(task_record* dead) {
    if (dead->own_address_space) __builtin_trap();
    // Interrupt lines its real-mode code claimed go back, handlers and all.
    vm86_irq_release_task(dead);
}

void thread_flush_on_exec() {
    task_record* t = current_task();
    // The tracer's breakpoints watched the old program: out of the registers, then freed.
    thread_tracer_breakpoints_release(t);
    {
        // The old program's gs may name an entry cleared here: it goes null at the same time,
        // so that no switch or interrupt return before the new program starts reloads it.
        preempt_guard g;
        tls_descriptors_clear(t);
        switch_machine->gs_load(0);
    }
    t->fpu_switch_count = 0;
    fpu_state_drop(t);
    __atomic_fetch_and(&t->task_flags, ~task_flag_used_math, __ATOMIC_RELAXED);
}

void user_thread_start(register_frame* frame, u32 ip, u32 sp) {
    switch_machine->gs_load(0);
    // The return to user mode loads gs from the frame too.
    frame->gs = frame->fs = 0;
    frame->ds = frame->es = frame->ss = user_data_selector;
    frame->cs = user_code_selector;
    frame->ip = ip;
    frame->sp = sp;
    // The new program starts without FPU state; the area is cleared with its free, or a
    // later release would free it again. Live registers are given up first, so that no switch
    // saves into the freed area.
    task_record* t = current_task();
    fpu_state_drop(t);
    __atomic_fetch_and(&t->task_flags, ~task_flag_used_math, __ATOMIC_RELAXED);
    fpu_state_area_release(t);
    // From here on the thread runs a user program: its user copies stop below the kernel.
    current_thread()->user_address_limit = user_space_end - 1;
}

u32 stack_top_align_random(u32 sp) {
    if (!(current_task()->personality & personality_no_stack_randomise) && address_space_randomization)
        sp -= random_u32() & 0x1fff;
    return sp & ~u32(15);
}

uptr heap_start_randomize(address_space_record* space) {
    uptr at = random_range(space->break_end, space->break_end + 0x2000000, 0);
    return at ? at : space->break_end;
}

long kernel_program_exec(const char* path, const char* const* argv, const char* const* envp) {
#if KERN_IMAGE
    // A kernel thread becomes a user program exactly as a user caller would: on success the
    // call's frame names the new program and the interrupt return enters it; the callers of
    // this routine are given up.
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(11), "b"(path), "c"(argv), "d"(envp) : "memory");
    return r;
#else
    (void)path, (void)argv, (void)envp;
    return -enosys;
#endif
}

int fork_call(register_frame* frame) { return fork_task(0x11, frame->sp, frame, 0, 0, 0); }
int vfork_call(register_frame* frame) { return fork_task(0x4111, frame->sp, frame, 0, 0, 0); }
int clone_call(u32 flags, uptr new_stack, u32 parent_tid, u32 child_tid, register_frame* frame) {
    return fork_task(flags, new_stack ? new_stack : frame->sp, frame, 0, parent_tid, child_tid);
}

int kernel_thread_spawn(int (*fn)(void*), void* arg, u32 clone_flags) {
    register_frame f{};
    f.si = u32(reinterpret_cast<uptr>(fn));
    f.di = u32(reinterpret_cast<uptr>(arg));
    // The kernel's own data selector: segment registers are not switched with tasks, so a
    // kernel thread must leave the ones every kernel path expects.
    f.ds = f.es = kernel_data_selector;
    f.fs = percpu_selector;
    f.gs = 0;
    f.orig_ax = ~0u;
    f.ip = u32(reinterpret_cast<uptr>(&kern_kernel_thread_stub));
    f.cs = kernel_code_selector;
    f.flags = 0x202;
    return fork_task(clone_flags | clone_untraced | clone_share_memory, 0, &f, 0, 0, 0);
}

}  // namespace kern
