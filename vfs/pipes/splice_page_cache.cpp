// Splice reads through the page cache: the file's own cache pages go into the pipe's slots
// by reference, read in first where they are missing or not up to date.
#include "base/types.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"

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

const pipe_buffer_ops cache_page_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = cache_slot_confirm,
    .release = pipe_buffer_release,
    .steal = cache_slot_steal,
    .get = pipe_buffer_get,
};

}  // namespace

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
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &cache_page_ops, splice_desc_page_release};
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
