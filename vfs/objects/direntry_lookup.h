#pragma once
// The entry hash's bucket choice, name comparison and lock-free chain search, inline: the path
// walk's component loop runs the search once for every component of every walk, and a call
// with its spills of the few registers costs as much as the search itself. The cache's own
// routines (direntry_cache.cpp) use the same definitions.
#include "base/lib/list.h"
#include "irq_time/time/seq_count.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace direntry_hash_detail {

// 2^18 buckets (1 MiB): the name hash spreads names that differ only in their digits
// ("f0" .. "f9999") over few low bits, and the parent's address moves a directory's names only
// a little, so at 2^16 four such directories of 10,000 names share chains of 20 and more.
constexpr u32 hash_shift = 18;
constexpr u32 hash_mask = (1u << hash_shift) - 1;
// Bucket words: | first link's address | lock bit (bit 0) |.
extern uptr hash_table[1u << hash_shift];

inline uptr* bucket_of(const direntry* parent, u32 hash) {
    u32 h = hash + u32(uptr(parent) / 64);
    return &hash_table[(h + (h >> hash_shift)) & hash_mask];
}

inline direntry_hash_link* chain_first(const uptr* bucket) {
    return reinterpret_cast<direntry_hash_link*>(__atomic_load_n(bucket, __ATOMIC_ACQUIRE) & ~uptr(1));
}

inline direntry* entry_of(direntry_hash_link* l) { return container_of(l, direntry, hash); }

inline u32 word_at(const char* p) {
    u32 w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

// Equal name bytes, compared a word at a time; no word is read past the name's last byte, so a
// buffer of exactly length + 1 bytes is never read past its end. A name of 4 to 8 bytes is its
// first word and the word that ends at its last byte (overlapping where the length is no
// multiple of 4), with no loop; a longer one takes whole words up to that last word.
inline __attribute__((always_inline)) bool names_equal(const char* a, const char* b, u32 length) {
    if (kern_unlikely(length > 8)) {
        const char* last = a + length - 4;
        for (; a < last; a += 4, b += 4)
            if (word_at(a) != word_at(b))
                return false;
        return word_at(last) == word_at(b - (a - last));
    }
    if (length >= 4)
        return word_at(a) == word_at(b) && word_at(a + length - 4) == word_at(b + length - 4);
    // The 1-3 bytes as a half-word and a byte, no loop: assembling them in memory would stall
    // the word loads behind it.
    if (length & 2) {
        u16 x, y;
        __builtin_memcpy(&x, a, 2);
        __builtin_memcpy(&y, b, 2);
        if (x != y)
            return false;
        a += 2;
        b += 2;
    }
    return !(length & 1) || *a == *b;
}

template <bool plain>
inline __attribute__((always_inline)) bool name_matches(const direntry* parent, const inode_record* parent_inode,
                                                        const direntry* e, const inode_record* inode, u32 length,
                                                        const char* bytes, const name_record* name) {
    if (!plain && (parent->flags & de_op_compare))
        return parent->ops->compare(parent, parent_inode, e, inode, length, bytes, name) == 0;
    return length == name->length && names_equal(bytes, name->name, length);
}

}  // namespace direntry_hash_detail

// direntry_lookup_rcu's body (see direntry.h): no reference taken, the sequence sampled with
// the fields for the caller to validate; `inode` carries the parent's inode in and the found
// entry's out. `plain`: the caller has seen that the parent has no compare routine.
// A sequence found odd or moved while an entry's fields are read starts the search again from
// the bucket (rare): no retry loop of its own per entry, whose addresses the compiler would
// otherwise keep in registers the walk needs.
template <bool plain = false>
inline __attribute__((always_inline)) direntry* direntry_lookup_rcu_inline(const direntry* parent,
                                                                          const name_record* name, u32* sequence,
                                                                          inode_record** inode) {
    using namespace direntry_hash_detail;
    uptr* bucket = bucket_of(parent, name->hash);
again:
    for (direntry_hash_link* l = chain_first(bucket); l; l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
        direntry* e = entry_of(l);
        if (__atomic_load_n(&e->name.hash, __ATOMIC_RELAXED) != name->hash)
            continue;
        u32 s = __atomic_load_n(&e->sequence, __ATOMIC_ACQUIRE);
        if (kern_unlikely(s & 1)) {
            cpu_relax();
            goto again;
        }
        if (__atomic_load_n(&e->parent, __ATOMIC_RELAXED) != parent || !__atomic_load_n(&e->hash.back, __ATOMIC_RELAXED))
            continue;
        u32 length = __atomic_load_n(&e->name.length, __ATOMIC_RELAXED);
        // Plainly compared names of another length are told apart at once, so the length is
        // not kept past the sequence check (a read the check then finds moved starts again).
        if (plain && length != name->length) {
            if (kern_unlikely(seq_read_retry(&e->sequence, s)))
                goto again;
            continue;
        }
        const char* bytes = __atomic_load_n(&e->name.name, __ATOMIC_RELAXED);
        inode_record* ino = __atomic_load_n(&e->inode, __ATOMIC_RELAXED);
        if (kern_unlikely(seq_read_retry(&e->sequence, s)))
            goto again;
        if (!name_matches<plain>(parent, *inode, e, ino, plain ? name->length : length, bytes, name))
            continue;
        *sequence = s;
        *inode = ino;
        return e;
    }
    return nullptr;
}

}  // namespace kern
