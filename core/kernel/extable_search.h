#pragma once
// Finding the fix-up for a faulting instruction, and whether an address lies in kernel code or
// data (asked by stack dumps, tracers and module code).
#include "base/lib/extable.h"
#include "base/types.h"

namespace kern {

// The image's bounds: text and boot-only text with both ends inclusive, initialised data
// [start, end). Link-time symbols in the image; tests set their own.
struct kernel_image_bounds {
    uptr text_start, text_end;
    uptr init_text_start, init_text_end;
    uptr data_start, data_end;
};
extern kernel_image_bounds image_bounds;
// Fills image_bounds from the link-time symbols (start-up; the host build has none).
void image_bounds_from_link();

// What the module loader answers about loaded modules; null until it installs them.
extern const exception_table_entry* (*module_exception_tables_search)(uptr addr);
extern int (*address_in_module_text)(uptr addr);

const exception_table_entry* exception_fixup_find(uptr addr);
int address_in_core_code(uptr addr);
int address_in_core_data(uptr addr);
int address_in_any_code(uptr addr);
int address_in_any_code_b(uptr addr);
int address_in_any_code_c(uptr addr);

}  // namespace kern
