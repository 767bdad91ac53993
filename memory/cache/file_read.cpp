// The cursor over user segments and the generic buffered read through the page cache.
#include "vfs/writeback/backing_device.h"
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/cache/file_io.h"
#include "memory/space/high_map.h"
#include "memory/reclaim/lru.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/readahead.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/async_request.h"
#include "base/block/block_layer.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "x86/paging/fixmap.h"
#include "x86/task/thread.h"

namespace kern {

void async_request_init_sync(async_request* r, open_file* file, s64 position, u32 total) {
    *r = {};
    r->users = 1;
    r->key = async_key_sync;
    r->file = file;
    r->owner = current_task();
    r->position = position;
    r->total = total;
    r->remaining = total;
}

int segments_check(const io_segment* segs, u32* count, u32* total, int) {
    u32 sum = 0;
    for (u32 i = 0; i < *count; ++i) {
        u32 len = segs[i].length;
        if (s32(len) < 0 || s32(sum + len) < 0)
            return -einval;
        if (!user_range_ok(segs[i].base, len, current_thread()->user_address_limit)) {
            if (i == 0)
                return -efault;
            *count = i;
            break;
        }
        sum += len;
    }
    *total = sum;
    return 0;
}

u32 segment_cursor_single_length(const segment_cursor* c) {
    if (c->count == 1)
        return c->left;
    u32 rest = c->segments->length - c->offset;
    return c->left < rest ? c->left : rest;
}

void segment_cursor_advance(segment_cursor* c, u32 bytes) {
    KERN_ASSERT(bytes <= c->left);
    if (c->count == 1) {
        c->offset += bytes;
        c->left -= bytes;
        return;
    }
    c->left -= bytes;
    u32 off = c->offset;
    // Empty segments are stepped over while the request still has bytes, so the cursor never
    // rests on one that a copy would find nothing in.
    while (bytes || (c->left && c->segments->length == off)) {
        u32 step = c->segments->length - off;
        if (step > bytes)
            step = bytes;
        bytes -= step;
        off += step;
        if (off == c->segments->length) {
            ++c->segments;
            --c->count;
            off = 0;
        }
    }
    c->offset = off;
}

int segment_cursor_fault_in(const segment_cursor* c, u32 bytes) {
    u32 rest = c->segments->length - c->offset;
    if (bytes > rest)
        bytes = rest;
    if (bytes == 0)
        return 0;
    const char* a = reinterpret_cast<const char*>(uptr(c->segments->base + c->offset));
    u8 v;
    if (user_read_1(a, &v))
        return -efault;
    const char* last = a + bytes - 1;
    if ((uptr(a) >> page_shift) != (uptr(last) >> page_shift) && user_read_1(last, &v))
        return -efault;
    return 0;
}

long segment_cursor_fault_in_run(const segment_cursor* c, u32 bytes, u32 most) {
    if (segment_cursor_fault_in(c, bytes))
        return -efault;
    u32 rest = c->segments->length - c->offset;
    if (most > rest)
        most = rest;
    if (most <= bytes)
        return most;  // the segment ends within the first bytes
    uptr start = uptr(c->segments->base + c->offset);
    uptr end = start + most;  // within the segment, which was checked not to wrap
    // The pages after the first are touched only while they answer; the caller faults in
    // again from the first that did not.
    uptr page = (start + bytes - 1) & ~uptr(page_size - 1);
    for (page += page_size; page < end; page += page_size) {
        u8 v;
        if (user_read_1(reinterpret_cast<const void*>(page), &v))
            return page - start > bytes ? long(page - start) : long(bytes);
    }
    return most;
}

namespace {

// Copies from the cursor's segments into kernel memory; the bytes copied.
u32 copy_from_segments(char* dst, const segment_cursor* c, u32 bytes) {
    const io_segment* s = c->segments;
    u32 off = c->offset;
    u32 done = 0;
    while (done < bytes) {
        u32 n = s->length - off;
        if (n > bytes - done)
            n = bytes - done;
        const void* src = reinterpret_cast<const void*>(uptr(s->base + off));
        // Checked against the limit again (the segments were checked before the write began)
        // but never through the zeroing copy: the page may hold data past a short copy.
        u32 left = n;
        if (user_range_ok(src, n)) {
            // A whole frame's old contents are never read: its lines need not be fetched.
            bool whole = n == page_size && !(uptr(dst + done) & (page_size - 1));
            u32 next = s->length - off - n;
            left = whole ? copy_from_user_space_streaming_nocheck(dst + done, src, n, next < n ? next : n)
                         : copy_from_user_space_nocheck(dst + done, src, n);
        }
        done += n - left;
        if (left)
            break;
        ++s;
        off = 0;
    }
    return done;
}

}  // namespace

u32 segment_cursor_copy_in_atomic(page_record* page, const segment_cursor* c, u32 offset, u32 bytes) {
    KERN_ASSERT((preempt_count() & ~preempt_active) != 0);
    // A page with a kernel address is copied into there: the caller's hold on preemption
    // already keeps the copy from sleeping on a fault.
    if (!page_is_high(page))
        return copy_from_segments(static_cast<char*>(page_address(page)) + offset, c, bytes);
    char* a = static_cast<char*>(temp_map_atomic(page));
    u32 n = copy_from_segments(a + offset, c, bytes);
    temp_map_atomic_release(a);
    return n;
}

u32 segment_cursor_copy_in(page_record* page, const segment_cursor* c, u32 offset, u32 bytes) {
    char* a = static_cast<char*>(temp_map_page(page));
    u32 n = copy_from_segments(a + offset, c, bytes);
    temp_unmap_page(page);
    return n;
}

u32 file_read_copy_out(read_progress* rp, page_record* page, u32 offset, u32 length) {
    u32 size = rp->wanted < length ? rp->wanted : length;
    char* dst = reinterpret_cast<char*>(rp->user_address);
    u32 left = size;
    // The stores fault the buffer in, so the copy under the atomic mapping rarely falls short.
    bool touched = size && user_write_1(dst, 0) == 0 &&
                   ((uptr(dst) >> page_shift) == (uptr(dst + size - 1) >> page_shift) || user_write_1(dst + size - 1, 0) == 0);
    if (touched) {
        char* a = static_cast<char*>(temp_map_atomic(page));
        left = copy_to_user_space_nocheck(dst, a + offset, size);
        temp_map_atomic_release(a);
    }
    if (left && size) {
        char* a = static_cast<char*>(temp_map_page(page));
        left = copy_to_user_space(dst, a + offset, size);
        temp_unmap_page(page);
        if (left) {
            size -= left;
            rp->error = -efault;
        }
    }
    rp->wanted -= size;
    rp->copied += size;
    rp->user_address += size;
    return size;
}

s64 inode_size_read_seq(const inode_record* inode, u32* seq) {
    for (;;) {
        u32 s0 = __atomic_load_n(&inode->size_seq, __ATOMIC_ACQUIRE);
        if (s0 & 1)
            continue;
        s64 v = __atomic_load_n(&inode->size, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&inode->size_seq, __ATOMIC_RELAXED) == s0) {
            *seq = s0;
            return v;
        }
    }
}

