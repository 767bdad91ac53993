// The hashed directory index: descending it, stepping to the next leaf, splitting a full leaf
// (the upper half by hash moves to a new block), growing the index by a level of nodes, and
// turning a full one-block directory into an indexed one. Every block a change touches is
// taken for writing inside the caller's handle before it changes, so a crash leaves either the
// old or the new index.
#include "extfs/shared/ext_dir.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "extfs/ext2/e2_dir_page.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// The first 24 bytes of the root block stay ordinary '.' and '..' entries of 12 bytes each, so the
// index data begins right after them.
constexpr u32 root_info_offset = 24;
// An inner node begins with one empty directory entry whose rec_len spans the block; its 8-byte
// header is all that precedes the pairs.
constexpr u32 node_entries_offset = 8;

u32 block_size(inode_record* dir) { return dir->sb->block_size; }

e4_hidx_root_info* root_info(block_buffer* b) {
    return reinterpret_cast<e4_hidx_root_info*>(ext_dir_bytes(b) + root_info_offset);
}
e4_hidx_entry* node_entries(block_buffer* b) {
    return reinterpret_cast<e4_hidx_entry*>(ext_dir_bytes(b) + node_entries_offset);
}

// The last pair whose hash is at or below the target (pair 0 covers everything below pair 1).
e4_hidx_entry* pick(e4_hidx_entry* entries, u32 hash) {
    // The search starts at 1 because pair 0 has no usable hash: the count and limit occupy that
    // field. With hashes 10, 20, 30 in pairs 1 to 3 and a target of 20, lo goes 1, 3 and stops at
    // hi = 3, giving pair 2. A count of 1 skips the loop and gives pair 0.
    u32 lo = 1, hi = ext_hidx_header(entries)->count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (entries[mid].hash > hash)
            hi = mid;
        else
            lo = mid + 1;
    }
    return entries + lo - 1;
}

// The limit must equal the one computed from the block size, not merely stay below it, since the
// count is checked against it and pick() trusts the count to bound its reads.
bool header_ok(e4_hidx_entry* entries, u32 limit) {
    e4_hidx_count_limit* cl = ext_hidx_header(entries);
    return cl->limit == limit && cl->count != 0 && cl->count <= limit;
}

// A child named by an index pair: inside the directory, never the root, never the node the
// path already holds (a pair pointing back up would make the walk loop or a leaf of a node).
bool child_ok(const ext_dir_volume* v, inode_record* dir, const ext_hidx_path* path, u32 child) {
    if (child == 0 || child >= ext_dir_blocks(v, dir))
        return false;
    // Compares the child with the blocks that the upper frames' pairs lead to, which are the nodes
    // now held in the lower frames. The deepest frame's own pair is the one being checked, so it
    // is left out.
    for (u32 i = 1; i < path->depth; ++i)
        if (ext_hidx_block(path->frames[i - 1].at) == child)
            return false;
    return true;
}

// Reads without a handle, so a caller that means to change the node must take write access itself.
// A null result comes with *err set.
block_buffer* node_read(const ext_dir_volume* v, inode_record* dir, u32 child, int* err) {
    block_buffer* b = v->ops->block_read(nullptr, dir, child, 0, err);
    if (!b && !*err)
        *err = -eio;  // a hole where an index node should be
    return b;
}

// One live entry of a leaf being split: its hash, its byte offset in the block and its rec_len,
// slack included. Sorting these small records leaves the entries in place until the split point is
// known.
struct split_map {
    u32 hash;
    u16 offset;
    u16 size;
};

