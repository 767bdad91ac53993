// Removing a logical range from an extent tree and freeing its blocks. The tree is walked
// depth first from the right, so a node emptied on the way down is freed on the way back up;
// each leaf is trimmed from its last extent backwards. When the range ends inside an extent
// the extent is split first, so every extent the walk meets lies wholly inside or outside.
//
//   [ keep | remove ........ e ] [e + 1 keep ]   <- split at e + 1, then the tail goes
//
// Credits run out on long removals: the handle is restarted (the tree as left is a valid
// tree, and the inode sits on the orphan list with its new size) and the walk starts again.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_trace.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/alloc/e4_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr int restart_needed = -eagain;

u32 cluster_bits(inode_record* inode) { return e4_sb(inode->sb)->cluster_bits; }
u32 cluster_ratio(inode_record* inode) { return e4_sb(inode->sb)->cluster_ratio; }
u64 cluster_of(inode_record* inode, u64 block) { return block >> cluster_bits(inode); }

u32 data_free_flags(inode_record* inode) {
    u32 flags = e4_free_forget;
    if (mode_is_dir(inode->mode) || mode_is_link(inode->mode))
        flags |= e4_free_metadata;
    return flags;
}

// Frees one whole cluster (a block where clusters are blocks).
void cluster_free(journal2_handle* h, inode_record* inode, u64 cluster) {
    e4_env_blocks_free(h, inode, cluster << cluster_bits(inode), cluster_ratio(inode), data_free_flags(inode));
}

// The removal's state: the range, and the cluster at the start of a removed range that may
// still be shared with data to its left (0: none).
struct removal {
    u32 first, last;
    u64 partial;
    u64 keep;  // the cluster the data right of the range starts in: never freed (~0: none)
};

// The physical cluster holding the file's first mapped block after `last`, which may share
// the range's last cluster; ~0 when clusters are blocks or nothing follows.
u64 right_cluster(inode_record* inode, u32 last) {
    if (cluster_ratio(inode) == 1 || last >= e4_ext_remove_to_end)
        return ~0ull;
    e4_ext_path* p = e4_ext_find_path(inode, last + 1, nullptr);
    if (is_err(p))
        return ~0ull;
    u64 keep = ~0ull;
    e4_extent_leaf* ex = p[p[0].depth].ext;
    if (ex && u64(last) + 1 < u64(ex->first_block) + e4_ext_length(ex)) {
        u32 at = ex->first_block > last ? ex->first_block : last + 1;
        keep = cluster_of(inode, e4_ext_start(ex) + (at - ex->first_block));
    } else if (u32 next = e4_ext_after_path_block(p); next != e4_ext_no_block) {
        e4_ext_path_free(p);
        p = e4_ext_find_path(inode, next, nullptr);
        if (is_err(p))
            return ~0ull;
        ex = p[p[0].depth].ext;
        if (ex && ex->first_block == next)
            keep = cluster_of(inode, e4_ext_start(ex));
    }
    e4_ext_path_free(p);
    return keep;
}

// Frees blocks [a, b] of extent `ex`: its tail, or its head. Anything else is not a request
// this walk makes. 0, or the error of a free refused (the extent is then left as it is).
int extent_blocks_free(journal2_handle* h, inode_record* inode, e4_extent_leaf* ex, u32 a, u32 b, removal* r) {
    tracepoint_fire(tracepoint_e4_ev_extent_blocks_remove, static_cast<const inode_record*>(inode),
                    static_cast<const e4_extent_leaf*>(ex), a, b, r->partial);
    u32 first = ex->first_block, len = e4_ext_length(ex);
    u64 start = e4_ext_start(ex);
    u32 last = first + len - 1;
    u32 ratio = cluster_ratio(inode);
    if (r->partial && r->partial != cluster_of(inode, start + len - 1)) {
        cluster_free(h, inode, r->partial);
        r->partial = 0;
    }
    if (b == last) {
        u32 count = first + len - a;
        u64 from = start + len - count;
        u64 free_from = from, free_count = count;
        if (ratio > 1 && (from & (ratio - 1))) {
            // The first cluster may still hold the data before `from`: it waits.
            u64 next = (from | (ratio - 1)) + 1;
            u64 skip = next - from < count ? next - from : count;
            free_from += skip;
            free_count -= skip;
        }
        u32 keep_last = cluster_of(inode, start + len - 1) == r->keep ? e4_free_keep_last_cluster : 0;
        if (free_count)
            if (int err = e4_env_blocks_free(h, inode, free_from, u32(free_count), data_free_flags(inode) | keep_last))
                return err;
        r->partial = (ratio > 1 && (from & (ratio - 1)) && a == first && cluster_of(inode, from) != r->keep)
                         ? cluster_of(inode, from)
                         : 0;
    } else if (a == first) {
        // b is inside the extent: the blocks a..b, both ends included; the rest of the
        // extent keeps the cluster it shares with them.
        return e4_env_blocks_free(h, inode, start, b - a + 1, data_free_flags(inode) | e4_free_keep_last_cluster);
    } else {
        e4_env_warning(inode, "e4_ext_range_remove", "strange request: removal(2) %u-%u from %u:%u", a, b, first,
                       len);
    }
    return 0;
}

