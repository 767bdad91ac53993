#pragma once
// A model of the relocation code's walk over an entry list, for host tests and fuzz targets:
// the same steps on memory the caller lays out (`page(phys)` gives the bytes of a page).
#include <cstring>
#include <functional>

#include "base/types.h"

namespace kern {

using model_page_fn = std::function<u8*(u32 phys)>;

// Every source page exchanged with its destination through the swap page, in list order;
// returns the number of pages moved.
inline u32 relocation_walk_model(u32 head, u32 swap, const model_page_fn& page) {
    u32 dest = 0, next = 0, moved = 0;  // next: where the following entry is read
    for (u32 e = head;;) {
        if (e & 0x1) {
            dest = e & ~0xfffu;
        } else if (e & 0x2) {
            next = e & ~0xfffu;
        } else if (e & 0x4) {
            return moved;
        } else if (e & 0x8) {
            u8 *s = page(e & ~0xfffu), *d = page(dest), *w = page(swap);
            memmove(w, s, 4096);
            memmove(s, d, 4096);  // a page may be its own destination
            memmove(d, w, 4096);
            dest += 4096;
            moved++;
        }
        memcpy(&e, page(next & ~0xfffu) + (next & 0xfff), 4);
        next += 4;
    }
}

}  // namespace kern
