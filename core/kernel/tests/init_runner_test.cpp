/*
 * Runs small routines through init_function_run and checks that each result comes back unchanged
 * while preemption or interrupt state the routine altered is put back and reported. The routines
 * return fixed statuses, and some first disturb one piece of CPU state. The tests then compare
 * that state with the one before the call and search the fixture's log text, which reading does
 * not empty.
 */
#include "base/hw.h"
#include "base/preempt.h"
#include "core/kernel/init_runner.h"
#include "core/tests/log_fixture.h"

namespace kern::testing {
namespace {

class init_runner_test : public log_test {
protected:
    void TearDown() override {
        // One test turns this flag on and leaves it on; without the reset, later tests that expect
        // an empty log could find debug lines.
        init_debug_flag = 0;
        log_test::TearDown();
    }
};

int leaves_preemption_off() {
    preempt_disable();
    return 0;
}
int leaves_interrupts_off() {
    irq_disable();
    return 5;
}
// With debugging on, -19 appears in the "returned" line but not as an error, while the -12 of the
// next routine is logged as one.
int absent_hardware() { return -19; }
int fails() { return -12; }
int behaves() { return 0; }

TEST_F(init_runner_test, preemption_imbalance_repaired) {
    s32 before = preempt_count();
    EXPECT_EQ(init_function_run(leaves_preemption_off), 0);
    EXPECT_EQ(preempt_count(), before);
    EXPECT_NE(logged().find("preemption imbalance"), std::string::npos);
    EXPECT_EQ(init_note_buffer[0], 0);
}

TEST_F(init_runner_test, interrupts_turned_back_on) {
    EXPECT_EQ(init_function_run(leaves_interrupts_off), 5);
    EXPECT_TRUE(irqs_enabled());
    EXPECT_NE(logged().find("interrupts left disabled"), std::string::npos);
}

int turns_interrupts_on() {
    irq_enable();
    return 0;
}

// Only a change the routine made is its fault: a routine entered with interrupts off that
// leaves them off is not blamed, and the state from before is what the next routine gets.
TEST_F(init_runner_test, interrupt_state_judged_against_the_state_before) {
    // Off before and off after is no change, so the routine blamed in the earlier test logs
    // nothing here.
    irq_disable();
    EXPECT_EQ(init_function_run(leaves_interrupts_off), 5);
    EXPECT_FALSE(irqs_enabled());
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(init_function_run(turns_interrupts_on, "turns_interrupts_on"), 0);
    EXPECT_FALSE(irqs_enabled());
    EXPECT_NE(logged().find("turns_interrupts_on"), std::string::npos);
    EXPECT_NE(logged().find("interrupts left enabled"), std::string::npos);
    // The runner has just restored the off state, so the test must turn interrupts on again
    // itself.
    irq_enable();
}

TEST_F(init_runner_test, report_names_the_routine) {
    EXPECT_EQ(init_function_run(leaves_preemption_off, "leaves_preemption_off"), 0);
    std::string all = logged();
    EXPECT_NE(all.find("init: leaves_preemption_off ("), std::string::npos) << all;
    EXPECT_NE(all.find("preemption imbalance"), std::string::npos);
}

TEST_F(init_runner_test, errors_and_debug_lines) {
    EXPECT_EQ(init_function_run(fails), -12);
    EXPECT_EQ(logged(), "");  // errors are reported only with start-up debugging
    EXPECT_EQ(init_function_run(behaves), 0);
    EXPECT_EQ(logged(), "");
    init_debug_flag = 1;
    EXPECT_EQ(init_function_run(absent_hardware), -19);
    std::string all = logged();
    EXPECT_NE(all.find("<7>init: calling"), std::string::npos);
    EXPECT_NE(all.find("returned -19 after"), std::string::npos);
    EXPECT_EQ(all.find("error"), std::string::npos);
    EXPECT_EQ(init_function_run(fails), -12);
    EXPECT_NE(logged().find("error -12"), std::string::npos);
}

}  // namespace
}  // namespace kern::testing
