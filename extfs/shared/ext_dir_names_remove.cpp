// Name removal and rename for the journalled volumes: each runs in one handle of the volume's
// size for the change, under the directories' mutexes, and reaches the volume only through its
// directory record and name operations.
#include "extfs/shared/ext_dir.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// The handle of a removal with the name's entry found, or null with the error (the handle
// already stopped).
journal1_handle* removal_start(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry,
                               ext_dir_slot* slot, int* err) {
    journal1_handle* h = ops->start(dir, ext_namei_change::remove);
    if (is_err(h)) {
        *err = int(ptr_err(h));
        return nullptr;
    }
    *err = ext_dir_entry_of(v, dir, entry, slot);
    if (*err) {
        *err = ops->stop(h, *err);
        return nullptr;
    }
    return h;
}

}  // namespace

int ext_names_remove(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    ext_dir_slot slot{};
    int err = 0;
    journal1_handle* h = removal_start(v, ops, dir, entry, &slot, &err);
    if (!h)
        return err;
    if (!inode->link_count) {
        ext_dir_report(v, dir, 0, "ext_names_remove", "deleting nonexistent file (%u), %u", inode->number,
                       inode->link_count);
        inode_link_set(inode, 1);
    }
    err = ext_dir_entry_delete(v, h, dir, &slot);
    buffer_release(slot.buffer);
    if (!err) {
        ext_dir_touch(v, dir);
        err = v->ops->mark_dirty(h, dir);
        inode_link_dec(inode);
        if (!inode->link_count)
            ops->orphan_add(h, inode);
        inode->change_time = dir->change_time;
        int e = v->ops->mark_dirty(h, inode);
        if (!err)
            err = e;
    }
    return ops->stop(h, err);
}

int ext_names_dir_remove(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* dir, direntry* entry) {
    inode_record* inode = entry->inode;
    ext_dir_slot slot{};
    int err = 0;
    journal1_handle* h = removal_start(v, ops, dir, entry, &slot, &err);
    if (!h)
        return err;
    if (!ext_dir_is_empty(v, inode)) {
        buffer_release(slot.buffer);
        return ops->stop(h, -enotempty);
    }
    err = ext_dir_entry_delete(v, h, dir, &slot);
    buffer_release(slot.buffer);
    if (err)
        return ops->stop(h, err);
    bool counted = inode->link_count == 2 || (ops->dir_count_overflows && inode->link_count == 1);
    if (!counted)
        ext_dir_report(v, dir, 0, "ext_names_dir_remove", "empty directory #%u has %u links", inode->number,
                       inode->link_count);
    ++inode->version;
    inode_link_clear(inode);
    inode_size_write(inode, 0);  // the recorded size stays for the orphan's truncation
    ops->orphan_add(h, inode);
    inode->change_time = dir->change_time = dir->modify_time = inode_time_now(inode);
    err = v->ops->mark_dirty(h, inode);
    ops->link_drop(dir);
    ext_dir_index_flag_update(v, dir);
    int e = v->ops->mark_dirty(h, dir);
    return ops->stop(h, err ? err : e);
}

int ext_names_move(const ext_dir_volume* v, const ext_namei_ops* ops, inode_record* old_dir, direntry* old_entry,
                   inode_record* new_dir, direntry* new_entry) {
    inode_record* old_inode = old_entry->inode;
    inode_record* new_inode = new_entry->inode;
    journal1_handle* h = ops->start(old_dir, ext_namei_change::rename);
    if (is_err(h))
        return int(ptr_err(h));
    ops->sync_mark(h, new_dir);
    ext_dir_slot old_slot{}, new_slot{};
    block_buffer* dot_block = nullptr;
    auto finish = [&](int e) {
        if (old_slot.buffer)
            buffer_release(old_slot.buffer);
        if (new_slot.buffer)
            buffer_release(new_slot.buffer);
        if (dot_block)
            buffer_release(dot_block);
        return ops->stop(h, e);
    };
    int err = ext_dir_move_find(v, old_dir, old_entry, new_dir, new_entry, &old_slot, &new_slot);
    if (err)
        return finish(err);
    bool is_dir = mode_is_dir(old_inode->mode);
    e4_disk_dir_entry* dotdot = nullptr;
    if (is_dir) {
        if (new_inode && !ext_dir_is_empty(v, new_inode))
            return finish(-enotempty);
        dotdot = ext_dir_dotdot_find(v, old_inode, old_dir, &dot_block, &err);
        if (!dotdot)
            return finish(err);
        if (!new_inode && new_dir != old_dir && ops->subdir_refused(new_dir))
            return finish(-emlink);
        // Before any change, so that a refusal leaves both directories as they were.
        err = v->ops->write_access("ext_names_move", h, dot_block);
        if (err)
            return finish(err);
    }
    if (!new_slot.buffer) {
        err = ext_dir_entry_add(v, h, new_dir, &new_entry->name, old_inode);
        if (err)
            return finish(err);
    } else {
        err = ext_dir_entry_relink(v, h, new_dir, &new_slot, old_inode);
        if (err)
            return finish(err);
        ext_dir_touch(v, new_dir);
        v->ops->mark_dirty(h, new_dir);
    }
    old_inode->change_time = inode_time_now(old_inode);
    v->ops->mark_dirty(h, old_inode);
    // Adding the new name may have split the block of the old entry.
    err = ext_dir_move_old_delete(v, h, old_dir, old_entry, &old_slot);
    if (err) {
        // Both names now lead to one inode with one link: the volume needs a check, and the
        // caller hears of it.
        ext_dir_report(v, old_dir, 1, "ext_names_move", "deleting old directory entry in #%u (links %u): error %d",
                       old_dir->number, old_dir->link_count, err);
        return finish(err);
    }
    if (new_inode) {
        ops->link_drop(new_inode);
        new_inode->change_time = inode_time_now(new_inode);
    }
    ext_dir_touch(v, old_dir);
    if (is_dir) {
        dotdot->inode = new_dir->number;
        err = v->ops->dirty_metadata("ext_names_move", h, old_inode, dot_block);
        if (err)
            return finish(err);
        ops->link_drop(old_dir);
        if (new_inode) {
            inode_link_clear(new_inode);
        } else {
            // Adding the name set the new parent's times.
            ops->link_raise(h, new_dir);
            ext_dir_index_flag_update(v, new_dir);
            v->ops->mark_dirty(h, new_dir);
        }
    }
    err = v->ops->mark_dirty(h, old_dir);
    if (new_inode) {
        if (mode_is_dir(new_inode->mode))
            inode_size_write(new_inode, 0);
        v->ops->mark_dirty(h, new_inode);
        if (!new_inode->link_count)
            ops->orphan_add(h, new_inode);
    }
    int result = finish(err);
    if (!result && new_inode && ops->replaced)
        ops->replaced(old_inode);
    return result;
}

}  // namespace kern
