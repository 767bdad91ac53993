// The process-information file system's type, superblock and inodes, its mount options, the
// root directory (registered entries, then one directory per process), and the use-counted
// forwarding of file calls to the publishers of registered files: once an entry's removal
// begins, calls on files still open on it fail instead of reaching code that may be gone.
#include "base/init_calls.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "core/identity/namespace_set.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/pifs.h"
#include "pseudofs/tunables.h"
#include "sched/waits/completion.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/file_status.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

PIFS_STATIC_DIR_ENTRY(pifs_root_entry, "pifs root entry");

namespace {

void pifs_inode_rcu_free(rcu_callback_head* head) {
    object_free(pifs_inode_of(container_of(head, inode_record, rcu)));
}

inode_record* pifs_inode_alloc(superblock_record*) {
    auto* pi = static_cast<pifs_inode*>(sized_alloc(sizeof(pifs_inode), alloc_kernel | alloc_zero));
    if (!pi)
        return nullptr;
    inode_init_once_fields(&pi->inode);
    time_spec now = wall_time_coarse();
    pi->inode.access_time = pi->inode.modify_time = pi->inode.change_time = now;
    return &pi->inode;
}

void pifs_inode_destroy(inode_record* inode) { rcu_defer_call(&inode->rcu, pifs_inode_rcu_free); }

using ns_put_fn = void (*)(void*);

// Options: "gid=N" and "hidepid=N", separated by commas.
int pifs_fs_remount(superblock_record* sb, u32*, char* data) {
    auto* ns = static_cast<id_namespace*>(sb->private_data);
    u32 gid = ns->pifs_hide_gid, level = ns->pifs_hide_level;
    if (!pifs_options_parse(data, &gid, &level))
        return -einval;  // nothing changed
    ns->pifs_hide_gid = gid;
    ns->pifs_hide_level = level;
    return 0;
}

int pifs_options_show(text_iterator* it, direntry* root) {
    auto* ns = static_cast<id_namespace*>(root->sb->private_data);
    if (ns->pifs_hide_gid)
        text_printf(it, ",gid=%u", ns->pifs_hide_gid);
    if (ns->pifs_hide_level)
        text_printf(it, ",hidepid=%u", ns->pifs_hide_level);
    return 0;
}

const superblock_ops pifs_super_ops = {
    .alloc_inode = pifs_inode_alloc,
    .destroy_inode = pifs_inode_destroy,
    .drop_inode = inode_delete_always,
    .evict_inode = pifs_inode_evict,
    .statfs = memfs_statfs_fill,
    .remount_fs = pifs_fs_remount,
    .show_options = pifs_options_show,
};

// Forwarding: begin a use, call the publisher's operation, end the use.
s64 pifs_fwd_seek(open_file* file, s64 offset, int whence) {
    pifs_entry* e = pifs_inode_of(file->path.entry->inode)->entry;
    s64 (*op)(open_file*, s64, int);
    {
        spinlock_guard g(&e->lock);
        if (!e->file_ops)
            return -einval;
        e->users++;
        op = e->file_ops->seek ? e->file_ops->seek : seek_default_locked;
    }
    s64 r = op(file, offset, whence);
    pifs_entry_user_put(e);
    return r;
}

template <typename Op>
bool pifs_use_begin(pifs_entry* e, Op file_ops::*slot, Op* out) {
    spinlock_guard g(&e->lock);
    if (!e->file_ops)
        return false;
    e->users++;
    *out = e->file_ops->*slot;
    return true;
}

pifs_entry* entry_of(open_file* file) { return pifs_inode_of(file->path.entry->inode)->entry; }

long pifs_reg_fwd_e(open_file* file, char* buffer, u32 count, s64* position) {
    pifs_entry* e = entry_of(file);
    long (*op)(open_file*, char*, u32, s64*);
    if (!pifs_use_begin(e, &file_ops::read, &op))
        return -eio;
    long r = op ? op(file, buffer, count, position) : -eio;
    pifs_entry_user_put(e);
    return r;
}

long pifs_reg_fwd_d(open_file* file, const char* buffer, u32 count, s64* position) {
    pifs_entry* e = entry_of(file);
    long (*op)(open_file*, const char*, u32, s64*);
    if (!pifs_use_begin(e, &file_ops::write, &op))
        return -eio;
    long r = op ? op(file, buffer, count, position) : -eio;
    pifs_entry_user_put(e);
    return r;
}

u32 pifs_reg_fwd_c(open_file* file, poll_table_record* table) {
    pifs_entry* e = entry_of(file);
    u32 (*op)(open_file*, poll_table_record*);
    if (!pifs_use_begin(e, &file_ops::poll, &op))
        return pifs_poll_default;
    u32 r = op ? op(file, table) : pifs_poll_default;
    pifs_entry_user_put(e);
    return r;
}

long pifs_reg_fwd_b(open_file* file, u32 command, uptr argument) {
    pifs_entry* e = entry_of(file);
    long (*op)(open_file*, u32, uptr);
    if (!pifs_use_begin(e, &file_ops::ioctl, &op))
        return -enotty;
    long r = op ? op(file, command, argument) : -enotty;
    pifs_entry_user_put(e);
    return r;
}

int pifs_reg_fwd_a(open_file* file, region_record* region) {
    pifs_entry* e = entry_of(file);
    int (*op)(open_file*, region_record*);
    if (!pifs_use_begin(e, &file_ops::mmap, &op))
        return -eio;
    int r = op ? op(file, region) : -eio;
    pifs_entry_user_put(e);
    return r;
}

int pifs_fwd_open(inode_record* inode, open_file* file) {
    auto* rec = static_cast<pifs_open_record*>(sized_alloc(sizeof(pifs_open_record), alloc_kernel));
    if (!rec)
        return -enomem;
    pifs_entry* e = pifs_inode_of(inode)->entry;
    int (*open)(inode_record*, open_file*);
    int (*release)(inode_record*, open_file*);
    {
        spinlock_guard g(&e->lock);
        if (!e->file_ops) {
            object_free(rec);
            return -enoent;
        }
        e->users++;
        open = e->file_ops->open;
        release = e->file_ops->release;
    }
    int r = open ? open(inode, file) : 0;
    spinlock_guard g(&e->lock);
    if (r == 0 && release) {
        rec->inode = inode;
        rec->file = file;
        rec->release = release;
        list_add(&rec->link, &e->open_files);
    } else {
        object_free(rec);
    }
    if (--e->users == 0 && e->removal_waiter)
        completion_signal(e->removal_waiter);
    return r;
}

int pifs_fwd_release(inode_record* inode, open_file* file) {
    pifs_entry* e = pifs_inode_of(inode)->entry;
    spinlock_acquire(&e->lock);
    pifs_open_record* found = nullptr;
    list_for_each_entry(rec, &e->open_files, pifs_open_record, link) {
        if (rec->inode == inode && rec->file == file) {
            found = rec;
            break;
        }
    }
    if (e->file_ops) {
        e->users++;
        int (*release)(inode_record*, open_file*) = e->file_ops->release;
        if (found) {
            list_del(&found->link);
            object_free(found);
        }
        spinlock_release(&e->lock);
        int r = release ? release(inode, file) : 0;
        pifs_entry_user_put(e);
        return r;
    }
    if (!found) {
        spinlock_release(&e->lock);
        return 0;  // the remover released this file already
    }
    list_del(&found->link);
    spinlock_release(&e->lock);
    int r = found->release(inode, file);
    object_free(found);
    return r;
}

direntry* pifs_root_name_lookup(inode_record* dir, direntry* d, void* state) {
    direntry* r = pifs_registered_lookup(dir, d, state);
    if (!is_err(r))
        return r;
    return pifs_pid_dir_lookup(dir, d);
}

int pifs_root_getattr(mount_record*, direntry* d, kernel_stat_record* stat) {
    attr_fill(d->inode, stat);
    stat->links = pifs_root_entry.links + u32(process_count_all_cpus());
    return 0;
}

int pifs_root_list(open_file* file, void* buffer, dir_fill_fn fill) {
    if (file->position < 256) {
        int r = pifs_registered_list(file, buffer, fill);
        if (r <= 0)
            return r;
        file->position = 256;
    }
    return pifs_pid_dir_list(file, buffer, fill);
}

const inode_ops pifs_root_inode_ops = {
    .lookup = pifs_root_name_lookup, .getattr = pifs_root_getattr};
const file_ops pifs_root_file_ops = {.readdir = pifs_root_list};

int pifs_fill_superblock(superblock_record* sb) {
    sb->flags |= 0x80a;
    sb->block_size = 1024;
    sb->block_bits = 10;
    sb->magic = pifs_magic;
    sb->ops = &pifs_super_ops;
    sb->time_granularity = 1;
    pifs_entry_get(&pifs_root_entry);
    inode_record* root = pifs_inode_for_entry(sb, &pifs_root_entry);
    if (!root) {
        log_printf(KERN_ERR "pifs: no root inode\n");
        return -enomem;
    }
    sb->root = direntry_make_root(root);
    if (!sb->root) {
        log_printf(KERN_ERR "pifs: no root entry\n");
        return -enomem;
    }
    return 0;
}

int pifs_super_match(superblock_record* sb, void* ns) { return sb->private_data == ns; }
int pifs_super_set(superblock_record* sb, void* ns) {
    int err = sb_set_anonymous_dev(sb, nullptr);
    if (!err)
        sb->private_data = ns;
    return err;
}

direntry* pifs_fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    id_namespace* ns;
    const char* options = nullptr;
    if (flags & mount_flag_internal) {
        ns = static_cast<id_namespace*>(data);
    } else {
        // A user's mount names the caller's namespace: its data is only ever option text.
        task_record* t = current_task();
        ns = t->namespaces && t->namespaces->id_ns ? t->namespaces->id_ns : &initial_id_namespace;
        options = static_cast<const char*>(data);
        // The namespace's own instance comes first: the kernel's names of its tasks live there.
        if (!__atomic_load_n(&ns->pifs_mount, __ATOMIC_ACQUIRE))
            if (int err = pifs_pidns_mount(ns))
                return err_ptr<direntry>(err);
    }
    superblock_record* sb = sb_find_or_create(type, pifs_super_match, pifs_super_set, ns);
    if (is_err(sb))
        return err_ptr<direntry>(long(sb));
    u32 gid = ns->pifs_hide_gid, level = ns->pifs_hide_level;
    if (!pifs_options_parse(options, &gid, &level)) {
        sb_deactivate_locked(sb);
        return err_ptr<direntry>(-einval);
    }
    ns->pifs_hide_gid = gid;
    ns->pifs_hide_level = level;
    if (!sb->root) {
        sb->flags = flags & ~mount_flag_internal;
        if (int err = pifs_fill_superblock(sb)) {
            sb_deactivate_locked(sb);
            return err_ptr<direntry>(err);
        }
        sb->flags |= sb_active;
    }
    pifs_inode* root = pifs_inode_of(sb->root->inode);
    if (!root->id_ref) {
        rcu_reader_enter();
        root->id_ref = id_record_get(id_record_lookup_ns(1, ns));
        rcu_reader_exit();
    }
    return direntry_hold(sb->root);
}

}  // namespace

