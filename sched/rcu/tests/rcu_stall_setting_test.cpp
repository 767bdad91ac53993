// The stall timeout as a setting: whatever is written, the stored value ends in 3..300 (an
// out-of-range number is clamped and written back; text that is no number is refused and
// changes nothing). A panic quiets the stall reports through the panic chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/host/testing/kernel_stack.h"
#include "base/host/testing/setting_text.h"
#include "base/sched_api.h"
#include "core/kernel/setting.h"
#include "memory/host/testing/fake_node.h"
#include "sched/waits/notifier.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_tree.h"

namespace kern {
namespace {

using rcu_stall_setting_test = fake_node_test;

TEST_F(rcu_stall_setting_test, the_timeout_is_clamped_and_written_back) {
    struct row {
        const char* text;
        int result;
        const char* stored;
    } rows[] = {
        {"45", 0, "45\n"}, {"1", 0, "3\n"},    {"1000\n", 0, "300\n"}, {"-5", 0, "3\n"},
        {"0x78", 0, "120\n"}, {"abc", -einval, "120\n"}, {"", 0, "120\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(setting_write_text(&rcu_stall_timeout_setting, r.text), r.result) << r.text;
        EXPECT_EQ(setting_read_text(&rcu_stall_timeout_setting), r.stored) << r.text;
    }
    EXPECT_EQ(rcu_stall_ticks(), 120u * 100);
    rcu_stall_timeout = 60;
}

TEST(rcu_stall_panic, the_panic_chain_quiets_stall_reports) {
    rcu_stall_panic_register();
    rcu_stall_panic_register();  // once only: a second link would make the chain a loop
    int calls = 0;
    notifier_chain_run(&panic_event_chain.first, 0, const_cast<char*>("test"), -1, &calls);
    EXPECT_EQ(rcu_stall_suppress, 1);
    EXPECT_EQ(calls, 1);
    rcu_stall_suppress = 0;
}

}  // namespace
}  // namespace kern
