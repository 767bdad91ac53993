#pragma once
// Scatter lists: arrays of {page, offset, length} entries that describe a buffer to a device
// piece by piece. The page reference's two low bits are markers (a page record is at least
// 4-byte aligned): `end` on the last entry of a list, `chain` on an entry that holds no page
// but the address of the next array, so a long list can be built from several arrays:
//
//   [p0][p1][p2][chain] -> [p3][p4 end]
#include "base/assertion.h"
#include "base/types.h"

namespace kern {

struct page_record;

struct scatter_list_entry {
    uptr page_link;  // page_record* OR the marker bits
    u32 offset;      // of the first byte in the page
    u32 length;      // bytes
    u64 dma_address; // filled by a mapping for the device
    u32 dma_length;
};

constexpr uptr scatter_mark_chain = 1;
constexpr uptr scatter_mark_end = 2;
constexpr uptr scatter_marks = scatter_mark_chain | scatter_mark_end;

// Clears count entries and marks the last as the end.
void scatter_list_init(scatter_list_entry* list, u32 count);

inline bool scatter_list_is_end(const scatter_list_entry* e) { return e->page_link & scatter_mark_end; }
inline bool scatter_list_is_chain(const scatter_list_entry* e) { return e->page_link & scatter_mark_chain; }
inline page_record* scatter_list_page(const scatter_list_entry* e) {
    return reinterpret_cast<page_record*>(e->page_link & ~scatter_marks);
}

// Stores the page keeping the entry's end marker. A reference with its low bits set could not
// be told from the markers: a state that must not occur.
inline void scatter_list_set_page(scatter_list_entry* e, page_record* page, u32 length, u32 offset) {
    KERN_ASSERT((uptr(page) & scatter_marks) == 0);
    e->page_link = uptr(page) | (e->page_link & scatter_mark_end);
    e->offset = offset;
    e->length = length;
}

inline void scatter_list_mark_end(scatter_list_entry* e) {
    e->page_link = (e->page_link | scatter_mark_end) & ~scatter_mark_chain;
}

// Turns the last of count entries into a link to next (that entry no longer holds a page).
void scatter_list_chain(scatter_list_entry* list, u32 count, scatter_list_entry* next);

// The entry after e, stepping over chain links; null after the end.
scatter_list_entry* scatter_list_next(scatter_list_entry* e);

}  // namespace kern
