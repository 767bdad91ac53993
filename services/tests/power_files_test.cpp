// The power-management control files over the real handlers: which texts request which state
// (and that everything else requests nothing), the test level, the freeze time-out, the
// asynchronous switch and the wake-up count, with their refusals leaving the value as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/wake_source.h"
#include "sched/host/host_cpus.h"
#include "services/early_suspend.h"
#include "services/freezer.h"
#include "services/power_files.h"
#include "services/suspend.h"

namespace kern {
namespace {

// The function decides which state names the fixture's platform offers: with it "mem" is listed
// and requested as state 3, while "standby" is known but not offered.
int only_memory(int state) { return sleep_valid_only_memory(state); }
int p_enter(int) { return 0; }
const sleep_platform_ops memory_only = {.valid = only_memory, .begin = nullptr, .prepare = nullptr,
                                        .prepare_late = nullptr, .enter = p_enter, .wake = nullptr,
                                        .finish = nullptr, .suspend_again = nullptr, .end = nullptr,
                                        .recover = nullptr};

// The handlers keep their state in globals, so SetUp gives each test the same start. The freeze
// time-out, the asynchronous switch and the wake-up check flag are not among the values reset
// here.
class power_files_test : public ::testing::Test {
protected:
    char page[4096] = {};
    void SetUp() override {
        sleep_platform_ops_ptr = &memory_only;
        early_suspend_work_queue = sleep_work_queue = nullptr;   // requests queue nothing
        wake_source_init(&main_wake_lock, "main");
        early_suspend_state = 0;
        requested_sleep_state = 0;
        sleep_test_level = 0;
    }
    void TearDown() override {
        sleep_platform_ops_ptr = nullptr;
        early_suspend_state = 0;
        requested_sleep_state = 0;
        sleep_test_level = 0;
    }
    // The string is built from the returned length, so a wrong count fails the comparison even if
    // the page holds the right text. A negative return becomes text such as "error -22".
    std::string show(long (*fn)(char*)) {
        long n = fn(page);
        return n < 0 ? "error " + std::to_string(n) : std::string(page, size_t(n));
    }
    // The length leaves out the terminating zero. An accepted write returns all of it, newline
    // included: 3 for "mem", 4 for "mem\n".
    static long write(long (*fn)(const char*, size_t), const char* text) { return fn(text, std::strlen(text)); }
    void state_file_cases();
};

TEST_F(power_files_test, the_state_file_requests_only_the_names_it_knows) {
    host_cpus_run_each(1, [&](int) { state_file_cases(); });
    // Without platform operations the list is empty, with no newline and no error. This has to
    // follow the cases, which need the operations installed.
    sleep_platform_ops_ptr = nullptr;
    EXPECT_EQ(show(sleep_state_show), "");
}

void power_files_test::state_file_cases() {
    EXPECT_EQ(show(sleep_state_show), "mem\n");   // only what the platform supports
    struct row {
        const char* text;
        long result;
        int requested;   // the state asked for afterwards (-1: nothing was asked)
    };
    // One trailing newline is tolerated, a space before it is not. Names must match whole, so both
    // "me" and "memory" fail. "disk" has its own error, -38, apart from the -22 for unknown text.
    const row rows[] = {
        {"mem", 3, 3},       {"mem\n", 4, 3},        {"on", 2, 0},          {"on\n", 3, 0},
        {"standby", 7, -1},  // known but unsupported: accepted, nothing asked
        {"disk", -38, -1},   {"disk\n", -38, -1},    {"[mem]", -22, -1},    {"MEM", -22, -1},
        {"me", -22, -1},     {"memory", -22, -1},    {"mem \n", -22, -1},   {"bogus", -22, -1},
        {"\n", -22, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Without this reset the 0 left by "on\n" would look like a request made by "standby".
        requested_sleep_state = -1;   // a request of any state overwrites this
        EXPECT_EQ(write(sleep_state_write, r.text), r.result);
        EXPECT_EQ(requested_sleep_state, r.requested);
    }
    // "mem" asks for the display to go off; "on" afterwards brings it back.
    early_suspend_state = 0;
    EXPECT_EQ(write(sleep_state_write, "mem"), 3);
    EXPECT_EQ(early_suspend_state, early_suspend_requested);
    // A refused text must leave the pending display-off request standing.
    EXPECT_EQ(write(sleep_state_write, "bogus\n"), -22);
    EXPECT_EQ(early_suspend_state, early_suspend_requested);
    EXPECT_EQ(write(sleep_state_write, "on\n"), 3);
    EXPECT_EQ(early_suspend_state, 0u);
    // The lock is global and SetUp initialises it again for the next test, so it is not left held.
    wakeup_release(&main_wake_lock);
}

TEST_F(power_files_test, the_test_level_takes_exact_names_only) {
    EXPECT_EQ(show(sleep_test_level_show), "[none] core processors platform devices freezer\n");
    host_cpus_run_each(1, [&](int) {
        // The brackets only mark the current level in the output and are refused as input; a
        // level's number is refused as well.
        for (const char* bad : {"[core]", "Core", "core \n", "", "\n", "freezers", "5"})
            EXPECT_EQ(write(sleep_test_level_write, bad), -22) << bad;
        EXPECT_EQ(sleep_test_level, 0);
        EXPECT_EQ(write(sleep_test_level_write, "core\n"), 5);
        EXPECT_EQ(sleep_test_level, 1);
        EXPECT_EQ(write(sleep_test_level_write, "freezer"), 7);
    });
    EXPECT_EQ(show(sleep_test_level_show), "none core processors platform devices [freezer]\n");
}

TEST_F(power_files_test, numbers_are_plain_decimal_and_refusals_change_nothing) {
    // SetUp does not reset the time-out, so the test puts it back itself.
    const u32 saved = freeze_timeout_ms;
    EXPECT_EQ(write(freeze_timeout_write, "0"), 1);
    EXPECT_EQ(show(freeze_timeout_show), "0\n");
    // This is the largest u32: ten digits and the newline give 11.
    EXPECT_EQ(write(freeze_timeout_write, "4294967295\n"), 11);
    EXPECT_EQ(freeze_timeout_ms, 4294967295u);
    // The first text is one above the maximum and must not wrap to 0. With the maximum stored, a
    // partly parsed "12a" would show as a changed value.
    for (const char* bad : {"4294967296", "0x10", "-1", "+1", "12a", " 5", "", "1 2"}) {
        EXPECT_EQ(write(freeze_timeout_write, bad), -22) << bad;
        EXPECT_EQ(freeze_timeout_ms, 4294967295u) << bad;
    }
    freeze_timeout_ms = saved;

    EXPECT_EQ(write(sleep_async_write, "0\n"), 2);
    EXPECT_EQ(show(sleep_async_show), "0\n");
    for (const char* bad : {"2", "01x", "-0", "yes"}) EXPECT_EQ(write(sleep_async_write, bad), -22) << bad;
    // The stored value is 0 here, so a refused "2" or "yes" taken as true would be noticed.
    EXPECT_EQ(sleep_async_enabled, 0u);
    EXPECT_EQ(write(sleep_async_write, "1"), 1);
    EXPECT_EQ(sleep_async_enabled, 1u);
}

TEST_F(power_files_test, the_wake_up_count_is_accepted_only_while_current) {
    const std::string text = show(wakeup_count_show);
    ASSERT_EQ(text.back(), '\n');
    const u32 count = u32(std::stoul(text));
    // Starting from 0 shows that only the matching count turns the check on.
    wakeup_events_check_enabled = 0;
    EXPECT_EQ(write(wakeup_count_write, std::to_string(count + 1).c_str()), -22);   // events came since
    EXPECT_EQ(write(wakeup_count_write, "x"), -22);
    EXPECT_EQ(wakeup_events_check_enabled, 0);
    // The text goes back exactly as it was shown, newline included, so the result is its full
    // size.
    EXPECT_EQ(write(wakeup_count_write, text.c_str()), long(text.size()));
    EXPECT_EQ(wakeup_events_check_enabled, 1);
    wake_source src;
    wake_source_init(&src, "now");
    wakeup_hold(&src);   // one in progress: refused, and the count moved on anyway
    EXPECT_EQ(write(wakeup_count_write, std::to_string(count + 1).c_str()), -22);
    // The source is a local variable, so its hold ends before it goes out of scope.
    wakeup_release(&src);
    wakeup_events_check_enabled = 0;
}

}  // namespace
}  // namespace kern
