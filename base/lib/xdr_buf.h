#pragma once
// External data representation over a buffer that may span pages: big-endian 32-bit words at
// byte offsets, and counted arrays of fixed-size elements whose callback turns each element
// to or from its words.
//
//   [ head bytes ][ pages, from page_base, page_len bytes ][ tail bytes ]
#include "base/types.h"

namespace kern {

struct xdr_buf {
    u8* head;
    u32 head_len;
    u8** pages;  // kernel addresses of whole pages
    u32 page_base;
    u32 page_len;
    u8* tail;
    u32 tail_len;
};

struct xdr_array_desc;
// Encodes or decodes element `index` at `element` (element_size bytes): 0 or an error.
using xdr_element_fn = int (*)(xdr_array_desc* desc, void* element, u32 index);

struct xdr_array_desc {
    u32 element_size;  // at most 64
    u32 array_len;     // encode: elements to write; decode: the length read
    xdr_element_fn callback;
    void* context;
};

u32 xdr_buf_length(const xdr_buf* buf);
int xdr_buf_word_write(xdr_buf* buf, u32 offset, u32 word);
int xdr_buf_word_read(const xdr_buf* buf, u32 offset, u32* word);
// The length word then the elements; -22 past the buffer's end.
int xdr_buf_array_encode(xdr_buf* buf, u32 offset, xdr_array_desc* desc);
int xdr_buf_array_decode(const xdr_buf* buf, u32 offset, xdr_array_desc* desc);

}  // namespace kern
