// ext4 block groups: the split descriptor fields, the descriptor checksum, the group locks,
// where superblock copies and descriptor blocks lie, the clusters a group's metadata takes,
// and the totals over all descriptors.
#include "base/assertion.h"
#include "base/lib/crc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/mount/e4_vol_report.h"
#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// Decodes and updates group descriptors, guards them with a checksum, and derives from the
// superblock how much of each group metadata takes. A descriptor is a low record followed, in the
// wide format, by a high record; getters join the halves and setters split them. Callers take a
// descriptor from e4_group_desc_get, which points into the shared block, change it under the group
// lock and then refresh the checksum. The layout functions build on one another: superblock
// placement gives the descriptor block count, then the base metadata, the overhead and finally a
// fresh group's free clusters. The totals walk the descriptors one group at a time.
bool wide(const e4_fs_info* fs) { return fs->desc_size >= ext_desc_size_64bit_min; }
// The high record starts right behind the low one. Null stands for a narrow descriptor, for which
// getters read the upper half as zero and setters drop it.
const e4_disk_group_desc_high* hi(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    return wide(fs) ? reinterpret_cast<const e4_disk_group_desc_high*>(d + 1) : nullptr;
}
e4_disk_group_desc_high* hi(const e4_fs_info* fs, e4_disk_group_desc* d) {
    return wide(fs) ? reinterpret_cast<e4_disk_group_desc_high*>(d + 1) : nullptr;
}

// Climbs through the powers of base until it reaches or passes group: for base 7, group 49 matches
// after 7, 49, while 50 fails at 343. Group 1 yields false, so the caller deals with it
// beforehand.
bool power_of(u32 group, u32 base) {
    u32 n = base;
    while (n < group) {
        // Stops before the product could wrap in 32 bits and the loop start again from a small
        // number.
        if (n > 0xFFFFFFFFu / base)
            return false;
        n *= base;
    }
    return n == group;
}

}  // namespace

u64 e4_gd_block_bitmap(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return lo_hi_64(d->block_bitmap_lo, h ? h->block_bitmap_hi : 0);
}
u64 e4_gd_inode_bitmap(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return lo_hi_64(d->inode_bitmap_lo, h ? h->inode_bitmap_hi : 0);
}
u64 e4_gd_inode_table(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return lo_hi_64(d->inode_table_lo, h ? h->inode_table_hi : 0);
}
// Counts are split 16 and 16 bits: low 2 and high 1 give 65538.
u32 e4_gd_free_clusters(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return u32(d->free_blocks_lo) | (h ? u32(h->free_blocks_hi) << 16 : 0);
}
u32 e4_gd_free_inodes(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return u32(d->free_inodes_lo) | (h ? u32(h->free_inodes_hi) << 16 : 0);
}
u32 e4_gd_used_dirs(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return u32(d->used_dirs_lo) | (h ? u32(h->used_dirs_hi) << 16 : 0);
}
u32 e4_gd_itable_unused(const e4_fs_info* fs, const e4_disk_group_desc* d) {
    auto* h = hi(fs, d);
    return u32(d->itable_unused_lo) | (h ? u32(h->itable_unused_hi) << 16 : 0);
}
// Like the other setters, this takes no lock and leaves the stored checksum stale until
// e4_group_desc_csum_set runs.
void e4_gd_block_bitmap_set(const e4_fs_info* fs, e4_disk_group_desc* d, u64 v) {
    d->block_bitmap_lo = u32(v);
    if (auto* h = hi(fs, d))
        h->block_bitmap_hi = u32(v >> 32);
}
void e4_gd_inode_bitmap_set(const e4_fs_info* fs, e4_disk_group_desc* d, u64 v) {
    d->inode_bitmap_lo = u32(v);
    if (auto* h = hi(fs, d))
        h->inode_bitmap_hi = u32(v >> 32);
}
void e4_gd_inode_table_set(const e4_fs_info* fs, e4_disk_group_desc* d, u64 v) {
    d->inode_table_lo = u32(v);
    if (auto* h = hi(fs, d))
        h->inode_table_hi = u32(v >> 32);
}
// A narrow descriptor keeps just the low 16 bits, so the value has to be below 65536 there.
void e4_gd_free_clusters_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v) {
    d->free_blocks_lo = u16(v);
    if (auto* h = hi(fs, d))
        h->free_blocks_hi = u16(v >> 16);
}
void e4_gd_free_inodes_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v) {
    d->free_inodes_lo = u16(v);
    if (auto* h = hi(fs, d))
        h->free_inodes_hi = u16(v >> 16);
}
void e4_gd_used_dirs_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v) {
    d->used_dirs_lo = u16(v);
    if (auto* h = hi(fs, d))
        h->used_dirs_hi = u16(v >> 16);
}
void e4_gd_itable_unused_set(const e4_fs_info* fs, e4_disk_group_desc* d, u32 v) {
    d->itable_unused_lo = u16(v);
    if (auto* h = hi(fs, d))
        h->itable_unused_hi = u16(v >> 16);
}

