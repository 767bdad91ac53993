#pragma once
// The directory-entry cache: one entry per name looked up, found by (parent, name) through one
// hash table, either lock-free (read-copy-update sections, validated by the entry's sequence)
// or under the entry's lock. Entries that were ever hashed are freed after a grace period.
//
//   bucket word:  | address of the first hash link | lock bit (bit 0) |
//   chain:        bucket -> e1.hash_next -> e2.hash_next -> null
//                 each hash_back points at the previous link's next field (or the bucket word)
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/time/seq_count.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct direntry;

constexpr u32 direntry_inline_name = 36;

// Flag bits.
constexpr u32 de_op_hash = 0x1;
constexpr u32 de_op_compare = 0x2;
constexpr u32 de_op_revalidate = 0x4;
constexpr u32 de_op_delete = 0x8;
constexpr u32 de_op_prune = 0x10;
constexpr u32 de_disconnected = 0x20;
constexpr u32 de_referenced = 0x40;
constexpr u32 de_rcu_access = 0x80;
constexpr u32 de_cant_mount = 0x100;
constexpr u32 de_subtree_counted = 0x200;
constexpr u32 de_shrink_list = 0x400;
constexpr u32 de_renamed_busy = 0x1000;
constexpr u32 de_parent_watched = 0x4000;
constexpr u32 de_mounted = 0x10000;
constexpr u32 de_need_automount = 0x20000;
constexpr u32 de_manage_transit = 0x40000;
constexpr u32 de_managed = 0x70000;
constexpr u32 de_need_lookup = 0x80000;
constexpr u32 de_killed = 0x100000;

struct name_record {
    u32 hash;
    u32 length;
    const char* name;
};

struct direntry_hash_link {
    direntry_hash_link* next;
    direntry_hash_link** back;  // null: unhashed
};

struct direntry_ops {
    int (*revalidate)(direntry* entry, void* lookup_state);
    int (*hash)(const direntry* parent, const inode_record* parent_inode, name_record* name);
    int (*compare)(const direntry* parent, const inode_record* parent_inode, const direntry* entry,
                   const inode_record* inode, u32 length, const char* bytes, const name_record* name);
    int (*delete_test)(const direntry* entry);
    void (*release)(direntry* entry);
    void (*prune)(direntry* entry);
    void (*inode_put)(direntry* entry, inode_record* inode);
    char* (*name_generator)(direntry* entry, char* buffer, int length);
    void* (*automount)(void* path);
    int (*manage_transit)(direntry* entry, bool rcu_walk);
};

struct direntry {
    u32 flags;
    u32 sequence;
    direntry_hash_link hash;
    direntry* parent;
    name_record name;
    inode_record* inode;
    char inline_name[direntry_inline_name];
    u32 count;
    spinlock lock;
    const direntry_ops* ops;
    superblock_record* sb;
    u32 time;
    void* private_data;
    list_node unused_link;
    union {
        list_node child_link;
        rcu_callback_head rcu;  // once killed
    };
    list_node children;
    list_node alias_link;
};

inline bool direntry_is_root(const direntry* e) { return e->parent == e; }
inline bool direntry_is_hashed(const direntry* e) { return e->hash.back != nullptr; }
inline bool direntry_is_negative(const direntry* e) { return e->inode == nullptr; }
inline bool direntry_is_mountpoint(const direntry* e) { return e->flags & de_mounted; }

// A sequence lock: a sequence count and the writers' spin lock.
struct seq_lock_record {
    u32 sequence;
    spinlock lock;
};
inline void seq_lock_write(seq_lock_record* s) {
    spinlock_acquire(&s->lock);
    seq_write_begin(&s->sequence);
}
inline void seq_unlock_write(seq_lock_record* s) {
    seq_write_end(&s->sequence);
    spinlock_release(&s->lock);
}

extern seq_lock_record path_rename_sequence;
extern spinlock_line direntry_lru_lock;

struct direntry_stats_record {
    s32 total;
    s32 unused;
    s32 age_limit;
    s32 want_pages;
    s32 spare[2];
};
extern direntry_stats_record direntry_stats;

// The word hash of a name (the path walk's, vfs/names/name_hash.cpp).
u32 name_hash_words(const char* name, u32 length);
name_record name_record_of(const char* name);

direntry* direntry_alloc(superblock_record* sb, const name_record* name);
direntry* direntry_alloc_child(direntry* parent, const name_record* name);
direntry* direntry_alloc_named(direntry* parent, const char* name);
direntry* direntry_alloc_pseudo(superblock_record* sb, const name_record* name);
direntry* direntry_make_root(inode_record* inode);
void direntry_ops_set(direntry* entry, const direntry_ops* ops);
direntry* direntry_parent_get(direntry* entry);
direntry* direntry_lookup_rcu(const direntry* parent, const name_record* name, u32* sequence,
                              inode_record** inode);
