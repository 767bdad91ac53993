// Locking in-memory files in memory (shared-memory segments locked by their owner): the size is
// charged to the user, and the mapping is marked so that reclaim leaves its pages alone.
#include "memory/reclaim/lru.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/mlock.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "memory/ramstore/ramstore.h"
#include "base/sched_api.h"
#include "base/lib/radix_tree.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/open_file.h"

namespace kern {

int ramstore_lock(open_file* file, int lock, per_user_record* user) {
    inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
    ramstore_inode* ri = ramstore_of(inode);
    file_mapping_record* m = &inode->data;
    spinlock_guard g(&ri->lock);
    if (lock && !(ri->flags & ramstore_locked)) {
        if (!user || !shared_memory_lock_charge(inode_size_read(inode), user))
            return -enomem;
        ri->flags |= ramstore_locked;
        __atomic_fetch_or(&m->flags, mapping_flag_unevictable, __ATOMIC_RELAXED);
    } else if (!lock && (ri->flags & ramstore_locked) && user) {
        shared_memory_lock_uncharge(inode_size_read(inode), user);
        ri->flags &= ~ramstore_locked;
        __atomic_fetch_and(&m->flags, ~mapping_flag_unevictable, __ATOMIC_RELAXED);
    }
    return 0;
}

void ramstore_mapping_unlock(file_mapping_record* m) {
    constexpr u32 batch = 14;
    void* entries[batch];
    u32 indexes[batch];
    page_record* pages[batch];
    u32 next = 0;
    // Stops early when the file is locked again meanwhile: its pages stay where they are.
    while (!(__atomic_load_n(&m->flags, __ATOMIC_RELAXED) & mapping_flag_unevictable)) {
        u32 n = ramstore_find_pages_and_values(m, next, batch, entries, indexes);
        if (n == 0)
            break;
        u32 count = 0;
        for (u32 i = 0; i < n; i++)
            if (!radix_is_value_entry(entries[i]))
                pages[count++] = static_cast<page_record*>(entries[i]);
        unevictable_pages_recheck(pages, count);
        for (u32 i = 0; i < count; i++)
            page_ref_drop(pages[i]);
        if (indexes[n - 1] == 0xffffffffu)
            break;
        next = indexes[n - 1] + 1;
        voluntary_resched();
    }
}

}  // namespace kern
