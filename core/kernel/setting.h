#pragma once
// Tunable value handlers: the stored value of a tunable turned into text on read and parsed
// from text on write. Every handler takes (entry, write flag, user buffer, length in/out,
// position in/out) and returns 0 or a negative error.
#include "base/types.h"

namespace kern {

struct setting_entry;
using setting_handler = int (*)(setting_entry* entry, int write, void* buffer, size_t* length, u64* position);

struct setting_entry {
    const char* name;
    void* data;
    int max_length;  // bytes of the stored value (vector length x 4)
    u16 mode;
    setting_handler handler;
    const void* extra1;  // minimum (null: none)
    const void* extra2;  // maximum (null: none)
};

int setting_int_vector(setting_entry* entry, int write, void* buffer, size_t* length, u64* position);
int setting_int_vector_minmax(setting_entry* entry, int write, void* buffer, size_t* length, u64* position);
// Unsigned 32-bit elements; the limits (u32) are inclusive. A written element that is
// negative or outside the limits is skipped and keeps its value.
int setting_ulong_vector_minmax(setting_entry* entry, int write, void* buffer, size_t* length, u64* position);

}  // namespace kern
