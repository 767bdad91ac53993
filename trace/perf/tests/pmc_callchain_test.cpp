// Call chains: the kernel part through a hand-built frame sequence on a fake kernel stack, the
// user part over a user stack image in real page tables (read with the copy that never
// faults), the markers, the 255-entry cap and the frames that end a walk.
#include <cstring>

#include "core/kernel/extable_search.h"
#include "memory/tests/address_space_fixture.h"
#include "trace/perf/pmc_callchain.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u32 code = 0xc1000000;
constexpr uptr stack = 0x30000000;  // user stack pages: [stack, stack + 4 pages)
constexpr u64 kernel_marker = u64(-128), user_marker = u64(-512);

struct alignas(kernel_stack_size) fake_kernel_stack {
    u8 bytes[kernel_stack_size];
    u32 at(u32 off) { return u32(reinterpret_cast<uptr>(bytes + off)); }
    void frame(u32 off, u32 saved_bp, u32 ret) {
        std::memcpy(bytes + off, &saved_bp, 4);
        std::memcpy(bytes + off + 4, &ret, 4);
    }
};
fake_kernel_stack kstack;

class pmc_callchain_test : public address_space_test {
protected:
    kernel_image_bounds saved_bounds = image_bounds;
    pmc_callchain_entry entry{};
    void SetUp() override {
        address_space_test::SetUp();
        image_bounds = {code, code + 0xfffff, 0, 0, 0, 0};
        map_anon(stack, 4 * user_page, rf_read | rf_write);
        for (int p = 0; p < 3; p++) ASSERT_EQ(fault(stack + p * user_page, true), 0u);  // the last page stays out
    }
    void TearDown() override {
        image_bounds = saved_bounds;
        address_space_test::TearDown();
    }
    // A frame record (next frame pointer, return address) in the user stack.
    void user_record(uptr at, u32 next, u32 ret) {
        u32 words[2] = {next, ret};
        std::memcpy(walk_byte(space, at), words, 8);
    }
    register_frame user(u32 ip, u32 bp, u32 sp) {
        register_frame f{};
        f.cs = 0x73;
        f.ip = ip;
        f.bp = bp;
        f.sp = sp;
        return f;
    }
    std::vector<u64> chain() const { return std::vector<u64>(entry.ip, entry.ip + entry.count); }
};

TEST_F(pmc_callchain_test, a_kernel_chain_follows_the_interrupted_frames_up_the_stack) {
    std::memset(&kstack, 0, sizeof kstack);
    // The interrupted frame sits on the stack it interrupted, its bp at the innermost frame.
    auto* f = reinterpret_cast<register_frame*>(kstack.bytes + 0x1c00);
    *f = register_frame{};
    f->cs = 0x60;
    f->ip = code + 0x10;
    f->bp = kstack.at(0x1e00);
    kstack.frame(0x1e00, kstack.at(0x1e40), code + 0x20);
    kstack.frame(0x1e40, kstack.at(0x1f00), code + 0x30);
    kstack.frame(0x1f00, 0, code + 0x40);
    callchain_kernel_capture(&entry, f);
    EXPECT_EQ(chain(), (std::vector<u64>{code + 0x10, code + 0x20, code + 0x30, code + 0x40}));

    // The whole capture from a kernel thread: the kernel marker and the kernel part only.
    ASSERT_EQ(callchain_buffers_get(), 0);
    pmc_callchain_entry* got = event_callchain_capture(f);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<u64>(got->ip, got->ip + got->count),
              (std::vector<u64>{kernel_marker, code + 0x10, code + 0x20, code + 0x30, code + 0x40}));
    callchain_buffers_put();
    EXPECT_EQ(callchain_users(), 0);
    rcu_callbacks_run();
    EXPECT_EQ(event_callchain_capture(f), nullptr);  // no buffers: no chain
}

TEST_F(pmc_callchain_test, a_user_chain_walks_frame_records_until_one_ends_it) {
    root_task.own_address_space = space;
    user_record(stack + 0x100, stack + 0x200, 0x8048111);
    user_record(stack + 0x200, stack + 0x300, 0x8048222);
    const struct {
        const char* what;
        uptr at;
        u32 next, ret;
        std::vector<u64> want;
    } cases[] = {
        {"a last frame with no caller", stack + 0x300, 0, 0x8048333,
         {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame pointing at itself", stack + 0x300, stack + 0x300, 0x8048333,
         {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame pointing down the stack", stack + 0x300, stack + 0x180, 0x8048333,
         {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame on a page not mapped", stack + 0x300, stack + 3 * user_page + 16, 0x8048333,
         {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
        {"a frame past the user split", stack + 0x300, 0xbffffffc, 0x8048333,
         {0x8048000, 0x8048111, 0x8048222, 0x8048333}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        user_record(c.at, c.next, c.ret);
        entry.count = 0;
        register_frame f = user(0x8048000, stack + 0x100, stack + 0x80);
        callchain_user_capture(&entry, &f);
        EXPECT_EQ(chain(), c.want);
    }
    // A frame pointer below the stack pointer is not followed at all.
    entry.count = 0;
    register_frame f = user(0x8048000, stack + 0x100, stack + 0x180);
    callchain_user_capture(&entry, &f);
    EXPECT_EQ(chain(), (std::vector<u64>{0x8048000}));
}

TEST_F(pmc_callchain_test, a_chain_holds_at_most_255_addresses_markers_included) {
    root_task.own_address_space = space;
    // 400 frames, each 16 bytes above the one before, over three mapped pages.
    for (u32 i = 0; i < 400; i++) user_record(stack + 16 * i, u32(stack + 16 * (i + 1)), 0x8050000 + i);
    ASSERT_EQ(callchain_buffers_get(), 0);
    register_frame f = user(0x8048000, stack, stack);
    pmc_callchain_entry* got = event_callchain_capture(&f);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count, 255u);
    EXPECT_EQ(got->ip[0], user_marker);
    EXPECT_EQ(got->ip[1], 0x8048000u);
    EXPECT_EQ(got->ip[2], 0x8050000u);
    EXPECT_EQ(got->ip[254], 0x8050000u + 252);
    callchain_buffers_put();
}

}  // namespace
}  // namespace kern
