// Who may act on the kernel log through the log action call, with the kernel's own capability
// test: any user reads it while it is unrestricted; only a holder of the log (or administrator)
// capability turns the console off, sets its level or clears the log.
#include "core/log/kernel_log.h"
#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

using log_access_test = identity_test;

TEST_F(log_access_test, an_ordinary_user_cannot_silence_the_console_or_clear_the_log) {
    s32 level = console_level, saved = saved_console_level;
    become(1000, 1000, false);
    EXPECT_GE(log_action(log_action_buffer_size, nullptr, 0, 0), 0);
    for (int action : {log_action_console_off, log_action_console_on, log_action_clear})
        EXPECT_EQ(log_action(action, nullptr, 0, 0), -eperm) << action;
    EXPECT_EQ(log_action(log_action_console_level, nullptr, 1, 0), -eperm);
    EXPECT_EQ(console_level, level);
    EXPECT_EQ(saved_console_level, saved);
    become(0, 0, true);
    EXPECT_EQ(log_action(log_action_console_level, nullptr, level, 0), 0);
    console_level = level;
    saved_console_level = saved;
}

}  // namespace
}  // namespace kern
