// Fuzz target: arbitrary text through the limit parser and a counter's control-file write,
// with and without the parser. An accepted limit is a multiple of 4096 or the unlimited value,
// never negative as a limit; a refused write leaves the member as it was; a member written
// without a parser reads back as text that writes the same value again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "services/resource_counter.h"

namespace {

using namespace kern;

resource_counter counter;
char shown[64];  // user memory for the read-back

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int member = data[0] % 5;
    data++, size--;
    if (size > 96) size = 96;
    char text[97];
    memcpy(text, data, size);
    text[size] = 0;

    u64 v = 0;
    if (resource_limit_parse(text, &v) == 0) {
        if (v > u64(resource_max)) __builtin_trap();
        if (v != u64(resource_max) && v % 4096) __builtin_trap();
    }

    counter = {};
    resource_counter_init(&counter, nullptr);
    for (resource_parse_fn parse : {resource_limit_parse, static_cast<resource_parse_fn>(nullptr)}) {
        u64 before = resource_counter_read(&counter, member);
        int r = resource_counter_write(&counter, member, text, parse);
        u64 after = resource_counter_read(&counter, member);
        if (r != 0 && r != -22) __builtin_trap();
        if (r && after != before) __builtin_trap();
        if (counter.limit < 0 || counter.soft_limit < 0) __builtin_trap();
        if (r || parse) continue;
        s64 pos = 0;
        long n = resource_counter_read_u64(&counter, member, shown, sizeof shown, &pos, nullptr);
        if (n < 2 || shown[n - 1] != '\n') __builtin_trap();
        char again[64];
        memcpy(again, shown, size_t(n - 1));
        again[n - 1] = 0;
        if (resource_counter_write(&counter, member, again, nullptr) || resource_counter_read(&counter, member) != after)
            __builtin_trap();
    }
    return 0;
}