bool file_read_size_changed(read_progress* rp, const inode_record* inode, u32 seq, u32 copied) {
    // The copy's loads come before the sequence is read again: a zeroing store the copy saw
    // makes the size change before it visible too.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&inode->size_seq, __ATOMIC_RELAXED) == seq)
        return false;
    rp->copied -= copied;
    rp->wanted += copied;
    rp->user_address -= copied;
    if (rp->error == -efault)
        rp->error = 0;
    return true;
}

namespace {

page_record* find_page(file_mapping_record* m, u32 index) {
    page_record* p = page_cache_find(m, index);
    return radix_is_value_entry(p) ? nullptr : p;
}

// The buffered page loop of one segment; the position is (index << 12) + offset.
void read_pages(open_file* f, s64* pos, read_progress* rp) {
    file_mapping_record* m = f->mapping;
    inode_record* inode = m->owner;
    readahead_state* ra = &f->readahead;
    u32 index;
    // At or past the end there is nothing to read; past the last index there is no page at
    // all, and a cut index would read the file's first pages instead.
    if (!page_index_of(*pos, &index) || *pos >= inode_size_read(inode)) {
        if (!(f->status_flags & file_status_no_atime))
            access_time_touch(&f->path);
        return;
    }
    u32 offset = u32(*pos) & (page_size - 1);
    u32 prev_index = u32(u64(ra->previous) >> page_shift);
    u32 prev_offset = u32(ra->previous) & (page_size - 1);
    u32 last = page_index_last_of(s64(u64(*pos) + rp->wanted + page_size - 1));
    for (;;) {
        voluntary_resched();
        page_record* p = find_page(m, index);
        if (!p) {
            readahead_on_miss(m, ra, f, index, last - index);
            p = find_page(m, index);
        }
        bool need_read = false;
        if (!p) {
            p = pages_alloc(mapping_alloc_flags(m) | alloc_cold, 0);
            if (!p) {
                rp->error = -enomem;
                break;
            }
            int err = page_cache_insert_lru(p, m, index, alloc_kernel);
            if (err) {
                page_ref_drop(p);
                if (err == -eexist)
                    continue;
                rp->error = err;
                break;
            }
            need_read = true;
        } else {
            if (page_flag_test(p, pg_reclaim))
                readahead_on_marker(m, ra, f, p, index, last - index);
            if (!page_flag_test(p, pg_uptodate)) {
                bool single_try = inode->block_bits != page_shift && m->ops && m->ops->partially_up_to_date;
                bool by_try = single_try && page_trylock(p);
                if (!by_try && page_lock_killable(p)) {
                    page_ref_drop(p);
                    rp->error = -eintr;
                    break;
                }
                if (!page_mapping(p)) {
                    page_unlock_and_wake(p);
                    page_ref_drop(p);
                    continue;
                }
                if (by_try && m->ops->partially_up_to_date(p, rp, offset)) {
                    page_unlock_and_wake(p);
                } else if (page_flag_test(p, pg_uptodate)) {
                    page_unlock_and_wake(p);
                } else {
                    need_read = true;
                }
            }
        }
        if (need_read) {
            page_flag_clear(p, pg_error);
            int err = m->ops->read_page(f, p);
            if (err) {
                page_ref_drop(p);
                if (err == read_page_truncated)
                    continue;
                rp->error = err;
                break;
            }
            if (!page_flag_test(p, pg_uptodate)) {
                if (page_lock_killable(p)) {
                    page_ref_drop(p);
                    rp->error = -eintr;
                    break;
                }
                if (!page_flag_test(p, pg_uptodate)) {
                    bool gone = !page_mapping(p);
                    page_unlock_and_wake(p);
                    page_ref_drop(p);
                    if (gone)
                        continue;
                    ra->window_limit >>= 2;
                    rp->error = -eio;
                    break;
                }
                page_unlock_and_wake(p);
            }
        }
        // The size is read after the page is up to date: a truncation that shrank the file
        // meanwhile has its new size visible here, and nothing past it is copied. One that
        // runs during the copy changes the size sequence, and the copy is made again.
        u32 seq;
        s64 size = inode_size_read_seq(inode, &seq);
        if (size <= 0 || index > page_index_last_of(size - 1)) {
            page_ref_drop(p);
            break;
        }
        u32 valid = page_size;
        if (index == page_index_last_of(size - 1) && u64(size) <= page_cache_byte_limit)
            valid = (u32(size - 1) & (page_size - 1)) + 1;
        if (valid <= offset) {
            page_ref_drop(p);
            break;
        }
        u32 chunk = valid - offset;
        if (chunk > rp->wanted)
            chunk = rp->wanted;
        if (index != prev_index || offset != prev_offset)
            page_record_access(p);
        prev_index = index;
        u32 copied = file_read_copy_out(rp, p, offset, chunk);
        if (file_read_size_changed(rp, inode, seq, copied)) {
            page_ref_drop(p);
            continue;
        }
        offset += copied;
        // The last index read to its end: the position stops there instead of wrapping.
        bool no_next = index == 0xffffffffu && offset == page_size;
        if (!no_next) {
            index += offset >> page_shift;
            offset &= page_size - 1;
        }
        prev_offset = offset & (page_size - 1);
        page_ref_drop(p);
        if (copied != chunk || rp->wanted == 0 || no_next)
            break;
    }
    ra->previous = s64((u64(prev_index) << page_shift) | prev_offset);
    *pos = (s64(index) << page_shift) + offset;
    if (!(f->status_flags & file_status_no_atime))
        access_time_touch(&f->path);
}

}  // namespace

