// Operations on live superblocks: freeze and thaw, remount, the emergency remount, iteration
// that keeps its list position valid while it sleeps, and lookups by device.
#include "base/assertion.h"
#include "base//log.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/work/work_queue.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/sync_calls.h"
#include "services/process_accounting.h"

namespace kern {

namespace {
// Freezes, thaws and remounts superblocks that are in use, and finds or visits them by list.
// sb_freeze keeps an active reference that sb_thaw gives back, and the frozen field between them
// is what sb_wait_unfrozen sleeps on and sb_remount refuses. The iterators share walk and the
// device lookups mostly share get_by; both take a passive reference under superblock_list_lock,
// drop that lock, and only then wait for umount_sem. Root and the born flag are therefore tested
// after the semaphore is held.
void wake_unfrozen(superblock_record* sb) { wait_queue_wake(&sb->unfrozen_wait, 3, 1, nullptr); }
}  // namespace

// The caller must already hold an active reference, since the count is raised without a test for
// 0. After success the added reference stays until sb_thaw, so an unmount cannot shut down a
// frozen file system. An already frozen one gives -ebusy.
int sb_freeze(superblock_record* sb) {
    __atomic_fetch_add(&sb->active, 1, __ATOMIC_ACQ_REL);
    rw_sem_write(&sb->umount_sem);
    if (sb->frozen != freeze_none) {
        sb_deactivate_locked(sb);
        return -ebusy;
    }
    if (!(sb->flags & sb_born)) {
        // Nothing to freeze yet: the reference taken above would never be given back by a
        // thaw (which finds nothing frozen), so it goes now.
        sb_deactivate_locked(sb);
        return 0;
    }
    // Nothing to sync on a read-only superblock, and freeze_fs is skipped; sb_thaw skips
    // unfreeze_fs by the same test. sb_remount refuses frozen superblocks, so it cannot change the
    // flag in between.
    if (sb->flags & sb_read_only) {
        __atomic_store_n(&sb->frozen, s32(freeze_complete), __ATOMIC_RELEASE);
        rw_sem_release_write(&sb->umount_sem);
        return 0;
    }
    // Two stages: the writes stage is announced before the sync, and the complete stage only when
    // the sync is done.
    __atomic_store_n(&sb->frozen, s32(freeze_writes), __ATOMIC_RELEASE);
    fs_superblock_sync(sb);
    __atomic_store_n(&sb->frozen, s32(freeze_complete), __ATOMIC_RELEASE);
    if (sb->block_device)
        block_device_sync(sb->block_device);
    if (sb->ops->freeze_fs) {
        if (int err = sb->ops->freeze_fs(sb)) {
            log_printf(KERN_ERR "freeze of %s failed: %d\n", sb->id, err);
            // Undoes the freeze in full: waiters that saw the earlier stages are woken, and the
            // reference meant for sb_thaw is dropped along with the semaphore.
            __atomic_store_n(&sb->frozen, s32(freeze_none), __ATOMIC_RELEASE);
            wake_unfrozen(sb);
            sb_deactivate_locked(sb);
            return err;
        }
    }
    rw_sem_release_write(&sb->umount_sem);
    return 0;
}

// Returns -einval if nothing is frozen. If unfreeze_fs fails, the superblock stays frozen and
// keeps its reference, so the thaw can be tried again.
int sb_thaw(superblock_record* sb) {
    rw_sem_write(&sb->umount_sem);
    if (sb->frozen == freeze_none) {
        rw_sem_release_write(&sb->umount_sem);
        return -einval;
    }
    if (!(sb->flags & sb_read_only) && sb->ops->unfreeze_fs) {
        if (int err = sb->ops->unfreeze_fs(sb)) {
            log_printf(KERN_ERR "thaw of %s failed: %d\n", sb->id, err);
            __atomic_store_n(&sb->frozen, s32(freeze_complete), __ATOMIC_RELEASE);
            rw_sem_release_write(&sb->umount_sem);
            return err;
        }
    }
    // Cleared before the wake-up, because sb_wait_unfrozen tests the field again on waking and
    // would otherwise go back to sleep.
    __atomic_store_n(&sb->frozen, s32(freeze_none), __ATOMIC_RELEASE);
    wake_unfrozen(sb);
    sb_deactivate_locked(sb);
    return 0;
}

// Callers hold umount_sem for writing. A frozen superblock gives -ebusy even with force. Force
// marks open files read-only instead of asking mount_prepare_remount_read_only, and carries on if
// remount_fs fails.
int sb_remount(superblock_record* sb, u32 flags, char* data, int force) {
    if (sb->frozen != freeze_none)
        return -ebusy;
    bool want_ro = flags & sb_read_only;
    if (want_ro) accounting_close_for_superblock(sb);
    direntry_sb_shrink_all(sb);
    fs_superblock_sync(sb);
    bool to_ro = want_ro && !(sb->flags & sb_read_only);
    if (to_ro) {
        if (force) {
            files_mark_read_only(sb);
        } else if (int err = mount_prepare_remount_read_only(sb)) {
            return err;
        }
    }
    if (sb->ops->remount_fs) {
        // The flags are passed by address, so the file system can alter them before they are
        // merged below.
        if (int err = sb->ops->remount_fs(sb, &flags, data)) {
            if (!force) {
                __atomic_store_n(&sb->read_only_remount_pending, 0u, __ATOMIC_RELEASE);
                return err;
            }
            log_printf(KERN_WARNING "forced remount of %s: %s returned %d\n", sb->id, sb->type->name, err);
        }
    }
    // Replaces only the changeable bits. With 0x60000000 in place and 0x401 requested, the result
    // is 0x60000001: read-only is taken over, the no-atime bit is ignored, and born and active
    // survive.
    sb->flags = (sb->flags & ~sb_remount_changeable) | (flags & sb_remount_changeable);
    // Cleared after the flags are stored, with release order, so a reader that loads 0 with
    // acquire order also sees the new flags.
    __atomic_store_n(&sb->read_only_remount_pending, 0u, __ATOMIC_RELEASE);
    if (to_ro && sb->block_device)
        mapping_drop_clean_pages(sb->block_device->inode->mapping);
    return 0;
}

namespace {

// Walks the list from `first` (a list position) to `end`: each live superblock gets a passive
// reference, the lock is dropped around the call, and the previous one's reference goes only
// after the lock is retaken, so the walker's position stays in the list.
template <typename Pick, typename Call>
void walk(list_node* head, list_node* superblock_record::*, Pick pick, Call call, bool type_list, bool write) {
    superblock_record* previous = nullptr;
    spinlock_acquire(&superblock_list_lock);
    for (list_node* l = head->next; l != head; l = l->next) {
        superblock_record* sb = type_list ? container_of(l, superblock_record, type_link)
                                          : container_of(l, superblock_record, global_link);
        if (!pick(sb))
            continue;
        // The pick ran under the spinlock and must not sleep. The reference keeps the record's
        // memory while the lock is dropped and the semaphore is waited for.
        sb->count++;
        spinlock_release(&superblock_list_lock);
        if (write)
            rw_sem_write(&sb->umount_sem);
        else
            rw_sem_read(&sb->umount_sem);
        call(sb);
        if (write)
            rw_sem_release_write(&sb->umount_sem);
        else
            rw_sem_release_read(&sb->umount_sem);
        spinlock_acquire(&superblock_list_lock);
        if (previous)
            sb_put_locked(previous);
        // Put off by one step: with A and B on superblock_list, A's reference is dropped only when
        // B has been visited, after the step from A to B was made.
        previous = sb;
    }
    if (previous)
        sb_put_locked(previous);
    spinlock_release(&superblock_list_lock);
}

bool in_type_list(superblock_record* sb) { return !list_empty(&sb->type_link); }

struct emergency_job {
    work_item work;
};

}  // namespace

void sb_iterate(sb_iter_fn fn, void* arg) {
    walk(&superblock_list, nullptr, in_type_list,
         [&](superblock_record* sb) {
             // Tested here rather than in the pick, since a mount may finish or a shutdown may run
             // while the walker waits for the semaphore.
             if (sb->root && (sb->flags & sb_born))
                 fn(sb, arg);
         },
         false, false);
}

void sb_iterate_type(fs_type_record* type, sb_iter_fn fn, void* arg) {
    walk(&type->superblocks, nullptr, [](superblock_record*) { return true; },
         [&](superblock_record* sb) {
             if (sb->root && (sb->flags & sb_born))
                 fn(sb, arg);
         },
         true, false);
}

void sb_write_all_dirty() {
    walk(&superblock_list, nullptr,
         [](superblock_record* sb) { return in_type_list(sb) && sb->ops->write_super && sb->dirty; },
         [](superblock_record* sb) {
             // dirty is read again because another task may have written the superblock during the
             // wait; the test in the pick only avoids needless waiting.
             if (sb->root && sb->dirty && (sb->flags & sb_born))
                 sb->ops->write_super(sb);
         },
         false, false);
}

void sb_emergency_remount_work(work_item* work) {
    // Walks with the semaphore held for writing, as sb_remount changes the flags. Its result is
    // ignored, so a frozen superblock is passed over.
    walk(&superblock_list, nullptr, in_type_list,
         [](superblock_record* sb) {
             if (sb->root && sb->block_device && (sb->flags & sb_born) && !(sb->flags & sb_read_only))
                 sb_remount(sb, sb_read_only, nullptr, 1);
         },
         false, true);
    object_free(container_of(work, emergency_job, work));
    log_printf(KERN_EMERG "Emergency remount complete\n");
}

// The remount sleeps, so it is handed to a work queue, and the atomic allocation spares the caller
// from sleeping. Without memory the request is dropped silently. The work function frees the job.
void sb_emergency_remount() {
    auto* job = static_cast<emergency_job*>(sized_alloc(sizeof(emergency_job), alloc_atomic));
    if (!job)
        return;
    work_item_init(&job->work, sb_emergency_remount_work);
    system_work_enqueue(&job->work);
}

namespace {

template <typename Match>
superblock_record* get_by(Match match) {
    spinlock_acquire(&superblock_list_lock);
again:
    list_for_each_entry(sb, &superblock_list, superblock_record, global_link) {
        if (!in_type_list(sb) || !match(sb))
            continue;
        sb->count++;
        spinlock_release(&superblock_list_lock);
        rw_sem_read(&sb->umount_sem);
        // The caller receives the passive reference and the semaphore held for reading, and
        // returns both with sb_drop.
        if (sb->root && (sb->flags & sb_born))
            return sb;
        rw_sem_release_read(&sb->umount_sem);
        spinlock_acquire(&superblock_list_lock);
        sb_put_locked(sb);
        // Restarts from the head, because the put may have freed the record and with it the link
        // needed to go on.
        goto again;
    }
    spinlock_release(&superblock_list_lock);
    return nullptr;
}

}  // namespace

superblock_record* sb_get_by_block_device(block_device_record* dev) {
    if (!dev)
        return nullptr;
    return get_by([=](superblock_record* sb) { return sb->block_device == dev; });
}

superblock_record* sb_get_by_device_number(u32 number) {
    return get_by([=](superblock_record* sb) { return sb->device_number == number; });
}

void sb_wait_unfrozen(superblock_record* sb) {
    if (__atomic_load_n(&sb->frozen, __ATOMIC_ACQUIRE) == 0)
        return;
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wait_entry_default_wake);
    for (;;) {
        // Queued before the field is tested again: a thaw that falls between the test and the
        // sleep then finds this entry to wake. The caller's reference must keep the record alive
        // throughout.
        wait_entry_prepare(&sb->unfrozen_wait, &e, task_uninterruptible);
        if (__atomic_load_n(&sb->frozen, __ATOMIC_ACQUIRE) == 0)
            break;
        run_scheduler();
    }
    wait_entry_finish(&sb->unfrozen_wait, &e);
}

