// ext3 block allocation: ext2's allocator and windows run with the journal's hooks (the
// committed copy keeps blocks freed in the running transaction from being handed out again
// before it commits); here are the inode-level ends, the retry after a full volume, and trim.
#include "base/block/block_layer.h"
#include "base/journal/journal1.h"
#include "base/lib/bitmap.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/identity/capability.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_trace.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"

namespace kern {

// Returns the first block of the run, with its length in *count, or 0 with the reason in *err. The
// handle goes unused here because the journal hooks under the shared allocator work inside the
// task's handle, so the caller must already have one open.
u32 e3_blocks_new(journal1_handle*, inode_record* inode, u32 goal, u32* count, int* err) {
    e3_fs_info* fs = e3_sb(inode->sb);
    // An inode with this flag passes the check below even when only the reserved blocks are left.
    bool may_reserve = e3_i(inode)->e2.flags & 0x20;
    if (!e3_blocks_available(fs, may_reserve)) {
        *err = -enospc;
        return 0;
    }
    // The shared allocator charges the inode and changes bitmaps and descriptors through
    // the hooks, inside the task's handle.
    u32 first = e2_blocks_new(inode, goal, count, err);
    // A full volume is an ordinary result that callers may retry, so only other failures are
    // reported against the file system.
    if (*err && *err != -enospc)
        e3_error_std(fs, "e3_blocks_new", *err);
    return first;
}

u32 e3_block_new(journal1_handle* h, inode_record* inode, u32 goal, int* err) {
    u32 count = 1;
    return e3_blocks_new(h, inode, goal, &count, err);
}

void e3_blocks_free_sb(journal1_handle*, superblock_record* sb, u32 block, u32 count, u32* freed) {
    e3_fs_info* fs = e3_sb(sb);
    int err = 0;
    *freed = e2_blocks_free_core(&fs->e2, block, count, &err);
    if (err)
        e3_error_std(fs, "e3_blocks_free_sb", err);
}

void e3_blocks_free(journal1_handle* h, inode_record* inode, u32 block, u32 count) {
    tracepoint_fire(tracepoint_e3_ev_blocks_free, static_cast<const inode_record*>(inode), block, count);
    u32 freed = 0;
    e3_blocks_free_sb(h, inode->sb, block, count, &freed);
    if (freed) {
        // The inode is charged in 512-byte units: with 1024-byte blocks, 5 freed blocks give 5 <<
        // 1 = 10. Only the blocks the core reports as freed count, not the number asked for.
        u64 sectors = u64(freed) << (inode->sb->block_bits - 9);
        {
            spinlock_guard guard(&inode->lock);
            // Stops at zero, since an unsigned count that was already too low would wrap to a huge
            // one.
            inode->blocks = inode->blocks > sectors ? inode->blocks - sectors : 0;
        }
        inode_mark_dirty(inode, inode_dirty_sync);
    }
}

int e3_blocks_available(e3_fs_info* fs, int may_use_reserved) {
    s64 free = batched_counter_read_positive(&fs->e2.free_blocks);
    // An ordinary caller must leave the reserve whole: with 400 reserved blocks, 401 free ones
    // pass and 400 do not.
    if (free >= s64(fs->e2.disk->reserved_blocks_lo) + 1)
        return 1;
    return may_use_reserved || e2_may_use_reserved(&fs->e2);
}

int e3_retry_alloc_check(superblock_record* sb, int* retries) {
    e3_fs_info* fs = e3_sb(sb);
    // Nonzero tells the caller to run its transaction again. The count moves only when blocks are
    // available, and starting from 0 it permits four retries; the fifth call gives up.
    if (!e3_blocks_available(fs, 0) || (*retries)++ >= 4)
        return 0;
    // Blocks freed in the running transaction become usable only once it commits, so the commit is
    // what can make a retry succeed; its result decides whether there is one.
    return journal1_commit_nested_force(fs->journal);
}

int e3_block_allocatable(e3_fs_info* fs, int bit, block_buffer* bitmap) {
    // The search covers just [bit, bit + 1), so it returns the bit itself only if that block can
    // be taken. The sign is tested before the cast.
    return bit >= 0 && e2_bitmap_free_search(&fs->e2, u32(bit), bitmap, u32(bit) + 1) == u32(bit);
}

void e3_alloc_cursor_init(inode_record* inode) { e2_alloc_cursor_init(inode); }
void e3_reservation_discard(inode_record* inode) {
    e2_alloc_cursor* cursor = e3_i(inode)->e2.alloc;
    // A window of 0..0 means none is held. This look without the lock spares the common case; the
    // test is repeated under the lock because the window may have gone in between.
    if (!cursor || (cursor->window.start == 0 && cursor->window.end == 0))
        return;
    e2_fs_info* fs = &e3_sb(inode->sb)->e2;
    spinlock_guard guard(&fs->window_lock);
    e2_window* w = &cursor->window;
    if (w->start == 0 && w->end == 0)
        return;
    tracepoint_fire(tracepoint_e3_ev_reservation_discard, static_cast<const inode_record*>(inode), w->start, w->end);
    e2_window_unlink(fs, w);
}

namespace {

// Trims the free runs of one group in [start, last] (group-relative): blocks trimmed, or an error.
s64 trim_group(e3_fs_info* fs, u32 group, u32 start, u32 last, u32 min_len) {
    superblock_record* sb = e3_vfs_sb(fs);
    // Two credits: one for the bitmap block and one for the group descriptor's block.
    journal1_handle* h = e3_handle_start(sb, 2);
    if (is_err(h))
        return ptr_err(h);
    s64 trimmed = 0;
    int err = 0;
    block_buffer* bitmap = e2_block_bitmap_read(&fs->e2, group);
    block_buffer* desc_buffer = nullptr;
    e4_disk_group_desc* desc = nullptr;
    if (!bitmap) {
        err = -eio;
        goto stop;
    }
    // Undo access keeps the committed copy of the bitmap, so the search passes over blocks whose
    // freeing has not committed. Discarding those would lose data that a crash could bring back.
    err = e3_jnl_undo_access("e3_trim", h, bitmap);
    if (!err) {
        desc = e2_group_desc_get(&fs->e2, group, &desc_buffer);
        err = desc ? e3_jnl_write_access("e3_trim", h, desc_buffer) : -eio;
    }
    if (!err) {
        u32* map = static_cast<u32*>(buffer_address(bitmap));
        u32 free_count = desc->free_blocks_lo;
        u64 group_first = e2_group_first_block(&fs->e2, group);
        while (start <= last) {
            u32 next = e2_bitmap_free_search(&fs->e2, start, bitmap, last + 1);
            if (next > last)
                break;
            // Take the run so that no allocation uses it while it is discarded.
            u32 run = 0;
            // Setting each bit both claims the block and finds the run's end: with 10 to 14 free
            // and last 12, the run is 3. A run of 0 means another task took the block after the
            // search, so the scan steps past it.
            while (next + run <= last && !bit_test_and_set(next + run, map))
                ++run;
            if (!run) {
                start = next + 1;
                continue;
            }
            {
                spinlock_guard guard(e2_group_lock(&fs->e2, group));
                // The free counts drop along with the bits, so that allocators do not count on
                // blocks held here.
                desc->free_blocks_lo = u16(desc->free_blocks_lo - run);
            }
            batched_counter_add(&fs->e2.free_blocks, -s64(run));
            int derr = 0;
            // A run that is too short is still claimed and given back below, but not discarded.
            if (run >= min_len) {
                tracepoint_fire(tracepoint_e3_ev_blocks_discard, static_cast<const superblock_record*>(sb),
                                u32(group_first + next), run);
                u64 sectors_per_block = fs->e2.block_size / 512;
                derr = block_discard(fs->e2.device, (group_first + next) * sectors_per_block, u64(run) * sectors_per_block,
                                     alloc_may_sleep | alloc_may_io);
                if (!derr)
                    trimmed += run;
            }
            u32 cleared = 0;
            for (u32 i = 0; i < run; ++i) {
                // Only bits found still set are counted, so the free counts rise by what was
                // really given back.
                if (bit_test_and_clear(next + i, map))
                    ++cleared;
                else
                    e3_fs_error(fs, "e3_trim", "bit already cleared for block %llu",
                                static_cast<unsigned long long>(group_first + next + i));
            }
            {
                spinlock_guard guard(e2_group_lock(&fs->e2, group));
                desc->free_blocks_lo = u16(desc->free_blocks_lo + cleared);
            }
            batched_counter_add(&fs->e2.free_blocks, cleared);
            // Tested after the run is given back, so a failed discard leaks no blocks. A device
            // without discard ends the trim too, but with no warning.
            if (derr) {
                if (derr != -eopnotsupp)
                    e3_fs_warning(fs, "e3_trim", "discard error %d", derr);
                err = derr;
                break;
            }
            if (current_task() && fatal_signal_pending(current_task())) {
                err = -512;  // restart the call once the signal is handled
                break;
            }
            preempt_check_resched();
            start = next + run;
            free_count = free_count > run ? free_count - run : 0;
            // With fewer free blocks left than the minimum, no long enough run can remain: 20 free
            // less a run of 8 leaves 12, which ends a search for 16.
            if (free_count < min_len)
                break;
        }
        int e1 = e3_jnl_dirty_metadata("e3_trim", h, bitmap);
        int e2 = e3_jnl_dirty_metadata("e3_trim", h, desc_buffer);
        if (!err)
            err = e1 ? e1 : e2;
    }
stop:
    if (bitmap)
        buffer_release(bitmap);
    int e = e3_handle_stop("e3_trim", h);
    if (!err)
        err = e;
    return err ? err : trimmed;
}

}  // namespace

// The range is in bytes. On return its length holds the bytes discarded, also when a group fails,
// though that group's own blocks are then left out; -einval leaves the range untouched.
int e3_trim(superblock_record* sb, e3_trim_range* range) {
    e3_fs_info* fs = e3_sb(sb);
    const e4_disk_superblock* d = fs->e2.disk;
    u32 bits = fs->e2.block_bits;
    u64 start = range->start >> bits;
    u64 length = range->length >> bits;
    u64 min_len = range->min_length >> bits;
    u64 count = d->blocks_count_lo;
    // A range shorter than one block has no last block; one whose end overflows is no range.
    if (length == 0 || range->start + range->length < range->start)
        return -einval;
    // Runs are searched within one group, so a minimum above the group size could never be met.
    if (min_len > fs->e2.blocks_per_group || start >= count)
        return -einval;
    u64 end = start + length - 1;
    if (end >= count)
        end = count - 1;
    if (end <= d->first_data_block) {
        range->length = 0;
        return 0;
    }
    // Groups are counted from the first data block; a lower start would wrap the subtractions
    // below.
    if (start < d->first_data_block)
        start = d->first_data_block;
    // With first data block 1 and 8192 blocks per group, block 8193 is offset 0 of group 1.
    u32 first_group = u32((start - d->first_data_block) / fs->e2.blocks_per_group);
    u32 last_group = u32((end - d->first_data_block) / fs->e2.blocks_per_group);
    u32 first_offset = u32((start - d->first_data_block) % fs->e2.blocks_per_group);
    u32 last_offset = u32((end - d->first_data_block) % fs->e2.blocks_per_group);
    s64 total = 0;
    int err = 0;
    for (u32 g = first_group; g <= last_group; ++g) {
        const e4_disk_group_desc* desc = e2_group_desc_get(&fs->e2, g, nullptr);
        if (!desc)
            break;
        u32 from = g == first_group ? first_offset : 0;
        u32 to = g == last_group ? last_offset : fs->e2.blocks_per_group - 1;
        // Skips the group without opening a transaction for it.
        if (desc->free_blocks_lo < min_len)
            continue;
        // A minimum of at least 1 lets the scan stop once the group's free count runs out.
        s64 r = trim_group(fs, g, from, to, u32(min_len ? min_len : 1));
        if (r < 0) {
            err = int(r);
            break;
        }
        total += r;
    }
    range->length = u64(total) << bits;
    return err;
}

}  // namespace kern
