// Each CPU's descriptor table and task-state segments, built in its per-CPU area: the same
// cpu_gdt_page and cpu_tss that the task switch writes are the ones the processor loads.
//
//   cpu_gdt_page: 6-8 TLS | 12 kernel code | 13 kernel data | 14 user code | 15 user data
//                 16 cpu_tss | 27 per-CPU data | 31 double-fault TSS
//
// A double fault (vector 8, a task gate) switches to a task of its own, with its own stack:
// a kernel stack that ran into an unmapped page cannot take an exception frame, but it still
// gets its report.
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/percpu.h"
#include "x86/cpu/boot_params.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/entry/traps.h"

namespace kern {

namespace {

constexpr u64 segment(u32 base, u32 limit, u8 access, u8 flags) {
    return (limit & 0xffff) | (u64(base & 0xffffff) << 16) | (u64(access) << 40) |
           (u64((limit >> 16) & 0xf) << 48) | (u64(flags & 0xf) << 52) | (u64(base >> 24) << 56);
}
constexpr u8 page_granular_32 = 0xc;
constexpr u64 flat(u8 access) { return segment(0, 0xfffff, access, page_granular_32); }
constexpr u8 tss_available = 0x89;

static_assert(kernel_code_selector == 0x60 && kernel_data_selector == 0x68 && percpu_selector == 0xd8);

// The processor's part of a task-state segment, as the double-fault task has it.
struct hardware_tss {
    u32 link, sp0, ss0, sp1, ss1, sp2, ss2, cr3, ip, flags;
    u32 ax, cx, dx, bx, sp, bp, si, di;
    u32 es, cs, ss, ds, fs, gs, ldt;
    u16 trap, io_map_base;
};
static_assert(sizeof(hardware_tss) == 0x68);
static_assert(offsetof(hardware_tss, sp1) == offsetof(cpu_tss_record, sp1));
static_assert(offsetof(hardware_tss, io_map_base) == offsetof(cpu_tss_record, io_map_base));

struct alignas(kernel_stack_size) double_fault_stack {
    u8 bytes[kernel_stack_size];
};
double_fault_stack double_fault_stacks[max_cpus];
alignas(64) hardware_tss double_fault_tss[max_cpus];

bool test_image_double_fault(u32) {
    image_test_abort("double fault");
    return false;
}

u32 kernel_directory_phys() { return u32(virt_to_phys(initial_pdpt)); }

}  // namespace

extern "C" void double_fault_task_entry();

void cpu_tables_prepare(int cpu, u32 stack_top) {
    cpu_gdt_record* gdt = &per_cpu(cpu_gdt_page, cpu);
    cpu_tss_record* tss = &per_cpu(cpu_tss, cpu);
    hardware_tss* df = &double_fault_tss[cpu];

    // Another CPU's area starts as a copy of the boot CPU's: nothing of that may remain.
    memset(gdt, 0, sizeof(*gdt));
    gdt->entries[kernel_code_selector >> 3] = flat(0x9a);
    gdt->entries[kernel_data_selector >> 3] = flat(0x92);
    gdt->entries[user_code_selector >> 3] = flat(0xfa);
    gdt->entries[user_data_selector >> 3] = flat(0xf2);
    gdt->entries[percpu_selector >> 3] = segment(u32(percpu_offsets[cpu]), 0xfffff, 0x92, page_granular_32);

    // The limit takes in the bitmap and the all-ones byte after it: the processor reads two
    // bytes for a port near the bitmap's end.
    memset(tss, 0, sizeof(*tss));
    tss->ss0 = kernel_data_selector;
    tss->sp0 = stack_top;
    tss->io_map_base = offsetof(cpu_tss_record, io_bitmap);
    memset(tss->io_bitmap, 0xff, sizeof(tss->io_bitmap));
    tss->io_bitmap_end[0] = 0xff;
    // Read (never written) by the processor when a double fault returns to this task.
    tss->cr3 = kernel_directory_phys();
    gdt->entries[kernel_tss_selector >> 3] =
        segment(u32(uptr(tss)), offsetof(cpu_tss_record, io_bitmap_end), tss_available, 0);

    auto* stack = reinterpret_cast<thread_record*>(&double_fault_stacks[cpu]);
    memset(stack, 0, sizeof(*stack));
    stack->cpu_number = u32(cpu);
    stack->user_address_limit = user_space_limit;
    u32 df_top = u32(uptr(stack)) + kernel_stack_size;
    memset(df, 0, sizeof(*df));
    df->sp0 = df->sp = df_top;
    df->ss0 = df->ss = df->ds = df->es = kernel_data_selector;
    df->cs = kernel_code_selector;
    df->fs = percpu_selector;
    df->cr3 = kernel_directory_phys();  // whatever address space the fault happened in
    df->ip = u32(uptr(&double_fault_task_entry));
    df->flags = 0x2;  // interrupts off
    df->io_map_base = sizeof(hardware_tss);
    gdt->entries[double_fault_tss_selector >> 3] =
        segment(u32(uptr(df)), sizeof(hardware_tss) - 1, tss_available, 0);
}

void cpu_tables_load(int cpu) {
    cpu_gdt_record* gdt = &per_cpu(cpu_gdt_page, cpu);
    kernel_segments_load({sizeof(*gdt) - 1, u32(uptr(gdt))});
    tr_load(kernel_tss_selector);
    // The reset LDTR has base 0 and a limit of 64 KB: a user selector naming the local table
    // would read descriptors from whatever the program maps at address 0.
    ldt_load(0);
}

// The double-fault task runs the report; it comes back here only when a test hook let the
// interrupted task go on, and the return from the task resumes it.
extern "C" KERN_ASMLINKAGE void double_fault_task_run() {
    // In the test image a double fault nobody expected ends the run as a failed case.
    if (is_test_image() && !double_fault_test_hook) double_fault_test_hook = test_image_double_fault;
    double_fault_report();
}

asm(R"(
    .text
    .globl double_fault_task_entry
    .type double_fault_task_entry, @function
double_fault_task_entry:
1:  call double_fault_task_run
    iret
    jmp 1b
    .size double_fault_task_entry, . - double_fault_task_entry
)");

}  // namespace kern
