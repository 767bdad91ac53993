// The steps the journalled volumes' name operations share: each runs inside the caller's handle
// and under the directories' mutexes, and reaches the volume only through its directory record.
#include "base/lib/string.h"
#include "extfs/e2_dir_page.h"
#include "extfs/ext_dir.h"
#include "vfs/block/block_buffer.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Finds, adds and removes directory entries for the name operations, with the volume's own steps
// reached through v->ops. A successful lookup leaves a slot that holds a buffer reference, so each
// path either releases that buffer or hands it on; here the inode number is read before the
// release. A lookup gives a negative error, 0 for no such name, or a positive value when found. A
// move runs in two steps: ext_dir_move_find fills both slots, and ext_dir_move_old_delete later
// takes the old one.
s64 ext_dir_name_inode(const ext_dir_volume* v, inode_record* dir, const name_record* name) {
    ext_dir_slot slot{};
    int r = ext_dir_find_entry(v, dir, name, &slot);
    if (r <= 0)
        return r;
    u32 ino = ext_dir_entry(slot)->inode;
    buffer_release(slot.buffer);
    return ino;
}

int ext_dir_nondir_attach(const ext_dir_volume* v, journal1_handle* h, direntry* entry, inode_record* inode) {
    inode_record* dir = entry->parent->inode;
    int err = ext_dir_entry_add(v, h, dir, &entry->name, inode);
    if (!err) {
        err = v->ops->mark_dirty(h, inode);
        direntry_instantiate(entry, inode);
        inode_new_unlock(inode);
        return err;
    }
    // No entry names the inode, so its link is taken back and recorded before the caller's
    // reference is dropped.
    inode_link_dec(inode);
    v->ops->mark_dirty(h, inode);
    inode_new_unlock(inode);
    inode_put(inode);
    return err;
}

// The parent's entry is added last, so a failure while building the directory leaves no name
// pointing at it. Nothing is undone here on error: the inode's unlocking and release stay with the
// caller.
int ext_dir_new_dir_fill(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, direntry* entry,
                         inode_record* inode) {
    u32 bs = dir->sb->block_size;
    inode_size_write(inode, bs);
    v->ops->disk_size_set(inode, bs);
    int err = 0;
    block_buffer* b = v->ops->block_read(h, inode, 0, 1, &err);
    if (b) {
        // The journal must grant write access before the bytes change and hear of the change
        // afterwards.
        err = v->ops->write_access("ext_dir_new_dir_fill", h, b);
        if (!err) {
            e2_dir_dots_fill(ext_dir_bytes(b), bs, inode->number, dir->number,
                             v->disk->incompat_features & ext_incompat_filetype);
            err = v->ops->dirty_metadata("ext_dir_new_dir_fill", h, inode, b);
        }
        buffer_release(b);
    } else if (!err) {
        // A missing block without an error code must not pass for success.
        err = -eio;
    }
    if (!err) {
        // One link for the parent's entry and one for the directory's own dot entry.
        inode_link_set(inode, 2);
        err = v->ops->mark_dirty(h, inode);
    }
    if (!err)
        err = ext_dir_entry_add(v, h, dir, &entry->name, inode);
    return err;
}

// On 0 the caller owns the slot's buffer. An entry naming another inode than the cached one gives
// -eio, with the buffer already dropped.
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

// A buffer already found can stay in its slot on an error return, so the caller releases what the
// slots hold in either case.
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
    // The name is on disk but the cached entry has no inode: the slot is emptied so that it offers
    // no target.
    if (r && !new_entry->inode) {
        buffer_release(new_slot->buffer);
        new_slot->buffer = nullptr;
    }
    return 0;
}

// Once the block is read, *dot_block stays held even when null is returned, and the caller must
// release it.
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
    // The second record must fit behind the first: with 1024-byte blocks and 12 bytes for a
    // two-letter name, the first may span at most 1012.
    if (dot->rec_len > dir->sb->block_size - ext_dir_rec_len(2))
        return nullptr;
    e4_disk_dir_entry* dotdot = e2_dir_entry_at(ext_dir_bytes(*dot_block), dot->rec_len);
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
    // The slot may be stale, for instance after an insertion moved entries in the same block, so
    // inode, length and name are compared before anything is deleted.
    if (oe->inode != old_inode->number || oe->name_len != old_entry->name.length ||
        memcmp(oe->name, old_entry->name.name, oe->name_len) != 0) {
        buffer_release(old_slot->buffer);
        old_slot->buffer = nullptr;
        int r = ext_dir_find_entry(v, old_dir, &old_entry->name, old_slot);
        err = r > 0 ? 0 : (r ? r : -enoent);
    }
    // Without a buffer the delete is skipped and the lookup's error is returned.
    if (old_slot->buffer)
        err = ext_dir_entry_delete(v, h, old_dir, old_slot);
    return err;
}

}  // namespace kern
