#pragma once
// Cache-shrink callbacks: caches outside the page cache (directory entries, inodes, file
// systems' own objects) register one, and reclaim asks each to give up some objects.
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// One request: the allocation that needs memory and how many objects to scan (0 asks only
// for the count of freeable objects).
struct shrink_request {
    allocation_flags flags;
    u32 scan_count;
};

struct shrink_callback_record;
using shrink_fn = long (*)(shrink_callback_record* shrinker, shrink_request* request);

struct shrink_callback_record {
    shrink_fn shrink;
    s32 seeks;
    s32 batch;
    list_node link;
    long deferred;
};

void shrink_callback_register(shrink_callback_record* shrinker);
void shrink_callback_unregister(shrink_callback_record* shrinker);
// Asks every callback for work in proportion to the LRU pages scanned out of lru_pages; the
// objects freed. Work too small for a callback's batch carries over to its next run.
long cache_shrink_run(shrink_request* request, u32 scanned, u64 lru_pages);
// Host tests: callbacks whose records lie in [start, end) leave the registry without touching
// them (the memory they lived on is being reset under them).
void shrink_callbacks_forget_in(uptr start, uptr end);

struct text_iterator;
// The debug listing: one line per callback, its name and the objects it could free.
int shrink_callbacks_show(text_iterator* it, void* unused);

}  // namespace kern
