#pragma once
// Radix tree from an unsigned long index to a pointer. Each node resolves 6 bits of the index
// (64 slots); the top node's shift says how many index bits lie below it, so a tree of height
// h covers indexes below 2^(6h). Every slot carries three tag bits; a node's tag bit for a slot
// says that some entry below that slot carries the tag.
//
//   root ─> [shift 6] ─slot 1─> [shift 0] ─slot 5─> item at index 1*64 + 5 = 69
//
// Lookups take no lock: nodes and entries are published with release stores, and a node
// unlinked from the tree must stay readable until readers are done with it (node_free is the
// one place to defer that). Insertion, deletion and tagging hold the owner's lock.
//
// Entries must have bit 0 clear (bit 0 marks retry entries for lock-free readers); a value
// entry, which is not a pointer, has the low bits 10 (radix_value_entry).
#include "base/types.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

constexpr u32 radix_map_shift = 6;
constexpr u32 radix_map_size = 1u << radix_map_shift;
constexpr u32 radix_map_mask = radix_map_size - 1;
constexpr u32 radix_tag_count = 3;
constexpr u32 radix_tag_words = radix_map_size / 32;
constexpr u32 radix_max_path = (sizeof(unsigned long) * 8 + radix_map_shift - 1) / radix_map_shift;
// Growing the tree to full height and filling a path below its new top.
constexpr u32 radix_preload_count = radix_max_path * 2 - 1;

struct radix_node {
    u8 shift;   // index bits below this node: 0 for the nodes that hold the entries
    u8 offset;  // slot in the parent
    u16 count;  // non-empty slots
    radix_node* parent;
    void* slots[radix_map_size];
    u32 tags[radix_tag_count][radix_tag_words];
    rcu_callback_head free_link;  // a node leaves the tree and is freed after its readers
};

struct radix_root {
    radix_node* node;
    allocation_flags flags;  // for nodes allocated during insertion
};

#define KERN_RADIX_ROOT(alloc_flags) {nullptr, (alloc_flags)}

inline void radix_root_init(radix_root* root, allocation_flags flags) {
    root->node = nullptr;
    root->flags = flags;
}
inline bool radix_empty(const radix_root* root) { return __atomic_load_n(&root->node, __ATOMIC_ACQUIRE) == nullptr; }

inline void* radix_value_entry(unsigned long v) { return reinterpret_cast<void*>((v << 2) | 2); }
inline bool radix_is_value_entry(const void* e) { return (reinterpret_cast<uptr>(e) & 3) == 2; }
inline unsigned long radix_value_of(const void* e) { return reinterpret_cast<uptr>(e) >> 2; }
inline bool radix_is_retry_entry(const void* e) { return reinterpret_cast<uptr>(e) & 1; }

// 0; -17 when the index holds an entry; -12 no memory; -22 for a null entry or one with bit 0.
int radix_insert(radix_root* root, unsigned long index, void* item);
// The entry removed, or null.
void* radix_delete(radix_root* root, unsigned long index);
void* radix_lookup(const radix_root* root, unsigned long index);
// The slot holding the entry, for replacing it under the lock; null when there is none.
void** radix_lookup_slot(const radix_root* root, unsigned long index);
// Replaces the entry in a slot found by radix_lookup_slot (tags are kept).
inline void radix_slot_replace(void** slot, void* item) { __atomic_store_n(slot, item, __ATOMIC_RELEASE); }

// Tags: set and clear return the entry (null when the index has none, and nothing changes).
void* radix_tag_set(radix_root* root, unsigned long index, u32 tag);
void* radix_tag_clear(radix_root* root, unsigned long index, u32 tag);
bool radix_tag_get(const radix_root* root, unsigned long index, u32 tag);
// Some entry of the tree carries the tag.
bool radix_tagged(const radix_root* root, u32 tag);

// Entries with index >= first, in index order, at most max of them: the count stored. With
// `indexes` non-null the index of each result goes there too.
u32 radix_gang_lookup(const radix_root* root, void** results, unsigned long* indexes,
                      unsigned long first, u32 max);
// As radix_gang_lookup, over the entries that carry the tag.
u32 radix_gang_lookup_tag(const radix_root* root, void** results, unsigned long* indexes,
                          unsigned long first, u32 max, u32 tag);
// Tag changes within the bottom node that holds `base` (a multiple of radix_map_size): bit i of
// on[t] gives entry base + i tag t, bit i of off[t] takes it away (on wins where both are set).
// Slots without an entry are left as they are. The upper nodes follow in one pass. False when
// no bottom node holds base. The caller holds the tree lock.
bool radix_leaf_tags_change(radix_root* root, unsigned long base, const u64 on[radix_tag_count],
                            const u64 off[radix_tag_count]);
// As the two above, giving the slots the entries were read from (each slot's current content
// is the caller's to read again); tag radix_tag_count means every entry.
u32 radix_gang_lookup_slots(const radix_root* root, void** slots[], unsigned long* indexes, unsigned long first,
                            u32 max, u32 tag);
// Sets tag `to` on up to max entries in [first, last] that carry tag `from`, in index order;
// returns how many were tagged and leaves *first one past the last entry looked at (or past
// last). The caller holds the tree lock and calls again while the result equals max.
u32 radix_range_tag_copy(radix_root* root, unsigned long* first, unsigned long last, u32 max,
                         u32 from, u32 to);

// The first index at or after `index` (at or before, for prev) without an entry, looking at
// most max_scan indexes; an index outside that window when every one is taken.
// The first index in [first, last] that holds an entry, into *at; false when none does.
bool radix_next_present(const radix_root* root, unsigned long first, unsigned long last, unsigned long* at);
unsigned long radix_next_hole(const radix_root* root, unsigned long index, unsigned long max_scan);
unsigned long radix_prev_hole(const radix_root* root, unsigned long index, unsigned long max_scan);

// Fills this CPU's reserve of nodes so that one insertion cannot fail for memory. On success
// (0) preemption stays off until radix_preload_end; on -12 it is back on.
int radix_preload(allocation_flags flags);
void radix_preload_end();
// Frees this CPU's reserve (a CPU going away, or a test wanting a known state).
void radix_preload_drain();
// Empties every CPU's reserve without freeing its nodes: only for memory being rebuilt from
// nothing (test fixtures), whose allocator hands those nodes' bytes out afresh.
void radix_preload_forget();


}  // namespace kern