long file_read_segments(open_file* f, const io_segment* segs, u32 count, s64 pos, u32 skip, long done,
                        segment_read_fn read_one, s64* out_pos) {
    for (u32 i = 0; i < count; ++i) {
        u32 len = segs[i].length;
        u32 base = segs[i].base;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        base += skip;
        len -= skip;
        skip = 0;
        if (len == 0)
            continue;
        read_progress rp = {.copied = 0, .wanted = len, .user_address = base, .error = 0};
        read_one(f, &pos, &rp);
        done += rp.copied;
        if (rp.error) {
            if (done == 0)
                done = rp.error;
            break;
        }
        if (rp.wanted)
            break;
    }
    *out_pos = pos;
    return done;
}

long file_read_through_cache(async_request* request, const void* segments, u32 count, s64 pos) {
    const io_segment* segs = static_cast<const io_segment*>(segments);
    open_file* f = request->file;
    u32 total = 0;
    if (int err = segments_check(segs, &count, &total, segments_for_read))
        return err;
    long done = 0;
    u32 skip = 0;  // bytes already read directly
    if (f->status_flags & file_status_direct) {
        if (total == 0)
            return 0;
        file_mapping_record* m = f->mapping;
        inode_record* inode = m->owner;
        if (pos < inode_size_read(inode)) {
            long r = mapping_writeout_wait_range(m, pos, pos + total - 1);
            if (r == 0 && m->ops && m->ops->direct_io) {
                io_plug plug;
                io_plug_start(&plug);
                r = m->ops->direct_io(0, request, segs, pos, count);
                io_plug_finish(&plug);
            }
            if (r > 0) {
                pos += r;
                request->position = pos;
                done = r;
                skip = u32(r);
            }
            if (r < 0 || u32(done) == total || pos >= inode_size_read(inode)) {
                if (!(f->status_flags & file_status_no_atime))
                    access_time_touch(&f->path);
                return r < 0 ? r : done;
            }
        }
    }
    return file_read_segments(f, segs, count, pos, skip, done, read_pages, &request->position);
}

