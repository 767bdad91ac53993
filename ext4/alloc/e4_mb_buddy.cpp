// The buddy picture of a group: generating it from a bitmap, finding, taking and giving back
// extents in it, and loading a group (its bitmap copy and buddy block are built on first use
// and then kept current by every change under the group lock).
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/mount/e4_error.h"
#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_vol_report.h"
#include "memory/objects/sized_alloc.h"
#include "base/hw.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

bool lock_held(e4_mb_buddy_handle* b) { return spinlock_is_held(e4_group_lock_ptr(b->fs, b->group)); }

u32 fls32(u32 v) { return v ? 32 - u32(__builtin_clz(v)) : 0; }  // highest set bit + 1

void largest_order_set(e4_mb_buddy_handle* b) {
    e4_mb_group_info* g = b->info;
    g->largest_order = -1;
    for (s32 k = s32(b->fs->mb->orders) - 1; k >= 0; --k)
        if (g->counters[k]) {
            g->largest_order = k;
            return;
        }
}

// A free run [first, first + len) recorded as aligned chunks from its start.
void free_run_record(e4_mb_state* mb, u32 block_bits, u8* buddy, e4_mb_group_info* g, u32 first, u32 len) {
    u32 border = 2u << block_bits;
    while (len) {
        u32 max = fls32(len) - 1;
        u32 min = u32(__builtin_ctz(first | border));
        u32 order = min < max ? min : max;
        if (order)
            e4_mb_clear(buddy + mb->offsets[order], first >> order);
        g->counters[order]++;
        len -= 1u << order;
        first += 1u << order;
    }
}

}  // namespace

void e4_bits_set(u8* map, u32 first, u32 count) {
    u32 end = first + count;
    while (first < end && (first & 31))
        e4_mb_set(map, first++);
    for (; first + 32 <= end; first += 32)
        reinterpret_cast<u32*>(map)[first >> 5] = ~0u;
    while (first < end)
        e4_mb_set(map, first++);
}

void e4_mb_bits_clear(u8* map, u32 first, u32 count) {
    u32 end = first + count;
    while (first < end && (first & 31))
        e4_mb_clear(map, first++);
    for (; first + 32 <= end; first += 32)
        reinterpret_cast<u32*>(map)[first >> 5] = 0;
    while (first < end)
        e4_mb_clear(map, first++);
}

namespace {
// The first bit at or after `from` equal to `want`, or `size`. Whole 32-bit words are read
// while they lie inside the map (bit i is bit i % 8 of byte i / 8: a word holds bits in
// order on this little-endian machine); the tail past the last whole word goes bit by bit,
// so nothing past the map's last byte is read.
u32 next_bit(const u8* map, u32 size, u32 from, bool want) {
    const u32* words = reinterpret_cast<const u32*>(map);
    u32 whole = size & ~31u;
    while (from < whole) {
        u32 w = words[from >> 5];
        u32 bits = (want ? w : ~w) & (~0u << (from & 31));
        if (bits)
            return (from & ~31u) + u32(__builtin_ctz(bits));
        from = (from | 31) + 1;
    }
    for (; from < size; ++from)
        if (e4_mb_test(map, from) == want)
            return from;
    return size;
}
}  // namespace

namespace {
// The first set bit of [from, limit), or `limit`; only the part of the run that matters is
// read, whole words at a time (the map is `size` bits, a multiple of 32).
u32 used_bit_before(const u8* map, u32 size, u32 from, u32 limit) {
    KERN_ASSERT(!(size & 31) && limit <= size);
    const u32* words = reinterpret_cast<const u32*>(map);
    while (from < limit) {
        u32 bits = words[from >> 5] & (~0u << (from & 31));
        if (bits) {
            u32 at = (from & ~31u) + u32(__builtin_ctz(bits));
            return at < limit ? at : limit;
        }
        from = (from | 31) + 1;
    }
    return limit;
}
}  // namespace

u32 e4_mb_next_zero(const u8* map, u32 size, u32 from) { return next_bit(map, size, from, false); }

u32 e4_mb_next_set(const u8* map, u32 size, u32 from) { return next_bit(map, size, from, true); }

