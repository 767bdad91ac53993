#pragma once
// Huge pages: pools of 2 MB compound pages, the reservations that promise a mapping its pages
// when it is made, the per-mount sub-pools, the huge-page file system and the region paths
// (faults, copy-on-write, unmap, fork copy, pinning, protection change).
//
//   pool: total = persistent + surplus; free pages on the node lists; reserved <= free
//   file (shared mappings): ranges [from, to) of huge indexes already promised, in the
//         mapping's private list
//   private mapping: its own reservation map in the region's private word (bit 0 owner,
//         bit 1 unmapped: its parent took the pages away on copy-on-write)
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "sched/waits/mutex.h"

namespace kern {

struct page_record;
struct inode_record;
struct open_file;
struct text_iterator;
struct tunable_entry;
struct superblock_record;
struct fs_type_record;
struct file_mapping_record;

constexpr u32 huge_pool_order = 9;
constexpr u32 huge_pool_page_size = u32(4096) << huge_pool_order;  // 2 MB
constexpr u32 huge_pool_base_pages = 1u << huge_pool_order;
// Orders the page allocator cannot hand out: such pools are never grown or shrunk through it.
constexpr u32 huge_order_unmanaged = 11;
constexpr int huge_pool_table_size = 2;
constexpr int huge_node_count = 1;

struct huge_pool {
    int next_alloc_node;
    int next_free_node;
    u32 order;
    uptr mask;
    u32 max_pages;
    u32 total, free, reserved, surplus;
    u32 overcommit;
    list_node free_lists[huge_node_count];
    u32 node_total[huge_node_count];
    u32 node_free[huge_node_count];
    u32 node_surplus[huge_node_count];
    char name[32];
};

extern huge_pool huge_pools[huge_pool_table_size];
extern int huge_pool_count;
extern int huge_default_index;
extern spinlock huge_pool_lock;
extern allocation_flags huge_alloc_flags;
inline huge_pool* huge_default_pool() { return &huge_pools[huge_default_index]; }
inline u32 huge_pool_size(const huge_pool* p) { return u32(4096) << p->order; }

// The block allocator behind surplus and fresh pool pages; host tests put one here that fails
// on demand.
using huge_block_alloc_fn = page_record* (*)(allocation_flags flags, unsigned order);
extern huge_block_alloc_fn huge_block_alloc;

// Pool and pages.
void huge_pools_init();
bool page_is_huge(page_record* page);
void huge_page_free(page_record* page);
page_record* huge_pool_page_dequeue(huge_pool* pool, int node);
page_record* huge_surplus_alloc(huge_pool* pool, int node);
int huge_pool_grow_one(huge_pool* pool);
int huge_pool_shrink_one(huge_pool* pool, bool surplus_only);
u32 huge_pool_resize(huge_pool* pool, u32 count);
void huge_page_release_to_allocator(huge_pool* pool, page_record* page);
page_record* huge_node_page_alloc(huge_pool* pool, int node);
huge_pool* huge_pool_for_size(u32 size);
huge_pool* huge_pool_of_page(page_record* page);
int huge_pool_account(huge_pool* pool, s32 delta);
u32 huge_pages_total();  // base pages in all pools
void huge_pages_summary_print(text_iterator* it);
void huge_pages_node_summary_print(text_iterator* it, int node);

// Sub-pools: one per mounted file system; max_pages -1 is unlimited.
struct huge_subpool {
    spinlock lock;
    s32 count;
    s32 max_pages;
    s32 used_pages;
};
huge_subpool* huge_subpool_new(s32 max_pages);
void huge_subpool_put(huge_subpool* spool);
int huge_subpool_get_pages(huge_subpool* spool, s32 n);
void huge_subpool_put_pages(huge_subpool* spool, s32 n);

// Reservation ranges and maps.
struct huge_resv_range {
    list_node link;
    s32 from, to;
};
struct huge_resv_map {
    s32 ref_count;
    list_node ranges;
};
constexpr uptr huge_resv_owner = 0x1;
constexpr uptr huge_resv_unmapped = 0x2;
constexpr uptr huge_resv_flags = 0x3;

s32 huge_resv_range_change(list_node* list, s32 from, s32 to);
void huge_resv_range_add(list_node* list, s32 from, s32 to);
s32 huge_resv_range_truncate(list_node* list, s32 end);
s32 huge_resv_range_count(list_node* list, s32 from, s32 to);
huge_resv_map* huge_resv_map_alloc();
void huge_resv_map_release(huge_resv_map* map);
void huge_resv_map_put(region_record* r);
huge_resv_map* huge_region_resv_map(const region_record* r);
void huge_region_open(region_record* r);
void huge_region_close(region_record* r);
int huge_region_needs_reservation(region_record* r, uptr address);
int huge_reserve_pages(inode_record* inode, s32 from, s32 to, region_record* r, u32 region_flags);
void huge_unreserve_pages(inode_record* inode, s32 offset, s32 freed);
void huge_region_reservations_reset(region_record* r);
page_record* huge_page_pool_take(region_record* r, uptr address, bool avoid_reserve);
extern const region_operation_table huge_region_ops;

// Regions.
extern sleeping_mutex huge_fault_mutex;
u32 huge_page_fault_handle(address_space_record* space, region_record* r, uptr address, u32 flags);
u32 huge_copy_on_write(address_space_record* space, region_record* r, uptr address, u64* entry, u64 old,
                       page_record* cache_page);
void huge_range_unmap_locked(region_record* r, uptr start, uptr end, page_record* ref_page);
void huge_range_unmap(region_record* r, uptr start, uptr end, page_record* ref_page);
int huge_tables_copy_for_fork(address_space_record* child, address_space_record* parent, region_record* r);
long huge_pages_pin(address_space_record* space, region_record* r, page_record** pages, region_record** regions,
                    uptr* position, long* remaining, long index, u32 lookup);
void huge_protection_change(region_record* r, uptr start, uptr end, u64 protection);
void huge_page_clear(page_record* page, uptr address, u32 pages);
void huge_page_copy_user(page_record* fresh, page_record* old, uptr address, region_record* r, u32 pages);
void huge_page_copy(page_record* fresh, page_record* old);
u32 region_page_size(const region_record* r);
u32 region_mmu_page_size(const region_record* r);
u32 huge_region_index(const region_record* r, uptr address);
u64 huge_entry_make(region_record* r, page_record* page, bool writable);
huge_pool* huge_region_pool(const region_record* r);

// The file system: its super-block data holds the pool and the sub-pool of every file.
constexpr u32 huge_fs_magic = 0x958458f6;
struct huge_fs_info {
    huge_pool* pool;
    huge_subpool* spool;
    u32 max_inodes;   // 0: unlimited
    u32 free_inodes;
    spinlock stat_lock;
};
extern fs_type_record huge_fs_type;
huge_fs_info* huge_fs_info_of(superblock_record* sb);
huge_pool* huge_inode_pool(inode_record* inode);
huge_subpool* huge_inode_subpool(inode_record* inode);
bool huge_file_is(const open_file* file);
inode_record* huge_file_inode(const open_file* file);
// An unlinked file of the internal mount for an anonymous huge mapping of `size` bytes.
open_file* huge_file_setup(const char* name, u32 size, u32 region_flags);
// Host tests: the internal mount goes with its superblock; the next use mounts it again.
void huge_internal_forget();
// Mount options: 0 or -22 (host fuzzing reaches it).
struct huge_fs_options {
    s64 size_bytes;   // -1: no limit
    s32 size_percent; // -1: not given as a percentage
    u32 max_inodes;
    u16 mode;
    u32 owner, group;
};
int huge_fs_options_parse(char* text, huge_fs_options* out);
// Truncation: pages at and past `size` bytes leave the file and every mapping.
int huge_file_truncate(inode_record* inode, s64 size);

// Tunables and attribute files.
extern tunable_entry huge_total_setting_entry, huge_overcommit_setting_entry, huge_movable_setting_entry;
int huge_total_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int huge_overcommit_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
int huge_movable_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);
extern int huge_treat_movable;
struct kernel_object;
int huge_pool_files_publish(kernel_object* mm_dir);
long huge_attr_total_store_pool(huge_pool* pool, int node, const char* text, size_t count);
long huge_attr_overcommit_store_pool(huge_pool* pool, const char* text, size_t count);

}  // namespace kern
