// Fuzz target: the first bytes pick a wake-with-operation code, which must decode to a known
// operation and comparison or to -38; the rest is a user window of 4 KB at a fixed address
// holding a robust list head and entries. The walk must read only through the checked read
// (inside the window, everything else faults), end within its limit and handle each word
// at most once per visit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sched/user_locks/robust_walk.h"

namespace {

using namespace kern;

constexpr u32 window_base = 0x10000000;
constexpr u32 window_size = 4096;
constexpr u32 limit = 64;

struct window {
    u8 bytes[window_size];
    u32 reads, handled, pauses;
};

int fuzz_read(void* ctx, u32 address, u32* value) {
    auto* w = static_cast<window*>(ctx);
    w->reads++;
    if (address < window_base || address > window_base + window_size - 4) return -efault;
    memcpy(value, w->bytes + (address - window_base), 4);
    return 0;
}

int fuzz_handle(void* ctx, u32 word, bool) {
    auto* w = static_cast<window*>(ctx);
    if (word & 3) __builtin_trap();   // the walk checks alignment before handling
    w->handled++;
    if (word < window_base || word > window_base + window_size - 4) return -efault;
    return 0;
}

void fuzz_pause(void* ctx) { static_cast<window*>(ctx)->pauses++; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    u32 encoded;
    memcpy(&encoded, data, 4);
    user_lock_wake_op_code code;
    int r = user_lock_wake_op_decode(encoded, &code);
    if (r != 0 && r != -enosys) __builtin_trap();
    if (r == 0) {
        if (code.op < 0 || code.op > 4 || code.cmp < 0 || code.cmp > 5) __builtin_trap();
        if (!(encoded & 0x80000000u) && (code.oparg < -2048 || code.oparg > 2047)) __builtin_trap();
        if (code.cmparg < -2048 || code.cmparg > 2047) __builtin_trap();
        (void)user_lock_wake_op_compare(&code, encoded ^ 0x5a5a5a5a);
    }
    static window w;
    memset(&w, 0, sizeof w);
    memcpy(w.bytes, data + 4, size - 4 < window_size ? size - 4 : window_size);
    u32 head = window_base + (encoded & (window_size - 16) & ~3u);
    robust_walk_ops ops = {fuzz_read, fuzz_handle, fuzz_pause};
    u32 handled = robust_walk(head, limit, &ops, &w);
    // Three head reads, then one per entry; one handling per entry plus the pending one.
    if (w.reads > 3 + limit || w.handled > limit + 1 || handled > w.handled || w.pauses > limit) __builtin_trap();
    return 0;
}
