// Mapping logical blocks of an extent file: lookups, allocation for holes, and the life of
// unwritten extents (split around each write, converted when it completes, zeroed out when
// splitting would cost more than writing). No extent is marked initialised before the zeroes
// that make it so are on the device.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/mount/e4_error.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_trace.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_io.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_zero.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u64 max_logical = 1ull << 32;
// Zeroing this many blocks is cheaper than another extent entry (twice that for a whole
// extent, which saves two).
constexpr u32 zeroout_max = 7;

int research(inode_record* inode, u32 block, e4_ext_path* path) {
    e4_ext_path_release(path);
    e4_ext_path* p = e4_ext_find_path(inode, block, path);
    return is_err(p) ? int(ptr_err(p)) : 0;
}

e4_extent_leaf* leaf_ext(e4_ext_path* path) { return path[path[0].depth].ext; }
e4_ext_path* leaf_level(e4_ext_path* path) { return &path[path[0].depth]; }

// The file's last block for the zero-out rule: zeroes may only go where a later read of the
// file sees them as data (not past the size, where the blocks must keep reading as zeroes).
u64 eof_block(inode_record* inode, e4_map_request* map) {
    u32 bits = inode->sb->block_bits;
    u64 size_blocks = (u64(inode_size_read(inode)) + inode->sb->block_size - 1) >> bits;
    u64 end = u64(map->logical) + map->length;
    return size_blocks > end ? size_blocks : end;
}

int zero_run(inode_record* inode, u32 first, u64 start, u32 length) {
    e4_extent_leaf e{};
    e.first_block = first;
    e4_ext_start_set(&e, start);
    e.length = u16(length);
    return e4_ext_zero_fill(inode, &e);
}

void tid_update(journal2_handle* h, inode_record* inode, bool data) {
    e4_inode_mem* ei = e4_i(inode);
    ei->sync_tid = e4_env_handle_tid(h, ei->sync_tid);
    if (data)
        ei->datasync_tid = ei->sync_tid;
}

// A write into unwritten extent E = [b, b + L) for the request [m, m + n): the blocks that
// are now initialised from m on, or an error.
int convert_to_initialized(journal2_handle* h, inode_record* inode, e4_map_request* map, e4_ext_path* path) {
    e4_ext_path* leaf = leaf_level(path);
    e4_extent_header* eh = leaf->header;
    e4_extent_leaf* ex = leaf->ext;
    tracepoint_fire(tracepoint_e4_ev_unwritten_convert, static_cast<const inode_record*>(inode),
                    static_cast<const e4_map_request*>(map), static_cast<const e4_extent_leaf*>(ex));
    u32 b = ex->first_block, L = e4_ext_length(ex), m = map->logical;
    u64 p = e4_ext_start(ex);
    u32 available = L - (m - b);
    u32 n = map->length < available ? map->length : available;
    bool zeroout = u64(b) + L <= eof_block(inode, map);
    // Writing the head of E next to an initialised neighbour: the neighbour takes the blocks.
    if (m == b && n < L && ex > e4_ext_first_leaf(eh)) {
        e4_extent_leaf* prev = ex - 1;
        u32 pl = e4_ext_length(prev);
        if (!e4_ext_is_unwritten(prev) && u64(prev->first_block) + pl == b && e4_ext_start(prev) + pl == p &&
            pl < e4_ext_init_max - n) {
            tracepoint_fire(tracepoint_e4_ev_unwritten_convert_fast, static_cast<const inode_record*>(inode),
                            static_cast<const e4_map_request*>(map), static_cast<const e4_extent_leaf*>(ex),
                            static_cast<const e4_extent_leaf*>(prev));
            if (int e = e4_ext_write_access(h, inode, leaf))
                return e;
            prev->length = u16(pl + n);
            ex->first_block = b + n;
            e4_ext_start_set(ex, p + n);
            e4_ext_length_set(ex, L - n, true);
            leaf->ext = prev;
            if (int e = e4_ext_level_dirty(h, inode, leaf))
                return e;
            e4_ext_cache_clear(inode);
            return int(n);
        }
    }
    if (L <= 2 * zeroout_max && zeroout) {
        if (int e = e4_ext_zero_fill(inode, ex))
            return e;
        if (int e = e4_ext_write_access(h, inode, leaf))
            return e;
        e4_ext_mark_initialized(ex);
        e4_ext_merge(h, inode, path, ex);
        if (int e = e4_ext_level_dirty(h, inode, leaf))
            return e;
        e4_ext_cache_clear(inode);
        return int(available);
    }
    e4_map_request split{0, m, n, 0};
    u32 result = n;
    if (available > n && zeroout) {
        if (available <= zeroout_max) {
            if (int e = zero_run(inode, m + n, p + (m + n - b), available - n))
                return e;
            split.length = available;
            result = available;
        } else if ((m - b) + n < zeroout_max) {
            if (m > b)
                if (int e = zero_run(inode, b, p, m - b))
                    return e;
            split.logical = b;
            split.length = (m - b) + n;
        }
    }
    int r = e4_ext_split_range(h, inode, path, &split, zeroout ? e4_split_zeroout_ok : 0, 0);
    return r < 0 ? r : int(result);
}

