/*
 * Builds an e4_fs_info from the on-disk superblock and attaches it to a generic superblock as
 * private data. Mounting goes from e4t_fs_type through e4t_mount to e4t_fill, which checks the
 * geometry before it allocates, then fills in sizes, descriptors, counters, allocator and journal
 * in that order. e4t_put_super takes it all down, at unmount and also when the journal or the root
 * inode fails late in the fill. The superblock's buffer stays held throughout, since fs->disk
 * points into it.
 */
#pragma once
// A small test file-system type over an ext4 image, for host tests and fuzzing: its fill
// routine loads what the inode code reads (geometry, superblock, descriptors, counters,
// system zones, the journal when the volume has one and the mount is writable), runs the
// orphan walk and reads the root. Nothing else of a real mount (options, checks) is done.
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_error.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Undoes e4t_fill. The journal goes first, while the allocator, descriptors and superblock buffer
// still exist, and on a writable mount the totals are stored before the buffers are released. Does
// nothing when no private data was attached.
inline void e4t_put_super(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (!fs)
        return;
    if (fs->journal)
        journal2_destroy(fs->journal);
    fs->journal = nullptr;
    e4_allocator_release(sb);
    e4_zone_release(sb);
    if (!(sb->flags & sb_read_only)) {
        // The total is in clusters but the disk field counts blocks: with 16 blocks to a cluster,
        // 100 free clusters are stored as 1600.
        e4_sb_free_blocks_set(fs->disk, e4_free_clusters_total(fs) * fs->cluster_ratio);
        fs->disk->free_inodes = e4_free_inodes_total(fs);
        fs->disk->state |= ext_state_clean;
        buffer_mark_dirty(fs->super_buffer);
        buffer_sync_dirty(fs->super_buffer);
    }
    // Slots past desc_blocks are spare room that the fill leaves null, and a slot whose read
    // failed is null too, so neither is released.
    for (u32 i = 0; i < fs->desc_blocks; ++i)
        if (fs->desc_buffers[i])
            buffer_release(fs->desc_buffers[i]);
    object_free(fs->desc_buffers);
    object_free(fs->group_locks);
    batched_counter_destroy(&fs->free_clusters);
    batched_counter_destroy(&fs->free_inodes);
    batched_counter_destroy(&fs->dirs);
    batched_counter_destroy(&fs->dirty_clusters);
    // Released after the last use of fs->disk, which points into this buffer.
    buffer_release(fs->super_buffer);
    e4_fs_core_destroy(fs);
    sb->private_data = nullptr;
    object_free(fs);
}

// With a journal a forced commit does the work; without one the superblock buffer is written
// directly. The second argument is ignored.
inline int e4t_sync_fs(superblock_record* sb, int) {
    e4_fs_info* fs = e4_sb(sb);
    if (fs->journal)
        return e4_commit_force(sb);
    buffer_mark_dirty(fs->super_buffer);
    return buffer_sync_dirty(fs->super_buffer);
}

// The inode operations are the ones ext4 itself uses, so tests run the real inode code; just
// put_super and sync_fs belong to this type.
inline const superblock_ops e4t_sb_ops = {
    .alloc_inode = e4_inode_alloc,
    .destroy_inode = e4_inode_destroy,
    .dirty_inode = e4_inode_dirtied,
    .write_inode = e4_inode_write,
    .drop_inode = e4_inode_drop_check,
    .evict_inode = e4_inode_evict,
    .put_super = e4t_put_super,
    .sync_fs = e4t_sync_fs,
};

