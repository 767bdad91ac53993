// Adding an extent to an inode's tree inside a running handle: merged into a neighbour when
// the two are contiguous, else put into the leaf the path found, into the following leaf when
// that has room, into a new leaf split off the path, or, when every level is full, after the
// tree grew one level (the root's entries move into a new block).
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_error.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// One tree block, charged to the inode (a hole punch may use the root-reserved blocks: it
// must not fail for want of the space it is about to free).
u64 tree_block_new(journal2_handle* h, inode_record* inode, u64 goal, u32 flags, int* err) {
    e4_alloc_request r{};
    r.inode = inode;
    r.goal = goal;
    r.length = 1;
    // The reserve is opened only by the punch flag, so an ordinary insert can still fail here for
    // want of space, and its callers have to cope with that.
    r.flags = e4_alloc_metadata | ((flags & e4_get_punch) ? e4_alloc_use_reserved : 0);
    u64 b = e4_alloc_blocks(h, &r, err);
    if (*err)
        return 0;
    // The inode counts space in units of 512 bytes, hence the 9: with 4096-byte blocks block_bits
    // is 12, and one tree block adds 1 << 3 = 8 units. The sum is a read-modify-write, so it is
    // done under the inode's lock.
    u64 units = u64(1) << (inode->sb->block_bits - 9);
    spinlock_guard guard(&inode->lock);
    inode->blocks += units;
    return b;
}

void tree_block_free(journal2_handle* h, inode_record* inode, u64 block) {
    e4_env_blocks_free(h, inode, block, 1, e4_free_metadata | e4_free_forget);
}

// A fresh node in a new block: created in the journal, header filled, up to date. Null with
// *err on failure.
block_buffer* node_new(journal2_handle* h, inode_record* inode, u64 block, u16 depth, int* err) {
    u32 bs = inode->sb->block_size;
    block_buffer* b = buffer_get(e4_sb(inode->sb)->device, block, bs);
    if (!b) {
        E4_INODE_ERROR(inode, block, "no buffer for a new extent node");
        *err = -eio;
        return nullptr;
    }
    buffer_lock(b);
    // Create access comes before the first byte is changed, so that the journal knows of the block
    // by then. The node is not marked dirty here: the caller first copies its entries in and then
    // does so.
    if (int e = E4_JNL_CREATE_ACCESS(h, b)) {
        buffer_unlock(b);
        buffer_release(b);
        *err = e;
        return nullptr;
    }
    // The whole block is cleared, not just the header, so that old device contents do not remain
    // behind the entries. Setting the up-to-date bit afterwards keeps a later reader from
    // replacing the new node with what the device holds.
    memset(buffer_address(b), 0, bs);
    auto* nh = static_cast<e4_extent_header*>(buffer_address(b));
    nh->magic = ext_extent_magic;
    nh->entries = 0;
    nh->max_entries = u16(e4_ext_block_capacity(bs));
    nh->depth = depth;
    bb_set(b, bb_up_to_date);
    e4_ext_buffer_verified_set(b);
    buffer_unlock(b);
    *err = 0;
    return b;
}

// Releases the path's buffers and searches it again for `block`: 0 or the search's error.
int research(inode_record* inode, u32 block, e4_ext_path* path) {
    e4_ext_path_release(path);
    e4_ext_path* p = e4_ext_find_path(inode, block, path);
    return is_err(p) ? int(ptr_err(p)) : 0;
}

// The first key of the leaf right of the path's leaf, or e4_ext_no_block.
u32 next_leaf_block(const e4_ext_path* path) {
    u32 depth = path[0].depth;
    if (depth == 0)
        return e4_ext_no_block;
    // Climbs from the leaf's parent towards the root and stops at the lowest level whose current
    // index has a right-hand sibling; that sibling's key is the answer. With keys 0, 100, 200 in
    // the parent and the path on 100, the result is 200; with the path on 200 the search goes one
    // level higher.
    for (s32 level = s32(depth) - 1; level >= 0; --level) {
        const e4_ext_path* p = &path[level];
        if (p->idx != e4_ext_first_index(p->header) + p->header->entries - 1)
            return p->idx[1].first_block;
    }
    return e4_ext_no_block;
}