void e4_mb_orders_setup(e4_mb_state* mb, u32 block_bits) {
    u32 bs = 1u << block_bits;
    mb->orders = block_bits + 2;
    KERN_ASSERT(mb->orders <= e4_mb_max_orders);
    mb->maxs[0] = bs * 8;
    mb->offsets[0] = 0;
    u32 offset = 0, max = bs * 4;
    for (u32 k = 1; k < mb->orders; ++k) {
        mb->offsets[k] = u16(offset);
        mb->maxs[k] = max;
        if (k <= block_bits)
            offset += 1u << (block_bits - k);
        max >>= 1;
    }
}

void e4_mb_buddy_generate(e4_fs_info* fs, u8* buddy, const u8* bitmap, u32 group, e4_mb_group_info* g) {
    e4_mb_state* mb = fs->mb;
    u64 t0 = tsc_read();
    u32 max = fs->clusters_per_group;
    u32 i = e4_mb_next_zero(bitmap, max, 0);
    g->first_free = s32(i);
    u32 fragments = 0, free = 0;
    while (i < max) {
        u32 first = i;
        i = e4_mb_next_set(bitmap, max, i);
        u32 len = i - first;
        KERN_ASSERT(len <= max);
        ++fragments;
        free += len;
        if (len > 1)
            free_run_record(mb, fs->block_bits, buddy, g, first, len);
        else
            g->counters[0]++;
        if (i < max)
            i = e4_mb_next_zero(bitmap, max, i);
    }
    g->fragments = s32(fragments);
    if (s32(free) != g->free) {
        e4_group_locked_error(__func__, __LINE__, fs->sb, group, 0, 0,
                              "%u clusters in bitmap, %d in group descriptor", free, g->free);
        g->free = s32(free);
    }
    g->largest_order = -1;
    for (s32 k = s32(mb->orders) - 1; k >= 0; --k)
        if (g->counters[k]) {
            g->largest_order = k;
            break;
        }
    __atomic_fetch_and(&g->state, ~e4_mb_need_init, __ATOMIC_RELEASE);
    spinlock_guard guard(&mb->stat_lock);
    mb->buddies_generated++;
    mb->generation_time += tsc_read() - t0;
}

u8* e4_mb_buddy_find(e4_mb_buddy_handle* b, u32 order, u32* max) {
    e4_mb_state* mb = b->fs->mb;
    if (order >= mb->orders)
        return nullptr;
    *max = mb->maxs[order];
    return order ? b->buddy + mb->offsets[order] : b->bitmap;
}

u32 e4_mb_order_for_block(e4_mb_buddy_handle* b, u32 cluster) {
    e4_mb_state* mb = b->fs->mb;
    // A free cluster whose pair is in use cannot have merged: order 0 without walking up.
    if (!e4_mb_test(b->bitmap, cluster) && e4_mb_test(b->bitmap, cluster ^ 1))
        return 0;
    for (u32 k = 1; k < mb->orders; ++k) {
        cluster >>= 1;
        if (!e4_mb_test(b->buddy + mb->offsets[k], cluster))
            return k;
    }
    return 0;
}

s32 e4_mb_extent_find(e4_mb_buddy_handle* b, u32 c, s32 needed, e4_mb_extent* ex) {
    KERN_ASSERT(lock_held(b));
    u32 max_bits = b->fs->mb->maxs[0];
    KERN_ASSERT(c < max_bits);
    if (e4_mb_test(b->bitmap, c)) {
        *ex = {0, 0, 0, 0};
        return 0;
    }
    // The chunks of a free run tile it exactly, so walking them one by one while shorter than
    // `needed` ends either at the run's end or at the end of the chunk holding the cluster
    // `needed` - 1 past c: a word-wise bitmap scan of at most `needed` bits and one order
    // lookup give the same extent.
    u32 want = needed > 0 ? u32(needed) : 1;
    u32 limit = want < max_bits - c ? c + want : max_bits;
    u32 end = used_bit_before(b->bitmap, max_bits, c, limit);
    if (want <= end - c) {
        u32 last = c + want - 1;
        u32 order = e4_mb_order_for_block(b, last);
        end = ((last >> order) + 1) << order;  // a free chunk: it ends inside the run
    }
    ex->start = s32(c);
    ex->group = b->group;
    ex->len = s32(end - c);
    KERN_ASSERT(end <= max_bits);
    return ex->len;
}

