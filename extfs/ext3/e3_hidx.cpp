// The hashed directory index: descending it, stepping to the next leaf, splitting a full leaf
// (the upper half by hash moves to a new block), growing the index by a level of nodes, and
// turning a full one-block directory into an indexed one. Every block a change touches is
// taken for writing inside the caller's handle before it changes, so a crash leaves either the
// old or the new index.
#include "extfs/ext3/e3_hidx.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "extfs/e2_dir_page.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

// The '.' entry takes 12 bytes and the header and name of '..' another 12; the index information
// follows inside the record length of '..'.
constexpr u32 root_info_offset = 24;
// An interior node opens with one empty directory entry header of 8 bytes whose record length
// spans the block, so a linear reader finds no names in it.
constexpr u32 node_entries_offset = 8;

u32 block_size(inode_record* dir) { return dir->sb->block_size; }
// Whole blocks in the directory, which is also the number the next appended block gets.
u64 dir_blocks(inode_record* dir) { return u64(inode_size_read(dir)) >> e3_sb(dir->sb)->e2.block_bits; }

e4_hidx_root_info* root_info(block_buffer* b) {
    return reinterpret_cast<e4_hidx_root_info*>(e3_dir_bytes(b) + root_info_offset);
}
e4_hidx_entry* node_entries(block_buffer* b) {
    return reinterpret_cast<e4_hidx_entry*>(e3_dir_bytes(b) + node_entries_offset);
}

// The last pair whose hash is at or below the target (pair 0 covers everything below pair 1).
e4_hidx_entry* pick(e4_hidx_entry* entries, u32 hash) {
    // The search starts at pair 1 because the hash slot of pair 0 holds the count and limit. With
    // hashes 10, 20, 30 in pairs 1 to 3, a target of 20 ends with lo at 3 and returns pair 2; a
    // target of 5 returns pair 0.
    u32 lo = 1, hi = e3_hidx_header(entries)->count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (entries[mid].hash > hash)
            hi = mid;
        else
            lo = mid + 1;
    }
    return entries + lo - 1;
}

// The limit must equal the one computed from the block size, and the count must lie within it, so
// the search in pick stays inside the block. A count of 0 is refused because pair 0 must exist.
bool header_ok(e4_hidx_entry* entries, u32 limit) {
    e4_hidx_count_limit* cl = e3_hidx_header(entries);
    return cl->limit == limit && cl->count != 0 && cl->count <= limit;
}

// A child named by an index pair: inside the directory, never the root, never the node the
// path already holds (a pair pointing back up would make the walk loop or a leaf of a node).
bool child_ok(inode_record* dir, const e3_hidx_path* path, u32 child) {
    // Block 0 is the root, so no pair may name it.
    if (child == 0 || child >= dir_blocks(dir))
        return false;
    // The frames above the last one chose the nodes now on the path; the last frame's own pair is
    // the one under test, so it is left out of the comparison. The caller must have set depth to
    // include that frame.
    for (u32 i = 1; i < path->depth; ++i)
        if (e3_hidx_block(path->frames[i - 1].at) == child)
            return false;
    return true;
}

// A null return comes with an error set, so callers need to test only the buffer.
block_buffer* node_read(inode_record* dir, u32 child, int* err) {
    block_buffer* b = e3_block_read(nullptr, dir, child, 0, err);
    if (!b && !*err)
        *err = -eio;  // a hole where an index node should be
    return b;
}

// One live entry of a leaf being split: its name's hash, where it starts, and its record length.
// Sorting these leaves the entries themselves in place until they are copied.
struct split_map {
    u32 hash;
    u16 offset;
    u16 size;
};

// Comb sort shrinking the gap by 10/13 (9 and 10 become 11), then bubble passes.
void map_sort(split_map* map, u32 count) {
    // The gap passes stop at 2 and never compare neighbours, so the bubble passes below are needed
    // to finish the order. Entries with equal hashes may end up in either order.
    u32 gap = count;
    while (gap > 2) {
        gap = gap * 10 / 13;
        if (gap == 9 || gap == 10)
            gap = 11;
        for (u32 p = 0; p + gap < count; ++p)
            if (map[p + gap].hash < map[p].hash) {
                split_map t = map[p];
                map[p] = map[p + gap];
                map[p + gap] = t;
            }
    }
    for (bool more = true; more;) {
        more = false;
        for (u32 p = 0; p + 1 < count; ++p)
            if (map[p + 1].hash < map[p].hash) {
                split_map t = map[p];
                map[p] = map[p + 1];
                map[p + 1] = t;
                more = true;
            }
    }
}

