#pragma once
// The binary printf pair: pack a call's arguments into 32-bit words in the order a format
// consumes them, and format such words later as the formatter would have formatted the call.
// Integers take one word (64-bit ones two, low word first); a string is copied in with its
// terminator and padded to a whole word; a '*' width or precision takes a word of its own.
#include <cstdarg>

#include "base/types.h"

namespace kern {

// Packs into at most max_words words; the result is the number of words the whole call needs
// (more than max_words: nothing beyond max_words was written).
u32 binary_printf_pack(u32* words, u32 max_words, const char* fmt, va_list ap);
u32 binary_printf_pack_args(u32* words, u32 max_words, const char* fmt, ...);
// As vsnprintf over the packed words of `word_count` words.
int binary_printf_format(char* buf, size_t size, const char* fmt, const u32* words, u32 word_count);

}  // namespace kern