// Makes sure the handle holds `credits`; a refused extension restarts it and asks the walk
// to start again.
int credits_ensure(journal2_handle* h, inode_record* inode, s32 credits) {
    if (!e4_env_real_handle(h) || e4_env_handle_credits(h) >= credits)
        return 0;
    if (e4_env_handle_extend(h, credits) == 0)
        return 0;
    int err = e4_inode_mark_dirty(h, inode);
    if (!err)
        err = e4_truncate_restart(h, inode, credits);
    return err ? err : restart_needed;
}

int leaf_remove(journal2_handle* h, inode_record* inode, e4_ext_path* path, removal* r) {
    u32 depth = path[0].depth;
    e4_ext_path* leaf = &path[depth];
    e4_extent_header* eh = leaf->header;
    if (!eh) {
        e4_env_inode_error(inode, "e4_ext_range_remove", leaf->block, "leaf without header");
        return -eio;
    }
    u32 per_group = e4_sb(inode->sb)->blocks_per_group;
    e4_extent_leaf* first_ext = e4_ext_first_leaf(eh);
    e4_extent_leaf* ex = first_ext + eh->entries - 1;
    // An empty leaf has no last extent to show.
    tracepoint_fire(tracepoint_e4_ev_extent_leaf_remove, static_cast<const inode_record*>(inode), r->first,
                    static_cast<const e4_extent_leaf*>(eh->entries ? ex : nullptr), r->partial);
    bool first_touched = false;
    while (eh->entries && ex >= first_ext && u64(ex->first_block) + e4_ext_length(ex) > r->first) {
        u32 efirst = ex->first_block, len = e4_ext_length(ex);
        u32 elast = efirst + len - 1;
        bool unwritten = e4_ext_is_unwritten(ex);
        leaf->ext = ex;
        // Only extents that start past the range stay: one starting at its last block goes.
        if (efirst > r->last) {
            --ex;
            continue;
        }
        u32 a = efirst > r->first ? efirst : r->first;
        u32 b = elast < r->last ? elast : r->last;
        if (b != elast) {
            e4_env_inode_error(inode, "e4_ext_range_remove", 0, "can not handle truncate %u:%u on extent %u:%u",
                               r->first, r->last, efirst, elast);
            return -eio;
        }
        u32 keep = a > efirst ? a - efirst : 0;
        s32 credits = 7 + 2 * s32(len / per_group);
        if (ex == first_ext)
            credits += s32(depth) + 1;
        if (int err = credits_ensure(h, inode, credits))
            return err;
        if (int err = e4_ext_write_access(h, inode, leaf))
            return err;
        if (int err = extent_blocks_free(h, inode, ex, a, b, r))
            return err;
        if (keep == 0)
            e4_ext_start_set(ex, 0);
        e4_ext_length_set(ex, keep, unwritten && keep > 0);
        if (keep == 0) {
            if (r->last != e4_ext_remove_to_end) {
                e4_extent_leaf* end = first_ext + eh->entries;
                memmove(ex, ex + 1, (end - (ex + 1)) * sizeof *ex);
                memset(end - 1, 0, sizeof *ex);
            }
            --eh->entries;
        } else {
            r->partial = 0;
        }
        if (ex == first_ext)
            first_touched = true;
        if (int err = e4_ext_level_dirty(h, inode, leaf))
            return err;
        --ex;
    }
    if (first_touched && eh->entries) {
        leaf->ext = first_ext;
        if (int err = e4_ext_index_correct(h, inode, path))
            return err;
    }
    // The pending cluster is free for good once what is left of the leaf no longer ends in it.
    if (r->partial && eh->entries && ex >= first_ext) {
        if (cluster_of(inode, e4_ext_start(ex) + e4_ext_length(ex) - 1) != r->partial) {
            cluster_free(h, inode, r->partial);
            r->partial = 0;
        }
    }
    if (eh->entries == 0 && leaf->buffer)
        return e4_ext_index_remove(h, inode, path, depth - 1);
    return 0;
}

