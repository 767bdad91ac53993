#pragma once
// Reserve pools: a guaranteed minimum of preallocated elements, so that a caller that must
// make progress under memory pressure gets one, waiting for a returned element rather than
// failing.
#include "base/spinlock.h"
#include "memory/sized_alloc.h"
#include "sched/wait.h"

namespace kern {

struct slab_cache_record;

using reserve_alloc_fn = void* (*)(allocation_flags flags, void* pool_data);
using reserve_free_fn = void (*)(void* element, void* pool_data);

struct reserve_pool_record {
    spinlock lock;
    int minimum;
    int current;
    void** elements;
    void* pool_data;
    reserve_alloc_fn alloc;
    reserve_free_fn free;
    wait_head_record wait;
};

// Ticks a sleeping allocation waits for a returned element before it tries again.
constexpr long reserve_pool_wait_ticks = 500;

reserve_pool_record* reserve_pool_create(int minimum, reserve_alloc_fn alloc, reserve_free_fn free, void* pool_data);
reserve_pool_record* reserve_pool_create_node(int minimum, reserve_alloc_fn alloc, reserve_free_fn free,
                                              void* pool_data, int node);
void reserve_pool_destroy(reserve_pool_record* pool);
void* reserve_pool_alloc(reserve_pool_record* pool, allocation_flags flags);
// Element first, pool second; the swapped order does not compile.
void reserve_pool_free(void* element, reserve_pool_record* pool);
void reserve_pool_free(reserve_pool_record* pool, void* element) = delete;
int reserve_pool_resize(reserve_pool_record* pool, int new_minimum, allocation_flags flags);

// Ready-made element sources: an object cache, sized blocks (pool data: the size), page
// blocks (pool data: the order).
void* reserve_pool_cache_alloc(allocation_flags flags, void* cache);
void reserve_pool_cache_free(void* element, void* cache);
void* reserve_pool_block_alloc(allocation_flags flags, void* size);
void reserve_pool_block_free(void* element, void* size);
void* reserve_pool_page_alloc(allocation_flags flags, void* order);
void reserve_pool_page_free(void* element, void* order);

}  // namespace kern
