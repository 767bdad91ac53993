// ext2 name operations: the inode operations of directories over the in-page entries. The
// caller holds the directory's mutex (both directories' for a rename).
#include "base/lib/string.h"
#include "extfs/ext2/e2_dir.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/e2_ops.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

// Adds, removes and moves names in directories and keeps the inodes' link counts in step with
// them. Most creating calls get an inode from e2_inode_new, set it up and leave the naming to
// add_nondir, which publishes the inode or gives it up; e2_dir_make does this itself, as it has
// more counts to undo. A directory counts its name and its own ".", and its parent counts the
// child's "..". The page that comes with a found entry passes to the call that deletes or relinks
// that entry.
constexpr u32 e2_name_max = 255;

void touch_change(inode_record* inode) {
    inode->change_time = inode_time_now(inode);
    inode_mark_dirty(inode, inode_dirty_all);
}

// The new inode gets its name; on failure it loses its link and goes.
int add_nondir(direntry* entry, inode_record* inode) {
    int err = e2_dir_entry_add(entry, inode);
    if (!err) {
        inode_new_unlock(inode);
        direntry_instantiate(entry, inode);
        return 0;
    }
    // The link goes before the reference, so that inode_put finds an inode without a name.
    inode_link_dec(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    inode_new_unlock(inode);
    inode_put(inode);
    return err;
}

// A link text longer than the block map's words goes into page 0 through the mapping's own
// write operations.
int symlink_text_write(inode_record* inode, const char* text, u32 len) {
    file_mapping_record* m = &inode->data;
    page_record* page = nullptr;
    void* priv = nullptr;
    int err = m->ops->write_begin(nullptr, m, 0, len, 0, &page, &priv);
    if (err)
        return err;
    u8* p = e2_page_bytes(page);
    memcpy(p, text, len);
    int done = m->ops->write_end(nullptr, m, 0, len, len, page, priv);
    if (done < 0)
        return done;
    if (u32(done) != len)
        return -eio;
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

}  // namespace

direntry* e2_name_lookup(inode_record* dir, direntry* entry, void*) {
    if (entry->name.length > e2_name_max)
        return err_ptr<direntry>(-enametoolong);
    u32 ino = e2_dir_inode_by_name(dir, &entry->name);
    inode_record* inode = nullptr;
    // Number 0 means the name is not there; that is no error, and the entry is spliced with a null
    // inode.
    if (ino) {
        inode = e2_inode_get(dir->sb, ino);
        if (is_err(inode)) {
            // A name that leads to a deleted inode is a fault of the volume, so the stale error is
            // reported and turned into -eio.
            if (ptr_err(inode) == -estale) {
                e2_fs_error(e2_sb(dir->sb), "e2_lookup", "deleted inode referenced: %u", ino);
                return err_ptr<direntry>(-eio);
            }
            return err_ptr<direntry>(ptr_err(inode));
        }
    }
    return direntry_splice_alias(inode, entry);
}

// Reads the parent's number from the child's own ".." entry, so nothing but the child is needed.
direntry* e2_parent_lookup(direntry* child) {
    static const name_record dotdot = {0, 2, ".."};
    u32 ino = e2_dir_inode_by_name(child->inode, &dotdot);
    if (!ino)
        return err_ptr<direntry>(-enoent);
    inode_record* inode = e2_inode_get(child->inode->sb, ino);
    if (is_err(inode))
        return err_ptr<direntry>(ptr_err(inode));
    return direntry_obtain_alias(inode);
}

int e2_file_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    inode_record* inode = e2_inode_new(dir, mode);
    if (is_err(inode))
        return int(ptr_err(inode));
    // The operations are set before the name is added, since the inode can be found once the entry
    // exists.
    e2_inode_ops_set(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    return add_nondir(entry, inode);
}

int e2_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    inode_record* inode = e2_inode_new(dir, mode);
    if (is_err(inode))
        return int(ptr_err(inode));
    inode_special_init(inode, inode->mode, device);
    e2_inode_ops_set(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    return add_nondir(entry, inode);
}

int e2_symbolic_link_make(inode_record* dir, direntry* entry, const char* target) {
    // len counts the closing zero. With a 15-word map of 60 bytes, a target of 59 characters fits
    // in the inode and one of 60 goes to a page.
    u32 len = u32(strlen(target)) + 1;
    if (len > dir->sb->block_size)
        return -enametoolong;
    inode_record* inode = e2_inode_new(dir, inode_mode_link | 0777);
    if (is_err(inode))
        return int(ptr_err(inode));
    e2_mem_inode* ei = e2_i(inode);
    if (len > sizeof ei->block_map) {
        inode->ops = &e2_symlink_inode_ops;
        // symlink_text_write calls through these operations, so they must be set first.
        inode->data.ops = e2_sb(dir->sb)->options & e2_opt_nobh ? &e2_mapping_nobuf_ops : &e2_mapping_ops;
        int err = symlink_text_write(inode, target, len - 1);
        if (err) {
            inode_link_dec(inode);
            inode_mark_dirty(inode, inode_dirty_all);
            inode_new_unlock(inode);
            inode_put(inode);
            return err;
        }
    } else {
        inode->ops = &e2_fast_symlink_inode_ops;
        memcpy(ei->block_map, target, len);
        inode_size_write(inode, len - 1);
    }
    inode_mark_dirty(inode, inode_dirty_all);
    return add_nondir(entry, inode);
}

int e2_hard_link(direntry* old_entry, inode_record*, direntry* entry) {
    inode_record* inode = old_entry->inode;
    inode->change_time = inode_time_now(inode);
    // The count rises before the entry is written, so the inode does not have more names than
    // links in between.
    inode_link_inc(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    // This reference passes to the new entry on success and is put back on failure.
    inode_hold(inode);
    int err = e2_dir_entry_add(entry, inode);
    if (!err) {
        direntry_instantiate(entry, inode);
        return 0;
    }
    inode_link_dec(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    inode_put(inode);
    return err;
}

int e2_dir_make(inode_record* dir, direntry* entry, u16 mode) {
    // The child's ".." will be a link to dir; it is counted first and taken back on both failure
    // paths.
    inode_link_inc(dir);
    inode_record* inode = e2_inode_new(dir, u16(inode_mode_directory | (mode & 07777)));
    if (is_err(inode)) {
        inode_link_dec(dir);
        return int(ptr_err(inode));
    }
    e2_inode_ops_set(inode);
    inode_link_inc(inode);
    // The dots are written before the name is added, so a directory that can be reached already
    // has them.
    int err = e2_dir_init_dots(inode, dir);
    if (!err)
        err = e2_dir_entry_add(entry, inode);
    if (!err) {
        inode_new_unlock(inode);
        direntry_instantiate(entry, inode);
        return 0;
    }
    // One link was for the name and one for ".".
    inode_link_dec(inode);
    inode_link_dec(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    inode_new_unlock(inode);
    inode_put(inode);
    inode_link_dec(dir);
    inode_mark_dirty(dir, inode_dirty_all);
    return err;
}

int e2_name_remove(inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    page_record* page = nullptr;
    e4_disk_dir_entry* e = e2_dir_find_entry(dir, &entry->name, &page);
    if (!e)
        return -enoent;
    int err = e2_dir_entry_delete(e, page);
    if (err)
        return err;
    inode->change_time = dir->change_time;
    inode_link_dec(inode);
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

int e2_dir_remove(inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    // e2_name_remove makes no such check, so a directory in use must be stopped here before its
    // name goes.
    if (!e2_dir_is_empty(inode))
        return -enotempty;
    int err = e2_name_remove(dir, entry);
    if (err)
        return err;
    inode_size_write(inode, 0);
    // e2_name_remove dropped the link for the name; this one is for "." and the next, on dir, for
    // the child's "..".
    inode_link_dec(inode);
    inode_link_dec(dir);
    inode_mark_dirty(dir, inode_dirty_all);
    return 0;
}

// Every failure comes back before a link count changes, but one: the moved directory's ".."
// is pointed at its new parent after the old name is gone; a failure there is reported as a
// file-system error and returned.
int e2_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    inode_record* old_inode = old_entry->inode;
    inode_record* new_inode = new_entry->inode;
    e2_fs_info* fs = e2_sb(old_dir->sb);
    page_record* old_page = nullptr;
    e4_disk_dir_entry* old_de = e2_dir_find_entry(old_dir, &old_entry->name, &old_page);
    if (!old_de)
        return -enoent;
    page_record* dir_page = nullptr;
    e4_disk_dir_entry* dir_de = nullptr;
    int err = 0;
    // Puts whichever pages are still held and returns err as it stands at the call. A page handed
    // to a delete or relink call must have its variable set to null first, or it would be put
    // twice.
    auto drop = [&]() {
        if (dir_page)
            e2_dir_page_put(dir_page);
        if (old_page)
            e2_dir_page_put(old_page);
        return err;
    };
    if (mode_is_dir(old_inode->mode)) {
        dir_de = e2_dir_parent_entry(old_inode, &dir_page);
        if (!dir_de) {
            err = -eio;
            return drop();
        }
    }
    if (new_inode) {
        if (dir_de && !e2_dir_is_empty(new_inode)) {
            err = -enotempty;
            return drop();
        }
        page_record* new_page = nullptr;
        e4_disk_dir_entry* new_de = e2_dir_find_entry(new_dir, &new_entry->name, &new_page);
        if (!new_de) {
            err = -enoent;
            return drop();
        }
        err = e2_dir_entry_relink(new_dir, new_de, new_page, old_inode, 1);
        if (err)
            return drop();
        new_inode->change_time = inode_time_now(new_inode);
        // A replaced directory loses its name and its ".", a file just its name. new_dir gains
        // nothing in this branch, as the moved directory's ".." stands in for the replaced one's.
        if (dir_de)
            inode_link_dec(new_inode);
        inode_link_dec(new_inode);
        inode_mark_dirty(new_inode, inode_dirty_all);
    } else {
        err = e2_dir_entry_add(new_entry, old_inode);
        if (err)
            return drop();
        if (dir_de) {
            inode_link_inc(new_dir);
            inode_mark_dirty(new_dir, inode_dirty_all);
        }
    }
    touch_change(old_inode);
    // The new name is already in place, so the inode keeps a name throughout. A failure here is
    // reported, but the work on ".." still goes on.
    err = e2_dir_entry_delete(old_de, old_page);
    old_page = nullptr;
    if (err)
        e2_fs_error(fs, "e2_rename", "old name of inode %u not removed from directory #%u: %d", old_inode->number,
                    old_dir->number, err);
    if (dir_de) {
        // Within one directory ".." is already right, and drop puts dir_page.
        if (old_dir != new_dir) {
            int e = e2_dir_entry_relink(old_inode, dir_de, dir_page, new_dir, 0);
            dir_page = nullptr;
            if (e) {
                e2_fs_error(fs, "e2_rename", "'..' of directory #%u not pointed at #%u: %d", old_inode->number,
                            new_dir->number, e);
                if (!err)
                    err = e;
            }
        }
        // Within one directory this undoes the increment made for a new name. If a directory was
        // replaced there was no increment, so a parent with 4 links goes to 3.
        inode_link_dec(old_dir);
        inode_mark_dirty(old_dir, inode_dirty_all);
    }
    return drop();
}

}  // namespace kern
