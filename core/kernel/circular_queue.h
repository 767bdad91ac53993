#pragma once
// A circular queue of fixed-size elements over a power-of-two buffer. The counters run freely
// and wrap modulo 2^32; only their difference matters, so one producer (writing input and the
// elements beyond it) and one consumer (writing output and the elements before it) need no
// lock. Element i lives at ((i AND mask) x element size):
//
//        output            input
//   [....|##########|......]        used = input - output, free = mask + 1 - used
//   [####|..........|######]        the same after a wrap: copies go in two pieces
//        input      output
//
// Records are a length prefix of w = 1 or 2 element slots (one byte each, low byte first)
// followed by that many elements. Lengths and counts are in elements unless named bytes.
#include "base/lib/string.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct scatter_list_entry;

struct circular_queue {
    u32 input;         // elements ever put in
    u32 output;        // elements ever taken out
    u32 mask;          // elements - 1; 0 for an unusable queue
    u32 element_size;  // bytes
    void* data;
};

inline u32 fifo_size(const circular_queue* q) { return q->mask ? q->mask + 1 : 0; }  // elements
inline u32 fifo_used(const circular_queue* q) {
    return __atomic_load_n(&q->input, __ATOMIC_ACQUIRE) - __atomic_load_n(&q->output, __ATOMIC_ACQUIRE);
}
inline u32 fifo_unused(const circular_queue* q) { return fifo_size(q) - fifo_used(q); }
// min(length, 2^(8w) - 1)
inline u32 fifo_len_clamp(u32 length, u32 w) {
    u32 max = w >= 2 ? 0xffff : (1u << (8 * w)) - 1;
    return length < max ? length : max;
}

int fifo_alloc(circular_queue* q, u32 count, u32 element_size, allocation_flags flags);
int fifo_init_buffer(circular_queue* q, void* buffer, u32 bytes, u32 element_size);
void fifo_free(circular_queue* q);

void fifo_copy_in(circular_queue* q, const void* source, u32 n, u32 offset);
void fifo_copy_out(circular_queue* q, void* destination, u32 n, u32 offset);
// The element copies are inline: at the short chunks devices and pipes move, a call and the
// reloads it forces would cost as much as the copy.
inline u32 fifo_min(u32 a, u32 b) { return a < b ? a : b; }
inline void fifo_copy_in_inline(circular_queue* q, const void* source, u32 n, u32 offset) {
    u8* data = static_cast<u8*>(q->data);
    u32 esize = q->element_size;
    u32 at = (offset & q->mask) * esize;
    u32 bytes = n * esize;
    u32 first = fifo_min((q->mask + 1) * esize - at, bytes);
    memcpy(data + at, source, first);
    if (bytes > first) memcpy(data, static_cast<const u8*>(source) + first, bytes - first);
}

inline void fifo_copy_out_inline(const circular_queue* q, void* destination, u32 n, u32 offset) {
    const u8* data = static_cast<const u8*>(q->data);
    u32 esize = q->element_size;
    u32 at = (offset & q->mask) * esize;
    u32 bytes = n * esize;
    u32 first = fifo_min((q->mask + 1) * esize - at, bytes);
    memcpy(destination, data + at, first);
    if (bytes > first) memcpy(static_cast<u8*>(destination) + first, data, bytes - first);
}

inline u32 fifo_put(circular_queue* q, const void* source, u32 n) {
    n = fifo_min(n, fifo_unused(q));
    fifo_copy_in_inline(q, source, n, q->input);
    __atomic_store_n(&q->input, q->input + n, __ATOMIC_RELEASE);  // after the copy
    return n;
}
inline u32 fifo_peek(circular_queue* q, void* destination, u32 n) {
    n = fifo_min(n, fifo_used(q));
    fifo_copy_out_inline(q, destination, n, q->output);
    return n;
}
inline u32 fifo_take(circular_queue* q, void* destination, u32 n) {
    n = fifo_peek(q, destination, n);
    __atomic_store_n(&q->output, q->output + n, __ATOMIC_RELEASE);
    return n;
}

// 0 or -14; *copied_bytes counts whole elements only.
int fifo_from_user(circular_queue* q, const void* user_source, u32 bytes, u32* copied_bytes);
int fifo_to_user(circular_queue* q, void* user_destination, u32 bytes, u32* copied_bytes);
// The elements not copied.
u32 fifo_copy_from_user(circular_queue* q, const void* user_source, u32 n, u32 offset, u32* copied_bytes);
u32 fifo_copy_to_user(circular_queue* q, void* user_destination, u32 n, u32 offset, u32* copied_bytes);

u32 fifo_record_put(circular_queue* q, const void* source, u32 length, u32 w);
u32 fifo_record_len_peek(circular_queue* q, u32 w);
u32 fifo_record_peek(circular_queue* q, void* destination, u32 room, u32 w);
u32 fifo_record_peek_into(circular_queue* q, void* destination, u32 room, u32 w, u32* full_length);
u32 fifo_record_take(circular_queue* q, void* destination, u32 room, u32 w);
void fifo_record_skip(circular_queue* q, u32 w);
void fifo_record_len_poke(circular_queue* q, u32 length, u32 w);
int fifo_record_to_user(circular_queue* q, void* user_destination, u32 room, u32* copied_bytes, u32 w);
int fifo_record_from_user(circular_queue* q, const void* user_source, u32 length, u32* copied_bytes, u32 w);

// Describe free (in) or used (out) space as scatter-list entries; the counters stay as they
// are until the caller advances them after the device finished. Return the entries used.
u32 fifo_dma_in_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length);
u32 fifo_dma_out_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length);
u32 fifo_record_dma_in_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length, u32 w);
u32 fifo_record_dma_out_prepare(circular_queue* q, scatter_list_entry* list, u32 entries, u32 length, u32 w);
// Entries for the bytes [buffer, buffer + bytes), one per run of consecutive frames, from
// *cursor on (left at the entry after the last one filled, null at the list's end).
u32 fifo_scatter_setup(scatter_list_entry** cursor, u32 entries, const void* buffer, u32 bytes);

}  // namespace kern