// Comb sort shrinking the gap by 10/13 (9 and 10 become 11), then bubble passes.
void map_sort(split_map* map, u32 count) {
    u32 gap = count;
    // For 20 records the gaps are 15, 11, 8, 6, 4, 3 and 2. These passes only bring the records
    // near their places; the passes of gap 1 below finish the order.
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
    // Ends after a pass without a swap. The comparison is strict, so equal hashes are never
    // swapped and cannot keep the loop running.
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
    // The value bs marks that no live entry has been seen, as a real entry cannot start there.
    u32 dst = 0, last = bs;
    for (u32 off = 0; off < bs;) {
        e4_disk_dir_entry* e = e2_dir_entry_at(p, off);
        // Read before the move, because the memmove and the new rec_len may overwrite this entry's
        // header.
        u32 next = off + e->rec_len;
        if (e->inode && e->name_len) {
            u32 need = ext_dir_rec_len(e->name_len);
            // The destination never passes the source, since an entry needs no more than its
            // rec_len, but the two ranges can overlap, which rules out memcpy.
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
    e2_dir_entry_at(p, last)->rec_len = u16(bs - last);
}

// Lets write accesses be chained: once one has failed, later steps make no call and pass the first
// error on.
int journal_step(const ext_dir_volume* v, const char* where, journal1_handle* h, block_buffer* b, int err) {
    if (err)
        return err;
    return v->ops->write_access(where, h, b);
}

}  // namespace

// Both the directory's own flag and the volume's feature are needed; the flag alone does not make
// the directory count as indexed.
bool ext_dir_is_indexed(const ext_dir_volume* v, inode_record* dir) {
    return (__atomic_load_n(v->ops->flags(dir), __ATOMIC_RELAXED) & ext_iflag_index) && ext_dir_feature_index(v);
}

// The version stored on disk is the plain one, and the volume's unsigned_hash is added only here
// and in the nameless case of ext_hidx_descend. Storing the adjusted number in a root would add it
// twice.
void ext_hidx_hash_name(const ext_dir_volume* v, u32 version, const char* name, u32 len, e3_hash_info* info) {
    info->version = version <= e3_hash_tea ? version + v->unsigned_hash : version;
    info->seed = v->hash_seed;
    e3_name_hash(name, len, info);
}

// Goes through ext_hidx_hash_name so the version adjustment and the seed match those used for a
// real name.
e3_hash_info ext_hidx_default_info(const ext_dir_volume* v) {
    e3_hash_info info{};
    ext_hidx_hash_name(v, v->default_hash_version, "", 0, &info);
    return info;
}

// Returns the deepest frame, whose pair names the leaf; the leaf itself is not read. On success
// the path owns one buffer per level, and the caller gives them back with ext_hidx_frames_release.
// On failure the path is empty, and *err is ext_hidx_broken for a malformed index or the read
// error otherwise. With a null name the caller must have put the wanted hash in info->major.
ext_hidx_frame* ext_hidx_descend(const ext_dir_volume* v, const name_record* name, inode_record* dir, e3_hash_info* info, ext_hidx_path* path,
                               int* err) {
    u32 bs = block_size(dir);
    *path = {};
    *err = 0;
    block_buffer* b = v->ops->block_read(nullptr, dir, 0, 0, err);
    if (!b) {
        if (!*err)
            *err = -eio;
        return nullptr;
    }
    const e4_hidx_root* root = reinterpret_cast<const e4_hidx_root*>(ext_dir_bytes(b));
    const e4_hidx_root_info* ri = &root->info;
    const char* why = nullptr;
    // In the root, '..' is stretched over the rest of the block, so a plain walk over the entries
    // steps across the index data. With blocks of 4096 bytes the lengths must be 12 and 4084.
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
        ext_dir_report(v, dir, 0, "ext_hidx_descend", "directory #%u: unusable index root: %s", dir->number, why);
        // The root is not in the path yet, so it is released directly; the later failures go
        // through the path.
        buffer_release(b);
        *err = ext_hidx_broken;
        return nullptr;
    }
    u32 levels = ri->indirect_levels;
    if (name)
        ext_hidx_hash_name(v, ri->hash_version, name->name, name->length, info);
    else
        info->version = ri->hash_version + v->unsigned_hash;
    info->seed = v->hash_seed;
    u32 hash = info->major;
    e4_hidx_entry* entries =
        reinterpret_cast<e4_hidx_entry*>(ext_dir_bytes(b) + root_info_offset + ri->info_length);
    u32 limit = ext_hidx_root_limit(bs);
    for (u32 level = 0;; ++level) {
        ext_hidx_frame* f = &path->frames[level];
        *f = {b, entries, nullptr};
        // The depth is raised before the checks so that a failure at this level releases this
        // buffer along with those above it.
        path->depth = level + 1;
        if (!header_ok(entries, limit)) {
            why = "bad count or limit";
            break;
        }
        f->at = pick(entries, hash);
        if (!child_ok(v, dir, path, ext_hidx_block(f->at))) {
            why = "pair points outside the directory";
            break;
        }
        // With zero indirect levels the root's own pairs name leaves, and the walk ends in its
        // first round.
        if (level == levels)
            return f;
        b = node_read(v, dir, ext_hidx_block(f->at), err);
        if (!b) {
            ext_hidx_frames_release(path);
            return nullptr;
        }
        entries = node_entries(b);
        limit = ext_hidx_node_limit(bs);
    }
    ext_dir_report(v, dir, 0, "ext_hidx_descend", "directory #%u: corrupt index (%s)", dir->number, why);
    ext_hidx_frames_release(path);
    *err = ext_hidx_broken;
    return nullptr;
}

