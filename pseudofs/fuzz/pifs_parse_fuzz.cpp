// Fuzz target: arbitrary bytes as a process-directory name and as mount-option text. The name
// parser must agree with a plain 64-bit reading of the digits (no leading zero, at most
// 0xFFFFFFFF); the option parser must never leave a hide level above 2 and must read only the
// text given.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pseudofs/pifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kern;
    if (size > 64)
        size = 64;
    const char* name = reinterpret_cast<const char*>(data);
    s64 got = pifs_name_to_number(name, u32(size));
    s64 want = 0;
    if (size > 1 && name[0] == '0')
        want = -1;
    for (size_t i = 0; i < size && want >= 0; i++) {
        if (name[i] < '0' || name[i] > '9')
            want = -1;
        else if ((want = want * 10 + (name[i] - '0')) > 0xFFFFFFFFll)
            want = -1;
    }
    if (got != want)
        __builtin_trap();

    char text[65];
    memcpy(text, data, size);
    text[size] = 0;
    u32 gid = 7, level = 1;
    int ok = pifs_options_parse(text, &gid, &level);
    if ((ok != 0 && ok != 1) || level > 2)
        __builtin_trap();
    return 0;
}