// A node below the index entry of path level `level`, checked (once per read) for `depth`.
block_buffer* node_read(inode_record* inode, const e4_ext_path* path, u32 level, u64 block, u32 depth, int* err) {
    e4_fs_geometry geo = e4_env_geometry(inode);
    block_buffer* b = buffer_get(geo.device, block, geo.block_size);
    *err = -eio;
    if (!b)
        return nullptr;
    bool fresh = false;
    if (!bb_test(b, bb_up_to_date)) {
        buffer_lock(b);
        if (buffer_read_submit_wait(b)) {
            buffer_release(b);
            e4_env_inode_error(inode, "e4_ext_range_remove", block, "extent node unreadable");
            return nullptr;
        }
        fresh = true;
    }
    if (fresh || !e4_ext_buffer_verified(b)) {
        // The index levels' block fields count entries during the walk: the path's blocks
        // come from their buffers.
        u64 nodes[e4_ext_path_levels];
        u32 n = e4_ext_path_nodes(path, level, block, nodes);
        if (e4_ext_header_check(inode, static_cast<e4_extent_header*>(buffer_address(b)), depth, nodes, n)) {
            buffer_release(b);
            return nullptr;
        }
        e4_ext_buffer_verified_set(b);
    }
    *err = 0;
    return b;
}

e4_ext_path* path_new() {
    return static_cast<e4_ext_path*>(sized_alloc(sizeof(e4_ext_path) * e4_ext_path_levels, alloc_kernel | alloc_zero));
}

}  // namespace

int e4_ext_index_remove(journal2_handle* h, inode_record* inode, e4_ext_path* path, u32 level) {
    e4_ext_path* parent = &path[level];
    e4_extent_header* ph = parent->header;
    if (!ph || ph->entries == 0 || !parent->idx) {
        e4_env_inode_error(inode, "e4_ext_index_remove", parent->block, "removing an index entry of an empty node");
        return -eio;
    }
    u64 child = e4_ext_child(parent->idx);
    tracepoint_fire(tracepoint_e4_ev_extent_index_remove, static_cast<const inode_record*>(inode), child);
    if (int err = e4_ext_write_access(h, inode, parent))
        return err;
    e4_extent_index* first = e4_ext_first_index(ph);
    e4_extent_index* end = first + ph->entries;
    bool was_first = parent->idx == first;
    memmove(parent->idx, parent->idx + 1, (end - (parent->idx + 1)) * sizeof *parent->idx);
    memset(end - 1, 0, sizeof *first);
    --ph->entries;
    if (int err = e4_ext_level_dirty(h, inode, parent))
        return err;
    e4_env_blocks_free(h, inode, child, 1, e4_free_metadata | e4_free_forget);
    // A node whose first key changed carries it up while it is the first of its parent.
    while (was_first && ph->entries && level > 0) {
        e4_ext_path* up = &path[level - 1];
        if (int err = e4_ext_write_access(h, inode, up))
            return err;
        up->idx->first_block = e4_ext_first_index(ph)->first_block;
        if (int err = e4_ext_level_dirty(h, inode, up))
            return err;
        was_first = up->idx == e4_ext_first_index(up->header);
        ph = up->header;
        --level;
    }
    return 0;
}

