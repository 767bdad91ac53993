// ext3 name operations: each change runs inside one handle (the credits cover the directory
// block, a new block, the bitmaps, the inodes and the superblock's orphan field), so a crash
// leaves either the whole change or none of it. The caller holds the directory's mutex (both
// directories' for a rename).
#include "extfs/ext3/e3_namei.h"

#include "base/lib/string.h"
#include "extfs/e2_dir_page.h"
#include "extfs/ext3/e3_dir.h"
#include "vfs/block/block_buffer.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

constexpr u32 e3_name_max = 255;
constexpr u32 e3_link_max = 32000;
constexpr s32 credits_create = 23;
constexpr s32 credits_link = 20;
constexpr s32 credits_remove = 64;
constexpr s32 credits_rename = 34;
constexpr s32 credits_slow_link_first = 10;
constexpr s32 credits_slow_link_second = 21;

bool dir_sync(inode_record* dir) { return (dir->flags & inode_flag_dir_sync) || (dir->sb->flags & sb_dir_sync); }

journal1_handle* start(inode_record* dir, s32 credits) {
    journal1_handle* h = e3_handle_start(dir->sb, credits);
    if (!is_err(h) && dir_sync(dir))
        h->flags |= j1_handle_sync;
    return h;
}

// Root and the ordinary range: the journal and resize inodes are never names.
bool number_valid(e3_fs_info* fs, u32 ino) {
    return ino == ext_root_inode || (ino >= fs->e2.first_inode && ino <= fs->e2.disk->inodes_count);
}