// Completed I/O into [m, m + n) of an unwritten extent: that range becomes initialised.
int convert_after_io(journal2_handle* h, inode_record* inode, e4_map_request* map, e4_ext_path* path, u32 flags) {
    e4_extent_leaf* ex = leaf_ext(path);
    u32 available = e4_ext_length(ex) - (map->logical - ex->first_block);
    if (map->length > available)
        map->length = available;
    if (ex->first_block != map->logical || e4_ext_length(ex) != map->length) {
        int r = e4_ext_split_unwritten(h, inode, map, path, flags | e4_get_convert);
        if (r < 0)
            return r;
        if (int e = research(inode, map->logical, path))
            return e;
        ex = leaf_ext(path);
        if (!ex || ex->first_block != map->logical) {
            E4_INODE_ERROR(inode, 0, "unwritten range at %u not found after its split", map->logical);
            return -eio;
        }
    }
    e4_ext_path* leaf = leaf_level(path);
    if (int e = e4_ext_write_access(h, inode, leaf))
        return e;
    u32 len = e4_ext_length(ex);
    e4_ext_mark_initialized(ex);
    e4_ext_merge(h, inode, path, ex);
    if (int e = e4_ext_level_dirty(h, inode, leaf))
        return e;
    e4_ext_cache_clear(inode);
    return int(len);
}

}  // namespace

int e4_ext_zero_fill(inode_record* inode, const e4_extent_leaf* ext) {
    e4_fs_geometry geo = e4_env_geometry(inode);
    u64 per_block = geo.block_size / 512;
    return block_zero_range(geo.device, e4_ext_start(ext) * per_block, u64(e4_ext_length(ext)) * per_block);
}

int e4_eof_flag_clear(journal2_handle* h, inode_record* inode, u32 block, e4_ext_path* path, u32 length) {
    e4_inode_mem* ei = e4_i(inode);
    if (!(ei->flags & e4_iflag_eof_blocks))
        return 0;
    u32 depth = path[0].depth;
    e4_extent_header* eh = path[depth].header;
    if (eh->entries) {
        // Only a range reaching the end of the file's last extent ends the blocks past it.
        for (s32 i = s32(depth) - 1; i >= 0; --i)
            if (path[i].idx != e4_ext_last_index(path[i].header))
                return 0;
        e4_extent_leaf* last = e4_ext_last_leaf(eh);
        if (u64(block) + length < u64(last->first_block) + e4_ext_length(last))
            return 0;
    }
    ei->flags &= ~e4_iflag_eof_blocks;
    return e4_inode_mark_dirty(h, inode);
}

