// Fuzz target: arbitrary text through the event-control parser. Accepted text is exactly two
// decimals (each at most 2^31 - 1) with one blank between, then the end or one blank and the
// arguments, which are the rest of the text; the numbers read are those decimals.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "services/control_group.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The number the digits from s to e spell, or -1 past 2^31 - 1.
long long spelled(const char* s, const char* e) {
    long long v = 0;
    for (; s < e; s++) {
        v = v * 10 + (*s - '0');
        if (v > 0x7fffffff) return -1;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300) size = 300;
    char text[301];
    ::memcpy(text, data, size);
    text[size] = 0;
    kern::u32 counter = 0, control = 0;
    const char* args = nullptr;
    int err = kern::group_event_control_parse(text, &counter, &control, &args);

    // The grammar, read independently.
    const char* p = text;
    const char* a = p;
    while (digit(*p)) p++;
    bool ok = p > a && *p == ' ';
    const char* b = ok ? ++p : p;
    while (ok && digit(*p)) p++;
    ok = ok && p > b && (*p == 0 || *p == ' ');
    long long first = ok ? spelled(a, b - 1) : -1, second = ok ? spelled(b, p) : -1;
    ok = ok && first >= 0 && second >= 0;

    if (ok != (err == 0)) __builtin_trap();
    if (err && err != -22) __builtin_trap();
    if (!err) {
        if (counter != first || control != second) __builtin_trap();
        if (args != (*p ? p + 1 : p)) __builtin_trap();
    }
    return 0;
}
