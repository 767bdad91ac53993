// The circular queue's free or used space described as scatter-list entries, so that a device
// reads or writes the buffer itself.
#include "base/assertion.h"
#include "base/lib/scatter_list.h"
#include "core/kernel/circular_queue.h"
#include "memory/objects/kvirt_range.h"
#include "memory/pages/page_record.h"

namespace kern {

namespace {

constexpr u32 page_bytes = 4096;

// A large buffer may come from the kernel's virtual range, whose pages are scattered frames.
page_record* buffer_page(uptr address) {
    if (kvirt_range_contains(address)) return kvirt_to_page(reinterpret_cast<const void*>(address));
    return virt_to_page(reinterpret_cast<const void*>(address));
}

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// The region of n elements from counter value c, in at most two pieces (before and after the
// end of the buffer).
u32 region_setup(circular_queue* q, scatter_list_entry* list, u32 entries, u32 n, u32 c) {
    u32 size = fifo_size(q) * q->element_size;
    u32 at = (c & q->mask) * q->element_size;
    u32 bytes = n * q->element_size;
    u32 first = min_u32(bytes, size - at);
    scatter_list_entry* cursor = list;
    u32 used = fifo_scatter_setup(&cursor, entries, static_cast<u8*>(q->data) + at, first);
    return used + fifo_scatter_setup(&cursor, entries - used, q->data, bytes - first);
}

}  // namespace

//   frames  7 8 9   14   15 16      ->  entries [7..9] [14] ... : a new entry wherever the
//           ----- ---- -----                next page is not the previous frame + 1
u32 fifo_scatter_setup(scatter_list_entry** cursor, u32 entries, const void* buffer, u32 bytes) {
    scatter_list_entry* e = *cursor;
    u32 used = 0;
    uptr a = uptr(buffer);
    page_record* run_page = nullptr;
    u32 run_offset = 0, run_length = 0, last_frame = 0;
    while (bytes && e && used < entries) {
        u32 piece = min_u32(bytes, page_bytes - u32(a & (page_bytes - 1)));
        page_record* page = buffer_page(a);
        u32 frame = page_to_pfn(page);
        if (run_length && frame == last_frame + 1) {
            run_length += piece;
        } else {
            if (run_length) {
                scatter_list_set_page(e, run_page, run_length, run_offset);
                used++;
                e = scatter_list_next(e);
                if (!e || used == entries) break;
            }
            run_page = page;
            run_offset = u32(a & (page_bytes - 1));
            run_length = piece;
        }
        last_frame = frame;
        a += piece;
        bytes -= piece;
    }
    if (run_length && e && used < entries) {
        scatter_list_set_page(e, run_page, run_length, run_offset);
        used++;
        e = scatter_list_next(e);
    }
    *cursor = e;
    return used;
}

u32 fifo_dma_in_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length) {
    return region_setup(q, list, entries, min_u32(length, fifo_unused(q)), q->input);
}

u32 fifo_dma_out_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length) {
    return region_setup(q, list, entries, min_u32(length, fifo_used(q)), q->output);
}

u32 fifo_record_dma_in_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length, u32 w) {
    KERN_ASSERT(w != 0);
    length = fifo_len_clamp(length, w);
    if (length + w > fifo_unused(q)) return 0;
    return region_setup(q, list, entries, length, q->input + w);
}

// The used space past the next record's prefix; nothing when not even a prefix is queued.
u32 fifo_record_dma_out_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length, u32 w) {
    KERN_ASSERT(w != 0);
    length = fifo_len_clamp(length, w);
    u32 used = fifo_used(q);
    if (used < w) return 0;
    return region_setup(q, list, entries, min_u32(length, used - w), q->output + w);
}

}  // namespace kern
