// The anonymous-inode file system: mounted at the first use, one inode shared by every file.
#include "vfs/events/anon_inode.h"

#include "base/lib/string.h"
#include "services/module.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "memory/cache/page_cache.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_render.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u32 anon_inode_flag_private = 0x200;

char* anon_entry_name(direntry* entry, char* buffer, int length) {
    return direntry_dynamic_name(entry, buffer, length, "anon_inode:%s", entry->name.name);
}

const direntry_ops anon_entry_ops = {
    .name_generator = anon_entry_name,
};

direntry* anon_fs_mount(fs_type_record* type, u32, const char*, void*) {
    return memfs_mount_pseudo(type, "anon_inode:", nullptr, &anon_entry_ops, anon_inode_fs_magic);
}

fs_type_record anon_fs_type = {
    .name = "anon_inodefs",
    .flags = 0,
    .mount = anon_fs_mount,
    .kill_sb = sb_kill_anonymous,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(anon_fs_type.superblocks),
};

// Pages of the shared inode are never written anywhere.
int anon_set_page_dirty(page_record*) { return 0; }
const file_mapping_operation_table anon_mapping_ops = {
    .set_page_dirty = anon_set_page_dirty,
};

struct anon_state {
    mount_public* mount;
    inode_record* inode;
};
anon_state anon;
spinlock anon_lock = SPINLOCK_INIT("anon_inode");

inode_record* anon_inode_make(superblock_record* sb) {
    inode_record* inode = inode_new_pseudo(sb);
    if (!inode) return nullptr;
    inode->number = inode_number_next();
    inode->mapping->ops = &anon_mapping_ops;
    // Dirty from the start, so that write-back never queues it.
    inode->state = inode_dirty_all;
    inode->mode = 0600;
    inode->flags |= anon_inode_flag_private;
    const credentials* c = current_creds();
    inode->owner = c->fs_uid;
    inode->group = c->fs_gid;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    return inode;
}

// Mounted at the first use, so start-up order does not matter; a failed mount is tried again
// at the next call.
bool anon_ready(anon_state* out) {
    if (__atomic_load_n(&anon.inode, __ATOMIC_ACQUIRE)) {
        *out = anon;
        return true;
    }
    mount_public* m = mount_internal(&anon_fs_type, nullptr);
    if (is_err(m)) return false;
    inode_record* inode = anon_inode_make(m->sb);
    if (!inode) {
        unmount_internal(m);
        return false;
    }
    bool lost = false;
    {
        spinlock_guard g(&anon_lock);
        if (anon.inode) lost = true;
        else {
            anon.mount = m;
            __atomic_store_n(&anon.inode, inode, __ATOMIC_RELEASE);
        }
    }
    if (lost) {
        inode_put(inode);
        unmount_internal(m);
    }
    *out = anon;
    return true;
}

}  // namespace

void anon_inode_fs_init() {
    anon = {};
    list_init(&anon_fs_type.superblocks);
}

void anon_inode_fs_release() {
    anon_state s;
    {
        spinlock_guard g(&anon_lock);
        s = anon;
        anon = {};
    }
    if (s.inode) inode_put(s.inode);
    if (s.mount) unmount_internal(s.mount);
}

open_file* anonymous_file_create(const char* name, const file_ops* ops, void* private_data, u32 flags) {
    anon_state s;
    if (!anon_ready(&s)) return err_ptr<open_file>(-19);
    if (ops->owner && !module_ref_try_get(ops->owner)) return err_ptr<open_file>(-2);
    name_record n{0, u32(strlen(name)), name};
    direntry* entry = direntry_alloc_pseudo(s.mount->sb, &n);
    if (!entry) {
        module_ref_put(ops->owner);
        return err_ptr<open_file>(-12);
    }
    inode_hold(s.inode);
    direntry_instantiate(entry, s.inode);
    path_pair path{mount_hold(s.mount), entry};
    open_file* f = file_alloc_for_path(&path, (flags & 0x3) + 1, ops);
    if (!f) {
        path_drop(&path);
        module_ref_put(ops->owner);
        return err_ptr<open_file>(-23);
    }
    f->mapping = s.inode->mapping;
    f->position = 0;
    f->status_flags = flags & (0x3 | anon_flag_nonblock);
    f->version = 0;
    f->private_data = private_data;
    return f;
}

int anonymous_fd_create(const char* name, const file_ops* ops, void* private_data, u32 flags) {
    int fd = fd_alloc(0, flags & anon_flag_cloexec);
    if (fd < 0) return fd;
    open_file* f = anonymous_file_create(name, ops, private_data, flags);
    if (is_err(f)) {
        fd_number_release(u32(fd));
        return int(long(f));
    }
    fd_slot_install(u32(fd), f);
    return fd;
}

}  // namespace kern
