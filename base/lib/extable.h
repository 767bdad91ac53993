#pragma once
// The exception table: pairs of (address of an instruction that may fault, address to resume
// at), sorted by the first word. The image's table is the linker section exception_table.
#include "base/types.h"

namespace kern {

struct exception_table_entry {
    u32 insn;
    u32 fixup;
};

// Binary search of a sorted table; null when addr has no entry.
const exception_table_entry* exception_table_search(const exception_table_entry* first,
                                                    const exception_table_entry* last, u32 addr);

// Sorts a table by instruction address (the linker leaves one sorted run per object file).
void exception_table_sort(exception_table_entry* first, exception_table_entry* last);

// The kernel's own table (the image's section; empty in the host build unless a test adds one).
const exception_table_entry* kernel_exception_find(u32 addr);
// Sorts the image's section in place; start-up calls it before the first fault can happen.
void kernel_exception_table_sort();
// Tests: search [first, last) in place of the section; null restores the section.
void exception_table_set_kernel(const exception_table_entry* first, const exception_table_entry* last);

extern "C" const exception_table_entry __start_exception_table[];
extern "C" const exception_table_entry __stop_exception_table[];

}  // namespace kern

// Emits an exception-table entry from inline assembly: KERN_EXTABLE_ENTRY("1b", "3b").
#define KERN_EXTABLE_ENTRY(from, to)                       \
    ".pushsection exception_table, \"a\"\n"                \
    ".balign 4\n"                                          \
    ".long " from ", " to "\n"                             \
    ".popsection\n"