fs_type_record pifs_fs_type = {
    .name = "proc",
    .flags = 0,
    .mount = pifs_fs_mount,
    .kill_sb = sb_kill_anonymous,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(pifs_fs_type.superblocks),
};

const file_ops pifs_forwarding_file_ops = {
    .seek = pifs_fwd_seek,
    .read = pifs_reg_fwd_e,
    .write = pifs_reg_fwd_d,
    .poll = pifs_reg_fwd_c,
    .ioctl = pifs_reg_fwd_b,
    .mmap = pifs_reg_fwd_a,
    .open = pifs_fwd_open,
    .release = pifs_fwd_release,
};

void pifs_inode_evict(inode_record* inode) {
    pifs_inode* pi = pifs_inode_of(inode);
    mapping_truncate_from(&inode->data, 0);
    inode_clear_for_evict(inode);
    if (pi->id_ref)
        id_record_put(pi->id_ref);
    pi->id_ref = nullptr;
    if (pi->entry)
        pifs_entry_put(pi->entry);
    pi->entry = nullptr;
    // Tunables files hold a header reference.
    if (pi->tunables_header)
        tunables_header_put(pi->tunables_header);
    pi->tunables_header = nullptr;
    if (pi->ns_ops) {
        auto slots = static_cast<const ns_put_fn*>(pi->ns_ops);
        if (slots[3])
            slots[3](pi->ns_private);
    }
}

