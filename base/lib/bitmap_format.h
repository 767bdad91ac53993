#pragma once
// Bitmaps as text. A bitmap is an array of unsigned long words, bit n in word n / 32.
// Both routines behave as snprintf does: the text is cut to fit and always terminated (size
// > 0), and the result is the length the whole text has.
#include "base/types.h"

namespace kern {

// Ranges of set bits, lowest first: "0-3,8,10-11"; empty text for no bits.
int bitmap_format_list(char* buf, size_t size, const unsigned long* bits, u32 nbits);
// Hexadecimal, most significant 32-bit group first, groups joined by commas:
// "1f,00000000,00000001" for 68 bits. The top group has only the digits its bits need.
int bitmap_format_hex(char* buf, size_t size, const unsigned long* bits, u32 nbits);

}  // namespace kern