// Reads the superblock twice: first in 1024-byte blocks to learn the real block size, then again
// in blocks of that size, in the buffer that is kept. Returns 0 or a negative error.
inline int e4t_fill(superblock_record* sb, void* data, int) {
    block_device_record* dev = sb->block_device;
    block_device_sync(dev);
    block_device_set_block_size(dev, 1024);
    block_buffer* b1 = buffer_read_block(dev, 1, 1024);
    if (!b1)
        return -eio;
    auto* d1 = static_cast<e4_disk_superblock*>(buffer_address(b1));
    // The field is a shift from 1024: 0 gives 10 bits and 1024 bytes, 2 gives 12 bits and 4096,
    // the largest size accepted.
    u32 bits = 10 + d1->log_block_size;
    buffer_release(b1);
    if (bits > 12)
        return -einval;
    u32 bs = 1u << bits;
    // Pages cached so far were read with 1024-byte blocks, so they are dropped before the size
    // changes.
    mapping_drop_clean_pages(dev->inode->mapping);
    block_device_set_block_size(dev, bs);
    // The superblock sits at byte 1024: that is block 1 with 1024-byte blocks, and offset 1024
    // inside block 0 with larger ones.
    u32 sb_block = bs == 1024 ? 1 : 0;
    block_buffer* sbb = buffer_read_block(dev, sb_block, bs);
    if (!sbb)
        return -eio;
    {
        // The geometry this loader divides by and sizes arrays with (a real mount checks more).
        auto* c = reinterpret_cast<const e4_disk_superblock*>(static_cast<u8*>(buffer_address(sbb)) +
                                                              (bs == 1024 ? 0 : 1024));
        u32 isize = c->rev_level ? c->inode_size : 128;
        bool wide = c->incompat_features & ext_incompat_64bit;
        u64 blocks = e4_sb_blocks_count64(c);
        // With clusters the bitmaps count clusters: a group holds 8 x block size of them.
        bool clusters = c->ro_compat_features & ext_ro_compat_bigalloc;
        // With 4096-byte blocks and 65536-byte clusters this is 6 - 2 = 4, or 16 blocks to a
        // cluster.
        u32 cbits = clusters ? c->log_cluster_size - c->log_block_size : 0;
        // Order matters: the comparison of the two logs comes before the shifts, since cbits wraps
        // when the cluster is smaller than the block. The rest keeps each bitmap within one block,
        // makes the inode table fill whole blocks, rules out zero divisors and bounds the group
        // count that sizes the arrays.
        bool ok = (!clusters || (c->log_cluster_size >= c->log_block_size && cbits <= 16 &&
                                 u64(c->clusters_per_group) << cbits == c->blocks_per_group)) &&
                   c->magic == ext_super_magic && c->log_groups_per_flex < 31 && isize >= 128 && isize <= bs && !(isize & (isize - 1)) &&
                  c->inodes_per_group && c->blocks_per_group && (c->blocks_per_group >> cbits) <= 8 * bs &&
                  c->inodes_per_group <= 8 * bs && c->inodes_per_group % (bs / isize) == 0 &&
                  (!wide || (c->desc_size >= 32 && c->desc_size <= 1024 && !(c->desc_size & (c->desc_size - 1)))) &&
                  blocks > c->first_data_block && (blocks - c->first_data_block) / c->blocks_per_group < 4096 &&
                  u64(c->inodes_count) <= u64(c->inodes_per_group) *
                                               ((blocks - c->first_data_block + c->blocks_per_group - 1) / c->blocks_per_group);
        if (!ok) {
            buffer_release(sbb);
            return -einval;
        }
    }
    // Zeroed memory supplies the defaults: without clusters cluster_bits stays 0 and the ratio
    // becomes 1, and without a journal its pointer stays null.
    auto* fs = static_cast<e4_fs_info*>(sized_alloc(sizeof(e4_fs_info), alloc_kernel | alloc_zero));
    fs->super_buffer = sbb;
    fs->disk = reinterpret_cast<e4_disk_superblock*>(static_cast<u8*>(buffer_address(fs->super_buffer)) +
                                                     (bs == 1024 ? 0 : 1024));
    e4_fs_core_init(fs, sb);
    fs->sb = sb;
    fs->device = dev;
    fs->block_size = bs;
    fs->block_bits = bits;
    // The mount data is a pointer to a word of option bits, not an option string; null adds none.
    fs->mount_options = e4_opt_errors_cont | (data ? *static_cast<u32*>(data) : 0);
    e4_disk_superblock* d = fs->disk;
    fs->inode_size = d->rev_level ? d->inode_size : 128;
    fs->first_inode = d->rev_level ? d->first_inode : 11;
    fs->inodes_per_group = d->inodes_per_group;
    fs->blocks_per_group = d->blocks_per_group;
    if (d->ro_compat_features & ext_ro_compat_bigalloc)
        fs->cluster_bits = d->log_cluster_size - d->log_block_size;
    fs->clusters_per_group = d->blocks_per_group >> fs->cluster_bits;
    fs->cluster_ratio = 1u << fs->cluster_bits;
    fs->inodes_per_block = bs / fs->inode_size;
    // Exact because of the check above: 4096-byte blocks hold 16 inodes of 256 bytes, so 8192
    // inodes take 512 blocks.
    fs->itable_blocks_per_group = fs->inodes_per_group / fs->inodes_per_block;
    fs->desc_size = (d->incompat_features & ext_incompat_64bit) ? d->desc_size : 32;
    fs->descs_per_block = bs / fs->desc_size;
    // Log base 2: 64 descriptors to a block give 31 - 25 = 6. The count can't be 0, as a
    // descriptor is at most 1024 bytes.
    fs->descs_per_block_bits = 31 - __builtin_clz(fs->descs_per_block);
    fs->addr_per_block_bits = bits - 2;
    // Rounds up so that a short last group counts: 40000 blocks from block 1, 8192 to a group,
    // make 5 groups.
    fs->groups = u32((e4_sb_blocks_count64(d) - d->first_data_block + d->blocks_per_group - 1) / d->blocks_per_group);
    fs->desc_blocks = (fs->groups + fs->descs_per_block - 1) / fs->descs_per_block;
    // The array gets extra slots for the reserved descriptor blocks, but the loop below reads
    // desc_blocks of them.
    fs->desc_capacity = fs->desc_blocks;
    if ((d->compat_features & ext_compat_resize_inode) && !(d->incompat_features & ext_incompat_meta_bg))
        fs->desc_capacity += d->reserved_desc_blocks;
    fs->desc_buffers = static_cast<block_buffer**>(sized_alloc(sizeof(void*) * fs->desc_capacity, alloc_kernel | alloc_zero));
    for (u32 i = 0; i < fs->desc_blocks; ++i)
        fs->desc_buffers[i] = buffer_read_block(dev, sb_block + 1 + i, bs);
    fs->want_extra_isize = d->want_extra_inode_size;
    fs->log_groups_per_flex = d->log_groups_per_flex;
    u64 p = bs / 4;
    // 12 direct blocks plus one, two and three levels of indirection. With 1024-byte blocks p is
    // 256, which gives 16843020 blocks. The cap below, 0xFFFFFFFF sectors of 512 bytes, takes
    // effect at 4096.
    fs->max_indirect_file_size = s64((12 + p + p * p + p * p * p) * bs - 1);
    if (fs->max_indirect_file_size > s64(0xFFFFFFFFull * 512 - 1))
        fs->max_indirect_file_size = s64(0xFFFFFFFFull * 512 - 1);
    list_init(&fs->orphans);
    mutex_init_named(&fs->orphan_mutex, "e4t_orphan_mutex", nullptr);
    fs->mount_state = d->state;
    // Must precede the calls below that take just the superblock, since e4_sb() finds fs through
    // it; the failure paths need it too.
    sb->private_data = fs;
    spinlock_init_named(&fs->md_lock, "e4t_md_lock", nullptr);
    batched_counter_init(&fs->free_clusters, s64(e4_free_clusters_total(fs)));
    batched_counter_init(&fs->free_inodes, s64(e4_free_inodes_total(fs)));
    batched_counter_init(&fs->dirs, 0);
    batched_counter_init(&fs->dirty_clusters, 0);
    fs->group_locks = static_cast<e4_group_lock_slot*>(
        sized_alloc(sizeof(e4_group_lock_slot) * e4_group_lock_count, alloc_kernel | alloc_zero));
    for (u32 i = 0; i < e4_group_lock_count; ++i)
        spinlock_init_named(&fs->group_locks[i].lock, "e4t_group_lock", nullptr);
    e4_zone_setup(sb);
    e4_allocator_setup(sb, false);
    sb->magic = ext_super_magic;
    sb->block_size = bs;
    sb->block_bits = u8(bits);
    sb->max_file_size = 0x7FFFFFFFFFFFll;
    sb->ops = &e4t_sb_ops;
    if ((d->compat_features & ext_compat_journal) && d->journal_inode && !(sb->flags & sb_read_only)) {
        // The journal inode's log blocks, looked up once each at open.
        auto log_block = [](void* context, u32 block) -> u64 {
            auto* ji = static_cast<inode_record*>(context);
            e4_map_request mr{0, block, 1, 0};
            // A hole or a failed mapping both give block 0.
            return e4_blocks_map(nullptr, ji, &mr, 0) > 0 ? mr.physical : 0;
        };
        inode_record* ji = e4_inode_get(sb, d->journal_inode);
        if (!is_err(ji)) {
            fs->journal = journal2_open_inode(ji, log_block, ji);
            inode_put(ji);
        }
        // Covers a journal inode that couldn't be read as well, since the pointer is then still
        // null.
        if (!fs->journal || journal2_load(fs->journal)) {
            e4t_put_super(sb);
            // The teardown has already run, so the operations are cleared to keep put_super from
            // being reached a second time through the superblock.
            sb->ops = nullptr;
            return -eio;
        }
        // Commits reach the disk before anything that depends on them.
        fs->mount_options |= e4_opt_barrier;
        e4_journal_params_set(sb, fs->journal);
    }
    // Comes after the journal is loaded and before the root is read. It changes the volume, so a
    // read-only mount skips it.
    if (!(sb->flags & sb_read_only))
        e4_orphans_recover(fs);
    inode_record* root = e4_inode_get(sb, ext_root_inode);
    if (is_err(root)) {
        e4t_put_super(sb);
        sb->ops = nullptr;
        return int(ptr_err(root));
    }
    sb->root = direntry_make_root(root);
    return 0;
}

// Passes data through untouched, so callers supply the option word that e4t_fill reads.
inline direntry* e4t_mount(fs_type_record* type, u32 flags, const char* name, void* data) {
    return sb_mount_block_device(type, flags, name, data, e4t_fill);
}

// As an inline variable this is one object however many sources include the header, so they share
// one list of superblocks.
inline fs_type_record e4t_fs_type = {
    .name = "e4inotest",
    .flags = fstype_needs_device,
    .mount = e4t_mount,
    .kill_sb = sb_kill_block_device,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(e4t_fs_type.superblocks),
};

}  // namespace kern
