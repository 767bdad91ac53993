// ext3 directory blocks: reading and checking a block, listing, searching, adding (a new block
// at the end when no block has room), deleting and relinking entries, and the emptiness test.
// Changes run inside the caller's handle under the directory's mutex.
//
// A directory carrying the hashed index flag is read by the same linear walk (its leaves hold
// every name; its index blocks look like empty entries), and the first change clears the flag:
// a linear directory is always valid, an index that was not kept up to date is not.
#include "extfs/ext3/e3_dir.h"

#include "base/lib/string.h"
#include "extfs/e2_dir_page.h"
#include "extfs/e2_disk_check.h"
#include "extfs/ext3/e3_hash.h"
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

namespace {

// The hashed index: a root in block 0 behind "." and "..", then at most one level of index
// nodes, then leaves that are ordinary directory blocks. Each index block holds a count and
// limit, then (hash, block) pairs in rising hash order; the first pair's hash is implied 0.
constexpr u32 dx_root_info_offset = 24;
constexpr u32 dx_root_entries_offset = 32;
constexpr u32 dx_node_entries_offset = 8;
constexpr u32 dx_hash_collision = 1;

struct dx_entry {
    u32 hash;
    u32 block;
};

u16 le16_at(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 le32_at(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

// The pair of the index block at `entries` whose range holds the hash: its block, and in *next
// the following pair's hash (0 when it was the last). -1 when the block's count or limit lie.
int dx_pick(const u8* entries, u32 limit_want, u32 nblocks, u32 hash, u32* block, u32* next) {
    u16 limit = le16_at(entries), count = le16_at(entries + 2);
    if (limit != limit_want || count == 0 || count > limit)
        return -1;
    u32 lo = 1, hi = count;  // first pair whose hash is above the target
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (le32_at(entries + mid * 8) > hash)
            hi = mid;
        else
            lo = mid + 1;
    }
    u32 at = lo - 1;
    *block = le32_at(entries + at * 8 + 4);
    *next = lo < count ? le32_at(entries + lo * 8) : 0;
    return *block < nblocks && *block != 0 ? 0 : -1;
}

// The leaf whose hash range holds the target and the hash where the next range starts (0: none).
// -1 when the index cannot be trusted.
int dx_leaf(inode_record* dir, u32 target, u32* leaf, u32* next) {
    u32 bs = block_size(dir);
    u32 nblocks = u32(dir_blocks(dir));
    int err = 0;
    block_buffer* root = e3_dir_block_read(nullptr, dir, 0, 1, &err);
    if (!root)
        return -1;
    const u8* info = e3_dir_bytes(root) + dx_root_info_offset;
    u32 levels = info[6];
    int r = dx_pick(e3_dir_bytes(root) + dx_root_entries_offset, (bs - dx_root_entries_offset) / 8, nblocks, target,
                    leaf, next);
    buffer_release(root);
    if (r)
        return -1;
    for (u32 level = 0; level < levels; ++level) {
        block_buffer* node = e3_block_read(nullptr, dir, *leaf, 0, &err);
        if (!node)
            return -1;
        u32 node_next = 0;
        r = dx_pick(e3_dir_bytes(node) + dx_node_entries_offset, (bs - dx_node_entries_offset) / 8, nblocks, target,
                    leaf, &node_next);
        buffer_release(node);
        if (r)
            return -1;
        if (node_next)
            *next = node_next;
    }
    return 0;
}

// The root's hash version (with the volume's unsigned-byte choice) and depth, or -1.
int dx_root_check(inode_record* dir, u32* version) {
    e3_fs_info* fs = e3_sb(dir->sb);
    int err = 0;
    block_buffer* root = e3_dir_block_read(nullptr, dir, 0, 1, &err);
    if (!root)
        return -1;
    const u8* info = e3_dir_bytes(root) + dx_root_info_offset;
    bool ok = le32_at(info) == 0 && info[4] <= e3_hash_tea && info[5] == 8 && info[6] <= 1;
    *version = info[4] + fs->unsigned_hash;
    buffer_release(root);
    if (!ok)
        e3_fs_warning(fs, "e3_dx_find_entry", "directory #%u: unusable index root", dir->number);
    return ok ? 0 : -1;
}

}  // namespace

int e3_dx_find_entry(inode_record* dir, const name_record* name, e3_dir_slot* slot) {
    e3_fs_info* fs = e3_sb(dir->sb);
    if (!(e3_i(dir)->e2.flags & ext_iflag_index) || !(fs->e2.disk->compat_features & ext_compat_dir_index))
        return -1;
    u32 version = 0;
    if (dx_root_check(dir, &version))
        return -1;
    e3_hash_info h{0, 0, version, fs->hash_seed[0] ? fs->hash_seed : nullptr};
    if (e3_name_hash(name->name, name->length, &h))
        return -1;
    u32 target = h.major, nblocks = u32(dir_blocks(dir));
    for (u32 steps = 0; steps < nblocks; ++steps) {
        u32 leaf = 0, next = 0;
        if (dx_leaf(dir, target, &leaf, &next))
            return -1;
        int err = 0;
        block_buffer* b = e3_dir_block_read(nullptr, dir, leaf, 0, &err);
        if (!b)
            return -1;
        u32 off = 0;
        if (e2_dir_page_find(e3_dir_bytes(b), block_size(dir), name->name, name->length, &off) > 0) {
            *slot = {b, off, leaf};
            return 1;
        }
        buffer_release(b);
        // A run of equal hashes goes on in the next leaf when its range starts with the
        // collision mark on the same hash.
        if (!(next & dx_hash_collision) || (next & ~dx_hash_collision) != (h.major & ~dx_hash_collision))
            return 0;
        target = next;
    }
    return 0;
}

int e3_dir_find_entry(inode_record* dir, const name_record* name, e3_dir_slot* slot) {
    *slot = {};
    int dx = e3_dx_find_entry(dir, name, slot);
    if (dx >= 0)
        return dx;
    u64 nblocks = dir_blocks(dir);
    for (u64 n = 0; n < nblocks; ++n) {
        int err = 0;
        block_buffer* b = e3_dir_block_read(nullptr, dir, n, 0, &err);
        if (!b)
            continue;  // a damaged block hides only its own names
        u32 off = 0;
        int r = e2_dir_page_find(e3_dir_bytes(b), block_size(dir), name->name, name->length, &off);
        if (r > 0) {
            *slot = {b, off, n};
            return 1;
        }
        buffer_release(b);
    }
    return 0;
}

void e3_dir_touch(inode_record* dir) {
    dir->modify_time = dir->change_time = inode_time_now(dir);
    e3_i(dir)->e2.flags &= ~ext_iflag_index;
}

int e3_dir_entry_add(journal1_handle* h, inode_record* dir, const name_record* name, inode_record* inode) {
    e3_fs_info* fs = e3_sb(dir->sb);
    if (!name->length)
        return -einval;
    u32 bs = block_size(dir);
    u64 nblocks = dir_blocks(dir);
    block_buffer* b = nullptr;
    u32 off = 0, rec_len = 0;
    u64 n = 0;
    for (; n < nblocks; ++n) {
        int err = 0;
        b = e3_dir_block_read(h, dir, n, 0, &err);
        if (!b)
            return err;
        int r = e2_dir_page_add_slot(e3_dir_bytes(b), bs, bs, bs, name->name, name->length, &off, &rec_len);
        if (r == 0)
            break;
        buffer_release(b);
        b = nullptr;
        if (r != -enospc)
            return r;
    }
    int err = 0;
    if (!b) {
        // No block has room: a new one at the end, one empty entry over all of it.
        b = e3_block_read(h, dir, n, 1, &err);
        if (!b)
            return err ? err : -eio;
        err = e3_jnl_write_access("e3_dir_entry_add", h, b);
        if (err) {
            buffer_release(b);
            return err;
        }
        u8* p = e3_dir_bytes(b);
        memset(p, 0, bs);
        e2_dir_entry_at(p, 0)->rec_len = u16(bs);
        off = 0;
        inode_size_write(dir, s64(n + 1) << fs->e2.block_bits);
        e3_i(dir)->disk_size = inode_size_read(dir);
    } else {
        err = e3_jnl_write_access("e3_dir_entry_add", h, b);
        if (err) {
            buffer_release(b);
            return err;
        }
    }
    e2_dir_entry_place(e3_dir_bytes(b), off, name->name, name->length, inode->number,
                       e3_dir_file_type(dir, inode->mode));
    err = e3_jnl_dirty_metadata("e3_dir_entry_add", h, b);
    buffer_release(b);
    e3_dir_touch(dir);
    ++dir->version;
    int e = e3_inode_mark_dirty(h, dir);
    return err ? err : e;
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

int e3_dir_entries_read(open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 bits = fs->e2.block_bits, bs = block_size(dir);
    bool types = e2_has_incompat(&fs->e2, ext_incompat_filetype);
    while (file->position < inode_size_read(dir)) {
        s64 pos = file->position;
        u64 n = u64(pos) >> bits;
        u32 offset = u32(pos & (bs - 1));
        int err = 0;
        block_buffer* b = e3_dir_block_read(nullptr, dir, n, 0, &err);
        if (!b) {
            // Skip what cannot be read: the names of the other blocks are still listed.
            file->position = s64(n + 1) << bits;
            continue;
        }
        const u8* p = e3_dir_bytes(b);
        if (file->version != dir->version) {
            // The directory changed since the last call: start at an entry boundary.
            if (offset)
                offset = e2_dir_offset_revalidate(p, offset, bs);
            file->version = dir->version;
        }
        while (offset + ext_dir_rec_len(1) <= bs) {
            const e4_disk_dir_entry* e = e2_dir_entry_at(p, offset);
            if (e->inode) {
                u32 type = types ? ext_dir_type_of_file_type(e->file_type) : 0;
                if (fill(context, e->name, e->name_len, (s64(n) << bits) + offset, e->inode, type)) {
                    file->position = (s64(n) << bits) + offset;
                    buffer_release(b);
                    return 0;
                }
            }
            offset += e->rec_len;
        }
        buffer_release(b);
        file->position = s64(n + 1) << bits;
    }
    return 0;
}

}  // namespace kern
