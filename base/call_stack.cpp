// Call stacks of the running code. The host build, whose stacks are not the kernel's, keeps a
// walk of its own over the frame-pointer chain (every kernel file keeps frame pointers):
//
//   higher addresses   | return address |  <- frame + 4
//                      | caller's frame |  <- frame (what the frame register holds)
//
// Each step must move up the stack, stay aligned and stay within the stack the walk started
// on, so a corrupt chain ends the walk instead of faulting.
#include "base/log.h"
#include "core/log/call_chain.h"
#include "services/symbol_table.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

constexpr int max_frames = 32;

#if !KERN_IMAGE
// Calls `each` with the return address of every frame from `frame` outwards, innermost
// first, until it returns false or the chain ends. A host thread's stack has no known bounds:
// the walk allows a generous window above the start.
template <typename F>
void walk_frames(uptr frame, F each) {
    uptr low = frame;
    uptr high = frame + (uptr(1) << 20) < frame ? ~uptr(0) : frame + (uptr(1) << 20);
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
#endif

}  // namespace

#if KERN_IMAGE
// The image walks with the fatal report's walker (which crosses interrupt stacks) through the
// stack-trace capture; the two frames skipped are the capture's and this routine's own.
void dump_call_stack() {
    u32 entries[max_frames + 1];
    stack_trace_record r = {0, max_frames + 1, entries, 2};
    stack_trace_capture_current(&r);
    log_printf(KERN_WARNING "Call stack:\n");
    stack_trace_print(&r, 0);
}

u32 call_stack_capture(void** entries, u32 max, u32 skip) {
    stack_trace_record r = {0, max, reinterpret_cast<u32*>(entries), s32(skip + 2)};
    stack_trace_capture_current(&r);
    return r.count && r.entries[r.count - 1] == stack_trace_end ? r.count - 1 : r.count;
}
#else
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
#endif

}  // namespace kern