// A new index entry (key, child) next to the level's current one.
int index_insert(journal2_handle* h, inode_record* inode, e4_ext_path* level, u32 key, u64 child) {
    e4_extent_header* eh = level->header;
    // Two entries with one key would make the search ambiguous, so an equal key is taken as a
    // damaged tree and refused before anything is written.
    if (level->idx && level->idx->first_block == key) {
        E4_INODE_ERROR(inode, 0, "index key %u inserted twice", key);
        return -eio;
    }
    if (eh->entries >= eh->max_entries) {
        E4_INODE_ERROR(inode, 0, "no room for an index entry: %u of %u", eh->entries, eh->max_entries);
        return -eio;
    }
    if (int e = e4_ext_write_access(h, inode, level))
        return e;
    // Keys in a node stay sorted: a key above the current one goes to its right, a smaller one
    // takes its place and pushes it right. With 50 current, key 70 lands after it and key 30
    // before it.
    e4_extent_index* ix = level->idx ? (key > level->idx->first_block ? level->idx + 1 : level->idx)
                                     : e4_ext_first_index(eh);
    e4_extent_index* end = e4_ext_first_index(eh) + eh->entries;
    // When the new entry goes at the end, ix equals end and zero bytes are moved. The capacity
    // check above is what keeps the last entry from being pushed out of the node.
    memmove(ix + 1, ix, size_t(end - ix) * sizeof(*ix));
    ix->first_block = key;
    e4_ext_child_set(ix, child);
    eh->entries++;
    level->idx = ix;
    return e4_ext_level_dirty(h, inode, level);
}

// One level more: the root's entries move into a new block the root then points at.
int depth_grow(journal2_handle* h, inode_record* inode, u32 flags) {
    e4_inode_mem* ei = e4_i(inode);
    e4_extent_header* root = e4_ext_root_header(ei->block_map);
    if (root->depth >= e4_ext_max_depth) {
        // 2^32 blocks fit in five levels of full nodes: a tree that needs a sixth lies.
        E4_INODE_ERROR(inode, 0, "extent tree would grow past depth %u", e4_ext_max_depth);
        return -eio;
    }
    int err = 0;
    // The root itself stays untouched until the new block is filled and handed to the journal, so
    // a failure up to that point leaves the old tree as it was.
    u64 block = tree_block_new(h, inode, e4_ext_goal(inode, nullptr, 0), flags, &err);
    if (err)
        return err;
    block_buffer* b = node_new(h, inode, block, root->depth, &err);
    if (!b) {
        tree_block_free(h, inode, block);
        return err;
    }
    auto* nh = static_cast<e4_extent_header*>(buffer_address(b));
    // The copy below overwrites the header with the root's, whose max_entries describes the small
    // area inside the inode. The block's own capacity is saved here and put back after the copy;
    // the copied depth is right as it is, since the entries keep their level.
    u16 capacity = nh->max_entries;
    memcpy(nh, ei->block_map, sizeof(ei->block_map));
    nh->max_entries = capacity;
    nh->magic = ext_extent_magic;
    err = E4_JNL_DIRTY_METADATA(h, inode, b);
    buffer_release(b);
    if (err)
        return err;
    // The entry's key (the first 4 bytes of the old first entry) is kept.
    root->entries = 1;
    root->max_entries = ext_extent_root_entries;
    e4_ext_child_set(e4_ext_first_index(root), block);
    // Raised after the old root was copied, so the new node keeps the old depth and the root sits
    // one above it.
    root->depth++;
    return e4_inode_mark_dirty(h, inode);
}

// Makes room in the tree for `newext`, leaving the path searched again for it.
int room_create(journal2_handle* h, inode_record* inode, u32 flags, e4_ext_path* path, e4_extent_leaf* newext) {
    for (;;) {
        // Read anew on each round, because growing the tree changes the depth and with it the
        // position of the leaf in the path.
        u32 depth = path[0].depth;
        s32 level = s32(depth) - 1;
        // Looks for the lowest index level with a free entry, starting at the leaf's parent. The
        // lower that level, the fewer nodes the split has to create; level -1 means that even the
        // root is full.
        while (level >= 0 && path[level].header->entries >= path[level].header->max_entries)
            --level;
        if (level >= 0) {
            if (int e = e4_ext_node_split(h, inode, flags, path, newext, u32(level)))
                return e;
            return research(inode, newext->first_block, path);
        }
        e4_ext_path_release(path);
        if (int e = depth_grow(h, inode, flags))
            return e;
        if (int e = research(inode, newext->first_block, path))
            return e;
        // A root that was itself the leaf now has its extents in a larger block, so there is room
        // and the work is done. In a deeper tree the leaf is as full as before, but the root now
        // holds one entry, and the next round can split below it.
        e4_extent_header* leaf = path[path[0].depth].header;
        if (leaf->entries < leaf->max_entries)
            return 0;
    }
}

}  // namespace