// Page readers for a file system's own files.

page_record* page_cache_read_with_filler(file_mapping_record* m, u32 index, page_filler_fn filler, void* data,
                                         allocation_flags flags) {
    for (;;) {
        page_record* p = find_page(m, index);
        if (!p) {
            p = pages_alloc((flags & ~alloc_highmem) | alloc_cold, 0);
            if (!p)
                return err_ptr<page_record>(-enomem);
            int err = page_cache_insert_lru(p, m, index, flags);
            if (err) {
                page_ref_drop(p);
                if (err == -eexist)
                    continue;
                return err_ptr<page_record>(err);
            }
            err = filler(data, p);
            if (err < 0) {
                page_ref_drop(p);
                return err_ptr<page_record>(err);
            }
        } else if (!page_flag_test(p, pg_uptodate)) {
            page_lock(p);
            if (!page_mapping(p)) {
                page_unlock_and_wake(p);
                page_ref_drop(p);
                continue;
            }
            if (page_flag_test(p, pg_uptodate)) {
                page_unlock_and_wake(p);
            } else {
                int err = filler(data, p);
                if (err < 0) {
                    page_ref_drop(p);
                    return err_ptr<page_record>(err);
                }
            }
        }
        page_record_access(p);
        return p;
    }
}

page_record* page_cache_read_async(file_mapping_record* m, u32 index, page_filler_fn filler, void* data) {
    return page_cache_read_with_filler(m, index, filler, data, mapping_alloc_flags(m));
}

page_record* page_read_wait_result(page_record* p) {
    if (is_err(p))
        return p;
    page_bit_clear_wait(p, pg_locked);
    if (!page_flag_test(p, pg_uptodate)) {
        page_ref_drop(p);
        return err_ptr<page_record>(-eio);
    }
    return p;
}

