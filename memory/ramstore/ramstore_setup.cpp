// The internal in-memory instance and the unlinked files made on it: the memory behind shared
// anonymous regions.
#include "base/init_calls.h"
#include "base/log.h"
#include "memory/space/address_space.h"
#include "memory/space/commit.h"
#include "memory/cache/file_io.h"
#include "memory/cache/shrinker.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "sched/waits/mutex.h"

namespace kern {

namespace {

mount_public* internal_mount = nullptr;
sleeping_mutex internal_mutex = SLEEPING_MUTEX_INIT(internal_mutex);

u32 pages_of(s64 size) { return u32((u64(size) + page_size - 1) >> page_shift); }

}  // namespace

// The internal instance is mounted on first use: the mount tables come up after this
// subsystem's start-up routines. A failed mount is kept and reported to every caller.
int ramstore_internal_init() {
    mutex_acquire(&internal_mutex);
    if (!internal_mount) {
        internal_mount = fstype_mount_into(&ramstore_type, ms_internal | sb_no_user_mount, ramstore_type.name, nullptr);
        if (is_err(internal_mount))
            log_printf(KERN_ERR "ramstore: internal instance failed (%ld)\n", ptr_err(internal_mount));
    }
    int err = is_err(internal_mount) ? int(ptr_err(internal_mount)) : 0;
    mutex_release(&internal_mutex);
    return err;
}

void ramstore_internal_forget() { internal_mount = nullptr; }

void ramstore_internal_release() {
    mutex_acquire(&internal_mutex);
    // Its superblock's cache shrinker is in the global registry: out of it before the memory
    // it lives in goes.
    if (internal_mount && !is_err(internal_mount)) shrink_callback_unregister(&internal_mount->sb->shrinker);
    internal_mount = nullptr;
    mutex_release(&internal_mutex);
}

open_file* ramstore_file_setup(const char* name, s64 size, u32 flags) {
    if (int err = ramstore_internal_init())
        return err_ptr<open_file>(err);
    if (size < 0 || size > ramstore_max_file_size)
        return err_ptr<open_file>(-einval);
    bool charged = !(flags & ramstore_no_reserve);
    if (charged && commit_charge_hook(nullptr, pages_of(size)))
        return err_ptr<open_file>(-enomem);
    superblock_record* sb = internal_mount->sb;
    name_record n = name_record_of(name);
    // A child of the internal root that is never hashed: its path renders as the unlinked
    // file "/<name> (deleted)", as the mapping listings and descriptor links show it.
    direntry* entry = direntry_alloc_child(internal_mount->root, &n);
    long err = -enomem;
    if (entry) {
        inode_record* inode = ramstore_inode_new(sb, nullptr, inode_mode_regular | 0777, 0, flags);
        err = -enospc;
        if (inode) {
            direntry_instantiate(entry, inode);
            inode_size_write(inode, size);
            inode_link_clear(inode);
            path_pair path = {mount_hold(internal_mount), entry};
            open_file* f = file_alloc_for_path(&path, file_mode_read | file_mode_write, &ramstore_file_ops);
            if (f) {
                f->status_flags |= file_status_large_file;
                return f;
            }
            mount_release(path.mount);
            // The inode's eviction gives the commit charge back now.
            charged = false;
            err = -enfile;
        }
        direntry_put(entry);
    }
    if (charged)
        commit_uncharge(pages_of(size));
    return err_ptr<open_file>(err);
}

int ramstore_shared_anon_setup(region_record* region) {
    open_file* f = ramstore_file_setup("shared-anon", s64(region->end - region->start), region->flags);
    if (is_err(f))
        return int(ptr_err(f));
    ramstore_region_attach(region, f);
    return 0;
}

namespace {
int ramstore_type_init() { return fstype_register(&ramstore_type); }
}  // namespace
KERN_INIT_CALL(ramstore_type_init);

}  // namespace kern