u32 e4_mb_buddy_mark_used(e4_mb_buddy_handle* b, e4_mb_extent* ex) {
    e4_mb_group_info* g = b->info;
    e4_mb_state* mb = b->fs->mb;
    u32 s = u32(ex->start), len = u32(ex->len);
    KERN_ASSERT(s + len <= mb->maxs[0]);
    KERN_ASSERT(ex->group == b->group);
    KERN_ASSERT(lock_held(b));
    u32 s0 = s, len0 = len, ret = 0;
    g->free -= s32(len);
    if (g->first_free == s32(s))
        g->first_free += s32(len);
    bool left = s > 0 && !e4_mb_test(b->bitmap, s - 1);
    bool right = s + len < mb->maxs[0] && !e4_mb_test(b->bitmap, s + len);
    if (left && right)
        g->fragments++;
    else if (!left && !right)
        g->fragments--;
    while (len) {
        u32 order = e4_mb_order_for_block(b, s);
        u32 mlen = 1u << order;
        u32 dummy;
        if (!(s & (mlen - 1)) && mlen <= len) {
            e4_mb_set(e4_mb_buddy_find(b, order, &dummy), s >> order);
            g->counters[order]--;
            s += mlen;
            len -= mlen;
            continue;
        }
        if (!ret)
            ret = len | (order << 16);
        KERN_ASSERT(order > 0);
        e4_mb_set(e4_mb_buddy_find(b, order, &dummy), s >> order);
        g->counters[order]--;
        --order;
        u8* lower = e4_mb_buddy_find(b, order, &dummy);
        u32 cur = (s >> order) & ~1u;
        e4_mb_clear(lower, cur);
        e4_mb_clear(lower, cur + 1);
        g->counters[order] += 2;
    }
    largest_order_set(b);
    e4_bits_set(b->bitmap, s0, len0);
    return ret;
}

s32 e4_mb_buddy_free(inode_record* inode, e4_mb_buddy_handle* b, u32 first, s32 count) {
    e4_mb_group_info* g = b->info;
    e4_mb_state* mb = b->fs->mb;
    u32 end = first + u32(count);
    KERN_ASSERT(end <= mb->maxs[0]);
    KERN_ASSERT(lock_held(b));
    s32 freed = 0;
    for (u32 c = first; c < end;) {
        if (!e4_mb_test(b->bitmap, c)) {
            u64 block = e4_group_first_block(b->fs, b->group) + (u64(c) << b->fs->cluster_bits);
            e4_group_locked_error(__func__, __LINE__, b->sb, b->group, inode ? inode->number : 0, block,
                                  "freeing already freed block (bit %u)", c);
            ++c;
            continue;
        }
        // A run still in use: only these clusters change the counts.
        u32 run_end = e4_mb_next_zero(b->bitmap, end, c);
        u32 n = run_end - c;
        g->free += s32(n);
        freed += s32(n);
        if (s32(c) < g->first_free)
            g->first_free = s32(c);
        bool left = c > 0 && !e4_mb_test(b->bitmap, c - 1);
        bool right = run_end < mb->maxs[0] && !e4_mb_test(b->bitmap, run_end);
        if (left && right)
            g->fragments--;
        else if (!left && !right)
            g->fragments++;
        for (; c < run_end; ++c) {
            e4_mb_clear(b->bitmap, c);
            g->counters[0]++;
            u32 order = 0, i = c, max = 0;
            for (;;) {
                u8* cur = e4_mb_buddy_find(b, order, &max);
                u8* next = e4_mb_buddy_find(b, order + 1, &max);
                if (!next)
                    break;
                i &= ~1u;
                if (e4_mb_test(cur, i) || e4_mb_test(cur, i + 1))
                    break;
                if (order > 0) {
                    e4_mb_set(cur, i);
                    e4_mb_set(cur, i + 1);
                }
                g->counters[order] -= 2;
                i >>= 1;
                ++order;
                g->counters[order]++;
                e4_mb_clear(next, i);
            }
        }
    }
    largest_order_set(b);
    return freed;
}

