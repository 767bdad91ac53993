// Heap sort: build a max-heap in place, then move the largest to the end one at a time.
// Children of node i are 2i+1 and 2i+2 (counted in elements; offsets are i * size).
#include "base/lib/sort.h"

namespace kern {

namespace {

void swap_words(void* a, void* b, size_t size) {
    auto* x = static_cast<u32*>(a);
    auto* y = static_cast<u32*>(b);
    for (size /= 4; size; size--, x++, y++) {
        u32 t = *x;
        *x = *y;
        *y = t;
    }
}

void swap_bytes(void* a, void* b, size_t size) {
    auto* x = static_cast<unsigned char*>(a);
    auto* y = static_cast<unsigned char*>(b);
    for (; size; size--, x++, y++) {
        unsigned char t = *x;
        *x = *y;
        *y = t;
    }
}

}  // namespace

void sort_array(void* base, size_t count, size_t size, sort_compare_fn compare, sort_swap_fn swap) {
    if (count < 2 || !size) return;
    if (!swap) swap = (size % 4 == 0 && uptr(base) % 4 == 0) ? swap_words : swap_bytes;
    auto* b = static_cast<char*>(base);
    auto at = [&](size_t i) { return b + i * size; };

    // Sift node i down within the first n elements.
    auto sift_down = [&](size_t i, size_t n) {
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) return;
            if (child + 1 < n && compare(at(child), at(child + 1)) < 0) child++;
            if (compare(at(i), at(child)) >= 0) return;
            swap(at(i), at(child), size);
            i = child;
        }
    };

    for (size_t i = count / 2; i-- > 0;) sift_down(i, count);
    for (size_t n = count - 1; n > 0; n--) {
        swap(at(0), at(n), size);
        sift_down(0, n);
    }
}

}  // namespace kern
