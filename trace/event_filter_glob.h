#pragma once
// Simple glob patterns, shared by event filters and function filters: "!" in front negates,
// a "*" at the start matches the end of a string, at the end its front, at both ends its
// middle; a pattern without "*" matches whole strings. A "*" anywhere else cuts the pattern
// there (the rest is ignored) and leaves a front match.
#include <cstddef>

#include "base/types.h"

namespace kern {

enum glob_kind : u32 { glob_full = 0, glob_front = 1, glob_middle = 2, glob_end = 3 };

// Classifies text[0..len) in place (a cut writes a terminator): *search is where the text to
// compare starts, *search_len its length; a leading "!" toggles *negate.
glob_kind filter_regex_parse(char* text, size_t len, char** search, size_t* search_len, s32* negate);
// The first `len` bytes of str (or up to its terminator) against the pattern.
bool glob_match(glob_kind kind, const char* str, size_t len, const char* pattern, size_t pattern_len);

}  // namespace kern