int e4_ext_range_remove(inode_record* inode, u32 first, u32 last) {
    e4_inode_mem* ei = e4_i(inode);
    u32 depth = e4_ext_tree_depth(ei->block_map);
    journal2_handle* h = e4_env_handle_start(inode, s32(depth) + 1);
    if (is_err(h))
        return int(ptr_err(h));
    removal r{first, last, 0, right_cluster(inode, last)};
    int err;
again:
    e4_ext_cache_clear(inode);
    err = 0;
    depth = e4_ext_tree_depth(ei->block_map);
    tracepoint_fire(tracepoint_e4_ev_extent_space_remove, static_cast<const inode_record*>(inode), first, s32(depth));
    e4_ext_path* path = nullptr;
    s32 i = 0;
    if (last < e4_ext_remove_to_end) {
        // The walk starts at the leaf holding the range's end, split there when an extent
        // runs past it.
        path = e4_ext_find_path(inode, last, nullptr);
        if (is_err(path)) {
            err = int(ptr_err(path));
            path = nullptr;
            goto out;
        }
        depth = path[0].depth;
        e4_extent_leaf* ex = path[depth].ext;
        if (ex && last >= ex->first_block && u64(last) + 1 < u64(ex->first_block) + e4_ext_length(ex)) {
            u32 split = e4_ext_is_unwritten(ex) ? e4_split_first_unwritten | e4_split_second_unwritten : 0;
            err = e4_ext_split_at(h, inode, path, last + 1, split, e4_get_io_prepare | e4_get_punch);
            if (err)
                goto out;
            e4_ext_path_release(path);
            if (is_err(e4_ext_find_path(inode, last, path))) {
                err = -eio;
                goto out;
            }
            depth = path[0].depth;
        }
        // Every index level counts as entered once, so the walk goes on to its left.
        for (u32 k = 0; k < depth; ++k)
            path[k].block = path[k].header->entries + 1;
        i = s32(depth);
    } else {
        path = path_new();
        if (!path) {
            err = -enomem;
            goto out;
        }
        path[0].header = e4_ext_root_header(ei->block_map);
        path[0].depth = u16(depth);
        if (e4_ext_inode_check(inode)) {
            err = -eio;
            goto out;
        }
    }
    while (i >= 0 && err == 0) {
        if (u32(i) == depth) {
            err = leaf_remove(h, inode, path, &r);
            if (path[i].buffer) {
                buffer_release(path[i].buffer);
                path[i].buffer = nullptr;
            }
            --i;
            continue;
        }
        e4_ext_path* p = &path[i];
        e4_extent_header* hdr = p->header;
        if (!p->idx) {
            p->idx = hdr->entries ? e4_ext_first_index(hdr) + hdr->entries - 1 : nullptr;
            p->block = hdr->entries + 1;
        } else {
            --p->idx;
        }
        bool more = p->idx && p->idx >= e4_ext_first_index(hdr) && hdr->entries != p->block;
        if (more) {
            if (u32(i) + 1 > depth) {
                e4_env_warning(inode, "e4_ext_range_remove", "level %d past the depth %u", i + 1, depth);
                err = -eio;
                break;
            }
            block_buffer* b = node_read(inode, path, u32(i), e4_ext_child(p->idx), depth - u32(i) - 1, &err);
            if (!b)
                break;
            e4_ext_path* c = &path[i + 1];
            *c = {};
            c->buffer = b;
            c->header = static_cast<e4_extent_header*>(buffer_address(b));
            c->depth = u16(depth - u32(i) - 1);
            c->block = e4_ext_child(p->idx);
            p->block = hdr->entries;
            ++i;
        } else {
            if (hdr->entries == 0 && i > 0)
                err = e4_ext_index_remove(h, inode, path, u32(i) - 1);
            if (i > 0 && p->buffer) {
                buffer_release(p->buffer);
                p->buffer = nullptr;
            }
            --i;
        }
    }
    tracepoint_fire(tracepoint_e4_ev_extent_space_removed, static_cast<const inode_record*>(inode), first, s32(depth),
                    u32(r.partial), u16(e4_ext_root_header(ei->block_map)->entries));
    if (err == 0) {
        e4_extent_header* root = e4_ext_root_header(ei->block_map);
        if (r.partial && root->entries == 0) {
            cluster_free(h, inode, r.partial);
            r.partial = 0;
        }
        if (root->entries == 0) {
            // An empty tree is a depth-0 root again.
            err = e4_ext_write_access(h, inode, &path[0]);
            if (!err) {
                root->depth = 0;
                root->max_entries = ext_extent_root_entries;
                err = e4_ext_level_dirty(h, inode, &path[0]);
            }
        }
    }
out:
    if (path) {
        for (u32 k = 1; k < e4_ext_path_levels; ++k)
            if (path[k].buffer) {
                buffer_release(path[k].buffer);
                path[k].buffer = nullptr;
            }
        object_free(path);
    }
    if (err == restart_needed)
        goto again;
    int dirty = e4_inode_mark_dirty(h, inode);
    int stop = e4_env_handle_stop(h, "e4_ext_range_remove");
    if (!err)
        err = dirty ? dirty : stop;
    return err;
}

}  // namespace kern
