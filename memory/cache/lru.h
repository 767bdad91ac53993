#pragma once
// Page references and LRU lists. Until the lists exist (least forms in lru_least.cpp) pages
// are not kept on them: an access only sets the referenced bit and a deactivation is dropped.
#include "base/types.h"

namespace kern {

struct page_record;

void page_mark_accessed(page_record* page);
void page_deactivate(page_record* page);
// Pages that may have become evictable again (their file was unlocked) leave the unevictable
// list for their own one.
void unevictable_pages_recheck(page_record** pages, u32 count);

}  // namespace kern