direntry* direntry_lookup_locked(const direntry* parent, const name_record* name);
direntry* direntry_lookup(const direntry* parent, const name_record* name);
direntry* direntry_hash_lookup(direntry* parent, name_record* name);
u32 direntry_inode_number_find(direntry* dir, name_record* name);
void direntry_rehash(direntry* entry);
void direntry_unhash(direntry* entry);
void direntry_unhash_locked(direntry* entry);
void direntry_clear_needs_lookup(direntry* entry);
void direntry_instantiate(direntry* entry, inode_record* inode);
void direntry_instantiate_locked(direntry* entry, inode_record* inode);
direntry* direntry_instantiate_unique(direntry* entry, inode_record* inode);
direntry* direntry_find_alias(inode_record* inode);
direntry* direntry_find_alias_locked(inode_record* inode, bool want_disconnected);
direntry* direntry_find_any_alias(inode_record* inode);
direntry* direntry_obtain_alias(inode_record* inode);
void direntry_name_case_update(direntry* entry, const name_record* name);
int direntry_validate(direntry* entry, direntry* parent);
// Sums the per-CPU counts into direntry_stats (the tunable's read side).
void direntry_stats_refresh();
#if !KERN_IMAGE
// Empties the hash table: host tests whose allocators start afresh would otherwise find chains
// through entries of earlier tests, in memory now given out again.
void direntry_hash_reset();
#endif
void direntry_free(direntry* entry);
// Hash and disconnected-list bucket locks (bit 0 of the bucket word).
void bucket_lock(uptr* bucket);
void bucket_unlock(uptr* bucket);
// A raise of the count under the entry's lock (lookups by pointer the caller keeps alive).
inline direntry* direntry_hold_locked(direntry* e) {
    ++e->count;
    return e;
}
direntry* direntry_hold(direntry* e);

// The count and the lock's ticket word side by side, changed together by one eight-byte
// compare-and-swap only while the lock is free: every other change of the count happens under
// the lock, so a holder sees the count stand still and a free lock means nobody is deciding on
// it (a put at 1 kills under the lock).
//
//   | count (low word) | tickets: serving, next (high word) |   free when serving == next
static_assert(__builtin_offsetof(direntry, lock) == __builtin_offsetof(direntry, count) + 4);
static_assert(__builtin_offsetof(spinlock, tickets) == 0);
namespace direntry_detail {
using pair_word = u64 __attribute__((may_alias, aligned(4)));
// Adds `by` to a count above `floor` while the lock is free; false when the lock is held or the
// count is at the floor (the caller takes the lock).
inline bool count_change_unlocked(direntry* e, u32 floor, u32 by) {
    auto* word = reinterpret_cast<pair_word*>(&e->count);
    u32 count = __atomic_load_n(&e->count, __ATOMIC_RELAXED);
    u32 tickets = __atomic_load_n(&e->lock.tickets.word, __ATOMIC_RELAXED);
    for (int tries = 0; tries < 4; ++tries) {
        if (count <= floor || u16(tickets) != u16(tickets >> 16))
            return false;
        u64 seen = u64(tickets) << 32 | count;
        u64 found = __sync_val_compare_and_swap(word, seen, u64(tickets) << 32 | u32(count + by));
        if (found == seen)
            return true;
        count = u32(found);
        tickets = u32(found >> 32);
    }
    return false;
}
}  // namespace direntry_detail
// A reference on an entry somebody else holds, without its lock (the lock-free walk's end).
inline bool direntry_hold_if_used(direntry* e) { return direntry_detail::count_change_unlocked(e, 0, 1); }
// Drops a reference that is not the last without the lock; false: the caller takes the lock.
inline bool direntry_put_if_not_last(direntry* e) { return direntry_detail::count_change_unlocked(e, 1, u32(-1)); }

// Release, unused lists and shrinking.
void direntry_put(direntry* entry);
void direntry_delete(direntry* entry);
int direntry_invalidate(direntry* entry);
void direntry_subtree_shrink(direntry* parent);
void direntry_subtree_release(direntry* root);
int direntry_tree_has_mounts(direntry* parent);
void direntry_prune_aliases(inode_record* inode);
void direntry_sb_prune(superblock_record* sb, int count);
void direntry_sb_shrink_all(superblock_record* sb);
void direntry_umount_shrink(superblock_record* sb);
void direntry_lru_remove(direntry* entry);

// Moves, splicing and ancestry.
void direntry_move(direntry* entry, direntry* target);
void direntry_move_locked(direntry* entry, direntry* target);
direntry* direntry_splice_alias(inode_record* inode, direntry* entry);
direntry* direntry_materialise(direntry* entry, inode_record* inode);
direntry* direntry_add_ci(direntry* entry, inode_record* inode, name_record* name);
direntry* direntry_ancestor(direntry* upper, direntry* lower);
int direntry_is_subdir(direntry* fresh, direntry* old);

}  // namespace kern
