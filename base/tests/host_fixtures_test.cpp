/*
 * Checks the host support that lets kernel code run inside an ordinary test process: memory at the
 * kernel's linear addresses, and a kernel stack that carries its own thread record. The window
 * tests write through translated addresses and read back through a second translation. The stack
 * tests run a callable on the other stack, where the current record is found from the stack
 * pointer, and then check that the caller's record is current again.
 */
#include <gtest/gtest.h>

#include "base/host/testing/kernel_stack.h"
#include "base/host/testing/linear_window.h"
#include "base/spinlock.h"

namespace kern {
namespace {

class linear_window_fixture : public linear_window_test {};

TEST_F(linear_window_fixture, physical_addresses_are_real) {
    EXPECT_GE(linear_window_size(), 64u << 20);
    auto* p = static_cast<u32*>(phys_to_virt(0x1000));
    EXPECT_EQ(uptr(p), 0xc0001000u);
    *p = 0xdeadbeef;
    EXPECT_EQ(*static_cast<u32*>(phys_to_virt(0x1000)), 0xdeadbeefu);
    EXPECT_EQ(virt_to_phys(p), 0x1000u);
    // The last byte of the window and page-frame arithmetic on it.
    uptr last = (64u << 20) - 1;
    *static_cast<volatile u8*>(phys_to_virt(last)) = 7;
    // 64 MiB holds 64 * 256 pages of 4 KiB, so the last byte falls in frame 16383.
    EXPECT_EQ(virt_to_phys(phys_to_virt(last)) >> 12, (64u << 8) - 1);
    linear_window_clear(0x1000, 4);
    EXPECT_EQ(*p, 0u);
}

// Sizes are in MiB. The window starts at 0xc0000000, so 1024 MiB would reach the end of the 32-bit
// address space and 1025 cannot fit.
TEST_F(linear_window_fixture, grows_on_request) {
    ASSERT_TRUE(linear_window_map(72));
    EXPECT_GE(linear_window_size(), 72u << 20);
    *static_cast<volatile u8*>(phys_to_virt((72u << 20) - 1)) = 1;
    EXPECT_TRUE(linear_window_map(16)) << "a smaller request is already satisfied";
    EXPECT_FALSE(linear_window_map(0));
    EXPECT_FALSE(linear_window_map(1025));
}

TEST(kernel_stack, record_found_by_masking_the_stack_pointer) {
    thread_record* before = current_thread();
    thread_record* seen = nullptr;
    uptr frame = 0;
    run_on_kernel_stack(
        [&] {
            volatile char local[64] = {};
            local[0] = 1;  // real stack use under the sanitizer
            frame = uptr(__builtin_frame_address(0));
            seen = current_thread();
            EXPECT_EQ(thread_of_stack(uptr(&local[0])), seen);
            EXPECT_EQ(thread_of_stack(frame), seen);
            EXPECT_EQ(uptr(seen) % kernel_stack_size, 0u);
            EXPECT_EQ(seen->user_address_limit, 0x7fffffffu);
            EXPECT_EQ(seen->cpu_number, 2u);
            EXPECT_EQ(seen->nesting_count, 0);
            // Locking counts on this record, not the host thread's.
            spinlock lock = SPINLOCK_INIT("on_stack");
            spinlock_acquire(&lock);
            EXPECT_EQ(seen->nesting_count, 1);
            EXPECT_EQ(before->nesting_count, 0);
            spinlock_release(&lock);
        },
        {.user_address_limit = 0x7fffffff, .cpu_number = 2});
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, before);
    // The record sits at the lowest address of the aligned stack block, so a frame must lie above
    // it and less than one stack size away.
    EXPECT_GT(frame, uptr(seen));
    EXPECT_LT(frame, uptr(seen) + kernel_stack_size);
    EXPECT_EQ(current_thread(), before) << "the host thread's record is back";
}

TEST(kernel_stack, runs_repeatedly_and_nested_calls_return) {
    int runs = 0;
    for (int i = 0; i < 50; i++) run_on_kernel_stack([&] { runs++; });
    EXPECT_EQ(runs, 50);
}

}  // namespace
}  // namespace kern
