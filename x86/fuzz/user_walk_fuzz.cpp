// Fuzz target for the user call-chain walk. The input is a header (frame pointer, stack
// pointer, capacity) and a window of user memory at 0x10000 the walk reads its frames from.
// Whatever the bytes, the walk ends within its capacity, in entries and in frames read, and
// never asks for a frame outside the window it was given.
#include <cstdint>
#include <cstring>

#include "x86/entry/stack_trace.h"

namespace {

using namespace kern;

constexpr u32 window_base = 0x10000;

struct window {
    const uint8_t* bytes;
    u32 size;
    u32 reads;
};

bool read(void* d, u32 address, u32 out[2]) {
    auto* w = static_cast<window*>(d);
    w->reads++;
    if (address < window_base || address - window_base > w->size || w->size - (address - window_base) < 8)
        return false;
    memcpy(out, w->bytes + (address - window_base), 8);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    u32 fp, sp;
    memcpy(&fp, data, 4);
    memcpy(&sp, data + 4, 4);
    u32 capacity = data[8] % 64;
    window w = {data + 9, u32(size - 9), 0};
    u32 entries[64 + 1];
    entries[capacity] = 0xa5a5a5a5;
    stack_trace_record r = {0, capacity, entries, 0};
    stack_trace_user_walk(&r, 0x8048000, fp, sp, 0xc0000000, read, &w);
    if (r.count > capacity || w.reads > capacity || entries[capacity] != 0xa5a5a5a5) __builtin_trap();
    return 0;
}
