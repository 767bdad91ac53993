/*
 * Passes small start-up functions to init_function_run and checks the returned value, the CPU
 * state afterwards and the text the log fixture captured. The helpers either leave preemption or
 * interrupts off, or merely return a fixed code.
 */
#include "base/hw.h"
#include "base/preempt.h"
#include "core/init_runner.h"
#include "core/tests/log_fixture.h"

namespace kern::testing {
namespace {

class init_runner_test : public log_test {
protected:
    void TearDown() override {
        // The flag is global and the log fixture does not reset it, so a 1 would carry over into
        // later tests.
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
    // Nonzero, so the test can tell that the repair leaves the function's own result intact.
    return 5;
}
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

TEST_F(init_runner_test, errors_and_debug_lines) {
    EXPECT_EQ(init_function_run(fails), -12);
    EXPECT_EQ(logged(), "");  // errors are reported only with start-up debugging
    EXPECT_EQ(init_function_run(behaves), 0);
    EXPECT_EQ(logged(), "");
    init_debug_flag = 1;
    EXPECT_EQ(init_function_run(absent_hardware), -19);
    // Read before the next run, whose -12 adds the word "error"; -19 is traced with its result but
    // must not be called an error.
    std::string all = logged();
    EXPECT_NE(all.find("<7>init: calling"), std::string::npos);
    EXPECT_NE(all.find("returned -19 after"), std::string::npos);
    EXPECT_EQ(all.find("error"), std::string::npos);
    EXPECT_EQ(init_function_run(fails), -12);
    EXPECT_NE(logged().find("error -12"), std::string::npos);
}

}  // namespace
}  // namespace kern::testing
