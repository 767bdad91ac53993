#include "base/lib/byte_moves.h"

namespace kern {

constinit move_form byte_move_form = move_form::words;
constinit bool byte_move_streaming = false;

bool streaming_from_cpuid(u32 leaf1_edx) {
    constexpr u32 sse2 = 1u << 26;  // leaf 1 edx: SSE2, which brings movnti
    return leaf1_edx & sse2;
}

move_form move_form_from_cpuid(u32 max_leaf, u32 leaf7_edx) {
    constexpr u32 fast_short_moves = 1u << 4;  // leaf 7 edx: fast short rep movsb
    return max_leaf >= 7 && (leaf7_edx & fast_short_moves) ? move_form::fast_short : move_form::words;
}

void byte_moves_choose() {
    // The processor's own answers, in both builds (the host build's hardware fake answers only
    // what tests program, and the host process runs these sequences on the real processor).
    u32 max_leaf, b, c, d;
    asm volatile("cpuid" : "=a"(max_leaf), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    u32 leaf7_edx = 0;
    if (max_leaf >= 7) {
        u32 a;
        asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(leaf7_edx) : "a"(7), "c"(0));
    }
    byte_move_form = move_form_from_cpuid(max_leaf, leaf7_edx);
    u32 leaf1_edx = 0;
    if (max_leaf >= 1) {
        u32 a;
        asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(leaf1_edx) : "a"(1), "c"(0));
    }
    byte_move_streaming = streaming_from_cpuid(leaf1_edx);
}

#if KERN_HOST
// The host process has no start-up routine of ours: choose before main.
__attribute__((constructor)) static void byte_moves_choose_at_start() { byte_moves_choose(); }
#endif

}  // namespace kern