inode_record* pifs_inode_for_entry(superblock_record* sb, pifs_entry* e) {
    inode_record* inode = inode_get_locked(sb, e->number);
    if (!inode) {
        pifs_entry_put(e);
        return nullptr;
    }
    if (!(inode->state & inode_state_new)) {
        pifs_entry_put(e);
        return inode;
    }
    pifs_inode* pi = pifs_inode_of(inode);
    pi->fd = 0;
    pi->entry = e;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    if (e->mode) {
        inode->mode = e->mode;
        inode->owner = e->uid;
        inode->group = e->gid;
    }
    if (e->size)
        inode->size = s64(e->size);
    if (e->links)
        inode_link_set(inode, e->links);
    if (e == &pifs_root_entry) {
        inode->ops = &pifs_root_inode_ops;
        inode->default_file_ops = &pifs_root_file_ops;
    } else {
        if (e->inode_ops)
            inode->ops = e->inode_ops;
        if (e->file_ops)
            inode->default_file_ops = mode_is_regular(e->mode) ? &pifs_forwarding_file_ops : e->file_ops;
    }
    inode_new_unlock(inode);
    return inode;
}

int pifs_options_parse(const char* text, u32* gid, u32* hide_level) {
    if (!text)
        return 1;
    while (*text) {
        const char* end = strchr(text, ',');
        u32 len = end ? u32(end - text) : u32(strlen(text));
        if (len) {
            char piece[32];
            if (len >= sizeof(piece)) {
                log_printf(KERN_ERR "pifs: unknown mount option\n");
                return 0;
            }
            memcpy(piece, text, len);
            piece[len] = 0;
            u32 value;
            if (!strncmp(piece, "gid=", 4)) {
                if (parse_uint32(piece + 4, 10, &value))
                    return 0;
                *gid = value;
            } else if (!strncmp(piece, "hidepid=", 8)) {
                if (parse_uint32(piece + 8, 10, &value))
                    return 0;
                if (value > 2) {
                    log_printf(KERN_ERR "pifs: hidepid takes 0, 1 or 2\n");
                    return 0;
                }
                *hide_level = value;
            } else {
                log_printf(KERN_ERR "pifs: unknown mount option %s\n", piece);
                return 0;
            }
        }
        text += len;
        if (*text)
            text++;
    }
    return 1;
}

