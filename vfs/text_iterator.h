#pragma once
// Text files rendered record by record. Until the file machinery exists only the record and
// its formatted output stand here (vfs/text_iterator_least.cpp): a caller-supplied buffer.
#include "base/types.h"

namespace kern {

struct text_iterator {
    char* buffer;
    u32 size;
    u32 from;
    u32 count;
    u64 index;
    u64 read_position;
    u64 version;
    void* private_data;
};

// Appends formatted text; 0, or -1 when it does not fit (count becomes size).
int text_printf(text_iterator* it, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kern
