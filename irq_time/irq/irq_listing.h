#pragma once
// The interrupt listing: one record per line number (a header before line 0), then the
// processor layer's own counter lines at the position equal to the number count.
#include "base/types.h"

namespace kern {

struct text_iterator;

// Digits of the line numbers: 3 up to 999 numbers, else the digits of the count.
extern int irq_listing_width;
int irq_listing_show(text_iterator* it, u32 position);

}  // namespace kern
