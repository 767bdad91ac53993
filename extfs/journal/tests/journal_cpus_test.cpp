// Without a commit thread, the task that finds its transaction full commits it itself: four
// CPUs doing so at once (host threads whose tasks really sleep) commit each transaction once.
#include "extfs/journal/tests/journal_fixture.h"
#include "memory/host/testing/fake_node.h"
#include "sched/host/host_cpus.h"

namespace kern {
namespace {

class journal_cpus_test : public journal_test {
protected:
    void SetUp() override {
        journal_test::SetUp();
        fake_cpus_setup();
        make(1024, 8192);
        ASSERT_EQ(open_journal(), 0);
    }
};

TEST_F(journal_cpus_test, full_transactions_met_on_four_cpus_commit_once_each) {
    ASSERT_EQ(j->commit_task, nullptr);
    j->max_credits = 7;  // two or three handles fill a transaction
    constexpr u32 rounds = 150;
    u32 commits_before = j->commits_done;
    host_cpus_run_each(4, [&](int cpu) {
        for (u32 i = 0; i < rounds; ++i) {
            u64 block = 5000 + u64(cpu) * 8 + i % 8;
            EXPECT_EQ(transaction({block, block + 32}, 1 + i, {}, false), 0);
        }
    });
    EXPECT_EQ(journal1_flush(j), 0);
    EXPECT_FALSE(j->flags & j1_flag_aborted);
    EXPECT_GE(j->commits_done - commits_before, 4 * rounds / 3);  // two credits used a handle
    // Each block holds its CPU's last pattern, in memory and, after the flush, at home.
    std::string image = s.image;
    finish();
    for (int cpu = 0; cpu < 4; ++cpu)
        for (u32 i = rounds - 8; i < rounds; ++i) {
            u64 block = 5000 + u64(cpu) * 8 + i % 8;
            EXPECT_EQ(pattern_tag(home(image, block), block), 1 + i) << "block " << block;
            EXPECT_EQ(pattern_tag(home(image, block + 32), block + 32), 1 + i) << "block " << block + 32;
        }
}

}  // namespace
}  // namespace kern