void e4_mb_prealloc_bits_mark(e4_fs_info* fs, u8* bitmap, u32 group) {
    e4_mb_group_info* g = e4_mb_group(fs, group);
    for (list_node* l = g->prealloc_list.next; l != &g->prealloc_list; l = l->next) {
        e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, group_link);
        u32 pg = 0;
        s32 start = 0;
        e4_mb_group_of_block(fs, pa->physical, &pg, &start);
        KERN_ASSERT(pg == group);
        if (pa->len)
            e4_bits_set(bitmap, u32(start), u32(pa->len));
    }
}

int e4_mb_group_init(superblock_record* sb, u32 group) {
    e4_fs_info* fs = e4_sb(sb);
    e4_mb_state* mb = fs->mb;
    e4_mb_group_info* g = e4_mb_group(fs, group);
    mutex_acquire(&mb->init_mutex);
    int err = 0;
    if (__atomic_load_n(&g->state, __ATOMIC_ACQUIRE) & e4_mb_need_init) {
        u32 bs = fs->block_size;
        u8* copies = g->bitmap ? g->bitmap : static_cast<u8*>(sized_alloc(2 * bs, alloc_kernel));
        block_buffer* bb = copies ? e4_block_bitmap_read(fs, group) : nullptr;
        if (!copies) {
            err = -enomem;
        } else if (!bb) {
            err = -eio;
            if (!g->bitmap)
                object_free(copies);
        } else {
            tracepoint_fire(tracepoint_e4_ev_allocator_bitmap_load, static_cast<const superblock_record*>(sb), group);
            e4_group_lock(fs, group);
            g->bitmap = copies;
            g->buddy = copies + bs;
            memcpy(g->bitmap, buffer_address(bb), bs);
            // Clusters past the group's end never exist, whatever the bitmap says.
            u32 n = e4_group_cluster_count(fs, group);
            if (n < bs * 8)
                e4_bits_set(g->bitmap, n, bs * 8 - n);
            e4_mb_prealloc_bits_mark(fs, g->bitmap, group);
            for (rbtree_node* r = rbtree_first(&g->freed_root); r; r = rbtree_next(r)) {
                e4_mb_freed_extent* fe = container_of(r, e4_mb_freed_extent, node);
                e4_bits_set(g->bitmap, u32(fe->start), u32(fe->count));
            }
            tracepoint_fire(tracepoint_e4_ev_allocator_buddy_load, static_cast<const superblock_record*>(sb), group);
            memset(g->buddy, 0xff, bs);
            memset(g->counters, 0, sizeof g->counters);
            g->fragments = 0;
            e4_mb_buddy_generate(fs, g->buddy, g->bitmap, group, g);
            e4_group_unlock(fs, group);
            buffer_release(bb);
        }
    }
    mutex_release(&mb->init_mutex);
    return err;
}

int e4_mb_buddy_load(superblock_record* sb, u32 group, e4_mb_buddy_handle* b) {
    e4_fs_info* fs = e4_sb(sb);
    *b = {};
    e4_mb_group_info* g = e4_mb_group(fs, group);
    if (__atomic_load_n(&g->state, __ATOMIC_ACQUIRE) & e4_mb_need_init)
        if (int err = e4_mb_group_init(sb, group))
            return err;
    b->buddy = g->buddy;
    b->bitmap = g->bitmap;
    b->info = g;
    b->sb = sb;
    b->fs = fs;
    b->block_bits = u16(fs->block_bits);
    b->group = group;
    return 0;
}

void e4_mb_buddy_unload(e4_mb_buddy_handle* b) {
    b->buddy = nullptr;
    b->bitmap = nullptr;
}

void e4_mb_group_of_block(e4_fs_info* fs, u64 block, u32* group, s32* offset) {
    u32 off = 0;
    e4_block_to_group_offset(fs, block, group, &off);
    *offset = s32(off);
}

}  // namespace kern
