// Exception-table search: the table is sorted by faulting-instruction address, so a lookup is a
// binary search. The kernel's own table is the image's exception_table section.
#include "base/lib/extable.h"

namespace kern {

const exception_table_entry* exception_table_search(const exception_table_entry* first,
                                                    const exception_table_entry* last, u32 addr) {
    // Half-open range [first, last).
    while (first < last) {
        const exception_table_entry* mid = first + (last - first) / 2;
        if (mid->insn < addr)
            first = mid + 1;
        else if (mid->insn > addr)
            last = mid;
        else
            return mid;
    }
    return nullptr;
}

void exception_table_sort(exception_table_entry* first, exception_table_entry* last) {
    // Insertion sort: the linker leaves the table almost sorted (one run per object file), and
    // this runs once at start-up or when a module is loaded.
    for (exception_table_entry* i = first + 1; i < last; ++i) {
        exception_table_entry e = *i;
        exception_table_entry* j = i;
        while (j > first && (j - 1)->insn > e.insn) {
            *j = *(j - 1);
            --j;
        }
        *j = e;
    }
}

// The host build has no entries unless a test emits one, and then the linker provides no
// __start_/__stop_ symbols: weak references resolve to null, which reads as an empty table.
extern "C" __attribute__((weak)) const exception_table_entry __start_exception_table[];
extern "C" __attribute__((weak)) const exception_table_entry __stop_exception_table[];

namespace {
const exception_table_entry* override_first;
const exception_table_entry* override_last;
bool override_set;
}  // namespace

void exception_table_set_kernel(const exception_table_entry* first,
                                const exception_table_entry* last) {
    override_first = first;
    override_last = last;
    override_set = first != nullptr;
}

const exception_table_entry* kernel_exception_find(u32 addr) {
    if (override_set)
        return exception_table_search(override_first, override_last, addr);
    const exception_table_entry* first = __start_exception_table;
    const exception_table_entry* last = __stop_exception_table;
    if (!first || !last)
        return nullptr;
    return exception_table_search(first, last, addr);
}

void kernel_exception_table_sort() {
    // The section is writable only in the sense that start-up may reorder it before use.
    auto* first = const_cast<exception_table_entry*>(__start_exception_table);
    auto* last = const_cast<exception_table_entry*>(__stop_exception_table);
    if (first && last)
        exception_table_sort(first, last);
}

}  // namespace kern