// Moves the live entries of the block to its start, each as long as its name needs, the last
// stretched to the end (an empty block keeps one empty entry).
void block_compact(u8* p, u32 bs) {
    // An offset of bs cannot be the start of an entry, so last keeps that value only if no live
    // entry is found.
    u32 dst = 0, last = bs;
    for (u32 off = 0; off < bs;) {
        e4_disk_dir_entry* e = e2_dir_entry_at(p, off);
        // Taken before the move, which can overwrite this entry's own record length.
        u32 next = off + e->rec_len;
        if (e->inode && e->name_len) {
            u32 need = ext_dir_rec_len(e->name_len);
            // The destination never passes the source, since an entry needs no more than its
            // record length, but the two can overlap.
            memmove(p + dst, e, need);
            e2_dir_entry_at(p, dst)->rec_len = u16(need);
            last = dst;
            dst += need;
        }
        off = next;
    }
    if (last == bs) {
        memset(p, 0, ext_dir_entry_header);
        e2_dir_entry_at(p, 0)->rec_len = u16(bs);
        return;
    }
    // With live entries needing 12 and 16 bytes in a 1024-byte block, the second lands at 12 and
    // gets a record length of 1012.
    e2_dir_entry_at(p, last)->rec_len = u16(bs - last);
}

// Takes a buffer for writing unless an earlier step failed, in which case that error passes
// through. A chain of calls thus stops at its first failure and reports it.
int journal_step(const char* where, journal1_handle* h, block_buffer* b, int err) {
    if (err)
        return err;
    return e3_jnl_write_access(where, h, b);
}

}  // namespace

// The inode flag alone is not enough: without the volume's feature bit the directory is treated as
// a plain linear one.
bool e3_dir_is_indexed(inode_record* dir) {
    return (e3_i(dir)->e2.flags & ext_iflag_index) &&
           (e3_sb(dir->sb)->e2.disk->compat_features & ext_compat_dir_index);
}

void e3_hidx_hash_name(inode_record* dir, u32 version, const char* name, u32 len, e3_hash_info* info) {
    e3_fs_info* fs = e3_sb(dir->sb);
    // A stored version of 1 becomes 4 on a volume that hashes unsigned bytes. Versions from 3 up
    // already name the unsigned form and pass unchanged.
    info->version = version <= e3_hash_tea ? version + fs->unsigned_hash : version;
    info->seed = fs->hash_seed;
    e3_name_hash(name, len, info);
}

