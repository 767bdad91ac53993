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

// The kernel's own table (the image's section; empty in the host build unless a test adds one).
const exception_table_entry* kernel_exception_find(u32 addr);

extern "C" const exception_table_entry __start_exception_table[];
extern "C" const exception_table_entry __stop_exception_table[];

}  // namespace kern

// Emits an exception-table entry from inline assembly: KERN_EXTABLE_ENTRY("1b", "3b").
#define KERN_EXTABLE_ENTRY(from, to)                       \
    ".pushsection exception_table, \"a\"\n"                \
    ".balign 4\n"                                          \
    ".long " from ", " to "\n"                             \
    ".popsection\n"
