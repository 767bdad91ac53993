#pragma once
// The name hash and the end-of-component search, both a 32-bit word at a time, inline for the
// walk's component loop (name_hash.cpp gives the same as out-of-line routines). The hash is
// (h + w) x 9 over the name's little-endian words, the trailing 1-3 bytes added as a
// zero-padded word with no multiplication:
//
//   "abcdefg":  h = ("abcd" + 0) x 9;  h += "efg\0"
#include "base/types.h"

namespace kern {

inline u32 name_hash_of(const char* name, u32 length) {
    u32 h = 0;
    while (length >= 4) {
        u32 w;
        __builtin_memcpy(&w, name, 4);
        h = (h + w) * 9;
        name += 4;
        length -= 4;
    }
    // The tail assembled in a register: byte stores into a word read back at once stall the
    // load on every lookup.
    if (length) {
        const u8* b = reinterpret_cast<const u8*>(name);
        u32 w = b[0];
        if (length > 1)
            w |= u32(b[1]) << 8;
        if (length > 2)
            w |= u32(b[2]) << 16;
        h += w;
    }
    return h;
}

namespace name_hash_detail {
constexpr u32 ones = 0x01010101u;
constexpr u32 highs = 0x80808080u;
constexpr u32 slashes = 0x2f2f2f2fu;
using word_alias = u32 __attribute__((may_alias));
// The high bit of each byte that is a NUL or a "/", exact for the lowest such byte (the only one
// used). A byte and its xor with the slashes share their high bit, so one ~w serves both tests;
// a word with no such byte borrows nowhere and gives 0.
inline u32 terminator_bytes(u32 w) { return ((w - ones) | ((w ^ slashes) - ones)) & ~w & highs; }
}  // namespace name_hash_detail

// The length up to the NUL or the first "/". Bytes up to the 4-byte boundary one at a time,
// then aligned words: an aligned word never reaches past the word that holds the terminator, so
// the read stays in the name's memory (the sanitiser tracks bytes, not words, and would object
// to the unused tail of that word).
__attribute__((no_sanitize("address"))) inline u32 name_length_of(const char* name) {
    using namespace name_hash_detail;
    const char* p = name;
    while (uptr(p) & 3) {
        if (*p == 0 || *p == '/')
            return u32(p - name);
        ++p;
    }
    for (;;) {
        u32 w = *reinterpret_cast<const word_alias*>(p);
        u32 hit = terminator_bytes(w);
        if (hit)
            return u32(p - name) + u32(__builtin_ctz(hit)) / 8;
        p += 4;
    }
}

// The address of the NUL or the first "/" and the hash of the bytes before it (name_hash_of's),
// in one pass: the walk needs both for every component, and steps on from that address (the
// length worked out from it needs the name's start only once, which spares the component loop
// a register). Words are read from the name's start whatever their alignment; a word that
// would cross into the next page is assembled a byte at a time, so the read never leaves the
// page that holds the terminator (the sanitiser would object to the unused tail of that word,
// as above); a word is read whole when it starts no later than 4 bytes before its page's end,
// told from the address alone (no page limit held through the scan). The bytes before the
// terminator in its word are the bits up to the lowest set bit of `hit` (hit ^ (hit - 1)),
// shifted down past that byte.
__attribute__((no_sanitize("address"))) inline const char* name_scan_end_of(const char* name, u32* hash_out) {
    using namespace name_hash_detail;
    const char* p = name;
    u32 h = 0;
    for (;;) {
        u32 w;
        if (kern_likely((uptr(p) & 0xfff) <= 0xffc)) {
            __builtin_memcpy(&w, p, 4);
        } else {
            const u8* b = reinterpret_cast<const u8*>(p);
            w = 0;
            for (u32 i = 0; i < 4; ++i) {
                w |= u32(b[i]) << (8 * i);
                if (b[i] == 0 || b[i] == '/')
                    break;
            }
        }
        u32 hit = terminator_bytes(w);
        if (!hit) {
            h = (h + w) * 9;
            p += 4;
            continue;
        }
        *hash_out = h + (w & ((hit ^ (hit - 1)) >> 8));
        return p + __builtin_ctz(hit) / 8;
    }
}

// The same as a length.
inline u32 name_scan_of(const char* name, u32* hash_out) {
    return u32(name_scan_end_of(name, hash_out) - name);
}

// name_scan_of out of line: the walk's component loop keeps its own values in the few
// registers, and the scan inline among them would keep the hash in memory.
u32 name_scan(const char* name, u32* hash_out);

}  // namespace kern
