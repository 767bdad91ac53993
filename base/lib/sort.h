#pragma once
// In-place heap sort of `count` elements of `size` bytes: no allocation, O(n log n) in the
// worst case, not stable. swap may be null: elements are then exchanged byte-wise (word-wise
// when size and alignment allow).
#include "base/types.h"

namespace kern {

using sort_compare_fn = int (*)(const void* a, const void* b);
using sort_swap_fn = void (*)(void* a, void* b, size_t size);

void sort_array(void* base, size_t count, size_t size, sort_compare_fn compare, sort_swap_fn swap);

}  // namespace kern
