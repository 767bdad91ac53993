#pragma once
// Page references and the five LRU lists of a zone. Pages enter and move between the lists
// through small per-CPU batches, applied fourteen at a time so the zone's LRU lock stays cold;
// only removal at free time and the unevictable list are immediate.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct file_mapping_record;
struct page_record;
struct work_item;
struct zone_record;

enum lru_list_index : int {
    lru_inactive_anon = 0,
    lru_active_anon = 1,
    lru_inactive_file = 2,
    lru_active_file = 3,
    lru_unevictable = 4,
    lru_list_count = 5,
};

constexpr u32 page_batch_capacity = 14;

struct page_batch {
    u32 count;
    u32 cold;
    page_record* pages[page_batch_capacity];
};

// File pages have base list 2, swap-backed ones 0.
int page_lru_base(const page_record* page);
// The list a page on the LRU is on, from its marks.
int page_lru_list(const page_record* page);

void page_lru_remove_at_free(page_record* page);
void page_release_array(page_record** pages, u32 count, bool cold);
void page_list_release(list_node* list);

void lru_add_deferred(page_record* page, int list);
void lru_add_page_fresh(page_record* page, int list);
// lru_add_page_fresh for a run of pages the caller holds (a read-ahead window's): straight onto
// the list under one hold of the LRU lock per zone, with no per-CPU batch between.
void lru_add_fresh_run(page_record* const* pages, u32 n, int list);
void lru_add_unevictable(page_record* page);
void page_activate(page_record* page);
// Two accesses move an inactive page to the active list.
void page_record_access(page_record* page);
void page_rotate_reclaimable(page_record* page);
void page_deactivate(page_record* page);

void lru_drain_cpu(int cpu);
void lru_drain_this_cpu();
// The per-CPU work of lru_drain_all_cpus: drains the running CPU's batches.
void lru_drain_work(work_item* work);
int lru_drain_all_cpus();
// Empties every CPU's batches without touching their pages: only for a node being rebuilt
// from nothing (test fixtures), whose old pages no longer exist.
void lru_batches_forget();
void page_batch_release(page_batch* batch);
// Fills the batch with up to n cached pages of the mapping from index start (each with a
// reference); the count, also stored in the batch.
u32 page_batch_lookup(page_batch* batch, file_mapping_record* mapping, u32 start, u32 n);
// The same for pages carrying the tag; *index moves past the last page found.
u32 page_batch_lookup_tagged(page_batch* batch, file_mapping_record* mapping, u32* index, u32 tag, u32 n);

// Pages that may have become evictable again (their file was unlocked) leave the unevictable
// list for their own one.
void unevictable_pages_recheck(page_record** pages, u32 count);

// Moves between lists under the zone's LRU lock, keeping the zone statistics.
void lru_link(zone_record* z, page_record* page, int list, bool tail);
void lru_unlink(zone_record* z, page_record* page, int list);

}  // namespace kern
