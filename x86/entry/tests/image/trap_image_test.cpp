// Processor exceptions on the real machine: a divide error, an invalid opcode and a page
// fault in kernel code, each resumed at its exception-table fix-up when it has one and
// producing the fatal report (through a recording hook that resumes) when it has none; an
// assertion site that only warns, and a fault inside the report itself.
#include "base/assertion.h"
#include "base/image_test.h"
#include "base/lib/extable.h"
#include "base/linear_map.h"
#include "base/user_copy.h"
#include "base/hw.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/traps.h"

extern "C" char trap_test_div_fault[], trap_test_div_resume[];
extern "C" char trap_test_ud_fault[], trap_test_ud_resume[];
extern "C" char trap_test_pf_fault[], trap_test_pf_resume[];
extern "C" char trap_test_nested_fault[], trap_test_nested_resume[];
extern "C" char trap_test_irq_fault[], trap_test_irq_resume[];

namespace kern {

namespace {

struct fatal_seen {
    int reports;
    const char* text;
    u32 ip;
    u32 ax, cx;
};
fatal_seen seen;

// Records the report and resumes at the label after the faulting instruction.
bool resume_after_fault(register_frame* f, const char* text) {
    seen.reports++;
    seen.text = text;
    seen.ip = f->ip;
    seen.ax = f->ax;
    seen.cx = f->cx;
    if (f->ip == u32(uptr(trap_test_div_fault))) f->ip = u32(uptr(trap_test_div_resume));
    else if (f->ip == u32(uptr(trap_test_ud_fault))) f->ip = u32(uptr(trap_test_ud_resume));
    else if (f->ip == u32(uptr(trap_test_pf_fault))) f->ip = u32(uptr(trap_test_pf_resume));
    else if (f->ip == u32(uptr(trap_test_nested_fault))) f->ip = u32(uptr(trap_test_nested_resume));
    else if (f->ip == u32(uptr(trap_test_irq_fault))) f->ip = u32(uptr(trap_test_irq_resume));
    else return false;
    return true;
}

struct hook_scope {
    bool (*saved)(register_frame*, const char*);
    hook_scope() : saved(fatal_report_test_hook) {
        seen = {};
        fatal_report_test_hook = resume_after_fault;
    }
    ~hook_scope() { fatal_report_test_hook = saved; }
};

bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

// Above the linear window's cap and below the physical window: never mapped.
constexpr u32 unmapped_kernel_address = 0xfb654320;
static_assert(unmapped_kernel_address - kernel_linear_base >= linear_map_cap);

}  // namespace

KERN_IMAGE_TEST(divide_error_fixed_up) {
    int result = 0;
    asm volatile(
        "xorl %%edx, %%edx\n\t"
        "movl $7, %%eax\n\t"
        "xorl %%ecx, %%ecx\n\t"
        "1: divl %%ecx\n\t"
        "movl $1, %0\n\t"
        "jmp 3f\n"
        "2: movl $-8, %0\n"
        "3:\n" KERN_EXTABLE_ENTRY("1b", "2b")
        : "=r"(result) : : "eax", "ecx", "edx", "memory");
    image_expect_eq(result, -8);
}

KERN_IMAGE_TEST(divide_error_without_fixup_reports) {
    hook_scope h;
    asm volatile(
        "xorl %%edx, %%edx\n\t"
        "movl $7, %%eax\n\t"
        "xorl %%ecx, %%ecx\n\t"
        ".globl trap_test_div_fault\n"
        "trap_test_div_fault: divl %%ecx\n"
        ".globl trap_test_div_resume\n"
        "trap_test_div_resume:\n"
        : : : "eax", "ecx", "edx", "memory");
    image_expect_eq(seen.reports, 1);
    image_expect(seen.text && same_text(seen.text, "divide error"));
    image_expect_eq(seen.ip, u32(uptr(trap_test_div_fault)));
    image_expect_eq(seen.ax, 7u);
    image_expect_eq(seen.cx, 0u);
}

KERN_IMAGE_TEST(invalid_opcode_fixed_up) {
    int result = 0;
    asm volatile(
        "1: ud2\n\t"
        "movl $1, %0\n\t"
        "jmp 3f\n"
        "2: movl $-4, %0\n"
        "3:\n" KERN_EXTABLE_ENTRY("1b", "2b")
        : "=r"(result) : : "memory");
    image_expect_eq(result, -4);
}

KERN_IMAGE_TEST(invalid_opcode_without_fixup_reports) {
    hook_scope h;
    asm volatile(
        ".globl trap_test_ud_fault\n"
        "trap_test_ud_fault: ud2\n"
        ".globl trap_test_ud_resume\n"
        "trap_test_ud_resume:\n" : : : "memory");
    image_expect_eq(seen.reports, 1);
    image_expect(seen.text && same_text(seen.text, "invalid opcode"));
    image_expect_eq(seen.ip, u32(uptr(trap_test_ud_fault)));
}

KERN_IMAGE_TEST(page_fault_on_bad_kernel_address_returns_fixup_result) {
    u32 v = 0x1234;
    int r = user_load_4_raw(reinterpret_cast<const void*>(uptr(unmapped_kernel_address)), &v);
    image_expect_eq(r, -14);
    u8 b = 0;
    image_expect_eq(user_load_1_raw(reinterpret_cast<const void*>(uptr(unmapped_kernel_address + 1)), &b), -14);
}

KERN_IMAGE_TEST(page_fault_without_fixup_reports) {
    hook_scope h;
    asm volatile(
        "movl %0, %%eax\n\t"
        ".globl trap_test_pf_fault\n"
        "trap_test_pf_fault: movl (%%eax), %%eax\n"
        ".globl trap_test_pf_resume\n"
        "trap_test_pf_resume:\n" : : "i"(unmapped_kernel_address) : "eax", "memory");
    image_expect_eq(seen.reports, 1);
    image_expect(seen.text && same_text(seen.text, "page fault"));
    image_expect_eq(seen.ax, unmapped_kernel_address);
}

KERN_IMAGE_TEST(assertion_site_that_warns_carries_on) {
    hook_scope h;
    volatile int state = 1;
    bool failed = KERN_ASSERT_WARN(state == 0);
    state = 2;
    image_expect(failed);
    image_expect_eq(state, 2);
    image_expect_eq(seen.reports, 0);
    image_expect(!KERN_ASSERT_WARN(state == 2));
}

namespace {
// A name lookup that faults: the report meets a bad pointer while it prints.
bool faulting_symbol_lookup(u32, char*, u32) {
    return *reinterpret_cast<volatile u32*>(uptr(unmapped_kernel_address)) != 0;
}
}  // namespace

namespace {
void fault_on_interrupt_stack(void*) {
    asm volatile(
        ".globl trap_test_irq_fault\n"
        "trap_test_irq_fault: ud2\n"
        ".globl trap_test_irq_resume\n"
        "trap_test_irq_resume:\n" : : : "memory");
}
}  // namespace

// A fault on the interrupt stack: its report's call chain crosses back to the thread's stack
// (the host checks the names against the image's symbols).
KERN_IMAGE_TEST(fault_in_interrupt_context_reports_through_both_stacks) {
    hook_scope h;
    u32 flags = irq_save();
    thread_record* cur = current_thread();
    thread_record* hard = this_cpu(irq_stack_base);
    image_expect(hard != nullptr && hard != cur);
    if (hard && hard != cur) {
        hard->owner_task = cur->owner_task;
        hard->nesting_count = cur->nesting_count;
        hard->cpu_number = cur->cpu_number;
        hard->user_address_limit = cur->user_address_limit;
        u32 local = 0;
        hard->interrupted_stack_ptr = u32(uptr(&local));
        call_on_stack(fault_on_interrupt_stack, nullptr, uptr(hard) + kernel_stack_size);
    }
    irq_restore(flags);
    image_expect_eq(seen.reports, 1);
    image_expect_eq(seen.ip, u32(uptr(trap_test_irq_fault)));
}

KERN_IMAGE_TEST(fault_inside_the_report_ends_that_report) {
    hook_scope h;
    auto saved = symbol_text_lookup;
    symbol_text_lookup = faulting_symbol_lookup;
    asm volatile(
        ".globl trap_test_nested_fault\n"
        "trap_test_nested_fault: ud2\n"
        ".globl trap_test_nested_resume\n"
        "trap_test_nested_resume:\n" : : : "memory");
    symbol_text_lookup = saved;
    // One report, the first fault's, which then ended as usual.
    image_expect_eq(seen.reports, 1);
    image_expect(seen.text && same_text(seen.text, "invalid opcode"));
    image_expect_eq(seen.ip, u32(uptr(trap_test_nested_fault)));
}

KERN_IMAGE_TEST(breakpoint_in_kernel_carries_on) {
    asm volatile("int3" : : : "memory");
    image_expect(true);
}

}  // namespace kern
