#pragma once
// The instruction sequences behind memcpy, memset, memmove and the user copies, in one place
// for both builds: they are plain user-mode instructions, so the host build runs the same
// sequences the image does (the sanitized host library keeps loops the sanitizers can see and
// calls none of this, except the tests of these sequences).
//
// Which sequence a bulk move uses is chosen once at start-up from CPUID:
//   fast_short  the processor announces fast short string moves: rep movsb/stosb at every length
//   words       otherwise: lengths up to short_move_max by register moves (head and tail words
//               that may overlap), longer ones by rep movsl/stosl and a short tail
#include "base/types.h"

namespace kern {

enum class move_form : u8 { words, fast_short };

// The form in use; words (right on every processor) until byte_moves_choose() runs.
extern move_form byte_move_form;

// The form for a processor whose CPUID leaf 0 reports max_leaf and whose leaf 7 (subleaf 0)
// reports leaf7_edx.
move_form move_form_from_cpuid(u32 max_leaf, u32 leaf7_edx);
// Whether the processor has the word store that passes the cache (movnti, SSE2); false until
// byte_moves_choose() runs.
extern bool byte_move_streaming;
// From CPUID leaf 1's edx.
bool streaming_from_cpuid(u32 leaf1_edx);
// Reads CPUID and sets byte_move_form and byte_move_streaming.
void byte_moves_choose();

constexpr size_t short_move_max = 32;
// A backward move whose destination lies at least this far above its source goes in forward
// chunks of that distance (string moves at full speed); closer ones by register blocks.
constexpr size_t backward_chunk_min = 64;
// The user copy's words form takes lengths from here on (below, one byte move).
constexpr u32 user_move_words_min = 64;

#define KERN_MOVE_INLINE inline __attribute__((always_inline))

namespace moves {

KERN_MOVE_INLINE u32 load4(const unsigned char* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);  // a fixed 4-byte move: always one instruction
    return v;
}
KERN_MOVE_INLINE void store4(unsigned char* p, u32 v) { __builtin_memcpy(p, &v, 4); }

// n <= short_move_max bytes. Every load comes before every store, so the ranges may overlap
// in either direction.
KERN_MOVE_INLINE void move_short(unsigned char* d, const unsigned char* s, size_t n) {
    if (n >= 16) {
        u32 a = load4(s), b = load4(s + 4), c = load4(s + 8), e = load4(s + 12);
        u32 w = load4(s + n - 16), x = load4(s + n - 12), y = load4(s + n - 8), z = load4(s + n - 4);
        store4(d, a), store4(d + 4, b), store4(d + 8, c), store4(d + 12, e);
        store4(d + n - 16, w), store4(d + n - 12, x), store4(d + n - 8, y), store4(d + n - 4, z);
    } else if (n >= 8) {
        u32 a = load4(s), b = load4(s + 4), y = load4(s + n - 8), z = load4(s + n - 4);
        store4(d, a), store4(d + 4, b), store4(d + n - 8, y), store4(d + n - 4, z);
    } else if (n >= 4) {
        u32 a = load4(s), z = load4(s + n - 4);
        store4(d, a), store4(d + n - 4, z);
    } else if (n >= 2) {
        u16 a, z;
        __builtin_memcpy(&a, s, 2);
        __builtin_memcpy(&z, s + n - 2, 2);
        __builtin_memcpy(d, &a, 2);
        __builtin_memcpy(d + n - 2, &z, 2);
    } else if (n) {
        *d = *s;
    }
}

KERN_MOVE_INLINE void rep_movsb(unsigned char* d, const unsigned char* s, size_t n) {
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

// n > short_move_max. Words forward, then the last 1..3 bytes as one (overlapping) word.
// Forward word order is right for a destination below an overlapping source too.
KERN_MOVE_INLINE void rep_movsl(unsigned char* d, const unsigned char* s, size_t n) {
    unsigned char* de = d + n - 4;
    const unsigned char* se = s + n - 4;
    size_t words = n >> 2;
    bool tail = n & 3;
    u32 last = tail ? load4(se) : 0;  // read before the words may overwrite it
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    if (tail) store4(de, last);
}

}  // namespace moves

// Forward copy; with may_overlap the destination may lie below an overlapping source (no
// alignment head, which would overwrite source bytes not yet read).
template <bool may_overlap = false>
KERN_MOVE_INLINE void* move_forward(void* dst, const void* src, size_t n, move_form f) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    if (f == move_form::fast_short) {
        moves::rep_movsb(d, s, n);
    } else if (n <= short_move_max) {
        moves::move_short(d, s, n);
    } else {
        if (!may_overlap && (uptr(d) & 3)) {
            // One unaligned word, then words on an aligned destination.
            moves::store4(d, moves::load4(s));
            size_t k = 4 - (uptr(d) & 3);
            d += k, s += k, n -= k;
        }
        moves::rep_movsl(d, s, n);
    }
    return dst;
}

