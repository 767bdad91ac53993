// Splice through the page cache: reads put the file's own cache pages into the pipe's slots
// by reference, read in first where they are missing or not up to date; writes copy the
// slots into the file's cache pages as an ordinary buffered write would.
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/types.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/high_map.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"
#include "x86/paging/fixmap.h"

namespace kern {

namespace {

// A cache page in a slot may have been truncated or failed its read since it went in.
int cache_slot_confirm(pipe_record*, pipe_buffer_slot* slot) {
    page_record* p = slot->page;
    if (page_flag_test(p, pg_uptodate))
        return 0;
    page_lock(p);
    int r = !page_mapping(p) ? -61 : page_flag_test(p, pg_uptodate) ? 0 : -5;
    page_unlock_and_wake(p);
    return r;
}

// The page stays the cache's: nobody takes it over.
int cache_slot_steal(pipe_record*, pipe_buffer_slot*) { return 1; }

}  // namespace

const pipe_buffer_ops splice_cache_page_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = cache_slot_confirm,
    .release = pipe_buffer_release,
    .steal = cache_slot_steal,
    .get = pipe_buffer_get,
};

namespace {

// Copies the slot into the cache page that holds the position, at most to that page's end.
long page_copy_actor(pipe_record* pipe, pipe_buffer_slot* slot, splice_cursor* c) {
    auto* out = static_cast<open_file*>(c->target);
    file_mapping_record* m = out->mapping;
    u32 offset = u32(c->position) & (page_size - 1);
    u32 n = page_size - offset < c->length ? page_size - offset : c->length;
    page_record* page = nullptr;
    void* priv = nullptr;
    if (int e = mapping_op_write_begin(out, m, c->position, n, write_begin_uninterruptible, &page, &priv))
        return e;
    // A slot may hold the very page (spliced out of this file): its bytes move within it,
    // and only where they already stand is there nothing to copy.
    char* src = static_cast<char*>(slot->ops->map(pipe, slot, 0));
    bool same = slot->page == page;
    bool high = !same && page_is_high(page);
    char* dst = same ? src : static_cast<char*>(high ? high_page_map(page) : page_address(page));
    if (!same || slot->offset != offset)
        memmove(dst + offset, src + slot->offset, n);
    if (high)
        high_page_unmap(page);
    slot->ops->unmap(pipe, slot, src);
    int r = mapping_op_write_end(out, m, c->position, n, n, page, priv);
    if (r > 0)
        c->position += r;
    return r;
}

}  // namespace

long splice_page_cache_write(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags) {
    file_mapping_record* m = out->mapping;
    if (!m || !m->ops || !m->ops->write_begin || !m->ops->write_end)
        return splice_file_write_default(pipe, out, position, length, flags);
    inode_record* inode = m->owner;
    s64 start = *position;
    // The bounds an ordinary write keeps: the size limits and, on a device, its end.
    if (int e = file_write_checks(out, &start, &length, (inode->mode & inode_mode_type_mask) == inode_mode_block_device))
        return e;
    if (!length)
        return 0;
    splice_cursor c{.length = 0, .total = length, .flags = flags, .target = out, .position = start, .moved = 0,
                    .need_wakeup = false};
    long r;
    pipe_lock(pipe);
    while ((r = splice_from_pipe_wait(pipe, &c)) > 0) {
        // The file's lock only while slots are fed: a writer waiting for the pipe holds it not.
        mutex_acquire(&inode->mutex);
        r = file_strip_privileges(out);
        if (!r) {
            file_times_update(out);
            r = splice_from_pipe_feed(pipe, &c, page_copy_actor);
        }
        mutex_release(&inode->mutex);
        if (r <= 0)
            break;
    }
    r = splice_from_pipe_done(pipe, &c, r);
    pipe_unlock(pipe);
    if (r > 0) {
        if (int e = file_write_sync_if_needed(out, start, u32(r)); e < 0)
            r = e;
        *position = c.position;
        dirty_throttle_check(m, (u32(c.moved) + page_size - 1) / page_size);
    }
    return r;
}

long splice_page_cache_read(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    file_mapping_record* m = in->mapping;
    if (!m || !m->ops || !m->ops->read_page)
        return splice_file_read_default(in, position, pipe, length, flags);
    inode_record* inode = m->owner;
    s64 pos = *position;
    s64 size = inode_size_read(inode);
    if (pos < 0 || pos >= size)
        return 0;
    if (s64(length) > size - pos)
        length = u32(size - pos);
    page_record* pages[splice_desc_inline];
    splice_partial partial[splice_desc_inline];
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &splice_cache_page_ops, splice_desc_page_release};
    if (splice_desc_grow(pipe, &d))
        return -12;
    u32 first = u32(u64(pos) >> page_shift);
    u32 offset = u32(pos) & (page_size - 1);
    u32 want = (offset + length + page_size - 1) / page_size;
    if (want > d.capacity)
        want = d.capacity;
    long err = 0;
    u32 left = length;
    for (u32 i = 0; i < want && left; ++i) {
        page_record* p = page_cache_read_flags_wait(m, first + i, mapping_alloc_flags(m));
        if (is_err(p)) {
            err = long(p);
            break;
        }
        // The size may have shrunk meanwhile: nothing past its end goes in.
        size = inode_size_read(inode);
        s64 at = (s64(first + i) << page_shift) + offset;
        if (at >= size) {
            page_ref_drop(p);
            break;
        }
        u32 n = page_size - offset < left ? page_size - offset : left;
        if (at + n > size)
            n = u32(size - at);
        d.pages[d.count] = p;
        d.partial[d.count] = {offset, n, 0};
        d.count++;
        left -= n;
        offset = 0;
    }
    long r = d.count ? splice_pages_into_pipe(pipe, &d) : err;
    if (r > 0) {
        *position += r;
        if (!(in->status_flags & file_status_no_atime))
            access_time_touch(&in->path);
    }
    splice_desc_shrink(&d);
    return r;
}

}  // namespace kern