// Returns 1 when the path has moved to the next leaf, 0 when there is none to visit, and otherwise
// an error. The pairs are stepped before the hash is compared, so after a 0 the path no longer
// names the leaf it came from. The path stays the caller's to release in every case.
int ext_hidx_next_block(const ext_dir_volume* v, inode_record* dir, u32 hash, ext_hidx_path* path, u32* next_hash) {
    u32 level = path->depth - 1, reread = 0;
    // Climbs until some level has a pair left. For a two-level path at the last pair of its node,
    // the root's pair advances and reread becomes 1, so one node is loaded again below.
    for (;;) {
        ext_hidx_frame* f = &path->frames[level];
        ++f->at;
        if (f->at < f->entries + ext_hidx_header(f->entries)->count)
            break;
        if (level == 0)
            return 0;
        --level;
        ++reread;
    }
    u32 bhash = path->frames[level].at->hash;
    // Set even when the hash test below returns 0, but left alone when the index has run out.
    if (next_hash)
        *next_hash = bhash;
    // A search for one hash goes on only if the next leaf continues that hash. The split marks
    // this with the low flag in the pair's hash, so for hash H only a next pair of H, flag
    // ignored, is followed. A caller that sets the flag in hash walks on regardless.
    if (!(hash & ext_hidx_continued) && (bhash & ~ext_hidx_continued) != hash)
        return 0;
    const char* why = nullptr;
    while (reread--) {
        u32 child = ext_hidx_block(path->frames[level].at);
        ++level;
        int err = 0;
        if (child == 0 || child >= ext_dir_blocks(v, dir)) {
            why = "pair points outside the directory";
            break;
        }
        block_buffer* b = node_read(v, dir, child, &err);
        if (!b)
            return err;
        ext_hidx_frame* f = &path->frames[level];
        // The old node is given up only after the new one has been read, so a failed read leaves
        // the path holding valid buffers.
        buffer_release(f->buffer);
        *f = {b, node_entries(b), node_entries(b)};
        if (!header_ok(f->entries, ext_hidx_node_limit(block_size(dir)))) {
            why = "bad count or limit";
            break;
        }
    }
    if (!why && !child_ok(v, dir, path, ext_hidx_block(path->frames[path->depth - 1].at)))
        why = "pair points outside the directory";
    if (!why)
        return 1;
    ext_dir_report(v, dir, 0, "ext_hidx_next_block", "directory #%u: corrupt index (%s)", dir->number, why);
    return ext_hidx_broken;
}

void ext_hidx_frames_release(ext_hidx_path* path) {
    for (u32 i = 0; i < path->depth; ++i)
        if (path->frames[i].buffer)
            buffer_release(path->frames[i].buffer);
    // Zeroing the depth makes a second release of the same path do nothing.
    path->depth = 0;
}

// Puts the pair right after frame->at, which keeps the hashes in order because the new block takes
// the upper part of that pair's range. The caller must already have made room and taken write
// access to the node. With 3 pairs and at on pair 1, pair 2 moves to 3 and the new one becomes
// pair 2. The frame still points at the old pair.
void ext_hidx_insert_index(ext_hidx_frame* frame, u32 hash, u32 block) {
    e4_hidx_count_limit* cl = ext_hidx_header(frame->entries);
    e4_hidx_entry* end = frame->entries + cl->count;
    KERN_ASSERT(cl->count < cl->limit);
    KERN_ASSERT(frame->at >= frame->entries && frame->at < end);
    e4_hidx_entry* slot = frame->at + 1;
    memmove(slot + 1, slot, u32(end - slot) * sizeof(e4_hidx_entry));
    slot->hash = hash;
    slot->block = block;
    ++cl->count;
}

