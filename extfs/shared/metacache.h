#pragma once
// A cache of descriptors for metadata blocks that inodes share and find by content (attribute
// blocks): each entry names a (device, block) and a 32-bit hash of the block's contents, so an
// inode needing a block with equal contents finds a candidate to share. Only descriptors, never
// data. Every cache shares one lock, one LRU list of unused entries and one wait queue.
//
//   hold: 0 free, 1..32766 shared holders, 0x8000 exclusive (plus sharers waiting to come in)
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/cache/shrinker.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct block_device_record;
struct slab_cache_record;

constexpr u16 metacache_exclusive = 0x8000;
constexpr u16 metacache_shared_max = 32766;

struct metacache {
    list_node link;
    const char* name;
    u32 count;  // atomic
    u32 max_entries;
    u32 bucket_bits;
    slab_cache_record* entries;
    list_node* block_hash;
    list_node* key_hash;
};

struct metacache_slot {
    list_node lru;  // on the LRU only while unused, else pointing to itself
    metacache* cache;
    u16 hold;
    u16 waiters;
    block_device_record* device;
    u64 block;
    list_node block_link;  // points to itself while not hashed
    list_node key_link;
    u32 key;
};

metacache* metacache_setup(const char* name, u32 bucket_bits);
void metacache_teardown(metacache* cache);
metacache_slot* metacache_slot_new(metacache* cache, allocation_flags flags);
int metacache_slot_add(metacache_slot* slot, block_device_record* device, u64 block, u32 key);
metacache_slot* metacache_slot_acquire(metacache* cache, block_device_record* device, u64 block);
metacache_slot* metacache_key_first(metacache* cache, block_device_record* device, u32 key);
metacache_slot* metacache_key_next(metacache_slot* prev, block_device_record* device, u32 key);
void metacache_slot_unhold(metacache_slot* slot);
void metacache_slot_discard(metacache_slot* slot);
void metacache_device_purge(block_device_record* device);
long metacache_reclaim_cb(shrink_callback_record* shrinker, shrink_request* request);
void metacache_slot_forget(metacache_slot* slot);

// The hold after one holder lets go: the exclusive mark goes and waiting sharers stay.
constexpr u16 metacache_hold_after_release(u16 hold) {
    return (hold & metacache_exclusive) ? u16(hold & ~metacache_exclusive) : u16(hold - 1);
}
static_assert(metacache_hold_after_release(0x8000) == 0 && metacache_hold_after_release(0x8001) == 1 &&
              metacache_hold_after_release(3) == 2);

extern shrink_callback_record metacache_shrinker;

}  // namespace kern
