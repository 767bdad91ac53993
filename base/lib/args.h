#pragma once
// Splitting a command or parameter string into words. Blanks separate words; a part in double
// or single quotes keeps its blanks (the quotes themselves are dropped).
#include "memory/objects/sized_alloc.h"

namespace kern {

// A null-terminated vector of the words, in one allocation that free_args releases; *argc (if
// given) gets the count. Errors as pointer values: -22 for an unterminated quote, -12 if out of
// memory.
char** split_args(const char* str, int* argc, allocation_flags flags);
void free_args(char** argv);

}  // namespace kern
