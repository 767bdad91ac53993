// Least LRU forms: no lists yet, only the referenced bit.
#include "memory/cache/lru.h"

#include "memory/pages/page_record.h"

namespace kern {

void page_mark_accessed(page_record* page) {
    if (!page_flag_test(page, pg_referenced))
        page_flag_set(page, pg_referenced);
}
void page_deactivate(page_record*) {}
// No page is on a list, so none has one to go back to.
void unevictable_pages_recheck(page_record**, u32) {}

}  // namespace kern
