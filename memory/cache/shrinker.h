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

void shrinker_register(shrink_callback_record* shrinker);
void shrinker_unregister(shrink_callback_record* shrinker);
// Asks every registered callback to scan `scan` objects; the sum of what they report.
long shrinkers_run(allocation_flags flags, u32 scan);

}  // namespace kern
