// Extent maps: adding records to the caller's array, and the generic block walk for file
// systems that map blocks through a get-block routine.
//
// The walk merges contiguous mapped runs into one pending extent and emits it when the next
// data or the end of the range comes; the last data extent of a file whose data ends inside
// the range carries the last flag, whatever hole follows it:
//
//   blocks:  [m m m][hole][m m][hole ... end of file]
//   records:  0x1000       0x1001
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/ioctl.h"

namespace kern {

namespace {

constexpr int unsupported_request = 53;

// The buffer size asked of the get-block routine: the remaining length, as a non-zero block
// multiple that fits the 32-bit size field (a 64-bit length must not truncate to 0).
u32 walk_buffer_size(u64 length, u8 bits) {
    u64 cap = u64(0x80000000u);
    u64 n = length < cap ? length : cap;
    n = n >> bits << bits;
    return n ? u32(n) : 1u << bits;
}

struct pending_extent {
    bool set;
    u64 logical, physical, length;
};

int emit(extent_map_state* state, pending_extent* p, u32 flags) {
    if (!p->set)
        return 0;
    p->set = false;
    return extent_map_fill_next(state, p->logical, p->physical, p->length, flags);
}

int walk_result(int r) { return r == 1 ? 0 : r; }

}  // namespace

int extent_map_flags_check(extent_map_state* state, u32 supported) {
    u32 unsupported = state->flags & ~(supported & extent_map_compat_flags);
    if (!unsupported)
        return 0;
    state->flags = unsupported;
    return -unsupported_request;
}

int extent_map_fill_next(extent_map_state* state, u64 logical, u64 physical, u64 length, u32 flags) {
    if (state->array_size == 0) {
        state->mapped++;
        return (flags & extent_last) ? 1 : 0;
    }
    if (state->mapped >= state->array_size)
        return 1;
    if (flags & extent_delayed)
        flags |= extent_unknown;
    if (flags & extent_encrypted)
        flags |= extent_encoded;
    if (flags & (extent_inline | extent_tail))
        flags |= extent_not_aligned;
    extent_record rec{};
    rec.logical = logical;
    rec.physical = physical;
    rec.length = length;
    rec.flags = flags;
    if (copy_to_user_space(state->array + state->mapped, &rec, sizeof rec))
        return -efault;
    state->mapped++;
    if (state->mapped == state->array_size)
        return 1;
    return (flags & extent_last) ? 1 : 0;
}

int extent_map_block_walk(inode_record* inode, extent_map_state* state, u64 start, u64 length,
                          get_block_fn get_block) {
    const u8 bits = inode->block_bits;
    if (state->flags & ~extent_map_sync) {
        state->flags &= ~extent_map_sync;
        return -unsupported_request;
    }
    u64 size = u64(inode_size_read(inode));
    bool whole_file = false;
    if (length >= size) {
        whole_file = true;
        length = size;
    }
    if ((length >> bits) == 0)
        length = u64(1) << bits;
    u64 block = start >> bits;
    const u64 last_block = (start + length - 1) >> bits;
    pending_extent p{};
    bool past_end = false;
    int r = 0;
    for (;;) {
        block_buffer b{};
        b.size = walk_buffer_size(length, bits);
        r = get_block(inode, block, &b, 0);
        if (r < 0)
            return r;
        if (bb_test(&b, bb_mapped)) {
            // A routine that maps less than a block would never move the walk on.
            if (b.size < (1u << bits))
                return -eio;
            if (block > last_block && !whole_file)
                return walk_result(emit(state, &p, extent_merged));
            if ((r = emit(state, &p, extent_merged)) != 0)
                return walk_result(r);
            p = {true, block << bits, b.block_number << bits, b.size};
            block += b.size >> bits;
            if (p.logical + b.size >= size)
                past_end = true;
        } else {
            if (past_end)
                break;
            u64 next = block + 1;
            if ((next << bits) >= size)
                break;
            // The pending extent waits for the next data: only then is it known not to be the
            // file's last, however long the hole before the end.
            if (next > last_block)
                return walk_result(emit(state, &p, extent_merged));
            block = next;
        }
        voluntary_resched();
    }
    return walk_result(emit(state, &p, extent_merged | extent_last));
}

int extent_map_by_blocks(inode_record* inode, extent_map_state* state, u64 start, u64 length,
                         get_block_fn get_block) {
    mutex_acquire(&inode->mutex);
    int r = extent_map_block_walk(inode, state, start, length, get_block);
    mutex_release(&inode->mutex);
    return r;
}

}  // namespace kern
