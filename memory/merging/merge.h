#pragma once
// Identical-page merging: a scanner thread visits the anonymous pages of regions marked
// mergeable, and maps every copy of a page content to one shared, write-protected page; a
// write breaks the sharing through the ordinary copy-on-write fault.
//
//   stable tree   (by content)  node --items--> item -> item      one node per shared page
//   unstable tree (by content)  items whose page kept its checksum since the last visit,
//                               rebuilt on every full scan
//   scan list     head <-> slot <-> slot     one slot per registered space, items by address
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"

namespace kern {

struct address_space_record;
struct anon_region_record;
struct kernel_object;
struct page_record;
struct region_record;

struct merge_tree_node;

struct merge_item {
    merge_item* next;              // of the same space, by address
    anon_region_record* anon;      // root held while the page is merged
    address_space_record* space;
    uptr address;                  // page address | merge_item_* flags
    u32 old_checksum;
    union {
        rbtree_node tree_node;     // unstable tree
        struct {
            merge_tree_node* node;
            list_node node_link;
        } stable;
    };
};

constexpr uptr merge_item_scan_mask = 0xff;   // low byte of the scan number at unstable insertion
constexpr uptr merge_item_unstable = 0x100;
constexpr uptr merge_item_stable = 0x200;
constexpr uptr merge_item_flags = 0xfff;
inline uptr merge_item_page_address(const merge_item* i) { return i->address & ~merge_item_flags; }

struct merge_tree_node {
    rbtree_node tree_node;
    list_node items;
    u32 frame;
};

struct merge_space_slot {
    merge_space_slot* hash_next;
    merge_space_slot** hash_back;
    list_node scan_link;
    merge_item* items;
    address_space_record* space;
};

struct merge_scan_cursor {
    merge_space_slot* slot;
    uptr address;
    merge_item** item_link;
    u32 scan_number;
};

// A shared page's owner word: its node with the low bits 3.
constexpr uptr page_owner_merged = 3;
inline bool page_is_merged(const page_record* p);
// The address-space flag of a registered space.
constexpr u32 space_flag_mergeable = 1u << 16;
constexpr u32 merge_region_excluded = 0xb2cc4488u;
constexpr u32 merge_hash_buckets = 1024;
inline u32 merge_hash_bucket(const address_space_record* space) {
    return u32(uptr(space) * 0x9e370001u) >> 22;
}

constexpr u32 merge_run_stop = 0, merge_run_merge = 1, merge_run_unmerge = 2;

struct merge_counters {
    u32 items;
    u32 shared;
    u32 sharing;
    u32 unshared;
};

extern merge_counters merge_stats;
extern merge_scan_cursor merge_cursor;
extern merge_space_slot merge_scan_head;
extern u32 merge_run_mode;
extern u32 merge_pages_per_batch;
extern u32 merge_sleep_ms;
extern sleeping_mutex merge_scan_mutex;
extern spinlock merge_list_lock;
extern wait_head_record merge_scan_wait;
extern rbtree_root merge_stable_root;
extern rbtree_root merge_unstable_root;
// Empties the per-CPU LRU batches before a full scan (tests without work queues put in their own).
extern int (*merge_batches_drain)();

// Object caches of slots, items and nodes (0 or -12).
int merge_caches_init();

// Advice 12 (mergeable) and 13 (unmergeable) for [start, end) of the region: 0 or an error;
// *flags is the region's new flag word.
int merge_advice(region_record* r, uptr start, uptr end, int advice, u32* flags);
int merge_space_register(address_space_record* space);
void merge_space_unregister(address_space_record* space);
int merge_unmerge_range(region_record* r, uptr start, uptr end);
int merge_break_one(region_record* r, uptr address);

// Reverse-mapping walks of a shared page.
int merge_page_references(page_record* page, const void* group, u32* region_flags);
int merge_page_unmap(page_record* page, u32 flags);

// The scanner's work.
void merge_scan_batch(u32 pages);
void merge_compare_and_merge(page_record* page, merge_item* item);
int merge_page_into(merge_item* item, page_record* page, page_record* shared);
page_record* merge_node_page_get(merge_tree_node* node);
void merge_node_append(merge_item* item, merge_tree_node* node);
void merge_item_untree(merge_item* item);
void merge_break_item(merge_item* item);
void merge_items_trim(merge_item** position);
// The next item to look at with its page (a reference held), or null.
merge_item* merge_scan_next(page_record** page);
int merge_unmerge_all();
// The content checksum a visit compares.
u32 merge_page_checksum(page_record* page);
int merge_pages_compare(page_record* a, page_record* b);

// The settings and counters as the attribute files show them.
long merge_run_mode_store(const char* text, size_t count);
long merge_u32_setting_store(u32* setting, const char* text, size_t count);
u32 merge_volatile_count();
int merge_files_publish(kernel_object* kernel_dir);
int merge_thread_start();
int merge_scan_thread(void*);

}  // namespace kern

#include "memory/pages/page_record.h"

namespace kern {
inline bool page_is_merged(const page_record* p) {
    return (uptr(__atomic_load_n(&p->owner, __ATOMIC_ACQUIRE)) & 3) == page_owner_merged;
}
inline merge_tree_node* page_merge_node(const page_record* p) {
    return reinterpret_cast<merge_tree_node*>(uptr(__atomic_load_n(&p->owner, __ATOMIC_ACQUIRE)) & ~uptr(3));
}
}  // namespace kern
