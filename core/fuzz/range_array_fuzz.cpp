// Fuzz target for range arrays: the input is a capacity and a list of adds, merging adds, cuts
// and compactions over a small coordinate space (placed near the top of the 64-bit range when
// the first byte says so). A plain bitmap of the covered points is the model: the array never
// covers a point the model lacks, and covers exactly the model unless an add found the array
// full or a cut had no empty slot for a split's tail. After each compaction the used entries
// lead, are non-empty and sorted. A mismatch, a hang or a sanitizer report is a finding.
#include <cstdint>
#include <cstring>

#include "core/kernel/range_array.h"

namespace {

using namespace kern;

constexpr int space = 1024;
constexpr int max_capacity = 16;

struct model {
    bool points[space];
};

void covered(const range_entry* a, int capacity, u64 base, bool* out) {
    memset(out, 0, space);
    for (int i = 0; i < capacity; i++) {
        if (!a[i].end) continue;
        if (a[i].start >= a[i].end || a[i].start < base || a[i].end > base + space) __builtin_trap();
        for (u64 p = a[i].start; p < a[i].end; p++) out[p - base] = true;
    }
}

bool touches_any(const range_entry* a, int count, u64 start, u64 end) {
    for (int i = 0; i < count; i++)
        if (a[i].end && a[i].start <= end && start <= a[i].end) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const u64 base = (data[0] & 1) ? 0xffffff0000000000ull : 0;
    const int capacity = 1 + data[1] % max_capacity;
    range_entry array[max_capacity] = {};
    model m{};
    bool got[space];
    bool lossy = false;
    int count = 0;
    for (size_t at = 2; at + 5 <= size; at += 5) {
        const uint8_t op = data[at] & 3;
        u64 start = base + ((u32(data[at + 1]) << 8 | data[at + 2]) % space);
        u64 end = base + ((u32(data[at + 3]) << 8 | data[at + 4]) % (space + 1));
        switch (op) {
        case 0:
        case 1: {
            bool fits = count < capacity || (op == 1 && start < end && touches_any(array, count, start, end));
            count = op == 0 ? range_list_add(array, capacity, count, start, end)
                            : range_list_add_merge(array, capacity, count, start, end);
            if (start < end) {
                if (fits)
                    for (u64 p = start; p < end; p++) m.points[p - base] = true;
                else
                    lossy = true;
            }
            break;
        }
        case 2: {
            int used = 0, splits = 0;
            for (int i = 0; i < capacity; i++) {
                if (!array[i].end) continue;
                used++;
                if (array[i].start < start && end < array[i].end) splits++;
            }
            if (start < end && splits > capacity - used) lossy = true;
            range_list_subtract(array, capacity, start, end);
            for (u64 p = start; p < end; p++) m.points[p - base] = false;
            count = range_list_compact_sort(array, capacity);
            break;
        }
        case 3:
            count = range_list_compact_sort(array, capacity);
            for (int i = 0; i < capacity; i++) {
                if ((i < count) != (array[i].end != 0)) __builtin_trap();  // used entries lead
                if (i > 0 && i < count && array[i - 1].start > array[i].start) __builtin_trap();
            }
            break;
        }
        covered(array, capacity, base, got);
        for (int p = 0; p < space; p++) {
            if (got[p] && !m.points[p]) __builtin_trap();  // covers a point never added or cut out
            if (!lossy && got[p] != m.points[p]) __builtin_trap();
        }
    }
    return 0;
}
