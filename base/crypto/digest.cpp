// The digest transforms by name, and the build's numbering of the ones a signature may name.
#include "base/crypto/digest.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// Finds a digest algorithm by exact name and wraps it in an allocated transform, or hashes a whole
// buffer through init, update and final in that order. Entries 2 to 7 here are null.
const char* const digest_number_names[digest_number_count] = {"sha1", "sha256"};

namespace {
const digest_algorithm* const algorithms[] = {&sha1_algorithm, &sha256_algorithm};
}  // namespace

digest_transform* digest_transform_alloc(const char* name) {
    for (const digest_algorithm* a : algorithms) {
        if (strcmp(a->name, name)) continue;
        auto* t = static_cast<digest_transform*>(sized_alloc(sizeof(digest_transform), alloc_kernel));
        // Failure is an encoded error pointer, so a null test misses it.
        if (!t) return err_ptr<digest_transform>(-enomem);
        t->algorithm = a;
        return t;
    }
    return err_ptr<digest_transform>(-enoent);
}

void digest_transform_free(digest_transform* t) { object_free(t); }

void digest_buffer(const digest_algorithm* a, const void* data, size_t length, u8* digest) {
    // SHA-1's state takes 96 of these bytes: 20 of words, 4 of padding, 72 of block buffer, whose
    // u64 count needs the alignment.
    alignas(8) u8 state[128];
    KERN_ASSERT(a->state_size <= sizeof state);
    a->init(state);
    a->update(state, static_cast<const u8*>(data), length);
    a->final(state, digest);
}

}  // namespace kern
