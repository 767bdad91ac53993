#pragma once
// A bounded priority heap of pointers: it keeps the `max` least elements offered, with the
// greatest of them at the root, so that a full heap can tell at once whether a newcomer
// belongs in it and which element it pushes out.
//
//   insert(p), full:  p after the root  -> p comes back (not kept)
//                     otherwise         -> root comes back, p sifts down from the root
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct prio_heap {
    void** ptrs;
    int size;
    int max;
    // Whether a sorts after b.
    bool (*greater)(void* a, void* b);
};

// A heap whose array takes `bytes` bytes: 0 or -12.
int prio_heap_init(prio_heap* heap, u32 bytes, allocation_flags flags, bool (*greater)(void* a, void* b));
void prio_heap_free(prio_heap* heap);
// Offers p: null when it was added to a heap with room, else the element left out (p itself
// when it sorts after everything kept).
void* prio_heap_insert(prio_heap* heap, void* p);

}  // namespace kern