s64 pifs_fixed_size_seek(open_file* file, s64 offset, int whence) {
    s64 to;
    if (whence == 0)
        to = offset;
    else if (whence == 1) {
        // Files of unsigned positions (memory images) wrap as 64-bit addresses do; any other
        // file refuses a move past the signed range rather than overflow.
        if (file->mode & file_mode_unsigned_positions)
            to = s64(u64(file->position) + u64(offset));
        else if (__builtin_add_overflow(file->position, offset, &to))
            return -einval;
    } else
        return -einval;
    if (to < 0 && !(file->mode & file_mode_unsigned_positions))
        return -einval;
    file->position = to;
    return to;
}

int pifs_pidns_mount(id_namespace* ns) {
    mount_public* m = mount_internal(&pifs_fs_type, ns);
    if (is_err(m))
        return int(ptr_err(m));
    mount_public* none = nullptr;
    if (!__atomic_compare_exchange_n(&ns->pifs_mount, &none, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        unmount_internal(m);  // another mount made it first
    return 0;
}

void pifs_pidns_unmount(id_namespace* ns) {
    unmount_internal(__atomic_exchange_n(&ns->pifs_mount, nullptr, __ATOMIC_ACQ_REL));
}

id_namespace* pifs_sb_namespace(const superblock_record* sb) { return static_cast<id_namespace*>(sb->private_data); }

namespace {

int pifs_init() {
    if (int err = fstype_register(&pifs_fs_type))
        return err;
    // The initial namespace's instance is made by its first mount: nothing may sleep yet.
    if (int err = pifs_system_files_init())
        return err;
    return tunables_init();
}
KERN_INIT_CALL(pifs_init);

}  // namespace

}  // namespace kern
