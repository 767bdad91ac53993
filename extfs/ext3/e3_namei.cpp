// ext3 name operations: each change runs inside one handle (the credits cover the directory
// block, a new block, the bitmaps, the inodes and the superblock's orphan field), so a crash
// leaves either the whole change or none of it. The caller holds the directory's mutex (both
// directories' for a rename).
#include "extfs/ext3/e3_namei.h"
#include "extfs/ext3/e3_trace.h"

#include "base/lib/string.h"
#include "extfs/ext3/e3_dir.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

// Binds the shared ext name operations to ext3. The e3_ entry points pass their arguments on to an
// ext_names_ routine together with the directory's e3_dirs value and the one constant table,
// name_ops, which supplies the ext3 side: handles, new inodes, the orphan list and link counts. A
// handle opened by start is closed by stop, which also settles which error is reported.
// e3_nondir_attach differs: it takes no table and works inside a handle its caller already holds.
constexpr u32 e3_link_max = 32000;
// Handle sizes by change: create, link, remove, rename, a symbolic link's text, its name.
constexpr s32 credits[] = {23, 20, 64, 34, 10, 21};
// credits is indexed by u32(change), so its order must follow the enum's; the assertion catches a
// missing entry but not two swapped ones.
static_assert(sizeof credits / sizeof credits[0] == u32(ext_namei_change::count));

bool dir_sync(inode_record* dir) { return (dir->flags & inode_flag_dir_sync) || (dir->sb->flags & sb_dir_sync); }

// Only sets the flag, so a handle that serves two directories stays synchronous once either of
// them asked for it.
void sync_mark(journal1_handle* h, inode_record* dir) {
    if (dir_sync(dir))
        h->flags |= j1_handle_sync;
}

journal1_handle* start(inode_record* dir, s32 size) {
    journal1_handle* h = e3_handle_start(dir->sb, size);
    // A failed start is an error pointer and must not be written through; it goes back to the
    // caller as it is.
    if (!is_err(h))
        sync_mark(h, dir);
    return h;
}

// The handle is closed whatever err says, and the earlier error wins: err -28 with a stop error of
// -5 gives -28, while err 0 gives -5.
int stop(journal1_handle* h, int err) {
    int e = e3_handle_stop("e3_namei", h);
    return err ? err : e;
}

// Any error but -enospc ends here without touching *retries.
int retry(inode_record* dir, int err, int* retries) { return err == -enospc && e3_retry_alloc_check(dir->sb, retries); }

// Counts are exact: a directory's count of 1 is never lowered (it would mean no "." at all).
void link_drop(inode_record* inode) {
    // A directory goes from 2 to 1 and stays there; other inodes go down to 0.
    if (!mode_is_dir(inode->mode) || inode->link_count > 1)
        inode_link_dec(inode);
}

// The text sits in the inode's block map instead of a data block. len may be at most
// ext_fast_link_max; no terminator is added here.
void fast_link_fill(inode_record* inode, const char* target, u32 len) {
    static_assert(sizeof e3_i(inode)->e2.block_map == ext_fast_link_max);
    inode->ops = &e3_fast_symlink_inode_ops;
    memcpy(e3_i(inode)->e2.block_map, target, len);
}

void page_link_ops_set(inode_record* inode) {
    inode->ops = &e3_symlink_inode_ops;
    e3_data_ops_choose(inode);
}

const ext_namei_ops name_ops = {
    .start = [](inode_record* dir, ext_namei_change change) { return start(dir, credits[u32(change)]); },
    .sync_mark = sync_mark,
    .stop = stop,
    .retry = [](inode_record* dir, int err, int* retries) { return retry(dir, err, retries) != 0; },
    .inode_new = [](journal1_handle* h, inode_record* dir, u16 mode, const char* name) {
        // The table passes mode before name, e3_inode_new takes them the other way round.
        return e3_inode_new(h, dir, name, mode);
    },
    .special_ops_set = e3_inode_ops_set,
    .orphan_add = e3_orphan_list_insert,
    .orphan_remove = e3_orphan_list_remove,
    .link_raise = [](journal1_handle*, inode_record* inode) { inode_link_inc(inode); },
    .link_drop = link_drop,
    .subdir_refused = [](inode_record* dir) { return dir->link_count >= e3_link_max; },
    .replaced = nullptr,
    .link_max = e3_link_max,
    .dir_count_overflows = false,
    .fast_link_fill = fast_link_fill,
    .page_link_ops_set = page_link_ops_set,
    .link_page_write = symlink_page_write_default,
    .inode_get = e3_inode_get,
};

}  // namespace

int e3_nondir_attach(journal1_handle* h, direntry* entry, inode_record* inode) {
    return ext_dir_nondir_attach(e3_dirs(entry->parent->inode), h, entry, inode);
}

direntry* e3_name_lookup(inode_record* dir, direntry* entry, void*) {
    return ext_names_lookup(e3_dirs(dir), &name_ops, dir, entry);
}

// The child is itself the directory to search, so its own inode picks e3_dirs.
direntry* e3_parent_lookup(direntry* child) { return ext_names_parent(e3_dirs(child->inode), &name_ops, child); }

int e3_file_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    return ext_names_create(e3_dirs(dir), &name_ops, dir, entry, mode, false, 0);
}

int e3_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    return ext_names_create(e3_dirs(dir), &name_ops, dir, entry, mode, true, device);
}

int e3_dir_make(inode_record* dir, direntry* entry, u16 mode) {
    return ext_names_dir_make(e3_dirs(dir), &name_ops, dir, entry, mode);
}

int e3_hard_link(direntry* old_entry, inode_record* dir, direntry* entry) {
    return ext_names_link(e3_dirs(dir), &name_ops, old_entry, dir, entry);
}

int e3_name_remove(inode_record* dir, direntry* entry) {
    // Read once before the removal, so both events name the same inode whatever happens to the
    // entry; without an inode both are skipped, yet the removal still runs.
    const inode_record* inode = entry->inode;
    if (inode) tracepoint_fire(tracepoint_e3_ev_unlink_begin, static_cast<const inode_record*>(dir), inode);
    int err = ext_names_remove(e3_dirs(dir), &name_ops, dir, entry);
    if (inode) tracepoint_fire(tracepoint_e3_ev_unlink_end, inode, s32(err));
    return err;
}

int e3_dir_remove(inode_record* dir, direntry* entry) {
    return ext_names_dir_remove(e3_dirs(dir), &name_ops, dir, entry);
}

// One e3_dirs value, the old directory's, serves both sides, as a rename stays within one file
// system.
int e3_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    return ext_names_move(e3_dirs(old_dir), &name_ops, old_dir, old_entry, new_dir, new_entry);
}

int e3_symbolic_link_make(inode_record* dir, direntry* entry, const char* target) {
    return ext_names_symlink(e3_dirs(dir), &name_ops, dir, entry, target);
}

}  // namespace kern