// The checksum chains the volume id, the group number in little-endian order and the descriptor
// bytes before the checksum field. Including the number ties a descriptor to its own slot, so a
// copy in another group's place is noticed.
u16 e4_group_desc_checksum(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d) {
    const e4_disk_superblock* s = fs->disk;
    if (!(s->ro_compat_features & ext_ro_compat_gdt_csum))
        return 0;
    u8 le_group[4];
    le32_put(le_group, group);
    u16 crc = crc16(0xFFFF, s->volume_id, sizeof s->volume_id);
    crc = crc16(crc, le_group, 4);
    crc = crc16(crc, d, ext_desc_checksum_offset);
    // The second half of a wide descriptor; the checksum field itself is never covered.
    if ((s->incompat_features & ext_incompat_64bit) && fs->desc_size > ext_desc_size)
        crc = crc16(crc, reinterpret_cast<const u8*>(d) + ext_desc_size, fs->desc_size - ext_desc_size);
    return crc;
}

int e4_group_desc_checksum_ok(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d) {
    if (!(fs->disk->ro_compat_features & ext_ro_compat_gdt_csum))
        return 1;
    return d->checksum == e4_group_desc_checksum(fs, group, d);
}

// Has to follow the last field change within the same locked section, or the next check sees a
// mismatch.
void e4_group_desc_csum_set(const e4_fs_info* fs, u32 group, e4_disk_group_desc* d) {
    if (fs->disk->ro_compat_features & ext_ro_compat_gdt_csum)
        d->checksum = e4_group_desc_checksum(fs, group, d);
}

// Keeps a running hint of how contested the group locks are: an immediate success lowers it by
// one, a wait raises it up to the cap. Load and store are separate steps, so concurrent updates
// may overwrite each other and the figure is approximate.
void e4_group_lock(e4_fs_info* fs, u32 group) {
    spinlock* l = e4_group_lock_ptr(fs, group);
    if (spinlock_try_acquire(l)) {
        u32 c = __atomic_load_n(&fs->lock_contention, __ATOMIC_RELAXED);
        if (c)
            __atomic_store_n(&fs->lock_contention, c - 1, __ATOMIC_RELAXED);
        return;
    }
    u32 c = __atomic_load_n(&fs->lock_contention, __ATOMIC_RELAXED);
    if (c < e4_lock_contention_max)
        __atomic_store_n(&fs->lock_contention, c + 1, __ATOMIC_RELAXED);
    spinlock_acquire(l);
}

void e4_group_unlock(e4_fs_info* fs, u32 group) { spinlock_release(e4_group_lock_ptr(fs, group)); }

// The last group may be short, so its size is what remains of the volume. Blocks round up to
// clusters: 100 blocks at 16 per cluster make 7.
u32 e4_group_cluster_count(const e4_fs_info* fs, u32 group) {
    u64 blocks = fs->blocks_per_group;
    if (group == fs->groups - 1)
        blocks = e4_blocks_count(fs) - e4_group_first_block(fs, group);
    return u32((blocks + fs->cluster_ratio - 1) >> fs->cluster_bits);
}

// Either output may be null, and the offset is in clusters. With 32768 blocks per group, first
// data block 0 and one block per cluster, block 70000 is group 2, offset 4464. The block must not
// lie before the first data block, or the subtraction wraps.
void e4_block_to_group_offset(const e4_fs_info* fs, u64 block, u32* group, u32* offset) {
    u64 rel = block - fs->disk->first_data_block;
    if (group)
        *group = u32(rel / fs->blocks_per_group);
    if (offset)
        *offset = u32(rel % fs->blocks_per_group) >> fs->cluster_bits;
}

int e4_block_belongs_to_group(const e4_fs_info* fs, u64 block, u32 group) {
    if (block < fs->disk->first_data_block)
        return 0;
    u32 g = 0;
    e4_block_to_group_offset(fs, block, &g, nullptr);
    return g == group;
}

