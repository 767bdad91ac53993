#pragma once
// Memory groups: the memory subsystem of the control groups. Every user page is charged to the
// group of its address space's owner (or the root); a group's usage lives in a resource
// counter that enforces its limit. Each group keeps its own LRU list set in every zone, so a
// group over its limit reclaims from its own pages and, as a last resort, kills one of its
// own tasks.
//
//   page frame n ---> memgroup_page_record[n] {flags: lock, charged, migrating; group}
//                                                                       |
//   memgroup_record {state, usage counter, zone records[4], stats/CPU} <'
//        `- memgroup_zone_record[zone] {lru_list_set, counts[5], reclaim positions, tree node}
//
// With the subsystem disabled ("memgroups=off" on the command line) every entry point returns
// at once: charges succeed, no page record is touched and pages use their zone's own lists.
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "sched/work/work_queue.h"
#include "services/control_group.h"
#include "services/resource_counter.h"

namespace kern {

struct address_space_record;
struct event_counter_context;
struct page_record;
struct task_record;
struct zone_record;

constexpr int memgroup_subsystem_id = 3;
constexpr int memgroup_priorities = 13;  // reclaim priorities 0..12

// memgroup_page_record flags.
constexpr u32 mgp_lock = 0;
constexpr u32 mgp_charged = 1;
constexpr u32 mgp_migrating = 2;

struct memgroup_record;

struct memgroup_page_record {
    u32 flags;
    memgroup_record* group;  // outlives the charge: the page can still leave its group's lists
};
static_assert(sizeof(memgroup_page_record) == 8);

// Where a group walk of one zone and priority stopped, so the next pass goes on from there.
struct memgroup_reclaim_cookie {
    zone_record* zone;
    int priority;
    u32 generation;
};

struct memgroup_reclaim_position {
    u32 last_id;
    u32 generation;
};

struct memgroup_zone_record {
    list_node lru[5];
    u32 counts[5];
    memgroup_reclaim_position positions[memgroup_priorities];
    rbtree_node tree_node;
    u64 excess;  // bytes over the soft limit when inserted
    u8 on_tree;
    memgroup_record* group;
};

// Statistics counts, events and event targets.
enum memgroup_count_index : int { mgs_cache = 0, mgs_anon = 1, mgs_file_mapped = 2, mgs_counts = 5 };
enum memgroup_event_index : int {
    mge_charge = 0,
    mge_uncharge = 1,
    mge_pages = 2,
    mge_fault = 3,
    mge_major_fault = 4,
    mge_events = 5
};
constexpr u32 memgroup_threshold_target_step = 128;
constexpr u32 memgroup_softlimit_target_step = 1024;

struct memgroup_cpu_stats {
    s32 counts[5];
    u32 events[5];
    u32 targets[3];
};

struct memgroup_threshold_entry {
    event_counter_context* counter;
    u64 threshold;
};

// Entries in ascending order of threshold; current is the last one at or below the usage.
struct memgroup_threshold_array {
    s32 current;
    u32 size;
    u32 capacity;  // entries the array has room for (a spare is reused only when it fits)
    memgroup_threshold_entry entries[];
};

struct memgroup_thresholds {
    memgroup_threshold_array* primary;  // read under read-copy-update
    memgroup_threshold_array* spare;
};

struct memgroup_oom_event {
    list_node link;
    event_counter_context* counter;
};

struct memgroup_record {
    group_subsystem_state state;
    resource_counter usage;
    resource_counter memsw;  // memory plus swap: never charged here, its limit bounds the group's
    memgroup_zone_record* zones;  // zone_count records
    u32 unused_node_word;
    u8 hierarchical;
    u8 oom_locked;
    s32 under_oom;  // atomic
    s32 refs;       // atomic: freed at zero
    u32 swap_weight;
    u32 oom_kill_disabled;
    u8 memsw_is_minimum;
    sleeping_mutex threshold_mutex;
    memgroup_thresholds thresholds;
    memgroup_thresholds memsw_thresholds;
    list_node oom_events;
    u32 move_charge;  // bit 0 anonymous pages, bit 1 file pages
    s32 moving_account;  // atomic
    spinlock move_lock;
    memgroup_cpu_stats* cpu_stats;  // per-CPU area
    memgroup_cpu_stats offline_stats;
    spinlock offline_lock;
    rcu_callback_head rcu;
};

struct memgroup_charge_stock {
    memgroup_record* group;
    u32 pages;
    work_item drain_work;
    u32 flags;  // bit 0 draining
};

// The task's uncharge batch (task_record::memgroup_batch).
struct memgroup_uncharge_batch {
    u32 depth;
    memgroup_record* group;
    u32 pages;
    u32 memsw_pages;
};
static_assert(sizeof(memgroup_uncharge_batch) == 16);

// Charge types.
enum memgroup_charge_type : int { mgc_cache = 0, mgc_mapped = 1, mgc_ramstore = 2 };

extern group_subsystem_ops memgroup_subsystem;
extern memgroup_record* memgroup_root;
extern s32 memgroup_moving_count;
extern s32 reclaim_swap_weight;

// The subsystem's disabled flag (the boot's "memgroups=off"); groups are also off while no
// page records or root group exist, as on test nodes that never set them up.
bool memgroup_disabled();

// The page records: the node's array of 8 bytes a frame (frames from first_pfn on), zeroed here.
void memgroup_page_records_setup(memgroup_page_record* array, u32 first_pfn, u32 frames);
u32 memgroup_page_records_size(u32 frames);

// Page records and statistics.
memgroup_page_record* memgroup_page_record_find(const page_record* page);
void memgroup_page_record_lock(memgroup_page_record* pr);
void memgroup_page_record_unlock(memgroup_page_record* pr);
// Unlocks with flag bits set and cleared in the same store.
void memgroup_page_record_unlock_set(memgroup_page_record* pr, u32 set, u32 clear);
inline bool memgroup_page_record_charged(const memgroup_page_record* pr) {
    return __atomic_load_n(&pr->flags, __ATOMIC_ACQUIRE) & (1u << mgp_charged);
}
void memgroup_charge_statistics(memgroup_record* g, bool anonymous, int pages);
s64 memgroup_stat_read(memgroup_record* g, int index);
u64 memgroup_event_read(memgroup_record* g, int index);
void memgroup_count_fault_event(address_space_record* space, int index);
constexpr int memgroup_fault_event = 11;
constexpr int memgroup_major_fault_event = 12;
void memgroup_page_stat_begin(page_record* page, bool* locked, u32* flags);
void memgroup_page_stat_end(page_record* page, u32 flags);
constexpr int memgroup_item_file_mapped = 2;
void memgroup_page_stat_update(page_record* page, int item, int delta);
void memgroup_events_check(memgroup_record* g, page_record* page);

// Charging.
int memgroup_charge_new_page(page_record* page, address_space_record* space, allocation_flags flags);
int memgroup_charge_cache_page(page_record* page, address_space_record* space, allocation_flags flags);
int memgroup_charge_page(page_record* page, address_space_record* space, allocation_flags flags, int type);
int memgroup_charge_try(address_space_record* space, allocation_flags flags, memgroup_record** group, bool oom);
void memgroup_charge_commit(memgroup_record* g, page_record* page, int type, bool lru_care);
void memgroup_charge_cancel(memgroup_record* g, u32 pages);
void memgroup_replace_cache_page(page_record* old_page, page_record* new_page);

// Uncharging.
void memgroup_uncharge_page(page_record* page);
void memgroup_uncharge_cache_page(page_record* page);
memgroup_record* memgroup_uncharge_common(page_record* page, int type);
void memgroup_uncharge_batch_start();
void memgroup_uncharge_batch_end();
// Opens a batch for its scope.
class memgroup_uncharge_batch_guard {
public:
    memgroup_uncharge_batch_guard() { memgroup_uncharge_batch_start(); }
    ~memgroup_uncharge_batch_guard() { memgroup_uncharge_batch_end(); }
    memgroup_uncharge_batch_guard(const memgroup_uncharge_batch_guard&) = delete;
    memgroup_uncharge_batch_guard& operator=(const memgroup_uncharge_batch_guard&) = delete;
};

// Charge stock.
constexpr u32 memgroup_charge_batch = 32;
bool memgroup_stock_consume(memgroup_record* g);
void memgroup_stock_refill(memgroup_record* g, u32 pages);
void memgroup_stock_drain(memgroup_charge_stock* stock);
void memgroup_stock_drain_local(work_item* work);
void memgroup_stock_drain_all(memgroup_record* root, bool wait);
memgroup_charge_stock* memgroup_stock_of(int cpu);

// Relations and references.
bool memgroup_in_subtree(memgroup_record* root, memgroup_record* g);
memgroup_record* memgroup_of_task(task_record* t);
memgroup_record* memgroup_of_group(control_group* cg);
memgroup_record* memgroup_get_from_space(address_space_record* space);
bool memgroup_task_member(task_record* t, const memgroup_record* g);
bool memgroup_try_get(memgroup_record* g);
void memgroup_get(memgroup_record* g);
void memgroup_put(memgroup_record* g, int count);
memgroup_record* memgroup_parent(memgroup_record* g);
inline bool memgroup_is_root(const memgroup_record* g) { return g == memgroup_root; }

// LRU accounting (the zone's LRU lock held).
list_node* memgroup_zone_list_set(zone_record* zone, memgroup_record* g);
list_node* memgroup_lru_add(zone_record* zone, page_record* page, int list);
void memgroup_lru_del(page_record* page, int list);
void memgroup_lru_del_page(page_record* page);
void memgroup_lru_move(zone_record* zone, page_record* page, int from, int to);
u64 memgroup_lru_count(memgroup_record* g, u32 list_mask);
u64 memgroup_zone_lru_count(memgroup_record* g, int node, int zone_index, u32 list_mask);
bool memgroup_inactive_file_low(memgroup_record* g, zone_record* zone);
// The list count of a group in a zone (a pass's list size).
u32 memgroup_zone_list_count(memgroup_record* g, zone_record* zone, int list);

// Iteration.
memgroup_record* memgroup_iter(memgroup_record* root, memgroup_record* prev, memgroup_reclaim_cookie* cookie);
void memgroup_iter_break(memgroup_record* root, memgroup_record* prev);
int memgroup_count_subtree(memgroup_record* g);
inline int memgroup_reclaim_node(memgroup_record*) { return 0; }

// Limits and reclaim.
constexpr u32 memgroup_reclaim_shrink = 0x2;
// Serialises drains of all charge stocks.
sleeping_mutex* memgroup_drain_mutex();
u32 memgroup_reclaim_loop(memgroup_record* g, allocation_flags flags, u32 mode);
bool memgroup_has_file_pages(memgroup_record* g);
u64 memgroup_margin_pages(memgroup_record* g);
int memgroup_limit_set(memgroup_record* g, u64 value);
u64 memgroup_usage_read(memgroup_record* g);
u64 memgroup_limit_get(memgroup_record* g);
u32 memgroup_limit_pages(memgroup_record* g);
// Group reclaim's drivers (the reclaim passes).
u32 memgroup_reclaim(memgroup_record* g, allocation_flags flags, bool no_swap);
u32 memgroup_zone_reclaim_soft(memgroup_record* g, allocation_flags flags, bool no_swap, zone_record* zone,
                               u32* scanned);

// Out-of-memory handling.
extern spinlock memgroup_oom_lock;
extern wait_head_record memgroup_oom_queue;
bool memgroup_oom_handle(memgroup_record* g, allocation_flags flags, int order);
void memgroup_oom_recover(memgroup_record* g);
void memgroup_oom_info_report(memgroup_record* g, task_record* t);
// The killer's group entry.
void memgroup_oom_kill(memgroup_record* g, allocation_flags flags, int order);
// Whether a charge is in out-of-memory handling, for tests and the control file.
inline bool memgroup_under_oom(memgroup_record* g) { return __atomic_load_n(&g->under_oom, __ATOMIC_ACQUIRE) > 0; }

// Thresholds and out-of-memory events.
int memgroup_threshold_register(memgroup_record* g, bool memsw, event_counter_context* counter, const char* text);
void memgroup_threshold_unregister(memgroup_record* g, bool memsw, event_counter_context* counter);
void memgroup_thresholds_check(memgroup_record* g, bool memsw);
int memgroup_oom_event_register(memgroup_record* g, event_counter_context* counter);
void memgroup_oom_event_unregister(memgroup_record* g, event_counter_context* counter);

// Soft limits.
struct memgroup_softlimit_tree {
    rbtree_root root;
    spinlock lock;
};
extern memgroup_softlimit_tree memgroup_softlimit_trees[4];
void memgroup_softlimit_tree_insert(memgroup_zone_record* zr, memgroup_softlimit_tree* tree, u64 excess);
void memgroup_softlimit_tree_remove(memgroup_zone_record* zr, memgroup_softlimit_tree* tree);
memgroup_zone_record* memgroup_softlimit_largest(memgroup_softlimit_tree* tree);
void memgroup_softlimit_update(memgroup_record* g, page_record* page);
u64 memgroup_softlimit_excess(memgroup_record* g);
u32 memgroup_softlimit_reclaim(zone_record* zone, int order, allocation_flags flags, u32* scanned);

// Statistics file.
constexpr int memgroup_stat_totals = 13;
void memgroup_stat_collect(memgroup_record* g, u64* totals);

// Control files.
int memgroup_files_populate(group_subsystem_ops* ss, control_group* cg);
int memgroup_limit_text_write(memgroup_record* g, int member, const char* text);

// Moving charges and emptying.
struct memgroup_move_state {
    spinlock lock;
    memgroup_record* from;
    memgroup_record* to;
    u32 precharged;
    u32 moved;
    u32 moved_swap;
    task_record* mover;
    wait_head_record waitq;
};
extern memgroup_move_state memgroup_move;
// How moves and emptying drain every CPU's LRU batches (tests drain their own CPU).
extern int (*memgroup_lru_drain_all)();
void memgroup_move_begin(memgroup_record* g);
void memgroup_move_end(memgroup_record* g);
int memgroup_move_account(page_record* page, memgroup_page_record* pr, memgroup_record* from, memgroup_record* to,
                          bool uncharge);
int memgroup_attach_check(group_subsystem_ops* ss, control_group* cg, migrating_tasks* tasks);
void memgroup_move_task(group_subsystem_ops* ss, control_group* cg, migrating_tasks* tasks);
void memgroup_move_cancel(group_subsystem_ops* ss, control_group* cg, migrating_tasks* tasks);
void memgroup_move_clear();
void memgroup_move_finish_charges();
int memgroup_precharge(u32 count);
// Whether a charge over g's limit should wait for a move under way (and waits when so).
bool memgroup_wait_for_move(memgroup_record* over);
int memgroup_empty(memgroup_record* g, bool free_all);
// The two entry points: the emptying trigger file reclaims first; removal moves what is left.
int memgroup_empty_trigger(control_group* cg, u32 event);
int memgroup_pre_destroy(group_subsystem_ops* ss, control_group* cg);
// Region flag of huge-page regions, whose pages stay where they are.
constexpr u32 memgroup_region_huge = 0x400000;

// Test hooks: a group made and dropped without the group file system.
memgroup_record* memgroup_record_of(group_subsystem_state* s);

}  // namespace kern
