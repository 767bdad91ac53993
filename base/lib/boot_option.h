#pragma once
// Reading the boot command line: blanks separate words; "name=value" is an option with a
// value. The line is read up to its terminator or `max` bytes, whichever comes first (the
// boot copy may lack a terminator).
#include "base/types.h"

namespace kern {

// Whether the line holds the word exactly.
bool boot_option_present(const char* line, size_t max, const char* word);
// The value of the last "name=" word (a later word overrides an earlier one) and its length,
// or null when the line has none.
const char* boot_option_value(const char* line, size_t max, const char* name, u32* length);

}  // namespace kern
