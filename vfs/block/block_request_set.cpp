// Request sets: where block requests and their vector arrays come from. Each set has its own
// reserve of request objects and of largest-class vector arrays, so that a writer freeing
// memory can always build the request that frees it; sets whose objects have the same size
// share one object cache.
//
//   object of a set:  [ front area (owner's) | block_request | 4 inline vectors ]
//                                              ^ the request handed out
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/reserve_pool.h"
#include "memory/objects/slab.h"
#include "memory/pages/page_alloc.h"
#include "sched/waits/mutex.h"
#include "vfs/block/block_request.h"

namespace kern {

namespace {

struct request_object {
    block_request r;
    block_vector inline_vectors[blockreq_inline_vectors];
};

struct blockreq_cache_slot {
    slab_cache_record* cache;
    u32 users;
    u32 size;
    char name[8];
};

// The slot array starts empty and doubles when full; a slot whose users went to 0 is free.
sleeping_mutex slots_mutex = SLEEPING_MUTEX_INIT(slots_mutex);
blockreq_cache_slot* blockreq_cache_slots;
u32 slot_count;
u32 slot_capacity;

struct blockreq_vector_class {
    u32 capacity;
    const char* name;
    slab_cache_record* cache;
};
blockreq_vector_class blockreq_vector_classes[6] = {
    {1, "breq-vec-1", nullptr},   {4, "breq-vec-4", nullptr},     {16, "breq-vec-16", nullptr},
    {64, "breq-vec-64", nullptr}, {128, "breq-vec-128", nullptr}, {256, "breq-vec-256", nullptr},
};
constexpr u32 largest_class = 5;

blockreq_set* default_set;
constexpr int default_pool_size = 8;

// Made once, under the slot mutex, before the first set takes arrays from them.
bool vector_classes_ready() {
    for (blockreq_vector_class& c : blockreq_vector_classes) {
        if (c.cache)
            continue;
        c.cache = slab_cache_create(c.name, c.capacity * sizeof(block_vector), 0, slab_hwcache_align, nullptr);
        if (!c.cache)
            return false;
    }
    return true;
}

// The slot of a cache of `size`-byte objects, its use counted; null when none can be made.
blockreq_cache_slot* slot_take(u32 size) {
    blockreq_cache_slot* free_slot = nullptr;
    for (u32 i = 0; i < slot_count; ++i) {
        blockreq_cache_slot* s = &blockreq_cache_slots[i];
        if (s->users && s->size == size) {
            s->users++;
            return s;
        }
        if (!s->users && !free_slot)
            free_slot = s;
    }
    if (!free_slot) {
        if (slot_count == slot_capacity) {
            u32 capacity = slot_capacity ? slot_capacity * 2 : 4;
            void* grown = memory_reallocate(blockreq_cache_slots, capacity * sizeof(blockreq_cache_slot), alloc_kernel);
            if (!grown)
                return nullptr;
            blockreq_cache_slots = static_cast<blockreq_cache_slot*>(grown);
            slot_capacity = capacity;
        }
        free_slot = &blockreq_cache_slots[slot_count++];
        *free_slot = {};
    }
    u32 index = u32(free_slot - blockreq_cache_slots);
    snprintf(free_slot->name, sizeof free_slot->name, "breq-%u", index);
    free_slot->cache = slab_cache_create(free_slot->name, size, 0, slab_hwcache_align, nullptr);
    if (!free_slot->cache)
        return nullptr;
    free_slot->size = size;
    free_slot->users = 1;
    log_printf(KERN_INFO "block requests: cache %s in slot %u\n", free_slot->name, index);
    return free_slot;
}

void slot_put_locked(slab_cache_record* cache) {
    for (u32 i = 0; i < slot_count; ++i) {
        blockreq_cache_slot* s = &blockreq_cache_slots[i];
        if (s->cache != cache)
            continue;
        if (s->users == 0) {
            log_printf(KERN_WARNING "block requests: slot %u released twice\n", i);
            return;
        }
        if (--s->users == 0) {
            slab_cache_destroy(s->cache);
            s->cache = nullptr;
        }
        return;
    }
    log_printf(KERN_WARNING "block requests: no slot for a set's cache\n");
}

void slot_put(slab_cache_record* cache) {
    mutex_acquire(&slots_mutex);
    slot_put_locked(cache);
    mutex_release(&slots_mutex);
}

void* object_of(blockreq_set* set, block_request* r) { return reinterpret_cast<char*>(r) - set->front; }

void default_destructor(block_request* r) { blockreq_set_release(blockreq_default_set_get(), r); }

}  // namespace

blockreq_set* blockreq_set_create(int pool_size, u32 front) {
    auto* set = static_cast<blockreq_set*>(sized_alloc(sizeof(blockreq_set), alloc_kernel | alloc_zero));
    if (!set)
        return nullptr;
    set->front = front;
    mutex_acquire(&slots_mutex);
    blockreq_cache_slot* slot = vector_classes_ready() ? slot_take(front + sizeof(request_object)) : nullptr;
    if (slot)
        set->cache = slot->cache;
    mutex_release(&slots_mutex);
    if (!slot) {
        object_free(set);
        return nullptr;
    }
    set->request_pool = reserve_pool_create(pool_size, reserve_pool_cache_alloc, reserve_pool_cache_free, set->cache);
    if (set->request_pool)
        set->vector_pool = reserve_pool_create(pool_size, reserve_pool_cache_alloc, reserve_pool_cache_free,
                                               blockreq_vector_classes[largest_class].cache);
    if (!set->vector_pool) {
        blockreq_set_free(set);
        return nullptr;
    }
    return set;
}

void blockreq_set_free(blockreq_set* set) {
    if (set->vector_pool)
        reserve_pool_destroy(set->vector_pool);
    if (set->request_pool)
        reserve_pool_destroy(set->request_pool);
    slot_put(set->cache);
    object_free(set);
}

blockreq_set* blockreq_default_set_get() {
    blockreq_set* s = __atomic_load_n(&default_set, __ATOMIC_ACQUIRE);
    if (s)
        return s;
    // Made outside any lock (it sleeps); of two racing makers the first one's stays.
    s = blockreq_set_create(default_pool_size, 0);
    if (!s)
        return nullptr;
    blockreq_set* none = nullptr;
    if (!__atomic_compare_exchange_n(&default_set, &none, s, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        blockreq_set_free(s);
        return none;
    }
    return s;
}

#if KERN_HOST
void blockreq_sets_forget() {
    // A test's fresh memory node: every cache and pool of the last one is gone with it.
    default_set = nullptr;
    blockreq_cache_slots = nullptr;
    slot_count = slot_capacity = 0;
    for (blockreq_vector_class& c : blockreq_vector_classes)
        c.cache = nullptr;
}
#endif

block_request* blockreq_alloc_from_set(allocation_flags flags, u32 n, blockreq_set* set) {
    if (n > blockreq_set_max_vectors)
        return nullptr;
    void* object = reserve_pool_alloc(set->request_pool, flags);
    if (!object)
        return nullptr;
    auto* o = reinterpret_cast<request_object*>(static_cast<char*>(object) + set->front);
    block_request* r = &o->r;
    blockreq_init(r);
    u32 cls = br_class_none;
    if (n > 0) {
        r->vectors = o->inline_vectors;
        r->max_vectors = blockreq_inline_vectors;
    }
    if (n > blockreq_inline_vectors) {
        blockreq_class_capacity(n, &cls);
        block_vector* v = nullptr;
        if (cls < largest_class) {
            allocation_flags first =
                (flags & ~(alloc_may_sleep | alloc_may_io)) | alloc_no_reserves | alloc_no_retry | alloc_no_warn;
            v = static_cast<block_vector*>(slab_cache_alloc_plain(blockreq_vector_classes[cls].cache, first));
        }
        if (!v && (cls == largest_class || (flags & alloc_may_sleep))) {
            // The reserve's arrays are of the largest class: whatever was asked, that is held.
            cls = largest_class;
            v = static_cast<block_vector*>(reserve_pool_alloc(set->vector_pool, flags));
        }
        if (!v) {
            reserve_pool_free(object, set->request_pool);
            return nullptr;
        }
        r->vectors = v;
        r->max_vectors = blockreq_vector_classes[cls].capacity;
    }
    r->flags |= cls << br_class_shift;
    return r;
}

void blockreq_set_release(blockreq_set* set, block_request* r) {
    u32 cls = blockreq_class(r);
    if (cls == largest_class)
        reserve_pool_free(r->vectors, set->vector_pool);
    else if (cls < largest_class)
        cache_object_free(blockreq_vector_classes[cls].cache, r->vectors);
    else if (cls != br_class_none)
        panic_halt("block request: vector class %u\n", cls);
    reserve_pool_free(object_of(set, r), set->request_pool);
}

block_request* blockreq_alloc(allocation_flags flags, u32 n) {
    blockreq_set* set = blockreq_default_set_get();
    block_request* r = set ? blockreq_alloc_from_set(flags, n, set) : nullptr;
    if (r)
        r->destructor = default_destructor;
    return r;
}

namespace {
int blockreq_sets_init() { return blockreq_default_set_get() ? 0 : -enomem; }
}  // namespace
KERN_INIT_CALL(blockreq_sets_init);

}  // namespace kern