// Copy where the destination starts inside the source (dst > src, dst - src < n).
KERN_MOVE_INLINE void* move_backward(void* dst, const void* src, size_t n, move_form f) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    size_t dist = size_t(d - s);
    if (n <= short_move_max) {
        moves::move_short(d, s, n);
    } else if (dist >= backward_chunk_min) {
        // From the top down in chunks no longer than the distance: a chunk's destination only
        // covers source bytes of chunks already moved. Each chunk goes in the chosen form: a
        // processor announcing fast short moves runs a 64-byte string move in a few cycles,
        // where word moves of the same chunk take three times as long.
        while (n) {
            size_t k = n < dist ? n : dist;
            n -= k;
            move_forward(d + n, s + n, k, f);
        }
    } else {
        // 16-byte blocks from the top, each loaded whole before it is stored.
        while (n >= 16) {
            n -= 16;
            asm("" : "+r"(n));  // keeps the compiler from turning the loop into a call
            u32 a = moves::load4(s + n), b = moves::load4(s + n + 4), c = moves::load4(s + n + 8),
                e = moves::load4(s + n + 12);
            moves::store4(d + n, a), moves::store4(d + n + 4, b), moves::store4(d + n + 8, c),
                moves::store4(d + n + 12, e);
        }
        moves::move_short(d, s, n);
    }
    return dst;
}

KERN_MOVE_INLINE void* move(void* dst, const void* src, size_t n, move_form f) {
    // Forward is right unless the destination starts inside the source.
    if (uptr(dst) - uptr(src) >= n) return move_forward<true>(dst, src, n, f);
    return move_backward(dst, src, n, f);
}

KERN_MOVE_INLINE void* fill(void* dst, int c, size_t n, move_form f) {
    auto* d = static_cast<unsigned char*>(dst);
    u32 v = u32(static_cast<unsigned char>(c)) * 0x01010101u;
    if (f == move_form::fast_short) {
        asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(v) : "memory");
    } else if (n <= short_move_max) {
        // Words from the head and from the tail, overlapping where n is not a multiple of 16.
        if (n >= 16) {
            moves::store4(d, v), moves::store4(d + 4, v), moves::store4(d + 8, v), moves::store4(d + 12, v);
            moves::store4(d + n - 16, v), moves::store4(d + n - 12, v), moves::store4(d + n - 8, v);
            moves::store4(d + n - 4, v);
        } else if (n >= 8) {
            moves::store4(d, v), moves::store4(d + 4, v), moves::store4(d + n - 8, v), moves::store4(d + n - 4, v);
        } else if (n >= 4) {
            moves::store4(d, v), moves::store4(d + n - 4, v);
        } else if (n >= 2) {
            u16 h = u16(v);
            __builtin_memcpy(d, &h, 2);
            __builtin_memcpy(d + n - 2, &h, 2);
        } else if (n) {
            *d = u8(v);
        }
    } else {
        // A head word, words on the aligned part, a tail word over the last 1..4 bytes.
        moves::store4(d, v);
        moves::store4(d + n - 4, v);
        unsigned char* a = reinterpret_cast<unsigned char*>((uptr(d) + 4) & ~uptr(3));
        size_t words = (uptr(d + n - 4) - uptr(a) + 3) >> 2;  // up to the tail word, not past d + n
        asm volatile("rep stosl" : "+D"(a), "+c"(words) : "a"(v) : "memory");
    }
    return dst;
}

