// The reboot call on host: its capability and guard checks, the keyboard-key commands, and
// what each shutdown path tells the reboot chain and the machine, with the machine's own
// operations replaced by recorders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/init_runner.h"
#include "core/kernel/reboot.h"
#include "core/kernel/user_helper.h"
#include "core/tests/identity_fixture.h"
#include "sched/waits/notifier.h"

namespace kern {
namespace {

// Runs reboot_call with the machine's operations swapped for recorders, so one shared list shows
// in what order the notifier chain, the machine and the caller's exit were reached. The fixture
// installs the recorders and registers its own notifier before each test, with the run state set
// to 1 as a known starting point. Because the recorders return where a real machine would stop, a
// test can make a second call. The run state left by the first call then appears in the second
// call's chain event.
std::vector<std::string> seen;  // chain events and machine operations, in order

void record_restart(const char* text) { seen.push_back(std::string("restart:") + (text ? text : "-")); }
void record_halt() { seen.push_back("halt"); }
void record_power_off() { seen.push_back("power-off"); }
void record_emergency() { seen.push_back("emergency"); }
void record_exit(u32 status) { seen.push_back("exit:" + std::to_string(status)); }
void platform_off() {}

const machine_ops_table recording_ops = {
    .restart = record_restart,
    .halt = record_halt,
    .power_off = record_power_off,
    .emergency_restart = record_emergency,
};

// Puts the run state as it is during the chain call into the entry, which lets a test tell whether
// the chain ran before or after the state changed. Event 1 in state 1 without text becomes
// "event1:1:-".
int chain_event(notify_block*, unsigned long event, void* data) {
    seen.push_back("event" + std::to_string(event) + ":" + std::to_string(system_run_state) + ":" +
                   (data ? static_cast<const char*>(data) : "-"));
    return 0;
}

class reboot_test : public identity_test {
protected:
    const machine_ops_table* saved_ops = nullptr;
    // The chain gets the address of this member and gtest builds a new fixture for each test, so
    // TearDown must remove it before the object is destroyed.
    notify_block block{chain_event, nullptr, 0};

    void SetUp() override {
        identity_test::SetUp();
        seen.clear();
        saved_ops = machine_ops;
        machine_ops = &recording_ops;
        reboot_caller_exit = record_exit;
        power_off_handler = nullptr;
        system_run_state = 1;
        ASSERT_EQ(reboot_notifier_add(&block), 0);
    }
    void TearDown() override {
        reboot_notifier_remove(&block);
        machine_ops = saved_ops;
        power_off_handler = nullptr;
        keyboard_restart_switch = 1;
        user_helpers_state = user_helpers_enabled;
        system_run_state = 1;
        identity_test::TearDown();
    }
    // Fills in a valid first guard and, by default, a valid second one, so that callers vary just
    // the command and its argument.
    long call(u32 command, const void* arg = nullptr, u32 guard2 = reboot_guard_second[0]) {
        return reboot_call(reboot_guard_first, guard2, command, arg);
    }
};

// The first two rows get -1 with wrong guards and with right ones, so the capability decides
// first. The fifth row swaps two valid guards, which shows that each is compared in its own place.
TEST_F(reboot_test, capability_comes_before_the_guards_and_guards_before_the_command) {
    struct row {
        bool capable;
        u32 guard1, guard2, command;
        long want;
    } rows[] = {
        {false, 0, 0, 0x12345678, -1},
        {false, reboot_guard_first, reboot_guard_second[0], reboot_command_key_signals, -1},
        {true, reboot_guard_first + 1, reboot_guard_second[0], reboot_command_restart, -22},
        {true, reboot_guard_first, reboot_guard_second[0] + 1, reboot_command_restart, -22},
        {true, reboot_guard_second[0], reboot_guard_first, reboot_command_restart, -22},
        {true, reboot_guard_first, reboot_guard_second[0], 0x12345678, -22},
        {true, reboot_guard_first, reboot_guard_second[3], reboot_command_new_kernel, -22},
    };
    for (const row& r : rows) {
        become(r.capable ? 0 : 1000, 0, r.capable);
        EXPECT_EQ(reboot_call(r.guard1, r.guard2, r.command, nullptr), r.want) << std::hex << r.guard1 << " " << r.guard2 << " " << r.command;
    }
    EXPECT_TRUE(seen.empty());
    // The second row asks for key signals, which would have left 0 here had the command run before
    // the capability check.
    EXPECT_EQ(keyboard_restart_switch, 1u);
}

TEST_F(reboot_test, every_second_guard_is_accepted_and_the_keyboard_key_commands_set_the_switch) {
    // Each guard sets the switch to 0 and then back to 1, so both commands make a visible change
    // on every pass.
    for (u32 g : reboot_guard_second) {
        EXPECT_EQ(call(reboot_command_key_signals, nullptr, g), 0);
        EXPECT_EQ(keyboard_restart_switch, 0u);
        EXPECT_EQ(call(reboot_command_key_restarts, nullptr, g), 0);
        EXPECT_EQ(keyboard_restart_switch, 1u);
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(reboot_test, restart_tells_the_chain_then_the_machine_and_helpers_are_forbidden) {
    EXPECT_EQ(call(reboot_command_restart), 0);
    // The 1 in the middle is the run state from SetUp: the chain is told before the state moves to
    // restarting. No exit entry follows, unlike after a power-off.
    EXPECT_EQ(seen, (std::vector<std::string>{"event1:1:-", "restart:-"}));
    EXPECT_EQ(system_run_state, system_state_restarting);
    EXPECT_EQ(user_helpers_state, user_helpers_disabled);
}

TEST_F(reboot_test, restart_with_text_passes_at_most_255_bytes_and_refuses_an_unreadable_one) {
    strcpy(reinterpret_cast<char*>(user_good), "firmware-setup");
    EXPECT_EQ(call(reboot_command_restart_text, user_good), 0);
    // 300 bytes are cut to the first 255, and the chain and the machine both get the cut text. The
    // second event shows state 4 because the first restart has already changed it.
    std::string longer(300, 'x');
    memcpy(user_good, longer.c_str(), longer.size() + 1);
    EXPECT_EQ(call(reboot_command_restart_text, user_good), 0);
    std::string cut(255, 'x');
    EXPECT_EQ(seen, (std::vector<std::string>{"event1:1:firmware-setup", "restart:firmware-setup",
                                              "event1:4:" + cut, "restart:" + cut}));
    seen.clear();
    // The text is fetched before anyone is told, so a failed fetch leaves the list empty.
    EXPECT_EQ(call(reboot_command_restart_text, user_bad), -14);
    EXPECT_TRUE(seen.empty());
}

TEST_F(reboot_test, power_off_halts_without_a_platform_handler_and_the_caller_exits) {
    EXPECT_EQ(call(reboot_command_power_off), 0);
    // With no handler the command turns into a halt: the chain hears event 2 instead of 3. The
    // halt recorder returns, so the call goes on to the caller's exit with status 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"event2:1:-", "halt", "exit:0"}));
    EXPECT_EQ(system_run_state, system_state_halting);
    seen.clear();
    // The handler's presence alone selects the power-off path. It records nothing itself;
    // "power-off" comes from the operations table. The 2 in "event3:2" is the halting state left
    // by the first call.
    power_off_handler = platform_off;
    EXPECT_EQ(call(reboot_command_power_off), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"event3:2:-", "power-off", "exit:0"}));
    EXPECT_EQ(system_run_state, system_state_powering_off);
}

}  // namespace
}  // namespace kern
