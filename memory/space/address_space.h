#pragma once
// User address spaces: the address-space record, its regions (page-aligned ranges with one
// set of access flags and one backing each) and the operations on the region set.
//
//   address_space_record --first_region--> r0 <-> r1 <-> r2      ordered list
//                        --region_tree---> red-black tree of the same regions by address
//                        --find_cache----> last region region_find returned
#include "base/lib/list.h"
#include "base/lib/pstree.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/rwsem.h"
#include "x86/task/ldt.h"

namespace kern {

struct open_file;
struct page_record;
struct region_record;
struct task_record;
struct anon_region_record;
struct address_space_record;

constexpr uptr user_space_end = 0xc0000000u;
constexpr uptr mmap_legacy_base = 0x40000000u;
constexpr u32 user_page = 4096;
inline uptr page_round_up(uptr a) { return (a + user_page - 1) & ~uptr(user_page - 1); }
inline uptr page_round_down(uptr a) { return a & ~uptr(user_page - 1); }

// Region flag bits.
enum : u32 {
    rf_read = 0x1,
    rf_write = 0x2,
    rf_exec = 0x4,
    rf_shared = 0x8,
    rf_may_read = 0x10,
    rf_may_write = 0x20,
    rf_may_exec = 0x40,
    rf_may_share = 0x80,
    rf_grows_down = 0x100,
    rf_raw_frames = 0x400,
    rf_deny_write = 0x800,
    rf_executable = 0x1000,
    rf_locked = 0x2000,
    rf_io = 0x4000,
    rf_sequential = 0x8000,
    rf_random = 0x10000,
    rf_dont_copy = 0x20000,
    rf_dont_expand = 0x40000,
    rf_reserved = 0x80000,
    rf_accounted = 0x100000,
    rf_no_reserve = 0x200000,
    rf_huge = 0x400000,
    rf_nonlinear = 0x800000,
    rf_driver_pages = 0x2000000,
    rf_dont_dump = 0x4000000,
    rf_may_nonlinear = 0x8000000,
    rf_mixed = 0x10000000,
    rf_frame_remap = 0x40000000,
    rf_mergeable = 0x80000000u,
};
constexpr u32 rf_special = rf_raw_frames | rf_io | rf_dont_expand | rf_reserved;  // 0xc4400
static_assert(rf_special == 0xc4400);

// What a region's fault operation is asked (fault flags and result bits are memory/space/fault.h's).
struct fault_request {
    u32 flags;
    u32 page_offset;
    uptr address;
    page_record* page;
};

struct region_operation_table {
    void (*open)(region_record* r);
    void (*close)(region_record* r);
    u32 (*fault)(region_record* r, fault_request* req);
    u32 (*page_becomes_writable)(region_record* r, fault_request* req);
    int (*remote_access)(region_record* r, uptr address, void* buffer, int length, int write);
};

// Placement: an address for a new mapping, or a negative error.
using placement_fn = long (*)(address_space_record* space, open_file* file, uptr address, u32 length,
                              u32 page_offset, u32 flags);
using unmap_hint_fn = void (*)(address_space_record* space, uptr freed);

constexpr int resident_file = 0;
constexpr int resident_anon = 1;
constexpr int resident_swap = 2;

// Core-dump filter bits of the flag word: anonymous private and shared memory, private and
// shared file mappings, the first page of ELF images, private and shared huge pages.
constexpr u32 dump_anon_private = 0x4, dump_anon_shared = 0x8, dump_file_private = 0x10, dump_file_shared = 0x20,
              dump_elf_headers = 0x40, dump_huge_private = 0x80, dump_huge_shared = 0x100;
constexpr u32 space_dump_filter_default = dump_anon_private | dump_anon_shared | dump_elf_headers | dump_huge_private;

struct address_space_record {
    region_record* first_region;
    rbtree_root region_tree;
    region_record* find_cache;
    placement_fn placement;
    unmap_hint_fn unmap_hint;
    uptr mmap_base;
    u32 unused0;
    u32 cached_hole_size;
    uptr free_area_hint;
    u64* top_table;
    s32 user_count;
    s32 structural_count;
    s32 region_count;
    spinlock table_lock;
    rw_semaphore_record region_sem;
    list_node swap_link;
    u32 hiwater_resident;
    u32 hiwater_total;
    u32 total_pages;
    u32 locked_pages;
    u32 unused1;
    u32 shared_pages;
    u32 exec_pages;
    u32 stack_pages;
    u32 reserved_pages;
    u32 default_flags;
    s32 table_pages;
    uptr code_start, code_end, data_start, data_end;
    uptr break_start, break_end, stack_start;
    uptr arg_start, arg_end, env_start, env_end;
    u32 saved_auxv[44];   // the auxiliary vector the program was started with (22 pairs)
    s32 resident[3];
    u32 cpu_mask;
    ldt_context ldt;   // the processor layer's local descriptor table
    u32 flags;
    task_record* owner;
    open_file* exe_file;
    u32 exe_map_count;
    uptr vdso_base;   // the processor layer's shared object in this space (0: none)
    const struct exec_format* format;  // the executable format that built the image
    void* core_state;   // the running core dump's record (region semaphore), or null
};

// The file index node of a region. In the index's priority search tree the first region of a
// page interval is a member (tree node); later regions of the same interval are its siblings,
// on a list whose first entry and the member point at each other through their head words. A
// sibling, or a region on the nonlinear list, has a null parent word.
struct region_index_node {
    union {
        pstree_node tree;
        struct {
            list_node link;
            void* parent;
        } list;
    };
    region_record* head;
};
static_assert(sizeof(region_index_node) == 16);

struct region_record {
    address_space_record* owner;
    uptr start;
    uptr end;
    region_record* next;
    region_record* prev;
    u64 protection;
    u32 flags;
    rbtree_node tree_node;
    region_index_node index_node;
    list_node chain_list;
    anon_region_record* anon;
    const region_operation_table* ops;
    u32 page_offset;
    open_file* file;
    uptr private_word;
};

inline u32 region_pages(const region_record* r) { return u32((r->end - r->start) / user_page); }
inline u32 region_linear_index(const region_record* r, uptr address) {
    return u32((address - r->start) / user_page) + r->page_offset;
}

extern const u64 region_protection_table[16];
extern s32 region_count_limit;
extern uptr mmap_min_address;

// Records.
void address_space_init(address_space_record* space);
region_record* region_record_alloc();           // zeroed, chain list empty; null on failure
void region_record_free(region_record* r);

// Lookup.
region_record* region_find(address_space_record* space, uptr address);
region_record* region_find_with_prev(address_space_record* space, uptr address, region_record** prev);
u64 region_page_protection(u32 flags);

// Where a new region starting at `address` goes: the link slot and parent in the tree and the
// region that would precede it; returns the first region ending above the address.
struct region_position {
    rbtree_node** link;
    rbtree_node* parent;
    region_record* prev;
};
region_record* region_position_find(address_space_record* space, uptr address, region_position* pos);

// Linking (region semaphore held for write).
void region_list_link(address_space_record* space, region_record* r, region_record* prev, rbtree_node* parent);
void region_tree_link(address_space_record* space, region_record* r, rbtree_node** link, rbtree_node* parent);
void region_link(address_space_record* space, region_record* r, const region_position* pos);
int region_insert(address_space_record* space, region_record* r);
void region_unlink(address_space_record* space, region_record* r);  // list, tree and count

// Shape changes.
int region_adjust(region_record* r, uptr start, uptr end, u32 page_offset, region_record* insert);
int region_split(address_space_record* space, region_record* r, uptr address, bool new_below);
int region_split_checked(address_space_record* space, region_record* r, uptr address, bool new_below);
region_record* region_merge(address_space_record* space, region_record* prev, uptr start, uptr end,
                            u32 flags, anon_region_record* anon, open_file* file, u32 page_offset);
bool region_can_merge_before(region_record* r, u32 flags, anon_region_record* anon, open_file* file,
                             u32 page_offset);
anon_region_record* anon_record_reusable(region_record* old, region_record* a, region_record* b);
anon_region_record* anon_record_find_mergeable(region_record* r);

// Accounting and release.
void region_account_pages(address_space_record* space, u32 flags, open_file* file, s32 pages);
region_record* region_free(region_record* r);
bool region_wants_write_notify(region_record* r);
region_record* region_copy_for_move(region_record** r, uptr address, u32 length, u32 page_offset);

// Every invariant of the region set: null when all hold, else what is broken.
const char* region_invariants_check(address_space_record* space);

// The task whose address space the memory calls act on (the running one).
address_space_record* current_address_space();

}  // namespace kern
