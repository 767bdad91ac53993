// Range arrays: appending, merging, cutting out and compacting.
#include "core/kernel/range_array.h"

#include "base/lib/sort.h"
#include "base/log.h"

namespace kern {

int range_list_add(range_entry* array, int capacity, int count, u64 start, u64 end) {
    if (start >= end || count >= capacity) return count;
    array[count] = {start, end};
    return count + 1;
}

// Only the first entry that overlaps or touches is widened, even when it then covers others:
// callers compact and merge again if they need disjoint ranges.
int range_list_add_merge(range_entry* array, int capacity, int count, u64 start, u64 end) {
    if (start >= end) return count;
    for (int i = 0; i < count; i++) {
        range_entry& r = array[i];
        if (!r.end) continue;
        u64 common_start = r.start > start ? r.start : start;
        u64 common_end = r.end < end ? r.end : end;
        if (common_start > common_end) continue;
        if (start < r.start) r.start = start;
        if (end > r.end) r.end = end;
        return count;
    }
    return range_list_add(array, capacity, count, start, end);
}

//   entry   [--------)        [--)      [-----)     [----)
//   cut        [---)        [------)  [---)            [---)
//   keeps   [--)   [--)      (none)       [---)     [--)
void range_list_subtract(range_entry* array, int capacity, u64 start, u64 end) {
    if (start >= end) return;
    for (int j = 0; j < capacity; j++) {
        range_entry& r = array[j];
        if (!r.end) continue;
        if (start <= r.start && r.end <= end) {
            r = {0, 0};
        } else if (start <= r.start && r.start < end) {
            r.start = end;
        } else if (r.start < start && start < r.end && r.end <= end) {
            r.end = start;
        } else if (r.start < start && end < r.end) {
            int i = 0;
            while (i < capacity && array[i].end) i++;
            if (i < capacity)
                array[i] = {end, r.end};
            else
                log_printf("<3>range list: no room for [%#llx, %#llx), dropped\n", end, r.end);
            r.end = start;
        }
    }
}

int range_start_compare(const void* a, const void* b) {
    u64 x = static_cast<const range_entry*>(a)->start, y = static_cast<const range_entry*>(b)->start;
    return x < y ? -1 : x > y;
}

void range_list_sort(range_entry* array, int count) {
    if (count > 1) sort_array(array, size_t(count), sizeof(range_entry), range_start_compare, nullptr);
}

// Fills each empty slot from the back, so the used entries end up in front, then sorts them.
int range_list_compact_sort(range_entry* array, int capacity) {
    int back = capacity - 1;
    for (int i = 0; i < back; i++) {
        if (array[i].end) continue;
        while (back > i && !array[back].end) back--;
        if (back == i) break;
        array[i] = array[back];
        array[back] = {0, 0};
        back--;
    }
    int count = 0;
    while (count < capacity && array[count].end) count++;
    range_list_sort(array, count);
    return count;
}

}  // namespace kern
