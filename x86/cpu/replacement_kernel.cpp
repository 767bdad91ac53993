// The processor side of starting a loaded image: the control page made executable and mapped
// one to one next to its kernel address, then the jump through the relocation code.
//
//   top ─[va>>30]─> middle(virt) ─> leaf(virt) ─> control page    (its kernel address)
//       └[pa>>30]─> middle(phys) ─> leaf(phys) ─> control page    (its physical address)
#include "x86/cpu/replacement_kernel.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "memory/pages/page_alloc.h"
#include "services/new_kernel_image.h"
#include "trace/function/fnhook.h"
#include "trace/trace_core.h"
#include "x86/interrupts/ioapic.h"
#include "x86/paging/page_attr.h"
#include "x86/paging/page_table.h"

#if KERN_IMAGE
extern "C" const char relocate_kernel_code[], relocate_kernel_code_end[];
#endif

namespace kern {

namespace {

constexpr u64 top_entry_bits = 0x1;
constexpr u64 middle_entry_bits = 0x67;
constexpr u64 leaf_entry_bits = 0x163;  // present, writable, accessed, dirty, global

u64* table_of(page_record* p) { return static_cast<u64*>(page_address(p)); }
u32 phys_of(const page_record* p) { return page_to_pfn(p) << page_shift; }

void entry_set_if_absent(u64* slot, u64 value) {
    u64 old = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (!(old & 1) && !__atomic_compare_exchange_n(slot, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

void tables_free(kernel_image_record* image) {
    for (page_record*& t : image->arch_tables) {
        if (t) image_pages->free(t, 0);
        t = nullptr;
    }
}

}  // namespace

void identity_table_set_one(page_record* top, page_record* middle, page_record* leaf, u32 virt, u32 phys) {
    entry_set_if_absent(&table_of(top)[virt >> 30], phys_of(middle) | top_entry_bits);
    u64* mid = table_of(middle);
    entry_set_if_absent(&mid[(virt >> 21) & 511], phys_of(leaf) | middle_entry_bits);
    table_of(leaf)[(virt >> 12) & 511] = (phys & ~0xfffu) | (leaf_entry_bits & pte_supported_mask_lo);
}

int replacement_kernel_prepare(kernel_image_record* image) {
    uptr control = uptr(page_address(image->control_code_page));
    memory_set_executable(control, 1);
    // A second preparation replaces the tables of the first instead of leaking them.
    tables_free(image);
    for (page_record*& t : image->arch_tables) {
        t = image_pages->alloc(0);
        if (!t) {
            tables_free(image);
            return -enomem;
        }
        memset(page_address(t), 0, page_size);
    }
    page_record** tb = image->arch_tables;
    u32 phys = phys_of(image->control_code_page);
    identity_table_set_one(tb[table_top], tb[table_middle_virt], tb[table_leaf_virt], u32(control), phys);
    identity_table_set_one(tb[table_top], tb[table_middle_phys], tb[table_leaf_phys], phys, phys);
    return 0;
}

void replacement_kernel_cleanup(kernel_image_record* image) {
    if (!image->arch_tables[table_top]) return;
    memory_set_no_execute(uptr(page_address(image->control_code_page)), 1);
    tables_free(image);
}

void replacement_handover_fill(const kernel_image_record* image, u32 list[4]) {
    list[0] = phys_of(image->control_code_page);
    list[1] = u32(uptr(page_address(image->control_code_page)));
    list[2] = phys_of(image->arch_tables[table_top]);
    if (image->type != image_type_crash) list[3] = phys_of(image->swap_page);
}

void replacement_kernel_jump(kernel_image_record* image) {
    bool tracing = __atomic_exchange_n(&trace_enabled, false, __ATOMIC_RELAXED);
    int fn_tracing = __atomic_exchange_n(&trace_enabled_flag, 0, __ATOMIC_RELAXED);
    irq_disable();
    debug_register_write(7, 0);
    for (int n = 0; n < 4; n++) debug_register_write(n, 0);
    if (image->preserve_context) ioapic_disable_for_shutdown();
    u32 list[4] = {};
    replacement_handover_fill(image, list);
#if KERN_IMAGE
    memcpy(page_address(image->control_code_page), relocate_kernel_code, relocate_code_size);
    asm volatile("ljmp $0x60, $1f\n"
                 "1:\n\t"
                 "movl $0x68, %%eax\n\t"
                 "movl %%eax, %%ds\n\t"
                 "movl %%eax, %%es\n\t"
                 "movl %%eax, %%fs\n\t"
                 "movl %%eax, %%gs\n\t"
                 "movl %%eax, %%ss\n\t"
                 : : : "eax", "memory");
    // Nothing may use a descriptor from here on: no fault can be taken any more.
    const descriptor_pointer empty = {0, kernel_linear_base};
    gdt_load(empty);
    idt_load(empty);
    using relocate_fn = KERN_ASMLINKAGE u32 (*)(u32 head, u32* list, u32 start, u32 pae, u32 preserve);
    auto code = reinterpret_cast<relocate_fn>(page_address(image->control_code_page));
    image->start = code(image->head, list, image->start, 1, image->preserve_context);
#endif
    __atomic_store_n(&trace_enabled_flag, fn_tracing, __ATOMIC_RELAXED);
    __atomic_store_n(&trace_enabled, tracing, __ATOMIC_RELAXED);
}

}  // namespace kern
