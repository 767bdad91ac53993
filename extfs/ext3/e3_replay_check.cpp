// The superblock and descriptors as the log's replay will leave them, checked before the
// replay writes anything: the mount loaded and checked what the disk held, and a logged copy
// of either would otherwise land unchecked in the very buffers it trusts.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext3/e3_mount.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {

// Home blocks of interest (ascending) and the last logged copy of each, when there is one.
struct replay_capture {
    u32 block_size;
    // Entries in use after duplicates are dropped; the arrays may have been allocated longer.
    u32 count;
    u64* blocks;
    // copies[i] belongs to blocks[i], and null means the log holds no copy of it. The copies are
    // owned here and freed by capture_free.
    void** copies;
    // The callback's own failure, kept so that capture returns it whatever the preview reports.
    int error;
};

// Called by the preview with a logged block; finds the first entry not below it. With blocks {5,
// 9} and block 7 the search ends at index 1, which holds 9, so the block is passed over with 0 and
// the preview goes on.
int capture_block(void* context, u64 block, const void* data) {
    auto* c = static_cast<replay_capture*>(context);
    u32 lo = 0, hi = c->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (c->blocks[mid] < block)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo can equal count when the block lies above all entries, so that test must come before the
    // array is read.
    if (lo == c->count || c->blocks[lo] != block)
        return 0;
    // A block logged again reuses its buffer, and the newer contents overwrite the older.
    if (!c->copies[lo]) {
        c->copies[lo] = sized_alloc(c->block_size, alloc_kernel);
        if (!c->copies[lo]) {
            c->error = -enomem;
            return -enomem;
        }
    }
    memcpy(c->copies[lo], data, c->block_size);
    return 0;
}

