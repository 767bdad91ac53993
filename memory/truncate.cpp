// Truncation passes over a mapping's page cache.
#include "memory/truncate.h"

#include "memory/high_map.h"
#include "memory/page_alloc.h"
#include "memory/page_cache.h"
#include "vfs/block_buffer.h"

namespace kern {

void mapping_truncate_from(file_mapping_record* m, s64 from) {
    u32 partial = u32(from & (page_size - 1));
    u32 first = u32(u64(from) >> page_shift) + (partial ? 1 : 0);
    page_record* batch[14];
    u32 index = first;
    for (;;) {
        u32 n = page_cache_find_batch(m, index, 14, batch);
        if (n == 0)
            break;
        for (u32 i = 0; i < n; ++i) {
            page_record* p = batch[i];
            index = p->index + 1;
            page_lock(p);
            page_bit_clear_wait(p, pg_writeback);
            if (page_mapping(p) == m) {
                if (page_has_buffers(p))
                    page_buffers_invalidate(p, 0);
                page_flag_clear(p, pg_dirty);
                page_cache_delete(p);
            }
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
        if (index == 0)
            break;
    }
    if (partial) {
        if (page_record* p = page_cache_find(m, u32(u64(from) >> page_shift))) {
            page_lock(p);
            if (page_mapping(p) == m) {
                if (page_has_buffers(p))
                    page_buffers_invalidate(p, partial);
                char* a = static_cast<char*>(high_page_map(p));
                __builtin_memset(a + partial, 0, page_size - partial);
                high_page_unmap(p);
            }
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
    }
}

}  // namespace kern