// Returns the bottom frame, whose chosen pair names the leaf; the leaf itself is not read. On
// success the path holds one buffer per frame, which the caller gives back with
// e3_hidx_frames_release. On failure nothing stays held, and e3_hidx_broken tells an unusable
// index from a failed read.
e3_hidx_frame* e3_hidx_descend(const name_record* name, inode_record* dir, e3_hash_info* info, e3_hidx_path* path,
                               int* err) {
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 bs = block_size(dir);
    *path = {};
    *err = 0;
    block_buffer* b = e3_block_read(nullptr, dir, 0, 0, err);
    if (!b) {
        if (!*err)
            *err = -eio;
        return nullptr;
    }
    const e4_hidx_root* root = reinterpret_cast<const e4_hidx_root*>(e3_dir_bytes(b));
    const e4_hidx_root_info* ri = &root->info;
    const char* why = nullptr;
    // The record of '..' must reach the end of the block, hiding the index from a linear reader:
    // 4084 bytes in a 4096-byte block.
    if (root->dot_rec_len != 12 || root->dotdot_rec_len != bs - 12)
        why = "root block does not start with '.' and '..'";
    else if (ri->hash_version > e3_hash_tea)
        why = "unknown hash version";
    else if (ri->flags & 1)
        why = "unknown index flags";
    else if (ri->indirect_levels > ext_hidx_max_levels)
        why = "too many index levels";
    else if (ri->info_length != ext_hidx_info_length)
        why = "bad index information length";
    if (why) {
        e3_fs_warning(fs, "e3_hidx_descend", "directory #%u: unusable index root: %s", dir->number, why);
        buffer_release(b);
        *err = e3_hidx_broken;
        return nullptr;
    }
    u32 levels = ri->indirect_levels;
    // Without a name the caller supplies the hash to look for in info->major, and only the version
    // and seed are filled in here.
    if (name)
        e3_hidx_hash_name(dir, ri->hash_version, name->name, name->length, info);
    else
        info->version = ri->hash_version + fs->unsigned_hash;
    info->seed = fs->hash_seed;
    u32 hash = info->major;
    e4_hidx_entry* entries =
        reinterpret_cast<e4_hidx_entry*>(e3_dir_bytes(b) + root_info_offset + ri->info_length);
    u32 limit = ext_hidx_root_limit(bs);
    for (u32 level = 0;; ++level) {
        e3_hidx_frame* f = &path->frames[level];
        *f = {b, entries, nullptr};
        // Counted before the checks, so that a failure below releases this frame's buffer too, and
        // because child_ok looks at the frames up to this depth.
        path->depth = level + 1;
        if (!header_ok(entries, limit)) {
            why = "bad count or limit";
            break;
        }
        f->at = pick(entries, hash);
        if (!child_ok(dir, path, e3_hidx_block(f->at))) {
            why = "pair points outside the directory";
            break;
        }
        // With no interior levels the root itself is the bottom frame.
        if (level == levels)
            return f;
        b = node_read(dir, e3_hidx_block(f->at), err);
        if (!b) {
            e3_hidx_frames_release(path);
            return nullptr;
        }
        entries = node_entries(b);
        // Interior nodes lack the root's '.', '..' and information fields, so they have a limit of
        // their own.
        limit = ext_hidx_node_limit(bs);
    }
    e3_fs_warning(fs, "e3_hidx_descend", "directory #%u: corrupt index (%s)", dir->number, why);
    e3_hidx_frames_release(path);
    *err = e3_hidx_broken;
    return nullptr;
}

// Returns 1 once the path points at the next leaf, 0 when there is none to visit, or an error. The
// path's positions have moved even when 0 is returned, and its buffers stay with the caller in
// every case.
int e3_hidx_next_block(inode_record* dir, u32 hash, e3_hidx_path* path, u32* next_hash) {
    u32 level = path->depth - 1, reread = 0;
    for (;;) {
        e3_hidx_frame* f = &path->frames[level];
        // Climbs until some level has another pair; each level climbed past is at its end and
        // needs a new node on the way down.
        ++f->at;
        if (f->at < f->entries + e3_hidx_header(f->entries)->count)
            break;
        if (level == 0)
            return 0;
        --level;
        ++reread;
    }
    u32 bhash = path->frames[level].at->hash;
    if (next_hash)
        *next_hash = bhash;
    // A lookup goes on only if the next leaf starts with the very hash it wants, as happens when a
    // split cut through equal hashes. A caller passing the continuation mark in hash takes the
    // next leaf whatever its hash.
    if (!(hash & e3_hidx_continued) && (bhash & ~e3_hidx_continued) != hash)
        return 0;
    const char* why = nullptr;
    while (reread--) {
        u32 child = e3_hidx_block(path->frames[level].at);
        ++level;
        int err = 0;
        if (child == 0 || child >= dir_blocks(dir)) {
            why = "pair points outside the directory";
            break;
        }
        block_buffer* b = node_read(dir, child, &err);
        if (!b)
            return err;
        e3_hidx_frame* f = &path->frames[level];
        // The old node is let go only after the new one was read, so a failed read leaves each
        // frame with a buffer the caller can release. The new frame starts at its first pair.
        buffer_release(f->buffer);
        *f = {b, node_entries(b), node_entries(b)};
        if (!header_ok(f->entries, ext_hidx_node_limit(block_size(dir)))) {
            why = "bad count or limit";
            break;
        }
    }
    if (!why && !child_ok(dir, path, e3_hidx_block(path->frames[path->depth - 1].at)))
        why = "pair points outside the directory";
    if (!why)
        return 1;
    e3_fs_warning(e3_sb(dir->sb), "e3_hidx_next_block", "directory #%u: corrupt index (%s)", dir->number, why);
    return e3_hidx_broken;
}

