// Scatter-list set-up and stepping.
#include "base/lib/scatter_list.h"

#include "base/lib/string.h"

namespace kern {

void scatter_list_init(scatter_list_entry* list, u32 count) {
    // With count 0, count - 1 would wrap and mark an entry far outside the array.
    if (!count) return;
    memset(list, 0, count * sizeof *list);
    scatter_list_mark_end(&list[count - 1]);
}

void scatter_list_chain(scatter_list_entry* list, u32 count, scatter_list_entry* next) {
    KERN_ASSERT(count > 0 && (uptr(next) & scatter_marks) == 0);
    scatter_list_entry* link = &list[count - 1];
    link->offset = 0;
    link->length = 0;
    // Overwriting the whole word also drops an end marker left by scatter_list_init, so a walk
    // continues into next.
    link->page_link = uptr(next) | scatter_mark_chain;
}

scatter_list_entry* scatter_list_next(scatter_list_entry* e) {
    // Tested before stepping, since the entry behind the end may lie outside the array.
    if (scatter_list_is_end(e)) return nullptr;
    ++e;
    if (scatter_list_is_chain(e)) e = reinterpret_cast<scatter_list_entry*>(e->page_link & ~scatter_marks);
    return e;
}

}  // namespace kern
