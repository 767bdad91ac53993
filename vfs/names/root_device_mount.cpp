// Start-up mount of the root file system on the device the command line names.
#include "base/block/block_layer.h"
#include "vfs/block/block_device_file.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/namespace_set.h"
#include "memory/ramstore/ramstore.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/mount_calls.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/names/root_device.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Reads the root options from the command line and brings up the root file system in two stages.
// root_first_mount installs an in-memory root and fills its /dev; root_mount_start then resolves
// the named device, makes a node for it there, mounts it on a side directory and moves that mount
// over /. The second stage needs the first, since its nodes and mount point are created in the
// in-memory root. Both stages act on the shared initial context, and errors are logged and
// returned as negative numbers.
void copy_word(char* dst, u32 size, const char* src, u32 len) {
    u32 n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool word_is(const char* w, u32 len, const char* text) { return strlen(text) == len && memcmp(w, text, len) == 0; }

// "name=value": the value, or null when the word is not that option.
const char* value_of(const char* w, u32 len, const char* name, u32* vlen) {
    u32 n = u32(strlen(name));
    // The length test comes first so that w[n] is still inside the word. The '=' test keeps "root"
    // from matching "rootfstype=x", where w[4] is 'f'.
    if (len <= n || memcmp(w, name, n) != 0 || w[n] != '=')
        return nullptr;
    *vlen = len - n - 1;
    return w + n + 1;
}

}  // namespace

void root_options_parse(const char* line, u32 length, root_options* out) {
    *out = {};
    out->read_only = true;
    u32 i = 0;
    while (i < length && line[i]) {
        while (i < length && line[i] == ' ')
            ++i;
        u32 start = i;
        while (i < length && line[i] && line[i] != ' ')
            ++i;
        const char* w = line + start;
        u32 len = i - start, vlen = 0;
        // Blanks at the end of the line leave an empty word; the outer condition then ends the
        // loop. For a repeated option the later value overwrites the earlier one, terminator
        // included.
        if (!len)
            continue;
        if (const char* v = value_of(w, len, "root", &vlen))
            copy_word(out->device, sizeof out->device, v, vlen);
        else if (const char* v2 = value_of(w, len, "rootfstype", &vlen))
            copy_word(out->fstype, sizeof out->fstype, v2, vlen);
        else if (const char* v3 = value_of(w, len, "rootflags", &vlen))
            copy_word(out->flags, sizeof out->flags, v3, vlen);
        else if (word_is(w, len, "ro"))
            out->read_only = true;
        else if (word_is(w, len, "rw"))
            out->read_only = false;
        else if (word_is(w, len, "rootwait"))
            out->wait = true;
    }
}

namespace {

// The mount call's flag bits start-up passes.
constexpr u32 mount_read_only = 0x1, mount_move = 0x2000, mount_silent = 0x8000;

// A directory or a device node made at path in the first root.
int make_node(const char* path, u16 mode, u32 device) {
    path_pair parent;
    direntry* e = create_prepare_kernel(descriptor_cwd, path, &parent, mode_is_dir(mode));
    if (is_err(e))
        return int(ptr_err(e));
    int r = mount_write_begin(parent.mount);
    if (!r) {
        inode_record* dir = parent.entry->inode;
        r = mode_is_dir(mode) ? obj_mkdir(dir, e, mode) : obj_mknod(dir, e, mode, device);
        mount_write_end(parent.mount);
    }
    direntry_put(e);
    mutex_release(&parent.entry->inode->mutex);
    path_drop(&parent);
    return r;
}

// Mounts /dev/root on the mount directory with the named type, or with every type that
// needs a device in the order they registered. data is a page (mount_core writes its end).
int mount_root_node(const root_options* options, char* data) {
    u32 flags = mount_silent | (options->read_only ? mount_read_only : 0);
    if (options->fstype[0]) {
        snprintf(data, page_size, "%s", options->flags);
        return mount_core(root_node_path, root_mount_dir, options->fstype, flags, data);
    }
    int r = -enodev;
    // The loop stops at the first type that mounts, as r is then 0. If none does, the caller gets
    // the error of the last type tried, or -enodev when no registered type needs a device.
    for (fs_type_record* t = fstype_list; t && r; t = t->next) {
        if (!(t->flags & fstype_needs_device))
            continue;
        snprintf(data, page_size, "%s", options->flags);  // a type may have changed it
        r = mount_core(root_node_path, root_mount_dir, t->name, flags, data);
    }
    return r;
}

// A node under /dev for every disk registered by now and every partition its table names, so
// that each is reachable by its name.
void disk_nodes_make() {
    block_disks_partitions_scan();
    block_partition_ident disks[48];
    u32 n = block_partitions_copy(disks, 48);
    if (n == 0)
        return;
    int r = make_node("/dev", inode_mode_directory | 0755, 0);
    // An existing /dev or node counts as success, so one duplicate name does not stop the rest; a
    // different error ends the loop and is logged below. At most 48 nodes are made, the size of
    // the array.
    for (u32 i = 0; i < n && (!r || r == -eexist); i++) {
        char path[48];
        snprintf(path, sizeof path, "/dev/%s", disks[i].name);
        r = make_node(path, inode_mode_block_device | 0600, disks[i].device_number);
        if (r == -eexist)
            r = 0;
    }
    if (r && r != -eexist)
        log_printf(KERN_ERR "root: cannot make the disk nodes under /dev in the first root: %d\n", r);
}

}  // namespace