// Contiguity is needed both in the file and on the device. Logical 100 at physical 5000 with
// length 8 joins an extent at logical 108 and physical 5008, not one at 5009. The order matters: l
// must be the left one.
int e4_ext_mergeable(inode_record*, const e4_extent_leaf* l, const e4_extent_leaf* r) {
    bool unwritten = e4_ext_is_unwritten(l);
    if (unwritten != e4_ext_is_unwritten(r))
        return 0;
    u32 ll = e4_ext_length(l), rl = e4_ext_length(r);
    // The sum is taken in 64 bits, so an extent ending at the top of the 32-bit logical range does
    // not wrap round and appear to touch block 0.
    if (u64(l->first_block) + ll != r->first_block)
        return 0;
    if (ll + rl > (unwritten ? e4_ext_unwritten_max : e4_ext_init_max))
        return 0;
    return e4_ext_start(l) + ll == e4_ext_start(r) ? 1 : 0;
}

// Lets ex swallow its right neighbours one after another until one does not fit, and returns 1 if
// it took any. The entries behind it move left, so pointers to them go stale, while ex stays
// valid. Journal access before and marking dirty after are the caller's part.
int e4_ext_merge_right(inode_record* inode, e4_ext_path* path, e4_extent_leaf* ex) {
    e4_extent_header* eh = path[path[0].depth].header;
    int merged = 0;
    while (ex < e4_ext_last_leaf(eh) && e4_ext_mergeable(inode, ex, ex + 1)) {
        bool unwritten = e4_ext_is_unwritten(ex);
        e4_ext_length_set(ex, e4_ext_length(ex) + e4_ext_length(ex + 1), unwritten);
        e4_extent_leaf* end = e4_ext_first_leaf(eh) + eh->entries;
        memmove(ex + 1, ex + 2, size_t(end - (ex + 2)) * sizeof(*ex));
        eh->entries--;
        merged = 1;
        if (eh->entries == 0) {
            E4_INODE_ERROR(inode, 0, "leaf emptied by a merge");
            break;
        }
    }
    return merged;
}

// The left neighbour is tried first, and its loop carries on to the right, so one call can join
// three extents. After such a left merge ex no longer points at its extent, which now belongs to
// ex - 1. The second attempt is needed only when the left one took nothing.
int e4_ext_merge(journal2_handle*, inode_record* inode, e4_ext_path* path, e4_extent_leaf* ex) {
    e4_extent_header* eh = path[path[0].depth].header;
    int merged = 0;
    if (ex > e4_ext_first_leaf(eh))
        merged = e4_ext_merge_right(inode, path, ex - 1);
    if (!merged)
        merged = e4_ext_merge_right(inode, path, ex);
    return merged;
}

int e4_ext_index_correct(journal2_handle* h, inode_record* inode, e4_ext_path* path) {
    u32 depth = path[0].depth;
    if (depth == 0)
        return 0;
    e4_ext_path* leaf = &path[depth];
    if (!leaf->header || !leaf->ext) {
        E4_INODE_ERROR(inode, 0, "index correction without a leaf extent");
        return -eio;
    }
    // Index keys follow the first entry of the leaf; a change further in does not concern them.
    if (leaf->ext != e4_ext_first_leaf(leaf->header))
        return 0;
    u32 border = leaf->ext->first_block;
    for (s32 k = s32(depth) - 1; k >= 0; --k) {
        // A parent's key mirrors the first key of its child node, so the climb ends at the first
        // level where the changed index is not the first in its node. If a leaf's first key drops
        // from 120 to 100, the parent entry becomes 100, and the level above follows only if that
        // entry leads its node.
        if (k < s32(depth) - 1 && path[k + 1].idx != e4_ext_first_index(path[k + 1].header))
            break;
        if (path[k].idx->first_block == border)
            continue;
        if (int e = e4_ext_write_access(h, inode, &path[k]))
            return e;
        path[k].idx->first_block = border;
        if (int e = e4_ext_level_dirty(h, inode, &path[k]))
            return e;
    }
    return 0;
}

