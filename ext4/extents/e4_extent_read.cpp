// The extent tree's read side: every node read from disk is checked once (its buffer then
// carries the verified bit), the path search descends by binary search over sorted entries,
// and a lookup answers mapped runs, unwritten runs and holes (remembered in the one-extent
// cache).
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_trace.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Set on a node's buffer once its header and entries passed the check; a buffer read again
// from the device starts without it.
constexpr block_buffer_bit bb_ext_verified = block_buffer_bit(24);

constexpr u64 max_logical = 1ull << 32;

}  // namespace

bool e4_ext_buffer_verified(block_buffer* b) { return bb_test(b, bb_ext_verified); }
void e4_ext_buffer_verified_set(block_buffer* b) { bb_set(b, bb_ext_verified); }

namespace {

// Whether [first, first + count) holds a block of the node's path: an entry that maps a node
// above it (or the node itself) would have truncate free the node its walk still writes.
bool covers_path(const e4_ext_check_env* env, u64 first, u32 count) {
    for (u32 k = 0; env->path && k < env->path_count; ++k)
        if (env->path[k] >= first && env->path[k] - first < count)
            return true;
    return false;
}

}  // namespace

u32 e4_ext_path_nodes(const e4_ext_path* path, u32 level, u64 own, u64* out) {
    u32 n = 0;
    for (u32 k = 1; k <= level && n + 1 < e4_ext_path_levels; ++k)
        if (path[k].buffer)
            out[n++] = path[k].buffer->block_number;
    out[n++] = own;
    return n;
}

const char* e4_ext_node_problem(const e4_extent_header* h, u32 expected_depth, const e4_ext_check_env* env) {
    if (h->magic != ext_extent_magic)
        return "invalid magic";
    if (h->depth != expected_depth)
        return "unexpected eh_depth";
    if (h->depth > e4_ext_max_depth)
        return "too deep";
    if (h->max_entries == 0)
        return "invalid eh_max";
    if (h->max_entries > env->capacity)
        return "too large eh_max";
    if (h->entries > h->max_entries)
        return "invalid eh_entries";
    // An index node always leads somewhere: an empty one would send a search to an entry
    // that is not there.
    if (h->depth > 0 && h->entries == 0)
        return "empty index node";
    auto* self = const_cast<e4_extent_header*>(h);
    if (h->depth == 0) {
        const e4_extent_leaf* e = e4_ext_first_leaf(self);
        u64 prev_end = 0;
        for (u32 i = 0; i < h->entries; ++i, ++e) {
            u32 len = e4_ext_length(e);
            if (len == 0)
                return "zero-length extent";
            u64 end = u64(e->first_block) + len;
            if (end > max_logical)
                return "extent past the last logical block";
            if (i > 0 && e->first_block < prev_end)
                return "extents out of order or overlapping";
            if (!env->range_valid(env->ctx, e4_ext_start(e), len))
                return "invalid extent entries";
            if (covers_path(env, e4_ext_start(e), len))
                return "extent maps a node of its own path";
            prev_end = end;
        }
    } else {
        const e4_extent_index* ix = e4_ext_first_index(self);
        for (u32 i = 0; i < h->entries; ++i, ++ix) {
            if (i > 0 && ix->first_block <= ix[-1].first_block)
                return "index keys not ascending";
            if (!env->range_valid(env->ctx, e4_ext_child(ix), 1))
                return "invalid extent entries";
            if (covers_path(env, e4_ext_child(ix), 1))
                return "index entry points into its own path";
        }
    }
    return nullptr;
}

namespace {

struct inode_check_ctx {
    inode_record* inode;
};

bool inode_range_valid(void* ctx, u64 first, u32 count) {
    auto* c = static_cast<inode_check_ctx*>(ctx);
    return e4_env_data_range_valid(c->inode, first, count);
}

u32 root_depth(inode_record* inode) { return e4_ext_root_header(e4_i(inode)->block_map)->depth; }

}  // namespace

int e4_ext_header_check(inode_record* inode, e4_extent_header* h, u32 expected_depth, const u64* path,
                        u32 path_count) {
    bool root = expected_depth == root_depth(inode) && h == e4_ext_root_header(e4_i(inode)->block_map);
    u32 capacity = root ? ext_extent_root_entries : e4_ext_block_capacity(inode->sb->block_size);
    inode_check_ctx ctx{inode};
    e4_ext_check_env env{capacity, inode_range_valid, &ctx, path, path_count};
    const char* why = e4_ext_node_problem(h, expected_depth, &env);
    if (!why)
        return 0;
    e4_env_inode_error(inode, "e4_ext_header_check", path_count ? path[path_count - 1] : 0,
                       "bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)", why, h->magic,
                       h->entries, h->max_entries, capacity, h->depth, expected_depth);
    return -eio;
}

int e4_ext_inode_check(inode_record* inode) {
    return e4_ext_header_check(inode, e4_ext_root_header(e4_i(inode)->block_map), root_depth(inode));
}

e4_extent_index* e4_ext_search_index(e4_extent_header* h, u32 block) {
    KERN_ASSERT(h->entries > 0);
    e4_extent_index* first = e4_ext_first_index(h);
    e4_extent_index* l = first + 1;
    e4_extent_index* r = first + h->entries - 1;
    while (l <= r) {
        e4_extent_index* m = l + (r - l) / 2;
        if (block < m->first_block)
            r = m - 1;
        else
            l = m + 1;
    }
    return l - 1;
}

