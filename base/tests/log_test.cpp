// The log printer with a capturing sink: level prefixes, deferred messages, rate limits,
// per-site debug messages, call-stack dumps and the panic halt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "irq_time/time/tick.h"

namespace {

std::vector<std::string> captured;
// One call of the sink becomes one element, so the tests can count messages as well as compare
// their text. The length is used, not a terminator.
void capture(const char* text, size_t len) { captured.emplace_back(text, len); }

struct log_capture : ::testing::Test {
    void SetUp() override {
        // The vector is shared by the whole file, so text left by an earlier test has to go before
        // the sink is set.
        captured.clear();
        kern::log_set_sink(capture);
    }
    void TearDown() override { kern::log_set_sink(nullptr); }
};

using log_printer = log_capture;

TEST_F(log_printer, level_prefix_kept_or_defaulted) {
    // The returned length includes the prefix: 3 for "<3>" and 14 for the text with its newline.
    EXPECT_EQ(kern::log_printf(KERN_ERR "disk %d failed\n", 3), 17);
    // The added "<c>" is counted too, 3 + 14 = 17.
    EXPECT_EQ(kern::log_printf("no level %s\n", "here"), 17);
    EXPECT_EQ(kern::log_printf(KERN_DEBUG "x"), 4);
    // "<8>" and "<" are not prefixes: they are text, behind the mark of a message without one.
    kern::log_printf("<8>odd");
    kern::log_printf("<");
    // The letters and numbers of any length are prefixes, kept as written.
    kern::log_printf("<c>more");
    kern::log_printf("<d>default\n");
    kern::log_printf("<12>twelve\n");
    // Three calls inside the checks and five bare ones make eight. Text without a newline arrives
    // as its own message and is not joined to the next.
    ASSERT_EQ(captured.size(), 8u);
    EXPECT_EQ(captured[0], "<3>disk 3 failed\n");
    EXPECT_EQ(captured[1], "<c>no level here\n");
    EXPECT_EQ(captured[2], "<7>x");
    EXPECT_EQ(captured[3], "<c><8>odd");
    EXPECT_EQ(captured[4], "<c><");
    EXPECT_EQ(captured[5], "<c>more");
    EXPECT_EQ(captured[6], "<d>default\n");
    EXPECT_EQ(captured[7], "<12>twelve\n");
}

TEST_F(log_printer, long_message_is_cut_not_overrun) {
    std::string big(2000, 'a');
    int n = kern::log_printf(KERN_INFO "%s", big.c_str());
    ASSERT_EQ(captured.size(), 1u);
    // The result is the length after the cut, unlike snprintf, which returns the length the full
    // text would have had.
    EXPECT_EQ(size_t(n), captured[0].size());
    EXPECT_GT(captured[0].size(), 100u);
    EXPECT_LT(captured[0].size(), big.size());
    EXPECT_EQ(captured[0].substr(0, 4), "<6>a");
}

TEST_F(log_printer, device_messages_name_the_device) {
    // A null device is allowed and shows up as a fixed text in the place of the name.
    device_log_error(nullptr, "timeout %d\n", 5);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "<3>(no device): timeout 5\n");
}

TEST_F(log_printer, deferred_messages_wait_for_the_flush) {
    // A result above zero means the message was queued. The count of queued messages below relies
    // on this.
    EXPECT_GT(kern::deferred_log_printf(KERN_NOTICE "first %d\n", 1), 0);
    kern::deferred_log_printf("second\n");
    EXPECT_TRUE(captured.empty());
    kern::deferred_log_flush();
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0], "<5>first 1\n");
    EXPECT_EQ(captured[1], "<c>second\n");
    captured.clear();
    // The first flush emptied the queue, so a second one prints nothing.
    kern::deferred_log_flush();
    EXPECT_TRUE(captured.empty());
    // A full queue drops messages and says how many at the flush.
    std::string line(300, 'q');
    int queued = 0;
    // The comparison binds tighter than +=, so each accepted message adds one and each dropped one
    // adds nothing.
    for (int i = 0; i < 10; i++) queued += kern::deferred_log_printf("%s\n", line.c_str()) > 0;
    EXPECT_LT(queued, 10);
    kern::deferred_log_flush();
    // The extra element is the drop report, and it comes last. With 4 of 10 queued there would be
    // 5 elements, the last telling of 6 dropped.
    ASSERT_EQ(captured.size(), size_t(queued) + 1);
    EXPECT_NE(captured.back().find(std::to_string(10 - queued) + " messages dropped"), std::string::npos);
}

