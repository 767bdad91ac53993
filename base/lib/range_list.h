#pragma once
// One-word masks as range lists: "0-1,3" is bits 0, 1 and 3.
#include "base/types.h"

namespace kern {

// Parses comma-separated numbers and dash-joined ranges (a trailing newline allowed; empty text
// is the empty mask) into *out: 0, or -22 for junk, a number of 32 or more, or a reversed range.
int range_list_parse(const char* text, u32* out);
// Prints the mask as a range list, snprintf-like: the result is the whole text's length.
int range_list_format(char* buf, size_t size, u32 mask);

}  // namespace kern