// Returns null after reporting an error if the group is out of range or its block is not loaded.
// The mask needs a power-of-two number of descriptors per block: with 64, group 130 is block 2,
// slot 2. No reference is taken on the buffer handed out.
e4_disk_group_desc* e4_group_desc_get(e4_fs_info* fs, u32 group, block_buffer** buffer) {
    if (group >= fs->groups) {
        e4v_error(fs, "e4_group_desc_get", __LINE__, "block_group >= groups_count - block_group = %u, groups_count = %u",
                  group, fs->groups);
        return nullptr;
    }
    u32 block = group >> fs->descs_per_block_bits;
    u32 slot = group & (fs->descs_per_block - 1);
    // The acquire load orders reads of the descriptor bytes after the read of their pointer.
    if (u8* data = fs->desc_data ? __atomic_load_n(&fs->desc_data[block], __ATOMIC_ACQUIRE) : nullptr) {
        if (buffer)
            *buffer = fs->desc_buffers[block];
        return reinterpret_cast<e4_disk_group_desc*>(data + slot * fs->desc_size);
    }
    block_buffer* b = fs->desc_buffers ? fs->desc_buffers[block] : nullptr;
    if (!b) {
        e4v_error(fs, "e4_group_desc_get", __LINE__, "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u",
                  group, block, slot);
        return nullptr;
    }
    if (buffer)
        *buffer = b;
    return reinterpret_cast<e4_disk_group_desc*>(static_cast<u8*>(buffer_address(b)) + slot * fs->desc_size);
}

int e4_group_has_superblock(const e4_fs_info* fs, u32 group) {
    if (!(fs->disk->ro_compat_features & ext_ro_compat_sparse_super))
        return 1;
    if (group <= 1)
        return 1;
    // Powers of 3, 5 and 7 are odd, so even groups need no search. Group 27 holds a copy, group 15
    // does not.
    if (!(group & 1))
        return 0;
    return power_of(group, 7) || power_of(group, 5) || power_of(group, 3);
}

u32 e4_group_desc_block_count(const e4_fs_info* fs, u32 group) {
    const e4_disk_superblock* s = fs->disk;
    if (!(s->incompat_features & ext_incompat_meta_bg))
        return e4_group_has_superblock(fs, group) ? fs->desc_blocks : 0;
    // Descriptor blocks below first_meta_group keep the classic layout, copied beside the
    // superblocks. From there on, the first, second and last group of each set hold one block:
    // with 64 per block, groups 128, 129 and 191.
    u32 meta = group / fs->descs_per_block;
    if (meta < s->first_meta_group)
        return e4_group_has_superblock(fs, group) ? s->first_meta_group : 0;
    u32 index = group % fs->descs_per_block;
    return index == 0 || index == 1 || index == fs->descs_per_block - 1 ? 1 : 0;
}

u32 e4_group_base_meta_clusters(const e4_fs_info* fs, u32 group) {
    const e4_disk_superblock* s = fs->disk;
    u32 n = e4_group_has_superblock(fs, group) ? 1 : 0;
    // In the meta layout a group can hold a descriptor block without a superblock copy, and
    // reserved descriptor blocks do not count. The product is widened so that it cannot overflow
    // 32 bits.
    if ((s->incompat_features & ext_incompat_meta_bg) && u64(group) >= u64(s->first_meta_group) * fs->descs_per_block)
        n += e4_group_desc_block_count(fs, group);
    else if (n)
        n += e4_group_desc_block_count(fs, group) + s->reserved_desc_blocks;
    return (n + fs->cluster_ratio - 1) >> fs->cluster_bits;
}

// Counts each metadata cluster once, though several blocks may share it. Here n is the unbroken
// run from the group's start and separate counts clusters beyond it. At 16 blocks per cluster with
// n = 1, bitmaps at offsets 16 and 17 and a 512-block table from 18 give 34.
u32 e4_group_overhead_clusters(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d) {
    u64 start = e4_group_first_block(fs, group);
    u32 n = e4_group_base_meta_clusters(fs, group);
    u32 separate = 0;
    u32 bitmap_clusters[2] = {~0u, ~0u};
    auto cluster_of = [&](u64 b) { return u32((b - start) >> fs->cluster_bits); };
    u64 bitmaps[2] = {e4_gd_block_bitmap(fs, d), e4_gd_inode_bitmap(fs, d)};
    for (int i = 0; i < 2; ++i) {
        // Bitmaps and tables may lie in another group; those take no space in this one.
        if (!e4_block_belongs_to_group(fs, bitmaps[i], group))
            continue;
        u32 c = cluster_of(bitmaps[i]);
        bitmap_clusters[i] = c;
        if (c < n)
            continue;
        if (c == n)
            ++n;
        else if (i == 0 || c != bitmap_clusters[0])
            ++separate;
    }
    u64 table = e4_gd_inode_table(fs, d);
    u32 last_table = ~0u;
    for (u32 i = 0; i < fs->itable_blocks_per_group; ++i) {
        if (!e4_block_belongs_to_group(fs, table + i, group))
            continue;
        u32 c = cluster_of(table + i);
        // Table blocks ascend, so comparing with the last counted cluster is enough to avoid
        // counting one twice.
        if (c < n || c == bitmap_clusters[0] || c == bitmap_clusters[1] || c == last_table)
            continue;
        if (c == n) {
            ++n;
            continue;
        }
        ++separate;
        last_table = c;
    }
    return n + separate;
}

