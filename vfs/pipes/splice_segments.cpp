// The segment parser of user memory spliced into a pipe: each segment the program names
// becomes pinned pages with the offset and length of the bytes it holds in each.
#include "base/user_copy.h"
#include "memory/space/remote_access.h"
#include "vfs/pipes/splice.h"

namespace kern {

namespace {
constexpr u32 splice_page = 4096;
}  // namespace

long splice_user_segments_collect(const io_segment* user_segs, u32 count, splice_desc* d, splice_pin_fn pin) {
    for (u32 i = 0; i < count && d->count < d->capacity; i++) {
        io_segment seg;
        if (copy_from_user_space(&seg, &user_segs[i], sizeof seg)) return -14;
        if (!seg.length) return 0;
        if (!user_range_ok(reinterpret_cast<void*>(uptr(seg.base)), seg.length)) return -14;
        // Gifted pages are given whole.
        if ((d->flags & splice_flag_gift) && ((seg.base | seg.length) & (splice_page - 1))) return -22;
        uptr first = seg.base & ~uptr(splice_page - 1);
        u32 off = seg.base & (splice_page - 1);
        long want = long((u64(off) + seg.length + splice_page - 1) / splice_page);
        if (want > long(d->capacity - d->count)) want = long(d->capacity - d->count);
        long got = pin(first, want, d->pages + d->count);
        if (got <= 0) return got ? got : -14;
        u32 left = seg.length;
        for (long k = 0; k < got; k++) {
            u32 n = splice_page - off < left ? splice_page - off : left;
            d->partial[d->count + k] = {off, n, 0};
            left -= n;
            off = 0;
        }
        d->count += u32(got);
        // A segment not taken whole ends the collection.
        if (got < want || left) return 0;
    }
    return 0;
}

}  // namespace kern
