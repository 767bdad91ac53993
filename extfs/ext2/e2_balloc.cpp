// ext2 block allocation with reservation windows.
//
// A file that allocates owns a window [start, end] of block numbers that it alone allocates
// from; the windows of one mount sit in a red-black tree by start, so files written side by
// side do not interleave their blocks:
//
//   head(0,0)   [120 ........ 127]   [300 .................. 331]    <- windows, by start
//                file A's             file B's (goal grew to 32)
//
// A window whose file used more than half of it doubles its goal size for the next
// placement (up to 1027 blocks). Bits are claimed with atomic test-and-set on the live
// bitmap, so two allocators in one group need no common lock; the descriptor counts change
// under the group's lock.
#include "base/assertion.h"
#include "base/lib/bitmap.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/process/task_record.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext3/e3_trace.h"
#include "vfs/block/block_buffer.h"

namespace kern {

namespace {

inline u32* bitmap_words_of(block_buffer* b) { return static_cast<u32*>(buffer_address(b)); }

// The committed copy of a journalled bitmap, held under the buffer's state lock.
struct committed_copy {
    e2_fs_info* fs;
    block_buffer* bitmap;
    const u32* copy = nullptr;
    committed_copy(e2_fs_info* f, block_buffer* b) : fs(f), bitmap(b) {
        if (fs->hooks && fs->hooks->committed_copy_lock)
            copy = fs->hooks->committed_copy_lock(bitmap);
    }
    ~committed_copy() {
        if (copy)
            fs->hooks->committed_copy_unlock(bitmap);
    }
};

// Whether the bit may be taken: clear in the live bitmap and in the committed copy.
bool bit_allocatable(e2_fs_info* fs, u32 bit, block_buffer* bitmap) {
    if (bit_test(bit, bitmap_words_of(bitmap)))
        return false;
    committed_copy c(fs, bitmap);
    return !c.copy || !bit_test(bit, c.copy);
}

// Takes the bit: the live bit first, then the committed copy's, which gives it back when
// the running transaction freed it.
bool bit_claim(e2_fs_info* fs, u32 bit, block_buffer* bitmap) {
    u32* map = bitmap_words_of(bitmap);
    if (bit_test_and_set(bit, map))
        return false;
    committed_copy c(fs, bitmap);
    if (c.copy && bit_test(bit, c.copy)) {
        bit_clear(bit, map);
        return false;
    }
    return true;
}

}  // namespace

u32 e2_bitmap_free_search(e2_fs_info* fs, u32 start, block_buffer* bitmap, u32 limit) {
    const u32* map = bitmap_words_of(bitmap);
    while (start < limit) {
        u32 next = bitmap_next_zero(map, limit, start);
        if (next >= limit)
            return limit;
        if (bit_allocatable(fs, next, bitmap))
            return next;
        // Taken in the committed copy: on from its next clear bit.
        committed_copy c(fs, bitmap);
        start = c.copy ? bitmap_next_zero(c.copy, limit, next) : next + 1;
        if (start == next)
            start = next + 1;
    }
    return limit;
}

namespace {
inline bool window_empty(const e2_window* w) { return w->start == 0 && w->end == 0; }
inline e2_window* window_of(rbtree_node* n) { return n ? rbtree_entry(n, e2_window, link) : nullptr; }

// Whether the goal (group-relative, -1 for any) fits the window, and the window touches the group.
bool goal_in_window(e2_fs_info* fs, const e2_window* w, int goal, u32 group) {
    u64 first = e2_group_first_block(fs, group);
    u64 last = first + fs->blocks_per_group - 1;
    if (w->start > last || w->end < first)
        return false;
    if (goal >= 0 && (goal + first < w->start || goal + first > w->end))
        return false;
    return true;
}

// The window containing the block, else the last one starting before it (the head window
// at 0 makes sure there is one).
e2_window* window_search(rbtree_root* root, u32 block) {
    rbtree_node* n = root->node;
    e2_window* w = nullptr;
    while (n) {
        w = window_of(n);
        if (block < w->start)
            n = n->left;
        else if (block > w->end)
            n = n->right;
        else
            return w;
    }
    if (w && w->start > block)
        w = window_of(rbtree_prev(&w->link));
    return w;
}

// Walks the tree from `head` for a gap of the window's goal size at or after `start`,
// within the group; places the window there. 0, or -1 when none. Tree lock held.
int window_place(e2_fs_info* fs, e2_window* head, e2_window* mine, u64 start, u64 last_block) {
    e2_window* w = head;
    if (!w)
        return -1;
    u64 size = mine->goal_size;
    u64 cur = start;
    e2_window* prev;
    for (;;) {
        if (cur <= w->end)
            cur = u64(w->end) + 1;
        if (cur > last_block)
            return -1;
        prev = w;
        w = window_of(rbtree_next(&w->link));
        if (!w || cur + size <= w->start)
            break;
    }
    // A window may run past the group's end, never past 32 bits of block numbers.
    if (cur + size - 1 > 0xffffffffu)
        return -1;
    if (prev != mine && !window_empty(mine))
        e2_window_unlink(fs, mine);
    mine->start = u32(cur);
    mine->end = u32(cur + size - 1);
    mine->hits = 0;
    if (prev != mine)
        e2_window_insert(fs, mine);
    return 0;
}

// A new window for the file around the goal; 0, or -1 when this group has no room for one.
int window_new(e2_fs_info* fs, e2_window* mine, int goal, u32 group, block_buffer* bitmap) {
    u64 group_first = e2_group_first_block(fs, group);
    u64 group_end = group_first + fs->blocks_per_group - 1;
    u64 start_block = goal < 0 ? group_first : group_first + u32(goal);
    e3_shared_fire(tracepoint_e3_ev_reservation_new, fs, static_cast<const superblock_record*>(fs->sb),
                   u32(start_block));
    if (!window_empty(mine)) {
        // Crossing into the next group with the start inside it: let the caller move on to
        // the next group with the same window.
        if (mine->start <= group_end && mine->end > group_end && start_block >= mine->start)
            return -1;
        if (mine->hits > (mine->end - mine->start + 1) / 2) {
            u32 size = mine->goal_size * 2;
            mine->goal_size = size > e2_max_window ? e2_max_window : size;
        }
    }
    spinlock_acquire(&fs->window_lock);
    e2_window* head = window_search(&fs->window_tree, u32(start_block));
    for (;;) {
        if (window_place(fs, head, mine, start_block, group_end) < 0) {
            if (!window_empty(mine))
                e2_window_unlink(fs, mine);
            spinlock_release(&fs->window_lock);
            return -1;
        }
        spinlock_release(&fs->window_lock);
        // The first free bit at or after the window's start, anywhere in the group.
        u32 from = mine->start > group_first ? u32(mine->start - group_first) : 0;
        u32 first = e2_bitmap_free_search(fs, from, bitmap, fs->blocks_per_group);
        if (first >= fs->blocks_per_group) {
            spinlock_guard guard(&fs->window_lock);
            if (!window_empty(mine))
                e2_window_unlink(fs, mine);
            return -1;
        }
        start_block = group_first + first;
        if (start_block >= mine->start && start_block <= mine->end) {
            e3_shared_fire(tracepoint_e3_ev_reserved, fs, static_cast<const superblock_record*>(fs->sb),
                           u32(start_block), mine->start, mine->end);
            return 0;
        }
        // The window holds no free block: look again from the free one, walking on from
        // the file's own window.
        head = mine;
        spinlock_acquire(&fs->window_lock);
    }
}

int alloc_in_group(e2_fs_info* fs, u32 group, block_buffer* bitmap, int goal, e2_window* w, u32* count);

// Grows the window by `size` blocks, or up to the next window; only when the tree lock is
// free at once.
void window_extend(e2_fs_info* fs, e2_window* w, u32 size) {
    if (!spinlock_try_acquire(&fs->window_lock))
        return;
    e2_window* next = window_of(rbtree_next(&w->link));
    if (!next)
        w->end += size;
    else if (next->start - w->end - 1 >= size)
        w->end += size;
    else
        w->end = next->start - 1;
    spinlock_release(&fs->window_lock);
}

int alloc_with_reservation(e2_fs_info* fs, u32 group, block_buffer* bitmap, int goal, e2_window* w, u32* count,
                           int* err) {
    *err = e2_bitmap_access(fs, bitmap);
    if (*err)
        return -1;
    int got = alloc_in_group(fs, group, bitmap, goal, w, count);
    if (got < 0) {
        e2_access_release(fs, bitmap);
        return -1;
    }
    *err = e2_meta_dirty(fs, bitmap);
    return *err ? -1 : got;
}

int alloc_in_group(e2_fs_info* fs, u32 group, block_buffer* bitmap, int goal, e2_window* w, u32* count) {
    if (!w)
        return e2_free_block_search(fs, group, bitmap, goal, count, nullptr);
    u64 group_first = e2_group_first_block(fs, group);
    u64 group_last = group_first + fs->blocks_per_group - 1;
    u32 num = *count;
    int ret = 0;  // no attempt yet
    for (;;) {
        if (window_empty(w) || ret < 0 || !goal_in_window(fs, w, goal, group)) {
            if (w->goal_size < *count)
                w->goal_size = *count;
            ret = window_new(fs, w, goal, group, bitmap);
            if (ret < 0)
                break;
            if (!goal_in_window(fs, w, goal, group))
                goal = -1;
        } else if (goal >= 0) {
            u64 left = u64(w->end) - (group_first + u32(goal)) + 1;
            if (left < *count)
                window_extend(fs, w, u32(*count - left));
        }
        if (w->start > group_last || w->end < group_first)
            e2_window_tree_dump(fs, "window outside the group it is used for", true);
        ret = e2_free_block_search(fs, group, bitmap, goal, &num, w);
        if (ret >= 0) {
            w->hits += num;
            *count = num;
            break;
        }
        num = *count;
    }
    return ret;
}

}  // namespace

int e2_free_block_search(e2_fs_info* fs, u32 group, block_buffer* bitmap, int goal, u32* count, e2_window* w) {
    u32* map = bitmap_words_of(bitmap);
    u32 bpg = fs->blocks_per_group;
    u32 start, end;
    if (w) {
        u32 group_first = e2_group_first_block(fs, group);
        start = w->start > group_first ? w->start - group_first : 0;
        u64 e = u64(w->end) - group_first + 1;
        end = e > bpg ? bpg : u32(e);
        if (goal >= 0 && (u32(goal) < start || u32(goal) >= end))
            goal = -1;
        else if (goal >= 0)
            start = u32(goal);
    } else {
        start = goal >= 0 ? u32(goal) : 0;
        end = bpg;
    }
    KERN_ASSERT(start <= bpg);
    if (goal < 0 || !bit_allocatable(fs, u32(goal), bitmap)) {
        u32 found = end;
        if (start > 0) {
            // The rest of the current 64-bit stretch first: it keeps a file's blocks close.
            u32 limit = (start + 63) & ~63u;
            if (limit > end)
                limit = end;
            if (limit > start) {
                u32 b = bitmap_next_zero(map, limit, start);
                if (b < limit && bit_allocatable(fs, b, bitmap))
                    found = b;
            }
        }
        if (found == end) {
            // A whole free byte: the start of a free stretch.
            const u8* bytes = reinterpret_cast<const u8*>(map);
            u32 last_byte = (end + 7) / 8;
            for (u32 i = start / 8; i < last_byte; ++i)
                if (bytes[i] == 0) {
                    u32 b = i * 8;
                    if (b >= start && b < end && bit_allocatable(fs, b, bitmap))
                        found = b;
                    break;
                }
        }
        if (found == end) {
            u32 b = e2_bitmap_free_search(fs, start, bitmap, end);
            if (b >= end) {
                *count = 0;
                return -1;
            }
            found = b;
        }
        goal = int(found);
        if (!w) {
            // Start a new run at the beginning of its free stretch.
            for (int i = 0; i < 7 && u32(goal) > start && bit_allocatable(fs, u32(goal - 1), bitmap); ++i)
                --goal;
        }
    }
    // Claim the goal; a bit taken meanwhile moves the claim on by one.
    while (!bit_claim(fs, u32(goal), bitmap)) {
        ++start;
        ++goal;
        if (start >= end || u32(goal) >= end) {
            *count = 0;
            return -1;
        }
    }
    // The rest of the run under one hold of the committed copy, which cannot change meanwhile:
    // a bit is taken when clear in both, as bit_allocatable and bit_claim would each find.
    u32 got = 1;
    {
        committed_copy c(fs, bitmap);
        while (got < *count && u32(goal) + got < end) {
            u32 bit = u32(goal) + got;
            if ((c.copy && bit_test(bit, c.copy)) || bit_test_and_set(bit, map))
                break;
            ++got;
        }
    }
    *count = got;
    return goal;
}

block_buffer* e2_block_bitmap_read(e2_fs_info* fs, u32 group) {
    e4_disk_group_desc* d = e2_group_desc_get(fs, group, nullptr);
    if (!d)
        return nullptr;
    e3_shared_fire(tracepoint_e3_ev_block_bitmap_read, fs, static_cast<const superblock_record*>(fs->sb), group);
    u32 at = d->block_bitmap_lo;
    u32 first = e2_group_first_block(fs, group);
    // The bits of the group's own metadata are looked at below: each must lie in the group.
    if (d->block_bitmap_lo - first >= fs->blocks_per_group || d->inode_bitmap_lo - first >= fs->blocks_per_group ||
        d->inode_table_lo - first >= fs->blocks_per_group ||
        d->inode_table_lo - first + fs->itable_blocks_per_group > fs->blocks_per_group) {
        e2_fs_error(fs, "e2_block_bitmap_read", "descriptor of group %u places its metadata outside the group", group);
        return nullptr;
    }
    block_buffer* b = buffer_read_block(fs->device, at, fs->block_size);
    if (!b || !bb_test(b, bb_up_to_date)) {
        if (b)
            buffer_release(b);
        e2_fs_error(fs, "e2_block_bitmap_read", "Cannot read block bitmap - block_group = %u, block_bitmap = %u", group, at);
        return nullptr;
    }
    // The group's own metadata must show as used.
    u32* map = bitmap_words_of(b);
    bool ok = bit_test(d->block_bitmap_lo - first, map) && bit_test(d->inode_bitmap_lo - first, map);
    if (ok) {
        u32 t = d->inode_table_lo - first;
        ok = bitmap_next_zero(map, t + fs->itable_blocks_per_group, t) >= t + fs->itable_blocks_per_group;
    }
    if (!ok)
        e2_fs_error(fs, "e2_block_bitmap_read", "Invalid block bitmap - block_group = %u, block = %u", group, at);
    return b;
}

bool e2_may_use_reserved(e2_fs_info* fs) {
    const credentials* c = current_task() ? current_creds() : nullptr;
    if (c && c->fs_uid == fs->reserved_uid)
        return true;
    if (c && fs->reserved_gid && group_member(fs->reserved_gid))
        return true;
    return c && capability_check(capability_sys_resource);
}

u32 e2_blocks_new_core(e2_fs_info* fs, e2_alloc_cursor* cursor, u32 goal, u32* count, int* err) {
    *err = -enospc;
    e2_window* w = nullptr;
    u32 window_size = 0;
    if (cursor && (cursor->window.goal_size & 0xffff)) {
        w = &cursor->window;
        window_size = cursor->window.goal_size & 0xffff;
    }
    const e4_disk_superblock* d = fs->disk;
    s64 free = batched_counter_read_positive(&fs->free_blocks);
    if (free < s64(d->reserved_blocks_lo) + 1 && !e2_may_use_reserved(fs))
        return 0;
    if (goal < d->first_data_block || goal >= d->blocks_count_lo)
        goal = d->first_data_block;
    u32 group = (goal - d->first_data_block) / fs->blocks_per_group;
    u32 goal_group = group;
    block_buffer* bitmap = nullptr;
    block_buffer* desc_buffer = nullptr;
    e4_disk_group_desc* desc = nullptr;
    u32 num = *count;
    int got = -1;
    for (;;) {
        // The goal's group first, then every other group once; with a window that finds
        // nothing, once more without one.
        desc = e2_group_desc_get(fs, group, &desc_buffer);
        if (!desc) {
            *err = -eio;
            break;
        }
        u32 free_here = desc->free_blocks_lo;
        if (w && free_here < window_size && free_here > 0 && window_empty(w))
            w = nullptr;
        if (free_here > 0) {
            int target = int((goal - d->first_data_block) % fs->blocks_per_group);
            if (bitmap)
                buffer_release(bitmap);
            bitmap = e2_block_bitmap_read(fs, group);
            if (!bitmap) {
                *err = -eio;
                break;
            }
            num = *count;
            got = alloc_with_reservation(fs, group, bitmap, target, w, &num, err);
            if (got < 0 && *err)
                break;
        }
        for (u32 i = 0; got < 0 && i < fs->groups; ++i) {
            if (++group >= fs->groups)
                group = 0;
            desc = e2_group_desc_get(fs, group, &desc_buffer);
            if (!desc) {
                *err = -eio;
                goto out;
            }
            free_here = desc->free_blocks_lo;
            if (!free_here || (w && free_here <= window_size / 2))
                continue;
            if (bitmap)
                buffer_release(bitmap);
            bitmap = e2_block_bitmap_read(fs, group);
            if (!bitmap) {
                *err = -eio;
                goto out;
            }
            num = *count;
            got = alloc_with_reservation(fs, group, bitmap, -1, w, &num, err);
            if (got < 0 && *err)
                goto out;
        }
        if (got < 0) {
            *err = -enospc;
            if (!w)
                break;
            w = nullptr;
            window_size = 0;
            group = goal_group;
            continue;
        }
        u32 first = e2_group_first_block(fs, group) + u32(got);
        if (u64(first) + num - 1 < d->blocks_count_lo && !e2_data_range_valid(fs, first, num)) {
            // The bitmap did not show metadata as used: keep those bits set and look again.
            e2_fs_error(fs, "e2_blocks_new", "Allocating block in system zone - blocks from %u, length %u", first, num);
            got = -1;
            continue;
        }
        if (u64(first) + num - 1 >= d->blocks_count_lo) {
            e2_fs_error(fs, "e2_blocks_new", "block(%u) >= blocks count(%u) - block_group = %u, es == %p", first,
                        d->blocks_count_lo, group, static_cast<const void*>(d));
            *err = -enospc;
            break;
        }
        *err = e2_meta_access(fs, desc_buffer);
        if (*err)
            break;
        {
            spinlock_guard guard(e2_group_lock(fs, group));
            desc->free_blocks_lo = u16(desc->free_blocks_lo - num);
        }
        e2_sb_dirty_set(fs, true);
        batched_counter_add(&fs->free_blocks, -s64(num));
        *err = e2_meta_dirty(fs, desc_buffer);
        if (*err)
            break;
        buffer_release(bitmap);
        *count = num;
        return first;
    }
out:
    if (bitmap)
        buffer_release(bitmap);
    return 0;
}

u32 e2_blocks_free_core(e2_fs_info* fs, u32 block, u32 count, int* err) {
    const e4_disk_superblock* d = fs->disk;
    u32 freed = 0;
    int unused = 0;
    if (!err)
        err = &unused;
    *err = 0;
    if (block < d->first_data_block || block + count < block || u64(block) + count > d->blocks_count_lo) {
        e2_fs_error(fs, "e2_blocks_free", "Freeing blocks not in datazone - block = %u, count = %u", block, count);
        return 0;
    }
    block_buffer* bitmap = nullptr;
    while (count) {
        u32 group = (block - d->first_data_block) / fs->blocks_per_group;
        u32 bit = (block - d->first_data_block) % fs->blocks_per_group;
        u32 overflow = 0;
        if (bit + count > fs->blocks_per_group) {
            overflow = bit + count - fs->blocks_per_group;
            count -= overflow;
        }
        if (bitmap)
            buffer_release(bitmap);
        bitmap = e2_block_bitmap_read(fs, group);
        if (!bitmap)
            break;
        block_buffer* desc_buffer = nullptr;
        e4_disk_group_desc* desc = e2_group_desc_get(fs, group, &desc_buffer);
        if (!desc)
            break;
        if (!e2_data_range_valid(fs, block, count)) {
            e2_fs_error(fs, "e2_blocks_free", "Freeing blocks in system zones - Block = %u, count = %u", block, count);
            break;
        }
        if ((*err = e2_bitmap_access(fs, bitmap)) != 0)
            break;
        if ((*err = e2_meta_access(fs, desc_buffer)) != 0)
            break;
        u32* map = bitmap_words_of(bitmap);
        u32 group_freed = 0;
        for (u32 i = 0; i < count; ++i) {
            bool was_set;
            {
                // The committed copy keeps the block taken until this transaction commits.
                committed_copy c(fs, bitmap);
                if (c.copy)
                    bit_set(bit + i, const_cast<u32*>(c.copy));
                was_set = bit_test_and_clear(bit + i, map);
            }
            if (!was_set)
                e2_fs_error(fs, "e2_blocks_free", "bit already cleared for block %u", block + i);
            else
                group_freed++;
        }
        if (group_freed) {
            spinlock_guard guard(e2_group_lock(fs, group));
            desc->free_blocks_lo = u16(desc->free_blocks_lo + group_freed);
        }
        e2_sb_dirty_set(fs, true);
        // The counter gains what really went free, not the run's length.
        batched_counter_add(&fs->free_blocks, group_freed);
        int e1 = e2_meta_dirty(fs, bitmap);
        int e2 = e2_meta_dirty(fs, desc_buffer);
        freed += group_freed;
        if ((*err = e1 ? e1 : e2) != 0)
            break;
        block += count;
        count = overflow;
    }
    if (bitmap)
        buffer_release(bitmap);
    return freed;
}

void e2_alloc_cursor_setup(e2_fs_info* fs, e2_alloc_cursor* cursor) {
    *cursor = {};
    rbtree_clear_node(&cursor->window.link);
    cursor->window.goal_size = (fs->options & e2_opt_reservation) ? e2_default_window : 0;
}

void e2_window_discard(e2_fs_info* fs, e2_alloc_cursor* cursor) {
    if (!cursor || window_empty(&cursor->window))
        return;
    spinlock_guard guard(&fs->window_lock);
    if (!window_empty(&cursor->window))
        e2_window_unlink(fs, &cursor->window);
}

void e2_window_insert(e2_fs_info* fs, e2_window* w) {
    rbtree_node** link = &fs->window_tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        e2_window* x = window_of(parent);
        if (w->start < x->start) {
            link = &parent->left;
        } else if (w->start > x->end) {
            link = &parent->right;
        } else {
            e2_window_tree_dump(fs, "overlapping reservation windows", true);
        }
    }
    rbtree_link_node(&w->link, parent, link);
    rbtree_insert_fixup(&w->link, &fs->window_tree);
    e3_shared_fire(tracepoint_e3_ev_window_add, fs, static_cast<const superblock_record*>(fs->sb), w->start, w->end);
}

void e2_window_unlink(e2_fs_info* fs, e2_window* w) {
    w->start = w->end = w->hits = 0;
    rbtree_erase(&w->link, &fs->window_tree);
    rbtree_clear_node(&w->link);
}

void e2_window_tree_dump(e2_fs_info* fs, const char* why, bool stop) {
    e2_log_message(fs, KERN_ERR, "reservation window map (%s):", why);
    u32 prev_end = 0;
    bool first = true;
    for (rbtree_node* n = rbtree_first(&fs->window_tree); n; n = rbtree_next(n)) {
        e2_window* w = window_of(n);
        log_printf(KERN_ERR "  window %p: start %u, end %u%s%s\n", static_cast<void*>(w), w->start, w->end,
                   w->start >= w->end && !(w->start == 0 && w->end == 0) ? " (start >= end)" : "",
                   !first && w->start <= prev_end ? " (overlaps previous)" : "");
        prev_end = w->end;
        first = false;
    }
    if (stop)
        panic_halt("ext2: reservation window tree inconsistent");
}

}  // namespace kern
