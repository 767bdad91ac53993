// Fuzz target for the firmware-table walk to the control block that holds the waking vector:
// the input is physical memory from 0xe0000 (zero past the input up to 1 MB, absent above), so
// every address the tables hold lands in it, in the zeros or outside. The walk must end, read
// only through the copy routine, and give only an aligned block below 4 GB that it read.
#include <cstdint>
#include <cstring>

#include "x86/cpu/sleep_platform.h"

using namespace kern;

namespace {
const uint8_t* input;
size_t input_size;
constexpr u64 window = 0xe0000, window_end = 0x100000;

int fuzz_read(void* dst, u64 phys, size_t len) {
    if (phys < window || phys + len > window_end || phys + len < phys) return -22;
    auto* out = static_cast<u8*>(dst);
    for (size_t i = 0; i < len; i++) {
        u64 at = phys + i - window;
        out[i] = at < input_size ? input[at] : 0;
    }
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > window_end - window) return 0;
    input = data;
    input_size = size;
    u64 facs = 0;
    int r = firmware_waking_vector_find(fuzz_read, &facs);
    if (r != 0 && r != -19 && r != -22) __builtin_trap();
    if (r != 0 && facs) __builtin_trap();
    if (r == 0 && (facs < window || facs + facs_size_min > window_end || (facs & 63))) __builtin_trap();
    return 0;
}
