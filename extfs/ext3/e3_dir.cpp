// ext3 directory blocks: reading and checking a block, listing, searching, adding (a new block
// at the end when no block has room), deleting and relinking entries, and the emptiness test.
// Changes run inside the caller's handle under the directory's mutex.
//
// An indexed directory is searched and changed through its index (e3_hidx.cpp); an index that
// lies is warned about and the walk over every block answers (index blocks look like empty
// entries to it).
#include "extfs/ext3/e3_dir.h"

#include "base/lib/string.h"
#include "extfs/e2_dir_page.h"
#include "extfs/e2_disk_check.h"
#include "extfs/ext3/e3_hidx.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

u32 block_size(inode_record* dir) { return dir->sb->block_size; }
u64 dir_blocks(inode_record* dir) { return u64(inode_size_read(dir)) >> e3_sb(dir->sb)->e2.block_bits; }

}  // namespace

u8* e3_dir_bytes(block_buffer* b) { return static_cast<u8*>(buffer_address(b)); }

u8 e3_dir_file_type(inode_record* dir, u16 mode) {
    return e2_has_incompat(&e3_sb(dir->sb)->e2, ext_incompat_filetype) ? ext_file_type_of_mode(mode) : 0;
}

block_buffer* e3_dir_block_read(journal1_handle* h, inode_record* dir, u64 n, int quiet, int* err) {
    e3_fs_info* fs = e3_sb(dir->sb);
    *err = 0;
    block_buffer* b = e3_block_read(h, dir, n, 0, err);
    if (!b) {
        if (!*err) {
            // A hole in a directory: nothing can live there.
            if (!quiet)
                e3_fs_error(fs, "e3_dir_block_read", "directory #%u has a hole at block %llu", dir->number, n);
            *err = -eio;
        }
        return nullptr;
    }
    e2_dir_defect d{};
    if (e2_dir_page_check(e3_dir_bytes(b), block_size(dir), block_size(dir), fs->e2.disk->inodes_count, &d))
        return b;
    if (!quiet)
        e3_fs_error(fs, "e3_dir_block_read",
                    "bad entry in directory #%u: %s - block=%llu, offset=%u, inode=%u, rec_len=%u, name_len=%u",
                    dir->number, e2_dir_defect_text(d.kind), n, d.offset, d.inode, d.rec_len, d.name_len);
    buffer_release(b);
    *err = -eio;
    return nullptr;
}

int e3_dx_find_entry(inode_record* dir, const name_record* name, e3_dir_slot* slot) {
    if (!e3_dir_is_indexed(dir))
        return e3_hidx_broken;
    e3_hash_info info{};
    e3_hidx_path path{};
    int err = 0;
    e3_hidx_frame* f = e3_hidx_descend(name, dir, &info, &path, &err);
    if (!f)
        return err;
    for (;;) {
        u32 leaf = e3_hidx_block(f->at);
        block_buffer* b = e3_dir_block_read(nullptr, dir, leaf, 0, &err);
        if (!b) {
            // A leaf that cannot be trusted: the walk over every block skips just that one.
            e3_hidx_frames_release(&path);
            return e3_hidx_broken;
        }
        u32 off = 0;
        if (e2_dir_page_find(e3_dir_bytes(b), block_size(dir), name->name, name->length, &off) > 0) {
            *slot = {b, off, leaf};
            e3_hidx_frames_release(&path);
            return 1;
        }
        buffer_release(b);
        // A run of equal hashes goes on in the next leaf when its range starts with the
        // continuation mark on the same hash.
        int r = e3_hidx_next_block(dir, info.major, &path, nullptr);
        f = &path.frames[path.depth - 1];
        if (r <= 0) {
            e3_hidx_frames_release(&path);
            if (r < 0 && r != e3_hidx_broken)
                e3_fs_warning(e3_sb(dir->sb), "e3_dx_find_entry", "directory #%u: error %d reading an index node",
                              dir->number, r);
            return r;
        }
    }
}

namespace {

bool is_dot_name(const name_record* name) {
    return (name->length == 1 && name->name[0] == '.') ||
           (name->length == 2 && name->name[0] == '.' && name->name[1] == '.');
}

int block_find(inode_record* dir, u64 n, const name_record* name, e3_dir_slot* slot) {
    int err = 0;
    block_buffer* b = e3_dir_block_read(nullptr, dir, n, 0, &err);
    if (!b)
        return err;
    u32 off = 0;
    if (e2_dir_page_find(e3_dir_bytes(b), block_size(dir), name->name, name->length, &off) > 0) {
        *slot = {b, off, n};
        return 1;
    }
    buffer_release(b);
    return 0;
}

}  // namespace

int e3_dir_find_entry(inode_record* dir, const name_record* name, e3_dir_slot* slot) {
    *slot = {};
    if (name->length > 255)
        return 0;
    if (is_dot_name(name)) {
        // Block 0 holds them, also in an indexed directory whose leaves are found by hash.
        int r = block_find(dir, 0, name, slot);
        return r > 0 ? 1 : r == 0 ? 0 : r;
    }
    int dx = e3_dx_find_entry(dir, name, slot);
    if (dx != e3_hidx_broken)
        return dx;
    u64 nblocks = dir_blocks(dir);
    for (u64 n = 0; n < nblocks; ++n) {
        // A damaged block hides only its own names.
        if (block_find(dir, n, name, slot) > 0)
            return 1;
    }
    return 0;
}

void e3_dir_touch(inode_record* dir) {
    dir->modify_time = dir->change_time = inode_time_now(dir);
    if (!(e3_sb(dir->sb)->e2.disk->compat_features & ext_compat_dir_index))
        e3_i(dir)->e2.flags &= ~ext_iflag_index;
}

