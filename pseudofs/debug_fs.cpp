// The debug file system: one instance whose root only the administrator may enter (0700),
// holding listings meant for developers: the memory-type ranges, the cache-shrink callbacks,
// the scheduler's feature switches, and what other subsystems add (each backing device's
// statistics, the boot loader's setup-data blocks). The instance is made by the first mount
// and pinned for good, so that added entries outlive every unmount.
#include "pseudofs/debug_fs.h"

#include "base/init_calls.h"
#include "base/lib/string.h"
#include "memory/cache/shrinker.h"
#include "sched/core/tick.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "platform_soc/register_debug.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "trace/trace_files.h"
#include "vfs/writeback/backing_device.h"
#include "memory/leaks/leak_objects.h"
#include "x86/mce/mce_log.h"
#include "services/sleep_statistics.h"
#include "x86/cpu/setup_data.h"
#include "x86/paging/memtype.h"

namespace kern {

namespace {

// Every non-internal mount goes through instance_pin, which takes the first pin on the instance
// and then lets the other subsystems publish their entries; debug_fill supplies the fixed
// listings. Both public create calls end in entry_create, which takes one more pin per entry, and
// debug_fs_remove gives that pin back. The pointer debug_mount serves both as the way to the root
// and as the sign that the instance exists, so nothing can be added before the first mount.
// Changes to a directory are made under its inode's mutex.
constexpr u32 debug_fs_magic = 0x64626720;

mount_public* debug_mount;
// Counts the pin from instance_pin, which is not given back, plus one per entry made by
// entry_create. With three added entries it stands at 4, and removing all three leaves 1, so the
// instance stays.
int debug_pins;

int memtype_open(inode_record*, open_file* file) { return text_open(file, &memtype_listing_ops); }

const file_ops memtype_file_ops = {
    .seek = text_seek, .read = text_read, .open = memtype_open, .release = text_release};

int shrink_listing_open(inode_record*, open_file* file) { return text_single_open(file, shrink_callbacks_show, nullptr); }

const file_ops shrink_listing_ops = {
    .seek = text_seek, .read = text_read, .open = shrink_listing_open, .release = text_single_release};

int features_show(text_iterator* it, void*) {
    char line[512];
    sched_features_show(line, sizeof line);
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    text_printf(it, "%s", line);
    return 0;
}
int features_open(inode_record*, open_file* file) { return text_single_open(file, features_show, nullptr); }
long features_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    // The scheduler's writer takes an unsigned position, so it works on a copy; a failed write
    // leaves the caller's position untouched.
    u64 pos = u64(*position);
    long r = sched_features_write(user_buffer, count, &pos);
    if (r >= 0) *position = s64(pos);
    return r;
}

const file_ops features_file_ops = {.seek = text_seek,
                                    .read = text_read,
                                    .write = features_write,
                                    .open = features_open,
                                    .release = text_single_release};

int debug_fill(superblock_record* sb, void*, int) {
    static const memfs_file_entry files[] = {
        {nullptr, nullptr, 0},
        {nullptr, nullptr, 0},
        {"memtype", &memtype_file_ops, 0400},
        {"shrinker", &shrink_listing_ops, 0400},
        {"sched_features", &features_file_ops, 0644},
        {"", nullptr, 0},
    };
    int err = memfs_fill_super(sb, debug_fs_magic, files);
    // Set only after a successful fill, since the root must exist before its mode can be narrowed.
    if (!err) sb->root->inode->mode = inode_mode_directory | 0700;
    return err;
}

// The first mount of any kind makes the instance and pins it; the entries of the devices
// registered before then are added at once.
int instance_pin() {
    if (__atomic_load_n(&debug_mount, __ATOMIC_ACQUIRE)) return 0;
    static sleeping_mutex instance_mutex = SLEEPING_MUTEX_INIT(instance_mutex);
    mutex_acquire(&instance_mutex);
    // Looked at again under the mutex: of two first mounts that both saw null above, the later one
    // finds the pointer set and takes no second pin.
    int err = debug_mount ? 0 : fs_pin(&debug_fs_type, &debug_mount, &debug_pins);
    mutex_release(&instance_mutex);
    if (!err) {
        // These run after the pin because entry_create answers -enoent while debug_mount is null.
        backing_devices_debug_publish();
        mce_debug_files_publish();
        setup_data_debug_publish();
        register_debug_publish();
        trace_files_create();
        sleep_statistics_debug_publish();
        leakdet_debug_publish();
    }
    return err;
}

direntry* debug_fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    // An internal mount must not pin: instance_pin holds its mutex across fs_pin, and coming back
    // here for another pin would wait on that same mutex.
    if (!(flags & ms_internal))
        if (int err = instance_pin()) return err_ptr<direntry>(err);
    return sb_mount_single_instance(type, flags, data, debug_fill);
}

