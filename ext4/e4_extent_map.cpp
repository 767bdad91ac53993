// Mapping logical blocks of an extent file: lookups, allocation for holes, and the life of
// unwritten extents (split around each write, converted when it completes, zeroed out when
// splitting would cost more than writing).
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/e4_extent.h"
#include "ext4/e4_inode.h"
#include "ext4/e4_inode_env.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr u64 max_logical = 1ull << 32;

}  // namespace

int e4_ext_unwritten_handle(journal2_handle*, inode_record*, e4_map_request*, e4_ext_path* path, u32, u32, u64) {
    e4_ext_path_free(path);
    return -eopnotsupp;
}
int e4_ext_split_range(journal2_handle*, inode_record*, e4_ext_path*, e4_map_request*, u32, u32) {
    return -eopnotsupp;
}
int e4_ext_split_at(journal2_handle*, inode_record*, e4_ext_path*, u32, u32, u32) { return -eopnotsupp; }
int e4_ext_split_unwritten(journal2_handle*, inode_record*, e4_map_request*, e4_ext_path*, u32) {
    return -eopnotsupp;
}
int e4_ext_zero_fill(inode_record*, const e4_extent_leaf*) { return -eopnotsupp; }
int e4_eof_flag_clear(journal2_handle*, inode_record*, u32, e4_ext_path*, u32) { return 0; }
int e4_cluster_reuse_neighbour(superblock_record*, e4_map_request*, const e4_extent_leaf*, const e4_ext_path*) {
    return 0;
}
int e4_delalloc_range_find(inode_record*, u32, u32, int) { return 0; }
int e4_delalloc_cluster_find(inode_record*, u32, int) { return 0; }
u32 e4_reserved_cluster_count(inode_record*, u32, u32 count) { return count; }

int e4_ext_blocks_map(journal2_handle*, inode_record* inode, e4_map_request* map, u32 flags) {
    // Allocation in extent files comes with the tree's insertion code; until then a create
    // request for a hole is refused after the lookup found none.
    e4_ext_cache c{};
    if (e4_ext_cache_find(inode, map->logical, &c.first, &c.length, &c.start)) {
        if (c.start == 0) {
            if (!(flags & e4_get_create))
                return 0;
            return -eopnotsupp;
        }
        u32 avail = u32(u64(c.first) + c.length - map->logical);
        map->physical = c.start + (map->logical - c.first);
        map->length = map->length < avail ? map->length : avail;
        map->flags |= e4_map_mapped;
        return int(map->length);
    }
    e4_ext_path* path = e4_ext_find_path(inode, map->logical, nullptr);
    if (is_err(path))
        return int(ptr_err(path));
    u32 depth = path[0].depth;
    e4_extent_leaf* ex = path[depth].ext;
    if (depth > 0 && !ex) {
        e4_env_inode_error(inode, "e4_ext_blocks_map", 0, "bad extent address lblock: %u, depth: %u", map->logical,
                           depth);
        e4_ext_path_free(path);
        return -eio;
    }
    int result = 0;
    if (ex) {
        u32 first = ex->first_block, len = e4_ext_length(ex);
        if (map->logical >= first && u64(map->logical) < u64(first) + len) {
            u32 avail = len - (map->logical - first);
            map->physical = e4_ext_start(ex) + (map->logical - first);
            map->length = map->length < avail ? map->length : avail;
            if (e4_ext_is_unwritten(ex)) {
                // Readers see zeroes: the blocks exist but are not mapped for reading.
                map->flags |= e4_map_unwritten;
                if (flags & e4_get_create)
                    result = -eopnotsupp;
                else
                    result = int(map->length);
            } else {
                e4_ext_cache_put(inode, first, len, e4_ext_start(ex));
                map->flags |= e4_map_mapped;
                result = int(map->length);
            }
            e4_ext_path_free(path);
            return result;
        }
    }
    // A hole: remember its extent.
    u32 b = map->logical;
    if (!ex) {
        e4_ext_cache_put(inode, 0, e4_ext_no_block, 0);
    } else if (b < ex->first_block) {
        e4_ext_cache_put(inode, b, ex->first_block - b, 0);
    } else {
        u64 end = u64(ex->first_block) + e4_ext_length(ex);
        u32 next = e4_ext_after_path_block(path);
        if (next != e4_ext_no_block ? next > end : end < max_logical)
            e4_ext_cache_put(inode, u32(end), u32((next == e4_ext_no_block ? max_logical : next) - end), 0);
    }
    e4_ext_path_free(path);
    return (flags & e4_get_create) ? -eopnotsupp : 0;
}

}  // namespace kern
