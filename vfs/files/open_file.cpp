// Open-file objects: the system-wide limit, allocation, the per-superblock per-CPU lists, the
// final release with its deferred free, and taking write access away at a read-only remount.
#include "vfs/files/open_file.h"
#include "vfs/files/file_lock.h"
#include "vfs/objects/fs_event.h"

#include "base/assertion.h"
#include "base//lib/batched_counter.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/module.h"
#include "vfs/events/event_poll.h"
#include "vfs/files/char_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/lock_group.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Counts open files against a limit, creates them with one reference and tears them down when the
// last one is put. Superblocks keep their files on per-CPU lists, so listing and unlisting take
// one CPU's lock while files_mark_read_only takes them all. file_put undoes an opened file, and
// file_put_unopened one whose open did not finish. Both end in deferred_free, so the memory lasts
// through an RCU grace period and a reader inside it can still try file_get_unless_zero on a dying
// file.
open_file_stats_record open_file_stats = {0, 0, 8192};
u32 open_file_limit_report;

namespace {

batched_counter open_file_counter = {SPINLOCK_INIT("open_file_counter"), {}, {}};

void free_rcu(rcu_callback_head* head) {
    open_file* f = container_of(head, open_file, rcu);
    if (f->creds)
        creds_put(const_cast<credentials*>(f->creds));
    object_free(f);
}

void deferred_free(open_file* f) { rcu_defer_call(&f->rcu, free_rcu); }

// Asked both when write access is taken and when it is ended; the answers have to agree or the
// mount's writer count drifts.
bool takes_mount_write(const open_file* f) {
    return f->path.entry && f->path.entry->inode && !mode_is_special(f->path.entry->inode->mode);
}

}  // namespace

u32 open_files_limit_get() { return open_file_stats.max_files; }

void open_file_stats_refresh() { open_file_stats.files = u32(batched_counter_read_positive(&open_file_counter)); }

open_file* file_object_alloc() {
    // The batched read is quick but may be off, so the exact sum is computed only when it reaches
    // the limit: with 8192 allowed, an approximate 8200 and a sum of 8190 still let the file
    // through.
    s64 approx = batched_counter_read_positive(&open_file_counter);
    if (approx >= s64(open_file_stats.max_files) && !capability_check(capability_sys_admin)) {
        s64 exact = batched_counter_sum(&open_file_counter);
        if (exact < 0)
            exact = 0;
        if (exact >= s64(open_file_stats.max_files)) {
            if (approx > s64(open_file_limit_report)) {
                log_printf(KERN_INFO "VFS: file-max limit %u reached\n", open_file_stats.max_files);
                open_file_limit_report = u32(approx);
            }
            return nullptr;
        }
    }
    auto* f = static_cast<open_file*>(sized_alloc(sizeof(open_file), alloc_kernel | alloc_zero));
    if (!f)
        return nullptr;
    batched_counter_add(&open_file_counter, 1);
    if (task_record* t = current_task())
        f->creds = creds_get(const_cast<credentials*>(t->active_credentials));
    if (sechook_file_alloc(f)) {
        batched_counter_add(&open_file_counter, -1);
        deferred_free(f);
        return nullptr;
    }
    list_init(&f->list_link);
    f->use_count = 1;
    rwlock_init_named(&f->owner.lock, "file.owner", nullptr);
    spinlock_init(&f->lock, "file.lock");
    list_init(&f->event_poll_links);
    list_init(&f->event_poll_check_link);
    return f;
}

// The path is copied without taking references, while file_put drops one on the entry and one on
// the mount; on success the caller's references therefore pass to the file.
open_file* file_alloc_for_path(const path_pair* path, u32 mode, const file_ops* ops) {
    open_file* f = file_object_alloc();
    if (!f)
        return nullptr;
    f->path = *path;
    f->inode = path->entry->inode;
    f->mapping = f->inode ? f->inode->mapping : nullptr;
    f->no_exec_mount = path->mount && (path->mount->flags & mnt_no_exec);
    f->mode = mode;
    f->ops = ops;
    if ((mode & file_mode_write) && takes_mount_write(f)) {
        // The final put ends a write access for this file: without one taken here, it would
        // drive the mount's writer count below zero.
        if (mount_write_clone(path->mount)) {
            f->path = {};
            file_put_unopened(f);
            return nullptr;
        }
    }
    return f;
}