TEST_F(log_printer, ratelimit_allows_burst_per_interval) {
    // Three calls may pass in each interval of five seconds' worth of ticks. The clock moves only
    // through tick_count_advance, so the test controls the exact edge.
    kern::ratelimit_state rs = KERN_RATELIMIT_INIT(5 * kern::ticks_per_second, 3);
    kern::tick_count_advance(1);
    int allowed = 0;
    for (int i = 0; i < 10; i++) allowed += kern::ratelimit_allow(&rs, "probe");
    EXPECT_EQ(allowed, 3);
    kern::tick_count_advance(5 * kern::ticks_per_second - 1);
    EXPECT_FALSE(kern::ratelimit_allow(&rs, "probe"));  // one tick short of the interval
    EXPECT_TRUE(captured.empty());
    kern::tick_count_advance(1);
    // The first call of the new interval reports the refusals before it passes: 7 from the loop
    // and 1 from the call a tick too early make 8.
    EXPECT_TRUE(kern::ratelimit_allow(&rs, "probe"));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "<4>probe: 8 callbacks suppressed\n");
    // An interval of zero turns the limit off, even with a burst of zero.
    kern::ratelimit_state unlimited = KERN_RATELIMIT_INIT(0, 0);
    for (int i = 0; i < 100; i++) EXPECT_TRUE(kern::ratelimit_allow(&unlimited, "x"));
}

TEST(tick, read_sees_every_advance) {
    uint64_t before = kern::tick_count_read();
    // The two steps add up to 0x100000001, so the sum is right only if the carry out of the low 32
    // bits is kept.
    kern::tick_count_advance(0xffffffffu);
    kern::tick_count_advance(2);
    EXPECT_EQ(kern::tick_count_read(), before + 0x100000001ull);
}

// Sites are switched by the name of the function around them, so this one holds a single
// debug_printf and the switch returns 1.
void noisy_function(int v) { debug_printf("value %d\n", v); }

TEST_F(log_printer, debug_sites_are_off_until_switched_on) {
    noisy_function(1);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(kern::debug_sites_switch("noisy_function", true), 1);
    noisy_function(2);
    EXPECT_EQ(kern::debug_sites_switch("noisy_function", false), 1);
    noisy_function(3);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], "<7>value 2\n");
    EXPECT_EQ(kern::debug_sites_switch("no_such_function", true), 0);
}

TEST_F(log_printer, call_stack_lists_return_addresses) {
    kern::dump_call_stack();
    ASSERT_GE(captured.size(), 2u);
    EXPECT_EQ(captured[0], "<4>Call stack:\n");
    // The heading and at most 32 addresses.
    EXPECT_LE(captured.size(), 33u);
    for (size_t i = 1; i < captured.size(); i++) EXPECT_EQ(captured[i].substr(0, 6), "<4> [<");
}

TEST(lock_debugging, off_reports_previous_state_once) {
    // Set first so that the first call has something to turn off. That call returns the old
    // nonzero value, and the second finds the flag already cleared.
    kern::lock_checking_enabled = 1;
    EXPECT_NE(kern::lock_debugging_off(), 0);
    EXPECT_EQ(kern::lock_debugging_off(), 0);
    // The flag is global, so it is turned on again for whatever runs later in the process.
    kern::lock_checking_enabled = 1;
}

// Writes to stderr because the death test matches the stderr of its child process. A variable set
// there would be lost to the parent.
void record_panic(const char* text) { fprintf(stderr, "hook saw [%s]\n", text); }

TEST(panic_halt, prints_reason_calls_hook_and_aborts) {
    // The hook is set inside the statement, so only the child process has it. The pattern lets
    // other lines stand between the reason and the hook's output, but the reason must come first,
    // and the hook gets it formatted and without the heading.
    EXPECT_DEATH(
        {
            kern::panic_host_hook = record_panic;
            kern::panic_halt("bad %s %d", "state", 7);
        },
        "Kernel panic - not syncing: bad state 7\n(.|\n)*hook saw \\[bad state 7\\]");
}

}  // namespace
