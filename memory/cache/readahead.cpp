// Readahead windows. A stream is recognised by where the next access lands: on the marker page
// near the end of the current window or just past it. Each new window grows (fourfold while
// small, then twofold) up to the limit, and its last part is read asynchronously: the marker
// page starts the next window while the reader still has pages to copy.
#include "memory/cache/readahead.h"

#include "base/block/block_layer.h"
#include "base/log.h"
#include "base/lib/list.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

u32 readahead_default_pages = 32;

namespace {

constexpr int inactive_file_item = 3;
constexpr u32 forced_chunk_pages = 512;  // 2 MB a pass: a huge request never pins all memory at once
constexpr allocation_flags readahead_alloc_flags = alloc_cold | alloc_no_warn | alloc_no_retry;

u32 round_up_power_of_two(u32 n) {
    u32 p = 1;
    while (p < n && p < 0x80000000u)
        p <<= 1;
    return p;
}

page_record* page_of_link(list_node* l) {
    return reinterpret_cast<page_record*>(reinterpret_cast<char*>(l) - offsetof(page_record, link));
}

// The first index in [index, last] that holds an entry, into *at; false when none does. A
// window read into an uncached part of the file takes one scan of its own range instead of a
// lookup per page; a page that comes in after the scan only makes its insertion fail, as after
// a lookup.
bool next_cached(file_mapping_record* m, u32 index, u32 last, u32* at) {
    unsigned long found = 0;
    rcu_reader_enter();
    bool any = radix_next_present(&m->pages, index, last, &found);
    rcu_reader_exit();
    *at = u32(found);
    return any;
}

// Without a read-pages operation the pages go in one by one, in the order they were allocated.
void read_one_by_one(file_mapping_record* m, open_file* f, list_node* pages) {
    while (!list_empty(pages)) {
        page_record* p = page_of_link(pages->prev);
        list_del(&p->link);
        if (page_cache_insert_lru(p, m, p->index, alloc_kernel) == 0)
            m->ops->read_page(f, p);
        page_ref_drop(p);
    }
}

}  // namespace

u32 readahead_device_pages(const file_mapping_record* m) {
    // The device's own window (0 on the memory-only device); a mapping with none reads ahead the
    // default.
    const backing_device_record* d = m->backing_device;
    return d ? d->readahead_pages : readahead_default_pages;
}

void readahead_state_init(readahead_state* ra, file_mapping_record* m) {
    ra->window_limit = readahead_device_pages(m);
    ra->previous = -1;
}

u32 readahead_memory_bound(u32 pages) {
    long free = global_stat_read(stat_free_pages);
    long inactive = global_stat_read(inactive_file_item);
    u64 avail = u64(free < 0 ? 0 : free) + u64(inactive < 0 ? 0 : inactive);
    u64 half = avail / 2;
    return half < pages ? u32(half) : pages;
}

u32 readahead_init_size(u32 requested, u32 maximum) {
    u32 n = round_up_power_of_two(requested);
    if (n <= maximum / 32)
        n *= 4;
    else if (n <= maximum / 4)
        n *= 2;
    else
        n = maximum;
    return n;
}

u32 readahead_next_size(u32 size, u32 maximum) {
    u64 next = size < maximum / 16 ? u64(size) * 4 : u64(size) * 2;
    return next > maximum ? maximum : u32(next);
}

u32 readahead_pages_submit(file_mapping_record* m, open_file* f, u32 first, u32 count, u32 marker_distance) {
    s64 size = inode_size_read(m->owner);
    if (size <= 0 || count == 0)
        return 0;
    u64 last = u64(size - 1) >> page_shift;
    if (first > last)
        return 0;
    list_node pages;
    list_init(&pages);
    u32 allocated = 0;
    u32 window_last = u64(first) + count - 1 < last ? u32(first + count - 1) : u32(last);
    u32 cached = 0;
    bool any_cached = next_cached(m, first, window_last, &cached);
    for (u32 k = 0; k < count && u64(first) + k <= last; ++k) {
        u32 index = first + k;
        if (any_cached && index == cached) {
            any_cached = index < window_last && next_cached(m, index + 1, window_last, &cached);
            continue;
        }
        page_record* p = pages_alloc(mapping_alloc_flags(m) | readahead_alloc_flags, 0);
        if (!p)
            break;
        p->index = index;
        list_add(&p->link, &pages);  // the newest at the head: readers take from the tail
        if (k == count - marker_distance)
            page_flag_set(p, pg_reclaim);
        allocated++;
    }
    if (allocated) {
        io_plug plug;
        io_plug_start(&plug);
        if (m->ops->read_pages) {
            m->ops->read_pages(f, m, &pages, allocated);
            while (!list_empty(&pages)) {
                page_record* p = page_of_link(pages.prev);
                list_del(&p->link);
                page_ref_drop(p);
            }
        } else {
            read_one_by_one(m, f, &pages);
        }
        io_plug_finish(&plug);
    }
    if (!list_empty(&pages))
        panic_halt("readahead: pages left on the read list");
    return allocated;
}

