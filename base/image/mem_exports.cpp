// The compiler emits calls to these four for struct copies and large initialisers; they are
// the kernel's own routines under their global names.
#include "base/lib/string.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return kern::memcpy(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return kern::memset(dst, c, n); }
void* memmove(void* dst, const void* src, size_t n) { return kern::memmove(dst, src, n); }
int memcmp(const void* a, const void* b, size_t n) { return kern::memcmp(a, b, n); }

}