superblock_record* sb_get_thawed_by_block_device(block_device_record* dev) {
    for (;;) {
        superblock_record* sb = sb_get_by_block_device(dev);
        if (!sb || __atomic_load_n(&sb->frozen, __ATOMIC_ACQUIRE) == 0)
            return sb;
        // sb_thaw needs the semaphore for writing, so sleeping with it held would block the thaw
        // being waited for. The passive reference stays until the sleep is over, and the lookup is
        // then repeated because the superblock may have been shut down.
        rw_sem_release_read(&sb->umount_sem);
        sb_wait_unfrozen(sb);
        sb_put(sb);
    }
}

superblock_record* sb_get_active_by_block_device(block_device_record* dev) {
    if (!dev)
        return nullptr;
    for (;;) {
        spinlock_acquire(&superblock_list_lock);
        superblock_record* found = nullptr;
        list_for_each_entry(sb, &superblock_list, superblock_record, global_link) {
            if (in_type_list(sb) && sb->block_device == dev) {
                found = sb;
                break;
            }
        }
        if (!found) {
            spinlock_release(&superblock_list_lock);
            return nullptr;
        }
        // Releases the list lock on both outcomes. On failure the dying superblock has finished
        // its shutdown and the search is repeated. On success the caller holds an active reference
        // without the semaphore, to be returned with sb_deactivate.
        if (sb_grab_active(found))
            return found;
    }
}

}  // namespace kern
