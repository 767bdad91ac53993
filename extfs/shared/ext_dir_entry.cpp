// Directory blocks: reading and checking a block, searching, adding (a new block at the end when
// no block has room), deleting and relinking entries, and the emptiness test. Changes run
// inside the caller's handle under the directory's mutex.
//
// An indexed directory is searched and changed through its index (ext_dir_index.cpp); an index
// that lies is warned about and the walk over every block answers (index blocks look like
// empty entries to it).
#include <cstdarg>

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/shared/ext_dir.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Blocks already in the directory are read through ext_dir_block_read, which returns a referenced
// buffer only after its entries pass the check, so the routines here can follow record lengths
// inside it. A successful find leaves that reference in the slot; delete and relink work on the
// slot's buffer and leave releasing it to the caller. Add searches for room itself, through the
// index or block by block, and grows the directory last. Changes to an entry follow one order:
// locate, take write access, edit, raise the directory's version, with the block marked dirty
// after the edit.
u8* ext_dir_bytes(block_buffer* b) { return static_cast<u8*>(buffer_address(b)); }
e4_disk_dir_entry* ext_dir_entry(const ext_dir_slot& s) {
    return reinterpret_cast<e4_disk_dir_entry*>(ext_dir_bytes(s.buffer) + s.offset);
}
// Whole blocks only: with block_bits 12 a size of 12288 gives 3, and a partial tail would not be
// counted.
u64 ext_dir_blocks(const ext_dir_volume* v, inode_record* dir) { return u64(inode_size_read(dir)) >> v->block_bits; }

// Without the filetype feature the format reads this byte as the upper half of the name length, so
// it has to be 0 there.
u8 ext_dir_file_type(const ext_dir_volume* v, u16 mode) {
    return (v->disk->incompat_features & ext_incompat_filetype) ? ext_file_type_of_mode(mode) : 0;
}

