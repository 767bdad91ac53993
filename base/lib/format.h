#pragma once
// Formatting and scanning with the standard semantics for the conversions the kernel uses.
#include <cstdarg>

#include "base/types.h"

namespace kern {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vsscanf(const char* str, const char* fmt, va_list ap);
int sscanf(const char* str, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace kern
