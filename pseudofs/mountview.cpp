// The mount-table views of a process: the plain table (one line per mount, in the classic
// format), rendered relative to the opening process's root.
#include "base/vfs_security_hooks.h"
#include "core/identity/namespace_set.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "pseudofs/pifs_task.h"
#include "sched/rcu/rcu.h"
#include "vfs/pipes/poll.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/mount_namespace.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

constexpr const char name_escape[] = " \t\n\\";

struct mount_view {
    mount_list_view list;  // first: the mount-list walk reads it as the iterator's private data
    path_pair root;
    u32 event;
};

mount_view* view_of(text_iterator* it) { return static_cast<mount_view*>(it->private_data); }

struct flag_text {
    u32 flag;
    const char* text;
};
constexpr flag_text sb_flag_texts[] = {{sb_synchronous, ",sync"}, {sb_dir_sync, ",dirsync"},
                                       {sb_mandatory_locks, ",mand"}, {0, nullptr}};
constexpr flag_text mnt_flag_texts[] = {{mnt_no_setid, ",nosuid"},   {mnt_no_dev, ",nodev"},
                                        {mnt_no_exec, ",noexec"},    {mnt_no_atime, ",noatime"},
                                        {mnt_no_dir_atime, ",nodiratime"}, {mnt_relative_atime, ",relatime"},
                                        {0, nullptr}};

int mountview_sb_flags_show(text_iterator* it, superblock_record* sb) {
    for (const flag_text* f = sb_flag_texts; f->flag; f++)
        if (sb->flags & f->flag)
            text_puts(it, f->text);
    return sechook_sb_show_options(it, sb);
}

void mountview_mnt_flags_show(text_iterator* it, mount_public* m) {
    for (const flag_text* f = mnt_flag_texts; f->flag; f++)
        if (m->flags & f->flag)
            text_puts(it, f->text);
}

void mountview_type_show(text_iterator* it, superblock_record* sb) {
    text_put_escaped(it, sb->type->name, name_escape);
    if (sb->subtype && *sb->subtype) {
        text_putc(it, '.');
        text_put_escaped(it, sb->subtype, name_escape);
    }
}

int source_show(text_iterator* it, mount_public* pub) {
    superblock_record* sb = pub->sb;
    if (sb->ops && sb->ops->show_devname)
        return sb->ops->show_devname(it, pub->root);
    const char* name = mount_of(pub)->device_name;
    text_put_escaped(it, name ? name : "none", name_escape);
    return 0;
}

int mountview_plain_line(text_iterator* it, mount_public* pub) {
    mount_view* v = view_of(it);
    superblock_record* sb = pub->sb;
    if (int err = source_show(it, pub))
        return err;
    text_putc(it, ' ');
    path_pair at = {pub, pub->root};
    int r = text_put_path_under_root(it, &at, &v->root, name_escape);
    if (r)
        return r;
    text_putc(it, ' ');
    mountview_type_show(it, sb);
    text_puts(it, ((pub->flags & mnt_read_only) || (sb->flags & sb_read_only)) ? " ro" : " rw");
    if (int err = mountview_sb_flags_show(it, sb))
        return err;
    mountview_mnt_flags_show(it, pub);
    if (sb->ops && sb->ops->show_options)
        if (int err = sb->ops->show_options(it, pub->root))
            return err;
    text_puts(it, " 0 0\n");
    return 0;
}

// The root of the mount inside its file system, as a path from that file system's root.
int mount_root_show(text_iterator* it, mount_public* pub) {
    superblock_record* sb = pub->sb;
    if (sb->ops && sb->ops->show_path)
        return sb->ops->show_path(it, pub->root);
    path_pair at = {pub, pub->root};
    path_pair fs_root = {pub, sb->root};
    int r = text_put_path_under_root(it, &at, &fs_root, name_escape);
    return r > 0 ? 0 : r;
}