// Takes over the caller's reference to the leaf. The result is whichever half should receive the
// name hashed in info, with one reference, or null with *err set and both halves released. The
// frame's buffer remains the caller's, and its node must have a free pair.
block_buffer* ext_hidx_split_leaf(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, block_buffer* leaf, ext_hidx_frame* frame,
                                  const e3_hash_info* info, int* err) {
    u32 bs = block_size(dir);
    u64 fresh = 0;
    block_buffer* nb = ext_dir_append_block(v, h, dir, &fresh, err);
    if (!nb) {
        buffer_release(leaf);
        return nullptr;
    }
    *err = journal_step(v, "ext_hidx_split_leaf", h, leaf, 0);
    *err = journal_step(v, "ext_hidx_split_leaf", h, frame->buffer, *err);
    u8* from = ext_dir_bytes(leaf);
    u8* to = ext_dir_bytes(nb);
    u32 count = 0;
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
        // Copying info carries over the version and seed, so the entries are hashed the same way
        // as the pairs of this index.
        e3_hash_info eh = *info;
        e3_name_hash(e->name, e->name_len, &eh);
        map[n++] = {eh.major, u16(off), e->rec_len};
    }
    map_sort(map, count);
    // From the highest hash down, move entries while at most half the block has moved.
    u32 size = 0, move = 0;
    // An entry moves if its middle still lies within half a block. In a block of 1024 bytes with
    // sizes 400, 200 and 424 from the highest hash down, 0 + 200 and 400 + 100 are within 512, so
    // two entries move; the third stops the loop.
    for (u32 i = count; i-- > 0;) {
        if (size + map[i].size / 2 > bs / 2)
            break;
        size += map[i].size;
        ++move;
    }
    u32 split = count - move;
    if (split == count)
        split = count - 1;  // not reachable with record lengths of one block at most; kept sound
    u32 hash2 = map[split].hash;
    // When entries with one hash fall on both sides of the cut, the flag tells ext_hidx_next_block
    // to look in the second leaf too. For sorted hashes 10, 20, 20, 30 cut after the second, the
    // new pair holds 20 plus the flag.
    u32 continued = split > 0 && map[split - 1].hash == hash2 ? ext_hidx_continued : 0;
    u32 at = 0, last = 0;
    for (u32 i = split; i < count; ++i) {
        e4_disk_dir_entry* e = e2_dir_entry_at(from, map[i].offset);
        u32 need = ext_dir_rec_len(e->name_len);
        memcpy(to + at, e, need);
        e2_dir_entry_at(to, at)->rec_len = u16(need);
        // Marks the moved entry as dead so that block_compact drops it; the copy was taken first
        // and keeps its inode number.
        e->inode = 0;
        last = at;
        at += need;
    }
    e2_dir_entry_at(to, last)->rec_len = u16(bs - last);
    block_compact(from, bs);
    object_free(map);
    ext_hidx_insert_index(frame, hash2 + continued, u32(fresh));
    int e1 = v->ops->dirty_metadata("ext_hidx_split_leaf", h, dir, nb);
    int e2 = v->ops->dirty_metadata("ext_hidx_split_leaf", h, dir, leaf);
    int e3 = v->ops->dirty_metadata("ext_hidx_split_leaf", h, dir, frame->buffer);
    *err = e1 ? e1 : e2 ? e2 : e3;
    if (*err) {
        buffer_release(leaf);
        buffer_release(nb);
        return nullptr;
    }
    // The new leaf covers hashes from hash2 upward, so a name hashing exactly to hash2 goes there.
    if (info->major >= hash2) {
        buffer_release(leaf);
        return nb;
    }
    buffer_release(nb);
    return leaf;
}