inode_record* inode_by_number(inode_record* dir, u32 ino, const char* where) {
    e3_fs_info* fs = e3_sb(dir->sb);
    if (!number_valid(fs, ino)) {
        e3_fs_error(fs, where, "bad inode number: %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    inode_record* inode = e3_inode_get(dir->sb, ino);
    if (is_err(inode) && ptr_err(inode) == -estale) {
        e3_fs_error(fs, where, "deleted inode referenced: %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    return inode;
}

// A new inode that did not get its name loses its link and goes.
void new_inode_drop(inode_record* inode) {
    inode_link_clear(inode);
    inode_new_unlock(inode);
    inode_put(inode);
}

int stop(journal1_handle* h, int err) {
    int e = e3_handle_stop("e3_namei", h);
    return err ? err : e;
}

int retry(inode_record* dir, int err, int* retries) { return err == -enospc && e3_retry_alloc_check(dir->sb, retries); }

}  // namespace

int e3_nondir_attach(journal1_handle* h, direntry* entry, inode_record* inode) {
    return ext_dir_nondir_attach(e3_dirs(entry->parent->inode), h, entry, inode);
}

direntry* e3_name_lookup(inode_record* dir, direntry* entry, void*) {
    if (entry->name.length > e3_name_max)
        return err_ptr<direntry>(-enametoolong);
    s64 r = ext_dir_name_inode(e3_dirs(dir), dir, &entry->name);
    if (r < 0)
        return err_ptr<direntry>(r);
    inode_record* inode = nullptr;
    if (r) {
        inode = inode_by_number(dir, u32(r), "e3_lookup");
        if (is_err(inode))
            return err_ptr<direntry>(ptr_err(inode));
    }
    return direntry_splice_alias(inode, entry);
}

direntry* e3_parent_lookup(direntry* child) {
    static const name_record dotdot = {0, 2, ".."};
    inode_record* dir = child->inode;
    s64 r = ext_dir_name_inode(e3_dirs(dir), dir, &dotdot);
    if (r <= 0)
        return err_ptr<direntry>(r ? r : -enoent);
    inode_record* inode = inode_by_number(dir, u32(r), "e3_get_parent");
    if (is_err(inode))
        return err_ptr<direntry>(ptr_err(inode));
    return direntry_obtain_alias(inode);
}

int e3_file_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    int retries = 0, err;
    do {
        journal1_handle* h = start(dir, credits_create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e3_inode_new(h, dir, entry->name.name, mode);
        err = is_err(inode) ? int(ptr_err(inode)) : e3_nondir_attach(h, entry, inode);
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e3_node_make(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    int retries = 0, err;
    do {
        journal1_handle* h = start(dir, credits_create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e3_inode_new(h, dir, entry->name.name, mode);
        if (is_err(inode)) {
            err = int(ptr_err(inode));
        } else {
            inode_special_init(inode, inode->mode, device);
            e3_inode_ops_set(inode);
            err = e3_nondir_attach(h, entry, inode);
        }
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e3_dir_make(inode_record* dir, direntry* entry, u16 mode) {
    if (dir->link_count >= e3_link_max)
        return -emlink;
    int retries = 0, err;
    do {
        journal1_handle* h = start(dir, credits_create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e3_inode_new(h, dir, entry->name.name, u16(inode_mode_directory | (mode & 07777)));
        if (is_err(inode)) {
            err = stop(h, int(ptr_err(inode)));
            continue;
        }
        err = ext_dir_new_dir_fill(e3_dirs(dir), h, dir, entry, inode);
        if (err) {
            new_inode_drop(inode);
            err = stop(h, err);
            continue;
        }
        inode_link_inc(dir);
        ext_dir_touch(e3_dirs(dir), dir);
        err = e3_inode_mark_dirty(h, dir);
        direntry_instantiate(entry, inode);
        inode_new_unlock(inode);
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e3_hard_link(direntry* old_entry, inode_record* dir, direntry* entry) {
    inode_record* inode = old_entry->inode;
    if (inode->link_count >= e3_link_max)
        return -emlink;
    int retries = 0, err;
    do {
        journal1_handle* h = start(dir, credits_link);
        if (is_err(h))
            return int(ptr_err(h));
        inode->change_time = inode_time_now(inode);
        inode_link_inc(inode);
        inode_hold(inode);
        err = ext_dir_entry_add(e3_dirs(dir), h, dir, &entry->name, inode);
        if (!err) {
            err = e3_inode_mark_dirty(h, inode);
            direntry_instantiate(entry, inode);
        } else {
            inode_link_dec(inode);
            e3_inode_mark_dirty(h, inode);
            inode_put(inode);
        }
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

int e3_name_remove(inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    journal1_handle* h = start(dir, credits_remove);
    if (is_err(h))
        return int(ptr_err(h));
    ext_dir_slot slot{};
    int err = ext_dir_entry_of(e3_dirs(dir), dir, entry, &slot);
    if (err)
        return stop(h, err);
    if (!inode->link_count) {
        e3_fs_warning(e3_sb(dir->sb), "e3_unlink", "deleting nonexistent file (%u), %u", inode->number,
                      inode->link_count);
        inode_link_set(inode, 1);
    }
    err = ext_dir_entry_delete(e3_dirs(dir), h, dir, &slot);
    buffer_release(slot.buffer);
    if (!err) {
        ext_dir_touch(e3_dirs(dir), dir);
        err = e3_inode_mark_dirty(h, dir);
        inode_link_dec(inode);
        if (!inode->link_count)
            e3_orphan_list_insert(h, inode);
        inode->change_time = dir->change_time;
        int e = e3_inode_mark_dirty(h, inode);
        if (!err)
            err = e;
    }
    return stop(h, err);
}

int e3_dir_remove(inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    journal1_handle* h = start(dir, credits_remove);
    if (is_err(h))
        return int(ptr_err(h));
    ext_dir_slot slot{};
    int err = ext_dir_entry_of(e3_dirs(dir), dir, entry, &slot);
    if (err)
        return stop(h, err);
    if (!ext_dir_is_empty(e3_dirs(inode), inode)) {
        buffer_release(slot.buffer);
        return stop(h, -enotempty);
    }
    err = ext_dir_entry_delete(e3_dirs(dir), h, dir, &slot);
    buffer_release(slot.buffer);
    if (err)
        return stop(h, err);
    if (inode->link_count != 2)
        e3_fs_warning(e3_sb(dir->sb), "e3_rmdir", "empty directory #%u has %u links", inode->number, inode->link_count);
    ++inode->version;
    inode_link_clear(inode);
    inode_size_write(inode, 0);
    e3_orphan_list_insert(h, inode);
    inode->change_time = dir->change_time = dir->modify_time = inode_time_now(inode);
    err = e3_inode_mark_dirty(h, inode);
    if (dir->link_count > 1)
        inode_link_dec(dir);
    ext_dir_touch(e3_dirs(dir), dir);
    int e = e3_inode_mark_dirty(h, dir);
    return stop(h, err ? err : e);
}

int e3_name_move(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    e3_fs_info* fs = e3_sb(old_dir->sb);
    inode_record* old_inode = old_entry->inode;
    inode_record* new_inode = new_entry->inode;
    journal1_handle* h = start(old_dir, credits_rename);
    if (is_err(h))
        return int(ptr_err(h));
    if (dir_sync(new_dir))
        h->flags |= j1_handle_sync;
    ext_dir_slot old_slot{}, new_slot{};
    block_buffer* dot_block = nullptr;
    int err = 0;
    auto finish = [&](int e) {
        if (old_slot.buffer)
            buffer_release(old_slot.buffer);
        if (new_slot.buffer)
            buffer_release(new_slot.buffer);
        if (dot_block)
            buffer_release(dot_block);
        return stop(h, e);
    };
    err = ext_dir_move_find(e3_dirs(old_dir), old_dir, old_entry, new_dir, new_entry, &old_slot, &new_slot);
    if (err)
        return finish(err);
    bool is_dir = mode_is_dir(old_inode->mode);
    e4_disk_dir_entry* dotdot = nullptr;
    if (is_dir) {
        if (new_inode && !ext_dir_is_empty(e3_dirs(new_inode), new_inode))
            return finish(-enotempty);
        dotdot = ext_dir_dotdot_find(e3_dirs(old_inode), old_inode, old_dir, &dot_block, &err);
        if (!dotdot)
            return finish(-eio);
        if (!new_inode && new_dir != old_dir && new_dir->link_count >= e3_link_max)
            return finish(-emlink);
    }
    if (!new_slot.buffer) {
        err = ext_dir_entry_add(e3_dirs(new_dir), h, new_dir, &new_entry->name, old_inode);
        if (err)
            return finish(err);
    } else {
        err = ext_dir_entry_relink(e3_dirs(new_dir), h, new_dir, &new_slot, old_inode);
        if (err)
            return finish(err);
        ext_dir_touch(e3_dirs(new_dir), new_dir);
        e3_inode_mark_dirty(h, new_dir);
    }
    old_inode->change_time = inode_time_now(old_inode);
    e3_inode_mark_dirty(h, old_inode);
    // Adding the new name may have moved the old entry (a shared block).
    err = ext_dir_move_old_delete(e3_dirs(old_dir), h, old_dir, old_entry, &old_slot);
    if (err)
        e3_fs_warning(fs, "e3_rename", "deleting old directory entry in #%u (links %u): error %d", old_dir->number,
                      old_dir->link_count, err);
    if (new_inode) {
        inode_link_dec(new_inode);
        new_inode->change_time = inode_time_now(new_inode);
    }
    ext_dir_touch(e3_dirs(old_dir), old_dir);
    if (is_dir) {
        err = e3_jnl_write_access("e3_rename", h, dot_block);
        if (!err) {
            dotdot->inode = new_dir->number;
            err = e3_jnl_dirty_metadata("e3_rename", h, dot_block);
        }
        if (err)
            return finish(err);
        if (old_dir->link_count > 1)
            inode_link_dec(old_dir);
        if (new_inode) {
            inode_link_dec(new_inode);
        } else {
            inode_link_inc(new_dir);
            ext_dir_touch(e3_dirs(new_dir), new_dir);
            e3_inode_mark_dirty(h, new_dir);
        }
    }
    err = e3_inode_mark_dirty(h, old_dir);
    if (new_inode) {
        if (mode_is_dir(new_inode->mode))
            inode_size_write(new_inode, 0);
        e3_inode_mark_dirty(h, new_inode);
        if (!new_inode->link_count)
            e3_orphan_list_insert(h, new_inode);
    }
    return finish(err);
}

int e3_symbolic_link_make(inode_record* dir, direntry* entry, const char* target) {
    u32 len = u32(strlen(target)) + 1;
    if (len > dir->sb->block_size)
        return -enametoolong;
    bool fast = len <= sizeof e3_i(dir)->e2.block_map;
    int retries = 0, err;
    do {
        journal1_handle* h = start(dir, fast ? credits_create : credits_slow_link_first);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = e3_inode_new(h, dir, entry->name.name, inode_mode_link | 0777);
        if (is_err(inode)) {
            err = stop(h, int(ptr_err(inode)));
            continue;
        }
        if (fast) {
            inode->ops = &e3_fast_symlink_inode_ops;
            memcpy(e3_i(inode)->e2.block_map, target, len);
            inode_size_write(inode, len - 1);
        } else {
            // The text goes through the page cache outside this handle: the inode waits on the
            // orphan list without a link, so a crash in between leaves nothing behind.
            inode->ops = &e3_symlink_inode_ops;
            e3_data_ops_choose(inode);
            inode_link_dec(inode);
            err = e3_orphan_list_insert(h, inode);
            err = stop(h, err);
            if (!err)
                err = symlink_page_write_default(inode, target, len);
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
                break;
            }
            inode_link_set(inode, 1);
            err = e3_orphan_list_remove(h, inode);
            if (err) {
                inode_link_clear(inode);
                inode_new_unlock(inode);
                inode_put(inode);
                err = stop(h, err);
                continue;
            }
        }
        e3_i(inode)->disk_size = inode_size_read(inode);
        err = e3_nondir_attach(h, entry, inode);
        err = stop(h, err);
    } while (retry(dir, err, &retries));
    return err;
}

}  // namespace kern