// Builds a new right-hand branch from the level below `at` down to the leaf. With depth 3 and `at`
// 1 that takes two blocks: one index node and one leaf. The path must come from a search for
// newext, and level `at` needs a free entry. Neither newext's insertion nor a fresh search happens
// here; room_create does the search.
int e4_ext_node_split(journal2_handle* h, inode_record* inode, u32 flags, e4_ext_path* path,
                      e4_extent_leaf* newext, u32 at) {
    u32 depth = path[0].depth;
    e4_ext_path* leaf = &path[depth];
    e4_extent_header* leh = leaf->header;
    KERN_ASSERT(at < depth);
    if (!leaf->ext || leaf->ext > e4_ext_first_leaf(leh) + leh->max_entries - 1) {
        E4_INODE_ERROR(inode, 0, "extent pointer past its node");
        return -eio;
    }
    // Entries right of the path's extent go to the new leaf; the key between is theirs (or the
    // new extent's, when nothing moves).
    u32 border = leaf->ext != e4_ext_first_leaf(leh) + leh->max_entries - 1 ? leaf->ext[1].first_block
                                                                          : newext->first_block;
    u64 blocks[e4_ext_max_depth];
    u32 count = depth - at;
    u32 taken = 0;
    int err = 0;
    u64 goal = e4_ext_goal(inode, path, newext->first_block);
    // All blocks are obtained before any node is changed, so running out of space leaves the tree
    // intact. Each goal is the block after the last one, to keep the branch together on the
    // device.
    for (; taken < count; ++taken) {
        blocks[taken] = tree_block_new(h, inode, goal, flags, &err);
        if (err)
            break;
        goal = blocks[taken] + 1;
    }
    block_buffer* b = nullptr;
    u32 next = count;
    u64 newblock = 0;
    // Drops the moved entries from the old node by lowering its count, without erasing them. When
    // nothing moved, the node is left out of the journal.
    auto move_out = [&](e4_ext_path* level, u32 moved) -> int {
        if (!moved)
            return 0;
        if (int e = e4_ext_write_access(h, inode, level))
            return e;
        level->header->entries = u16(level->header->entries - moved);
        return e4_ext_level_dirty(h, inode, level);
    };
    if (!err) {
        // The new leaf.
        newblock = blocks[--next];
        b = node_new(h, inode, newblock, 0, &err);
    }
    // The border above was read on the assumption that the leaf is full; with fewer entries, the
    // slot right of the path's extent could lie outside the valid ones.
    if (!err && leh->entries != leh->max_entries) {
        E4_INODE_ERROR(inode, 0, "splitting a leaf that is not full: %u of %u", leh->entries, leh->max_entries);
        err = -eio;
    }
    if (!err) {
        auto* nh = static_cast<e4_extent_header*>(buffer_address(b));
        // Counts the entries strictly right of the path's extent. In a full leaf of 340 with the
        // path on the 100th, 240 move and 100 stay; on the last entry nothing moves and the new
        // leaf starts empty.
        u32 moved = u32(e4_ext_last_leaf(leh) - leaf->ext);
        memcpy(e4_ext_first_leaf(nh), leaf->ext + 1, moved * sizeof(e4_extent_leaf));
        nh->entries = u16(moved);
        // The copy is given to the journal before the old leaf is shortened, so a failure here
        // leaves the old leaf complete.
        err = E4_JNL_DIRTY_METADATA(h, inode, b);
        if (!err)
            err = move_out(leaf, moved);
    }
    if (b)
        buffer_release(b);
    b = nullptr;
    // The index nodes between, bottom up.
    for (u32 i = depth - 1; !err && i > at; --i) {
        e4_ext_path* level = &path[i];
        u64 child = newblock;
        newblock = blocks[--next];
        b = node_new(h, inode, newblock, u16(depth - i), &err);
        if (!b)
            break;
        auto* nh = static_cast<e4_extent_header*>(buffer_address(b));
        e4_extent_header* oh = level->header;
        if (oh->entries != oh->max_entries) {
            E4_INODE_ERROR(inode, 0, "splitting an index node that is not full: %u of %u", oh->entries,
                           oh->max_entries);
            err = -eio;
        } else {
            e4_extent_index* fx = e4_ext_first_index(nh);
            // The first entry leads down to the node just built, under the same border key at each
            // level, since that is the smallest key of the whole new branch. The old node's
            // entries right of the path follow it, so the new node has at least one entry.
            fx->first_block = border;
            e4_ext_child_set(fx, child);
            u32 moved = u32(e4_ext_last_index(oh) - level->idx);
            memcpy(fx + 1, level->idx + 1, moved * sizeof(e4_extent_index));
            nh->entries = u16(1 + moved);
            err = E4_JNL_DIRTY_METADATA(h, inode, b);
            if (!err)
                err = move_out(level, moved);
        }
        buffer_release(b);
        b = nullptr;
    }
    // Until this entry exists, no index in the old tree points at the new branch; it goes in last,
    // once all nodes below are filled.
    if (!err)
        err = index_insert(h, inode, &path[at], border, newblock);
    if (!err)
        err = e4_ext_index_correct(h, inode, path);
    if (err) {
        // Counts to taken, not count: after a failed allocation the remaining slots hold no block
        // of ours.
        for (u32 i = 0; i < taken; ++i)
            tree_block_free(h, inode, blocks[i]);
    }
    return err;
}

