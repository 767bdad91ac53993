// Exception fix-ups (the kernel's own sorted table first, then the modules') and the kernel
// text and data tests.
#include "core/kernel/extable_search.h"

#include "core/kernel/init_runner.h"

namespace kern {

// Bounds the linker script gives; weak so that an image linked without them (and the host
// build) reads them as absent rather than failing to link.
extern "C" __attribute__((weak)) char kernel_text_start[], kernel_text_end[];
extern "C" __attribute__((weak)) char init_text_start[], init_text_end[];
extern "C" __attribute__((weak)) char data_section_start[], data_section_end[];

kernel_image_bounds image_bounds;

void image_bounds_from_link() {
    image_bounds = {uptr(kernel_text_start), uptr(kernel_text_end), uptr(init_text_start),
                    uptr(init_text_end),     uptr(data_section_start), uptr(data_section_end)};
}

const exception_table_entry* (*module_exception_tables_search)(uptr addr);
int (*address_in_module_text)(uptr addr);

namespace {
bool within_inclusive(uptr a, uptr lo, uptr hi) { return lo && a >= lo && a <= hi; }
bool in_init_text(uptr a) { return within_inclusive(a, image_bounds.init_text_start, image_bounds.init_text_end); }
bool in_module_text(uptr a) { return address_in_module_text && address_in_module_text(a); }
}  // namespace

const exception_table_entry* exception_fixup_find(uptr addr) {
    if (const exception_table_entry* e = kernel_exception_find(u32(addr))) return e;
    return module_exception_tables_search ? module_exception_tables_search(addr) : nullptr;
}

int address_in_core_code(uptr addr) {
    if (within_inclusive(addr, image_bounds.text_start, image_bounds.text_end)) return 1;
    return system_run_state == 0 && in_init_text(addr);
}

int address_in_core_data(uptr addr) {
    const uptr lo = image_bounds.data_start, hi = image_bounds.data_end;
    return lo && addr >= lo && addr < hi;
}

int address_in_any_code(uptr addr) {
    return address_in_core_code(addr) || in_module_text(addr) || in_init_text(addr);
}

int address_in_any_code_b(uptr addr) { return address_in_core_code(addr) || in_module_text(addr); }
int address_in_any_code_c(uptr addr) { return address_in_any_code_b(addr); }

}  // namespace kern
