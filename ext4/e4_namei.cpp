// ext4 name operations: each change runs inside one handle sized for the operation (the
// directory block, a new block and index blocks, the bitmaps, the inodes and the superblock's
// orphan field), so a crash leaves either the whole change or none of it. The caller holds
// the directory's mutex (both directories' for a rename).
#include "ext4/e4_namei.h"

#include "base/lib/string.h"
#include "ext4/e4_alloc.h"
#include "ext4/e4_aops.h"
#include "ext4/e4_delalloc.h"
#include "ext4/e4_symlink.h"
#include "extfs/e2_dir_page.h"
#include "vfs/block/block_buffer.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Creates, links, removes and renames by one course: start opens a handle, the ext_dir helpers
// find or change entries, link counts and the orphan list are brought into line, and stop closes
// the handle while keeping the first error. Operations that build a new name loop for as long as
// retry agrees, with a fresh handle each round; removals and renames run once. Lookups take no
// handle and turn an entry's number into an inode through inode_by_number. An inode losing its
// last link joins the orphan list in the handle that removes its name.
constexpr u32 link_max = 65000;
constexpr u32 fast_link_max = 60;  // bytes of text, its zero included, the map words hold

// Credits with extents, then without.
struct credit_pair {
    s32 extents, plain;
};
constexpr credit_pair credits_create = {42, 23};
constexpr credit_pair credits_link = {39, 20};
constexpr credit_pair credits_rename = {72, 34};
constexpr credit_pair credits_remove = {126, 88};
// A long symbolic link takes two handles: the first makes the inode and puts it on the orphan
// list, the second takes it off and adds the name.
constexpr credit_pair credits_slow_link_first = {10, 10};
constexpr credit_pair credits_slow_link_second = {40, 21};

bool dir_sync(inode_record* dir) {
    // Either the directory's own flags or the whole mount can demand synchronous changes.
    return (dir->flags & (inode_flag_dir_sync | inode_flag_sync)) || (dir->sb->flags & (sb_dir_sync | sb_synchronous));
}

journal2_handle* start(inode_record* dir, credit_pair credits) {
    bool extents = e4_sb(dir->sb)->disk->incompat_features & ext_incompat_extents;
    journal2_handle* h = e4_handle_start_inode(dir, extents ? credits.extents : credits.plain);
    // The flag makes stopping the handle wait for the commit. It is set only on a real journal
    // handle, as other values have no flags field to write.
    if (!is_err(h) && journal2_is_handle(h) && dir_sync(dir))
        h->flags |= j1_handle_sync;
    return h;
}

int stop(journal2_handle* h, int err) {
    // The handle is stopped even after a failure, and the earlier error wins: -enospc stays
    // -enospc whatever the stop returns, while a clean operation still reports a failed stop.
    int e = E4_HANDLE_STOP(h);
    return err ? err : e;
}

// Only a lack of space is worth another round. The handle must be stopped by then, since an open
// one would keep its transaction from committing. A continue in the loops below jumps to this
// test, so err has to be set before it.
int retry(inode_record* dir, int err, int* retries) { return err == -enospc && e4_retry_alloc_check(dir->sb, retries); }

// Root and the ordinary range: the reserved inodes (journal, resize) are never names.
bool number_valid(e4_fs_info* fs, u32 ino) {
    return ino == ext_root_inode || (ino >= fs->first_inode && ino <= fs->disk->inodes_count);
}