int e3_dir_block_add(journal1_handle* h, inode_record* dir, block_buffer* b, const name_record* name,
                     inode_record* inode) {
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 bs = block_size(dir), off = 0, rec_len = 0;
    int r = e2_dir_page_add_slot(e3_dir_bytes(b), bs, bs, bs, name->name, name->length, &off, &rec_len);
    if (r == -eio)
        e3_fs_error(fs, "e3_dir_block_add", "directory #%u: entry with record length 0", dir->number);
    if (r)
        return r;
    int err = e3_jnl_write_access("e3_dir_block_add", h, b);
    if (err)
        return err;
    e2_dir_entry_place(e3_dir_bytes(b), off, name->name, name->length, inode->number,
                       e3_dir_file_type(dir, inode->mode));
    // Dirtying the block can only fail with an aborted journal, which is reported: the name
    // counts as added.
    (void)e3_jnl_dirty_metadata("e3_dir_block_add", h, b);
    e3_dir_touch(dir);
    ++dir->version;
    return e3_inode_mark_dirty(h, dir);
}

int e3_dir_entry_add(journal1_handle* h, inode_record* dir, const name_record* name, inode_record* inode) {
    e3_fs_info* fs = e3_sb(dir->sb);
    if (!name->length)
        return -einval;
    bool fallback = false;
    if (e3_dir_is_indexed(dir)) {
        int r = e3_hidx_add(h, dir, name, inode);
        if (r != e3_hidx_broken)
            return r;
        // The index cannot be kept: the directory goes on as a linear one.
        e3_i(dir)->e2.flags &= ~ext_iflag_index;
        e3_inode_mark_dirty(h, dir);
        fallback = true;
    }
    u64 nblocks = dir_blocks(dir);
    for (u64 n = 0; n < nblocks; ++n) {
        int err = 0;
        block_buffer* b = e3_dir_block_read(h, dir, n, 0, &err);
        if (!b)
            return err;
        int r = e3_dir_block_add(h, dir, b, name, inode);
        if (r == -enospc && nblocks == 1 && !fallback && (fs->e2.disk->compat_features & ext_compat_dir_index))
            return e3_hidx_convert(h, dir, b, name, inode);
        buffer_release(b);
        if (r != -enospc)
            return r;
    }
    // No block has room: a new one at the end, one empty entry over all of it.
    u64 n = 0;
    int err = 0;
    block_buffer* b = e3_dir_append_block(h, dir, &n, &err);
    if (!b)
        return err;
    e2_dir_entry_at(e3_dir_bytes(b), 0)->rec_len = u16(block_size(dir));
    err = e3_dir_block_add(h, dir, b, name, inode);
    buffer_release(b);
    return err;
}

int e3_dir_entry_delete(journal1_handle* h, inode_record* dir, e3_dir_slot* slot) {
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 from = 0, to = 0;
    u8* p = e3_dir_bytes(slot->buffer);
    if (e2_dir_delete_range(p, block_size(dir), slot->offset, &from, &to)) {
        e3_fs_error(fs, "e3_dir_entry_delete", "directory #%u block %llu: entry chain broken before offset %u",
                    dir->number, slot->block, slot->offset);
        return -eio;
    }
    int err = e3_jnl_write_access("e3_dir_entry_delete", h, slot->buffer);
    if (err)
        return err;
    e2_dir_entry_remove(p, from, slot->offset, to);
    ++dir->version;
    return e3_jnl_dirty_metadata("e3_dir_entry_delete", h, slot->buffer);
}

int e3_dir_entry_relink(journal1_handle* h, inode_record* dir, e3_dir_slot* slot, inode_record* inode) {
    int err = e3_jnl_write_access("e3_dir_entry_relink", h, slot->buffer);
    if (err)
        return err;
    e4_disk_dir_entry* e = e3_dir_entry(*slot);
    e->inode = inode->number;
    e->file_type = e3_dir_file_type(dir, inode->mode);
    ++dir->version;
    return e3_jnl_dirty_metadata("e3_dir_entry_relink", h, slot->buffer);
}

int e3_dir_is_empty(inode_record* dir) {
    e3_fs_info* fs = e3_sb(dir->sb);
    u64 nblocks = dir_blocks(dir);
    if (!nblocks)
        return 0;
    for (u64 n = 0; n < nblocks; ++n) {
        int err = 0;
        block_buffer* b = e3_dir_block_read(nullptr, dir, n, 0, &err);
        if (!b)
            return 0;  // what cannot be read may hold names
        const u8* p = e3_dir_bytes(b);
        if (n == 0) {
            // "." then "..": a directory without them is damaged, not empty.
            const e4_disk_dir_entry* dot = e2_dir_entry_at(p, 0);
            bool ok = dot->inode == dir->number && dot->name_len == 1 && dot->name[0] == '.' &&
                      dot->rec_len <= block_size(dir) - ext_dir_rec_len(2);
            if (ok) {
                const e4_disk_dir_entry* dd = e2_dir_entry_at(p, dot->rec_len);
                ok = dd->inode && dd->name_len == 2 && dd->name[0] == '.' && dd->name[1] == '.';
            }
            if (!ok) {
                e3_fs_warning(fs, "e3_dir_is_empty", "directory #%u has no '.' or '..'", dir->number);
                buffer_release(b);
                return 0;
            }
        }
        int r = e2_dir_page_only_dots(p, block_size(dir), dir->number);
        buffer_release(b);
        if (r != 1)
            return 0;
    }
    return 1;
}

}  // namespace kern
