#pragma once
// Message digests: each algorithm is a named table of its sizes and three steps over a state
// the caller provides. The build numbers the algorithms a signature may name (0..7); the
// numbers without an algorithm have no name.
#include "base/crypto/key_errors.h"
#include "base/types.h"

namespace kern {

struct digest_algorithm {
    const char* name;
    u32 digest_size;
    u32 state_size;
    void (*init)(void* state);
    void (*update)(void* state, const u8* data, size_t length);
    void (*final)(void* state, u8* digest);
};

constexpr u32 digest_max_size = 32;
constexpr u32 digest_number_count = 8;
// The build's numbering: null for a number without a name.
extern const char* const digest_number_names[digest_number_count];
constexpr u8 digest_number_sha1 = 0;
constexpr u8 digest_number_sha256 = 1;

extern const digest_algorithm sha1_algorithm;
extern const digest_algorithm sha256_algorithm;

// A transform of the named algorithm: -2 when none has that name, -12 when memory is short.
struct digest_transform {
    const digest_algorithm* algorithm;
};
digest_transform* digest_transform_alloc(const char* name);
void digest_transform_free(digest_transform* t);

// Whole-buffer digest (the state on the stack).
void digest_buffer(const digest_algorithm* a, const void* data, size_t length, u8* digest);

}  // namespace kern
