// External data representation over a buffer of head, pages and tail (RFC 4506 words).
#include "base/lib/xdr_buf.h"

namespace kern {

namespace {

constexpr u32 xdr_page_size = 4096;
// Bounds the stack buffer that holds one element between the callback and the xdr_buf.
constexpr u32 element_max = 64;

// The byte at the offset, or null past the end.
u8* byte_at(const xdr_buf* b, u32 off) {
    if (off < b->head_len)
        return b->head + off;
    off -= b->head_len;
    if (off < b->page_len) {
        // Counts from the start of pages[0]. With head_len 10 and page_base 100, offset 4010
        // becomes 4000 here, then 4100, which is byte 4 of pages[1].
        u32 at = b->page_base + off;
        return b->pages[at / xdr_page_size] + at % xdr_page_size;
    }
    off -= b->page_len;
    return off < b->tail_len ? b->tail + off : nullptr;
}

int bytes_copy_out(const xdr_buf* b, u32 off, u8* to, u32 n) {
    // The sum is 64-bit, so a large offset cannot wrap past the check. Testing the whole range
    // first means that byte_at does not return null below and that a refused copy moves nothing.
    if (u64(off) + n > xdr_buf_length(b))
        return -einval;
    for (u32 i = 0; i < n; ++i)
        to[i] = *byte_at(b, off + i);
    return 0;
}

int bytes_copy_in(xdr_buf* b, u32 off, const u8* from, u32 n) {
    if (u64(off) + n > xdr_buf_length(b))
        return -einval;
    for (u32 i = 0; i < n; ++i)
        *byte_at(b, off + i) = from[i];
    return 0;
}

}  // namespace

u32 xdr_buf_length(const xdr_buf* b) { return b->head_len + b->page_len + b->tail_len; }

int xdr_buf_word_write(xdr_buf* b, u32 off, u32 w) {
    // Most significant byte first, whatever the CPU's order: 0x01020304 is stored as 1, 2, 3, 4.
    const u8 v[4] = {u8(w >> 24), u8(w >> 16), u8(w >> 8), u8(w)};
    return bytes_copy_in(b, off, v, 4);
}

int xdr_buf_word_read(const xdr_buf* b, u32 off, u32* w) {
    u8 v[4];
    if (int err = bytes_copy_out(b, off, v, 4))
        return err;
    *w = (u32(v[0]) << 24) | (u32(v[1]) << 16) | (u32(v[2]) << 8) | v[3];
    return 0;
}

int xdr_buf_array_encode(xdr_buf* b, u32 off, xdr_array_desc* d) {
    if (d->element_size > element_max || d->element_size % 4)
        return -einval;
    // Checked before the length word is written, so an array that does not fit leaves the buffer
    // unchanged. A callback error later does not undo the length and the elements already stored.
    if (u64(off) + 4 + u64(d->array_len) * d->element_size > xdr_buf_length(b))
        return -einval;
    if (int err = xdr_buf_word_write(b, off, d->array_len))
        return err;
    u8 element[element_max];
    for (u32 i = 0; i < d->array_len; ++i) {
        if (int err = d->callback(d, element, i))
            return err;
        if (int err = bytes_copy_in(b, off + 4 + i * d->element_size, element, d->element_size))
            return err;
    }
    return 0;
}

int xdr_buf_array_decode(const xdr_buf* b, u32 off, xdr_array_desc* d) {
    if (d->element_size > element_max || d->element_size % 4)
        return -einval;
    if (int err = xdr_buf_word_read(b, off, &d->array_len))
        return err;
    // The count was just read from the buffer. In 32 bits, 0x40000000 elements of 4 bytes would
    // wrap to 0 and pass. On failure array_len keeps the count read.
    if (u64(off) + 4 + u64(d->array_len) * d->element_size > xdr_buf_length(b))
        return -einval;
    // Without a callback the call only reads the count and checks that the elements fit.
    if (!d->callback)
        return 0;
    u8 element[element_max];
    for (u32 i = 0; i < d->array_len; ++i) {
        if (int err = bytes_copy_out(b, off + 4 + i * d->element_size, element, d->element_size))
            return err;
        if (int err = d->callback(d, element, i))
            return err;
    }
    return 0;
}

}  // namespace kern
