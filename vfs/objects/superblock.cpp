// Superblocks: creation by a file system's test and set callbacks, the standard mount routines,
// passive and active references, shutdown, anonymous device numbers and the cache shrinker.
//
//   passive count (under superblock_list_lock): keeps the record's memory
//   active count (atomic; to 0 only under the unmount semaphore): keeps the file system alive
#include "vfs/objects/superblock.h"
#include "vfs/objects/fs_event.h"
#include "vfs/writeback/sync_calls.h"

#include "base/assertion.h"
#include "base/lib/id_allocator.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/vfs_security_hooks.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "sched/rcu/rcu.h"
#include "base/block/block_layer.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

// Finds or builds the superblock behind a mount and later takes it apart. fstype_mount calls the
// type's mount callback, for which the sb_mount routines serve; they go through sb_find_or_create
// and fill a new record with fill_new. The mounting task holds umount_sem for writing from
// creation until fstype_mount ends, so others who find the record wait or skip it. On the way
// back, the last active reference runs the type's kill_sb, whose standard versions go through
// sb_shutdown, and the last passive one frees the memory. superblock_list_lock is taken inside
// umount_sem, not the other way round.
list_node superblock_list = KERN_LIST_HEAD_INIT(superblock_list);
spinlock superblock_list_lock = SPINLOCK_INIT("superblock_list_lock");
u32 cache_reclaim_pressure = 100;


namespace {

const superblock_ops empty_sb_ops = {};

id_table anonymous_device_ids;
bool anonymous_ids_ready;
spinlock anonymous_device_lock = SPINLOCK_INIT("anonymous_device_lock");
// Device number 0 means "no device": anonymous numbers start at 1.
int anonymous_device_next = 1;

void anonymous_ids_init() {
    if (!__atomic_load_n(&anonymous_ids_ready, __ATOMIC_ACQUIRE))
        anonymous_devices_init();
}

// Runs when the passive count reaches 0, or from sb_discard for a record that was never listed. In
// the first case superblock_list_lock is held, so nothing here may sleep.
void sb_free(superblock_record* sb) {
    sechook_superblock_free(sb);
    KERN_WARN_IF(!list_empty(&sb->mounts));
    object_free(sb->subtype);
    object_free(sb->options);
    object_free(sb);
}

// Returns a zeroed record with umount_sem held for writing, or null if memory or the security hook
// fails. The one passive reference it starts with belongs to the active references as a group:
// sb_deactivate_locked drops it after the last of them is gone.
superblock_record* sb_alloc(fs_type_record*) {
    auto* sb = static_cast<superblock_record*>(sized_alloc(sizeof(superblock_record), alloc_kernel | alloc_zero));
    if (!sb)
        return nullptr;
    if (sechook_superblock_alloc(sb)) {
        // Plain object_free, because sb_free would also call the security hook's release for a
        // record whose hook has just failed.
        object_free(sb);
        return nullptr;
    }
    for (auto& l : sb->open_files)
        list_init(&l.head);
    sb->backing_device = &default_backing_device;
    list_init(&sb->global_link);
    list_init(&sb->type_link);
    sb->disconnected = 0;
    list_init(&sb->inodes);
    list_init(&sb->mounts);
    list_init(&sb->unused_entries);
    list_init(&sb->unused_inodes);
    spinlock_init(&sb->unused_inode_lock, "sb.unused_inode_lock");
    rw_sem_init(&sb->umount_sem);
    // Taken before the record is on a list, so there is nobody to wait for and no finder can get
    // in ahead of the mount.
    rw_sem_write(&sb->umount_sem);
    mutex_init(&sb->private_mutex);
    sb->count = 1;
    sb->active = 1;
    mutex_init(&sb->rename_mutex);
    mutex_init(&sb->quota_mutexes[0]);
    mutex_init(&sb->quota_mutexes[1]);
    rw_sem_init(&sb->quota_sem);
    wait_head_init(&sb->unfrozen_wait);
    sb->max_file_size = 0x7fffffff;
    // An empty table rather than null: code such as sb_shutdown tests sb->ops->put_super without
    // testing ops, and this holds even before a fill routine installs its own table.
    sb->ops = &empty_sb_ops;
    sb->time_granularity = 1000000000;
    sb->cleancache_pool = -1;
    sb->shrinker.shrink = sb_shrink;
    sb->shrinker.seeks = 2;
    sb->shrinker.batch = 1024;
    list_init(&sb->shrinker.link);
    return sb;
}

// Releases a superblock that never became visible (its semaphore held by us).
void sb_discard(superblock_record* sb) {
    rw_sem_release_write(&sb->umount_sem);
    sb_free(sb);
}

}  // namespace

