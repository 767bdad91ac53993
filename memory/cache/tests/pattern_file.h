#pragma once
// A file whose "device" holds a byte pattern with no zero byte, for page-cache tests in both
// builds: pages read the pattern, writes begin on pages filled with it (as if read first) and
// end dirty, growing the size. A hook sees the index of every page read or begun.
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "vfs/objects/inode.h"

namespace kern {

inline u8 pattern_byte(u64 offset) { return u8(1 + offset % 251); }
inline void (*pattern_page_hook)(u32 index) = nullptr;

inline void pattern_fill(page_record* p) {
    u8* a = static_cast<u8*>(page_address(p));
    for (u32 i = 0; i < page_size; ++i)
        a[i] = pattern_byte((u64(p->index) << page_shift) + i);
}

inline int pattern_read_page(void*, page_record* p) {
    if (pattern_page_hook)
        pattern_page_hook(p->index);
    pattern_fill(p);
    page_flag_set(p, pg_uptodate);
    page_unlock_and_wake(p);
    return 0;
}

inline int pattern_write_begin(open_file*, file_mapping_record* m, s64 pos, u32, u32 flags, page_record** out,
                               void**) {
    page_record* p = page_cache_grab_for_write(m, u32(pos >> page_shift), flags);
    if (!p)
        return -enomem;
    if (pattern_page_hook)
        pattern_page_hook(p->index);
    if (!page_flag_test(p, pg_uptodate))
        pattern_fill(p);
    *out = p;
    return 0;
}

inline int pattern_write_end(open_file*, file_mapping_record* m, s64 pos, u32, u32 copied, page_record* p, void*) {
    if (pos + copied > inode_size_read(m->owner))
        inode_size_write(m->owner, pos + copied);
    page_flag_set(p, pg_uptodate);
    page_flag_set(p, pg_dirty);
    page_unlock_and_wake(p);
    page_ref_drop(p);
    return int(copied);
}

inline constexpr file_mapping_operation_table pattern_ops = {
    .read_page = pattern_read_page,
    .write_begin = pattern_write_begin,
    .write_end = pattern_write_end,
};

}  // namespace kern
