// The group file system: each super block is one hierarchy. A mount with the options of a
// hierarchy already there (its name, or its subsystems) mounts that one again; other options
// build a new hierarchy and bind its subsystems, which must all be unbound.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/init_calls.h"
#include "core/identity/credentials.h"
#include "memory/objects/sized_alloc.h"
#include "services/control_group.h"
#include "services/group_internal.h"
#include "services/placement_set.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/files/open_file.h"
#include "pseudofs/pifs.h"

namespace kern {

namespace {

// Mounts, remounts and kills group hierarchies, one per super block, held in sb->private_data.
// group_fs_mount parses the options, builds a candidate hierarchy and lets group_fs_test look for
// a match; without one, group_fs_set attaches the candidate and group_fs_fill makes the root entry
// and binds the subsystems. From then on the super block owns the hierarchy, and group_fs_kill
// unbinds and frees it. Parsing takes module references, which are either handed over to
// group_rebind or dropped. Where they are held together, locks are taken in the order root inode
// mutex, group_tree_mutex, group_root_mutex.
group_hierarchy* hierarchy_new(const group_mount_options* o) {
    auto* h = static_cast<group_hierarchy*>(sized_alloc(sizeof(group_hierarchy), alloc_kernel | alloc_zero));
    if (!h) return nullptr;
    group_hierarchy_init(h);
    // Freed directly and not through hierarchy_free: h->id is still 0 from the zeroed allocation,
    // and releasing it would give away the dummy hierarchy's id.
    if (group_hierarchy_id_get(h)) {
        object_free(h);
        return nullptr;
    }
    // group_fs_test compares against requested_mask, so it is set before a super block carries h;
    // bound_mask stays 0 until group_rebind has moved the subsystems.
    h->requested_mask = o->subsystem_mask;
    h->flags = o->flags;
    if (o->release_agent) strlcpy(h->release_agent, o->release_agent, sizeof h->release_agent);
    if (o->name) strlcpy(h->name, o->name, sizeof h->name);
    if (o->clone_children) group_flag_set(&h->top_group, group_clone_children_bit);
    return h;
}

void hierarchy_free(group_hierarchy* h) {
    group_hierarchy_id_put(h);
    object_free(h);
}

int group_fs_test(superblock_record* sb, void* data) {
    auto* o = static_cast<group_mount_options*>(data);
    auto* h = static_cast<group_hierarchy*>(sb->private_data);
    if (o->name && strcmp(o->name, h->name)) return 0;
    // A name alone matches whatever the hierarchy binds, while named subsystems must match
    // exactly: slots 1 and 2 give 0x06, which matches a requested 0x06 but not 0x02. A remount
    // updates requested_mask, so later mounts are compared with the new set.
    if ((o->subsystem_mask || o->none) && o->subsystem_mask != h->requested_mask) return 0;
    return 1;
}

int group_fs_set(superblock_record* sb, void* data) {
    auto* o = static_cast<group_mount_options*>(data);
    if (!o->new_hierarchy) return -einval;
    // Comes before private_data is stored, so a failure here leaves the candidate with
    // group_fs_mount, which frees it.
    if (int err = sb_set_anonymous_dev(sb, nullptr)) return err;
    sb->private_data = o->new_hierarchy;
    o->new_hierarchy->sb = sb;
    return 0;
}

// Catches what group_fs_test lets through: a known name with other subsystems matches no super
// block, so a second hierarchy of that name gets as far as group_fs_fill and is refused there with
// -ebusy. h itself is not on the list yet, and unnamed hierarchies do not clash.
bool name_in_use(const group_hierarchy* h) {
    if (!h->name[0]) return false;
    list_for_each_entry(other, &hierarchy_list, group_hierarchy, hierarchy_link)
        if (!strcmp(other->name, h->name)) return true;
    return false;
}

// The root entry, then the binding under the root inode's mutex and both hierarchy mutexes.
int group_fs_fill(superblock_record* sb, const group_mount_options* o) {
    auto* h = static_cast<group_hierarchy*>(sb->private_data);
    sb->magic = group_fs_magic;
    sb->block_size = 4096;
    sb->block_bits = 12;
    sb->time_granularity = 1;
    sb->ops = &group_super_ops;
    sb->default_entry_ops = &group_entry_ops;
    inode_record* inode = group_inode_new(sb, inode_mode_directory | 0755);
    if (!inode) return -enomem;
    inode->private_data = &h->top_group;
    sb->root = direntry_make_root(inode);
    if (!sb->root) return -enomem;
    h->top_group.entry = sb->root;

    mutex_acquire(&inode->mutex);
    group_tree_lock();
    mutex_acquire(&group_root_mutex);
    list_node spare;
    list_init(&spare);
    // The links are allocated before the rebind, so running out of memory leaves the subsystems
    // where they were. If the rebind fails instead, the unused links are given back.
    int err = name_in_use(h) ? -ebusy : membership_links_prealloc(&spare);
    if (!err && (err = group_rebind(h, o->subsystem_mask))) membership_links_free(&spare);
    if (!err) {
        // Being listed also marks that the binding succeeded: group_fs_kill undoes it only for a
        // listed hierarchy.
        list_add_tail(&h->hierarchy_link, &hierarchy_list);
        hierarchy_count++;
        membership_link_all(&h->top_group, &spare);
        KERN_ASSERT(list_empty(&h->top_group.children) && h->group_count == 1);
        // New inodes take the caller's file-system ids, so the control files are made under the
        // initial credentials and not the mounter's.
        const credentials* saved = creds_override(&initial_credentials);
        group_files_populate(&h->top_group);
        creds_revert(saved);
    }
    mutex_release(&group_root_mutex);
    group_tree_unlock();
    mutex_release(&inode->mutex);
    return err;
}

void group_fs_kill(superblock_record* sb) {
    auto* h = static_cast<group_hierarchy*>(sb->private_data);
    if (h) {
        group_tree_lock();
        mutex_acquire(&group_root_mutex);
        // The link is empty when group_fs_fill failed before listing the hierarchy; nothing was
        // bound or linked then, so there is nothing to undo.
        if (!list_empty(&h->hierarchy_link)) {
            // Only the top group is left (every other pins the super block).
            KERN_ASSERT(h->group_count == 1);
            KERN_ASSERT(group_rebind(h, 0) == 0);
            list_del_init(&h->hierarchy_link);
            hierarchy_count--;
            membership_unlink_all(&h->top_group);
        }
        mutex_release(&group_root_mutex);
        group_tree_unlock();
    }
    // The entries go first: the root inode points at h->top_group, so h must outlive them.
    sb_kill_with_entries(sb);
    if (h) hierarchy_free(h);
}

}  // namespace

direntry* group_fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    group_mount_options o;
    // Held for the parsing only. group_fs_fill takes the root inode's mutex before this one, and
    // takes this one itself.
    group_tree_lock();
    int err = group_mount_options_parse(static_cast<char*>(data), &o);
    group_tree_unlock();
    if (err) return err_ptr<direntry>(err);
    if (o.subsystem_mask || o.name) {
        o.new_hierarchy = hierarchy_new(&o);
        if (!o.new_hierarchy) {
            group_subsystem_modules_put(o.subsystem_mask);
            group_mount_options_free(&o);
            return err_ptr<direntry>(-enomem);
        }
    }
    group_hierarchy* fresh = o.new_hierarchy;
    superblock_record* sb = sb_find_or_create(type, group_fs_test, group_fs_set, &o);
    // Comparing the pointers tells the cases apart: only a super block set up by this very call
    // holds fresh.
    if (is_err(sb) || sb->private_data != fresh) {
        // An error, or an existing hierarchy: the one built here goes, with its references.
        group_subsystem_modules_put(o.subsystem_mask);
        if (fresh) hierarchy_free(fresh);
        group_mount_options_free(&o);
        if (is_err(sb)) return err_ptr<direntry>(ptr_err(sb));
        return direntry_hold(sb->root);
    }
    sb->flags = flags;
    err = group_fs_fill(sb, &o);
    if (err) {
        // The binding did not happen: its references go, the super block takes the hierarchy.
        group_subsystem_modules_put(o.subsystem_mask);
        group_mount_options_free(&o);
        sb_deactivate_locked(sb);
        return err_ptr<direntry>(err);
    }
    // The hierarchy keeps its own copies of the name and agent path, made in hierarchy_new.
    group_mount_options_free(&o);
    sb->flags |= sb_active;
    return direntry_hold(sb->root);
}