int e4_ext_split_at(journal2_handle* h, inode_record* inode, e4_ext_path* path, u32 s, u32 split_flags,
                    u32 flags) {
    KERN_ASSERT(!((split_flags & e4_split_first_valid) && (split_flags & e4_split_second_valid)));
    e4_ext_path* leaf = leaf_level(path);
    e4_extent_leaf* ex = leaf->ext;
    if (!ex) {
        E4_INODE_ERROR(inode, 0, "no extent to split at %u", s);
        return -eio;
    }
    u32 b = ex->first_block, L = e4_ext_length(ex);
    u64 p = e4_ext_start(ex);
    bool was_unwritten = e4_ext_is_unwritten(ex);
    if (s < b || u64(s) >= u64(b) + L) {
        E4_INODE_ERROR(inode, 0, "split at %u outside the extent [%u, +%u)", s, b, L);
        return -eio;
    }
    if (int e = e4_ext_write_access(h, inode, leaf))
        return e;
    e4_ext_cache_clear(inode);
    if (s == b) {
        e4_ext_length_set(ex, L, split_flags & e4_split_second_unwritten);
        if (!(flags & e4_get_io_prepare))
            e4_ext_merge(h, inode, path, ex);
        if (int e = e4_ext_level_dirty(h, inode, leaf))
            return e;
        return research(inode, s, path);
    }
    e4_ext_length_set(ex, s - b, split_flags & e4_split_first_unwritten);
    if (int e = e4_ext_level_dirty(h, inode, leaf))
        return e;
    e4_extent_leaf second{};
    second.first_block = s;
    e4_ext_start_set(&second, p + (s - b));
    e4_ext_length_set(&second, b + L - s, split_flags & e4_split_second_unwritten);
    int err = e4_ext_insert(h, inode, path, &second, flags);
    if (!err)
        return 0;
    // The first part still carries its shortened length: find it again.
    int e = research(inode, b, path);
    if (e)
        return e;
    ex = leaf_ext(path);
    if (!ex || ex->first_block != b) {
        E4_INODE_ERROR(inode, 0, "split extent at %u lost", b);
        return -eio;
    }
    leaf = leaf_level(path);
    if (err == -enospc && (split_flags & e4_split_zeroout_ok)) {
        // No room for a second entry: zeroes make the whole extent one initialised run.
        if (split_flags & e4_split_first_valid)
            e = zero_run(inode, s, p + (s - b), b + L - s);
        else if (split_flags & e4_split_second_valid)
            e = zero_run(inode, b, p, s - b);
        else
            e = zero_run(inode, b, p, L);
        if (e)
            goto restore;
        if ((e = e4_ext_write_access(h, inode, leaf)))
            return e;
        e4_ext_length_set(ex, L, false);
        e4_ext_merge(h, inode, path, ex);
        if ((e = e4_ext_level_dirty(h, inode, leaf)))
            return e;
        e4_ext_cache_clear(inode);
        return research(inode, s, path);
    }
    e = err;
restore:
    if (int w = e4_ext_write_access(h, inode, leaf))
        return w;
    e4_ext_length_set(ex, L, was_unwritten);
    e4_ext_level_dirty(h, inode, leaf);
    e4_ext_cache_clear(inode);
    return e;
}