u32 e4_group_free_clusters_initial(const e4_fs_info* fs, u32 group, const e4_disk_group_desc* d) {
    return e4_group_cluster_count(fs, group) - e4_group_overhead_clusters(fs, group, d);
}

// In the meta layout, block i lives in the first group it describes, behind a superblock copy if
// there is one. With 64 descriptors per block, block 2 is at the start of group 128.
u64 e4_desc_block_location(const e4_fs_info* fs, u64 sb_block, u32 i) {
    const e4_disk_superblock* s = fs->disk;
    if (!(s->incompat_features & ext_incompat_meta_bg) || i < s->first_meta_group)
        return sb_block + 1 + i;
    u32 group = i * fs->descs_per_block;
    return e4_group_first_block(fs, group) + (e4_group_has_superblock(fs, group) ? 1 : 0);
}

// Reads without group locks, so the sum can lag behind concurrent allocation. Groups with no
// descriptor add nothing.
u64 e4_free_clusters_total(e4_fs_info* fs) {
    u64 total = 0;
    for (u32 g = 0; g < fs->groups; ++g)
        if (const e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr))
            total += e4_gd_free_clusters(fs, d);
    return total;
}

u32 e4_free_inodes_total(e4_fs_info* fs) {
    u32 total = 0;
    for (u32 g = 0; g < fs->groups; ++g) {
        if (const e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr))
            total += e4_gd_free_inodes(fs, d);
        // May give up the CPU, so callers must not hold a spinlock.
        voluntary_resched();
    }
    return total;
}

u32 e4_dirs_total(e4_fs_info* fs) {
    u32 total = 0;
    for (u32 g = 0; g < fs->groups; ++g)
        if (const e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr))
            total += e4_gd_used_dirs(fs, d);
    return total;
}

// Looks up each half byte: 0xA5 splits into 5 and 10, with two zeros each, giving 4.
u32 e4_bitmap_zero_count(const u8* bitmap, u32 bytes) {
    static constexpr u8 zeros_in_nibble[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
    u32 n = 0;
    for (u32 i = 0; i < bytes; ++i)
        n += zeros_in_nibble[bitmap[i] & 0xF] + zeros_in_nibble[bitmap[i] >> 4];
    return n;
}

// Sets bits from first_bit up to but excluding end_bit. For 5 to 20 that is bits 5 to 7 singly,
// byte 1 whole, then bits 16 to 19.
void e4_bitmap_end_mark(u32 first_bit, u32 end_bit, u8* bitmap) {
    if (first_bit >= end_bit)
        return;
    u32 i = first_bit;
    for (; i < end_bit && (i & 7); ++i)
        bitmap[i >> 3] |= u8(1u << (i & 7));
    for (; i + 8 <= end_bit; i += 8)
        bitmap[i >> 3] = 0xFF;
    for (; i < end_bit; ++i)
        bitmap[i >> 3] |= u8(1u << (i & 7));
}

int e4_group_info_chunk_add(e4_fs_info* fs, u32 index) {
    KERN_ASSERT(fs->group_info && index < fs->desc_capacity);
    // An existing chunk is success, so repeated calls are harmless. Calls for the same index must
    // not overlap, as the check and the store are separate.
    if (fs->group_info[index])
        return 0;
    auto* chunk = static_cast<e4_group_info*>(sized_alloc(sizeof(e4_group_info) * fs->descs_per_block, alloc_kernel | alloc_zero));
    if (!chunk)
        return -enomem;
    // The semaphores must be ready before the release store below publishes the chunk to other
    // CPUs.
    for (u32 i = 0; i < fs->descs_per_block; ++i)
        rw_sem_init(&chunk[i].alloc_sem);
    __atomic_store_n(&fs->group_info[index], chunk, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace kern
