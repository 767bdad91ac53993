// Least form of the ext4 inode side that mount needs until the inode code lands: reading an
// inode's fields and block map from its table, looking a file block up through an extent
// tree or the indirect map (no allocation), and in-memory inode records that are never
// written back. The inode code replaces this file whole.
#include "base/lib/string.h"
#include "ext4/e4_inode.h"
#include "ext4/e4_vol_report.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// Serves inodes and block lookups straight from the disk structures. e4_inode_get obtains a
// record, has raw_inode find the disk copy, and fills the record before unlocking it for others.
// e4_blocks_map then works from the map words copied there, choosing the extent or the indirect
// walk by the inode's flag; both walks answer 1, 0 or a negative error. Records are freed through
// RCU, so a reader still inside a read section keeps valid memory.
void rcu_free(rcu_callback_head* head) {
    inode_record* inode = container_of(head, inode_record, rcu);
    object_free(e4_i(inode));
}

// The on-disk inode's buffer and bytes; null after a report.
block_buffer* raw_inode(e4_fs_info* fs, u32 ino, e4_disk_inode** out) {
    if (ino == 0 || ino > fs->disk->inodes_count)
        return nullptr;
    // Inode numbers start at 1, hence the subtraction: with 8192 inodes per group, inode 8193 is
    // index 0 of group 1.
    u32 group = (ino - 1) / fs->inodes_per_group;
    u32 index = (ino - 1) % fs->inodes_per_group;
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, nullptr);
    if (!d)
        return nullptr;
    // With 16 inodes per block, index 35 lies in the table's third block (35 / 16 = 2), slot 3.
    u64 block = e4_gd_inode_table(fs, d) + index / fs->inodes_per_block;
    block_buffer* b = buffer_read_block(fs->device, block, fs->block_size);
    if (!b)
        return nullptr;
    *out = reinterpret_cast<e4_disk_inode*>(static_cast<u8*>(buffer_address(b)) + (index % fs->inodes_per_block) * fs->inode_size);
    // The caller owns this buffer and must release it, but only after its last use of *out, which
    // points into the buffer's data.
    return b;
}

// Extent lookup of one block: 1 mapped, 0 hole, -5 for a damaged tree.
int extent_lookup(e4_fs_info* fs, const u32* root, u32 logical, u64* physical) {
    const u8* node = reinterpret_cast<const u8*>(root);
    u32 node_size = ext_block_map_words * 4;
    block_buffer* held = nullptr;
    // The bound ends the walk even if a damaged index points back up the tree: after six nodes
    // without a leaf the result is -eio.
    for (int level = 0; level < 6; ++level) {
        auto* h = reinterpret_cast<const e4_extent_header*>(node);
        // Capacity follows from where the node lives: the root has just the inode's map words,
        // while a 4096-byte block fits (4096 - 12) / 12 = 340 entries. Checking the header against
        // it keeps the loops below inside the node.
        u32 max = (node_size - sizeof *h) / 12;
        if (h->magic != ext_extent_magic || h->entries > h->max_entries || h->max_entries > max) {
            e4_buffer_put_checked(held);
            return -eio;
        }
        const u8* entries = node + sizeof *h;
        if (h->depth == 0) {
            for (u32 i = 0; i < h->entries; ++i) {
                auto* e = reinterpret_cast<const e4_extent_leaf*>(entries + i * 12);
                // A stored length above the limit encodes an unwritten extent, whose real length
                // is the excess: with a limit of 32768, 32770 means 2 blocks.
                u32 len = e->length > ext_extent_init_max ? e->length - ext_extent_init_max : e->length;
                // Comparing the distance instead of first_block + len avoids a 32-bit wrap for
                // extents at the end of the logical range.
                if (logical >= e->first_block && logical - e->first_block < len) {
                    *physical = lo_hi_64(e->start_lo, e->start_hi) + (logical - e->first_block);
                    e4_buffer_put_checked(held);
                    return 1;
                }
            }
            e4_buffer_put_checked(held);
            return 0;
        }
        // Entries are sorted, so the last one starting at or before the block covers it: with
        // starts 0, 100 and 200, block 150 descends through 100. A block below the first start has
        // no subtree and is a hole.
        const e4_extent_index* chosen = nullptr;
        for (u32 i = 0; i < h->entries; ++i) {
            auto* x = reinterpret_cast<const e4_extent_index*>(entries + i * 12);
            if (x->first_block > logical)
                break;
            chosen = x;
        }
        if (!chosen) {
            e4_buffer_put_checked(held);
            return 0;
        }
        // The child's number must be copied out first, because chosen points into the buffer
        // released next. Clearing held then leaves the error returns below with nothing to
        // release.
        u64 child = lo_hi_64(chosen->child_lo, chosen->child_hi);
        e4_buffer_put_checked(held);
        held = nullptr;
        if (!e4_data_range_valid(fs, child, 1))
            return -eio;
        held = buffer_read_block(fs->device, child, fs->block_size);
        if (!held)
            return -eio;
        node = static_cast<const u8*>(buffer_address(held));
        node_size = fs->block_size;
    }
    e4_buffer_put_checked(held);
    return -eio;
}

