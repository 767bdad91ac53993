// ext4 block bitmaps: building the bitmap of a group never initialised on disk, reading one
// (started, then waited for and checked against the group's own metadata), and the
// free-cluster admission every allocation passes.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/process/task_record.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/mount/e4_vol_report.h"

namespace kern {

namespace {

// Bits run from the low end of each byte: bit 13 is byte 1, mask 0x20.
void bit_set(u8* map, u32 bit) { map[bit >> 3] |= u8(1u << (bit & 7)); }
bool bit_test(const u8* map, u32 bit) { return map[bit >> 3] & (1u << (bit & 7)); }

// Completion of the read that e4_block_bitmap_read_start submits, entered with the buffer locked.
// Both marks are set before the unlock, so a waiter that wakes sees the result. The release drops
// the reference taken for the I/O, not the one handed to the caller.
void bitmap_read_done(block_buffer* b, int up_to_date) {
    if (up_to_date) {
        bb_set(b, bb_up_to_date);
        bb_set(b, e4_bb_bitmap_up_to_date);
    } else {
        bb_clear(b, bb_up_to_date);
    }
    buffer_unlock(b);
    buffer_release(b);
}

}  // namespace

// The caller holds the buffer lock, as asserted. e4_block_bitmap_read_start also holds the group
// lock here, as the bad-checksum path rewrites the descriptor's counts.
void e4_block_bitmap_init(e4_fs_info* fs, block_buffer* b, u32 group, e4_disk_group_desc* d) {
    KERN_ASSERT(bb_test(b, bb_locked));
    u8* map = static_cast<u8*>(buffer_address(b));
    // A descriptor that fails its checksum cannot say where the metadata lies. The group is made
    // to look full instead: every bit set and the free counts zero, so nothing is allocated from
    // it.
    if (!e4_group_desc_checksum_ok(fs, group, d)) {
        e4v_error(fs, "e4_block_bitmap_init", __LINE__, "Checksum bad for group %u", group);
        e4_gd_free_clusters_set(fs, d, 0);
        e4_gd_free_inodes_set(fs, d, 0);
        e4_gd_itable_unused_set(fs, d, 0);
        memset(map, 0xFF, fs->block_size);
        return;
    }
    memset(map, 0, fs->block_size);
    u32 base = e4_group_base_meta_clusters(fs, group);
    for (u32 i = 0; i < base; ++i)
        bit_set(map, i);
    u64 start = e4_group_first_block(fs, group);
    bool flex = e4_has_incompat(fs, ext_incompat_flex_bg);
    // Sets the bit of one metadata block. With flex_bg that block may lie in another group, whose
    // bitmap covers it, so it is skipped here. With a group starting at block 32768 and
    // cluster_bits 4, block 32800 gives bit (32800 - 32768) >> 4 = 2.
    auto mark = [&](u64 block) {
        if (flex && !e4_block_belongs_to_group(fs, block, group))
            return;
        if (block < start)
            return;
        u64 c = (block - start) >> fs->cluster_bits;
        if (c < u64(fs->block_size) * 8)
            bit_set(map, u32(c));
    };
    mark(e4_gd_block_bitmap(fs, d));
    mark(e4_gd_inode_bitmap(fs, d));
    u64 table = e4_gd_inode_table(fs, d);
    for (u32 i = 0; i < fs->itable_blocks_per_group; ++i)
        mark(table + i);
    // Bits past the group's cluster count stand for no cluster. With 4096-byte blocks the map has
    // 32768 bits, so a group of 20000 clusters leaves 20000 to 32767 for this call.
    e4_bitmap_end_mark(e4_group_cluster_count(fs, group), fs->block_size * 8, map);
}

// Returns a referenced buffer, possibly with its read still in flight, so
// e4_block_bitmap_wait_check must pass before the bits are used. Null means no descriptor or no
// buffer.
block_buffer* e4_block_bitmap_read_start(e4_fs_info* fs, u32 group) {
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, nullptr);
    if (!d)
        return nullptr;
    u64 where = e4_gd_block_bitmap(fs, d);
    block_buffer* b = where < e4_blocks_count(fs) ? buffer_get(fs->device, where, fs->block_size) : nullptr;
    if (!b) {
        e4v_error(fs, "e4_block_bitmap_read_start", __LINE__, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu",
                  group, static_cast<unsigned long long>(where));
        return nullptr;
    }
    if (bb_test(b, bb_up_to_date) && bb_test(b, e4_bb_bitmap_up_to_date))
        return b;
    buffer_lock(b);
    // Tested again under the lock: another task may have filled the bitmap while this one waited
    // for it.
    if (bb_test(b, bb_up_to_date) && bb_test(b, e4_bb_bitmap_up_to_date)) {
        buffer_unlock(b);
        return b;
    }
    // The uninit flag is tested before the buffer's plain up-to-date mark: for such a group the
    // block's contents on disk mean nothing, even if already cached.
    e4_group_lock(fs, group);
    if (d->flags & ext_bg_block_uninit) {
        e4_block_bitmap_init(fs, b, group, d);
        bb_set(b, e4_bb_bitmap_up_to_date);
        bb_set(b, bb_up_to_date);
        e4_group_unlock(fs, group);
        buffer_unlock(b);
        return b;
    }
    e4_group_unlock(fs, group);
    if (bb_test(b, bb_up_to_date)) {
        bb_set(b, e4_bb_bitmap_up_to_date);
        buffer_unlock(b);
        return b;
    }
    // Tells e4_block_bitmap_wait_check that there is a read to wait for and a result to verify.
    bb_set(b, bb_fresh);
    tracepoint_fire(tracepoint_e4_ev_block_bitmap_read, static_cast<const superblock_record*>(fs->sb), group);
    buffer_hold(b);
    b->completion = bitmap_read_done;
    buffer_submit(0, b);
    return b;
}

