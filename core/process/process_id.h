#pragma once
// Process identifiers: one record per task, process group and session id, with a number in
// every id namespace from the initial one down to the one it was created in. Numbers come
// from one bitmap page per namespace; records are found through one global hash table and
// freed after a read-copy-update grace period, so lookups need no lock.
#include "base/lib/hash_list.h"
#include "base/spinlock.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct task_record;
struct slab_cache_record;
struct mount_public;
struct accounting_state;

// Link types: a task's own id, its process group and its session.
constexpr int id_link_task = 0;
constexpr int id_link_group = 1;
constexpr int id_link_session = 2;
constexpr int id_link_types = 3;

constexpr s32 id_bits_per_page = 4096 * 8;  // one page of bits: numbers 0..32767
constexpr s32 id_max_limit = id_bits_per_page;
constexpr s32 id_reserved = 300;            // after the first wrap numbers restart here

struct id_bitmap {
    s32 free_count;  // atomic
    u32* page;       // null until first needed
};

struct id_namespace {
    s32 ref_count;
    id_bitmap bitmap;
    s32 last;        // last number handed out
    task_record* reaper;
    slab_cache_record* record_cache;
    u32 level;
    id_namespace* parent;
    // The process-information file system's instance of this namespace and its settings.
    mount_public* pifs_mount;
    u32 pifs_hide_gid;
    u32 pifs_hide_level;  // 0, 1 or 2
    accounting_state* accounting;  // process accounting, made on first use
};

struct process_id_number {
    s32 number;
    id_namespace* ns;
    hash_link hash;
};

struct process_id_record {
    s32 ref_count;  // atomic
    u32 level;
    hash_head tasks[id_link_types];
    rcu_callback_head rcu;
    process_id_number numbers[1];  // level + 1 entries
};

// Allocation size of a record created at `level`.
constexpr u32 process_id_record_size(u32 level) {
    return u32(sizeof(process_id_record) + level * sizeof(process_id_number));
}

extern spinlock id_lock;
extern s32 id_max;
extern id_namespace initial_id_namespace;
// Number 0 of the boot and idle tasks: never hashed, never freed.
extern process_id_record initial_id_record;

// Start-up: the hash table of 2^shift buckets and the initial namespace (its cache, and
// every number free). 0 or -12.
int process_ids_init(u32 hash_shift);
// Empties a namespace's bitmap and numbering; the page stays if it has one.
void id_namespace_reset(id_namespace* ns);

process_id_record* id_record_create(id_namespace* ns);
void id_record_destroy(process_id_record* rec);
void id_record_put(process_id_record* rec);
void id_record_put_after_grace(process_id_record* rec);
process_id_record* id_record_lookup_ns(s32 number, const id_namespace* ns);
process_id_record* id_record_lookup(s32 number);
process_id_record* id_record_get_by_number(s32 number);
inline process_id_record* id_record_get(process_id_record* rec) {
    if (rec) __atomic_fetch_add(&rec->ref_count, 1, __ATOMIC_RELAXED);
    return rec;
}

task_record* id_record_first_task(const process_id_record* rec, int type);
task_record* id_record_task_get(const process_id_record* rec, int type);
process_id_record* task_id_record_get(task_record* task, int type);
// The record of the given type, through the group leader for groups and sessions (no
// reference taken: callers hold task_list_lock or read inside a read section).
process_id_record* task_id_record(const task_record* task, int type);

s32 id_record_number_ns(const process_id_record* rec, const id_namespace* ns);
s32 id_record_number_own_ns(const process_id_record* rec);
s32 task_number_ns(const task_record* task, int type, const id_namespace* ns);
s32 task_process_number_ns(const task_record* task, const id_namespace* ns);
id_namespace* task_id_namespace(const task_record* task);
bool task_is_ns_reaper(const task_record* task);

void task_id_link(task_record* task, int type, process_id_record* rec);
void task_id_unlink(task_record* task, int type);
void task_id_relink(task_record* task, int type, process_id_record* rec);
void task_id_take_over(task_record* old_task, task_record* new_task, int type);

task_record* id_number_first_task(s32 number, const id_namespace* ns);
task_record* task_by_number(s32 number);

s32 id_bitmap_next_used(const id_namespace* ns, s32 number);
process_id_record* id_record_next_used(s32 number, const id_namespace* ns);
void id_bitmap_release(s32 number, id_namespace* ns);
// One number from the namespace's bitmap, or -1 when none is free (or no page can be had).
s32 id_number_alloc(id_namespace* ns);

}  // namespace kern
