// Fuzz target: arbitrary bytes as a process-directory name, as mount-option text and as a
// write to a per-task adjustment file. The name parser must agree with a plain 64-bit reading
// of the digits (no leading zero, at most 0xFFFFFFFF); the option parser must never leave a
// hide level above 2 and must read only the text given; the write parser answers 0, -22 or
// -34, and a number it accepts prints back to a text it reads as the same number.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/lib/format.h"
#include "pseudofs/pifs.h"
#include "pseudofs/pifs_task.h"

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

    s32 value = 0;
    int r = pifs_small_int_parse_text(name, u32(size), &value);
    if (r != 0 && r != -einval && r != -erange)
        __builtin_trap();
    if (r == 0) {
        char back[16];
        s32 again = 0;
        int n = kern::snprintf(back, sizeof(back), "%d", value);
        if (pifs_small_int_parse_text(back, u32(n), &again) != 0 || again != value)
            __builtin_trap();
        // Both adjustment scales map their accepted ranges into each other's.
        if (value >= -1000 && value <= 1000) {
            s32 old = pifs_oom_old_from_score(value);
            if (old < -17 || old > 15)
                __builtin_trap();
        }
    }
    return 0;
}
