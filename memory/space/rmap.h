#pragma once
// The way back from a page to the entries that map it. Anonymous pages point at an
// anon_region_record (owner word = record + 1); every region that may map pages of a record
// is linked to it through an anon_chain_record. Records made by fork share their root's mutex.
//
//   region A --chain--> [link] --record--> anon record R (root R)
//   region A' (fork) --> [link] --> R          and --> [link] --> R' (root R)
//
// File pages are found through the file mapping's index of regions (memory/cache/file_index.h).
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct page_record;
struct region_record;
struct address_space_record;
struct file_mapping_record;

struct anon_region_record {
    anon_region_record* root;
    sleeping_mutex mutex;
    s32 ref_count;
    list_node chain_list;
};

struct anon_chain_record {
    region_record* region;
    anon_region_record* anon;
    list_node region_link;   // in the region's chain list, newest first
    list_node record_link;   // in the record's chain list, newest last
};

// Records.
int anon_region_prepare(region_record* r);
int anon_region_clone(region_record* dst, region_record* src);
int anon_region_fork(region_record* child, region_record* parent);
void anon_region_unlink(region_record* r);
void anon_links_move_to_tail(region_record* r);
void anon_record_put_final(anon_region_record* a);
anon_region_record* anon_record_lock_for_page(page_record* page);
// The page's record with a reference taken, or null (drop it with anon_record_put).
anon_region_record* anon_record_get(page_record* page);
void anon_record_put(anon_region_record* a);
void anon_record_unlock(anon_region_record* a);

// Per-page mapping counts (map count is -1 based: -1 unmapped, 0 one mapping).
void anon_rmap_add_new(page_record* page, region_record* r, uptr address);
void anon_rmap_add(page_record* page, region_record* r, uptr address);
void anon_rmap_move(page_record* page, region_record* r, uptr address);
void file_rmap_add(page_record* page);
void rmap_remove(page_record* page);

// Walks.
constexpr u32 huge_page_order = 9;  // a huge page is 2 MB: 512 small pages
// Where a region maps a page by the index alone (no ownership check): address or -14.
long page_address_in_region_raw(page_record* page, region_record* r);
long page_address_in_region(page_record* page, region_record* r);  // address or -14
// With the space's table lock held on success.
u64* page_entry_find_locked(page_record* page, address_space_record* space, uptr address, bool sync);
int page_mapped_in_region(page_record* page, region_record* r);
bool region_is_temporary_stack(const region_record* r);

// Live records, for tests.
extern s32 anon_records_live;
extern s32 anon_links_live;

}  // namespace kern

namespace kern {

// Results of the unmap walks and their flags.
constexpr int unmap_done = 0;
constexpr int unmap_again = 1;
constexpr int unmap_failed = 2;
constexpr int unmap_locked = 3;
constexpr u32 unmap_action_unmap = 0;
constexpr u32 unmap_action_unlock_walk = 2;
constexpr u32 unmap_ignore_locked = 0x100;
constexpr u32 unmap_ignore_access = 0x200;

int page_referenced(page_record* page, bool locked, void* memory_group, u32* region_flags);
// Tests and clears the accessed bit of one mapping: 1 when it was set; lowers *budget.
int page_referenced_one(page_record* page, region_record* r, uptr address, int* budget, u32* flags);
int page_write_protect_all(page_record* page);
int page_unmap_one(page_record* page, region_record* r, uptr address, u32 flags);
int page_unmap_anon(page_record* page, u32 flags);
int page_unmap_all(page_record* page, u32 flags);
int page_unmap(page_record* page, u32 flags);
int page_unlock_walk(page_record* page);

}  // namespace kern
