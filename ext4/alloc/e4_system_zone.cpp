// System zones: the volume's metadata ranges (superblock copies with their descriptor blocks,
// bitmaps, inode tables) as a tree of merged ranges, and the check that a block range read
// from disk or handed out by the allocator is file data space.
#include "base/lib/string.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/mount/e4_vol_report.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

e4_zone* zone_of(rbtree_node* n) { return n ? container_of(n, e4_zone, node) : nullptr; }

void zone_erase(e4_fs_info* fs, e4_zone* z) {
    rbtree_erase(&z->node, &fs->zone_root);
    object_free(z);
}

void free_subtree(rbtree_node* n) {
    while (n) {
        free_subtree(n->right);
        rbtree_node* left = n->left;
        object_free(zone_of(n));
        n = left;
    }
}

void last_error_block_set(e4_fs_info* fs, u64 block) {
    fs->disk->last_error_block_lo = u32(block);
    fs->disk->last_error_block_hi = u32(block >> 32);
}

}  // namespace

int e4_zone_add(e4_fs_info* fs, u64 first, u32 count) {
    if (!count)
        return 0;
    rbtree_node** link = &fs->zone_root.node;
    rbtree_node* parent = nullptr;
    e4_zone* entry = nullptr;
    while (*link) {
        parent = *link;
        e4_zone* z = zone_of(parent);
        if (first < z->first) {
            link = &parent->left;
        } else if (first >= z->first + z->count) {
            link = &parent->right;
        } else {
            // Inside an existing range: extend it when the new one reaches further.
            u64 end = first + count;
            if (end > z->first + z->count)
                z->count = u32(end - z->first);
            entry = z;
            break;
        }
    }
    if (!entry) {
        entry = static_cast<e4_zone*>(sized_alloc(e4_zone_alloc_size, alloc_kernel | alloc_zero));
        if (!entry)
            return -enomem;
        entry->first = first;
        entry->count = count;
        rbtree_link_node(&entry->node, parent, link);
        rbtree_insert_fixup(&entry->node, &fs->zone_root);
    }
    // Merge with the neighbours it now touches or overlaps.
    if (e4_zone* prev = zone_of(rbtree_prev(&entry->node)); prev && prev->first + prev->count >= entry->first) {
        u64 end = entry->first + entry->count;
        u64 prev_end = prev->first + prev->count;
        entry->count = u32((end > prev_end ? end : prev_end) - prev->first);
        entry->first = prev->first;
        zone_erase(fs, prev);
    }
    while (e4_zone* next = zone_of(rbtree_next(&entry->node))) {
        if (entry->first + entry->count < next->first)
            break;
        u64 end = entry->first + entry->count;
        u64 next_end = next->first + next->count;
        entry->count = u32((end > next_end ? end : next_end) - entry->first);
        zone_erase(fs, next);
    }
    return 0;
}

int e4_zone_setup(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    // Built whatever the block-validity option says: without the ranges a block number on
    // disk that points into a bitmap or inode table would pass as file data.
    if (!rbtree_empty(&fs->zone_root))
        return 0;
    // A failed set-up leaves no tree: the mount's failure path does not free one, and a
    // later set-up would take a partial tree (missing metadata ranges) as complete.
    auto fail = [&](int err) {
        e4_zone_release(sb);
        return err;
    };
    u32 flex = e4_flex_size(fs);
    for (u32 g = 0; g < fs->groups; ++g) {
        if (e4_group_has_superblock(fs, g) && (g < 5 || g % flex == 0)) {
            // Its failure must fail the set-up too: a tree missing a range would pass
            // metadata blocks as data.
            if (int err = e4_zone_add(fs, e4_group_first_block(fs, g), e4_group_desc_block_count(fs, g) + 1))
                return fail(err);
        }
        e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
        if (!d)
            return fail(-eio);
        if (int err = e4_zone_add(fs, e4_gd_block_bitmap(fs, d), 1))
            return fail(err);
        if (int err = e4_zone_add(fs, e4_gd_inode_bitmap(fs, d), 1))
            return fail(err);
        if (int err = e4_zone_add(fs, e4_gd_inode_table(fs, d), fs->itable_blocks_per_group))
            return fail(err);
    }
    if (fs->mount_options & e4_opt_debug) {
        e4v_log(fs, KERN_INFO, "System zones:");
        if (rbtree_empty(&fs->zone_root))
            e4v_log(fs, KERN_INFO, " (empty)");
        for (rbtree_node* n = rbtree_first(&fs->zone_root); n; n = rbtree_next(n))
            e4v_log(fs, KERN_INFO, " %llu-%llu", static_cast<unsigned long long>(zone_of(n)->first),
                    static_cast<unsigned long long>(zone_of(n)->first + zone_of(n)->count - 1));
    }
    return 0;
}

void e4_zone_release(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    free_subtree(fs->zone_root.node);
    fs->zone_root.node = nullptr;
}

int e4_data_range_valid(e4_fs_info* fs, u64 first, u32 count) {
    u64 end = first + count;
    if (first <= fs->disk->first_data_block || end < first || end > e4_blocks_count(fs) || !count) {
        last_error_block_set(fs, first);
        return 0;
    }
    rbtree_node* n = fs->zone_root.node;
    while (n) {
        e4_zone* z = zone_of(n);
        if (end - 1 < z->first) {
            n = n->left;
        } else if (first >= z->first + z->count) {
            n = n->right;
        } else {
            last_error_block_set(fs, first);
            return 0;
        }
    }
    return 1;
}

int e4_blockref_check(const char* function, u32 line, inode_record* inode, const u32* blocks, u32 count) {
    e4_fs_info* fs = e4_sb(inode->sb);
    for (u32 i = 0; i < count; ++i) {
        u32 b = le32_get(&blocks[i]);
        if (b && !e4_data_range_valid(fs, b, 1)) {
            e4_inode_error(inode, function, line, b, "invalid block");
            return -eio;
        }
    }
    return 0;
}

}  // namespace kern