// Returns 0 when the buffer may be used and 1 when the descriptor is missing or the read failed.
// The buffer's reference stays with the caller either way.
int e4_block_bitmap_wait_check(e4_fs_info* fs, u32 group, block_buffer* b) {
    if (!bb_test(b, bb_fresh))
        return 0;
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, nullptr);
    if (!d)
        return 1;
    buffer_wait_unlocked(b);
    if (!bb_test(b, bb_up_to_date)) {
        e4v_error(fs, "e4_block_bitmap_wait_check", __LINE__, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu",
                  group, static_cast<unsigned long long>(e4_gd_block_bitmap(fs, d)));
        return 1;
    }
    bb_clear(b, bb_fresh);
    // With flex_bg the metadata may sit in other groups, so this bitmap need not show it.
    if (e4_has_incompat(fs, ext_incompat_flex_bg))
        return 0;
    // The group's own metadata must read as used.
    const u8* map = static_cast<const u8*>(buffer_address(b));
    u64 start = e4_group_first_block(fs, group);
    // The lower bound is tested first because the unsigned subtraction would wrap for a block
    // before the group.
    auto used = [&](u64 block) {
        return block >= start && ((block - start) >> fs->cluster_bits) < u64(fs->block_size) * 8 &&
               bit_test(map, u32((block - start) >> fs->cluster_bits));
    };
    u64 bad = 0;
    if (!used(e4_gd_block_bitmap(fs, d)))
        bad = e4_gd_block_bitmap(fs, d);
    else if (!used(e4_gd_inode_bitmap(fs, d)))
        bad = e4_gd_inode_bitmap(fs, d);
    else {
        u64 t = e4_gd_inode_table(fs, d);
        for (u32 i = 0; i < fs->itable_blocks_per_group && !bad; ++i)
            if (!used(t + i))
                bad = t + i;
    }
    if (bad)
        e4v_error(fs, "e4_block_bitmap_wait_check", __LINE__, "Invalid block bitmap - block_group = %u, block = %llu", group,
                  static_cast<unsigned long long>(bad));
    return 0;
}

block_buffer* e4_block_bitmap_read(e4_fs_info* fs, u32 group) {
    block_buffer* b = e4_block_bitmap_read_start(fs, group);
    if (!b)
        return nullptr;
    if (e4_block_bitmap_wait_check(fs, group, b)) {
        buffer_release(b);
        return nullptr;
    }
    return b;
}

// The reserve is withheld from ordinary requests. With 100 free, 80 dirty, a reserve of 20 and 5
// wanted, 105 exceeds 100 and the request is refused, but a caller entitled to the reserve needs
// only 85 and passes.
int e4_clusters_available(e4_fs_info* fs, u64 clusters, u32 flags) {
    s64 free = batched_counter_read_positive(&fs->free_clusters);
    s64 dirty = batched_counter_read_positive(&fs->dirty_clusters);
    u64 reserve = e4_sb_reserved_blocks64(fs->disk) >> fs->cluster_bits;
    s64 watermark = s64(4) * batched_counter_batch * max_cpus;
    // The quick counter reads may be off by what each CPU still holds in its batch. Near the limit
    // that error could decide the answer, so the exact, costlier sums are taken.
    if (free - s64(reserve + clusters) - dirty < watermark) {
        free = batched_counter_sum(&fs->free_clusters);
        dirty = batched_counter_sum(&fs->dirty_clusters);
        // A negative sum would turn into a huge value in the unsigned comparisons below.
        if (free < 0)
            free = 0;
        if (dirty < 0)
            dirty = 0;
    }
    if (u64(free) >= reserve + clusters + u64(dirty))
        return 1;
    // Without a current task there are no credentials, and only the request flag can open the
    // reserve.
    const credentials* c = current_task() ? current_creds() : nullptr;
    bool may_use_reserve = (flags & e4_alloc_use_reserved) || (c && c->fs_uid == fs->reserved_uid) ||
                           (c && fs->reserved_gid && group_member(fs->reserved_gid)) ||
                           (c && capability_check(capability_sys_resource));
    return may_use_reserve && u64(free) >= clusters + u64(dirty);
}

// A granted claim is counted as dirty, so later checks see those clusters as spoken for. A refusal
// leaves the counter unchanged.
int e4_claim_clusters(e4_fs_info* fs, u64 clusters, u32 flags) {
    if (!e4_clusters_available(fs, clusters, flags))
        return -enospc;
    batched_counter_add(&fs->dirty_clusters, s64(clusters));
    return 0;
}

int e4_retry_alloc_check(superblock_record* sb, int* retries) {
    e4_fs_info* fs = e4_sb(sb);
    // The count rises only when a cluster is available. Starting from 0, four calls get past this
    // test and the fifth returns 0.
    if (!e4_clusters_available(fs, 1, 0) || (*retries)++ > 3 || !fs->journal)
        return 0;
    // Inside the caller's handle: wait only for the committing transaction, whose freed
    // blocks then become allocatable.
    return journal2_force_commit_nested(fs->journal);
}

}  // namespace kern
