// The debug file system: one instance whose root only the administrator may enter (0700),
// holding listings meant for developers: the memory-type ranges and the cache-shrink callbacks.
#include "base/init_calls.h"
#include "memory/cache/shrinker.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "x86/memtype.h"

namespace kern {

namespace {

constexpr u32 debug_fs_magic = 0x64626720;

int memtype_open(inode_record*, open_file* file) { return text_open(file, &memtype_listing_ops); }

const file_ops memtype_file_ops = {
    .seek = text_seek, .read = text_read, .open = memtype_open, .release = text_release};

int shrink_listing_open(inode_record*, open_file* file) { return text_single_open(file, shrink_callbacks_show, nullptr); }

const file_ops shrink_listing_ops = {
    .seek = text_seek, .read = text_read, .open = shrink_listing_open, .release = text_single_release};

int debug_fill(superblock_record* sb, void*, int) {
    static const memfs_file_entry files[] = {
        {nullptr, nullptr, 0},
        {nullptr, nullptr, 0},
        {"memtype", &memtype_file_ops, 0400},
        {"shrinker", &shrink_listing_ops, 0400},
        {"", nullptr, 0},
    };
    int err = memfs_fill_super(sb, debug_fs_magic, files);
    if (!err) sb->root->inode->mode = inode_mode_directory | 0700;
    return err;
}

direntry* debug_fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_single_instance(type, flags, data, debug_fill);
}

}  // namespace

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

int debug_fs_init() { return fstype_register(&debug_fs_type); }
KERN_INIT_CALL(debug_fs_init);

}  // namespace

}  // namespace kern