void file_sb_list_add(open_file* f, superblock_record* sb) {
    file_list_lock_local();
    // Removal may run on another CPU, so the file remembers its list: added on CPU 2 and put on
    // CPU 5, it is unlinked under CPU 2's lock.
    f->list_cpu = u32(this_cpu_id());
    list_add(&f->list_link, &sb->open_files[f->list_cpu].head);
    file_list_unlock_local();
}

void file_sb_list_remove(open_file* f) {
    if (list_empty(&f->list_link))
        return;
    int cpu = int(f->list_cpu);
    file_list_lock_cpu(cpu);
    list_del_init(&f->list_link);
    file_list_unlock_cpu(cpu);
}

void file_get(open_file* f) { __atomic_fetch_add(&f->use_count, 1, __ATOMIC_RELAXED); }

// A count of zero is never raised again. A failed exchange reloads c, so the loop tests the fresh
// value for zero.
bool file_get_unless_zero(open_file* f) {
    s32 c = __atomic_load_n(&f->use_count, __ATOMIC_RELAXED);
    while (c != 0)
        if (__atomic_compare_exchange_n(&f->use_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

void file_put(open_file* f) {
    if (__atomic_sub_fetch(&f->use_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    inode_record* inode = f->path.entry ? f->path.entry->inode : f->inode;
    if (f->path.entry) fs_event_file_close(f);
    lock_release_on_close(f);
    event_poll_file_close_cleanup(f);
    if ((f->status_flags & file_status_async) && f->ops && f->ops->fasync)
        f->ops->fasync(-1, f, 0);
    if (f->ops && f->ops->release)
        f->ops->release(inode, f);
    sechook_file_free(f);
    // The module reference goes after the release operation has run, since that code may live in
    // the module.
    if (f->ops)
        module_ref_put(f->ops->owner);
    // A path-only file never opened the device, so it holds none of its references.
    if (inode && (inode->mode & inode_mode_type_mask) == inode_mode_char_device && inode->special &&
        !(f->mode & file_mode_path_only))
        chardev_object_put(static_cast<chardev_object*>(inode->special));
    file_sb_list_remove(f);
    if ((f->mode & file_mode_write) && inode) {
        __atomic_fetch_sub(&inode->writers, 1, __ATOMIC_RELAXED);
        if (takes_mount_write(f))
            mount_write_end(f->path.mount);
    }
    // The path is saved first because f belongs to the deferred free after that call and must not
    // be read again.
    path_pair path = f->path;
    f->path = {};
    batched_counter_add(&open_file_counter, -1);
    deferred_free(f);
    if (path.entry)
        direntry_put(path.entry);
    if (path.mount)
        mount_release(path.mount);
}

// Runs no release operation and leaves the path, module and write counts alone, so the caller has
// to undo those itself.
void file_put_unopened(open_file* f) {
    if (__atomic_sub_fetch(&f->use_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    sechook_file_free(f);
    file_sb_list_remove(f);
    batched_counter_add(&open_file_counter, -1);
    deferred_free(f);
}

void files_mark_read_only(superblock_record* sb) {
restart:
    file_list_lock_global_all();
    for (int c = 0; c < max_cpus; ++c) {
        list_for_each_entry(f, &sb->open_files[c].head, open_file, list_link) {
            inode_record* inode = f->path.entry ? f->path.entry->inode : nullptr;
            if (!inode || !mode_is_regular(inode->mode))
                continue;
            if (!__atomic_load_n(&f->use_count, __ATOMIC_ACQUIRE) || !(f->mode & file_mode_write))
                continue;
            {
                spinlock_guard g(&f->lock);
                // file_put tests this bit too, so clearing it keeps the mount's write access from
                // being ended twice.
                f->mode &= ~file_mode_write;
            }
            // The file may be put for the last time once the lists are unlocked, so the mount gets
            // its own hold.
            mount_public* m = mount_hold(f->path.mount);
            file_list_unlock_global_all();
            mount_write_end(m);
            mount_release(m);
            // Dropping the locks makes the list position stale, hence the fresh scan; a handled
            // file no longer has the write bit and is skipped.
            goto restart;
        }
    }
    file_list_unlock_global_all();
}

}  // namespace kern