// Tries the leaf as it is first; only -enospc leads to a split. If the node above is full as well,
// it is split or the root gains a level before the leaf is touched, because the leaf split needs a
// free pair.
int ext_hidx_add(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, const name_record* name, inode_record* inode) {
    u32 bs = block_size(dir);
    e3_hash_info info{};
    ext_hidx_path path{};
    int err = 0;
    ext_hidx_frame* frame = ext_hidx_descend(v, name, dir, &info, &path, &err);
    if (!frame)
        return err;
    block_buffer* leaf = ext_dir_block_read(v, h, dir, ext_hidx_block(frame->at), 0, &err);
    if (!leaf) {
        ext_hidx_frames_release(&path);
        return err;
    }
    err = ext_dir_block_add(v, h, dir, leaf, name, inode);
    if (err != -enospc) {
        buffer_release(leaf);
        ext_hidx_frames_release(&path);
        return err;
    }
    ext_hidx_frame* root = &path.frames[0];
    e4_hidx_count_limit* cl = ext_hidx_header(frame->entries);
    if (cl->count == cl->limit) {
        e4_hidx_count_limit* rl = ext_hidx_header(root->entries);
        // A full node needs a free pair in the root for its new sibling. With two levels and both
        // full there is none, so the add fails before a block is appended.
        if (path.depth == 2 && rl->count == rl->limit) {
            ext_dir_report(v, dir, 0, "ext_hidx_add", "directory #%u: directory index full", dir->number);
            err = -enospc;
            goto fail;
        }
        u64 nodeno = 0;
        block_buffer* nb = ext_dir_append_block(v, h, dir, &nodeno, &err);
        if (!nb)
            goto fail;
        e2_dir_entry_at(ext_dir_bytes(nb), 0)->rec_len = u16(bs);  // the node's fake empty entry
        e4_hidx_entry* ne = node_entries(nb);
        err = journal_step(v, "ext_hidx_add", h, frame->buffer, 0);
        if (path.depth == 2) {
            // Half of the full node's pairs move to the new one, indexed from the root.
            err = journal_step(v, "ext_hidx_add", h, root->buffer, err);
            if (err) {
                buffer_release(nb);
                goto fail;
            }
            // For an odd count the new node gets the larger part: 511 pairs leave 255 here and
            // move 256.
            u32 keep = cl->count / 2, moved = cl->count - keep;
            e4_hidx_entry* upper = frame->entries + keep;
            // The first moved pair's hash goes up into the root, because in the new node the count
            // and limit take that field.
            u32 hash2 = upper->hash;
            memcpy(ne, upper, moved * sizeof(e4_hidx_entry));
            ext_hidx_header(ne)->count = u16(moved);
            ext_hidx_header(ne)->limit = u16(ext_hidx_node_limit(bs));
            cl->count = u16(keep);
            // The path must follow the leaf's pair. With keep at 255, pair 300 becomes pair 45 of
            // the new node. After the exchange nb is the node outside the path, marked dirty and
            // released below; the one in the frame is marked dirty by the leaf split.
            if (frame->at >= upper) {
                frame->at = ne + (frame->at - upper);
                frame->entries = ne;
                block_buffer* old = frame->buffer;
                frame->buffer = nb;
                nb = old;
            }
            ext_hidx_insert_index(root, hash2, u32(nodeno));
            err = v->ops->dirty_metadata("ext_hidx_add", h, dir, nb);
            buffer_release(nb);
        } else {
            // The root's pairs move to the new node, the root keeps one pair pointing at it.
            if (err) {
                buffer_release(nb);
                goto fail;
            }
            // Pair 0 carries the header, so the count comes along with the copy and only the limit
            // has to be set anew.
            memcpy(ne, root->entries, cl->count * sizeof(e4_hidx_entry));
            ext_hidx_header(ne)->limit = u16(ext_hidx_node_limit(bs));
            ext_hidx_header(root->entries)->count = 1;
            root->entries[0].block = u32(nodeno);
            // Later descents take the depth from here, and without it they would read the new node
            // as a leaf.
            root_info(root->buffer)->indirect_levels = 1;
            // The path takes over the reference to nb, and at keeps its position, so the frame
            // still names the same leaf.
            path.frames[1] = {nb, ne, ne + (root->at - root->entries)};
            root->at = root->entries;
            path.depth = 2;
            frame = &path.frames[1];
        }
        int e = v->ops->dirty_metadata("ext_hidx_add", h, dir, root->buffer);
        err = err ? err : e;
        if (err)
            goto fail;
    }
    // From here the leaf belongs to the split, which is why a null result skips the fail label and
    // its release.
    leaf = ext_hidx_split_leaf(v, h, dir, leaf, frame, &info, &err);
    if (leaf) {
        err = ext_dir_block_add(v, h, dir, leaf, name, inode);
        buffer_release(leaf);
    }
    ext_hidx_frames_release(&path);
    // A block appended before the failure is not taken back here, so the directory's inode is
    // still marked dirty.
    if (err)
        v->ops->mark_dirty(h, dir);
    return err;
fail:
    buffer_release(leaf);
    ext_hidx_frames_release(&path);
    v->ops->mark_dirty(h, dir);
    return err;
}