void e3_hidx_frames_release(e3_hidx_path* path) {
    for (u32 i = 0; i < path->depth; ++i)
        if (path->frames[i].buffer)
            buffer_release(path->frames[i].buffer);
    // With the depth at 0, a second call on the same path releases nothing.
    path->depth = 0;
}

// Puts the new pair right after the frame's current one, which keeps the pairs sorted because the
// new block takes the upper part of that pair's range. With hashes 10 and 20 and the frame at 10,
// a hash of 15 goes between them. The caller takes the node for writing first and marks it dirty
// afterwards.
void e3_hidx_insert_index(e3_hidx_frame* frame, u32 hash, u32 block) {
    e4_hidx_count_limit* cl = e3_hidx_header(frame->entries);
    e4_hidx_entry* end = frame->entries + cl->count;
    KERN_ASSERT(cl->count < cl->limit);
    KERN_ASSERT(frame->at >= frame->entries && frame->at < end);
    e4_hidx_entry* slot = frame->at + 1;
    memmove(slot + 1, slot, u32(end - slot) * sizeof(e4_hidx_entry));
    slot->hash = hash;
    slot->block = block;
    ++cl->count;
}

// Maps a new block at the end of the directory and returns it zeroed and open for writing. Its
// record lengths are still 0, so the caller must lay out an entry before anything walks the block,
// then mark it dirty.
block_buffer* e3_dir_append_block(journal1_handle* h, inode_record* dir, u64* block, int* err) {
    e3_fs_info* fs = e3_sb(dir->sb);
    *block = dir_blocks(dir);
    *err = 0;
    block_buffer* b = e3_block_read(h, dir, *block, 1, err);
    if (!b) {
        if (!*err)
            *err = -eio;
        return nullptr;
    }
    // For a directory of three 4096-byte blocks the new block is number 3 and the size becomes
    // 16384. The on-disk size follows at once.
    inode_size_write(dir, s64(*block + 1) << fs->e2.block_bits);
    e3_i(dir)->disk_size = inode_size_read(dir);
    *err = e3_jnl_write_access("e3_dir_append_block", h, b);
    if (*err) {
        buffer_release(b);
        return nullptr;
    }
    memset(e3_dir_bytes(b), 0, block_size(dir));
    return b;
}