// Indirect lookup of one block: 1 mapped, 0 hole, -5.
int indirect_lookup(e4_fs_info* fs, const u32* map, u32 logical, u64* physical) {
    u32 per = fs->block_size / 4;
    u32 path[4];
    int depth;
    u64 l = logical;
    // Each failed test has already taken its region's size off l, so the next branch sees an
    // offset within its own region. With 12 direct blocks and 1024-byte blocks (per = 256), block
    // 1000 becomes 988, then 732, which gives the double indirect path 732 / 256 = 2 and 732 % 256
    // = 220.
    if (l < ext_direct_blocks) {
        path[0] = u32(l);
        depth = 1;
    } else if ((l -= ext_direct_blocks) < per) {
        path[0] = ext_single_indirect;
        path[1] = u32(l);
        depth = 2;
    } else if ((l -= per) < u64(per) * per) {
        path[0] = ext_double_indirect;
        path[1] = u32(l / per);
        path[2] = u32(l % per);
        depth = 3;
    } else {
        l -= u64(per) * per;
        path[0] = ext_triple_indirect;
        path[1] = u32(l / per / per);
        path[2] = u32(l / per % per);
        path[3] = u32(l % per);
        depth = 4;
    }
    u32 block = map[path[0]];
    // A zero pointer at any level stops the descent and means that the whole range below it is a
    // hole.
    for (int i = 1; i < depth && block; ++i) {
        if (!e4_data_range_valid(fs, block, 1))
            return -eio;
        block_buffer* b = buffer_read_block(fs->device, block, fs->block_size);
        if (!b)
            return -eio;
        block = le32_get(static_cast<const u32*>(buffer_address(b)) + path[i]);
        buffer_release(b);
    }
    if (!block)
        return 0;
    *physical = block;
    return 1;
}

}  // namespace

// The caller gets the embedded vfs record, not the allocation itself; e4_i leads back to the
// enclosing object, and that is what rcu_free must release.
inode_record* e4_inode_alloc(superblock_record*) {
    auto* ei = static_cast<e4_inode_mem*>(sized_alloc(sizeof(e4_inode_mem), alloc_kernel | alloc_zero));
    if (!ei)
        return nullptr;
    list_init(&ei->orphan_link);
    rw_sem_init(&ei->data_sem);
    rw_sem_init(&ei->xattr_sem);
    inode_init_once_fields(&ei->vfs);
    ei->vfs.version = 1;
    ei->last_alloc_group = -1;
    return &ei->vfs;
}

void e4_inode_destroy(inode_record* inode) { rcu_defer_call(&inode->rcu, rcu_free); }
void e4_inode_dirtied(inode_record*, u32) {}
int e4_inode_write(inode_record*, int) { return 0; }
void e4_inode_evict(inode_record* inode) {
    // Cached pages go before the inode is cleared, while the mapping they belong to is still
    // intact.
    mapping_truncate_from(&inode->data, 0);
    inode_clear_for_evict(inode);
}

inode_record* e4_inode_get(superblock_record* sb, u32 ino) {
    inode_record* inode = inode_get_locked(sb, ino);
    if (!inode)
        return err_ptr<inode_record>(-enomem);
    // A record found in memory is already filled and is returned as it is. A new one arrives
    // locked, so each path below must end in inode_get_failed or inode_new_unlock, or others
    // looking for this inode would wait for ever.
    if (!(inode->state & inode_state_new))
        return inode;
    e4_fs_info* fs = e4_sb(sb);
    e4_inode_mem* ei = e4_i(inode);
    e4_disk_inode* raw = nullptr;
    block_buffer* b = raw_inode(fs, ino, &raw);
    if (!b) {
        inode_get_failed(inode);
        return err_ptr<inode_record>(-eio);
    }
    // No links on disk means a deleted inode. The separate -estale lets callers tell it from a
    // failed read; the name lookup turns it into a report of directory damage.
    if (raw->links_count == 0) {
        buffer_release(b);
        inode_get_failed(inode);
        return err_ptr<inode_record>(-estale);
    }
    inode->mode = raw->mode;
    inode->link_count = raw->links_count;
    // Owner and group are stored as two 16-bit halves: low 1 and high 1 make 65537.
    inode->owner = raw->uid_lo | u32(raw->uid_hi) << 16;
    inode->group = raw->gid_lo | u32(raw->gid_hi) << 16;
    s64 size = s64(lo_hi_64(raw->size_lo, raw->size_high));
    inode_size_write(inode, size);
    inode->blocks = raw->blocks_lo;
    inode->block_bits = u8(fs->block_bits);
    // The words are copied unread, since their meaning depends on the flags: an extent root or
    // block pointers.
    memcpy(ei->block_map, raw->block, sizeof ei->block_map);
    ei->flags = raw->flags;
    ei->disk_size = size;
    ei->block_group = (ino - 1) / fs->inodes_per_group;
    buffer_release(b);
    inode_new_unlock(inode);
    return inode;
}

int e4_blocks_map(journal2_handle*, inode_record* inode, e4_map_request* map, u32) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    u64 physical = 0;
    int r = (ei->flags & ext_iflag_extents) ? extent_lookup(fs, ei->block_map, map->logical, &physical)
                                            : indirect_lookup(fs, ei->block_map, map->logical, &physical);
    if (r <= 0)
        return r;
    map->physical = physical;
    // One block is mapped per call whatever length was asked for, so a caller wanting more has to
    // call again. For a hole or an error the request is left untouched.
    map->length = 1;
    return 1;
}

// The least form recovers no orphans: a volume with a chain is left as it is.
void e4_orphans_recover(e4_fs_info* fs) {
    if (fs->disk->last_orphan)
        e4v_log(fs, KERN_INFO, "orphan list left for the inode code (head %u)", fs->disk->last_orphan);
}

}  // namespace kern