// Changes the bound subsystems and the release agent. Flags and name are fixed at mount: a
// different name gives -einval, and so does leaving out noprefix where the mount had it, while the
// name may be left out.
int group_fs_remount(superblock_record* sb, u32*, char* data) {
    auto* h = static_cast<group_hierarchy*>(sb->private_data);
    inode_record* root = sb->root->inode;
    mutex_acquire(&root->mutex);
    group_tree_lock();
    mutex_acquire(&group_root_mutex);
    group_mount_options o;
    int err = group_mount_options_parse(data, &o);
    if (!err && (o.flags != h->flags || (o.name && strcmp(o.name, h->name)))) {
        group_subsystem_modules_put(o.subsystem_mask);
        err = -einval;
    }
    if (!err) {
        // On success group_rebind settles the module references itself; on failure it has moved
        // nothing, so those taken by the parsing are dropped here.
        err = group_rebind(h, o.subsystem_mask);
        if (err) {
            group_subsystem_modules_put(o.subsystem_mask);
        } else {
            group_files_populate(&h->top_group);
            // Written under group_root_mutex, which group_release_agent_run holds while it copies
            // the path. Without the option the old agent stays.
            if (o.release_agent) strlcpy(h->release_agent, o.release_agent, sizeof h->release_agent);
        }
    }
    group_mount_options_free(&o);
    mutex_release(&group_root_mutex);
    group_tree_unlock();
    mutex_release(&root->mutex);
    return err;
}

const superblock_ops group_super_ops = {
    .statfs = memfs_statfs_fill,
    .remount_fs = group_fs_remount,
    .show_options = group_mount_options_show,
};

fs_type_record group_fs_type = {
    .name = "groups",
    .flags = 0,
    .mount = group_fs_mount,
    .kill_sb = group_fs_kill,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(group_fs_type.superblocks),
};

namespace {

int summary_open(inode_record*, open_file* file) { return text_single_open(file, subsystems_summary_show, nullptr); }

const file_ops summary_file_ops = {
    .seek = text_seek, .read = text_read, .open = summary_open, .release = text_single_release};

int group_fs_init() {
    // Must come before group_core_init, which skips empty slots and would create no top state for
    // this subsystem.
    group_subsystem_table[placement_subsystem_id] = &placement_subsystem;
    if (int err = group_core_init()) return err;
    if (!pifs_entry_make_with_data("group_subsystems", inode_mode_regular | 0444, nullptr, &summary_file_ops, nullptr))
        return -enomem;
    // Registered last, so that no mount reaches the hierarchy list and ids before group_core_init
    // has set them up.
    return fstype_register(&group_fs_type);
}
KERN_INIT_CALL(group_fs_init);

}  // namespace

}  // namespace kern
