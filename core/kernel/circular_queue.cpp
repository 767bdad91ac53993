// The circular queue: set-up, element copies to and from kernel and user memory, and records.
#include "core/kernel/circular_queue.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/user_copy.h"

namespace kern {

namespace {

// Sets up power-of-two queues and moves plain elements or length-prefixed records through them, in
// kernel or user memory. The copy helpers take an explicit counter value as offset and move no
// counter; the transfer functions call them first and advance input or output afterwards, so the
// other side sees finished work. Record functions must be given the same w by producer and
// consumer, or the prefixes are misread. A user-memory fault gives -14: element transfers still
// keep the whole elements copied, while record transfers leave the counters where they were.
u32 round_down_pow2(u32 n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

u8* element_at(const circular_queue* q, u32 counter) {
    // With mask 7 and 4-byte elements, counter 10 falls on slot 2, byte 8. The size divides 2^32,
    // so slots stay consecutive when the counter wraps.
    return static_cast<u8*>(q->data) + (counter & q->mask) * q->element_size;
}

// Each side publishes its counter only after its copies, and reads the other's before them.
void input_advance(circular_queue* q, u32 n) { __atomic_store_n(&q->input, q->input + n, __ATOMIC_RELEASE); }
void output_advance(circular_queue* q, u32 n) { __atomic_store_n(&q->output, q->output + n, __ATOMIC_RELEASE); }

// The prefix: one byte in the first byte of each of its w slots, low byte first.
void prefix_write(circular_queue* q, u32 counter, u32 length, u32 w) {
    KERN_ASSERT(w <= 2);
    // Length 300 with w = 2 stores 44, then 1. Each slot is located separately, so a prefix may
    // straddle the buffer's end.
    for (u32 i = 0; i < w; i++) *element_at(q, counter + i) = u8(length >> (8 * i));
}
u32 prefix_read(const circular_queue* q, u32 counter, u32 w) {
    KERN_ASSERT(w <= 2);
    u32 length = 0;
    for (u32 i = 0; i < w; i++) length |= u32(*element_at(q, counter + i)) << (8 * i);
    return length;
}

// A zero mask makes fifo_size 0, so a queue whose set-up failed reads as having no room and no
// elements.
void queue_clear(circular_queue* q) {
    q->input = q->output = q->mask = q->element_size = 0;
    q->data = nullptr;
}

}  // namespace

int fifo_alloc(circular_queue* q, u32 count, u32 element_size, allocation_flags flags) {
    queue_clear(q);
    count = round_down_pow2(count);
    // One element would give mask 0, the mark of an unusable queue. The 64-bit product keeps the
    // 32-bit multiplication below from wrapping.
    if (count < 2 || element_size == 0 || u64(count) * element_size > 0xffffffffu) return -22;
    void* data = sized_alloc(count * element_size, flags);
    if (!data) return -12;
    q->element_size = element_size;
    q->data = data;
    q->mask = count - 1;
    return 0;
}

int fifo_init_buffer(circular_queue* q, void* buffer, u32 bytes, u32 element_size) {
    queue_clear(q);
    if (element_size == 0) return -22;
    // Rounding down leaves a tail unused: 100 bytes of 3-byte elements hold 33, of which 32 are
    // used.
    u32 count = round_down_pow2(bytes / element_size);
    if (count < 2) return -22;
    q->element_size = element_size;
    q->data = buffer;
    q->mask = count - 1;
    return 0;
}

// The buffer goes to object_free whoever supplied it, so this belongs with fifo_alloc; after
// fifo_init_buffer the buffer is the caller's to release.
void fifo_free(circular_queue* q) {
    object_free(q->data);
    queue_clear(q);
}

// Neither copy checks the free or used space; the caller bounds n before the call.
void fifo_copy_in(circular_queue* q, const void* source, u32 n, u32 offset) { fifo_copy_in_inline(q, source, n, offset); }
void fifo_copy_out(circular_queue* q, void* destination, u32 n, u32 offset) { fifo_copy_out_inline(q, destination, n, offset); }

// A user copy that stops short counts only the elements it copied whole.
static u32 user_copy_result(const circular_queue* q, u32 n, u32 bytes_left, u32* copied_bytes) {
    // With n = 5, 4-byte elements and 6 bytes left, (20 - 6) / 4 gives 3 whole elements: 12 bytes
    // are reported and 2 elements returned as missed.
    u32 done = q->element_size ? (n * q->element_size - bytes_left) / q->element_size : 0;
    if (copied_bytes) *copied_bytes = done * q->element_size;
    return n - done;
}

u32 fifo_copy_from_user(circular_queue* q, const void* user_source, u32 n, u32 offset, u32* copied_bytes) {
    u32 size = fifo_size(q) * q->element_size;
    u32 at = (offset & q->mask) * q->element_size;
    u32 bytes = n * q->element_size;
    // With 8 elements of 4 bytes, offset 6 and n = 4, at is 24, so 8 bytes go to the end and the
    // other 8 to the start.
    u32 first = min_u32(bytes, size - at);
    u32 left = copy_from_user_space(static_cast<u8*>(q->data) + at, user_source, first);
    // After a short first piece the second is not tried, and all its bytes count as left;
    // otherwise the copied elements would not be one unbroken run.
    if (left)
        left += bytes - first;
    else
        left = copy_from_user_space(q->data, static_cast<const u8*>(user_source) + first, bytes - first);
    return user_copy_result(q, n, left, copied_bytes);
}

u32 fifo_copy_to_user(circular_queue* q, void* user_destination, u32 n, u32 offset, u32* copied_bytes) {
    u32 size = fifo_size(q) * q->element_size;
    u32 at = (offset & q->mask) * q->element_size;
    u32 bytes = n * q->element_size;
    u32 first = min_u32(bytes, size - at);
    u32 left = copy_to_user_space(user_destination, static_cast<const u8*>(q->data) + at, first);
    if (left)
        left += bytes - first;
    else
        left = copy_to_user_space(static_cast<u8*>(user_destination) + first, q->data, bytes - first);
    return user_copy_result(q, n, left, copied_bytes);
}

int fifo_from_user(circular_queue* q, const void* user_source, u32 bytes, u32* copied_bytes) {
    // The mask test also guards the division, since a cleared queue has element size 0. Bytes
    // short of a whole element are ignored: 10 bytes of 4-byte elements move 2.
    u32 n = q->mask ? min_u32(bytes / q->element_size, fifo_unused(q)) : 0;
    u32 missed = fifo_copy_from_user(q, user_source, n, q->input, copied_bytes);
    input_advance(q, n - missed);
    return missed ? -14 : 0;
}

int fifo_to_user(circular_queue* q, void* user_destination, u32 bytes, u32* copied_bytes) {
    u32 n = q->mask ? min_u32(bytes / q->element_size, fifo_used(q)) : 0;
    u32 missed = fifo_copy_to_user(q, user_destination, n, q->output, copied_bytes);
    output_advance(q, n - missed);
    return missed ? -14 : 0;
}

// A length beyond the prefix's range would store a cut prefix beside the whole data and
// misframe every later record: it is clamped here as the user form clamps it.
u32 fifo_record_put(circular_queue* q, const void* source, u32 length, u32 w) {
    length = fifo_len_clamp(length, w);
    // A record goes in whole or not at all. A queued record of length 0 returns 0 as well, so the
    // result alone does not tell it from a full queue.
    if (length + w > fifo_unused(q)) return 0;
    prefix_write(q, q->input, length, w);
    fifo_copy_in(q, source, length, q->input + w);
    // One advance covers prefix and data, so the consumer cannot see a prefix without its
    // elements.
    input_advance(q, length + w);
    return length;
}

u32 fifo_record_len_peek(circular_queue* q, u32 w) {
    if (fifo_used(q) < w) return 0;
    return prefix_read(q, q->output, w);
}

u32 fifo_record_peek_into(circular_queue* q, void* destination, u32 room, u32 w, u32* full_length) {
    u32 length = fifo_record_len_peek(q, w);
    // Reports the stored length even when room is smaller, which lets the caller notice a cut
    // record.
    if (full_length) *full_length = length;
    u32 n = min_u32(room, length);
    fifo_copy_out(q, destination, n, q->output + w);
    return n;
}

u32 fifo_record_peek(circular_queue* q, void* destination, u32 room, u32 w) {
    if (fifo_used(q) == 0) return 0;
    return fifo_record_peek_into(q, destination, room, w, nullptr);
}

u32 fifo_record_take(circular_queue* q, void* destination, u32 room, u32 w) {
    if (fifo_used(q) == 0) return 0;
    u32 length;
    u32 n = fifo_record_peek_into(q, destination, room, w, &length);
    // Moves past the whole record, not just the part copied: length 10, room 4 and w = 1 copy 4
    // elements, advance by 11 and drop the other 6.
    output_advance(q, length + w);
    return n;
}

void fifo_record_skip(circular_queue* q, u32 w) {
    if (fifo_used(q) == 0) return;
    output_advance(q, fifo_record_len_peek(q, w) + w);
}

// Completes a record whose data already lies at input + w, where fifo_record_dma_in_prepare places
// it. Space is not checked again, so length must not exceed what was prepared.
void fifo_record_len_poke(circular_queue* q, u32 length, u32 w) {
    length = fifo_len_clamp(length, w);
    prefix_write(q, q->input, length, w);
    input_advance(q, length + w);
}

int fifo_record_to_user(circular_queue* q, void* user_destination, u32 room, u32* copied_bytes, u32 w) {
    *copied_bytes = 0;
    if (fifo_used(q) == 0) return 0;
    u32 length = fifo_record_len_peek(q, w);
    u32 n = min_u32(room, length);
    if (fifo_copy_to_user(q, user_destination, n, q->output + w, copied_bytes)) {
        *copied_bytes = 0;
        // Output has not moved, so the record stays queued and can be read again.
        return -14;
    }
    output_advance(q, length + w);
    return 0;
}

int fifo_record_from_user(circular_queue* q, const void* user_source, u32 length, u32* copied_bytes, u32 w) {
    *copied_bytes = 0;
    length = fifo_len_clamp(length, w);
    // Too little room also returns 0; only *copied_bytes, left at 0, shows that nothing was
    // queued.
    if (length + w > fifo_unused(q)) return 0;
    if (fifo_copy_from_user(q, user_source, length, q->input + w, copied_bytes)) {
        *copied_bytes = 0;
        // Input has not moved, so whatever was partly copied still lies in free space and the next
        // put overwrites it.
        return -14;
    }
    prefix_write(q, q->input, length, w);
    input_advance(q, length + w);
    return 0;
}

}  // namespace kern
