// The emergency sync and the drop-caches tunable's handler (the tunable file itself is
// published with the other settings).
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/setting.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/shrinker.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "sched/work/work_queue.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {

s32 drop_caches_value;
namespace {
s32 drop_caches_min = 1;
s32 drop_caches_max = 3;

void pass_nowait(superblock_record* sb, void*) {
    if (!(sb->flags & sb_read_only))
        sync_filesystem_pass(sb, 0);
}

void emergency_sync_run(work_item* w) {
    sb_iterate(pass_nowait, nullptr);
    sb_iterate(pass_nowait, nullptr);
    log_printf(KERN_INFO "emergency sync complete\n");
    object_free(w);
}

// Keeps a reference on the inode being worked on, so the walk can go on from it.
void drop_clean_pages(superblock_record* sb, void*) {
    inode_record* previous = nullptr;
    spinlock_acquire(&inode_sb_list_lock);
    list_for_each_entry(i, &sb->inodes, inode_record, sb_link) {
        spinlock_acquire(&i->lock);
        if ((i->state & (inode_state_new | inode_state_will_free | inode_state_freeing)) || !i->mapping ||
            i->mapping->page_count == 0) {
            spinlock_release(&i->lock);
            continue;
        }
        inode_count_raise(i);
        spinlock_release(&i->lock);
        spinlock_release(&inode_sb_list_lock);
        mapping_invalidate_clean_pages(i->mapping, 0, ~0u);
        inode_put(previous);
        previous = i;
        spinlock_acquire(&inode_sb_list_lock);
    }
    spinlock_release(&inode_sb_list_lock);
    inode_put(previous);
}
}  // namespace

void emergency_sync_queue() {
    auto* w = static_cast<work_item*>(sized_alloc(sizeof(work_item), alloc_atomic | alloc_zero));
    if (!w)
        return;
    work_item_init(w, emergency_sync_run);
    system_work_enqueue(w);
}

tunable_entry drop_caches_setting = {
    .name = "drop_caches",
    .data = &drop_caches_value,
    .max_length = 4,
    .mode = 0200,
    .handler = drop_caches_handler,
    .bound_min = &drop_caches_min,
    .bound_max = &drop_caches_max,
};

int drop_caches_handler(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    if (int err = setting_int_vector_minmax(entry, write, buffer, length, position))
        return err;
    if (!write)
        return 0;
    caches_drop(*static_cast<s32*>(entry->data));
    return 0;
}

void caches_drop(s32 what) {
    if (what & 1)
        sb_iterate(drop_clean_pages, nullptr);
    if (what & 2) {
        // Until a round frees little; bounded, as a callback may keep reporting work.
        // Each round asks every callback for the whole of its objects' share (scanned as many
        // pages as there are).
        shrink_request request{alloc_kernel, 0};
        for (int round = 0; round < 1000 && cache_shrink_run(&request, 1024, 1024) > 10; ++round)
            voluntary_resched();
    }
}

}  // namespace kern
