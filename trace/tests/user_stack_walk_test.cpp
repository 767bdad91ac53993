// The user stack record's walk: the interrupted address, then the frame chain's return
// addresses over a user stack image in real page tables (read with the copy that never
// faults), at most eight, stopping at a frame that cannot be followed.
#include <cstring>
#include <vector>

#include "memory/tests/address_space_fixture.h"
#include "trace/trace_core.h"
#include "x86/entry/register_frame.h"

namespace kern {
namespace {

constexpr uptr stack = 0x30000000;  // user stack pages: [stack, stack + 4 pages)

class user_stack_walk_test : public address_space_test {
protected:
    void SetUp() override {
        address_space_test::SetUp();
        root_task.own_address_space = space;
        map_anon(stack, 4 * user_page, rf_read | rf_write);
        for (int p = 0; p < 3; p++) ASSERT_EQ(fault(stack + p * user_page, true), 0u);  // the last page stays out
    }
    void record(uptr at, u32 next, u32 ret) {
        u32 words[2] = {next, ret};
        std::memcpy(walk_byte(space, at), words, 8);
    }
    std::vector<u32> walk(u32 bp, u32 sp) {
        register_frame f{};
        f.cs = 0x73;
        f.ip = 0x8048000;
        f.bp = bp;
        f.sp = sp;
        u32 at[user_stack_entries] = {};
        u32 n = user_stack_walk(&f, at);
        return std::vector<u32>(at, at + n);
    }
};

TEST_F(user_stack_walk_test, frames_until_one_ends_the_walk_and_at_most_eight) {
    record(stack + 0x100, stack + 0x200, 0x8048111);
    record(stack + 0x200, stack + 0x300, 0x8048222);
    const struct {
        const char* what;
        u32 next;
        std::vector<u32> want;
    } cases[] = {
        {"a last frame", 0, {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame pointing down", stack + 0x180, {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame on a page not mapped", stack + 3 * user_page + 16, {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame past user space", 0xbffffffc, {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record(stack + 0x300, c.next, 0x8048333);
        EXPECT_EQ(walk(stack + 0x100, stack + 0x80), c.want);
    }
    // A frame pointer below the stack pointer is not followed.
    EXPECT_EQ(walk(stack + 0x100, stack + 0x180), (std::vector<u32>{0x8048000}));
    // Twelve frames: eight addresses, the interrupted one first.
    for (u32 i = 0; i < 12; i++) record(stack + 0x400 + 16 * i, stack + 0x400 + 16 * (i + 1), 0x8049000 + i);
    std::vector<u32> got = walk(stack + 0x400, stack + 0x80);
    ASSERT_EQ(got.size(), user_stack_entries);
    EXPECT_EQ(got[0], 0x8048000u);
    EXPECT_EQ(got[7], 0x8049006u);
}

}  // namespace
}  // namespace kern