page_record* page_cache_read_wait(file_mapping_record* m, u32 index, page_filler_fn filler, void* data) {
    return page_read_wait_result(page_cache_read_async(m, index, filler, data));
}

namespace {
int read_page_filler(void* data, page_record* page) {
    return page_mapping(page)->ops->read_page(data, page);
}
}  // namespace

page_record* page_cache_read_flags_wait(file_mapping_record* m, u32 index, allocation_flags flags) {
    return page_read_wait_result(page_cache_read_with_filler(m, index, read_page_filler, nullptr, flags));
}

namespace {
// Pages a write will fill next, missing from the cache after the one it begins: they go in
// with it as one run (one tree-lock hold a leaf, one LRU hold), and each is then found by its
// own write-begin like any cached page. Fills the run as far as pages can be had; the first
// page comes back locked, the others unlocked. 0, or the first page's insertion error (its
// reference then dropped).
constexpr u32 grab_run_pages = 16;
int grab_run_insert(page_record* first, file_mapping_record* m, u32 index, u32 ahead, allocation_flags af,
                    allocation_flags insert) {
    page_record* run[grab_run_pages];
    int results[grab_run_pages];
    u32 n = 1;
    u32 want = ahead < grab_run_pages - 1 ? ahead + 1 : grab_run_pages;
    // No index past the last one: the run never wraps to the start of the file.
    if (u64(want) > u64(0xffffffffu) - index + 1)
        want = u32(u64(0xffffffffu) - index + 1);
    // Only empty indexes: the run stops before the first entry in its own range (a cached page
    // is the later write-begin's to lock), found by one scan that looks no further than the run.
    if (want > 1) {
        unsigned long at = 0;
        rcu_reader_enter();
        bool any = radix_next_present(&m->pages, index + 1, index + (want - 1), &at);
        rcu_reader_exit();
        if (any)
            want = u32(at) - index;
    }
    run[0] = first;
    first->index = index;
    if (want > 1) {
        n += pages_alloc_run(af | alloc_no_warn, run + 1, want - 1);
        for (u32 i = 1; i < n; ++i)
            run[i]->index = index + i;
    }
    for (; n < want; ++n) {
        page_record* p = pages_alloc(af | alloc_no_warn, 0);
        if (!p)
            break;
        p->index = index + n;
        run[n] = p;
    }
    // The cache takes the allocation's reference of each page after the first, which its own
    // write-begin finds there.
    page_cache_insert_lru_run(run, n, m, insert, results, 1);
    for (u32 i = 1; i < n; ++i) {
        if (!results[i])
            page_unlock_and_wake(run[i]);
        else
            page_ref_drop(run[i]);
    }
    if (results[0])
        page_ref_drop(first);
    return results[0];
}
}  // namespace

page_record* page_cache_grab_for_write(file_mapping_record* m, u32 index, u32 flags) {
    allocation_flags af = mapping_alloc_flags(m);
    allocation_flags insert = alloc_kernel;
    if (m->backing_device && m->backing_device != &noop_backing_device)
        af |= alloc_write;
    if (flags & write_begin_no_fs) {
        af &= ~alloc_may_fs;
        insert &= ~alloc_may_fs;
    }
    for (;;) {
        page_record* p = page_cache_find_locked(m, index);
        if (radix_is_value_entry(p))
            return nullptr;
        if (!p) {
            p = pages_alloc(af, 0);
            if (!p)
                return nullptr;
            if (write_begin_pages_ahead(flags) && mapping_accounts_dirty(m)) {
                int err = grab_run_insert(p, m, index, write_begin_pages_ahead(flags), af, insert);
                if (err == -eexist)
                    continue;
                if (err)
                    return nullptr;
                page_bit_clear_wait(p, pg_writeback);
                return p;
            }
            int err = page_cache_insert_lru(p, m, index, insert);
            if (err) {
                page_ref_drop(p);
                if (err == -eexist)
                    continue;
                return nullptr;
            }
        }
        page_bit_clear_wait(p, pg_writeback);
        return p;
    }
}

}  // namespace kern
