#pragma once
// Per-user records: what a user holds across all its processes (processes, queued signals,
// other charged resources), one record per user id in the user namespace's hash table.
#include "base/lib/hash_list.h"
#include "base/spinlock.h"

namespace kern {

struct key_record;
struct user_namespace;

struct per_user_record {
    s32 ref_count;        // atomic
    s32 process_count;    // atomic; checked against the process limit
    s32 charged_other;    // charged by other subsystems
    s32 pending_signals;  // atomic; queued signals
    s32 locked_shared_pages;  // pages locked in memory through shared memory
    s32 charged_more;     // charged by other subsystems
    key_record* user_keyring;
    key_record* session_keyring;
    hash_link hash;
    u32 uid;
    user_namespace* user_ns;
    s32 notify_watches;       // atomic; watch-descriptor notification watches
    s32 notify_instances;     // atomic; watch-descriptor notification instances
    s32 access_listeners;     // atomic; access-notification listeners
    s32 event_poll_items;     // atomic; items registered with event-poll instances
};

constexpr u32 user_hash_buckets = 128;

struct user_namespace {
    s32 ref_count;
    hash_head user_buckets[user_hash_buckets];
    per_user_record* creator;
};

extern user_namespace initial_user_namespace;
extern per_user_record root_user_record;
extern spinlock per_user_lock;

constexpr u32 user_hash_bucket(u32 uid) { return ((uid >> 7) + uid) & (user_hash_buckets - 1); }

// Start-up: the table with root_user_record in it, and the record cache. 0 or -12.
int per_user_init();

per_user_record* user_record_find(u32 uid);
per_user_record* user_record_get_or_add(user_namespace* ns, u32 uid);
void user_record_put(per_user_record* rec);
// The caller holds per_user_lock.
per_user_record* user_record_lookup(u32 uid, hash_head* bucket);
inline per_user_record* user_record_get(per_user_record* rec) {
    __atomic_fetch_add(&rec->ref_count, 1, __ATOMIC_RELAXED);
    return rec;
}

}  // namespace kern
