// User call chains over fake user memory: the frame-pointer walk keeps each return address,
// skips zero ones, stops below the stack pointer, past the limit and on a chain that does not
// rise; the capacity bounds every frame read, so no chain loops.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/lock_text.h"
#include "x86/entry/stack_trace.h"

extern "C" __attribute__((regparm(3))) kern::task_record* kern_switch_stacks(kern::task_record* prev,
                                                                            kern::task_record* next);

namespace kern {
namespace {

struct fake_user {
    std::map<u32, u32> words;
    u32 reads = 0;
    void frame(u32 at, u32 next, u32 ret) {
        words[at] = next;
        words[at + 4] = ret;
    }
    static bool read(void* d, u32 address, u32 out[2]) {
        auto* f = static_cast<fake_user*>(d);
        f->reads++;
        auto a = f->words.find(address), b = f->words.find(address + 4);
        if (a == f->words.end() || b == f->words.end()) return false;
        out[0] = a->second;
        out[1] = b->second;
        return true;
    }
};

std::vector<u32> walk(fake_user& m, u32 fp, u32 sp, u32 capacity, u32 limit = 0xc0000000) {
    std::vector<u32> e(capacity + 1, 0x5a5a5a5a);
    stack_trace_record r = {0, capacity, e.data(), 0};
    stack_trace_user_walk(&r, 0x8048000, fp, sp, limit, fake_user::read, &m);
    e.resize(r.count);
    return e;
}

TEST(stack_trace_user, chains_and_their_ends) {
    fake_user m;
    m.frame(0x1000, 0x1010, 0xa1);
    m.frame(0x1010, 0x1020, 0);      // a zero return is skipped, the walk goes on
    m.frame(0x1020, 0x2000, 0xa3);   // the next frame is unreadable
    EXPECT_EQ(walk(m, 0x1000, 0x1000, 16), (std::vector<u32>{0x8048000, 0xa1, 0xa3}));
    EXPECT_EQ(walk(m, 0x1000, 0x1004, 16), (std::vector<u32>{0x8048000}));   // below the stack pointer
    EXPECT_EQ(walk(m, 0x1000, 0x1000, 2), (std::vector<u32>{0x8048000, 0xa1}));
    EXPECT_EQ(walk(m, 0x1000, 0x1000, 0), (std::vector<u32>{}));
    EXPECT_EQ(walk(m, 0x1000, 0x1000, 16, 0x1017), (std::vector<u32>{0x8048000, 0xa1}));   // the limit
    EXPECT_EQ(walk(m, 0xfffffffc, 0, 16, 0xffffffff), (std::vector<u32>{0x8048000}));   // fp + 8 overflows
    fake_user self;
    self.frame(0x3000, 0x3000, 0xb1);   // a frame pointing at itself
    EXPECT_EQ(walk(self, 0x3000, 0x3000, 16), (std::vector<u32>{0x8048000, 0xb1}));
}

TEST(stack_trace_user, frames_pointing_at_each_other_with_zero_returns_end) {
    fake_user m;
    m.frame(0x1000, 0x1010, 0);
    m.frame(0x1010, 0x1000, 0);
    EXPECT_EQ(walk(m, 0x1000, 0x1000, 8), (std::vector<u32>{0x8048000}));
    EXPECT_LE(m.reads, 8u);
    // Rising for ever with zero returns: the capacity bounds the reads too.
    fake_user up;
    for (u32 a = 0x1000; a < 0x9000; a += 16) up.frame(a, a + 16, 0);
    EXPECT_EQ(walk(up, 0x1000, 0x1000, 8), (std::vector<u32>{0x8048000}));
    EXPECT_LE(up.reads, 8u);
}

// A task that is not running is captured without the scheduler's and the lock routines' frames,
// and those do not count against the frames to skip; the plain capture keeps them.
TEST(stack_trace_kernel, captures_of_a_sleeper_skip_scheduler_and_lock_frames) {
    static const char lock_code[64] = {};
    code_range saved = lock_text_range;
    lock_text_range = {lock_code, lock_code + sizeof lock_code};
    u32 sched = u32(reinterpret_cast<uptr>(&kern_switch_stacks)), lock = u32(uptr(lock_code + 8));
    const u32 chain[] = {sched, lock, 0x1111, sched + 4, 0x2222, 0x3333};
    for (bool nosched : {true, false}) {
        u32 e[8] = {};
        stack_trace_record r = {0, 8, e, 1};
        for (u32 a : chain)
            (nosched ? stack_trace_address_save_nosched : stack_trace_address_save)(&r, a, 1);
        stack_trace_address_save_nosched(&r, 0x4444, 0);  // unreliable: never kept
        std::vector<u32> got(e, e + r.count);
        if (nosched)
            EXPECT_EQ(got, (std::vector<u32>{0x2222, 0x3333}));
        else
            EXPECT_EQ(got, (std::vector<u32>{lock, 0x1111, sched + 4, 0x2222, 0x3333}));
    }
    lock_text_range = saved;
}

}  // namespace
}  // namespace kern
