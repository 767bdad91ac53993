#pragma once
// One component of a lock-free walk when nothing about it needs more than the cache, inline in
// the component loop and the last-component step: the entry found with its inode, the parent
// unchanged since the walk sampled it (`dir_sequence`), nothing to revalidate, look up, mount or
// manage, and the inode's cached operation bits `need` all set (no link to follow, can be
// searched; a caller that tests them itself passes none). Anything else, a miss or a negative entry included, returns false with nothing
// changed, and the general step takes the component from the start.
#include "irq_time/time/seq_count.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry_lookup.h"
#include "vfs/objects/inode.h"

namespace kern {

// `entry`, `inode` and `sequence` carry the directory in and the child out. The directory has no
// compare routine of its own (the caller has looked); a child with any of the entry flags
// `refuse` is not taken.
inline __attribute__((always_inline)) bool walk_child_cached(direntry** entry, inode_record** inode, u32* sequence,
                                                             const name_record* name, u16 need, u32 refuse = 0) {
    direntry* dir = *entry;
    inode_record* found = *inode;
    u32 seq;
    direntry* e = direntry_lookup_rcu_inline<true>(dir, name, &seq, &found);
    if (!e || !found || seq_read_retry(&dir->sequence, *sequence))
        return false;
    if (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & (de_need_lookup | de_op_revalidate | de_managed | refuse))
        return false;
    if (need && (__atomic_load_n(&found->op_flags, __ATOMIC_RELAXED) & need) != need)
        return false;
    *entry = e;
    *inode = found;
    *sequence = seq;
    return true;
}

// The same on the state's place (lock-free mode).
inline __attribute__((always_inline)) bool walk_step_cached(lookup_state* s, const name_record* name, u16 need) {
    if (__atomic_load_n(&s->path.entry->flags, __ATOMIC_RELAXED) & de_op_compare)
        return false;
    return walk_child_cached(&s->path.entry, &s->inode, &s->sequence, name, need);
}

}  // namespace kern