u32 readahead_submit(file_mapping_record* m, open_file* f, readahead_state* ra) {
    return readahead_pages_submit(m, f, ra->start, ra->size, ra->async_size);
}

u32 readahead_window_logic(file_mapping_record* m, readahead_state* ra, open_file* f, bool marker_hit, u32 index,
                           u32 requested) {
    u32 maximum = readahead_memory_bound(ra->window_limit);
    bool initial = false;
    if (index == 0) {
        initial = true;
    } else if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = readahead_next_size(ra->size, maximum);
        ra->async_size = ra->size;
    } else if (marker_hit) {
        // A marker without a matching window (another reader moved it): rebuild the window from
        // what the cache already holds ahead of this page.
        rcu_reader_enter();
        unsigned long hole = radix_next_hole(&m->pages, index + 1, maximum);
        rcu_reader_exit();
        if (hole == 0 || u64(u32(hole) - index) > maximum)
            return 0;
        ra->start = u32(hole);
        ra->size = readahead_next_size(u32(hole) - index + requested, maximum);
        ra->async_size = ra->size;
    } else if (requested > maximum) {
        initial = true;
    } else if (u64(s64(index) - (ra->previous >> page_shift)) <= 1) {
        // The page the last read ended in or the one after it. A jump backwards is no stream:
        // it goes to the context check like any other jump.
        initial = true;
    } else {
        // A jump forward: read ahead only when the pages just before it were cached, as
        // another reader's stream that this one continues would leave them.
        rcu_reader_enter();
        unsigned long hole = radix_prev_hole(&m->pages, index - 1, maximum);
        rcu_reader_exit();
        u32 h = (index - 1) - u32(hole);
        if (h == 0)
            return readahead_pages_submit(m, f, index, requested, 0);
        if (h >= index)
            h *= 2;
        ra->start = index;
        ra->size = readahead_init_size(requested + h, maximum);
        ra->async_size = ra->size;
    }
    if (initial) {
        ra->start = index;
        ra->size = readahead_init_size(requested, maximum);
        ra->async_size = requested < ra->size ? ra->size - requested : ra->size;
    }
    if (index == ra->start && ra->size == ra->async_size) {
        ra->async_size = readahead_next_size(ra->size, maximum);
        ra->size += ra->async_size;
    }
    return readahead_submit(m, f, ra);
}

void readahead_on_miss(file_mapping_record* m, readahead_state* ra, open_file* f, u32 index, u32 size) {
    if (!ra->window_limit)
        return;
    if (f && (f->mode & file_mode_random)) {
        readahead_forced(m, f, index, size);
        return;
    }
    readahead_window_logic(m, ra, f, false, index, size);
}

void readahead_on_marker(file_mapping_record* m, readahead_state* ra, open_file* f, page_record* page, u32 index,
                         u32 size) {
    if (!ra->window_limit || page_flag_test(page, pg_writeback))
        return;
    page_flag_clear(page, pg_reclaim);
    readahead_window_logic(m, ra, f, true, index, size);
}

long readahead_forced(file_mapping_record* m, open_file* f, u32 first, u32 count) {
    if (!m->ops || (!m->ops->read_page && !m->ops->read_pages))
        return -einval;
    u32 n = readahead_memory_bound(count);
    long total = 0;
    while (n > 0) {
        u32 chunk = n < forced_chunk_pages ? n : forced_chunk_pages;
        total += readahead_pages_submit(m, f, first, chunk, 0);
        // Past the largest index there is nothing left to read: stop instead of wrapping.
        if (u64(first) + chunk > 0xffffffffu)
            break;
        first += chunk;
        n -= chunk;
    }
    return total;
}

long readahead_syscall(u32 fd, s64 offset, u32 count) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f)
        return -ebadf;
    long r = 0;
    file_mapping_record* m = f->mapping;
    if (!(f->mode & file_mode_read) || (f->mode & file_mode_path_only))
        r = -ebadf;
    else if (!m || !m->ops || !m->ops->read_page)
        r = -einval;
    else if (offset < 0)
        r = -einval;
    else if (count > 0) {
        // The range's last byte, held below the largest position a page index reaches: a
        // request beyond it reads nothing rather than a wrapped index.
        u64 first = u64(offset) >> page_shift;
        u64 last = (u64(offset) + count - 1) >> page_shift;
        if (first <= 0xffffffffu) {
            if (last > 0xffffffffu)
                last = 0xffffffffu;
            u64 pages = last - first + 1;
            readahead_forced(m, f, u32(first), pages > 0xffffffffu ? 0xffffffffu : u32(pages));
        }
    }
    fd_put_light(f, needs_put);
    return r;
}

long readahead_call(u32 fd, u32 offset_low, u32 offset_high, u32 count) {
    return readahead_syscall(fd, s64((u64(offset_high) << 32) | offset_low), count);
}

}  // namespace kern
