// ext4 name operations: each change runs inside one handle sized for the operation (the
// directory block, a new block and index blocks, the bitmaps, the inodes and the superblock's
// orphan field), so a crash leaves either the whole change or none of it. The caller holds
// the directory's mutex (both directories' for a rename).
#include "ext4/dir/e4_namei.h"
#include "ext4/inode/e4_trace.h"

#include "base/lib/string.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/inode/e4_symlink.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u32 link_max = 65000;

// Credits with extents, then without.
struct credit_pair {
    s32 extents, plain;
};
// Handle sizes by change: create, link, remove, rename, a symbolic link's text, its name.
constexpr credit_pair credits[] = {{42, 23}, {39, 20}, {126, 88}, {72, 34}, {10, 10}, {40, 21}};
static_assert(sizeof credits / sizeof credits[0] == u32(ext_namei_change::count));

bool dir_sync(inode_record* dir) {
    return (dir->flags & (inode_flag_dir_sync | inode_flag_sync)) || (dir->sb->flags & (sb_dir_sync | sb_synchronous));
}

// A handle value of the no-journal placeholder carries no flags.
void sync_mark(journal2_handle* h, inode_record* dir) {
    if (journal2_is_handle(h) && dir_sync(dir))
        h->flags |= j1_handle_sync;
}

journal2_handle* start(inode_record* dir, credit_pair size) {
    bool extents = e4_sb(dir->sb)->disk->incompat_features & ext_incompat_extents;
    journal2_handle* h = e4_handle_start_inode(dir, extents ? size.extents : size.plain);
    if (!is_err(h))
        sync_mark(h, dir);
    return h;
}

int stop(journal2_handle* h, int err) {
    int e = E4_HANDLE_STOP(h);
    return err ? err : e;
}

int retry(inode_record* dir, int err, int* retries) { return err == -enospc && e4_retry_alloc_check(dir->sb, retries); }

// A directory that keeps an exact count refuses a subdirectory at the limit.
bool subdir_refused(inode_record* dir) {
    bool overflows = ext_dir_feature_index(e4_dirs(dir)) && (e4_i(dir)->flags & ext_iflag_index);
    return !overflows && dir->link_count >= link_max;
}

// A file renamed over another is usually a replacement written just before: place its delayed
// blocks now, so that a crash after the rename's commit cannot leave it empty.
void replaced(inode_record* moved) {
    if (!(e4_sb(moved->sb)->mount_options & e4_opt_no_auto_da_alloc) && mode_is_regular(moved->mode))
        e4_delalloc_flush(moved);
}

// Text in the map words: the inode has no extent tree.
void fast_link_fill(inode_record* inode, const char* target, u32 len) {
    e4_inode_mem* ei = e4_i(inode);
    static_assert(sizeof ei->block_map == ext_fast_link_max);
    ei->flags &= ~ext_iflag_extents;
    inode->ops = &e4_fast_symlink_inode_ops;
    memset(ei->block_map, 0, sizeof ei->block_map);
    memcpy(ei->block_map, target, len);
}

void page_link_ops_set(inode_record* inode) {
    inode->ops = &e4_symlink_inode_ops;
    e4_data_ops_choose(inode);
}

const ext_namei_ops name_ops = {
    .start = [](inode_record* dir, ext_namei_change change) { return start(dir, credits[u32(change)]); },
    .sync_mark = sync_mark,
    .stop = stop,
    .retry = [](inode_record* dir, int err, int* retries) { return retry(dir, err, retries) != 0; },
    .inode_new = [](journal2_handle* h, inode_record* dir, u16 mode, const char* name) {
        return e4_inode_new(h, dir, mode, name, 0, nullptr);
    },
    .special_ops_set = [](inode_record* inode) { inode->ops = &e4_special_inode_ops; },
    .orphan_add = e4_orphan_list_insert,
    .orphan_remove = e4_orphan_list_remove,
    .link_raise = e4_link_count_raise,
    .link_drop = e4_link_count_drop,
    .subdir_refused = subdir_refused,
    .replaced = replaced,
    .link_max = link_max,
    .dir_count_overflows = true,
    .fast_link_fill = fast_link_fill,
    .page_link_ops_set = page_link_ops_set,
    .link_page_write = [](inode_record* inode, const char* target, u32 len) {
        return symlink_page_write(inode, target, len, true);  // no file-system recursion
    },
    .inode_get = e4_inode_get,
};

}  // namespace

int e4_nondir_attach(journal2_handle* h, direntry* entry, inode_record* inode) {
    return ext_dir_nondir_attach(e4_dirs(entry->parent->inode), h, entry, inode);
}

direntry* e4_name_lookup(inode_record* dir, direntry* entry, void*) {
    return ext_names_lookup(e4_dirs(dir), &name_ops, dir, entry);
}

direntry* e4_parent_lookup(direntry* child) { return ext_names_parent(e4_dirs(child->inode), &name_ops, child); }

int e4_file_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    return ext_names_create(e4_dirs(dir), &name_ops, dir, entry, mode, false, 0);
}

int e4_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    return ext_names_create(e4_dirs(dir), &name_ops, dir, entry, mode, true, device);
}

int e4_dir_make(inode_record* dir, direntry* entry, u16 mode) {
    return ext_names_dir_make(e4_dirs(dir), &name_ops, dir, entry, mode);
}

int e4_hard_link(direntry* old_entry, inode_record* dir, direntry* entry) {
    return ext_names_link(e4_dirs(dir), &name_ops, old_entry, dir, entry);
}

int e4_name_remove(inode_record* dir, direntry* entry) {
    const inode_record* inode = entry->inode;
    if (inode) tracepoint_fire(tracepoint_e4_ev_unlink_begin, static_cast<const inode_record*>(dir), inode);
    int err = ext_names_remove(e4_dirs(dir), &name_ops, dir, entry);
    if (inode) tracepoint_fire(tracepoint_e4_ev_unlink_end, inode, s32(err));
    return err;
}

int e4_dir_remove(inode_record* dir, direntry* entry) {
    return ext_names_dir_remove(e4_dirs(dir), &name_ops, dir, entry);
}

int e4_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    return ext_names_move(e4_dirs(old_dir), &name_ops, old_dir, old_entry, new_dir, new_entry);
}

int e4_symbolic_link_make(inode_record* dir, direntry* entry, const char* target) {
    return ext_names_symlink(e4_dirs(dir), &name_ops, dir, entry, target);
}

}  // namespace kern