int mountview_info_line(text_iterator* it, mount_public* pub) {
    mount_view* v = view_of(it);
    mount_record* m = mount_of(pub);
    superblock_record* sb = pub->sb;
    text_printf(it, "%u %u %u:%u ", m->id, m->parent->id, sb->device_number >> 20, sb->device_number & 0xFFFFF);
    if (int err = mount_root_show(it, pub))
        return err;
    text_putc(it, ' ');
    path_pair at = {pub, pub->root};
    int r = text_put_path_under_root(it, &at, &v->root, name_escape);
    if (r)
        return r;  // outside the reader's root: the line is skipped
    text_puts(it, (pub->flags & mnt_read_only) ? " ro" : " rw");
    mountview_mnt_flags_show(it, pub);
    if (pub->flags & mnt_shared)
        text_printf(it, " shared:%u", m->group_id);
    if (m->master) {
        text_printf(it, " master:%u", m->master->group_id);
        u32 dominating = mount_dominating_peer_id(m, &v->root);
        if (dominating && dominating != m->master->group_id)
            text_printf(it, " propagate_from:%u", dominating);
    }
    if (pub->flags & mnt_unbindable)
        text_puts(it, " unbindable");
    text_puts(it, " - ");
    mountview_type_show(it, sb);
    text_putc(it, ' ');
    if (int err = source_show(it, pub))
        return err;
    text_puts(it, (sb->flags & sb_read_only) ? " ro" : " rw");
    if (int err = mountview_sb_flags_show(it, sb))
        return err;
    if (sb->ops && sb->ops->show_options)
        if (int err = sb->ops->show_options(it, pub->root))
            return err;
    text_putc(it, '\n');
    return 0;
}

int mountview_stats_line(text_iterator* it, mount_public* pub) {
    mount_view* v = view_of(it);
    superblock_record* sb = pub->sb;
    text_puts(it, "device ");
    if (int err = source_show(it, pub))
        return err;
    text_puts(it, " mounted on ");
    path_pair at = {pub, pub->root};
    int r = text_put_path_under_root(it, &at, &v->root, name_escape);
    if (r)
        return r;
    text_puts(it, " with fstype ");
    mountview_type_show(it, sb);
    if (sb->ops && sb->ops->show_stats) {
        text_putc(it, ' ');
        if (int err = sb->ops->show_stats(it, pub->root))
            return err;
    }
    text_putc(it, '\n');
    return 0;
}

int mountview_open_common(inode_record* inode, open_file* file, int (*line)(text_iterator*, mount_public*)) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -einval;
    mount_ns_record* ns = nullptr;
    rcu_reader_enter();
    if (task->namespaces && task->namespaces->mount_ns) {
        ns = task->namespaces->mount_ns;
        mount_ns_get(ns);
    }
    rcu_reader_exit();
    if (!ns) {
        task_record_put(task);
        return -einval;
    }
    path_pair root{};
    spinlock_acquire(&task->task_pointer_lock);
    fs_context* fs = task->fs;
    if (fs) {
        spinlock_guard g(&fs->lock);
        root = fs->root;
        path_hold(&root);
    }
    spinlock_release(&task->task_pointer_lock);
    task_record_put(task);
    if (!fs) {
        mount_ns_put(ns);
        return -enoent;
    }
    auto* v = static_cast<mount_view*>(text_open_private_alloc(file, &mount_list_ops, sizeof(mount_view)));
    if (!v) {
        path_drop(&root);
        mount_ns_put(ns);
        return -enomem;
    }
    v->list.ns = ns;
    v->list.show = line;
    v->root = root;
    v->event = ns->event;
    return 0;
}

int mountview_plain_open(inode_record* inode, open_file* file) {
    return mountview_open_common(inode, file, mountview_plain_line);
}

int mountview_info_open(inode_record* inode, open_file* file) {
    return mountview_open_common(inode, file, mountview_info_line);
}
int mountview_stats_open(inode_record* inode, open_file* file) {
    return mountview_open_common(inode, file, mountview_stats_line);
}

// Readable always; error and priority too, once, after the namespace changed.
u32 mountview_poll(open_file* file, poll_table_record* table) {
    auto* it = static_cast<text_iterator*>(file->private_data);
    mount_view* v = view_of(it);
    poll_wait(file, &v->list.ns->poll_wait, table);
    u32 now = __atomic_load_n(&v->list.ns->event, __ATOMIC_ACQUIRE);
    if (now != v->event) {
        v->event = now;
        return 0x4b;
    }
    return 0x41;
}

int mountview_release(inode_record* inode, open_file* file) {
    auto* it = static_cast<text_iterator*>(file->private_data);
    mount_view* v = view_of(it);
    path_drop(&v->root);
    mount_ns_put(v->list.ns);
    return text_release_private(inode, file);
}

}  // namespace

const file_ops pifs_mounts_file_ops = {.seek = text_seek,
                                       .read = text_read,
                                       .poll = mountview_poll,
                                       .open = mountview_plain_open,
                                       .release = mountview_release};
const file_ops pifs_mountinfo_file_ops = {.seek = text_seek,
                                          .read = text_read,
                                          .poll = mountview_poll,
                                          .open = mountview_info_open,
                                          .release = mountview_release};
const file_ops pifs_mountstats_file_ops = {
    .seek = text_seek, .read = text_read, .open = mountview_stats_open, .release = mountview_release};

}  // namespace kern
