// Bitmap searches and range operations.
#include "base/lib/bitmap.h"

namespace kern {

namespace {

// Bits of word w at or above `from` (0..31).
constexpr u32 mask_from(u32 from) { return ~0u << from; }
// Bits of the last word that lie below size (all when size is a multiple of 32).
constexpr u32 mask_below(u32 size) { return size % bits_per_word ? ~0u >> (bits_per_word - size % bits_per_word) : ~0u; }

// Shared walk: finds the first bit >= start whose value, after XOR with `invert`, is set.
u32 find_next(const u32* map, u32 size, u32 start, u32 invert) {
    if (start >= size)
        return size;
    u32 i = bit_word(start);
    // Only the first word needs its low bits masked off; later words are examined whole. With
    // invert all ones, clear bits look set, so one loop serves both searches.
    u32 w = (map[i] ^ invert) & mask_from(start % bits_per_word);
    const u32 last = bit_word(size - 1);
    while (!w) {
        if (++i > last)
            return size;
        w = map[i] ^ invert;
    }
    u32 r = i * bits_per_word + u32(__builtin_ctz(w));
    // The last word may hold hits beyond the bitmap: with size 40, a hit at bit 45 is reported as
    // 40, meaning none.
    return r < size ? r : size;
}

}  // namespace

u32 bitmap_next_set(const u32* map, u32 size, u32 start) { return find_next(map, size, start, 0); }
u32 bitmap_next_zero(const u32* map, u32 size, u32 start) { return find_next(map, size, start, ~0u); }

u32 bitmap_last_set(const u32* map, u32 size) {
    if (!size)
        return 0;
    u32 i = bit_word(size - 1);
    // Bits past size in the last word are dropped first, so they can't be taken for the highest
    // set bit.
    u32 w = map[i] & mask_below(size);
    for (;;) {
        if (w)
            return i * bits_per_word + 31 - u32(__builtin_clz(w));
        if (i == 0)
            return size;
        w = map[--i];
    }
}

void bitmap_set_range(u32* map, u32 start, u32 len) {
    u32 i = bit_word(start);
    u32 bit = start % bits_per_word;
    while (len) {
        // Each round handles one word's share. start 30, len 5 sets bits 30 and 31 of the first
        // word, then bits 0 to 2 of the next.
        u32 n = bits_per_word - bit < len ? bits_per_word - bit : len;
        // A full word is a case of its own because shifting a 32-bit value by 32 is undefined.
        u32 m = (n == bits_per_word ? ~0u : ((1u << n) - 1)) << bit;
        map[i++] |= m;
        len -= n;
        bit = 0;
    }
}

void bitmap_clear_range(u32* map, u32 start, u32 len) {
    u32 i = bit_word(start);
    u32 bit = start % bits_per_word;
    while (len) {
        u32 n = bits_per_word - bit < len ? bits_per_word - bit : len;
        u32 m = (n == bits_per_word ? ~0u : ((1u << n) - 1)) << bit;
        map[i++] &= ~m;
        len -= n;
        bit = 0;
    }
}

u32 bitmap_weight(const u32* map, u32 size) {
    u32 n = 0, full = size / bits_per_word;
    for (u32 i = 0; i < full; ++i)
        n += u32(popcount32(map[i]));
    // The partial word is read only if there is one; for a multiple of 32, map[full] would lie
    // past the array.
    if (size % bits_per_word)
        n += u32(popcount32(map[full] & mask_below(size)));
    return n;
}

bool bitmap_empty(const u32* map, u32 size) { return bitmap_first_set(map, size) >= size; }
bool bitmap_full(const u32* map, u32 size) { return bitmap_first_zero(map, size) >= size; }

void bitmap_zero(u32* map, u32 size) {
    for (u32 i = 0; i < bitmap_words(size); ++i)
        map[i] = 0;
}

void bitmap_fill(u32* map, u32 size) {
    u32 n = bitmap_words(size);
    for (u32 i = 0; i < n; ++i)
        map[i] = ~0u;
    if (n)
        map[n - 1] = mask_below(size);
}

namespace {
bool region_clear(const u32* map, u32 pos, u32 len) {
    return bitmap_next_set(map, pos + len, pos) >= pos + len;
}
}  // namespace

int bitmap_region_find_free(u32* map, u32 size, int order) {
    const u32 len = 1u << order;
    // Steps by whole regions, so results are aligned to their length: order 2 in 10 bits tries 0
    // and 4 only, as 8 + 4 exceeds 10. The second test stops the loop if pos + len wraps.
    for (u32 pos = 0; pos + len <= size && pos + len > pos; pos += len) {
        if (region_clear(map, pos, len)) {
            bitmap_set_range(map, pos, len);
            return int(pos);
        }
    }
    return -enospc;
}

// Test and set are separate plain steps, so callers must keep other users of the map out
// meanwhile.
int bitmap_region_claim(u32* map, u32 pos, int order) {
    const u32 len = 1u << order;
    if (!region_clear(map, pos, len))
        return -ebusy;
    bitmap_set_range(map, pos, len);
    return 0;
}

void bitmap_region_release(u32* map, u32 pos, int order) { bitmap_clear_range(map, pos, 1u << order); }

int cpu_mask_next(int cpu, const cpu_mask* m) {
    u32 w = cpu_mask_word(m);
    u32 from = u32(cpu + 1);
    // Returning here also keeps the shift below under 32, since max_cpus is at most 32.
    if (from >= u32(max_cpus))
        return max_cpus;
    w &= ~0u << from;
    return w ? __builtin_ctz(w) : max_cpus;
}

int cpu_mask_next_in_both(int cpu, const cpu_mask* a, const cpu_mask* b) {
    cpu_mask both{cpu_mask_word(a) & cpu_mask_word(b)};
    return cpu_mask_next(cpu, &both);
}

int cpu_mask_any_except(const cpu_mask* m, int cpu) {
    u32 w = cpu_mask_word(m);
    // An out-of-range cpu, such as -1, excludes nobody and must not reach the shift.
    if (cpu >= 0 && cpu < max_cpus)
        w &= ~(1u << cpu);
    return w ? __builtin_ctz(w) : max_cpus;
}

}  // namespace kern