// Releases b0 on every path. The entries after '..' move to a new block, b0 becomes a root with
// one pair, and the ordinary leaf split then makes the second leaf and its pair.
int ext_hidx_make_indexed(const ext_dir_volume* v, journal1_handle* h, inode_record* dir, block_buffer* b0, const name_record* name,
                    inode_record* inode) {
    u32 bs = block_size(dir);
    int err = v->ops->write_access("ext_hidx_make_indexed", h, b0);
    if (err) {
        buffer_release(b0);
        return err;
    }
    u8* p = ext_dir_bytes(b0);
    e4_disk_dir_entry* dot = e2_dir_entry_at(p, 0);
    e4_disk_dir_entry* dotdot = e2_dir_entry_at(p, dot->rec_len);
    u32 rest = dot->rec_len + dotdot->rec_len;
    // The root layout needs '.' to be exactly 12 bytes, and '..' must leave something after it to
    // move.
    if (dot->rec_len != 12 || rest >= bs) {
        ext_dir_report(v, dir, 1, "ext_hidx_make_indexed", "directory #%u: invalid rec_len for '..'", dir->number);
        buffer_release(b0);
        return -eio;
    }
    u64 first = 0;
    block_buffer* b1 = ext_dir_append_block(v, h, dir, &first, &err);
    if (!b1) {
        buffer_release(b0);
        return err;
    }
    // Set only once the second block exists, so a failed append leaves the directory unindexed.
    __atomic_fetch_or(v->ops->flags(dir), ext_iflag_index, __ATOMIC_RELAXED);
    u8* q = ext_dir_bytes(b1);
    u32 len = bs - rest;
    // The copy has to come before the memset below wipes this area. Each rec_len is relative, so
    // the chain of entries stays valid at its new offset.
    memcpy(q, p + rest, len);
    u32 last = 0;
    for (u32 off = 0; off < len; off += e2_dir_entry_at(q, off)->rec_len)
        last = off;
    // The moved chain is shorter than a block by rest bytes, and the last entry absorbs them. With
    // rest 24 in a 4096-byte block, a last entry at 3000 grows from 1072 to 1096.
    e2_dir_entry_at(q, last)->rec_len = u16(bs - last);
    dotdot->rec_len = u16(bs - 12);
    // Also sets the flags and the level count to zero, which describes a root whose pairs name
    // leaves directly.
    memset(p + root_info_offset, 0, bs - root_info_offset);
    e4_hidx_root_info* ri = root_info(b0);
    ri->info_length = ext_hidx_info_length;
    ri->hash_version = u8(v->default_hash_version);
    e4_hidx_entry* entries = reinterpret_cast<e4_hidx_entry*>(p + root_info_offset + ext_hidx_info_length);
    ext_hidx_header(entries)->limit = u16(ext_hidx_root_limit(bs));
    ext_hidx_header(entries)->count = 1;
    entries[0].block = u32(first);
    e3_hash_info info{};
    ext_hidx_hash_name(v, ri->hash_version, name->name, name->length, &info);
    // Both dirty before the split, so a failed split still leaves a consistent pair.
    int e1 = v->ops->dirty_metadata("ext_hidx_make_indexed", h, dir, b0);
    int e2 = v->ops->dirty_metadata("ext_hidx_make_indexed", h, dir, b1);
    err = e1 ? e1 : e2;
    // Borrows b0 without a reference of its own, so b0 must stay held until the split has inserted
    // its pair.
    ext_hidx_frame frame{b0, entries, entries};
    block_buffer* b = nullptr;
    if (err)
        buffer_release(b1);
    else
        b = ext_hidx_split_leaf(v, h, dir, b1, &frame, &info, &err);
    buffer_release(b0);
    if (!b) {
        v->ops->mark_dirty(h, dir);
        return err;
    }
    err = ext_dir_block_add(v, h, dir, b, name, inode);
    buffer_release(b);
    return err;
}

}  // namespace kern
