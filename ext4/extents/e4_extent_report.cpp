// The extent-map report of an extent-mapped file: the tree is walked range by range over the
// asked span (each range an extent, or a hole between extents), and holes are searched in the
// page cache for delayed data, which is reported as delayed extents without a device
// address. Block-mapped files use the generic block-by-block walk.
#include "base/assertion.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "sched/waits/rwsem.h"
#include "vfs/block/block_buffer.h"
#include "vfs/pipes/ioctl.h"

namespace kern {

namespace {

// Each round of the main loop looks up one block under the inode's data semaphore, copies what it
// finds into a range and hands that to the callback after the lock is dropped. The callback may
// shrink a hole to the first delayed run inside it, and the loop advances by the range as the
// callback left it. The rest of such a hole therefore comes back as a new range in the next round.
// A request for attributes takes a separate path and never enters the loop.
constexpr u32 report_unwritten = 0x800;
constexpr u32 report_attributes = 0x2;
constexpr u32 delayed_max = 32768;
constexpr u32 batch = 16;

// Turns the hole `r` into the delayed extent that starts first inside it, when dirty pages
// hold delayed buffers there: 1 when it did, 0 for a plain hole (r unchanged).
int delayed_find(inode_record* inode, e4_report_range* r) {
    u32 bits = inode->sb->block_bits;
    // Shift between page index and block number: with 4 KiB pages and 1 KiB blocks it is 2, so
    // page 5 holds blocks 20 to 23.
    u32 per_page_bits = page_shift - bits;
    u64 hole_end = u64(r->first) + r->length;
    u32 index = u32(u64(r->first) >> per_page_bits);
    page_record* pages[batch];
    u64 found = 0, count = 0;
    u32 last_index = 0;
    bool counting = false;
    for (;;) {
        u32 n = page_cache_find_tagged_batch(inode->mapping, &index, page_tag_dirty, batch, pages);
        if (n == 0)
            break;
        bool stop = false;
        for (u32 k = 0; k < n; ++k) {
            page_record* p = pages[k];
            u64 page_block = u64(p->index) << per_page_bits;
            // A delayed run must be contiguous in the file, so a gap between dirty pages ends it:
            // with pages 5, 6 and 8 the run stops at the end of page 6.
            if (stop || page_block >= hole_end || (counting && p->index != last_index + 1) ||
                !page_has_buffers(p)) {
                stop = true;
                continue;
            }
            block_buffer* first = page_first_buffer(p);
            block_buffer* b = first;
            u64 block = page_block;
            do {
                // The hole may begin or end inside a page: for a hole from block 22, blocks 20 and
                // 21 of page 5 are passed over.
                if (block >= r->first && block < hole_end) {
                    bool delayed = bb_test(b, bb_delayed);
                    if (!counting && delayed) {
                        counting = true;
                        found = block;
                        count = 1;
                    } else if (counting) {
                        // Once a run has begun, the first block that is not delayed ends it. A run
                        // that reaches the cap is cut there, and the caller's next round reports
                        // what remains.
                        if (!delayed || count >= delayed_max) {
                            stop = true;
                            break;
                        }
                        ++count;
                    }
                }
                ++block;
                b = b->next_in_page;
            } while (b != first);
            last_index = p->index;
        }
        // The whole batch gives back its references here, including pages skipped after the stop.
        for (u32 k = 0; k < n; ++k)
            page_ref_drop(pages[k]);
        // A batch that is not full means that no dirty pages are left to look at.
        if (stop || n < batch)
            break;
    }
    if (!counting)
        return 0;
    if (found + count > hole_end)
        count = hole_end - found;
    r->first = u32(found);
    r->length = u32(count);
    r->start = 0;
    return 1;
}

int attributes_report(inode_record* inode, extent_map_state* state) {
    e4_inode_mem* ei = e4_i(inode);
    u32 bits = inode->sb->block_bits;
    // Attributes kept in the inode are reported by themselves; the separate attribute block is
    // looked at only when this state bit is clear.
    if (e4_state_test(ei, e4_state_xattr)) {
        e4_inode_location loc{};
        if (int err = e4_inode_location_get(inode, &loc))
            return err;
        // Device byte address of the space behind the inode's fixed 128 bytes and its extra
        // fields. With 256-byte inodes and an extra size of 32, it starts 160 bytes into the inode
        // and is 96 bytes long.
        u64 at = (u64(loc.buffer->block_number) << bits) + loc.offset + 128 + ei->extra_isize;
        u32 length = e4_sb(inode->sb)->inode_size - 128 - ei->extra_isize;
        buffer_release(loc.buffer);
        int r = extent_map_fill_next(state, 0, at, length, extent_last | extent_inline);
        return r < 0 ? r : 0;
    }
    if (ei->xattr_block) {
        int r = extent_map_fill_next(state, 0, ei->xattr_block << bits, inode->sb->block_size, extent_last);
        return r < 0 ? r : 0;
    }
    return 0;
}

}  // namespace

// Returns 0 to go on, 1 to end the walk without an error, or a negative error. A start of 0 marks
// a hole; one without delayed data adds no entry to the report.
int e4_extent_report_cb(inode_record* inode, u32 next, e4_report_range* range, void* request) {
    auto* state = static_cast<extent_map_state*>(request);
    u32 bits = inode->sb->block_bits;
    u32 flags = 0;
    if (range->start == 0) {
        if (!delayed_find(inode, range))
            return 0;
        flags = extent_delayed;
    } else if (range->unwritten) {
        flags = report_unwritten;
    }
    // Only a range with a device address can be marked last, and only when the tree holds no
    // extent after it.
    if (range->start && next == e4_ext_no_block)
        flags |= extent_last;
    int r = extent_map_fill_next(state, u64(range->first) << bits, range->start << bits, u64(range->length) << bits,
                                 flags);
    return r;
}

int e4_extent_report(inode_record* inode, void* request, u64 start, u64 length) {
    auto* state = static_cast<extent_map_state*>(request);
    e4_inode_mem* ei = e4_i(inode);
    if (!e4_has_extents(ei))
        return extent_map_by_blocks(inode, state, start, length, e4_block_map_cb);
    if (int err = extent_map_flags_check(state, extent_map_sync | report_attributes))
        return err;
    if (state->flags & report_attributes)
        return attributes_report(inode, state);
    u32 bits = inode->sb->block_bits;
    u64 first = start >> bits;
    // Block numbers passed to the tree are 32 bits wide, so a start beyond the last one has
    // nothing to report. The zero length is turned away here because the end is computed below as
    // start + length - 1.
    if (length == 0 || first > e4_ext_remove_to_end)
        return 0;
    // A span whose end wraps, or passes the last block, stops at the last block.
    u64 last = start + length < start ? ~0ull : (start + length - 1) >> bits;
    if (last > e4_ext_remove_to_end)
        last = e4_ext_remove_to_end;
    // Exclusive end, kept in 64 bits. With 4 KiB blocks, start 5000 and length 3000 give first 1,
    // last 1 and end 2.
    u64 end = last + 1;
    u64 block = first;
    int err = 0;
    e4_ext_path* path = nullptr;
    while (block < end && block != e4_ext_no_block && err == 0) {
        rw_sem_read(&ei->data_sem);
        // The path is handed back in for reuse in later rounds. The result goes to p first, so an
        // error pointer never replaces the path that is freed at the end.
        e4_ext_path* p = e4_ext_find_path(inode, u32(block), path);
        if (is_err(p)) {
            rw_sem_release_read(&ei->data_sem);
            err = int(ptr_err(p));
            break;
        }
        path = p;
        u32 depth = path[0].depth;
        if (!path[depth].header) {
            rw_sem_release_read(&ei->data_sem);
            e4_env_inode_error(inode, "e4_extent_report", 0, "leaf without header");
            err = -eio;
            break;
        }
        e4_extent_leaf* ex = path[depth].ext;
        u32 next = e4_ext_after_path_block(path);
        e4_report_range r{};
        if (!ex) {
            r = {u32(block), u32(end - block), 0, false};
        } else if (ex->first_block > block) {
            u64 stop = ex->first_block < end ? ex->first_block : end;
            r = {u32(block), u32(stop - block), 0, false};
        } else if (block >= u64(ex->first_block) + e4_ext_length(ex)) {
            // The block lies behind the extent found, so the hole runs to the next extent or the
            // end of the span. For an extent over blocks 10 to 14, the next at 20 and block 16,
            // the range is 16 with length 4.
            u64 stop = next < end ? next : end;
            r = {u32(block), u32(stop - block), 0, false};
        } else {
            u64 ext_end = u64(ex->first_block) + e4_ext_length(ex);
            if (ext_end > end)
                ext_end = end;
            // The range starts at the extent's own first block, even when the span begins inside
            // it; only the end is clipped. For an extent over blocks 10 to 14, block 12 and end
            // 14, the range is 10 with length 4.
            r = {ex->first_block, u32(ext_end - ex->first_block), e4_ext_start(ex), e4_ext_is_unwritten(ex)};
        }
        // From here on only the copied range and next are used, since ex points into a node that
        // the path no longer holds.
        e4_ext_path_release(path);
        rw_sem_release_read(&ei->data_sem);
        // An empty range means the tree's keys are out of order, and is reported as corruption.
        if (r.length == 0) {
            e4_env_inode_error(inode, "e4_extent_report", 0, "extent report of an empty range at %llu",
                               static_cast<unsigned long long>(block));
            err = -eio;
            break;
        }
        int answer = e4_extent_report_cb(inode, next, &r, state);
        if (answer < 0) {
            err = answer;
            break;
        }
        if (answer == 1)
            break;
        // Read after the callback, which may have moved and shortened the range. The fallback to
        // block + 1 makes sure that each round advances.
        u64 after = u64(r.first) + r.length;
        block = after > block ? after : block + 1;
    }
    e4_ext_path_free(path);
    return err;
}

}  // namespace kern