int e4_ext_split_range(journal2_handle* h, inode_record* inode, e4_ext_path* path, e4_map_request* map,
                       u32 split_flags, u32 flags) {
    e4_extent_leaf* ex = leaf_ext(path);
    if (!ex) {
        E4_INODE_ERROR(inode, 0, "no extent for the range at %u", map->logical);
        return -eio;
    }
    u32 b = ex->first_block, L = e4_ext_length(ex);
    u64 end = u64(map->logical) + map->length;
    if (end < u64(b) + L) {
        u32 f = split_flags & e4_split_zeroout_ok;
        if (e4_ext_is_unwritten(ex))
            f |= e4_split_first_unwritten | e4_split_second_unwritten;
        if (split_flags & e4_split_second_valid)
            f |= e4_split_first_valid;
        if (int e = e4_ext_split_at(h, inode, path, u32(end), f, flags | e4_get_io_prepare))
            return e;
    }
    if (int e = research(inode, map->logical, path))
        return e;
    ex = leaf_ext(path);
    if (!ex) {
        E4_INODE_ERROR(inode, 0, "no extent for the range at %u after its split", map->logical);
        return -eio;
    }
    if (map->logical >= ex->first_block) {
        u32 f = split_flags & (e4_split_zeroout_ok | e4_split_second_valid);
        if (e4_ext_is_unwritten(ex))
            f |= e4_split_first_unwritten;
        if (split_flags & e4_split_second_unwritten)
            f |= e4_split_second_unwritten;
        if (int e = e4_ext_split_at(h, inode, path, map->logical, f, flags))
            return e;
    }
    return int(map->length);
}

int e4_ext_split_unwritten(journal2_handle* h, inode_record* inode, e4_map_request* map, e4_ext_path* path,
                           u32 flags) {
    e4_extent_leaf* ex = leaf_ext(path);
    u32 split = e4_split_second_unwritten;
    if (u64(ex->first_block) + e4_ext_length(ex) <= eof_block(inode, map))
        split |= e4_split_zeroout_ok;
    if (flags & e4_get_convert)
        split |= e4_split_second_valid;
    return e4_ext_split_range(h, inode, path, map, split, flags | e4_get_io_prepare);
}

int e4_ext_unwritten_handle(journal2_handle* h, inode_record* inode, e4_map_request* map, e4_ext_path* path,
                            u32 flags, u32 allocated, u64 newblock) {
    tracepoint_fire(tracepoint_e4_ev_unwritten_handle, static_cast<const inode_record*>(inode),
                    static_cast<const e4_map_request*>(map), flags, allocated, newblock);
    int ret = 0;
    // Every split below works on this extent alone: a request running past its end would
    // otherwise be answered with blocks it does not hold.
    if (map->length > allocated)
        map->length = allocated;
    if (flags & e4_get_io_prepare) {
        ret = e4_ext_split_unwritten(h, inode, map, path, flags);
        // The completion converts what was written.
        e4_io_conversion_mark(inode, map);
    } else if (flags & e4_get_convert) {
        ret = convert_after_io(h, inode, map, path, flags);
        if (ret >= 0) {
            tid_update(h, inode, true);
            if (int e = e4_eof_flag_clear(h, inode, map->logical, path, map->length))
                ret = e;
        }
        e4_ext_path_free(path);
        if (ret > 0) {
            map->flags |= e4_map_mapped;
            map->physical = newblock;
            if (u32(ret) < map->length)
                map->length = u32(ret);
        }
        return ret;
    } else if (flags & e4_get_unwritten_ext) {
        // Preallocated again: nothing to convert.
        goto mapped;
    } else if (!(flags & e4_get_create)) {
        // Readers see zeroes: the blocks exist but are not mapped for reading.
        map->flags |= e4_map_unwritten;
        goto out;
    } else {
        ret = convert_to_initialized(h, inode, map, path);
        if (ret >= 0)
            tid_update(h, inode, true);
    }
    if (ret <= 0) {
        e4_ext_path_free(path);
        return ret;
    }
    map->flags |= e4_map_new;
    if (u32(ret) > map->length) {
        // Blocks zeroed beyond the request: any cached alias of them on the device is stale.
        e4_fs_geometry geo = e4_env_geometry(inode);
        for (u32 i = map->length; i < u32(ret); ++i)
            buffer_alias_unmap(geo.device, newblock + i);
        ret = int(map->length);
    }
    allocated = u32(ret);
mapped:
    map->flags |= e4_map_mapped;
    if (!(flags & e4_get_keep_size))
        if (int e = e4_eof_flag_clear(h, inode, map->logical, path, allocated)) {
            e4_ext_path_free(path);
            return e;
        }
out:
    if (allocated > map->length)
        allocated = map->length;
    map->physical = newblock;
    map->length = allocated;
    e4_ext_path_free(path);
    return int(allocated);
}

