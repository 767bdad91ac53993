// The stack walker on two hand-built stacks, an interrupt stack over a thread stack: it
// crosses once through interrupted_stack_ptr and never follows a pointer out of the stack it
// is walking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/kernel/extable_search.h"
#include "x86/task/thread.h"
#include "x86/entry/traps.h"

namespace kern {
namespace {

constexpr u32 code = 0xc1000000;

struct alignas(kernel_stack_size) fake_stack {
    u8 bytes[kernel_stack_size];
    thread_record* record() { return reinterpret_cast<thread_record*>(bytes); }
    u32 at(u32 off) { return u32(reinterpret_cast<uptr>(bytes + off)); }
    // A frame at off: saved frame pointer, then the return address.
    void frame(u32 off, u32 saved_bp, u32 ret) {
        std::memcpy(bytes + off, &saved_bp, 4);
        std::memcpy(bytes + off + 4, &ret, 4);
    }
};
fake_stack thread_stack, irq_stack;

std::string walked;
void note_address(void*, u32 addr, int reliable) {
    walked += std::to_string(addr - code) + (reliable ? " " : "? ");
}
int note_stack(void*, const char* name) {
    walked += std::string("<") + name + "> ";
    return 0;
}
const stack_walk_ops recording_ops = {note_address, note_stack, context_stack_walk_frames};

class StackWalkTest : public ::testing::Test {
protected:
    kernel_image_bounds saved_bounds = image_bounds;
    void SetUp() override {
        image_bounds = {code, code + 0xfffff, 0, 0, 0, 0};
        std::memset(&thread_stack, 0, sizeof thread_stack);
        std::memset(&irq_stack, 0, sizeof irq_stack);
        walked.clear();
        // Thread stack: two frames, the outer one ends the chain.
        thread_stack.frame(0x1f00, thread_stack.at(0x1f40), code + 1);
        thread_stack.frame(0x1f40, 0, code + 2);
        // Interrupt stack: one frame whose saved frame pointer is the interrupted one.
        irq_stack.frame(0x1e00, thread_stack.at(0x1f00), code + 3);
        irq_stack.record()->interrupted_stack_ptr = thread_stack.at(0x1ef0);
    }
    void TearDown() override { image_bounds = saved_bounds; }
    void walk() { stack_frames_walk(nullptr, nullptr, irq_stack.at(0x1df0), irq_stack.at(0x1e00), &recording_ops, nullptr); }
};

TEST_F(StackWalkTest, crosses_to_the_interrupted_stack_once) {
    walk();
    EXPECT_EQ(walked, "3 <interrupt stack> 1 2 ");
}

TEST_F(StackWalkTest, interrupted_pointer_that_is_no_other_stack_ends_the_walk) {
    const struct {
        const char* what;
        u32 interrupted;
    } cases[] = {
        {"the same stack again", irq_stack.at(0x1d00)},
        {"inside the thread record", thread_stack.at(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        walked.clear();
        irq_stack.record()->interrupted_stack_ptr = c.interrupted;
        walk();
        EXPECT_EQ(walked, "3 ");
    }
}

}  // namespace
}  // namespace kern