direntry* entry_create(const char* name, u16 mode, direntry* parent, void* data, const file_ops* ops) {
    if (!debug_fs_ready()) return err_ptr<direntry>(-enoent);
    if (!parent) parent = debug_mount->root;
    // A name is a single component, so "a/b" gives -einval; nested entries are made by passing the
    // directory as parent.
    if (!name || !*name || strchr(name, '/')) return err_ptr<direntry>(-einval);
    inode_record* dir = parent->inode;
    mutex_acquire(&dir->mutex);
    direntry* d = lookup_single_name(name, parent, int(strlen(name)));
    // From here each step runs only while err is 0, so the first failure decides the result and
    // all paths leave through the one mutex release.
    int err = is_err(d) ? int(ptr_err(d)) : 0;
    inode_record* inode = nullptr;
    if (!err && d->inode) err = -eexist;
    if (!err && !(inode = inode_new(parent->sb))) err = -enomem;
    // The pin is the last step that can fail, so on failure only the new inode has to be given
    // back.
    if (!err && (err = fs_pin(&debug_fs_type, &debug_mount, &debug_pins))) inode_put(inode);
    if (!err) {
        inode->number = inode_number_next();
        inode->mode = mode;
        inode->owner = inode->group = 0;
        inode->access_time = inode->modify_time = inode->change_time = inode_time_now(inode);
        inode->private_data = data;
        if ((mode & inode_mode_type_mask) == inode_mode_directory) {
            inode->ops = &plain_dir_inode_ops;
            inode->default_file_ops = &plain_dir_file_ops;
            // A directory starts with two links, its name and its own "."; its ".." adds one to
            // the parent. debug_fs_remove takes back exactly these three.
            inode_link_set(inode, 2);
            inode_link_inc(dir);
        } else {
            inode->default_file_ops = ops;
        }
        direntry_instantiate(d, inode);  // the look-up's reference stays with the entry
    } else if (!is_err(d)) {
        direntry_put(d);
    }
    mutex_release(&dir->mutex);
    return err ? err_ptr<direntry>(err) : d;
}

}  // namespace

bool debug_fs_ready() { return __atomic_load_n(&debug_mount, __ATOMIC_ACQUIRE) != nullptr; }

direntry* debug_fs_dir_create(const char* name, direntry* parent) {
    return entry_create(name, inode_mode_directory | 0755, parent, nullptr, nullptr);
}

direntry* debug_fs_file_create(const char* name, u16 mode, direntry* parent, void* data, const file_ops* ops) {
    // Type bits in the caller's mode are dropped, so 040755 becomes a regular file with 0755 and
    // cannot reach the directory branch of entry_create.
    return entry_create(name, u16(inode_mode_regular | (mode & 07777)), parent, data, ops);
}

void debug_fs_remove(direntry* d) {
    if (is_err_or_null(d)) return;
    direntry* parent = d->parent;
    inode_record* dir = parent->inode;
    mutex_acquire(&dir->mutex);
    // A directory loses two links here and below, going from 2 to 0, and its parent loses the one
    // its ".." held; a file loses only one.
    if ((d->inode->mode & inode_mode_type_mask) == inode_mode_directory) {
        inode_link_dec(dir);
        inode_link_dec(d->inode);
    }
    inode_link_dec(d->inode);
    direntry_unhash(d);
    mutex_release(&dir->mutex);
    // Drops the reference that entry_create left with the entry, so the caller must not use d
    // afterwards unless it holds another.
    direntry_put(d);
    fs_pin_release(&debug_mount, &debug_pins);
}

void debug_fs_remove_named(direntry* parent, const char* name) {
    if (is_err_or_null(parent) || !debug_fs_ready()) return;
    inode_record* dir = parent->inode;
    mutex_acquire(&dir->mutex);
    direntry* d = lookup_single_name(name, parent, int(strlen(name)));
    // Released before the removal, because debug_fs_remove takes this same mutex itself.
    mutex_release(&dir->mutex);
    if (is_err(d)) return;
    // A look-up that finds nothing still returns an entry, one without an inode; there is nothing
    // to remove then, but its reference must be dropped all the same.
    if (d->inode) debug_fs_remove(d);
    direntry_put(d);   // the look-up's own reference
}

#if !KERN_IMAGE
void debug_fs_forget() {
    // Cleared directly rather than through fs_pin_release, which would work on a mount whose
    // memory is gone. With the pointer null, the next mount pins and publishes afresh.
    debug_mount = nullptr;
    debug_pins = 0;
    backing_devices_debug_forget();
    setup_data_debug_forget();
    sleep_statistics_debug_forget();
}
#endif

fs_type_record debug_fs_type = {
    .name = "debugfs",
    .flags = 0,
    .mount = debug_fs_mount,
    .kill_sb = sb_kill_with_entries,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(debug_fs_type.superblocks),
};

namespace {

// Registering only makes the type mountable; debug_fs_ready stays false until someone mounts it.
int debug_fs_init() { return fstype_register(&debug_fs_type); }
KERN_INIT_CALL(debug_fs_init);

}  // namespace

}  // namespace kern