// The user copy: bytes not copied. In the image each string move has an exception-table
// entry; a fault in the word move continues byte by byte from where it stopped, so the count
// left is exact.
KERN_MOVE_INLINE u32 user_move(void* dst, const void* src, u32 len, move_form f) {
#if KERN_IMAGE
#define KERN_MOVE_EXTABLE(from, to) \
    ".pushsection exception_table, \"a\"\n\t.balign 4\n\t.long " from ", " to "\n\t.popsection\n\t"
#else
#define KERN_MOVE_EXTABLE(from, to) ""
#endif
    void* d = dst;
    const void* s = src;
    u32 left = len;
    // Short copies in one string move whatever the form: two cost more than the bytes.
    if (f == move_form::fast_short || len < user_move_words_min) {
        asm volatile("1: rep movsb\n\t"
                     "2:\n\t" KERN_MOVE_EXTABLE("1b", "2b")
                     : "+D"(d), "+S"(s), "+c"(left)
                     :
                     : "memory");
    } else {
        u32 words = len >> 2;
        asm volatile("1: rep movsl\n\t"
                     "movl %3, %%ecx\n\t"
                     "2: rep movsb\n\t"
                     "3:\n\t"
                     ".pushsection .text.fixup, \"ax\"\n\t"
                     "4: leal (%3, %%ecx, 4), %%ecx\n\t"
                     "jmp 2b\n\t"
                     ".popsection\n\t" KERN_MOVE_EXTABLE("1b", "4b") KERN_MOVE_EXTABLE("2b", "3b")
                     : "+D"(d), "+S"(s), "+c"(words)
                     : "r"(len & 3)
                     : "memory");
        left = words;
    }
    return left;
}

constexpr u32 stream_line = 64;

// Asks for the lines of [p, p + len) in the cache. A hint: it never faults, whatever p is.
// Needs SSE, which every processor with byte_move_streaming has.
KERN_MOVE_INLINE void fetch_lines(const void* p, u32 len) {
    for (u32 o = 0; o < len; o += stream_line)
        asm volatile("prefetcht0 (%0)" : : "r"(static_cast<const char*>(p) + o));
}

// The user copy into a destination nobody reads soon (a whole page-cache frame): words loaded
// and stored past the cache, so a store does not first fetch the line it fills, 64 bytes an
// iteration; the last len % 64 bytes by one byte move. The destination must be 4-aligned and
// the processor must have movnti (byte_move_streaming). Bytes not copied, exact as in
// user_move: each word is stored only after its load succeeded, so a fault leaves the
// iteration's bytes before it stored, and the byte move redoes that iteration from its start
// and stops at the faulting byte. The stores are not ordered with later ones: the caller
// runs stream_fence() before the destination is published (a page unlock), whatever the count.
KERN_MOVE_INLINE u32 user_move_streaming(void* dst, const void* src, u32 len) {
    void* d = dst;
    const void* s = src;
    u32 left = len & ~(stream_line - 1);
    u32 t;
    asm volatile("testl %%ecx, %%ecx\n\t"
                 "jz 2f\n\t"
                 "5:\n\t"
                 ".irp off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60\n\t"
                 "1: movl \\off(%%esi), %[t]\n\t" KERN_MOVE_EXTABLE("1b", "4f")
                 "movnti %[t], \\off(%%edi)\n\t"
                 ".endr\n\t"
                 "addl $64, %%esi\n\t"
                 "addl $64, %%edi\n\t"
                 "subl $64, %%ecx\n\t"
                 "jnz 5b\n\t"
                 "2: addl %[tail], %%ecx\n\t"
                 "6: rep movsb\n\t"
                 "3:\n\t"
                 ".pushsection .text.fixup, \"ax\"\n\t"
                 "4: jmp 2b\n\t"
                 ".popsection\n\t" KERN_MOVE_EXTABLE("6b", "3b")
                 : "+D"(d), "+S"(s), "+c"(left), [t] "=&r"(t)
                 : [tail] "r"(len & (stream_line - 1))
                 : "memory", "cc");
#undef KERN_MOVE_EXTABLE
    return left;
}

// Orders the stores of user_move_streaming before every later store.
KERN_MOVE_INLINE void stream_fence() { asm volatile("sfence" : : : "memory"); }

}  // namespace kern
