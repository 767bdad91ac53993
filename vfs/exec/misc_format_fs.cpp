// The control file system of registrable formats: one instance, a root holding a
// registration file (0200) and a status file (0644), and one file per registered rule
// (0644), all owned by user 0. A rule's file lives as long as the rule is registered; the
// rule's record goes with the file's inode.
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "memory/cache/truncate.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/exec/script_line.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

// The internal mount every rule file keeps pinned.
mount_public* control_mount;
// Each registered rule accounts for one fs_pin here and, when its file is dropped, one
// fs_pin_release. A path that takes a pin must keep the two paired.
int control_mount_pins;

constexpr u16 rule_file_mode = inode_mode_regular | 0644;

// The rule is freed with the inode and not at removal, so a rule file still open after its name is
// gone can go on using the rule through its private data.
void control_evict(inode_record* inode) {
    mapping_truncate_from(&inode->data, 0);
    inode_clear_for_evict(inode);
    // Only rule files carry private data: their rule.
    if (inode->private_data)
        object_free(inode->private_data);
    inode->private_data = nullptr;
}

// control_fill installs this table. Without control_evict in it nothing would free a rule whose
// file has gone.
const superblock_ops control_super_ops = {
    .evict_inode = control_evict,
    .statfs = memfs_statfs_fill,
};

// "0", "1" or "-1" with an optional newline, copied from the user: 0, or -22 / -14.
int command_copy(const char* user_buffer, u32 length, char* text) {
    // Three bytes are enough for the longest command, "-1" and a newline. The callers pass four
    // zeroed bytes, so the copied text stays zero-terminated.
    if (length > 3)
        return -einval;
    if (copy_from_user_space(text, user_buffer, length))
        return -efault;
    return 0;
}

// The mutex of this one inode is what registration and both command writers take, so they run one
// at a time.
inode_record* control_root_inode(open_file* file) { return file->path.entry->sb->root->inode; }

const file_ops register_file_ops = {
    .seek = seek_generic,
    .write = misc_format_register_write,
};

const file_ops status_file_ops = {
    .seek = seek_generic,
    .read = misc_format_status_read,
    .write = misc_format_status_write,
};

// The read and write handlers take their rule from the open file's private data, so the open
// handler has to be the one that fills it from the inode.
const file_ops rule_file_ops = {
    .seek = seek_generic,
    .read = misc_format_entry_read,
    .write = misc_format_entry_write,
    .open = memfs_open_private,
};

int control_fill(superblock_record* sb, void*, int) {
    static const memfs_file_entry files[] = {
        {nullptr, nullptr, 0},
        {nullptr, nullptr, 0},
        {"status", &status_file_ops, 0644},
        {"register", &register_file_ops, 0200},
        {"", nullptr, 0},
    };
    int err = memfs_fill_super(sb, misc_format_fs_magic, files);
    // The operations are replaced only after a successful fill; on an error the superblock keeps
    // what the fill left there.
    if (!err)
        sb->ops = &control_super_ops;
    return err;
}

}  // namespace

direntry* misc_format_fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_single_instance(type, flags, data, control_fill);
}

fs_type_record misc_format_fs_type = {
    .name = "execformats",
    .flags = 0,
    .mount = misc_format_fs_mount,
    .kill_sb = sb_kill_with_entries,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(misc_format_fs_type.superblocks),
};

