// The bounded priority heap: an array-backed binary heap with the greatest element first.
#include "base/lib/prio_heap.h"

#include "base/lib/node_source.h"

namespace kern {

int prio_heap_init(prio_heap* heap, u32 bytes, allocation_flags flags, bool (*greater)(void*, void*)) {
    heap->ptrs = static_cast<void**>(lib_node_alloc(bytes, flags));
    if (!heap->ptrs) return -enomem;
    heap->size = 0;
    heap->max = int(bytes / sizeof(void*));
    heap->greater = greater;
    return 0;
}

void prio_heap_free(prio_heap* heap) {
    lib_node_free(heap->ptrs);
    heap->ptrs = nullptr;
    heap->size = heap->max = 0;
}

void* prio_heap_insert(prio_heap* heap, void* p) {
    void** a = heap->ptrs;
    if (heap->size < heap->max) {
        // Room: add at the end and sift up.
        int i = heap->size++;
        while (i > 0) {
            int parent = (i - 1) / 2;
            if (!heap->greater(p, a[parent])) break;
            a[i] = a[parent];
            i = parent;
        }
        a[i] = p;
        return nullptr;
    }
    if (heap->max == 0 || heap->greater(p, a[0])) return p;
    // Full: p replaces the root and sifts down.
    void* out = a[0];
    int i = 0;
    for (;;) {
        int left = 2 * i + 1, right = left + 1, largest = i;
        void* top = p;
        if (left < heap->size && heap->greater(a[left], top)) {
            largest = left;
            top = a[left];
        }
        if (right < heap->size && heap->greater(a[right], top)) largest = right;
        if (largest == i) break;
        a[i] = a[largest];
        i = largest;
    }
    a[i] = p;
    return out;
}

}  // namespace kern
