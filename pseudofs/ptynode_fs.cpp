// The pseudo-terminal node file system: terminal indexes from an id allocator (bounded by
// the count limit and the instance's maximum index), one character-device node per index
// named by its decimal number, and the mount options that set the nodes' owner, group and
// permissions. A remount starts from the defaults; a bad option leaves the settings as they
// were.
#include "pseudofs/ptynode_fs.h"

#include "base/assertion.h"
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/kernel/setting.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/tunables.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

mount_public* ptynode_internal_mount;
s32 ptynode_count;
s32 ptynode_limit = 4096;

namespace {

sleeping_mutex ptynode_index_mutex = SLEEPING_MUTEX_INIT(ptynode_index_mutex);

ptynode_fs_info* info_of(superblock_record* sb) { return static_cast<ptynode_fs_info*>(sb->private_data); }

struct options {
    u8 owner_set;
    u32 owner;
    u8 group_set;
    u32 group;
    u16 mode;
};

// Parses the comma-separated items into o: 0 or -22.
int options_read(const char* text, options* o) {
    *o = {0, 0, 0, 0, 0600};
    while (text && *text) {
        const char* end = strchr(text, ',');
        u32 len = end ? u32(end - text) : u32(strlen(text));
        if (len) {
            char item[32];
            if (len >= sizeof(item)) {
                log_printf(KERN_WARNING "ptynodes: bad mount option\n");
                return -einval;
            }
            memcpy(item, text, len);
            item[len] = 0;
            char* eq = strchr(item, '=');
            const char* value = eq ? eq + 1 : nullptr;
            if (eq) *eq = 0;
            u32 v = 0;
            if (value && !strcmp(item, "uid") && !parse_uint32(value, 10, &v)) {
                o->owner_set = 1;
                o->owner = v;
            } else if (value && !strcmp(item, "gid") && !parse_uint32(value, 10, &v)) {
                o->group_set = 1;
                o->group = v;
            } else if (value && !strcmp(item, "mode") && !parse_uint32(value, 8, &v)) {
                o->mode = u16(v & 0xfff);
            } else {
                log_printf(KERN_WARNING "ptynodes: bad mount option '%s'\n", item);
                return -einval;
            }
        }
        text += len + (end ? 1 : 0);
    }
    return 0;
}

int options_show(text_iterator* it, direntry* root) {
    ptynode_fs_info* i = info_of(root->sb);
    if (i->owner_set) text_printf(it, ",uid=%u", i->owner);
    if (i->group_set) text_printf(it, ",gid=%u", i->group);
    text_printf(it, ",mode=%03o", i->mode);
    return 0;
}

void kill_super(superblock_record* sb);

const superblock_ops super_ops = {
    .statfs = memfs_statfs_fill,
    .remount_fs = ptynode_fs_options_parse,
    .show_options = options_show,
};

int fill_superblock(superblock_record* sb, void* data, int) {
    sb->block_size = 1024;
    sb->block_bits = 10;
    sb->magic = ptynode_magic;
    sb->ops = &super_ops;
    sb->time_granularity = 1;
    auto* info = static_cast<ptynode_fs_info*>(sized_alloc(sizeof(ptynode_fs_info), alloc_kernel | alloc_zero));
    if (!info) return -enomem;
    id_table_init(&info->ids);
    info->mode = 0600;
    info->mux_mode = 0;
    // Every index below the maximum is allowed until an option says otherwise.
    info->max_index = ptynode_index_limit;
    sb->private_data = info;
    if (data) {
        u32 flags = sb->flags;
        if (int err = ptynode_fs_options_parse(sb, &flags, static_cast<char*>(data))) return err;
    }
    inode_record* root = inode_new(sb);
    if (!root) return -enomem;
    root->number = 1;
    root->mode = inode_mode_directory | 0755;
    root->ops = &plain_dir_inode_ops;
    root->default_file_ops = &plain_dir_file_ops;
    root->access_time = root->modify_time = root->change_time = wall_time_coarse();
    inode_link_set(root, 2);
    sb->root = direntry_make_root(root);
    if (!sb->root) {
        log_printf(KERN_ERR "ptynodes: no root entry\n");
        return -enomem;
    }
    return 0;
}

direntry* ptynode_fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    // A user's mount finds the internal instance made first.
    if (!(flags & ms_internal))
        if (int err = ptynode_fs_instance()) return err_ptr<direntry>(err);
    return sb_mount_single_instance(type, flags, data, fill_superblock);
}

void kill_super(superblock_record* sb) {
    ptynode_fs_info* i = info_of(sb);
    sb_kill_with_entries(sb);
    if (i) {
        id_table_destroy(&i->ids);
        object_free(i);
    }
}

superblock_record* internal_sb() {
    ptynode_fs_instance();
    return ptynode_internal_mount->root->sb;
}

tunable_entry pty_tunables[] = {
    {.name = "max", .data = &ptynode_limit, .max_length = 4, .mode = 0644, .handler = setting_int_vector_minmax,
     .bound_min = &ptynode_count, .bound_max = &ptynode_index_limit},
    {.name = "nr", .data = &ptynode_count, .max_length = 4, .mode = 0444, .handler = setting_int_vector},
    {},
};

}  // namespace

fs_type_record ptynode_fs_type = {
    .name = "devpts",
    .flags = 0,
    .mount = ptynode_fs_mount,
    .kill_sb = kill_super,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(ptynode_fs_type.superblocks),
};