// Uses up the caller's hold on the leaf in every case, and returns the half where the name in info
// belongs, held for the caller, or null with an error. The frame's node must have a free slot,
// since one pair is added to it.
block_buffer* e3_hidx_split_leaf(journal1_handle* h, inode_record* dir, block_buffer* leaf, e3_hidx_frame* frame,
                                 const e3_hash_info* info, int* err) {
    u32 bs = block_size(dir);
    u64 fresh = 0;
    block_buffer* nb = e3_dir_append_block(h, dir, &fresh, err);
    if (!nb) {
        buffer_release(leaf);
        return nullptr;
    }
    *err = journal_step("e3_hidx_split_leaf", h, leaf, 0);
    *err = journal_step("e3_hidx_split_leaf", h, frame->buffer, *err);
    u8* from = e3_dir_bytes(leaf);
    u8* to = e3_dir_bytes(nb);
    u32 count = 0;
    // Counts the live entries first to size the map; the second walk below applies the same test,
    // so it fills exactly that many.
    for (u32 off = 0; off < bs; off += e2_dir_entry_at(from, off)->rec_len)
        if (e2_dir_entry_at(from, off)->inode && e2_dir_entry_at(from, off)->name_len)
            ++count;
    // The map lives apart from the new block: written entries could overrun a map kept at
    // its end on small blocks full of short names.
    split_map* map = nullptr;
    if (!*err && count) {
        map = static_cast<split_map*>(sized_alloc(count * sizeof(split_map), alloc_kernel));
        if (!map)
            *err = -enomem;
    }
    if (!*err && !count)
        *err = -eio;  // a full leaf without a live entry cannot be: it was checked
    if (*err) {
        object_free(map);
        buffer_release(leaf);
        buffer_release(nb);
        return nullptr;
    }
    u32 n = 0;
    for (u32 off = 0; off < bs; off += e2_dir_entry_at(from, off)->rec_len) {
        e4_disk_dir_entry* e = e2_dir_entry_at(from, off);
        if (!e->inode || !e->name_len)
            continue;
        // A copy keeps the version and seed but leaves the new name's own hash in info alone,
        // which picks the half at the end.
        e3_hash_info eh = *info;
        e3_name_hash(e->name, e->name_len, &eh);
        map[n++] = {eh.major, u16(off), e->rec_len};
    }
    map_sort(map, count);
    // From the highest hash down, move entries while at most half the block has moved.
    u32 size = 0, move = 0;
    for (u32 i = count; i-- > 0;) {
        // Half of each record is counted before it moves. In a 1024-byte block with four 256-byte
        // records, the sums are 128, 384 and then 640, which exceeds 512, so two records move.
        if (size + map[i].size / 2 > bs / 2)
            break;
        size += map[i].size;
        ++move;
    }
    u32 split = count - move;
    if (split == count)
        split = count - 1;  // not reachable with record lengths of one block at most; kept sound
    // The lowest hash that moves becomes the new block's key in the index.
    u32 hash2 = map[split].hash;
    // If equal hashes lie on both sides of the cut, the mark tells a lookup to carry on into the
    // new block. When every entry moves, split is 0 and there is no entry before it to compare.
    u32 continued = split > 0 && map[split - 1].hash == hash2 ? e3_hidx_continued : 0;
    u32 at = 0, last = 0;
    for (u32 i = split; i < count; ++i) {
        e4_disk_dir_entry* e = e2_dir_entry_at(from, map[i].offset);
        u32 need = ext_dir_rec_len(e->name_len);
        memcpy(to + at, e, need);
        e2_dir_entry_at(to, at)->rec_len = u16(need);
        // Marks the old copy dead, so the compaction below drops it and joins up the freed space.
        e->inode = 0;
        last = at;
        at += need;
    }
    e2_dir_entry_at(to, last)->rec_len = u16(bs - last);
    block_compact(from, bs);
    object_free(map);
    e3_hidx_insert_index(frame, hash2 + continued, u32(fresh));
    // All three blocks are reported to the journal even if one fails, and the first error is the
    // one returned.
    int e1 = e3_jnl_dirty_metadata("e3_hidx_split_leaf", h, nb);
    int e2 = e3_jnl_dirty_metadata("e3_hidx_split_leaf", h, leaf);
    int e3 = e3_jnl_dirty_metadata("e3_hidx_split_leaf", h, frame->buffer);
    *err = e1 ? e1 : e2 ? e2 : e3;
    if (*err) {
        buffer_release(leaf);
        buffer_release(nb);
        return nullptr;
    }
    // A hash equal to the key goes to the new block, matching the choice pick makes for later
    // lookups.
    if (info->major >= hash2) {
        buffer_release(leaf);
        return nb;
    }
    buffer_release(nb);
    return leaf;
}

