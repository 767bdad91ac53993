#pragma once
// String and memory routines with the standard semantics. Kernel code calls these (namespace
// kern); the image also exports memcpy/memset/memmove/memcmp at global scope for the compiler.
#include "base/types.h"

namespace kern {

void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
void* memmove(void* dst, const void* src, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
size_t strcspn(const char* s, const char* reject);
size_t strspn(const char* s, const char* accept);
char* strstr(const char* haystack, const char* needle);

// Copy/append into a buffer of `size` bytes, always terminated when size > 0; the result is the
// length the full string would have had (a result >= size means it was cut short).
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);

// Blanks are space, tab, newline, vertical tab, form feed and carriage return.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The first character of s that is not a blank.
char* skip_blanks(const char* s);
// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int hex_digit_value(char c);

}  // namespace kern