e4_extent_leaf* e4_ext_search_leaf(e4_extent_header* h, u32 block) {
    if (h->entries == 0)
        return nullptr;
    e4_extent_leaf* first = e4_ext_first_leaf(h);
    e4_extent_leaf* l = first + 1;
    e4_extent_leaf* r = first + h->entries - 1;
    while (l <= r) {
        e4_extent_leaf* m = l + (r - l) / 2;
        if (block < m->first_block)
            r = m - 1;
        else
            l = m + 1;
    }
    return l - 1;
}

void e4_ext_path_release(e4_ext_path* path) {
    if (!path)
        return;
    u32 depth = path[0].depth;
    for (u32 i = 0; i <= depth; ++i)
        if (path[i].buffer) {
            buffer_release(path[i].buffer);
            path[i].buffer = nullptr;
        }
}

void e4_ext_path_free(e4_ext_path* path) {
    if (!path)
        return;
    e4_ext_path_release(path);
    object_free(path);
}

e4_ext_path* e4_ext_find_path(inode_record* inode, u32 block, e4_ext_path* given) {
    e4_inode_mem* ei = e4_i(inode);
    e4_extent_header* h = e4_ext_root_header(ei->block_map);
    u32 depth = h->depth;
    // The root was checked when the inode was read; a depth past the limit never gets here,
    // but the path's size depends on it, so it is checked again before the allocation.
    if (depth > e4_ext_max_depth || h->magic != ext_extent_magic) {
        e4_env_inode_error(inode, "e4_ext_find_path", 0, "bad extent root: magic %x, depth %u", h->magic, depth);
        return err_ptr<e4_ext_path>(-eio);
    }
    e4_ext_path* path = given;
    if (!path) {
        path = static_cast<e4_ext_path*>(sized_alloc(sizeof(e4_ext_path) * e4_ext_path_levels, alloc_kernel | alloc_zero));
        if (!path)
            return err_ptr<e4_ext_path>(-enomem);
    } else {
        memset(path, 0, sizeof(e4_ext_path) * e4_ext_path_levels);
    }
    auto fail = [&](int err) {
        e4_ext_path_release(path);
        if (!given)
            object_free(path);
        return err_ptr<e4_ext_path>(err);
    };
    path[0].header = h;
    path[0].depth = u16(depth);
    e4_fs_geometry geo = e4_env_geometry(inode);
    u32 level = 0;
    for (u32 i = depth; i > 0; --i, ++level) {
        e4_extent_index* ix = e4_ext_search_index(h, block);
        path[level].idx = ix;
        path[level].block = e4_ext_child(ix);
        path[level].depth = u16(i);
        u32 key = ix->first_block;
        block_buffer* b = buffer_get(geo.device, path[level].block, geo.block_size);
        if (!b)
            return fail(-eio);
        if (!bb_test(b, bb_up_to_date)) {
            bb_clear(b, bb_ext_verified);
            buffer_lock(b);
            if (buffer_read_submit_wait(b)) {
                buffer_release(b);
                e4_env_inode_error(inode, "e4_ext_find_path", path[level].block, "extent node unreadable");
                return fail(-eio);
            }
            tracepoint_fire(tracepoint_e4_ev_extent_load, static_cast<const inode_record*>(inode), block,
                            path[level].block);
        }
        path[level + 1].buffer = b;
        h = static_cast<e4_extent_header*>(buffer_address(b));
        path[level + 1].header = h;
        path[level + 1].depth = u16(i - 1);
        // Only a node this code checked since it was read is trusted: one that came in
        // through the device file or readahead is checked like any other.
        if (!bb_test(b, bb_ext_verified)) {
            u64 nodes[e4_ext_path_levels];
            u32 n = e4_ext_path_nodes(path, level, path[level].block, nodes);
            if (e4_ext_header_check(inode, h, i - 1, nodes, n))
                return fail(-eio);
            bb_set(b, bb_ext_verified);
        }
        // The child covers its parent key onward: a first key below it is a tree that lies.
        u32 child_first = h->depth > 0 ? e4_ext_first_index(h)->first_block
                                       : (h->entries ? e4_ext_first_leaf(h)->first_block : key);
        if (h->entries && child_first < key) {
            e4_env_inode_error(inode, "e4_ext_find_path", path[level].block,
                               "child's first block %u below its index key %u", child_first, key);
            return fail(-eio);
        }
    }
    path[level].depth = 0;
    path[level].ext = e4_ext_search_leaf(h, block);
    if (path[level].ext)
        path[level].block = e4_ext_start(path[level].ext);
    path[0].depth = u16(depth);  // level 0 names the tree's depth for the release walk
    return path;
}

u32 e4_ext_after_path_block(const e4_ext_path* path) {
    u32 depth = path[0].depth;
    if (depth == 0 && !path[0].ext)
        return e4_ext_no_block;
    for (s32 level = s32(depth); level >= 0; --level) {
        const e4_ext_path* p = &path[level];
        if (level == s32(depth)) {
            if (p->ext && p->ext != e4_ext_first_leaf(p->header) + p->header->entries - 1)
                return p->ext[1].first_block;
        } else if (p->idx != e4_ext_first_index(p->header) + p->header->entries - 1) {
            return p->idx[1].first_block;
        }
    }
    return e4_ext_no_block;
}

int e4_ext_root_setup(journal2_handle* h, inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    e4_extent_header* root = e4_ext_root_header(ei->block_map);
    memset(ei->block_map, 0, sizeof(ei->block_map));
    root->magic = ext_extent_magic;
    root->entries = 0;
    root->max_entries = ext_extent_root_entries;
    root->depth = 0;
    e4_ext_cache_clear(inode);
    return e4_inode_mark_dirty(h, inode);
}

}  // namespace kern
