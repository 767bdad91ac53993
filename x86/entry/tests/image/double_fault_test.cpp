// A kernel stack that overflows into an unmapped page: the page fault cannot push its frame,
// the processor raises a double fault, and the double-fault task (its own stack) reports it.
// A recording hook then resumes the overflowed code at a label that restores a good stack.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/linear_map.h"
#include "x86/cpu/boot_params.h"
#include "x86/task/task_arch.h"
#include "x86/entry/traps.h"

extern "C" char double_fault_test_resume[];
extern "C" void double_fault_test_recurse();

asm(R"(
    .text
    .globl double_fault_test_recurse
double_fault_test_recurse:
    pushl %ebp
    call double_fault_test_recurse
)");

namespace kern {
namespace {

// A stack page in the fixed-mapping area with nothing mapped below it.
constexpr u32 stack_slot = 128;
constexpr u32 stack_page = 0xffe00000u + stack_slot * 4096;
alignas(4096) u8 overflow_stack[4096];

struct double_fault_seen {
    int reports;
    u32 tss, gdt_base;
    u32 sp;
};
double_fault_seen seen;
u32 saved_sp;

bool resume_after_double_fault(u32 tss) {
    seen.reports++;
    seen.tss = tss;
    descriptor_pointer gdtr;
    gdt_store(gdtr);
    seen.gdt_base = gdtr.base;
    if (!tss) return false;
    auto* t = reinterpret_cast<cpu_tss_record*>(uptr(tss));
    seen.sp = t->sp;
    t->ip = u32(uptr(double_fault_test_resume));
    t->sp = saved_sp;
    t->cr3 = cr3_read();
    return true;
}

void overflow_once() {
    irq_guard g;
    asm volatile(
        "pushl %%ebp\n\t"
        "movl %%esp, %0\n\t"
        "movl %1, %%esp\n\t"
        "call double_fault_test_recurse\n"
        ".globl double_fault_test_resume\n"
        "double_fault_test_resume:\n\t"
        "movl %0, %%esp\n\t"
        "popl %%ebp\n"
        : "+m"(saved_sp)
        : "i"(stack_page + 4096)
        : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

}  // namespace

KERN_IMAGE_TEST(kernel_stack_overflow_reaches_the_double_fault_report) {
    image_expect_eq(initial_fixmap_table[stack_slot], 0ull);
    image_expect_eq(initial_fixmap_table[stack_slot - 1], 0ull);
    initial_fixmap_table[stack_slot] = u64(virt_to_phys(overflow_stack)) | 0x3;  // present, writable
    tlb_flush_one(stack_page);
    auto saved_hook = double_fault_test_hook;
    double_fault_test_hook = resume_after_double_fault;
    for (int round = 1; round <= 2; round++) {  // the double-fault task can be entered again
        seen = {};
        overflow_once();
        image_expect_eq(seen.reports, 1);
        // The report found the task that overflowed through the loaded tables.
        image_expect_eq(seen.gdt_base, u32(uptr(this_cpu_ptr(&cpu_gdt_page))));
        image_expect_eq(seen.tss, u32(uptr(this_cpu_ptr(&cpu_tss))));
        image_expect(seen.sp >= stack_page - 16 && seen.sp <= stack_page + 16);
    }
    double_fault_test_hook = saved_hook;
    initial_fixmap_table[stack_slot] = 0;
    tlb_flush_one(stack_page);
}

}  // namespace kern