int ptynode_fs_options_parse(superblock_record* sb, u32*, char* text) {
    options o;
    if (int err = options_read(text, &o)) return err;
    ptynode_fs_info* i = info_of(sb);
    i->owner_set = o.owner_set;
    i->owner = o.owner;
    i->group_set = o.group_set;
    i->group = o.group;
    i->mode = o.mode;
    i->mux_mode = 0;
    i->max_index = ptynode_index_limit;
    return 0;
}

int ptynode_fs_index_new(inode_record*) {
    ptynode_fs_info* i = info_of(internal_sb());
    for (;;) {
        if (id_allocator_preload(&i->ids, alloc_kernel)) return -enomem;
        mutex_acquire(&ptynode_index_mutex);
        if (ptynode_count >= ptynode_limit) {
            mutex_release(&ptynode_index_mutex);
            return -enospc;
        }
        int index = 0;
        int r = id_allocator_get(&i->ids, i, &index);
        if (r == -eagain) {
            mutex_release(&ptynode_index_mutex);
            continue;
        }
        if (r) {
            mutex_release(&ptynode_index_mutex);
            return r == -enospc ? -enospc : -eio;
        }
        if (index >= i->max_index) {
            id_allocator_release(&i->ids, index);
            mutex_release(&ptynode_index_mutex);
            return -enospc;
        }
        ptynode_count++;
        mutex_release(&ptynode_index_mutex);
        return index;
    }
}

void ptynode_fs_index_free(inode_record*, int index) {
    ptynode_fs_info* i = info_of(internal_sb());
    mutex_acquire(&ptynode_index_mutex);
    id_allocator_release(&i->ids, index);
    ptynode_count--;
    mutex_release(&ptynode_index_mutex);
}

int ptynode_fs_node_create(inode_record*, terminal_record* t) {
    superblock_record* sb = internal_sb();
    ptynode_fs_info* i = info_of(sb);
    terminal_driver* drv = t->driver;
    u32 device = (drv->major << 20) | (drv->minor_start + u32(t->index));
    inode_record* inode = inode_new(sb);
    KERN_ASSERT(drv->type == terminal_type_pty && drv->subtype == terminal_subtype_secondary);
    if (!inode) return -enomem;
    inode->number = u32(t->index) + 3;
    const credentials* c = current_creds();
    inode->owner = i->owner_set ? i->owner : c->fs_uid;
    inode->group = i->group_set ? i->group : c->fs_gid;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    inode_special_init(inode, u16(inode_mode_char_device | i->mode), device);
    inode->private_data = t;
    t->driver_data = inode;
    direntry* root = sb->root;
    char name[12];
    snprintf(name, sizeof(name), "%d", t->index);
    mutex_acquire(&root->inode->mutex);
    direntry* d = direntry_alloc_named(root, name);
    if (!d) {
        mutex_release(&root->inode->mutex);
        inode_put(inode);
        return -enomem;
    }
    direntry_instantiate(d, inode);
    direntry_rehash(d);
    fs_event_dispatch(root->inode, fs_event_created, inode, fs_event_data_inode, name, 0);
    mutex_release(&root->inode->mutex);
    return 0;
}

terminal_record* ptynode_fs_tty_get(inode_record* inode) {
    KERN_ASSERT(inode->device_number != ptynode_mux_device || inode->sb->magic == ptynode_magic);
    direntry* d = direntry_find_alias(inode);
    if (!d) return nullptr;
    terminal_record* t = inode->sb->magic == ptynode_magic ? static_cast<terminal_record*>(inode->private_data) : nullptr;
    direntry_put(d);
    return t;
}

void ptynode_fs_node_remove(terminal_record* t) {
    auto* inode = static_cast<inode_record*>(t->driver_data);
    KERN_ASSERT(inode && inode->device_number != ptynode_mux_device);
    direntry* root = inode->sb->root;
    mutex_acquire(&root->inode->mutex);
    direntry* d = direntry_find_alias(inode);
    if (d) {
        inode_link_dec(inode);
        direntry_delete(d);
        direntry_put(d);  // the alias look-up's
        direntry_put(d);  // the creation's
    }
    mutex_release(&root->inode->mutex);
}

// The internal instance is made at the first use: start-up registers the type before the
// mount tables exist.
int ptynode_fs_instance() {
    static sleeping_mutex instance_mutex = SLEEPING_MUTEX_INIT(instance_mutex);
    if (__atomic_load_n(&ptynode_internal_mount, __ATOMIC_ACQUIRE)) return 0;
    mutex_acquire(&instance_mutex);
    int err = 0;
    if (!ptynode_internal_mount) {
        mount_public* m = fstype_mount_into(&ptynode_fs_type, ms_internal, "devpts", nullptr);
        if (is_err(m))
            err = int(ptr_err(m));
        else
            __atomic_store_n(&ptynode_internal_mount, m, __ATOMIC_RELEASE);
    }
    mutex_release(&instance_mutex);
    return err;
}

int ptynode_fs_init() {
    if (!fstype_find("devpts"))
        if (int err = fstype_register(&ptynode_fs_type)) return err;
    return tunables_register_path("kernel/pty", pty_tunables) ? 0 : -enomem;
}

namespace {
KERN_INIT_CALL(ptynode_fs_init);
}  // namespace

}  // namespace kern