int root_first_mount() {
    mount_public* m = fstype_mount_into(&ramstore_type, 0, ramstore_type.name, nullptr);
    if (is_err(m)) {
        log_printf(KERN_ERR "root: the first root could not be mounted: %ld\n", ptr_err(m));
        return int(ptr_err(m));
    }
    mount_ns_record* ns = mount_ns_create(m);  // takes our reference
    if (is_err(ns)) {
        log_printf(KERN_ERR "root: no name space for the first root: %ld\n", ptr_err(ns));
        return int(ptr_err(ns));
    }
    initial_namespace_set.mount_ns = ns;
    path_pair root = {m, m->root};
    fs_context_root_set(&initial_fs_context, &root);
    fs_context_pwd_set(&initial_fs_context, &root);
    // This comes after the root is set because the /dev paths are absolute and need a root to be
    // walked from. Its failures are only logged, so start-up goes on without the nodes.
    disk_nodes_make();
    return 0;
}

int root_mount_start(const root_options* options) {
    if (!options->device[0])
        return 0;
    // Set before the name is resolved: a malformed partition suffix clears the flag during the
    // lookup, and a later assignment would undo that.
    root_wait_flag = options->wait;
    u32 device = root_name_to_device(options->device);
    u32 partition = 0;
    block_disk* disk = device ? block_disk_lookup(device, &partition) : nullptr;
    if (!disk || partition) {
        log_printf(KERN_ERR "root: cannot resolve \"%s\" to a disk\n", options->device);
        return -enodev;
    }
    if (!initial_fs_context.root.mount) {
        log_printf(KERN_ERR "root: no first root to mount %s on\n", disk->name);
        return -enoent;
    }
    int r = make_node("/dev", inode_mode_directory | 0755, 0);
    // -eexist passes at each of these steps, since disk_nodes_make has usually created /dev
    // already. Another error skips the steps that remain and is reported once, after the last.
    if (!r || r == -eexist)
        r = make_node(root_node_path, inode_mode_block_device | 0600, device);
    if (!r || r == -eexist)
        r = make_node(root_mount_dir, inode_mode_directory | 0700, 0);
    if (r && r != -eexist) {
        log_printf(KERN_ERR "root: cannot make %s in the first root: %d\n", root_node_path, r);
        return r;
    }
    char* data = static_cast<char*>(sized_alloc(page_size, alloc_kernel | alloc_zero));
    if (!data)
        return -enomem;
    r = mount_root_node(options, data);
    // The option page is needed only during the mount calls, so it is freed before the result is
    // examined, on success and failure alike.
    object_free(data);
    if (r) {
        log_printf(KERN_ERR "root: mounting %s (%u:%u) failed: %d\n", disk->name, device >> 20, device & 0xfffff, r);
        return r;
    }
    // The mounted root replaces the first one: moved over /, it becomes the root and the
    // current directory; the first root stays underneath it.
    path_pair mounted = {};
    // The lookup has to come before the move: now the path leads to the root of the newly mounted
    // file system, and the reference taken here still names it once the mount has moved over /.
    r = path_lookup_kernel(root_mount_dir, lookup_follow, &mounted);
    if (!r) {
        r = mount_core(root_mount_dir, "/", nullptr, mount_move, nullptr);
        if (!r) {
            fs_context_root_set(&initial_fs_context, &mounted);
            fs_context_pwd_set(&initial_fs_context, &mounted);
        }
    }
    if (r) {
        log_printf(KERN_ERR "root: moving %s over / failed: %d\n", disk->name, r);
        // mounted starts out zeroed, so a null mount means the lookup itself failed and there is
        // no reference to drop. After a failed move the reference is held and must go.
        if (mounted.mount)
            path_drop(&mounted);
        return r;
    }
    // Read while mounted still holds its reference. The log line takes the read-only state from
    // the superblock, not from the option that was asked for.
    superblock_record* sb = mounted.mount->sb;
    log_printf(KERN_INFO "root: %s mounted %s from %s (%u:%u)\n", sb->type ? sb->type->name : "?",
               (sb->flags & sb_read_only) ? "read-only" : "read-write", disk->name, device >> 20, device & 0xfffff);
    path_drop(&mounted);
    return 0;
}

}  // namespace kern
