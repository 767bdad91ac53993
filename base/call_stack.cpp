// A walk of the frame-pointer chain (every kernel file keeps frame pointers):
//
//   higher addresses   | return address |  <- frame + 4
//                      | caller's frame |  <- frame (what the frame register holds)
//
// Each step must move up the stack, stay aligned and stay within the stack the walk started
// on, so a corrupt chain ends the walk instead of faulting.
#include "base/log.h"
#include "services/symbol_table.h"
#include "x86/thread.h"

namespace kern {

namespace {

constexpr int max_frames = 32;

// Calls `each` with the return address of every frame from `frame` outwards, innermost
// first, until it returns false or the chain ends.
template <typename F>
void walk_frames(uptr frame, F each) {
#if KERN_IMAGE
    // The kernel stack is 8 KB and aligned to its size.
    uptr low = frame & ~uptr(kernel_stack_size - 1);
    uptr high = low + kernel_stack_size;
#else
    // A host thread's stack has no known bounds: allow a generous window above the start.
    uptr low = frame;
    uptr high = frame + (uptr(1) << 20) < frame ? ~uptr(0) : frame + (uptr(1) << 20);
#endif
    for (int i = 0; i < max_frames; i++) {
        if (frame < low || frame + 8 > high || (frame & 3)) break;
        auto* words = reinterpret_cast<const uptr*>(frame);
        uptr next = words[0];
        uptr ret = words[1];
        if (!ret || !each(ret)) break;
        if (next <= frame) break;
        frame = next;
    }
}

}  // namespace

void dump_call_stack() {
    log_printf(KERN_WARNING "Call stack:\n");
    walk_frames(reinterpret_cast<uptr>(__builtin_frame_address(0)), [](uptr ret) {
        char name[symbol_format_size];
        symbol_format_backtrace(name, ret);
        log_printf(KERN_WARNING " [<%08lx>] %s\n", static_cast<unsigned long>(ret), name);
        return true;
    });
}

u32 call_stack_capture(void** entries, u32 max, u32 skip) {
    u32 n = 0;
    walk_frames(reinterpret_cast<uptr>(__builtin_frame_address(0)), [&](uptr ret) {
        if (skip) {
            skip--;
            return true;
        }
        if (n == max) return false;
        entries[n++] = reinterpret_cast<void*>(ret);
        return true;
    });
    return n;
}

}  // namespace kern
