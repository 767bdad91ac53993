// The machine half of a task switch: FPU hand-over, the TSS stack pointer, the SYSENTER code
// selector, TLS descriptors, gs and the flag-driven extras. Also the stack swap itself, as a
// small assembly routine shared by both builds.
//
// A switched-out task's saved_stack_pointer points at:
//
//   +0 saved frame pointer   +4 saved flags   +8 saved ebx   +12 return into switch_stacks
//
// and its resume_ip at the code that pops those words again.
#include "x86/task/task_arch.h"

#include "base/lock_text.h"
#include "base/hw.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "x86/fpu/fpu.h"
#include "x86/task/thread.h"

namespace kern {

KERN_PERCPU(cpu_tss_record, cpu_tss);
KERN_PERCPU(cpu_gdt_record, cpu_gdt_page);
KERN_PERCPU(task_record*, fpu_state_owner);

static_assert(offsetof(task_record, arch) + offsetof(thread_arch_state, saved_stack_pointer) == 800);
static_assert(offsetof(task_record, arch) + offsetof(thread_arch_state, resume_ip) == 808);

// eax = prev, edx = next; returns prev in eax, on next's stack.
asm(R"(
    .text
    .globl kern_switch_stacks
    .type kern_switch_stacks, @function
kern_switch_stacks:
    pushl %esi
    pushl %edi
    call 1f
    popl %edi
    popl %esi
    ret
1:  pushl %ebx
    pushfl
    pushl %ebp
    movl %esp, 800(%eax)
    movl $2f, 808(%eax)
    movl 800(%edx), %esp
    pushl 808(%edx)
    jmp kern_thread_switch_finish_entry
    .globl kern_switch_resume
kern_switch_resume:
2:  popl %ebp
    popfl
    popl %ebx
    ret
    .size kern_switch_stacks, . - kern_switch_stacks
)");

extern "C" __attribute__((regparm(3), used)) task_record* kern_thread_switch_finish_entry(task_record* prev,
                                                                                        task_record* next) {
    return thread_switch_finish(prev, next);
}

namespace {

#if KERN_IMAGE
u32 real_gs_read() {
    u32 v;
    asm volatile("movl %%gs, %0" : "=r"(v));
    return v & 0xffff;
}
// A task's gs may name a segment that went away while it was switched out (its TLS or
// local-table entry cleared): the load faults and the fix-up loads the null selector instead.
void real_gs_load(u32 sel) {
    asm volatile(
        "1: movl %0, %%gs\n"
        "2:\n"
        ".pushsection .text.entry_fixup, \"ax\"\n"
        "3: pushl $0\n"
        "   popl %%gs\n"
        "   jmp 2b\n"
        ".popsection\n"
        ".pushsection exception_table, \"a\"\n"
        ".balign 4\n"
        ".long 1b, 3b\n"
        ".popsection\n"
        :
        : "r"(sel));
}
#else
u32 host_gs_value;
u32 real_gs_read() { return host_gs_value; }
void real_gs_load(u32 sel) { host_gs_value = sel; }
#endif

constinit const switch_machine_ops default_machine_ops = {
    .fpu_save = fpu_registers_save,
    .fpu_restore = fpu_registers_restore,
    .fpu_clear_exceptions = fpu_exceptions_clear,
    .gs_read = real_gs_read,
    .gs_load = real_gs_load,
};

constexpr u32 cr0_ts = 1u << 3;
constexpr u32 cr4_tsd = 1u << 2;

}  // namespace

const switch_machine_ops* switch_machine = &default_machine_ops;

__attribute__((regparm(3))) task_record* thread_switch_finish(task_record* prev, task_record* next) {
    u32 cpu = u32(this_cpu_id());
    cpu_tss_record* tss = this_cpu_ptr(&cpu_tss);
    thread_arch_state* pa = &prev->arch;
    thread_arch_state* na = &next->arch;
    bool preload = (next->task_flags & task_flag_used_math) && next->fpu_switch_count > fpu_preload_threshold;
    bool load_next = false;

    if (pa->fpu_live) {
        bool holds = fpu_live_state_save(pa->fpu_area);
        pa->fpu_last_cpu = holds ? cpu : fpu_no_cpu;
        pa->fpu_live = 0;
        if (preload) {
            next->fpu_switch_count++;
            na->fpu_live = 1;
            this_cpu(fpu_state_owner) = next;
            load_next = true;
        } else {
            cr0_write(cr0_read() | cr0_ts);
        }
    } else {
        prev->fpu_switch_count = 0;
        pa->fpu_last_cpu = fpu_no_cpu;
        if (preload) {
            next->fpu_switch_count++;
            load_next = !(this_cpu(fpu_state_owner) == next && na->fpu_last_cpu == cpu);
            cr0_write(cr0_read() & ~cr0_ts);
            na->fpu_live = 1;
            this_cpu(fpu_state_owner) = next;
        }
    }

    tss->sp0 = na->kernel_stack_top;
    if (tss->ss1 != na->sysenter_code_selector) {
        tss->ss1 = u16(na->sysenter_code_selector);
        msr_write(msr_sysenter_cs, na->sysenter_code_selector);
    }
    pa->saved_gs = switch_machine->gs_read();
    cpu_gdt_record* gdt = this_cpu_ptr(&cpu_gdt_page);
    for (u32 i = 0; i < tls_entry_count; ++i) gdt->entries[gdt_tls_first + i] = na->tls_descriptors[i];

    u32 pf = __atomic_load_n(&prev->stack->flag_word, __ATOMIC_RELAXED);
    u32 nf = __atomic_load_n(&next->stack->flag_word, __ATOMIC_RELAXED);
    if ((pf & switch_extras_prev_mask) || (nf & switch_extras_next_mask)) switch_extras(prev, next, tss);

    if (na->saved_gs || pa->saved_gs) switch_machine->gs_load(na->saved_gs);

    if (load_next && switch_machine->fpu_restore(na->fpu_area) < 0) {
        na->fpu_live = 0;
        this_cpu(fpu_state_owner) = nullptr;
        cr0_write(cr0_read() | cr0_ts);
    }
    this_cpu(running_task) = next;
#if !KERN_IMAGE
    // The host build finds the running thread's record through a per-thread pointer, not the
    // stack pointer: it follows the swap as the stack pointer does in the image.
    host_current_thread = next->stack;
#endif
    return prev;
}

void switch_extras(task_record* prev, task_record* next, cpu_tss_record* tss) {
    u32 pf = __atomic_load_n(&prev->stack->flag_word, __ATOMIC_RELAXED);
    u32 nf = __atomic_load_n(&next->stack->flag_word, __ATOMIC_RELAXED);
    u32 diff = pf ^ nf;
    if (diff & (1u << tif_debugctl_btf)) {
        u64 v = msr_read(msr_debugctl) & ~u64(2);
        if (nf & (1u << tif_debugctl_btf)) v |= 2;
        msr_write(msr_debugctl, u32(v));
    }
    if (diff & (1u << tif_notsc)) {
        if (nf & (1u << tif_notsc))
            cr4_write(cr4_read() | cr4_tsd);
        else
            cr4_write(cr4_read() & ~cr4_tsd);
    }
    if (nf & (1u << tif_io_bitmap)) {
        u32 n = next->arch.io_bitmap_bytes > prev->arch.io_bitmap_bytes ? next->arch.io_bitmap_bytes
                                                                          : prev->arch.io_bitmap_bytes;
        if (n > io_bitmap_bytes_max) n = io_bitmap_bytes_max;
        const u8* src = static_cast<const u8*>(next->arch.io_bitmap);
        for (u32 i = 0; i < n; ++i) tss->io_bitmap[i] = src[i];
    } else if (pf & (1u << tif_io_bitmap)) {
        u32 n = prev->arch.io_bitmap_bytes > io_bitmap_bytes_max ? io_bitmap_bytes_max : prev->arch.io_bitmap_bytes;
        for (u32 i = 0; i < n; ++i) tss->io_bitmap[i] = 0xff;
    }
}

// The flag and this CPU's CR4 change together: a switch in between would leave CR4 to
// match the flag on one CPU and the read-modify-write to land on another.
void tsc_access_disable_current() {
    preempt_disable();
    thread_record* t = current_thread();
    if (!thread_flag_test(t, tif_notsc)) {
        thread_flag_set(t, tif_notsc);
        cr4_write(cr4_read() | cr4_tsd);
    }
    preempt_enable();
}

int tsc_access_mode_report(u32* user_mode) {
    u32 mode = thread_flag_test(current_thread(), tif_notsc) ? 2 : 1;
    return copy_to_user_space(user_mode, &mode, sizeof(mode)) ? -efault : 0;
}

int tsc_access_mode_change(u32 mode) {
    thread_record* t = current_thread();
    if (mode == 2) {
        tsc_access_disable_current();
    } else if (mode == 1) {
        preempt_disable();
        if (thread_flag_test(t, tif_notsc)) {
            thread_flag_clear(t, tif_notsc);
            cr4_write(cr4_read() & ~cr4_tsd);
        }
        preempt_enable();
    } else {
        return -einval;
    }
    return 0;
}

u32 sleeping_task_pc(const task_record* t) {
    return reinterpret_cast<const u32*>(uptr(t->arch.saved_stack_pointer))[3];
}

u32 task_wait_channel(const task_record* t) {
    if (!t || t == current_task() || t->run_state == task_state_running) return 0;
    uptr s = reinterpret_cast<uptr>(t->stack);
    uptr p = t->arch.saved_stack_pointer;
    if (!s || p < s || p > s + 0x1ffc) return 0;
    uptr b = *reinterpret_cast<const u32*>(p);
    for (int i = 0; i < 17; ++i) {
        if (b < s || b > s + 0x1ff8) return 0;
        u32 r = *reinterpret_cast<const u32*>(b + 4);
        if (!addr_in_sched_text(r)) return r;
        b = *reinterpret_cast<const u32*>(b);
    }
    return 0;
}

}  // namespace kern