// The text is formatted into a stack buffer, so a message past 191 characters is cut; the volume's
// hook receives finished text and needs no argument list.
void ext_dir_report(const ext_dir_volume* v, inode_record* dir, int error, const char* where, const char* fmt, ...) {
    char text[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    v->ops->report(dir, error, where, text);
}

namespace {

u32 block_size(inode_record* dir) { return dir->sb->block_size; }

bool is_dot_name(const name_record* name) {
    return (name->length == 1 && name->name[0] == '.') ||
           (name->length == 2 && name->name[0] == '.' && name->name[1] == '.');
}

// Returns 1 with the block's reference handed to the slot, 0 with it released, or the read error.
// The null handle marks a read outside any change.
int block_find(const ext_dir_volume* v, inode_record* dir, u64 n, const name_record* name, ext_dir_slot* slot) {
    int err = 0;
    block_buffer* b = ext_dir_block_read(v, nullptr, dir, n, 0, &err);
    if (!b)
        return err;
    u32 off = 0;
    if (e2_dir_page_find(ext_dir_bytes(b), block_size(dir), name->name, name->length, &off) > 0) {
        *slot = {b, off, n};
        return 1;
    }
    buffer_release(b);
    return 0;
}

}  // namespace

// A null from the volume with *err still 0 means a hole and becomes -eio; a real read error passes
// through unreported here. Create is 0, so reading never allocates a block. Quiet drops the
// reports but not the error.
block_buffer* ext_dir_block_read(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, u64 n, int quiet,
                                 int* err) {
    *err = 0;
    block_buffer* b = v->ops->block_read(h, dir, n, 0, err);
    if (!b) {
        if (!*err) {
            // A hole in a directory: nothing can live there.
            if (!quiet)
                ext_dir_report(v, dir, 1, "ext_dir_block_read", "directory #%u has a hole at block %llu",
                               dir->number, n);
            *err = -eio;
        }
        return nullptr;
    }
    e2_dir_defect d{};
    if (e2_dir_page_check(ext_dir_bytes(b), block_size(dir), block_size(dir), v->disk->inodes_count, &d))
        return b;
    if (!quiet)
        ext_dir_report(v, dir, 1, "ext_dir_block_read",
                       "bad entry in directory #%u: %s - block=%llu, offset=%u, inode=%u, rec_len=%u, name_len=%u",
                       dir->number, e2_dir_defect_text(d.kind), n, d.offset, d.inode, d.rec_len, d.name_len);
    buffer_release(b);
    *err = -eio;
    return nullptr;
}

// The path's index frames stay referenced while the leaves are searched, because stepping to the
// next leaf starts from them; each exit from the loop releases them. A hit moves the leaf's
// reference into the slot.
int ext_hidx_find_entry(const ext_dir_volume* v, inode_record* dir, const name_record* name, ext_dir_slot* slot) {
    if (!ext_dir_is_indexed(v, dir))
        return ext_hidx_broken;
    e3_hash_info info{};
    ext_hidx_path path{};
    int err = 0;
    ext_hidx_frame* f = ext_hidx_descend(v, name, dir, &info, &path, &err);
    if (!f)
        return err;
    for (;;) {
        u32 leaf = ext_hidx_block(f->at);
        block_buffer* b = ext_dir_block_read(v, nullptr, dir, leaf, 0, &err);
        if (!b) {
            // A leaf that cannot be trusted: the walk over every block skips just that one.
            ext_hidx_frames_release(&path);
            return ext_hidx_broken;
        }
        u32 off = 0;
        if (e2_dir_page_find(ext_dir_bytes(b), block_size(dir), name->name, name->length, &off) > 0) {
            *slot = {b, off, leaf};
            ext_hidx_frames_release(&path);
            return 1;
        }
        buffer_release(b);
        // A run of equal hashes goes on in the next leaf when its range starts with the
        // continuation mark on the same hash.
        int r = ext_hidx_next_block(v, dir, info.major, &path, nullptr);
        f = &path.frames[path.depth - 1];
        // Suppose the name hashes to 0x5000 and is not in this leaf. If the next pair's hash is
        // 0x5001, the mark says the run goes on, r is 1 and the loop searches that leaf too. If it
        // is 0x6000, r is 0 and the name is absent.
        if (r <= 0) {
            ext_hidx_frames_release(&path);
            // ext_hidx_broken is not reported here, since ext_dir_find_entry answers it by walking
            // the blocks; other errors end the lookup.
            if (r < 0 && r != ext_hidx_broken)
                ext_dir_report(v, dir, 0, "ext_hidx_find_entry", "directory #%u: error %d reading an index node",
                               dir->number, r);
            return r;
        }
    }
}

int ext_dir_find_entry(const ext_dir_volume* v, inode_record* dir, const name_record* name, ext_dir_slot* slot) {
    *slot = {};
    // A name this long cannot be stored, so a lookup calls it absent, while ext_dir_entry_add
    // refuses it with -enametoolong.
    if (name->length > ext_name_max)
        return 0;
    if (is_dot_name(name)) {
        // Block 0 holds them, also in an indexed directory whose leaves are found by hash.
        int r = block_find(v, dir, 0, name, slot);
        return r > 0 ? 1 : r == 0 ? 0 : r;
    }
    int dx = ext_hidx_find_entry(v, dir, name, slot);
    // An index answer of 0 is final and read errors are returned as they are; just ext_hidx_broken
    // leads to the walk below.
    if (dx != ext_hidx_broken)
        return dx;
    u64 nblocks = ext_dir_blocks(v, dir);
    for (u64 n = 0; n < nblocks; ++n) {
        // A damaged block hides only its own names.
        if (block_find(v, dir, n, name, slot) > 0)
            return 1;
    }
    return 0;
}

// Changes on a volume without the feature do not maintain the index, so a flag left set would
// later send lookups through a stale one. The atomic AND keeps the other flag bits intact under
// concurrent updates. The caller still has to mark the inode dirty.
void ext_dir_index_flag_update(const ext_dir_volume* v, inode_record* dir) {
    if (!ext_dir_feature_index(v))
        __atomic_fetch_and(v->ops->flags(dir), ~ext_iflag_index, __ATOMIC_RELAXED);
}

void ext_dir_touch(const ext_dir_volume* v, inode_record* dir) {
    dir->modify_time = dir->change_time = inode_time_now(dir);
    ext_dir_index_flag_update(v, dir);
}

// The slot is looked for before write access is taken, so a full block or a duplicate name returns
// with nothing handed to the journal. The caller keeps its buffer reference whatever the result.
int ext_dir_block_add(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, block_buffer* b,
                      const name_record* name, inode_record* inode) {
    u32 bs = block_size(dir), off = 0, rec_len = 0;
    int r = e2_dir_page_add_slot(ext_dir_bytes(b), bs, bs, bs, name->name, name->length, &off, &rec_len);
    if (r == -eio)
        ext_dir_report(v, dir, 1, "ext_dir_block_add", "directory #%u: entry with record length 0", dir->number);
    if (r)
        return r;
    int err = v->ops->write_access("ext_dir_block_add", h, b);
    if (err)
        return err;
    e2_dir_entry_place(ext_dir_bytes(b), off, name->name, name->length, inode ? inode->number : 0,
                       inode ? ext_dir_file_type(v, inode->mode) : 0);
    // Dirtying the block can only fail with an aborted journal, which is reported: the name
    // counts as added.
    (void)v->ops->dirty_metadata("ext_dir_block_add", h, dir, b);
    ext_dir_touch(v, dir);
    // Add, delete and relink each raise the version, so whoever kept an earlier value can tell
    // that the entries have changed.
    ++dir->version;
    // Comes after ext_dir_touch so that the new times, and a cleared index flag, are what gets
    // recorded.
    return v->ops->mark_dirty(h, dir);
}

int ext_dir_entry_add(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, const name_record* name,
                      inode_record* inode) {
    if (!name->length)
        return -einval;
    if (name->length > ext_name_max)
        return -enametoolong;
    // Set once the index has been given up, so that a one-block directory is not turned straight
    // back into an indexed one below.
    bool abandoned = false;
    if (ext_dir_is_indexed(v, dir)) {
        int r = ext_hidx_add(v, h, dir, name, inode);
        if (r != ext_hidx_broken)
            return r;
        // The index cannot be kept: the directory goes on as a linear one.
        __atomic_fetch_and(v->ops->flags(dir), ~ext_iflag_index, __ATOMIC_RELAXED);
        v->ops->mark_dirty(h, dir);
        abandoned = true;
    }
    u64 nblocks = ext_dir_blocks(v, dir);
    for (u64 n = 0; n < nblocks; ++n) {
        int err = 0;
        block_buffer* b = ext_dir_block_read(v, h, dir, n, 0, &err);
        // Unlike a lookup, an add does not go past a block it cannot read: the error ends it.
        if (!b)
            return err;
        int r = ext_dir_block_add(v, h, dir, b, name, inode);
        // ext_hidx_make_indexed consumes the buffer, which is why this return skips the release
        // below.
        if (r == -enospc && nblocks == 1 && !abandoned && ext_dir_feature_index(v))
            return ext_hidx_make_indexed(v, h, dir, b, name, inode);
        buffer_release(b);
        // -enospc alone moves on to the next block; success, a duplicate or an error is the final
        // answer.
        if (r != -enospc)
            return r;
    }
    // No block has room: a new one at the end, one empty entry over all of it.
    u64 n = 0;
    int err = 0;
    block_buffer* b = ext_dir_append_block(v, h, dir, &n, &err);
    if (!b)
        return err;
    // The appended block is all zeros, and a record length of 0 would be taken for damage by
    // ext_dir_block_add. The length must therefore be set first; write access was already taken by
    // ext_dir_append_block.
    e2_dir_entry_at(ext_dir_bytes(b), 0)->rec_len = u16(block_size(dir));
    err = ext_dir_block_add(v, h, dir, b, name, inode);
    buffer_release(b);
    return err;
}

// The range to remove is worked out before write access, so a broken chain returns with the block
// untouched. Unlike an add, this neither updates the directory's times nor marks its inode dirty;
// that is left to the caller.
int ext_dir_entry_delete(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, ext_dir_slot* slot) {
    u32 from = 0, to = 0;
    u8* p = ext_dir_bytes(slot->buffer);
    if (e2_dir_delete_range(p, block_size(dir), slot->offset, &from, &to)) {
        ext_dir_report(v, dir, 1, "ext_dir_entry_delete", "directory #%u block %llu: entry chain broken before offset %u",
                       dir->number, slot->block, slot->offset);
        return -eio;
    }
    int err = v->ops->write_access("ext_dir_entry_delete", h, slot->buffer);
    if (err)
        return err;
    e2_dir_entry_remove(p, from, slot->offset, to);
    ++dir->version;
    return v->ops->dirty_metadata("ext_dir_entry_delete", h, dir, slot->buffer);
}

// Only the inode number and type change. Name and record length stay, so the entry keeps its place
// and its hash, and an index needs no update. Times are left to the caller, as in a delete.
int ext_dir_entry_relink(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, ext_dir_slot* slot,
                         inode_record* inode) {
    int err = v->ops->write_access("ext_dir_entry_relink", h, slot->buffer);
    if (err)
        return err;
    e4_disk_dir_entry* e = ext_dir_entry(*slot);
    e->inode = inode->number;
    e->file_type = ext_dir_file_type(v, inode->mode);
    ++dir->version;
    return v->ops->dirty_metadata("ext_dir_entry_relink", h, dir, slot->buffer);
}

// Doubt counts as not empty: a missing first block, bad dot entries or an unreadable block all
// give 0, so a removal cannot discard names it failed to see.
int ext_dir_is_empty(const ext_dir_volume* v, inode_record* dir) {
    u64 nblocks = ext_dir_blocks(v, dir);
    if (!nblocks) {
        ext_dir_report(v, dir, 0, "ext_dir_is_empty", "directory #%u has no data block", dir->number);
        return 0;
    }
    for (u64 n = 0; n < nblocks; ++n) {
        int err = 0;
        block_buffer* b = ext_dir_block_read(v, nullptr, dir, n, 0, &err);
        if (!b)
            return 0;  // what cannot be read may hold names
        const u8* p = ext_dir_bytes(b);
        if (n == 0) {
            // "." then "..": a directory without them is damaged, not empty.
            const e4_disk_dir_entry* dot = e2_dir_entry_at(p, 0);
            // The length limit leaves room for a ".." entry before it is read at dot->rec_len. In
            // a 4096-byte block, where ".." needs 12 bytes, "." may span at most 4084.
            bool ok = dot->inode == dir->number && dot->name_len == 1 && dot->name[0] == '.' &&
                      dot->rec_len <= block_size(dir) - ext_dir_rec_len(2);
            if (ok) {
                const e4_disk_dir_entry* dd = e2_dir_entry_at(p, dot->rec_len);
                ok = dd->inode && dd->name_len == 2 && dd->name[0] == '.' && dd->name[1] == '.';
            }
            if (!ok) {
                ext_dir_report(v, dir, 0, "ext_dir_is_empty", "directory #%u has no '.' or '..'", dir->number);
                buffer_release(b);
                return 0;
            }
        }
        // Runs on block 0 as well, since other names can follow the two dot entries there.
        int r = e2_dir_page_only_dots(p, block_size(dir), dir->number);
        buffer_release(b);
        if (r != 1)
            return 0;
    }
    return 1;
}

// The new block's number is the current block count: with 3 blocks of 4096 bytes it is 3, and the
// size becomes 16384. The caller owns the returned reference and must lay out an entry before
// adding names.
block_buffer* ext_dir_append_block(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, u64* block,
                                   int* err) {
    *block = ext_dir_blocks(v, dir);
    *err = 0;
    block_buffer* b = v->ops->block_read(h, dir, *block, 1, err);
    if (!b) {
        if (!*err)
            *err = -eio;
        return nullptr;
    }
    // Both the in-memory and the recorded size grow, since ext_dir_blocks derives the count from
    // the size and walks would otherwise stop short of the new block.
    inode_size_write(dir, s64(*block + 1) << v->block_bits);
    v->ops->disk_size_set(dir, inode_size_read(dir));
    *err = v->ops->write_access("ext_dir_append_block", h, b);
    if (*err) {
        buffer_release(b);
        return nullptr;
    }
    // Clearing is itself a change to the block, so it waits until write access has been granted.
    memset(ext_dir_bytes(b), 0, block_size(dir));
    return b;
}

}  // namespace kern
