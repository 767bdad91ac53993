#pragma once
// Bitmaps over arrays of 32-bit words: bit n lives in word n / 32 at position n % 32.
// Searches return the bitmap's size (or more) when nothing is found. The atomic forms use
// locked instructions and may race with other CPUs; the _plain forms need the caller's lock.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

constexpr u32 bits_per_word = 32;
constexpr u32 bitmap_words(u32 bits) { return (bits + bits_per_word - 1) / bits_per_word; }
constexpr u32 bit_mask(u32 nr) { return 1u << (nr % bits_per_word); }
constexpr u32 bit_word(u32 nr) { return nr / bits_per_word; }

inline int popcount32(u32 w) { return __builtin_popcount(w); }

// --- single bits ---
inline bool bit_test(u32 nr, const u32* map) {
    return (__atomic_load_n(&map[bit_word(nr)], __ATOMIC_RELAXED) & bit_mask(nr)) != 0;
}
inline void bit_set(u32 nr, u32* map) { __atomic_fetch_or(&map[bit_word(nr)], bit_mask(nr), __ATOMIC_SEQ_CST); }
inline void bit_clear(u32 nr, u32* map) { __atomic_fetch_and(&map[bit_word(nr)], ~bit_mask(nr), __ATOMIC_SEQ_CST); }
inline void bit_change(u32 nr, u32* map) { __atomic_fetch_xor(&map[bit_word(nr)], bit_mask(nr), __ATOMIC_SEQ_CST); }
// Clears with release order: for bits used as locks.
inline void bit_clear_release(u32 nr, u32* map) {
    __atomic_fetch_and(&map[bit_word(nr)], ~bit_mask(nr), __ATOMIC_RELEASE);
}
inline bool bit_test_and_set(u32 nr, u32* map) {
    return (__atomic_fetch_or(&map[bit_word(nr)], bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr)) != 0;
}
inline bool bit_test_and_clear(u32 nr, u32* map) {
    return (__atomic_fetch_and(&map[bit_word(nr)], ~bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr)) != 0;
}
inline bool bit_test_and_change(u32 nr, u32* map) {
    return (__atomic_fetch_xor(&map[bit_word(nr)], bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr)) != 0;
}
// Acquire order: taking a bit lock.
inline bool bit_test_and_set_lock(u32 nr, u32* map) {
    return (__atomic_fetch_or(&map[bit_word(nr)], bit_mask(nr), __ATOMIC_ACQUIRE) & bit_mask(nr)) != 0;
}

inline void bit_set_plain(u32 nr, u32* map) { map[bit_word(nr)] |= bit_mask(nr); }
inline void bit_clear_plain(u32 nr, u32* map) { map[bit_word(nr)] &= ~bit_mask(nr); }
inline bool bit_test_and_set_plain(u32 nr, u32* map) {
    bool old = map[bit_word(nr)] & bit_mask(nr);
    map[bit_word(nr)] |= bit_mask(nr);
    return old;
}
inline bool bit_test_and_clear_plain(u32 nr, u32* map) {
    bool old = map[bit_word(nr)] & bit_mask(nr);
    map[bit_word(nr)] &= ~bit_mask(nr);
    return old;
}

// --- searches (the size when none) ---
u32 bitmap_next_set(const u32* map, u32 size, u32 start);
u32 bitmap_next_zero(const u32* map, u32 size, u32 start);
inline u32 bitmap_first_set(const u32* map, u32 size) { return bitmap_next_set(map, size, 0); }
inline u32 bitmap_first_zero(const u32* map, u32 size) { return bitmap_next_zero(map, size, 0); }
// Highest set bit below size.
u32 bitmap_last_set(const u32* map, u32 size);

// --- ranges (non-atomic) ---
void bitmap_set_range(u32* map, u32 start, u32 len);
void bitmap_clear_range(u32* map, u32 start, u32 len);
u32 bitmap_weight(const u32* map, u32 size);
bool bitmap_empty(const u32* map, u32 size);
bool bitmap_full(const u32* map, u32 size);
void bitmap_zero(u32* map, u32 size);
void bitmap_fill(u32* map, u32 size);  // bits past size in the last word stay clear

// Aligned regions of 2^order bits: find a clear one and set it (its first bit, or -28), claim
// a given one (0, or -16 when any bit is already set) and release one.
int bitmap_region_find_free(u32* map, u32 size, int order);
int bitmap_region_claim(u32* map, u32 pos, int order);
void bitmap_region_release(u32* map, u32 pos, int order);

// --- CPU masks: one word, bit n for CPU n ---
struct cpu_mask {
    u32 bits;
};
static_assert(max_cpus <= 32);

inline void cpu_mask_set(int cpu, cpu_mask* m) { bit_set(u32(cpu), &m->bits); }
inline void cpu_mask_clear(int cpu, cpu_mask* m) { bit_clear(u32(cpu), &m->bits); }
inline bool cpu_mask_test(int cpu, const cpu_mask* m) { return bit_test(u32(cpu), &m->bits); }
inline bool cpu_mask_test_and_set(int cpu, cpu_mask* m) { return bit_test_and_set(u32(cpu), &m->bits); }
inline bool cpu_mask_test_and_clear(int cpu, cpu_mask* m) { return bit_test_and_clear(u32(cpu), &m->bits); }
inline void cpu_mask_zero(cpu_mask* m) { __atomic_store_n(&m->bits, 0u, __ATOMIC_RELAXED); }
inline u32 cpu_mask_word(const cpu_mask* m) {
    return __atomic_load_n(&m->bits, __ATOMIC_RELAXED) & ((1u << max_cpus) - 1);
}
inline bool cpu_mask_empty(const cpu_mask* m) { return cpu_mask_word(m) == 0; }
inline int cpu_mask_weight(const cpu_mask* m) { return popcount32(cpu_mask_word(m)); }
// The first CPU after `cpu` (-1 to start) in the mask; max_cpus when none.
int cpu_mask_next(int cpu, const cpu_mask* m);
inline int cpu_mask_first(const cpu_mask* m) { return cpu_mask_next(-1, m); }
// The first CPU after `cpu` set in both masks; max_cpus when none.
int cpu_mask_next_in_both(int cpu, const cpu_mask* a, const cpu_mask* b);
// Any CPU of the mask other than `cpu`; max_cpus when none.
int cpu_mask_any_except(const cpu_mask* m, int cpu);

#define for_each_cpu_in(cpu, mask) \
    for (int cpu = ::kern::cpu_mask_first(mask); cpu < ::kern::max_cpus; cpu = ::kern::cpu_mask_next(cpu, mask))

}  // namespace kern
