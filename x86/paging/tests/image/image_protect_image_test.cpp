// The image after start-up: text and read-only data are read-only (a write is reported and
// does not happen), data stays writable, the start-up area went back to the page allocator,
// and freed start-up memory reads 0xcc.
#include "base/image_test.h"
#include "base/linear_map.h"
#include "memory/space/commit.h"
#include "memory/pages/page_alloc.h"
#include "x86/paging/image_protect.h"
#include "x86/paging/page_attr.h"
#include "x86/paging/page_table.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/traps.h"

extern "C" char image_wp_fault[], image_wp_resume[];
extern "C" char kernel_text_end[], data_section_start[], init_text_start[], init_text_end[];

namespace kern {
namespace {

// A page of the start-up area, freed when start-up ended.
__attribute__((section(".init_data"), used, aligned(4096))) u8 init_probe[4096] = {1};
const u32 readonly_probe[4] = {1, 2, 3, 4};
u32 writable_probe[4];

__attribute__((noinline)) void write_probe(volatile u32* p) {
    asm volatile(".globl image_wp_fault\n.globl image_wp_resume\n"
                 "image_wp_fault: movl $0x5a5a5a5a, (%0)\nimage_wp_resume:\n" ::"r"(p)
                 : "memory");
}

u32 faults;
bool resume_write(register_frame* f, const char*) {
    if (f->ip != u32(uptr(image_wp_fault))) return false;
    __atomic_fetch_add(&faults, 1u, __ATOMIC_SEQ_CST);
    f->ip = u32(uptr(image_wp_resume));
    return true;
}

u64 entry_of(const void* p) {
    int level;
    u64* e = kernel_address_lookup(uptr(p), &level);
    return e ? pte_read(e) : 0;
}

KERN_IMAGE_TEST(image_text_and_read_only_data_refuse_writes) {
    image_expect_eq(kernel_text_is_readonly, 1u);
    image_expect_eq(uptr(kernel_text_end) % 4096, 0u);
    image_expect_eq(uptr(data_section_start) % 4096, 0u);
    image_expect(!(entry_of(reinterpret_cast<void*>(&write_probe)) & pte_write));
    image_expect(!(entry_of(readonly_probe) & pte_write));
    image_expect(entry_of(writable_probe) & pte_write);
    auto* saved = fatal_report_test_hook;
    fatal_report_test_hook = resume_write;
    faults = 0;
    u32 text_word = *reinterpret_cast<volatile u32*>(uptr(&write_probe));
    write_probe(reinterpret_cast<volatile u32*>(uptr(&write_probe)));
    write_probe(const_cast<volatile u32*>(readonly_probe));
    write_probe(writable_probe);
    fatal_report_test_hook = saved;
    image_expect_eq(__atomic_load_n(&faults, __ATOMIC_SEQ_CST), 2u);
    image_expect_eq(*reinterpret_cast<volatile u32*>(uptr(&write_probe)), text_word);
    image_expect_eq(readonly_probe[0], 1u);
    image_expect_eq(writable_probe[0], 0x5a5a5a5au);
}

KERN_IMAGE_TEST(image_start_up_area_is_given_back_filled_with_0xcc) {
    image_expect(uptr(init_probe) >= uptr(init_text_start) && uptr(init_probe) < uptr(init_text_end));
    page_record* p = virt_to_page(init_probe);
    image_expect(!page_flag_test(p, pg_reserved));
    image_expect(entry_of(init_probe) & pte_write);
    // Freed start-up memory reads 0xcc until it is reused: free a page that way and look.
    void* page = pages_get_free_address(alloc_kernel, 0);
    image_expect(page != nullptr);
    if (!page) return;
    u32 before = ram_pages_total;
    page_flag_set(virt_to_page(page), pg_reserved);
    init_pages_free("test page", uptr(page), uptr(page) + 4096);
    image_expect_eq(ram_pages_total, before + 1);
    bool all = true;
    for (u32 i = 0; i < 4096; i++) all &= static_cast<volatile u8*>(page)[i] == 0xcc;
    image_expect(all);
    ram_pages_total = before;
}

}  // namespace
}  // namespace kern
