// Reserve pools. Elements are kept as a stack: add stores at index current and raises it,
// take lowers it and returns that entry. An allocation tries the backing allocator first
// without sleeping, then the reserve, then the backing allocator with the caller's full
// flags, and only then (if it may) sleeps until an element comes back or time runs out.
#include "memory/objects/reserve_pool.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"

namespace kern {

namespace {

// Merged into each attempt made below, sleeping ones included. The pool is itself the fallback, so
// an ordinary failure of the backing allocator is expected here and need not be reported.
constexpr allocation_flags pool_no_reserves = alloc_no_reserves | alloc_no_retry | alloc_no_warn;

// Needs the pool's lock, except while create still holds the only pointer to the pool. Valid
// entries are 0 to current - 1: with minimum 4 and current 2, the element goes into slot 2 and
// current becomes 3.
void reserve_pool_add(reserve_pool_record* pool, void* element) {
    if (pool->current >= pool->minimum) panic_halt("reserve pool %p: add to a full pool", static_cast<void*>(pool));
    pool->elements[pool->current++] = element;
}

// Same locking rule as add, with teardown also exempt. The vacated slot keeps its old pointer, so
// nothing at or above current may be read.
void* reserve_pool_take(reserve_pool_record* pool) {
    if (pool->current <= 0) panic_halt("reserve pool %p: take from an empty pool", static_cast<void*>(pool));
    return pool->elements[--pool->current];
}

// The object-cache source called straight, one call level less on the common path.
inline void* source_alloc(reserve_pool_record* pool, allocation_flags flags) {
    if (pool->alloc == reserve_pool_cache_alloc)
        return slab_cache_alloc_plain(static_cast<slab_cache_record*>(pool->pool_data), flags);
    return pool->alloc(flags, pool->pool_data);
}
inline void source_free(reserve_pool_record* pool, void* element) {
    if (pool->free == reserve_pool_cache_free)
        return cache_object_free(static_cast<slab_cache_record*>(pool->pool_data), element);
    pool->free(element, pool->pool_data);
}

// Takes no lock and does not wait for elements callers still hold, so nobody else may be using the
// pool. It also undoes a half-filled create, since it frees just the current elements that were
// stored. The array goes before the record that points to it.
void free_everything(reserve_pool_record* pool) {
    while (pool->current) pool->free(reserve_pool_take(pool), pool->pool_data);
    object_free(pool->elements);
    object_free(pool);
}

}  // namespace

reserve_pool_record* reserve_pool_create_node(int minimum, reserve_alloc_fn alloc, reserve_free_fn free,
                                              void* pool_data, int node) {
    (void)node;
    if (minimum < 0) return nullptr;
    // Zeroing matters: the fill loop below counts up from current, which is not set anywhere else.
    auto* pool = static_cast<reserve_pool_record*>(sized_alloc(sizeof(reserve_pool_record), alloc_kernel | alloc_zero));
    if (!pool) return nullptr;
    pool->elements = static_cast<void**>(sized_alloc(sizeof(void*) * u32(minimum), alloc_kernel));
    if (!pool->elements) {
        object_free(pool);
        return nullptr;
    }
    spinlock_init(&pool->lock, "reserve_pool");
    wait_head_init(&pool->wait);
    pool->minimum = minimum;
    pool->pool_data = pool_data;
    pool->alloc = alloc;
    pool->free = free;
    while (pool->current < pool->minimum) {
        // Filling uses alloc_kernel rather than the pool flags, and one failure undoes the whole
        // pool, so a pool that is returned starts with its full minimum.
        void* e = alloc(alloc_kernel, pool_data);
        if (!e) {
            free_everything(pool);
            return nullptr;
        }
        reserve_pool_add(pool, e);
    }
    return pool;
}

reserve_pool_record* reserve_pool_create(int minimum, reserve_alloc_fn alloc, reserve_free_fn free, void* pool_data) {
    return reserve_pool_create_node(minimum, alloc, free, pool_data, -1);
}

void reserve_pool_destroy(reserve_pool_record* pool) {
    if (pool) free_everything(pool);
}

void* reserve_pool_alloc_slow(reserve_pool_record* pool, allocation_flags flags) {
    allocation_flags full = flags | pool_no_reserves;
    // If the caller allows neither sleeping nor I/O, this equals full. The loop then goes from an
    // empty reserve straight to returning null, without a second call to the source.
    allocation_flags now = full & ~(alloc_may_sleep | alloc_may_io);
    // The inline path made the first try with `now`.
    for (bool tried = true;; tried = false) {
        if (!tried)
            if (void* e = source_alloc(pool, now)) return e;
        u32 irq = spinlock_acquire_irqsave(&pool->lock);
        if (pool->current > 0) {
            void* e = reserve_pool_take(pool);
            spinlock_release_irqrestore(&pool->lock, irq);
            return e;
        }
        // The stronger flags are held back until the reserve is found empty. Once raised they stay
        // raised, so rounds after a sleep also call the source with them.
        if (now != full) {
            spinlock_release_irqrestore(&pool->lock, irq);
            now = full;
            continue;
        }
        if (!(flags & alloc_may_sleep)) {
            spinlock_release_irqrestore(&pool->lock, irq);
            return nullptr;
        }
        // Queued before the lock goes, so a free between the unlock and the sleep wakes us.
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        // Exclusive, because each element returned to the reserve wakes one sleeper.
        wait_entry_prepare_exclusive(&pool->wait, &w, task_uninterruptible);
        spinlock_release_irqrestore(&pool->lock, irq);
        // The timeout covers memory that becomes available in the backing allocator without any
        // element coming back to this pool, which would wake nobody.
        sleep_timeout(reserve_pool_wait_ticks);
        wait_entry_finish(&pool->wait, &w);
    }
}

void reserve_pool_free_slow(void* element, reserve_pool_record* pool) {
    if (!element) return;
    // The unlocked read is only a hint that spares a full pool the lock; the test repeated under
    // the lock decides.
    if (__atomic_load_n(&pool->current, __ATOMIC_RELAXED) < pool->minimum) {
        u32 irq = spinlock_acquire_irqsave(&pool->lock);
        if (pool->current < pool->minimum) {
            reserve_pool_add(pool, element);
            spinlock_release_irqrestore(&pool->lock, irq);
            wait_queue_wake(&pool->wait, wake_mode_normal, 1, nullptr);
            return;
        }
        spinlock_release_irqrestore(&pool->lock, irq);
    }
    source_free(pool, element);
}

// Returns 0 or -enomem, the latter only when the larger pointer array cannot be allocated. Unlike
// create, it does not accept a minimum of 0.
int reserve_pool_resize(reserve_pool_record* pool, int new_minimum, allocation_flags flags) {
    if (new_minimum <= 0) panic_halt("reserve pool %p: resize to %d", static_cast<void*>(pool), new_minimum);
    u32 irq = spinlock_acquire_irqsave(&pool->lock);
    if (new_minimum <= pool->minimum) {
        while (new_minimum < pool->current) {
            void* e = reserve_pool_take(pool);
            // The lock is dropped around the source's free function, so current may change
            // meanwhile; the loop condition reads it afresh after relocking.
            spinlock_release_irqrestore(&pool->lock, irq);
            pool->free(e, pool->pool_data);
            irq = spinlock_acquire_irqsave(&pool->lock);
        }
        pool->minimum = new_minimum;
        spinlock_release_irqrestore(&pool->lock, irq);
        return 0;
    }
    spinlock_release_irqrestore(&pool->lock, irq);
    // Allocated unlocked because flags may permit sleeping. Another resize can run in that gap,
    // hence the second look at minimum below.
    auto** array = static_cast<void**>(sized_alloc(sizeof(void*) * u32(new_minimum), flags));
    if (!array) return -enomem;
    irq = spinlock_acquire_irqsave(&pool->lock);
    if (pool->minimum >= new_minimum) {
        spinlock_release_irqrestore(&pool->lock, irq);
        object_free(array);
        return 0;
    }
    // Only the live entries move. Growing from 4 to 8 with 3 elements in reserve copies 3
    // pointers, and the loop below then tries to add 5.
    memcpy(array, pool->elements, sizeof(void*) * u32(pool->current));
    void** old = pool->elements;
    pool->elements = array;
    pool->minimum = new_minimum;
    spinlock_release_irqrestore(&pool->lock, irq);
    object_free(old);
    while (pool->current < pool->minimum) {
        void* e = pool->alloc(flags, pool->pool_data);
        // Still a success: the larger minimum is already in force, and later frees fill the
        // remaining slots.
        if (!e) return 0;
        irq = spinlock_acquire_irqsave(&pool->lock);
        if (pool->current < pool->minimum) {
            reserve_pool_add(pool, e);
            // Null marks the element as stored. If frees filled the pool while the source was
            // being called, it stays set and goes back to the source after the unlock.
            e = nullptr;
        }
        spinlock_release_irqrestore(&pool->lock, irq);
        if (e) pool->free(e, pool->pool_data);
    }
    return 0;
}

void* reserve_pool_cache_alloc(allocation_flags flags, void* cache) {
    return slab_cache_alloc_plain(static_cast<slab_cache_record*>(cache), flags);
}
void reserve_pool_cache_free(void* element, void* cache) {
    cache_object_free(static_cast<slab_cache_record*>(cache), element);
}
// The pool data is the size itself cast to a pointer, so it must not be dereferenced.
void* reserve_pool_block_alloc(allocation_flags flags, void* size) { return sized_alloc(uptr(size), flags); }
void reserve_pool_block_free(void* element, void*) { object_free(element); }
// Elements are page records, not the addresses of the pages' memory. Allocation and free read the
// same order from the pool data, so it must not change while elements are out.
void* reserve_pool_page_alloc(allocation_flags flags, void* order) { return pages_alloc(flags, unsigned(uptr(order))); }
void reserve_pool_page_free(void* element, void* order) {
    pages_free_block(static_cast<page_record*>(element), unsigned(uptr(order)));
}

}  // namespace kern