inode_record* inode_by_number(inode_record* dir, u32 ino, const char* what) {
    e4_fs_info* fs = e4_sb(dir->sb);
    if (!number_valid(fs, ino)) {
        E4_INODE_ERROR(dir, 0, "bad %s inode number: %u", what, ino);
        return err_ptr<inode_record>(-eio);
    }
    inode_record* inode = e4_inode_get(dir->sb, ino);
    // A live name leading to an inode without links means that the directory is damaged, so the
    // error is reported and becomes -eio.
    if (is_err(inode) && ptr_err(inode) == -estale) {
        E4_INODE_ERROR(dir, 0, "deleted inode referenced: %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    return inode;
}

// A new inode that did not get its name loses its link and goes.
void new_inode_drop(journal2_handle* h, inode_record* inode) {
    // With the count at zero, the final put deletes the inode instead of keeping it. Marking it
    // dirty needs the handle, so callers stop the handle after this call.
    inode_link_clear(inode);
    inode_new_unlock(inode);
    e4_inode_mark_dirty(h, inode);
    inode_put(inode);
}

// The handle of a removal with the name's entry found, or null with the error (the handle
// already stopped).
journal2_handle* removal_start(inode_record* dir, direntry* entry, ext_dir_slot* slot, int* err) {
    // On success the caller owns two things, the open handle and slot->buffer, and must give up
    // both on each of its exits.
    journal2_handle* h = start(dir, credits_remove);
    if (is_err(h)) {
        *err = int(ptr_err(h));
        return nullptr;
    }
    *err = ext_dir_entry_of(e4_dirs(dir), dir, entry, slot);
    if (*err) {
        *err = stop(h, *err);
        return nullptr;
    }
    return h;
}

// A directory that keeps an exact count refuses a subdirectory at the limit.
bool subdir_refused(inode_record* dir) {
    // Only an indexed directory on a volume with the index feature may pass the limit. Elsewhere a
    // directory with 64999 links takes one more subdirectory and one with 65000 refuses.
    bool overflows = ext_dir_feature_index(e4_dirs(dir)) && (e4_i(dir)->flags & ext_iflag_index);
    return !overflows && dir->link_count >= link_max;
}

}  // namespace

int e4_nondir_attach(journal2_handle* h, direntry* entry, inode_record* inode) {
    // The creating functions here leave the new inode alone once this returns, even with an error,
    // so settling it is the helper's part.
    return ext_dir_nondir_attach(e4_dirs(entry->parent->inode), h, entry, inode);
}

direntry* e4_name_lookup(inode_record* dir, direntry* entry, void*) {
    if (entry->name.length > ext_name_max)
        return err_ptr<direntry>(-enametoolong);
    // One 64-bit result carries three answers: negative for an error, 0 for no such name,
    // otherwise the inode number. An inode number above 2^31 therefore cannot pass for an error.
    s64 r = ext_dir_name_inode(e4_dirs(dir), dir, &entry->name);
    if (r < 0)
        return err_ptr<direntry>(r);
    inode_record* inode = nullptr;
    if (r) {
        u32 ino = u32(r);
        // Accepting such an entry would make the directory its own child.
        if (ino == dir->number) {
            E4_INODE_ERROR(dir, 0, "'%.*s' linked to its own directory", int(entry->name.length), entry->name.name);
            return err_ptr<direntry>(-eio);
        }
        inode = inode_by_number(dir, ino, "entry");
        if (is_err(inode))
            return err_ptr<direntry>(ptr_err(inode));
    }
    // A name that does not exist is no error: inode is still null here, and the entry is passed on
    // with it.
    return direntry_splice_alias(inode, entry);
}

direntry* e4_parent_lookup(direntry* child) {
    static const name_record dotdot = {0, 2, ".."};
    inode_record* dir = child->inode;
    s64 r = ext_dir_name_inode(e4_dirs(dir), dir, &dotdot);
    // Each directory must have a parent entry, so not finding one is an error here, unlike in the
    // lookup by name.
    if (r <= 0)
        return err_ptr<direntry>(r ? r : -enoent);
    inode_record* inode = inode_by_number(dir, u32(r), "parent");
    if (is_err(inode))
        return err_ptr<direntry>(ptr_err(inode));
    return direntry_obtain_alias(inode);
}

int e4_file_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    int retries = 0, err;
    do {
        journal2_handle* h = start(dir, credits_create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e4_inode_new(h, dir, mode, entry->name.name, 0, nullptr);
        err = is_err(inode) ? int(ptr_err(inode)) : e4_nondir_attach(h, entry, inode);
        // Both outcomes of the line above come through here, so the handle is closed exactly once
        // per round.
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e4_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    int retries = 0, err;
    do {
        journal2_handle* h = start(dir, credits_create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e4_inode_new(h, dir, mode, entry->name.name, 0, nullptr);
        if (is_err(inode)) {
            err = int(ptr_err(inode));
        } else {
            // The device number and operations are set before the attach, because the inode can be
            // reached by name afterwards.
            inode_special_init(inode, inode->mode, device);
            inode->ops = &e4_special_inode_ops;
            err = e4_nondir_attach(h, entry, inode);
        }
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e4_dir_make(inode_record* dir, direntry* entry, u16 mode) {
    // Checked once, before any handle is open: the directory's mutex keeps other operations from
    // changing the count during the retries.
    if (subdir_refused(dir))
        return -emlink;
    const ext_dir_volume* v = e4_dirs(dir);
    int retries = 0, err;
    do {
        journal2_handle* h = start(dir, credits_create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode =
            e4_inode_new(h, dir, u16(inode_mode_directory | (mode & 07777)), entry->name.name, 0, nullptr);
        if (is_err(inode)) {
            err = stop(h, int(ptr_err(inode)));
            continue;
        }
        err = ext_dir_new_dir_fill(v, h, dir, entry, inode);
        // Nothing points to the new directory yet, so dropping the inode is the whole undo; the
        // parent's count has not been raised.
        if (err) {
            new_inode_drop(h, inode);
            err = stop(h, err);
            continue;
        }
        // The new directory's \"..\" entry counts as a link to its parent.
        e4_link_count_raise(h, dir);
        ext_dir_index_flag_update(v, dir);
        err = e4_inode_mark_dirty(h, dir);
        direntry_instantiate(entry, inode);
        inode_new_unlock(inode);
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e4_hard_link(direntry* old_entry, inode_record* dir, direntry* entry) {
    inode_record* inode = old_entry->inode;
    if (inode->link_count >= link_max)
        return -emlink;
    int retries = 0, err;
    do {
        journal2_handle* h = start(dir, credits_link);
        if (is_err(h))
            return int(ptr_err(h));
        inode->change_time = inode_time_now(inode);
        // The count goes up and a reference is taken before the name is added, so the inode never
        // has more names than links. On success the reference passes to the entry; on failure the
        // branch below undoes both, which lets a retry start from the original count.
        e4_link_count_raise(h, inode);
        inode_hold(inode);
        err = ext_dir_entry_add(e4_dirs(dir), h, dir, &entry->name, inode);
        if (!err) {
            err = e4_inode_mark_dirty(h, inode);
            direntry_instantiate(entry, inode);
        } else {
            e4_link_count_drop(inode);
            e4_inode_mark_dirty(h, inode);
            inode_put(inode);
        }
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e4_name_remove(inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    const ext_dir_volume* v = e4_dirs(dir);
    ext_dir_slot slot{};
    int err = 0;
    journal2_handle* h = removal_start(dir, entry, &slot, &err);
    if (!h)
        return err;
    // A count of zero on an inode that still has a name is damage. Setting it to 1 lets the
    // decrement below end at 0 instead of wrapping.
    if (!inode->link_count) {
        E4_FS_WARNING(dir->sb, "deleting nonexistent file (%u), %u", inode->number, inode->link_count);
        inode_link_set(inode, 1);
    }
    err = ext_dir_entry_delete(v, h, dir, &slot);
    buffer_release(slot.buffer);
    if (!err) {
        ext_dir_touch(v, dir);
        err = e4_inode_mark_dirty(h, dir);
        inode_link_dec(inode);
        // The file may still be open, so its blocks cannot go yet. Being on the orphan list,
        // joined in this same handle, lets recovery finish the deletion after a crash.
        if (!inode->link_count)
            e4_orphan_list_insert(h, inode);
        inode->change_time = dir->change_time;
        // The inode is marked dirty even if the directory failed, since its count has changed in
        // memory; the first of the two errors is returned.
        int e = e4_inode_mark_dirty(h, inode);
        if (!err)
            err = e;
    }
    return stop(h, err);
}

int e4_dir_remove(inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    const ext_dir_volume* v = e4_dirs(dir);
    ext_dir_slot slot{};
    int err = 0;
    journal2_handle* h = removal_start(dir, entry, &slot, &err);
    if (!h)
        return err;
    // Tested with the entry's buffer and the handle already held, so refusing has to release both.
    if (!ext_dir_is_empty(v, inode)) {
        buffer_release(slot.buffer);
        return stop(h, -enotempty);
    }
    err = ext_dir_entry_delete(v, h, dir, &slot);
    buffer_release(slot.buffer);
    if (err)
        return stop(h, err);
    // Two links are the directory's name and its own \".\"; one is the count of a directory that
    // stopped keeping an exact number. Anything else gets a warning, and the removal goes on.
    if (inode->link_count != 1 && inode->link_count != 2)
        E4_FS_WARNING(dir->sb, "empty directory #%u has too many links (%u)", inode->number, inode->link_count);
    ++inode->version;
    // Both links go at once, because \".\" disappears with the directory, and the zero count is in
    // place before the inode joins the orphan list.
    inode_link_clear(inode);
    inode_size_write(inode, 0);
    e4_orphan_list_insert(h, inode);
    inode->change_time = dir->change_time = dir->modify_time = inode_time_now(inode);
    err = e4_inode_mark_dirty(h, inode);
    // The parent loses the link that the removed directory's \"..\" held.
    e4_link_count_drop(dir);
    ext_dir_index_flag_update(v, dir);
    int e = e4_inode_mark_dirty(h, dir);
    return stop(h, err ? err : e);
}

int e4_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    const ext_dir_volume* v = e4_dirs(old_dir);
    inode_record* old_inode = old_entry->inode;
    inode_record* new_inode = new_entry->inode;
    journal2_handle* h = start(old_dir, credits_rename);
    if (is_err(h))
        return int(ptr_err(h));
    // The start looked at the old directory alone; a synchronous target must make the whole rename
    // synchronous too.
    if (journal2_is_handle(h) && dir_sync(new_dir))
        h->flags |= j1_handle_sync;
    ext_dir_slot old_slot{}, new_slot{};
    block_buffer* dot_block = nullptr;
    int err = 0;
    // The single way out from here on: it releases whichever buffers have been obtained, then
    // stops the handle. It sees the variables by reference, so buffers found later are covered,
    // and nothing may use the slots after it has run.
    auto finish = [&](int e) {
        if (old_slot.buffer)
            buffer_release(old_slot.buffer);
        if (new_slot.buffer)
            buffer_release(new_slot.buffer);
        if (dot_block)
            buffer_release(dot_block);
        return stop(h, e);
    };
    err = ext_dir_move_find(v, old_dir, old_entry, new_dir, new_entry, &old_slot, &new_slot);
    if (err)
        return finish(err);
    bool is_dir = mode_is_dir(old_inode->mode);
    e4_disk_dir_entry* dotdot = nullptr;
    // Everything that can refuse a directory's move, journal access to its \"..\" block included,
    // comes before the first change, so a refusal leaves both directories as they were.
    if (is_dir) {
        if (new_inode && !ext_dir_is_empty(v, new_inode))
            return finish(-enotempty);
        dotdot = ext_dir_dotdot_find(v, old_inode, old_dir, &dot_block, &err);
        if (!dotdot)
            return finish(err);
        // The target directory gains a link only if no directory is replaced and the parent really
        // changes; other moves cannot push it over the limit.
        if (!new_inode && new_dir != old_dir && subdir_refused(new_dir))
            return finish(-emlink);
        err = E4_JNL_WRITE_ACCESS(h, dot_block);
        if (err)
            return finish(err);
    }
    // The new name is written before the old one is deleted, so a failure in between leaves the
    // inode with two names and not with none. An empty slot means that the target name does not
    // exist yet; otherwise its entry is pointed at the moved inode.
    if (!new_slot.buffer) {
        err = ext_dir_entry_add(v, h, new_dir, &new_entry->name, old_inode);
        if (err)
            return finish(err);
    } else {
        err = ext_dir_entry_relink(v, h, new_dir, &new_slot, old_inode);
        if (err)
            return finish(err);
        ext_dir_touch(v, new_dir);
        e4_inode_mark_dirty(h, new_dir);
    }
    old_inode->change_time = inode_time_now(old_inode);
    e4_inode_mark_dirty(h, old_inode);
    // Adding the new name may have split the block of the old entry.
    err = ext_dir_move_old_delete(v, h, old_dir, old_entry, &old_slot);
    if (err) {
        // Both names now lead to one inode with one link: the volume needs a check, and the
        // caller hears of it.
        E4_INODE_ERROR(old_dir, 0, "deleting old directory entry (links %u): error %d", old_dir->link_count, err);
        return finish(err);
    }
    // The replaced inode has lost the name that now leads to the moved one.
    if (new_inode) {
        e4_link_count_drop(new_inode);
        new_inode->change_time = inode_time_now(new_inode);
    }
    ext_dir_touch(v, old_dir);
    if (is_dir) {
        dotdot->inode = new_dir->number;
        err = E4_JNL_DIRTY_METADATA(h, old_inode, dot_block);
        if (err)
            return finish(err);
        // The moved directory's \"..\" leaves the old parent and counts for the new one. Moving
        // within one directory with 5 links gives 5, 4, 5. If an empty directory is replaced, its
        // \"..\" link is taken over, so the new parent is not raised, and the replaced directory
        // goes straight to zero.
        e4_link_count_drop(old_dir);
        if (new_inode) {
            inode_link_clear(new_inode);
        } else {
            e4_link_count_raise(h, new_dir);
            ext_dir_index_flag_update(v, new_dir);
            e4_inode_mark_dirty(h, new_dir);
        }
    }
    // Marked dirty after the count changes above, so that they are included.
    err = e4_inode_mark_dirty(h, old_dir);
    // A file renamed over another is usually a replacement written just before: place its
    // delayed blocks now, so that a crash after the rename's commit cannot leave it empty.
    bool flush = false;
    if (new_inode) {
        if (mode_is_dir(new_inode->mode))
            inode_size_write(new_inode, 0);
        e4_inode_mark_dirty(h, new_inode);
        if (!new_inode->link_count)
            e4_orphan_list_insert(h, new_inode);
        flush = !(e4_sb(old_dir->sb)->mount_options & e4_opt_no_auto_da_alloc);
    }
    // The handle is stopped before the flush, which needs to allocate blocks on its own. Its
    // outcome does not change the result, as the rename is already done.
    int result = finish(err);
    if (!result && flush && mode_is_regular(old_inode->mode))
        e4_delalloc_flush(old_inode);
    return result;
}

int e4_symbolic_link_make(inode_record* dir, direntry* entry, const char* target) {
    // The length includes the closing zero: 59 characters give 60 and still fit in the map words,
    // 60 characters need a block. With 4096-byte blocks the longest target is 4095 characters.
    u32 len = u32(strlen(target)) + 1;
    if (len > dir->sb->block_size)
        return -enametoolong;
    bool fast = len <= fast_link_max;
    int retries = 0, err;
    do {
        journal2_handle* h = start(dir, fast ? credits_create : credits_slow_link_first);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e4_inode_new(h, dir, inode_mode_link | 0777, entry->name.name, 0, nullptr);
        if (is_err(inode)) {
            err = stop(h, int(ptr_err(inode)));
            continue;
        }
        e4_inode_mem* ei = e4_i(inode);
        if (fast) {
            // The map words now hold text, and with the flag left on they would be read as the
            // root of an extent tree.
            ei->flags &= ~ext_iflag_extents;
            inode->ops = &e4_fast_symlink_inode_ops;
            memset(ei->block_map, 0, sizeof ei->block_map);
            memcpy(ei->block_map, target, len);
            inode_size_write(inode, len - 1);
        } else {
            // The text goes through the page cache outside this handle: the inode waits on the
            // orphan list without a link, so a crash in between leaves nothing behind.
            inode->ops = &e4_symlink_inode_ops;
            e4_data_ops_choose(inode);
            inode_link_dec(inode);
            err = e4_orphan_list_insert(h, inode);
            err = stop(h, err);
            if (!err)
                err = symlink_page_write(inode, target, len, true);
            // The first handle is already stopped and the count is already zero, so unlocking and
            // putting the inode is all the clean-up, and the retry test can follow directly.
            if (err) {
                inode_new_unlock(inode);
                inode_put(inode);
                continue;
            }
            h = start(dir, credits_slow_link_second);
            if (is_err(h)) {
                err = int(ptr_err(h));
                inode_new_unlock(inode);
                inode_put(inode);
                // No handle was opened, so there is none to stop, and the error is returned
                // without the retry test.
                break;
            }
            // The link returns and the orphan entry goes in the handle that also adds the name.
            // After a crash the inode is thus either still an orphan or properly named.
            inode_link_set(inode, 1);
            err = e4_orphan_list_remove(h, inode);
            // Back to zero links, so that the put deletes the inode; the handle is open here and
            // has to be stopped before another round.
            if (err) {
                inode_link_clear(inode);
                inode_new_unlock(inode);
                inode_put(inode);
                err = stop(h, err);
                continue;
            }
        }
        // Both forms meet here, with the size final and the inode complete before it gets its
        // name.
        ei->disk_size = inode_size_read(inode);
        err = e4_nondir_attach(h, entry, inode);
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

}  // namespace kern