// The caller holds superblock_list_lock. global_link stays on the list until this last put, even
// after shutdown, which is what lets a walker with a passive reference continue from its position.
void sb_put_locked(superblock_record* sb) {
    if (--sb->count == 0) {
        list_del_init(&sb->global_link);
        sb_free(sb);
    }
}

void sb_put(superblock_record* sb) {
    spinlock_guard g(&superblock_list_lock);
    sb_put_locked(sb);
}

// Gives back what a successful sb_grab_passive returned: the semaphore first, as the put may free
// the record that contains it.
void sb_drop(superblock_record* sb) {
    rw_sem_release_read(&sb->umount_sem);
    sb_put(sb);
}

// Entered with superblock_list_lock held and returns with it released, whatever the result. On 1
// the caller owns an active reference but not umount_sem; on 0 the superblock has finished
// shutting down and the caller should search again.
int sb_grab_active(superblock_record* sb) {
    for (;;) {
        s32 a = __atomic_load_n(&sb->active, __ATOMIC_RELAXED);
        // A count of 0 is never raised again, since shutdown may already be running. The exchange
        // fails if the count changed after the load, so a drop from 1 to 0 in between is seen on
        // the next turn.
        if (a == 0)
            break;
        if (__atomic_compare_exchange_n(&sb->active, &a, a + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            spinlock_release(&superblock_list_lock);
            return 1;
        }
    }
    // Dying: wait until its shutdown finished.
    sb->count++;
    spinlock_release(&superblock_list_lock);
    // The task that took the count to 0 holds the semaphore until sb_shutdown releases it, so
    // getting it here means the shutdown is over. The passive reference taken above keeps the
    // semaphore's memory valid meanwhile.
    rw_sem_write(&sb->umount_sem);
    rw_sem_release_write(&sb->umount_sem);
    sb_put(sb);
    return 0;
}

// On true the caller holds a passive reference and umount_sem for reading, and returns both with
// sb_drop. An empty type_link means sb_shutdown has already unlinked the superblock.
bool sb_grab_passive(superblock_record* sb) {
    spinlock_acquire(&superblock_list_lock);
    if (list_empty(&sb->type_link)) {
        spinlock_release(&superblock_list_lock);
        return false;
    }
    sb->count++;
    spinlock_release(&superblock_list_lock);
    // Only a try: sb_shrink gets here from memory reclaim, and waiting could block on a mount or
    // unmount that is itself waiting for memory.
    if (rw_sem_try_read(&sb->umount_sem)) {
        if (sb->root && (sb->flags & sb_born))
            return true;
        rw_sem_release_read(&sb->umount_sem);
    }
    sb_put(sb);
    return false;
}

// Entered with umount_sem held for writing and always gives it up, here or inside kill_sb through
// sb_shutdown. The caller must not touch the record afterwards unless it holds another reference.
void sb_deactivate_locked(superblock_record* sb) {
    if (__atomic_sub_fetch(&sb->active, 1, __ATOMIC_ACQ_REL) != 0) {
        rw_sem_release_write(&sb->umount_sem);
        return;
    }
    fs_type_record* type = sb->type;
    type->kill_sb(sb);
    // Must come before the final sb_put, because the counting path of sb_shrink reads the record
    // without taking a reference.
    shrink_callback_unregister(&sb->shrinker);
    // Inodes of the type's module may still wait for their grace period: the barrier waits for
    // every callback queued so far (running other CPUs' callbacks from here would race with
    // their own batches and free under readers).
    rcu_wait_all_callbacks();
    fstype_module_put(type);
    sb_put(sb);
}

// Lowers the count without the semaphore while others remain: 3 becomes 2 and the call returns. At
// 1 it takes the semaphore first, so that 0 is reached only under it; if someone added a reference
// meanwhile, sb_deactivate_locked merely lowers the count.
void sb_deactivate(superblock_record* sb) {
    for (;;) {
        s32 a = __atomic_load_n(&sb->active, __ATOMIC_RELAXED);
        if (a <= 1)
            break;
        if (__atomic_compare_exchange_n(&sb->active, &a, a - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return;
    }
    rw_sem_write(&sb->umount_sem);
    sb_deactivate_locked(sb);
}

// Returns a superblock with an active reference and umount_sem held for writing, or an error
// pointer. Callers tell a new one from an existing one by its root, which is still null on a new
// one. Both callbacks run under a spinlock and must not sleep; a null test always creates.
superblock_record* sb_find_or_create(fs_type_record* type, sb_test_fn test, sb_set_fn set, void* data) {
    superblock_record* fresh = nullptr;
    for (;;) {
        spinlock_acquire(&superblock_list_lock);
        superblock_record* found = nullptr;
        if (test) {
            list_for_each_entry(old, &type->superblocks, superblock_record, type_link) {
                if (test(old, data)) {
                    found = old;
                    break;
                }
            }
        }
        if (found) {
            if (!sb_grab_active(found))
                continue;  // it was dying; look again
            // A spare from an earlier pass is not needed once another mount has supplied a match.
            // Clearing the pointer keeps a later pass from using freed memory.
            if (fresh) {
                sb_discard(fresh);
                fresh = nullptr;
            }
            rw_sem_write(&found->umount_sem);
            // A mount in progress holds the semaphore until the born flag is set, so a record
            // without it here did not complete its mount. The reference goes back and the search
            // starts over.
            if (!(found->flags & sb_born)) {
                sb_deactivate_locked(found);
                continue;
            }
            return found;
        }
        if (!fresh) {
            spinlock_release(&superblock_list_lock);
            fresh = sb_alloc(type);
            if (!fresh)
                return err_ptr<superblock_record>(-enomem);
            // The lock was dropped to allocate, and another task may have added a matching
            // superblock since. Searching again before using the spare prevents two superblocks
            // for one device or key.
            continue;
        }
        if (int err = set(fresh, data)) {
            spinlock_release(&superblock_list_lock);
            sb_discard(fresh);
            return err_ptr<superblock_record>(err);
        }
        fresh->type = type;
        strlcpy(fresh->id, type->name, sizeof(fresh->id));
        list_add_tail(&fresh->global_link, &superblock_list);
        list_add(&fresh->type_link, &type->superblocks);
        // From here others can find the record, but its semaphore is still held for writing, so
        // they wait in sb_find_or_create or fail the try in sb_grab_passive.
        spinlock_release(&superblock_list_lock);
        fstype_module_get(type);
        shrink_callback_register(&fresh->shrinker);
        return fresh;
    }
}

int sb_test_block_device(superblock_record* sb, void* device) { return sb->block_device == device; }

int sb_set_block_device(superblock_record* sb, void* device) {
    auto* dev = static_cast<block_device_record*>(device);
    sb->block_device = dev;
    sb->device_number = dev->device_number;
    sb->backing_device = dev->inode->data.backing_device;
    return 0;
}

int sb_test_private(superblock_record* sb, void* key) { return sb->private_data == key; }

// The key is stored only once a device number was obtained, so a failure leaves nothing to undo
// and sb_find_or_create can simply discard the record.
int sb_set_private(superblock_record* sb, void* key) {
    int err = sb_set_anonymous_dev(sb, nullptr);
    if (!err)
        sb->private_data = key;
    return err;
}

int sb_test_single(superblock_record*, void*) { return 1; }

int sb_set_anonymous_dev(superblock_record* sb, void*) {
    u32 n;
    if (int err = anonymous_device_get(&n))
        return err;
    sb->device_number = n;
    sb->backing_device = &noop_backing_device;
    return 0;
}

// Hands out the lowest free number at or above the hint, from 1 to 0xfffff. Returns -enomem if the
// preload fails, -emfile when the range is used up and -eagain for other allocator errors.
int anonymous_device_get(u32* number) {
    anonymous_ids_init();
    int id;
    for (;;) {
        // Atomic allocation, since sb_set_anonymous_dev reaches this while sb_find_or_create holds
        // superblock_list_lock.
        if (id_allocator_preload(&anonymous_device_ids, alloc_atomic))
            return -enomem;
        spinlock_acquire(&anonymous_device_lock);
        int err = id_allocator_get_above(&anonymous_device_ids, nullptr, anonymous_device_next, &id);
        if (!err)
            anonymous_device_next = id + 1;
        spinlock_release(&anonymous_device_lock);
        if (err == -eagain)
            continue;
        if (err)
            return -eagain;
        break;
    }
    // The minor has 20 bits: id 1048576 would be masked to 0, the number for no device. It is
    // released again and the hint, by then 1048577, goes back to 1048576.
    if (u32(id) == (1u << 20)) {
        spinlock_guard g(&anonymous_device_lock);
        id_allocator_release(&anonymous_device_ids, id);
        if (id < anonymous_device_next)
            anonymous_device_next = id;
        return -emfile;
    }
    *number = device_number_of(0, u32(id) & 0xfffff);
    return 0;
}

void anonymous_device_free(u32 number) {
    anonymous_ids_init();
    int id = int(device_minor(number));
    spinlock_guard g(&anonymous_device_lock);
    id_allocator_release(&anonymous_device_ids, id);
    // Keeps the hint at or below the lowest free number. With 1, 2 and 3 in use the hint is 4;
    // freeing 2 lowers it to 2, so the next request gets 2.
    if (id < anonymous_device_next)
        anonymous_device_next = id;
}

void anonymous_devices_init() {
    spinlock_guard g(&anonymous_device_lock);
    id_table_init(&anonymous_device_ids);
    anonymous_device_next = 1;
    __atomic_store_n(&anonymous_ids_ready, true, __ATOMIC_RELEASE);
}

u32 anonymous_device_hint() { return u32(anonymous_device_next); }
void anonymous_device_hint_set(u32 hint) {
    spinlock_guard g(&anonymous_device_lock);
    anonymous_device_next = int(hint);
}

namespace {

// Runs the file system's fill on a new superblock whose umount_sem is held. On failure the only
// active reference is dropped, which runs kill_sb, so callers must not clean up again. On success
// the returned root carries a reference of its own.
direntry* fill_new(superblock_record* sb, u32 flags, void* data, sb_fill_fn fill) {
    sb->flags = flags;
    if (int err = fill(sb, data, (flags & sb_silent) ? 1 : 0)) {
        sb_deactivate_locked(sb);
        return err_ptr<direntry>(err);
    }
    sb->flags |= sb_active;
    return sb->root ? direntry_hold(sb->root) : nullptr;
}

}  // namespace

direntry* sb_mount_block_device(fs_type_record* type, u32 flags, const char* name, void* data, sb_fill_fn fill) {
    u32 mode = open_mode_read | open_mode_exclusive;
    if (!(flags & sb_read_only))
        mode |= open_mode_write;
    block_device_record* dev = block_device_open_by_path(name, mode, type);
    if (is_err(dev))
        return err_ptr<direntry>(long(dev));
    // The freeze count is checked and the superblock found or made under one hold of the mutex, so
    // a freeze that takes the same mutex cannot slip in between.
    mutex_acquire(&dev->freeze_mutex);
    if (dev->freeze_count > 0) {
        mutex_release(&dev->freeze_mutex);
        block_device_close(dev, mode);
        return err_ptr<direntry>(-ebusy);
    }
    superblock_record* sb = sb_find_or_create(type, sb_test_block_device, sb_set_block_device, dev);
    mutex_release(&dev->freeze_mutex);
    if (is_err(sb)) {
        block_device_close(dev, mode);
        return err_ptr<direntry>(long(sb));
    }
    if (sb->root) {
        // The XOR leaves the read-only bit set only if the two differ: one device cannot be
        // mounted read-only and writable through the same superblock.
        if ((flags ^ sb->flags) & sb_read_only) {
            sb_deactivate_locked(sb);
            block_device_close(dev, mode);
            return err_ptr<direntry>(-ebusy);
        }
        // The superblock keeps its own opening; ours goes, outside the semaphore.
        rw_sem_release_write(&sb->umount_sem);
        block_device_close(dev, mode);
        // The active reference from the lookup keeps the root alive while the semaphore is free.
        // It is retaken because fstype_mount expects to release it.
        rw_sem_write(&sb->umount_sem);
        return direntry_hold(sb->root);
    }
    // Set before the fill, because sb_kill_block_device closes the device with this mode if the
    // fill fails.
    sb->open_mode = mode;
    strlcpy(sb->id, dev->disk ? dev->disk->name : "?", sizeof(sb->id));
    sb->block_size = dev->block_size;
    // Counts trailing zero bits, so a block size of 4096 gives 12. The size must be a nonzero
    // power of two.
    sb->block_bits = u8(__builtin_ctz(dev->block_size));
    direntry* root = fill_new(sb, flags | sb_no_setid_checks, data, fill);
    if (is_err(root))
        return root;  // the device went with the superblock's kill routine
    dev->mounted_superblock = sb;
    return root;
}

direntry* sb_mount_without_device(fs_type_record* type, u32 flags, void* data, sb_fill_fn fill) {
    superblock_record* sb = sb_find_or_create(type, nullptr, sb_set_anonymous_dev, nullptr);
    if (is_err(sb))
        return err_ptr<direntry>(long(sb));
    return fill_new(sb, flags, data, fill);
}

direntry* sb_mount_single_instance(fs_type_record* type, u32 flags, void* data, sb_fill_fn fill) {
    superblock_record* sb = sb_find_or_create(type, sb_test_single, sb_set_anonymous_dev, nullptr);
    if (is_err(sb))
        return err_ptr<direntry>(long(sb));
    if (sb->root) {
        // An error of the remount is the mount's error: without dropping the reference the
        // caller never sees, the instance would stay pinned forever.
        if (int err = sb_remount(sb, flags, static_cast<char*>(data), 0)) {
            sb_deactivate_locked(sb);
            return err_ptr<direntry>(err);
        }
        return direntry_hold(sb->root);
    }
    return fill_new(sb, flags, data, fill);
}

// An existing superblock for the key is returned as it is: flags and data of the later mount are
// not applied, unlike in sb_mount_single_instance.
direntry* sb_mount_keyed(fs_type_record* type, u32 flags, void* key, void* data, sb_fill_fn fill) {
    superblock_record* sb = sb_find_or_create(type, sb_test_private, sb_set_private, key);
    if (is_err(sb))
        return err_ptr<direntry>(long(sb));
    if (sb->root)
        return direntry_hold(sb->root);
    return fill_new(sb, flags, data, fill);
}

direntry* fstype_mount(fs_type_record* type, u32 flags, const char* name, void* data) {
    void* page = nullptr;
    // Text options are copied to a page for the security hook before the mount callback sees them.
    // With binary data the page stays null and the hook gets that.
    if (data && !(type->flags & fstype_binary_data)) {
        page = sized_alloc(page_size, alloc_kernel | alloc_zero);
        if (!page)
            return err_ptr<direntry>(-enomem);
        if (int err = sechook_mount_data_copy(data, page)) {
            object_free(page);
            return err_ptr<direntry>(err);
        }
    }
    direntry* root = type->mount(type, flags, name, data);
    if (is_err(root) || !root) {
        object_free(page);
        return root ? root : err_ptr<direntry>(-einval);
    }
    superblock_record* sb = root->sb;
    KERN_ASSERT(sb);
    KERN_WARN_IF(!sb->backing_device);
    // Set while umount_sem is still held, so lookups that waited for the semaphore see either a
    // finished mount or none.
    sb->flags |= sb_born;
    if (int err = sechook_superblock_mounted(sb, flags, page)) {
        direntry_put(root);
        sb_deactivate_locked(sb);
        object_free(page);
        return err_ptr<direntry>(err);
    }
    KERN_WARN_IF_FMT(sb->max_file_size < 0, "%s set maximum file size to %lld\n", type->name,
                     (long long)sb->max_file_size);
    rw_sem_release_write(&sb->umount_sem);
    object_free(page);
    return root;
}

// Entered with umount_sem held for writing and releases it. Without a root the fill did not get
// far enough to leave anything to sync or evict, so only the unlinking is done.
void sb_shutdown(superblock_record* sb) {
    if (sb->root) {
        direntry_umount_shrink(sb);
        fs_superblock_sync(sb);
        sb->flags &= ~sb_active;
        notify_superblock_inodes_unmount(sb);
        inode_evict_all(sb);
        if (sb->ops->put_super)
            sb->ops->put_super(sb);
        if (!list_empty(&sb->inodes))
            log_printf(KERN_ERR "busy inodes on unmount of %s\n", sb->id);
    }
    {
        spinlock_guard g(&superblock_list_lock);
        // Unlinked before the semaphore is released: a task waiting in sb_grab_active searches
        // again as soon as it wakes and must not find this superblock.
        list_del_init(&sb->type_link);
    }
    rw_sem_release_write(&sb->umount_sem);
}

void sb_kill_anonymous(superblock_record* sb) {
    u32 dev = sb->device_number;
    sb_shutdown(sb);
    // Freed only after the shutdown, so a new superblock cannot receive the number while this one
    // is still in use.
    anonymous_device_free(dev);
}

void sb_kill_with_entries(superblock_record* sb) {
    if (sb->root)
        direntry_subtree_release(sb->root);
    sb_kill_anonymous(sb);
}

void sb_kill_block_device(superblock_record* sb) {
    block_device_record* dev = sb->block_device;
    u32 mode = sb->open_mode;
    dev->mounted_superblock = nullptr;
    sb_shutdown(sb);
    // Follows the shutdown because its sync, evictions and put_super can still dirty blocks of the
    // device, which must be written before it is closed.
    block_device_sync(dev);
    KERN_WARN_ONCE_IF(!(mode & open_mode_exclusive));
    block_device_close(dev, mode | open_mode_exclusive);
}

// A scan_count of 0 asks for an estimate; otherwise about that many objects are pruned and the
// remainder is reported. A scan returns -1 if the allocation may not enter file systems or the
// superblock cannot be grabbed.
long sb_shrink(shrink_callback_record* shrinker, shrink_request* request) {
    superblock_record* sb = container_of(shrinker, superblock_record, shrinker);
    if (request->scan_count && !(request->flags & alloc_may_fs))
        return -1;
    // Every reclaim pass asks every superblock for a count, and a reference takes the list
    // lock that all CPUs in reclaim then fight over. Without caches of the file system's own
    // the count is two plain words, and the record stays until its callback is unregistered.
    const superblock_ops* ops = __atomic_load_n(&sb->ops, __ATOMIC_ACQUIRE);
    if (!request->scan_count && (!ops || !ops->cached_objects)) {
        s32 entries = __atomic_load_n(&sb->unused_entry_count, __ATOMIC_RELAXED);
        s32 inodes = __atomic_load_n(&sb->unused_inode_count, __ATOMIC_RELAXED);
        u64 unused = u64(entries > 0 ? entries : 0) + u64(inodes > 0 ? inodes : 0);
        // Rounded to hundreds and scaled by the pressure: at 100, 4000 unused objects give 4001 /
        // 100 * 100 = 4000, while 98 give 0.
        return ops ? long(((unused + 1) / 100) * cache_reclaim_pressure) : 0;
    }
    if (!sb_grab_passive(sb))
        return request->scan_count ? -1 : 0;
    u64 fs = sb->ops->cached_objects ? u64(sb->ops->cached_objects(sb)) : 0;
    u64 entries = u64(__atomic_load_n(&sb->unused_entry_count, __ATOMIC_RELAXED));
    u64 inodes = u64(__atomic_load_n(&sb->unused_inode_count, __ATOMIC_RELAXED));
    // The extra 1 keeps the divisions below from dividing by zero when all caches are empty.
    u64 total = entries + inodes + fs + 1;
    if (u64 n = request->scan_count) {
        // 64-bit shares: n x unused would overflow 32 bits on a large cache.
        u64 e_share = n * entries / total, i_share = n * inodes / total, f_share = n * fs / total;
        direntry_sb_prune(sb, int(e_share));
        inode_prune(sb, int(i_share));
        if (f_share && sb->ops->free_cached_objects) {
            sb->ops->free_cached_objects(sb, int(f_share));
            fs = sb->ops->cached_objects ? u64(sb->ops->cached_objects(sb)) : 0;
        }
        total = u64(__atomic_load_n(&sb->unused_entry_count, __ATOMIC_RELAXED)) +
                u64(__atomic_load_n(&sb->unused_inode_count, __ATOMIC_RELAXED)) + fs;
    }
    sb_drop(sb);
    return long((total / 100) * cache_reclaim_pressure);
}

}  // namespace kern
