#pragma once
// Reserve pools: a guaranteed minimum of preallocated elements, so that a caller that must
// make progress under memory pressure gets one, waiting for a returned element rather than
// failing.
#include "base/spinlock.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/wait.h"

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
// Element first, pool second; the swapped order does not compile.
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

void* slab_cache_alloc_plain(slab_cache_record* s, allocation_flags flags);
void cache_object_free(slab_cache_record* s, void* object);

// The source's first try (no sleeping, no I/O, no emergency reserves) and a free to a full
// pool are inline: the common paths cost the wrapped allocator's and little more.
void* reserve_pool_alloc_slow(reserve_pool_record* pool, allocation_flags flags);
void reserve_pool_free_slow(void* element, reserve_pool_record* pool);
constexpr allocation_flags reserve_pool_extra_flags = 0x11200;  // no reserves, no retry, no report

inline void* reserve_pool_alloc(reserve_pool_record* pool, allocation_flags flags) {
    allocation_flags first = (flags | reserve_pool_extra_flags) & ~allocation_flags(alloc_may_sleep | alloc_may_io);
    void* e = pool->alloc == reserve_pool_cache_alloc
                  ? slab_cache_alloc_plain(static_cast<slab_cache_record*>(pool->pool_data), first)
                  : pool->alloc(first, pool->pool_data);
    return e ? e : reserve_pool_alloc_slow(pool, flags);
}

inline void reserve_pool_free(void* element, reserve_pool_record* pool) {
    if (element && __atomic_load_n(&pool->current, __ATOMIC_RELAXED) >= pool->minimum &&
        pool->free == reserve_pool_cache_free)
        return cache_object_free(static_cast<slab_cache_record*>(pool->pool_data), element);
    reserve_pool_free_slow(element, pool);
}

}  // namespace kern
