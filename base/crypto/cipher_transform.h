#pragma once
// The cryptographic layer's transform record, as much of it as its block ciphers need: the
// layer's own fields, then the cipher's context at a fixed offset.
#include "base/types.h"

namespace kern {

constexpr u32 cipher_transform_context_offset = 48;

struct cipher_transform {
    u8 layer_fields[cipher_transform_context_offset];  // the layer's flags, algorithm and operations
    // the cipher's context follows, 8-byte aligned in a record the layer allocates
};
static_assert(sizeof(cipher_transform) == cipher_transform_context_offset);

template <typename context>
inline context* cipher_transform_context(cipher_transform* t) {
    return reinterpret_cast<context*>(reinterpret_cast<u8*>(t) + cipher_transform_context_offset);
}

}  // namespace kern
