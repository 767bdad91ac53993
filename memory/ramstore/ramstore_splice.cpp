// Splice reads of memory files: the file's own pages go into the pipe by reference, holes
// filled first, so that what a reader of the pipe sees is what a read would have returned.
#include "memory/cache/file_io.h"
#include "memory/pages/page_record.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"

namespace kern {

namespace {

// A page got for the splice, unlocked: 0 or the error.
int page_for_splice(inode_record* inode, u32 index, page_record** out) {
    int e = ramstore_page_get(inode, index, out, ramstore_get_cache, mapping_alloc_flags(&inode->data), nullptr);
    if (!e)
        page_unlock_and_wake(*out);
    return e;
}

}  // namespace

// Works in three passes: take the run of pages already cached, get the missing ones one by one,
// then check each page and record its byte range. Returns the bytes the pipe took, 0 at or past
// the end of the file, or a negative error.
long ramstore_splice_read(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    file_mapping_record* m = in->mapping;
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
    // Counts the pages touched, partial ones included: position 5000 and length 6000 give first 1,
    // offset 904 and (6000 + 904 + 4095) >> 12 = 2 pages.
    u32 want = u32((u64(length) + offset + page_size - 1) >> page_shift);
    if (want > pipe->count)
        want = pipe->count;
    if (want > d.capacity)
        want = d.capacity;
    u32 got = page_cache_find_contiguous(m, first, want, d.pages);
    while (got < want && !page_for_splice(inode, first + got, &d.pages[got]))
        got++;
    long err = 0;
    u32 left = length;
    for (u32 i = 0; i < got && left; ++i) {
        u32 index = first + i;
        page_record* p = d.pages[i];
        // The page was not locked since the lookup, so it may have left the file. The replacement
        // is got before the old reference is dropped: on failure d.pages[i] still holds a page for
        // the release loop below.
        if (!page_flag_test(p, pg_uptodate) || page_mapping(p) != m) {
            page_record* fresh = nullptr;
            if (int e = page_for_splice(inode, index, &fresh)) {
                err = e;
                break;
            }
            page_ref_drop(p);
            d.pages[i] = p = fresh;
        }
        // Read again for each page, as the file may have shrunk meanwhile. With size 10000,
        // end_index is 2 and 1808 bytes of that page are valid; with 8192 it is also 2 but none
        // are, so the loop stops.
        size = inode_size_read(inode);
        u32 end_index = u32(u64(size) >> page_shift);
        if (!size || index > end_index)
            break;
        u32 n = page_size - offset < left ? page_size - offset : left;
        bool last = index == end_index;
        if (last) {
            u32 valid = u32(size) & (page_size - 1);
            if (offset >= valid)
                break;
            if (n > valid - offset)
                n = valid - offset;
        }
        d.partial[d.count++] = {offset, n, 0};
        left -= n;
        offset = 0;
        if (last)
            break;
    }
    // Pages from d.count on were never described to the pipe, so their references are dropped
    // here.
    for (u32 i = d.count; i < got; ++i)
        page_ref_drop(d.pages[i]);
    long r = d.count ? splice_pages_into_pipe(pipe, &d) : err;
    splice_desc_shrink(&d);
    if (r > 0) {
        *position += r;
        if (!(in->status_flags & file_status_no_atime))
            access_time_touch(&in->path);
    }
    return r;
}

}  // namespace kern