// Adds the name to the leaf its hash selects, and changes the index only if that leaf is full.
// Room for a new pair is made above the leaf first, then the leaf is split and the add is tried
// again.
int e3_hidx_add(journal1_handle* h, inode_record* dir, const name_record* name, inode_record* inode) {
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 bs = block_size(dir);
    e3_hash_info info{};
    e3_hidx_path path{};
    int err = 0;
    e3_hidx_frame* frame = e3_hidx_descend(name, dir, &info, &path, &err);
    if (!frame)
        return err;
    block_buffer* leaf = e3_dir_block_read(h, dir, e3_hidx_block(frame->at), 0, &err);
    if (!leaf) {
        e3_hidx_frames_release(&path);
        return err;
    }
    err = e3_dir_block_add(h, dir, leaf, name, inode);
    // Success and every error but lack of space end here, with the index untouched.
    if (err != -enospc) {
        buffer_release(leaf);
        e3_hidx_frames_release(&path);
        return err;
    }
    e3_hidx_frame* root = &path.frames[0];
    e4_hidx_count_limit* cl = e3_hidx_header(frame->entries);
    // The coming leaf split needs a free slot in this node.
    if (cl->count == cl->limit) {
        e4_hidx_count_limit* rl = e3_hidx_header(root->entries);
        // A full node under a full root leaves nowhere to put another pair.
        if (path.depth == 2 && rl->count == rl->limit) {
            e3_fs_warning(fs, "e3_hidx_add", "directory #%u: directory index full", dir->number);
            err = -enospc;
            goto fail;
        }
        u64 nodeno = 0;
        block_buffer* nb = e3_dir_append_block(h, dir, &nodeno, &err);
        if (!nb)
            goto fail;
        e2_dir_entry_at(e3_dir_bytes(nb), 0)->rec_len = u16(bs);  // the node's fake empty entry
        e4_hidx_entry* ne = node_entries(nb);
        err = journal_step("e3_hidx_add", h, frame->buffer, 0);
        if (path.depth == 2) {
            // Half of the full node's pairs move to the new one, indexed from the root.
            err = journal_step("e3_hidx_add", h, root->buffer, err);
            if (err) {
                buffer_release(nb);
                goto fail;
            }
            // With 511 pairs, 255 stay and 256 move.
            u32 keep = cl->count / 2, moved = cl->count - keep;
            e4_hidx_entry* upper = frame->entries + keep;
            // The key is kept for the root, because in the new node the count and limit overwrite
            // this pair's hash slot. For the same reason the header is written after the copy.
            u32 hash2 = upper->hash;
            memcpy(ne, upper, moved * sizeof(e4_hidx_entry));
            e3_hidx_header(ne)->count = u16(moved);
            e3_hidx_header(ne)->limit = u16(ext_hidx_node_limit(bs));
            cl->count = u16(keep);
            // If the chosen pair moved, the path must follow it to the new node. The buffers trade
            // places, so nb is then the old node, and the one outside the path is released below.
            if (frame->at >= upper) {
                frame->at = ne + (frame->at - upper);
                frame->entries = ne;
                block_buffer* old = frame->buffer;
                frame->buffer = nb;
                nb = old;
            }
            // The root's current pair still names the old node, so the new one goes right after
            // it.
            e3_hidx_insert_index(root, hash2, u32(nodeno));
            // Only the node leaving the path is marked dirty here; the one that stays gets a pair
            // in the leaf split below and is marked there.
            err = e3_jnl_dirty_metadata("e3_hidx_add", h, nb);
            buffer_release(nb);
        } else {
            // The root's pairs move to the new node, the root keeps one pair pointing at it.
            if (err) {
                buffer_release(nb);
                goto fail;
            }
            // The copy brings the count along in pair 0, so only the limit needs changing to that
            // of a node.
            memcpy(ne, root->entries, cl->count * sizeof(e4_hidx_entry));
            e3_hidx_header(ne)->limit = u16(ext_hidx_node_limit(bs));
            // The one remaining pair covers every hash, so each descent now passes through the new
            // node.
            e3_hidx_header(root->entries)->count = 1;
            root->entries[0].block = u32(nodeno);
            root_info(root->buffer)->indirect_levels = 1;
            // The path takes over the hold on the new buffer, and the position keeps its index: a
            // root position of pair 7 becomes pair 7 of the node.
            path.frames[1] = {nb, ne, ne + (root->at - root->entries)};
            root->at = root->entries;
            path.depth = 2;
            frame = &path.frames[1];
        }
        int e = e3_jnl_dirty_metadata("e3_hidx_add", h, root->buffer);
        err = err ? err : e;
        if (err)
            goto fail;
    }
    // The split takes over the leaf, so from here on only the returned half is released.
    leaf = e3_hidx_split_leaf(h, dir, leaf, frame, &info, &err);
    if (leaf) {
        err = e3_dir_block_add(h, dir, leaf, name, inode);
        buffer_release(leaf);
    }
    e3_hidx_frames_release(&path);
    // Blocks may have been appended before the failure, so the inode is marked dirty to record the
    // grown size.
    if (err)
        e3_inode_mark_dirty(h, dir);
    return err;
fail:
    // Reached only before the leaf split, while the original leaf is still held.
    buffer_release(leaf);
    e3_hidx_frames_release(&path);
    e3_inode_mark_dirty(h, dir);
    return err;
}