// Expects a path searched for newext's first block. On success the path has been searched again
// and shows the extent that now holds that block; after an error its pointers may be out of date,
// and a caller that goes on must search again, as e4_ext_split_at does.
int e4_ext_insert(journal2_handle* h, inode_record* inode, e4_ext_path* path, e4_extent_leaf* newext, u32 flags) {
    u32 len = e4_ext_length(newext);
    if (len == 0) {
        E4_INODE_ERROR(inode, 0, "inserting a zero-length extent at %u", newext->first_block);
        return -eio;
    }
    u32 depth = path[0].depth;
    e4_ext_path* leaf = &path[depth];
    if (!leaf->header) {
        E4_INODE_ERROR(inode, 0, "path without a leaf at depth %u", depth);
        return -eio;
    }
    u32 first = newext->first_block;
    e4_ext_path* other = nullptr;
    e4_ext_path* target = path;
    e4_extent_leaf* nearex = nullptr;
    int err = 0;
    e4_extent_leaf* ex = leaf->ext;
    // Growing the extent on the left needs no new entry, so a full leaf does not matter here. With
    // e4_get_io_prepare the pieces must stay apart, because the completion later converts exactly
    // that range.
    if (ex && !(flags & e4_get_io_prepare) && e4_ext_mergeable(inode, ex, newext)) {
        if ((err = e4_ext_write_access(h, inode, leaf)))
            goto out;
        e4_ext_length_set(ex, e4_ext_length(ex) + len, e4_ext_is_unwritten(ex));
        nearex = ex;
        goto merge;
    }
    if (leaf->header->entries >= leaf->header->max_entries) {
        // Appending past a full leaf: the following leaf may have room.
        u32 next = e4_ext_last_leaf(leaf->header)->first_block < first ? next_leaf_block(path) : e4_ext_no_block;
        if (next != e4_ext_no_block) {
            other = e4_ext_find_path(inode, next, nullptr);
            if (is_err(other)) {
                err = int(ptr_err(other));
                // The error pointer is dropped so that the cleanup at the end does not try to free
                // it as a path.
                other = nullptr;
                goto out;
            }
            e4_extent_header* oh = other[other[0].depth].header;
            // If the following leaf is full too, target stays on the caller's path and room is
            // made there instead.
            if (oh->entries < oh->max_entries)
                target = other;
        }
        if (target == path) {
            if ((err = room_create(h, inode, flags, path, newext)))
                goto out;
        }
    }
    {
        // Looked up again through target: room_create may have deepened the tree and searched the
        // path anew, so the leaf taken at the start may be the wrong level.
        e4_ext_path* tl = &target[target[0].depth];
        e4_extent_header* eh = tl->header;
        if ((err = e4_ext_write_access(h, inode, tl)))
            goto out;
        e4_extent_leaf* begin = e4_ext_first_leaf(eh);
        if (!tl->ext || eh->entries == 0)
            nearex = begin;
        else if (first > tl->ext->first_block)
            nearex = tl->ext + 1;
        else
            nearex = tl->ext;
        // Opens a gap of one entry. There is a free slot on each way here: the leaf was not full,
        // the following leaf had room, or room_create succeeded.
        memmove(nearex + 1, nearex, size_t(begin + eh->entries - nearex) * sizeof(*nearex));
        eh->entries++;
        nearex->first_block = first;
        // The length is copied as stored, so the unwritten mark it carries comes along.
        nearex->length = newext->length;
        e4_ext_start_set(nearex, e4_ext_start(newext));
        tl->ext = nearex;
    }
merge:
    if (!(flags & e4_get_io_prepare))
        e4_ext_merge(h, inode, target, nearex);
    {
        // A merge into the left neighbour keeps that one's key; only a new first entry
        // changes the keys above.
        e4_ext_path* tl = &target[target[0].depth];
        // A merge to the left can leave nearex behind the last entry: two entries joined into one
        // leave it on the second, now unused slot. The path is then set to the last valid entry.
        tl->ext = nearex < e4_ext_first_leaf(tl->header) + tl->header->entries ? nearex
                                                                             : e4_ext_last_leaf(tl->header);
        if ((err = e4_ext_index_correct(h, inode, target)))
            goto out;
        err = e4_ext_level_dirty(h, inode, tl);
    }
out:
    if (other)
        e4_ext_path_free(other);
    // Done on failure as well, since the tree may have changed before the error and a cached range
    // or hole could then be wrong.
    e4_ext_cache_clear(inode);
    if (!err)
        err = research(inode, first, path);
    return err;
}

}  // namespace kern
