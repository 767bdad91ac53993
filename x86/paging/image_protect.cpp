// Kernel image protection: code read-only, read-only data read-only, everything after the
// code up to the 2 MB boundary past the start-up area non-executable; then the start-up area
// goes back to the page allocator, filled with 0xcc (a breakpoint, should anything run there).
//
//   image_start .. text end | read-only data .. data start | data | start-up area | ...
#include "x86/paging/image_protect.h"

#include "base/linear_map.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/space/commit.h"
#include "memory/pages/page_alloc.h"
#include "x86/paging/page_attr.h"
#include "x86/paging/page_table.h"

#if KERN_IMAGE
extern "C" char image_start[], kernel_text_end[], data_section_start[], init_text_start[], init_text_end[];
#endif

namespace kern {

u32 kernel_text_is_readonly;

namespace {

struct image_areas {
    uptr start, text_end, data_start, init_start, init_end;
};

image_areas areas() {
#if KERN_IMAGE
    return {uptr(image_start), uptr(kernel_text_end), uptr(data_section_start), uptr(init_text_start),
            uptr(init_text_end)};
#else
    return {};
#endif
}

u32 pages_of(uptr a, uptr b) { return u32((b - a) >> 12); }

}  // namespace

void kernel_image_protect() {
    image_areas a = areas();
    if (a.text_end <= a.start) return;
    attr_text_start = a.start;
    attr_text_end = a.text_end;
    attr_rodata_start = a.text_end;
    attr_rodata_end = a.data_start;
    pages_set_readonly(virt_to_page(reinterpret_cast<void*>(a.start)), pages_of(a.start, a.text_end));
    log_printf(KERN_INFO "kernel text: %u KB read-only\n", u32((a.text_end - a.start) >> 10));
    kernel_text_is_readonly = 1;
    pages_set_readonly(virt_to_page(reinterpret_cast<void*>(a.text_end)), pages_of(a.text_end, a.data_start));
    log_printf(KERN_INFO "read-only data: %u KB\n", u32((a.data_start - a.text_end) >> 10));
    uptr nx_end = (a.init_end + 0x200000) & ~uptr(0x1fffff);
    if (pte_supported_mask_hi & 0x80000000u)
        log_printf(KERN_INFO "non-executable after the text: %u KB\n", u32((nx_end - a.text_end) >> 10));
    pages_set_no_execute(virt_to_page(reinterpret_cast<void*>(a.text_end)), pages_of(a.text_end, nx_end));
}

void kernel_text_writable() {
    if (!kernel_text_is_readonly) return;
    image_areas a = areas();
    debug_printf("kernel text %#x-%#x writable\n", unsigned(a.start), unsigned(a.text_end));
    pages_set_writable(virt_to_page(reinterpret_cast<void*>(a.start)), pages_of(a.start, a.text_end));
}

void kernel_text_readonly() {
    if (!kernel_text_is_readonly) return;
    image_areas a = areas();
    debug_printf("kernel text %#x-%#x read-only\n", unsigned(a.start), unsigned(a.text_end));
    pages_set_readonly(virt_to_page(reinterpret_cast<void*>(a.start)), pages_of(a.start, a.text_end));
}

void init_pages_free(const char* what, uptr begin, uptr end) {
    uptr b = begin & ~uptr(0xfff), e = (end + 0xfff) & ~uptr(0xfff);
    if (b != begin || e != end)
        log_printf(KERN_WARNING "freeing %s: %#x-%#x not page aligned\n", what, unsigned(begin), unsigned(end));
    if (b >= e) return;
    // It may lie in the protected part of the image.
    memory_set_no_execute(b, pages_of(b, e));
    memory_set_writable(b, pages_of(b, e));
    log_printf(KERN_INFO "freeing %s: %u KB\n", what, u32((e - b) >> 10));
    for (uptr a = b; a < e; a += 4096) {
        page_record* p = virt_to_page(reinterpret_cast<void*>(a));
        page_flag_clear(p, pg_reserved);
        __atomic_store_n(&p->ref_count, 1, __ATOMIC_RELAXED);
        __builtin_memset(reinterpret_cast<void*>(a), 0xcc, 4096);
        pages_free_by_address(reinterpret_cast<void*>(a), 0);
        ram_pages_total++;
    }
}

void init_memory_free() {
    image_areas a = areas();
    init_pages_free("unused kernel memory", a.init_start, a.init_end);
}

void initrd_memory_free(uptr begin, uptr end) { init_pages_free("initial RAM disk", begin, (end + 0xfff) & ~uptr(0xfff)); }

// Kernel directory entries are shared by every address space: nothing to copy.
void kernel_map_sync_all() {}

}  // namespace kern
