// The steps the journalled volumes' name operations share: each runs inside the caller's handle
// and under the directories' mutexes, and reaches the volume only through its directory record.
#include "base/lib/string.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/shared/ext_dir.h"
#include "vfs/block/block_buffer.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Gives the inode number, 0 when the name is absent, or a negative error. The 64-bit result keeps
// large 32-bit inode numbers from looking like errors.
s64 ext_dir_name_inode(const ext_dir_volume* v, inode_record* dir, const name_record* name) {
    ext_dir_slot slot{};
    int r = ext_dir_find_entry(v, dir, name, &slot);
    if (r <= 0)
        return r;
    u32 ino = ext_dir_entry(slot)->inode;
    buffer_release(slot.buffer);
    return ino;
}

// Turns a number read from a directory into an inode, or an error pointer. The root is tested by
// itself because it lies outside the range that starts at first_inode; other numbers below that
// are refused.
inode_record* ext_names_entry_inode(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, u32 ino,
                                    const char* what) {
    if (ino != ext_root_inode && (ino < v->first_inode || ino > v->disk->inodes_count)) {
        ext_dir_report(v, dir, 1, "ext_names_lookup", "bad inode number in %s: %u", what, ino);
        return err_ptr<inode_record>(-eio);
    }
    inode_record* inode = ops->inode_get(dir->sb, ino);
    // A live name for a deleted inode means a damaged directory, so -estale becomes -eio. Other
    // failures reach the caller unchanged.
    if (is_err(inode) && ptr_err(inode) == -estale) {
        ext_dir_report(v, dir, 1, "ext_names_lookup", "deleted inode referenced: %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    return inode;
}

// An absent name is not an error: the inode stays null and is passed on that way to
// direntry_splice_alias.
direntry* ext_names_lookup(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry) {
    if (entry->name.length > ext_name_max)
        return err_ptr<direntry>(-enametoolong);
    s64 r = ext_dir_name_inode(v, dir, &entry->name);
    if (r < 0)
        return err_ptr<direntry>(r);
    inode_record* inode = nullptr;
    if (r) {
        u32 ino = u32(r);
        // A directory that names itself would make the name tree a loop.
        if (ino == dir->number) {
            ext_dir_report(v, dir, 1, "ext_names_lookup", "'%.*s' linked to its own directory #%u",
                           int(entry->name.length), entry->name.name, ino);
            return err_ptr<direntry>(-eio);
        }
        inode = ext_names_entry_inode(v, ops, dir, ino, "an entry");
        if (is_err(inode))
            return err_ptr<direntry>(ptr_err(inode));
    }
    return direntry_splice_alias(inode, entry);
}

direntry* ext_names_parent(const ext_dir_volume* v, const ext_namei_ops* ops, direntry* child) {
    static const name_record dotdot = {0, 2, ".."};
    inode_record* dir = child->inode;
    s64 r = ext_dir_name_inode(v, dir, &dotdot);
    // Every directory should have a '..' entry, so finding none is reported as -enoent here,
    // unlike in a lookup.
    if (r <= 0)
        return err_ptr<direntry>(r ? r : -enoent);
    inode_record* inode = ext_names_entry_inode(v, ops, dir, u32(r), "the parent entry");
    if (is_err(inode))
        return err_ptr<direntry>(ptr_err(inode));
    return direntry_obtain_alias(inode);
}

// Uses up the caller's reference and the new-inode lock either way. On success the reference goes
// to the name; on failure the link is dropped and the inode put. An error from marking the inode
// dirty is returned although the name is already in place, so a nonzero result does not prove that
// no name was added.
int ext_dir_nondir_attach(const ext_dir_volume* v, journal1_handle* h, direntry* entry, inode_record* inode) {
    inode_record* dir = entry->parent->inode;
    int err = ext_dir_entry_add(v, h, dir, &entry->name, inode);
    if (!err) {
        err = v->ops->mark_dirty(h, inode);
        direntry_instantiate(entry, inode);
        inode_new_unlock(inode);
        return err;
    }
    inode_link_dec(inode);
    v->ops->mark_dirty(h, inode);
    inode_new_unlock(inode);
    inode_put(inode);
    return err;
}

// The name goes into the parent last, after the block with '.' and '..' and the link count are in
// place, so it never leads to an unfinished directory. On failure nothing is undone here;
// ext_names_dir_make clears the links and puts the inode.
int ext_dir_new_dir_fill(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, direntry* entry,
                         inode_record* inode) {
    u32 bs = dir->sb->block_size;
    inode_size_write(inode, bs);
    v->ops->disk_size_set(inode, bs);
    int err = 0;
    block_buffer* b = v->ops->block_read(h, inode, 0, 1, &err);
    if (b) {
        err = v->ops->write_access("ext_dir_new_dir_fill", h, b);
        if (!err) {
            e2_dir_dots_fill(ext_dir_bytes(b), bs, inode->number, dir->number,
                             v->disk->incompat_features & ext_incompat_filetype);
            err = v->ops->dirty_metadata("ext_dir_new_dir_fill", h, inode, b);
        }
        buffer_release(b);
    } else if (!err) {
        err = -eio;
    }
    if (!err) {
        // One link is the name in the parent, the other the directory's own '.'.
        inode_link_set(inode, 2);
        err = v->ops->mark_dirty(h, inode);
    }
    if (!err)
        err = ext_dir_entry_add(v, h, dir, &entry->name, inode);
    return err;
}

// On 0 the slot holds a buffer that the caller must release. If the name now leads to another
// inode than the cached entry does, the buffer is released here and the result is -eio.
int ext_dir_entry_of(const ext_dir_volume* v, inode_record* dir, direntry* entry, ext_dir_slot* slot) {
    int r = ext_dir_find_entry(v, dir, &entry->name, slot);
    if (r <= 0)
        return r ? r : -enoent;
    if (ext_dir_entry(*slot)->inode != entry->inode->number) {
        buffer_release(slot->buffer);
        slot->buffer = nullptr;
        return -eio;
    }
    return 0;
}

// On success old_slot names the source, and new_slot->buffer is null when there is no target to
// replace. Some failures return with a buffer still in a slot, so the caller has to release what
// the slots hold whatever the result.
int ext_dir_move_find(const ext_dir_volume* v, inode_record* old_dir, direntry* old_entry, inode_record* new_dir,
                      direntry* new_entry, ext_dir_slot* old_slot, ext_dir_slot* new_slot) {
    int r = ext_dir_find_entry(v, old_dir, &old_entry->name, old_slot);
    if (r <= 0 || ext_dir_entry(*old_slot)->inode != old_entry->inode->number)
        return r < 0 ? r : -enoent;
    r = ext_dir_find_entry(v, new_dir, &new_entry->name, new_slot);
    if (r < 0)
        return r;
    if (!r && new_entry->inode)
        return -enoent;  // the target the caller names has no entry: change nothing
    // The directory has the name but the caller's entry has no inode, so the match is dropped and
    // the move is treated as one without a target.
    if (r && !new_entry->inode) {
        buffer_release(new_slot->buffer);
        new_slot->buffer = nullptr;
    }
    return 0;
}

// Once the block has been read, *dot_block stays set even when the result is null, and the caller
// releases it in both cases.
e4_disk_dir_entry* ext_dir_dotdot_find(const ext_dir_volume* v, inode_record* dir, inode_record* parent,
                                       block_buffer** dot_block, int* err) {
    *err = 0;
    *dot_block = ext_dir_block_read(v, nullptr, dir, 0, 0, err);
    if (!*dot_block) {
        if (!*err)
            *err = -eio;
        return nullptr;
    }
    *err = -eio;
    e4_disk_dir_entry* dot = e2_dir_entry_at(ext_dir_bytes(*dot_block), 0);
    // Makes sure a whole '..' entry fits after '.' before it is read.
    if (dot->rec_len > dir->sb->block_size - ext_dir_rec_len(2))
        return nullptr;
    e4_disk_dir_entry* dotdot = e2_dir_entry_at(ext_dir_bytes(*dot_block), dot->rec_len);
    // The entry must lead back to the parent the caller knows; otherwise the -eio set above
    // stands.
    if (dotdot->inode != parent->number)
        return nullptr;
    *err = 0;
    return dotdot;
}

int ext_dir_move_old_delete(const ext_dir_volume* v, journal1_handle* h, inode_record* old_dir, direntry* old_entry,
                            ext_dir_slot* old_slot) {
    int err = 0;
    inode_record* old_inode = old_entry->inode;
    e4_disk_dir_entry* oe = ext_dir_entry(*old_slot);
    // Adding the new name to the same directory may have split or compacted the block this slot
    // points into, leaving other bytes at the old position. Inode, length and name must all still
    // match, and the length is compared first so that memcmp stays within both names.
    if (oe->inode != old_inode->number || oe->name_len != old_entry->name.length ||
        memcmp(oe->name, old_entry->name.name, oe->name_len) != 0) {
        buffer_release(old_slot->buffer);
        old_slot->buffer = nullptr;
        int r = ext_dir_find_entry(v, old_dir, &old_entry->name, old_slot);
        err = r > 0 ? 0 : (r ? r : -enoent);
    }
    // A failed second search leaves the buffer null, and its error is kept instead of being
    // replaced.
    if (old_slot->buffer)
        err = ext_dir_entry_delete(v, h, old_dir, old_slot);
    return err;
}

// Each round runs in a handle of its own, stopped before retry decides on another one. A handle
// that cannot be started ends the call at once.
int ext_names_create(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry, u16 mode,
                     bool special, u32 device) {
    int retries = 0, err;
    do {
        journal1_handle* h = ops->start(dir, ext_namei_change::create);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = ops->inode_new(h, dir, mode, entry->name.name);
        if (is_err(inode)) {
            err = int(ptr_err(inode));
        } else {
            if (special) {
                // Uses the mode as inode_new left it on the inode, not the argument.
                inode_special_init(inode, inode->mode, device);
                ops->special_ops_set(inode);
            }
            err = ext_dir_nondir_attach(v, h, entry, inode);
        }
        err = ops->stop(h, err);
    } while (ops->retry(dir, err, &retries));
    return err;
}

int ext_names_link(const ext_dir_volume* v, const ext_namei_ops* ops, direntry* old_entry, inode_record* dir,
                   direntry* entry) {
    inode_record* inode = old_entry->inode;
    if (inode->link_count >= ops->link_max)
        return -emlink;
    int retries = 0, err;
    do {
        journal1_handle* h = ops->start(dir, ext_namei_change::link);
        if (is_err(h))
            return int(ptr_err(h));
        inode->change_time = inode_time_now(inode);
        ops->link_raise(h, inode);
        // This reference belongs to the new name: direntry_instantiate takes it on success, and
        // the failure branch puts it back along with the raised link.
        inode_hold(inode);
        err = ext_dir_entry_add(v, h, dir, &entry->name, inode);
        if (!err) {
            err = v->ops->mark_dirty(h, inode);
            direntry_instantiate(entry, inode);
        } else {
            ops->link_drop(inode);
            v->ops->mark_dirty(h, inode);
            inode_put(inode);
        }
        err = ops->stop(h, err);
    } while (ops->retry(dir, err, &retries));
    return err;
}

int ext_names_symlink(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry,
                      const char* target) {
    // Counts the terminating zero, so a block of 4096 bytes takes a target of up to 4095
    // characters. The inode size below is len - 1, without the zero.
    u32 len = u32(strlen(target)) + 1;
    if (len > dir->sb->block_size)
        return -enametoolong;
    bool fast = len <= ext_fast_link_max;
    int retries = 0, err;
    do {
        journal1_handle* h = ops->start(dir, fast ? ext_namei_change::create : ext_namei_change::link_text);
        if (is_err(h))
            return int(ptr_err(h));
        inode_record* inode = ops->inode_new(h, dir, inode_mode_link | 0777, entry->name.name);
        if (is_err(inode)) {
            err = ops->stop(h, int(ptr_err(inode)));
            // In a do-while loop, continue goes to the retry test, so this error can still lead to
            // another round.
            continue;
        }
        if (fast) {
            ops->fast_link_fill(inode, target, len);
            inode_size_write(inode, len - 1);
        } else {
            // The text goes through the page cache outside this handle: the inode waits on the
            // orphan list without a link, so a crash in between leaves nothing behind.
            ops->page_link_ops_set(inode);
            inode_link_dec(inode);
            err = ops->orphan_add(h, inode);
            err = ops->stop(h, err);
            if (!err)
                err = ops->link_page_write(inode, target, len);
            // The first handle is already stopped here. The inode has no link and is on the orphan
            // list, so putting it is enough.
            if (err) {
                inode_new_unlock(inode);
                inode_put(inode);
                continue;
            }
            h = ops->start(dir, ext_namei_change::link_name);
            // There is no handle to stop, and the loop is left without asking for a retry.
            if (is_err(h)) {
                err = int(ptr_err(h));
                inode_new_unlock(inode);
                inode_put(inode);
                break;
            }
            // The link returns before the inode leaves the orphan list, so both changes, and the
            // name added later, belong to the second handle. If the removal fails, the link is
            // cleared again before the inode is put.
            inode_link_set(inode, 1);
            err = ops->orphan_remove(h, inode);
            if (err) {
                inode_link_clear(inode);
                inode_new_unlock(inode);
                inode_put(inode);
                err = ops->stop(h, err);
                continue;
            }
        }
        // Both kinds of link meet here with the in-memory size set; the disk size has to follow
        // before ext_dir_nondir_attach marks the inode dirty.
        v->ops->disk_size_set(inode, inode_size_read(inode));
        err = ext_dir_nondir_attach(v, h, entry, inode);
        err = ops->stop(h, err);
    } while (ops->retry(dir, err, &retries));
    return err;
}

int ext_names_dir_make(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry,
                       u16 mode) {
    if (ops->subdir_refused(dir))
        return -emlink;
    int retries = 0, err;
    do {
        journal1_handle* h = ops->start(dir, ext_namei_change::create);
        if (is_err(h))
            return int(ptr_err(h));
        // Takes only the permission, set-id and sticky bits from the caller; the type is always a
        // directory.
        inode_record* inode = ops->inode_new(h, dir, u16(inode_mode_directory | (mode & 07777)), entry->name.name);
        if (is_err(inode)) {
            err = ops->stop(h, int(ptr_err(inode)));
            continue;
        }
        err = ext_dir_new_dir_fill(v, h, dir, entry, inode);
        if (err) {
            // Without its name the new directory loses its links and goes.
            inode_link_clear(inode);
            inode_new_unlock(inode);
            v->ops->mark_dirty(h, inode);
            inode_put(inode);
            err = ops->stop(h, err);
            continue;
        }
        // Adding the name set the parent's times.
        ops->link_raise(h, dir);
        ext_dir_index_flag_update(v, dir);
        // Comes after the link count and the index flag have changed, so one call records both.
        err = v->ops->mark_dirty(h, dir);
        direntry_instantiate(entry, inode);
        inode_new_unlock(inode);
        err = ops->stop(h, err);
    } while (ops->retry(dir, err, &retries));
    return err;
}

}  // namespace kern
