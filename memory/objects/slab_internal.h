#pragma once
// Between the allocation paths and cache management of the object allocator.
#include "memory/objects/slab.h"

namespace kern {

// A slab's counters word: objects in use, objects, and whether a CPU holds it (frozen).
constexpr u32 frozen_bit = 0x80000000u;
inline u32 counters_inuse(u32 c) { return c & 0xffff; }
inline u32 counters_objects(u32 c) { return (c >> 16) & 0x7fff; }
inline u32 make_counters(u32 inuse, u32 objects, bool frozen) {
    return inuse | (objects << 16) | (frozen ? frozen_bit : 0);
}
inline void*& free_pointer(const slab_cache_record* s, void* object) {
    return *reinterpret_cast<void**>(static_cast<char*>(object) + s->offset);
}
// Takes an empty slab out of the node's counts and frees its pages (as above).
void slab_discard(slab_cache_record* s, page_record* page);

// Debug caches: set-up of a new slab and its objects, and the checked allocation and free.
void slab_debug_slab_setup(slab_cache_record* s, page_record* page, char* start, u32 objects);
void slab_debug_object_setup(slab_cache_record* s, void* object);
void* slab_debug_alloc(slab_cache_record* s, allocation_flags flags, void* caller);
void slab_debug_free(slab_cache_record* s, page_record* page, void* object, void* caller);

// A new frozen slab with all objects on its free list; interrupts off.
page_record* slab_new_pages(slab_cache_record* s, allocation_flags flags);
// Frees the pages of a slab that has left every list and count (a cache whose frees are
// deferred lets them go after a grace period).
void slab_pages_release(slab_cache_record* s, page_record* page);

}  // namespace kern
