#pragma once
// The machine half of a task: the architecture fields of task_record, this CPU's task-state
// segment, and the hand-over done at every task switch (thread_switch_finish).
#include "base/percpu.h"
#include "base/types.h"
#include "x86/task/segments.h"

namespace kern {

struct task_record;
struct fpu_state_area;

constexpr u32 tls_entry_count = 3;
constexpr u32 gdt_tls_first = 6;
constexpr u32 gdt_entry_count = 32;
constexpr u32 msr_sysenter_cs = 0x174;
constexpr u32 msr_debugctl = 0x1d9;
constexpr u32 fpu_no_cpu = 0xffffffffu;

struct thread_arch_state {
    u64 tls_descriptors[tls_entry_count];
    u32 kernel_stack_top;
    u32 saved_stack_pointer;
    u32 sysenter_code_selector;
    u32 resume_ip;
    u32 saved_gs;
    void* tracer_breakpoints[4];
    u32 debug_status;
    u32 tracer_dr7;
    u32 fault_address;
    u32 trap_number;
    u32 trap_error_code;
    u32 fpu_last_cpu;
    u32 fpu_live;
    fpu_state_area* fpu_area;
    u32 vm86_user_block;
    u32 vm86_screen_bitmap;
    u32 vm86_virtual_flags;
    u32 vm86_flag_mask;
    u32 vm86_saved_sp0;
    u32 vm86_saved_fs;
    u32 vm86_saved_gs;
    void* io_bitmap;
    u32 io_bitmap_bytes;
};
static_assert(sizeof(thread_arch_state) == 128);
static_assert(offsetof(thread_arch_state, kernel_stack_top) == 24);
static_assert(offsetof(thread_arch_state, saved_stack_pointer) == 28);
static_assert(offsetof(thread_arch_state, resume_ip) == 36);

// Offsets of a user thread's frame and of the stack top inside its 8 KB kernel stack.
constexpr u32 stack_frame_offset = 0x1fb4;
constexpr u32 stack_top_offset = 0x1ff8;

constexpr u32 io_bitmap_bytes_max = 8192;

// This CPU's task-state segment: the hardware part, the I/O permission bitmap and the small
// stack the fast system-call entry starts on (its top is the record's end).
struct cpu_tss_record {
    u32 link;
    u32 sp0;
    u32 ss0;
    u32 sp1;
    u16 ss1;        // caches the value last written to the SYSENTER code-selector register
    u16 ss1_high;
    u32 sp2;
    u32 ss2;
    u32 cr3, ip, flags, ax, cx, dx, bx, sp, bp, si, di;
    u32 es, cs, ss, ds, fs, gs, ldt;
    u16 trap;
    u16 io_map_base;
    u8 io_bitmap[io_bitmap_bytes_max];
    u8 io_bitmap_end[4];
    u8 sysenter_stack[0x2180 - 0x68 - io_bitmap_bytes_max - 4];
};
static_assert(offsetof(cpu_tss_record, sp0) == 4);
static_assert(offsetof(cpu_tss_record, sp1) == 0xc);
static_assert(offsetof(cpu_tss_record, ss1) == 0x10);
static_assert(offsetof(cpu_tss_record, io_bitmap) == 0x68);
static_assert(sizeof(cpu_tss_record) == 0x2180);

struct alignas(8) cpu_gdt_record {
    u64 entries[gdt_entry_count];
};

extern KERN_PERCPU(cpu_tss_record, cpu_tss);
extern KERN_PERCPU(cpu_gdt_record, cpu_gdt_page);
extern KERN_PERCPU(task_record*, fpu_state_owner);

// flag_word bits the switch looks at.
constexpr u32 tif_debugctl_btf = 25;
constexpr u32 tif_io_bitmap = 22;
constexpr u32 tif_notsc = 16;
constexpr u32 switch_extras_prev_mask = 0x2410800;
constexpr u32 switch_extras_next_mask = 0x2610000;

// The task flag "has an initialised FPU state".
constexpr u32 task_flag_used_math = 0x2000;
constexpr u8 fpu_preload_threshold = 5;

// Entered from the stack-swapping code with interrupts off; returns prev on next's stack.
__attribute__((regparm(3))) task_record* thread_switch_finish(task_record* prev, task_record* next);
void switch_extras(task_record* prev, task_record* next, cpu_tss_record* tss);

void tsc_access_disable_current();
int tsc_access_mode_report(u32* user_mode);
int tsc_access_mode_change(u32 mode);
u32 sleeping_task_pc(const task_record* t);
u32 task_wait_channel(const task_record* t);

// Processor operations the switch uses; the host build gives tests a fake of each.
enum fpu_save_kind : u32 { fpu_save_xsave = 0, fpu_save_fxsave = 1, fpu_save_fnsave = 2 };
struct switch_machine_ops {
    fpu_save_kind (*fpu_save)(fpu_state_area* area);   // what instruction saved it
    int (*fpu_restore)(fpu_state_area* area);          // 0, or negative when it faulted
    void (*fpu_clear_exceptions)();
    u32 (*gs_read)();
    void (*gs_load)(u32 sel);
};
extern const switch_machine_ops* switch_machine;

}  // namespace kern