// Until the inode takes it over, the parsed rule belongs to this function, which must free it on
// each failure after the parse.
long misc_format_register_write(open_file* file, const char* user_buffer, u32 length, s64*) {
    misc_format_entry* e = misc_format_parse(user_buffer, length);
    if (is_err(e))
        return long(e);
    direntry* root = file->path.entry->sb->root;
    inode_record* dir = root->inode;
    int err = 0;
    // Held from the lookup to the insertion, so that two writers registering the same name cannot
    // both find it free.
    mutex_acquire(&dir->mutex);
    direntry* d = lookup_single_name(e->name, root, int(strlen(e->name)));
    if (is_err(d)) {
        err = int(long(d));
    } else {
        inode_record* inode = nullptr;
        // A name not yet in use comes back as an entry without an inode. Each further step runs
        // only if the one before succeeded. When the pin fails, the new inode is put before it
        // carries the rule, so its eviction leaves the rule to the free below.
        if (d->inode)
            err = -eexist;  // a rule of that name is registered
        else if (!(inode = inode_new(root->sb)))
            err = -enomem;
        else if ((err = fs_pin(&misc_format_fs_type, &control_mount, &control_mount_pins)))
            inode_put(inode);
        if (!err) {
            inode->number = inode_number_next();
            inode->mode = rule_file_mode;
            inode->owner = inode->group = 0;
            inode->access_time = inode->modify_time = inode->change_time = inode_time_now(inode);
            inode->default_file_ops = &rule_file_ops;
            inode->private_data = e;
            // This extra reference stays with the rule until misc_format_file_drop gives it up;
            // the one from the lookup is put below.
            e->control_entry = direntry_hold(d);
            direntry_instantiate(d, inode);
            // The rule enters the list last, when its file and its control entry are already in
            // place.
            misc_format_insert(e);
        }
        direntry_put(d);
    }
    mutex_release(&dir->mutex);
    // A taken name or a lack of memory both reach the writer as -22; only errors from the parse
    // are passed on unchanged.
    if (err) {
        object_free(e);
        return -einval;
    }
    return long(length);
}

// Removal's file part (the rule already out of the list): the name goes, and with the last
// reference of the file its inode and the rule.
void misc_format_file_drop(direntry* d) {
    // The inode is reached through the entry, so its link count must go down before the put, which
    // may release the last reference.
    inode_link_dec(d->inode);
    direntry_unhash(d);
    direntry_put(d);
    fs_pin_release(&control_mount, &control_mount_pins);
}

long misc_format_status_read(open_file*, char* user_buffer, u32 length, s64* position) {
    const char* text = misc_formats_enabled ? "enabled\n" : "disabled\n";
    return buffer_copy_to_user(user_buffer, length, position, text, u32(strlen(text)));
}

long misc_format_status_write(open_file* file, const char* user_buffer, u32 length, s64*) {
    if (!length)
        return 0;
    char text[4] = {};
    if (int err = command_copy(user_buffer, length, text))
        return err;
    inode_record* dir = control_root_inode(file);
    mutex_acquire(&dir->mutex);
    int err = misc_format_status_command(text, length);
    mutex_release(&dir->mutex);
    return err ? err : long(length);
}

long misc_format_entry_read(open_file* file, char* user_buffer, u32 length, s64* position) {
    auto* e = static_cast<misc_format_entry*>(file->private_data);
    char* page = static_cast<char*>(page_get_zeroed(alloc_kernel));
    if (!page)
        return -enomem;
    // The text is built anew on every read, and the position then selects the part to copy. A read
    // can thus return no more than one page of text in total.
    u32 n = misc_format_entry_show(e, page, page_size);
    long r = buffer_copy_to_user(user_buffer, length, position, page, n);
    pages_free_by_address(page, 0);
    return r;
}

long misc_format_entry_write(open_file* file, const char* user_buffer, u32 length, s64*) {
    if (!length)
        return 0;
    char text[4] = {};
    // The user's bytes are fetched before the mutex is taken, so a fault on the user's page is
    // never handled with the root locked.
    if (int err = command_copy(user_buffer, length, text))
        return err;
    auto* e = static_cast<misc_format_entry*>(file->private_data);
    inode_record* dir = control_root_inode(file);
    mutex_acquire(&dir->mutex);
    // The command may remove the rule, but the file being written still holds the inode, so the
    // rule's memory outlasts the call.
    int err = misc_format_entry_command(e, text, length);
    mutex_release(&dir->mutex);
    return err ? err : long(length);
}

namespace {

int control_fs_init() { return fstype_register(&misc_format_fs_type); }
KERN_INIT_CALL(control_fs_init);

}  // namespace

}  // namespace kern