namespace {

// The mapped blocks nearest a hole at `b` (the path's search for it), for the allocator: the
// end of the extent before it, and the start of the next one, read from the following leaf
// when the path's extent ends its leaf. 0 or the error of that read.
int hole_neighbours(inode_record* inode, e4_ext_path* path, u32 b, u32 next, e4_env_neighbours* near) {
    *near = {};
    e4_ext_path* leaf = leaf_level(path);
    e4_extent_leaf* ex = leaf->ext;
    if (!ex)
        return 0;
    if (b < ex->first_block) {
        // Before the file's first extent: nothing to the left.
        near->right_logical = ex->first_block;
        near->right_physical = e4_ext_start(ex);
        return 0;
    }
    u32 len = e4_ext_length(ex);
    near->left_logical = ex->first_block + len - 1;
    near->left_physical = e4_ext_start(ex) + len - 1;
    if (next == e4_ext_no_block)
        return 0;
    if (ex != e4_ext_last_leaf(leaf->header)) {
        near->right_logical = ex[1].first_block;
        near->right_physical = e4_ext_start(ex + 1);
        return 0;
    }
    e4_ext_path* right = e4_ext_find_path(inode, next, nullptr);
    if (is_err(right))
        return int(ptr_err(right));
    if (e4_extent_leaf* r = leaf_ext(right); r && r->first_block >= next) {
        near->right_logical = r->first_block;
        near->right_physical = e4_ext_start(r);
    }
    e4_ext_path_free(right);
    return 0;
}

// Whether `block`'s cluster holds delayed blocks waiting for allocation (only where a
// cluster holds several blocks).
bool delayed_in_cluster(inode_record* inode, u32 block) {
    return e4_sb(inode->sb)->cluster_ratio > 1 && e4_delalloc_cluster_find(inode, block, 0);
}

// Whether the extent's first or last cluster is the request's: then the request's block lies
// in a cluster already allocated to the file, and is placed there (1) without a new one.
int cluster_reuse(superblock_record* sb, e4_map_request* map, const e4_extent_leaf* ext, const e4_ext_path* path) {
    e4_fs_info* fs = e4_sb(sb);
    u32 r = fs->cluster_ratio;
    if (r == 1 || !ext)
        return 0;  // one block per cluster: no neighbour's cluster holds the request's block
    u32 bits = fs->cluster_bits;
    u32 first = ext->first_block, len = e4_ext_length(ext);
    u32 last = first + len - 1;
    u32 offset = map->logical & (r - 1);
    u32 cluster = map->logical >> bits;
    u64 base;
    if (cluster == first >> bits)
        base = e4_ext_start(ext) & ~u64(r - 1);
    else if (cluster == last >> bits)
        base = (e4_ext_start(ext) + len - 1) & ~u64(r - 1);
    else
        return 0;
    u32 length = map->length < r - offset ? map->length : r - offset;
    if (map->logical < first) {
        if (map->logical + length > first)
            length = first - map->logical;
    } else {
        // Up to the next extent of the leaf, when it starts inside this cluster.
        const e4_extent_leaf* next = nullptr;
        if (path && path->header && ext < e4_ext_last_leaf(path->header))
            next = ext + 1;
        if (next && map->logical + length > next->first_block)
            length = next->first_block - map->logical;
    }
    if (!length)
        return 0;
    map->physical = base + offset;
    map->length = length;
    map->flags |= e4_map_from_cluster;
    return 1;
}

}  // namespace

