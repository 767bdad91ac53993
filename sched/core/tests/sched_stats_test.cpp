// The statistics file, the per-task file and its reset, on the fixture's CPU 0.
#include <string>

#include "sched/core/sched_stats.h"
#include "sched/tests/sched_fixture.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Checks the scheduler's two text reports by printing them into a fixed buffer and searching the
// resulting string. The iterator points into the object's own buffer, so an instance has to be
// used where it was built.
struct text_out {
    char buf[16384] = {};
    text_iterator it{};
    text_out() {
        it.buffer = buf;
        it.size = sizeof buf;
    }
    std::string str() const { return std::string(buf, it.count); }
};

}  // namespace

TEST_F(SchedFixture, StatisticsFileHasVersionStampAndALinePerCpu) {
    u32 saved_online = cpu_online_word;
    cpu_online_word = 1;
    rq()->schedule_count = 7;
    rq()->yield_count = 3;
    text_out o;
    EXPECT_EQ(sched_stats_show(&o.it, nullptr), 0);
    std::string s = o.str();
    EXPECT_EQ(s.rfind("version 15\ntimestamp ", 0), 0u) << s;
    // The yield count is printed before the schedule count, the reverse of the order they were set
    // in.
    EXPECT_NE(s.find("\ncpu0 3 7 "), std::string::npos) << s;
    // No domains on this CPU: no domain line.
    EXPECT_EQ(s.find("domain"), std::string::npos) << s;
    EXPECT_EQ(s.find("cpu1"), std::string::npos);
    cpu_online_word = saved_online;
}

TEST_F(SchedFixture, PerTaskFileAndItsReset) {
    task_record* x = &t[0].task;
    std::strcpy(x->command_name, "probe");
    x->id_number = 42;
    // Every counter starts non-zero, so the zero check after the reset cannot pass by accident.
    for (int i = 0; i < fair_stats_count; i++) x->fair.stats[i] = u64(i + 1) * 1000;
    x->fair.run_total_ns = 5'000'000;
    x->fair.virtual_ns = 77;
    text_out o;
    task_sched_stats_print(x, &o.it);
    std::string s = o.str();
    EXPECT_EQ(s.rfind("probe (42, #threads: 1)\n", 0), 0u) << s;
    // Never switched, never migrated: both averages are -1 ns.
    size_t at = s.find("average run per switch");
    ASSERT_NE(at, std::string::npos);
    // The search starts at the label so that an equal value printed earlier cannot satisfy it.
    EXPECT_NE(s.find(": -0.000001", at), std::string::npos) << s;
    task_sched_stats_reset(x);
    for (u64 v : x->fair.stats) EXPECT_EQ(v, 0u);
    EXPECT_EQ(x->fair.run_total_ns, 5'000'000u);   // nothing else
    EXPECT_EQ(x->fair.virtual_ns, 77u);
}

}  // namespace kern