// Compares instead of subtracting: a difference of two u64 values, say 2^32, would be cut to 0 in
// an int.
int compare_blocks(const void* a, const void* b) {
    u64 x = *static_cast<const u64*>(a), y = *static_cast<const u64*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Also clears up a half-built capture, where count is still 0 and copies may be null. The reset
// leaves no stale pointers behind.
void capture_free(replay_capture* c) {
    for (u32 i = 0; c->copies && i < c->count; ++i)
        object_free(c->copies[i]);
    object_free(c->copies);
    object_free(c->blocks);
    *c = {};
}

// The logged copies of `count` home blocks (duplicates allowed): 0 or an error.
int capture(journal1_journal* j, u32 block_size, const u64* blocks, u32 count, replay_capture* c) {
    *c = {};
    c->block_size = block_size;
    c->blocks = static_cast<u64*>(sized_alloc(sizeof(u64) * (count ? count : 1), alloc_kernel | alloc_no_warn));
    // Must be zeroed, since a null copy is the mark for "not logged".
    c->copies = static_cast<void**>(sized_alloc(sizeof(void*) * (count ? count : 1), alloc_kernel | alloc_zero | alloc_no_warn));
    if (!c->blocks || !c->copies) {
        capture_free(c);
        return -enomem;
    }
    memcpy(c->blocks, blocks, sizeof(u64) * count);
    // Both binary searches and the removal of duplicates below rely on this order.
    sort_array(c->blocks, count, sizeof(u64), compare_blocks, nullptr);
    u32 n = 0;
    // {9, 5, 9} sorts to 5, 9, 9 and shrinks to {5, 9}. With a duplicate left in, the copy would
    // be stored at one entry while captured might land on the other and find null.
    for (u32 i = 0; i < count; ++i)
        if (!n || c->blocks[n - 1] != c->blocks[i])
            c->blocks[n++] = c->blocks[i];
    c->count = n;
    int err = journal1_replay_preview(j, capture_block, c);
    if (c->error)
        err = c->error;
    // A failed capture is freed here, so callers free it only after success.
    if (err)
        capture_free(c);
    return err;
}

// Null means that the replay leaves the block as it is on disk. The pointer is good until
// capture_free.
const void* captured(const replay_capture* c, u64 block) {
    for (u32 lo = 0, hi = c->count; lo < hi;) {
        u32 mid = lo + (hi - lo) / 2;
        if (c->blocks[mid] == block)
            return c->copies[mid];
        if (c->blocks[mid] < block)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

bool any_captured(const replay_capture* c) {
    for (u32 i = 0; i < c->count; ++i)
        if (c->copies[i])
            return true;
    return false;
}

}  // namespace

int e3_replay_check(e3_fs_info* fs, journal1_journal* j, bool* reload) {
    *reload = false;
    e2_fs_info* base = &fs->e2;
    u32 bs = base->block_size;
    u64 sb_block = fs->sb_block;
    // The superblock's place inside its block: sb_location 1 gives 1024 with blocks of 4096 bytes
    // and 0 with blocks of 1024.
    u32 offset = u32(u64(base->sb_location) * 1024 % bs);

    // The superblock first: the descriptors' places and the home blocks' limit follow from it.
    replay_capture c;
    if (int err = capture(j, bs, &sb_block, 1, &c))
        return err;
    auto* next = static_cast<e4_disk_superblock*>(sized_alloc(sizeof(e4_disk_superblock), alloc_kernel));
    if (!next) {
        capture_free(&c);
        return -enomem;
    }
    // With no logged copy the superblock in memory stands. Either way next is a private copy, so
    // the capture can be freed at once and c used again for the descriptors.
    const void* logged = captured(&c, sb_block);
    memcpy(next, logged ? static_cast<const u8*>(logged) + offset : static_cast<const void*>(base->disk),
           sizeof(e4_disk_superblock));
    bool sb_logged = logged != nullptr;
    capture_free(&c);

    int result = 0;
    // Only reports and sets result; it doesn't leave the function, so the code after each use must
    // test result.
    auto refuse = [&](const char* fmt, const char* what) {
        e2_log_message(base, KERN_ERR, fmt, what);
        result = -einval;
    };
    e2_geometry g{};
    u32 bits = 0;
    u64 device_blocks = block_device_max_block(base->device);
    // ~0 is passed on as it is, since multiplying it by the block size would wrap.
    u64 device_bytes = device_blocks == ~0ull ? ~0ull : device_blocks * bs;
    e2_sb_defect defect = e2_superblock_check(next, e2_read_only(base), &g, &bits, e3_incompat_supported,
                                              e3_ro_compat_supported, device_bytes);
    // The tests run in this order because g is worth reading only once the check has passed. A new
    // block size would invalidate bs, by which the log and the descriptors are read.
    if (defect != e2_sb_ok)
        refuse("couldn't mount: %s (after the log's replay)", e2_sb_defect_text(defect));
    else if (g.block_size != bs)
        refuse("couldn't mount: %s", "the logged superblock has another block size");
    else if (!(next->compat_features & ext_compat_journal) || next->journal_inode != base->disk->journal_inode ||
             next->journal_device != base->disk->journal_device)
        refuse("couldn't mount: %s", "the logged superblock names another journal");
    if (result) {
        object_free(next);
        return result;
    }
    // Blocks past the volume the replay leaves are no home blocks.
    j->home_limit = next->blocks_count_lo;

    // The descriptors as the replay leaves them, each group's checked.
    u64* where = static_cast<u64*>(sized_alloc(sizeof(u64) * g.desc_blocks, alloc_kernel | alloc_no_warn));
    if (!where) {
        object_free(next);
        return -enomem;
    }
    for (u32 i = 0; i < g.desc_blocks; ++i)
        where[i] = e2_desc_block_at(next, &g, sb_block, i);
    int err = capture(j, bs, where, g.desc_blocks, &c);
    // capture has already released c, which leaves only these two to free.
    if (err) {
        object_free(where);
        object_free(next);
        return err;
    }
    // Noted now, because the copies are gone by the time *reload is set.
    bool descs_logged = any_captured(&c);
    for (u32 i = 0; i < g.desc_blocks && !result; ++i) {
        // The logged copy takes precedence; a block the log doesn't hold is read from the device.
        const void* data = captured(&c, where[i]);
        block_buffer* b = nullptr;
        if (!data) {
            b = buffer_read_block(base->device, where[i], bs);
            if (!b || !bb_test(b, bb_up_to_date)) {
                if (b)
                    buffer_release(b);
                refuse("%s", "unable to read group descriptors");
                break;
            }
            data = buffer_address(b);
        }
        u32 first_group = i * g.descs_per_block;
        // The last block may be partly used: with 128 descriptors a block and 200 groups, block 1
        // starts at group 128 and stops after k = 71.
        for (u32 k = 0; k < g.descs_per_block && first_group + k < g.groups; ++k) {
            u32 group = first_group + k;
            const auto* gd = reinterpret_cast<const e4_disk_group_desc*>(static_cast<const u8*>(data) + k * ext_desc_size);
            // 0 is a pass; 1 to 3 index what[] and pick the block number to print.
            int bad = e2_group_desc_check(next, &g, group, gd);
            if (bad) {
                static const char* const what[] = {"", "Block bitmap", "Inode bitmap", "Inode table"};
                e2_log_message(base, KERN_ERR, "%s for group %u not in group (block %u)!", what[bad], group,
                               bad == 1 ? gd->block_bitmap_lo : bad == 2 ? gd->inode_bitmap_lo : gd->inode_table_lo);
                refuse("%s", "group descriptors corrupted (after the log's replay)");
                // Leaves only the inner loop, so the buffer is still released below; result then
                // stops the outer one.
                break;
            }
        }
        // b is null when data came from the log, as that copy belongs to c.
        if (b)
            buffer_release(b);
    }
    capture_free(&c);
    object_free(where);
    object_free(next);
    // The record was filled from what the replay replaces: it is loaded again afterwards.
    *reload = !result && (sb_logged || descs_logged);
    return result;
}

}  // namespace kern