int e4_cluster_reuse_neighbour(superblock_record* sb, e4_map_request* map, const e4_extent_leaf* ext,
                               const e4_ext_path* path) {
    int reused = cluster_reuse(sb, map, ext, path);
    tracepoint_fire(tracepoint_e4_ev_cluster_reuse, static_cast<const superblock_record*>(sb),
                    static_cast<const e4_map_request*>(map), s32(reused));
    return reused;
}

namespace {

int extent_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags) {
    {
        u32 first = 0, length = 0;
        u64 start = 0;
        bool cached = e4_ext_cache_find(inode, map->logical, &first, &length, &start);
        tracepoint_fire(tracepoint_e4_ev_extent_cache_lookup, static_cast<const inode_record*>(inode), map->logical,
                        s32(cached));
        if (cached) {
            if (start == 0) {
                if (!(flags & e4_get_create)) {
                    if (delayed_in_cluster(inode, map->logical))
                        map->flags |= e4_map_from_cluster;
                    return 0;
                }
            } else {
                u32 avail = u32(u64(first) + length - map->logical);
                map->physical = start + (map->logical - first);
                map->length = map->length < avail ? map->length : avail;
                map->flags |= e4_map_mapped;
                return int(map->length);
            }
        }
    }
    e4_ext_path* path = e4_ext_find_path(inode, map->logical, nullptr);
    if (is_err(path))
        return int(ptr_err(path));
    u32 depth = path[0].depth;
    e4_extent_leaf* ex = path[depth].ext;
    if (depth > 0 && !ex) {
        E4_INODE_ERROR(inode, 0, "bad extent address lblock: %u, depth: %u", map->logical, depth);
        e4_ext_path_free(path);
        return -eio;
    }
    if (ex) {
        u32 first = ex->first_block, len = e4_ext_length(ex);
        if (map->logical >= first && u64(map->logical) < u64(first) + len) {
            tracepoint_fire(tracepoint_e4_ev_extent_show, static_cast<const inode_record*>(inode),
                            static_cast<const e4_extent_leaf*>(ex));
            u32 avail = len - (map->logical - first);
            u64 physical = e4_ext_start(ex) + (map->logical - first);
            if (e4_ext_is_unwritten(ex))
                return e4_ext_unwritten_handle(h, inode, map, path, flags, avail, physical);
            // The hole up to the leaf's next extent comes along (past the leaf, index keys
            // may lie below the next extent: not trusted for this).
            u32 gap = 0;
            if (ex != e4_ext_last_leaf(path[depth].header))
                gap = u32(ex[1].first_block - (u64(first) + len));
            e4_ext_cache_put(inode, first, len, e4_ext_start(ex), gap);
            map->physical = physical;
            map->length = map->length < avail ? map->length : avail;
            map->flags |= e4_map_mapped;
            e4_ext_path_free(path);
            return int(map->length);
        }
    }
    u32 b = map->logical;
    // The first mapped block right of the hole.
    u32 next = ex && b < ex->first_block ? ex->first_block : e4_ext_after_path_block(path);
    // A hole whose cluster already holds delayed blocks needs no cluster of its own.
    if (delayed_in_cluster(inode, b))
        map->flags |= e4_map_from_cluster;
    if (!(flags & e4_get_create)) {
        if (!ex) {
            e4_ext_cache_put(inode, 0, e4_ext_no_block, 0);
        } else if (b < ex->first_block) {
            e4_ext_cache_put(inode, b, ex->first_block - b, 0);
        } else {
            u64 end = u64(ex->first_block) + e4_ext_length(ex);
            if (next != e4_ext_no_block ? next > end : end < max_logical)
                e4_ext_cache_put(inode, u32(end), u32((next == e4_ext_no_block ? max_logical : next) - end), 0);
        }
        e4_ext_path_free(path);
        return 0;
    }
    // Allocation: no further than the next mapped block, nor past the last logical block.
    map->flags &= ~e4_map_from_cluster;
    u32 cap = (flags & e4_get_unwritten_ext) ? e4_ext_unwritten_max : e4_ext_init_max;
    u32 ratio = e4_sb(inode->sb)->cluster_ratio;
    u32 offset = b & (ratio - 1);
    e4_env_neighbours near;
    int err = hole_neighbours(inode, path, b, next, &near);
    if (err) {
        e4_ext_path_free(path);
        return err;
    }
    // Where clusters hold several blocks, a block whose cluster a neighbouring extent already
    // owns goes into that cluster: two owners of one cluster would be a cross-link.
    bool reused = false;
    if (ratio > 1) {
        if (offset && ex && b > ex->first_block)
            reused = e4_cluster_reuse_neighbour(inode->sb, map, ex, leaf_level(path));
        if (!reused && next != e4_ext_no_block && (next & ~(ratio - 1)) == (b & ~(ratio - 1))) {
            e4_extent_leaf right{};
            right.first_block = next;
            e4_ext_start_set(&right, near.right_physical);
            right.length = 1;
            reused = e4_cluster_reuse_neighbour(inode->sb, map, &right, nullptr);
        }
    }
    u32 len = map->length;
    if (len > cap)
        len = cap;
    // A new cluster must not be one the next extent starts in.
    u64 limit = next == e4_ext_no_block ? max_logical - 1 : reused ? next : next & ~u64(ratio - 1);
    if (u64(b) + len > limit)
        len = u32(limit > b ? limit - b : 0);
    if (len == 0) {
        e4_ext_path_free(path);
        return -efbig;
    }
    u32 count = len;
    u64 newblock = map->physical;
    if (!reused) {
        // Whole clusters come from the allocator: the block sits at its offset in the first.
        count = len + offset;
        u64 goal = e4_ext_goal(inode, path, b);
        newblock = e4_env_data_blocks_near(h, inode, goal > offset ? goal - offset : goal, b - offset, &near,
                                           &count, &err);
        if (err) {
            e4_ext_path_free(path);
            return err;
        }
        if (count <= offset) {
            e4_env_blocks_free(h, inode, newblock, count, e4_free_forget);
            e4_ext_path_free(path);
            return -enospc;
        }
        newblock += offset;
        count -= offset;
        if (count > len)
            count = len;
    }
    e4_extent_leaf newex{};
    newex.first_block = b;
    e4_ext_start_set(&newex, newblock);
    e4_ext_length_set(&newex, count, flags & e4_get_unwritten_ext);
    if ((flags & e4_get_unwritten_ext) && (flags & e4_get_io_prepare))
        e4_io_conversion_mark(inode, map);
    if (!(flags & e4_get_keep_size))
        err = e4_eof_flag_clear(h, inode, b, path, count);
    if (!err)
        err = e4_ext_insert(h, inode, path, &newex, flags);
    if (err) {
        e4_env_prealloc_discard(inode);
        if (!reused)
            e4_env_blocks_free(h, inode, newblock, count, e4_free_forget);
        e4_ext_path_free(path);
        return err;
    }
    if (!(flags & e4_get_unwritten_ext)) {
        e4_ext_cache_put(inode, b, count, newblock);
        tid_update(h, inode, true);
    } else {
        tid_update(h, inode, false);
    }
    e4_ext_path_free(path);
    // The block count changed with the allocation.
    if (int e = e4_inode_mark_dirty(h, inode))
        return e;
    map->flags |= e4_map_new | e4_map_mapped;
    map->physical = newblock;
    map->length = count < map->length ? count : map->length;
    return int(map->length);
}

}  // namespace

int e4_ext_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags) {
    tracepoint_fire(tracepoint_e4_ev_extent_map_begin, static_cast<const inode_record*>(inode), map->logical,
                    map->length, flags);
    int result = extent_blocks_map(h, inode, map, flags);
    tracepoint_fire(tracepoint_e4_ev_extent_map_end, static_cast<const inode_record*>(inode),
                    static_cast<const e4_map_request*>(map), s32(result));
    return result;
}

}  // namespace kern
