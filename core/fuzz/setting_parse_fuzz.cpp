// Fuzz target: arbitrary text through the tunables' number parser, the bitmap range-list
// parser and the parameter parser. A parsed number consumes only the text given; a parsed
// range list formats and parses back to the same bits; the parameter parser stores nothing
// past an array's slots and reads only the text given.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/lib/bitmap_format.h"
#include "core/kernel/params.h"
#include "core/kernel/setting.h"

namespace {

using namespace kern;

s32 number, elements[3];
u32 element_count;
u8 flag;
char fixed[8];
char* text_value;
param_string fixed_record = {8, fixed};
param_array array_record = {2, 4, &element_count, &param_ops_int, elements};
const param_entry table[] = {
    {"n", &param_ops_int, 0644, 0, &number},        {"flag", &param_ops_bool, 0644, 0, &flag},
    {"fixed", &param_ops_string, 0644, 0, &fixed_record}, {"list", &param_ops_array, 0644, 0, &array_record},
    {"text", &param_ops_charp, 0644, 0, &text_value},
};

int ignore(char*, char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) size = 256;
    char text[257];
    memcpy(text, data, size);
    text[size] = 0;

    const char* p = text;
    size_t left = size;
    u64 value;
    bool negative;
    char term = 0;
    if (setting_parse_number(&p, &left, &value, &negative, " \t\n", &term) == 0) {
        if (left > size || p != text + (size - left) || p == text) __builtin_trap();
    }

    unsigned long bits[4] = {}, again[4] = {};
    if (setting_bitmap_parse(text, size, bits, 128) == 0) {
        char shown[600];
        int n = bitmap_format_list(shown, sizeof shown, bits, 128);
        if (n && setting_bitmap_parse(shown, size_t(n), again, 128)) __builtin_trap();
        if (memcmp(bits, again, sizeof bits)) __builtin_trap();
    }

    elements[2] = 0x5a5a;
    char copy[257];
    memcpy(copy, text, size + 1);
    params_parse("fuzz", copy, table, 5, -1, 1, (size & 1) ? ignore : nullptr);
    if (elements[2] != 0x5a5a || element_count > 2) __builtin_trap();
    if (strnlen(fixed, sizeof fixed) >= sizeof fixed) __builtin_trap();
    params_release(table, 5);
    return 0;
}