// Turns block 0 into an index root, moves its names to a new block, then splits that one to make
// room for the new name. The caller's hold on b0 is used up on every path.
int e3_hidx_convert(journal1_handle* h, inode_record* dir, block_buffer* b0, const name_record* name,
                    inode_record* inode) {
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 bs = block_size(dir);
    int err = e3_jnl_write_access("e3_hidx_convert", h, b0);
    if (err) {
        buffer_release(b0);
        return err;
    }
    u8* p = e3_dir_bytes(b0);
    e4_disk_dir_entry* dot = e2_dir_entry_at(p, 0);
    e4_disk_dir_entry* dotdot = e2_dir_entry_at(p, dot->rec_len);
    // Where the names after '..' begin: 24 when both entries take 12 bytes.
    u32 rest = dot->rec_len + dotdot->rec_len;
    if (dot->rec_len != 12 || rest >= bs) {
        e3_fs_error(fs, "e3_hidx_convert", "directory #%u: invalid rec_len for '..'", dir->number);
        buffer_release(b0);
        return -eio;
    }
    u64 first = 0;
    block_buffer* b1 = e3_dir_append_block(h, dir, &first, &err);
    if (!b1) {
        buffer_release(b0);
        return err;
    }
    // Set only once the second block exists, so the failures above leave the directory a linear
    // one.
    e3_i(dir)->e2.flags |= ext_iflag_index;
    u8* q = e3_dir_bytes(b1);
    u32 len = bs - rest;
    memcpy(q, p + rest, len);
    // The walk finds the last entry, which must also cover the bytes freed by leaving out '.' and
    // '..'. In a 1024-byte block an entry copied to offset 900 gets a record length of 124.
    u32 last = 0;
    for (u32 off = 0; off < len; off += e2_dir_entry_at(q, off)->rec_len)
        last = off;
    e2_dir_entry_at(q, last)->rec_len = u16(bs - last);
    dotdot->rec_len = u16(bs - 12);
    // Clears the old names, which were copied out above, and also leaves the flags and level count
    // at 0, as a root without interior nodes needs.
    memset(p + root_info_offset, 0, bs - root_info_offset);
    e4_hidx_root_info* ri = root_info(b0);
    ri->info_length = ext_hidx_info_length;
    ri->hash_version = u8(fs->default_hash_version);
    e4_hidx_entry* entries = reinterpret_cast<e4_hidx_entry*>(p + root_info_offset + ext_hidx_info_length);
    e3_hidx_header(entries)->limit = u16(ext_hidx_root_limit(bs));
    e3_hidx_header(entries)->count = 1;
    // The only pair has no lower bound, so it leads every hash to the new leaf.
    entries[0].block = u32(first);
    e3_hash_info info{};
    e3_hidx_hash_name(dir, ri->hash_version, name->name, name->length, &info);
    // Both dirty before the split, so a failed split still leaves a consistent pair.
    int e1 = e3_jnl_dirty_metadata("e3_hidx_convert", h, b0);
    int e2 = e3_jnl_dirty_metadata("e3_hidx_convert", h, b1);
    err = e1 ? e1 : e2;
    // A one-level path made by hand for the split. It borrows b0, which is therefore released only
    // after the split has added its pair.
    e3_hidx_frame frame{b0, entries, entries};
    block_buffer* b = nullptr;
    if (err)
        buffer_release(b1);
    else
        b = e3_hidx_split_leaf(h, dir, b1, &frame, &info, &err);
    buffer_release(b0);
    if (!b) {
        e3_inode_mark_dirty(h, dir);
        return err;
    }
    err = e3_dir_block_add(h, dir, b, name, inode);
    buffer_release(b);
    return err;
}

}  // namespace kern
