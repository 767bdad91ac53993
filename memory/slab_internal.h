#pragma once
// Between the allocation paths and cache management of the object allocator.
#include "memory/slab.h"

namespace kern {

// A new frozen slab with all objects on its free list; interrupts off.
page_record* slab_new_pages(slab_cache_record* s, allocation_flags flags);
// Frees the pages of a slab that has left every list and count.
void slab_pages_release(slab_cache_record* s, page_record* page);

}  // namespace kern
