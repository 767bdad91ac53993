#pragma once
// Caller-owned arrays of 64-bit address ranges [start, end), for start-up code that collects
// memory areas before any allocator exists: nothing here allocates. An entry whose end is 0
// is empty.
#include "base/types.h"

namespace kern {

struct range_entry {
    u64 start;
    u64 end;  // exclusive
};

// Counts are of used entries; each routine returns the new count.
int range_list_add(range_entry* array, int capacity, int count, u64 start, u64 end);
int range_list_add_merge(range_entry* array, int capacity, int count, u64 start, u64 end);
void range_list_subtract(range_entry* array, int capacity, u64 start, u64 end);
int range_list_compact_sort(range_entry* array, int capacity);
void range_list_sort(range_entry* array, int count);
int range_start_compare(const void* a, const void* b);

}  // namespace kern
