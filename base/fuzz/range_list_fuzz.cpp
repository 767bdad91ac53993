// Fuzz target: any text either is refused or parses to a mask whose printed list parses back
// to the same mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/lib/range_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[128];
    if (size >= sizeof text) return 0;
    memcpy(text, data, size);
    text[size] = 0;
    kern::u32 mask = 0;
    if (kern::range_list_parse(text, &mask)) return 0;
    char printed[128];
    int n = kern::range_list_format(printed, sizeof printed, mask);
    if (n < 0 || size_t(n) >= sizeof printed) abort();
    kern::u32 back = ~mask;
    if (kern::range_list_parse(printed, &back) || back != mask) abort();
    return 0;
}
