/*
 * Drives the taint flags, the warning macros and the crash-report bracket, and checks the outcome
 * in the captured log text and in kernel globals. The fixture starts a test with no taint, lock
 * checking on and a fresh ring, since a warning leaves its flag behind and a flag can switch lock
 * checking off. The report id is not reset, so tests compare it with a value they saved
 * themselves.
 */
#include "core/log/taint.h"
#include "core/tests/log_fixture.h"
#include "core/log/warn.h"

namespace kern::testing {
namespace {

class taint_test : public log_test {
protected:
    // Reports carry a call stack, which can be longer than the small ring of the log tests.
    alignas(64) char report_ring[16384] = {};
    // The base fixture sets up its own ring first; swapping in the larger one has to come after
    // it, or the reports would be logged to the small one.
    void SetUp() override {
        log_test::SetUp();
        log_ring_setup(report_ring, sizeof report_ring);
        taint_bits = 0;
        lock_checking_enabled = 1;
    }
};

TEST_F(taint_test, text) {
    EXPECT_STREQ(taint_text(), "not tainted");
    taint_flag_add(9);
    EXPECT_STREQ(taint_text(), "taint: ---------j---");
    EXPECT_LT(strlen(taint_text()) + 1, taint_text_size + 1);
    for (int f = 0; f < taint_flag_count; f++) taint_flag_add(f);
    EXPECT_STREQ(taint_text(), "taint: abcdefghijklm");
    // Thirteen flags, bits 0 to 12, give 0x1fff.
    EXPECT_EQ(taint_mask_get(), 0x1fffu);
    EXPECT_EQ(taint_flag_test(3), ~0u);
    // Flags beyond the table (set through the tunable) still show.
    taint_bits = 0;
    taint_flag_add(20);
    EXPECT_STREQ(taint_text(), "taint: -------------+");
    taint_flag_add(9);
    EXPECT_STREQ(taint_text(), "taint: ---------j---+");
}

TEST_F(taint_test, lock_debugging) {
    taint_flag_add(9);
    EXPECT_EQ(lock_checking_enabled, 1);
    taint_flag_add(5);
    EXPECT_EQ(lock_checking_enabled, 0);
    EXPECT_NE(logged().find("lock debugging is off"), std::string::npos);
    u32 before = log_end_index;
    taint_flag_add(4);
    EXPECT_EQ(log_end_index, before);  // already off: no second notice
    EXPECT_EQ(taint_flag_test(4), ~0u);
    EXPECT_EQ(taint_flag_test(0), 0u);
}

// One macro expansion means one flag byte, shared by the three loop passes and by later calls: two
// calls make six hits but a single report.
void warn_once_in_loop() {
    for (int i = 0; i < 3; i++) KERN_WARN_ONCE_IF(i >= 0);
}

TEST_F(taint_test, warning_report) {
    bool hit = KERN_WARN_IF_FMT(1 + 1 == 2, "value %d\n", 42);
    EXPECT_TRUE(hit);
    std::string all = logged();
    size_t where = all.find("warning at ");
    size_t msg = all.find("value 42");
    size_t stack = all.find("Call stack");
    size_t end = all.find("report end, id ");
    ASSERT_NE(where, std::string::npos);
    EXPECT_NE(all.find("taint_warn_test.cpp:"), std::string::npos);
    EXPECT_LT(where, msg);
    EXPECT_LT(msg, stack);
    EXPECT_LT(stack, end);
    // The plain forms pass taint_warning, which is flag 9; only the taint form below picks its own
    // flag.
    EXPECT_EQ(taint_flag_test(9), ~0u);
    EXPECT_FALSE(KERN_WARN_IF(false));
    u64 id = report_id;
    KERN_WARN_TAINT_IF(true, 12, "tainting %s\n", "12");
    EXPECT_EQ(report_id, id + 1);
    EXPECT_EQ(taint_flag_test(12), ~0u);
}

TEST_F(taint_test, once_per_site) {
    u64 id = report_id;
    warn_once_in_loop();
    warn_once_in_loop();
    EXPECT_EQ(report_id, id + 1);
}

TEST_F(taint_test, crash_report_bracket) {
    // With no pause configured, begin and end skip the arbitration, so nobody claims the right to
    // print and the test does not wait.
    pause_on_crash_seconds = 0;
    EXPECT_EQ(crash_report_may_print(), 1);
    crash_report_begin();
    EXPECT_EQ(crash_report_active, 1u);
    EXPECT_EQ(lock_checking_enabled, 0);
    u64 id = report_id;
    crash_report_end();
    EXPECT_EQ(report_id, id + 1);
    EXPECT_EQ(crash_report_active, 0u);
    board_report_text = "board x";
    report_end_marker();
    board_report_text = nullptr;
    EXPECT_NE(logged().find("board: board x\n"), std::string::npos);
}

}  // namespace
}  // namespace kern::testing
