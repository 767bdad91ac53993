#pragma once
// Strict number parsing: the whole text must be the number (one trailing newline allowed).
// Base 0 detects "0x" (hexadecimal) and a leading "0" (octal); base 16 also takes "0x".
// Results: 0, -22 for malformed text, -34 for a value out of range; *res is written only on 0.
#include "base/types.h"

namespace kern {

int parse_uint64(const char* s, unsigned base, u64* res);
int parse_long(const char* s, unsigned base, unsigned long* res);
int parse_signed_long(const char* s, unsigned base, long* res);
int parse_uint32(const char* s, unsigned base, u32* res);
int parse_int32(const char* s, unsigned base, s32* res);

// Copies at most `count` bytes of a number from user memory and parses them as parse_uint32
// does; -14 if the memory cannot be read, -22 if the text is too long to be a number.
int parse_uint_from_user(const char* user_text, size_t count, unsigned base, u32* res);

// A size with an optional K, M or G suffix (either case, powers of 1024), e.g. "64K", "0x10M".
// *end (if given) is set past what was parsed: the caller decides what may follow.
int parse_size_suffix(const char* s, u64* res, const char** end);

// Lenient conversions: leading blanks and a sign are skipped, the number ends at the first
// character that is not a digit (*end points there), an overflow gives the largest value.
unsigned long strtoul(const char* s, char** end, unsigned base);
unsigned long long strtoull(const char* s, char** end, unsigned base);

}  // namespace kern
