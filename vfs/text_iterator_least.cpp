// The least formatted output of text files: into the iterator's buffer, overflow marked by a
// full count, as the real file machinery will do it.
#include <cstdarg>

#include "base/lib/format.h"
#include "vfs/text_iterator.h"

namespace kern {

int text_printf(text_iterator* it, const char* fmt, ...) {
    if (it->count < it->size) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(it->buffer + it->count, it->size - it->count, fmt, ap);
        va_end(ap);
        if (n >= 0 && it->count + u32(n) < it->size) {
            it->count += u32(n);
            return 0;
        }
    }
    it->count = it->size;
    return -1;
}

}  // namespace kern
