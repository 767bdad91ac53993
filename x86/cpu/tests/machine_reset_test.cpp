// Resetting and switching off a PC on the fake hardware: what each restart method writes and
// which one it falls back to, and finding the chipset's power-off control through PCI
// configuration space.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "x86/cpu/machine_reset.h"

namespace kern {
namespace {

std::vector<std::pair<u16, u32>> writes;
u32 pm_function[64];  // the power-management function's configuration dwords

// Bus 0 only: device 1 function 3 is the power-management function, the rest is absent. An
// address written to 0xcf8 puts the dword it selects at 0xcfc.
u32 config_answer(u32 address) {
    u32 device = address >> 11 & 31, function = address >> 8 & 7;
    if (!(address & 0x80000000u) || (address >> 16 & 0xff) || device != 1 || function != 3) return 0xffffffff;
    return pm_function[(address & 0xfc) / 4];
}

void record_write(u16 port, u32 value, int) {
    if (port == 0xcf8) hw_fake().port_value[0xcfc] = config_answer(value);
    else writes.push_back({port, value});
}

class machine_reset_test : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        hw_fake().port_writer = record_write;
        hw_fake().tsc_step = 1u << 30;  // delays end at once
        writes.clear();
        port_cf9_safe = 0;
    }
    void TearDown() override { restart_type = restart_by_keyboard; }
};

TEST_F(machine_reset_test, each_method_writes_its_reset_and_falls_back_when_the_machine_still_runs) {
    struct row {
        u8 method;
        u8 cf9_safe_before;
        std::vector<std::pair<u16, u32>> want;
        u8 next;
        u8 cf9_safe_after;
    } rows[] = {
        {restart_by_keyboard, 0, std::vector<std::pair<u16, u32>>(10, {0x64, 0xfe}), restart_by_triple_fault, 0},
        {restart_by_triple_fault, 0, {}, restart_by_keyboard, 0},
        // Hard reset selected first, then the reset itself; the register's other bits kept.
        {restart_by_port_cf9, 0, {{0xcf9, 0xfb}, {0xcf9, 0xff}}, restart_by_keyboard, 1},
        {restart_by_port_cf9_safe, 1, {{0xcf9, 0xfb}, {0xcf9, 0xff}}, restart_by_keyboard, 1},
        {restart_by_port_cf9_safe, 0, {}, restart_by_keyboard, 0},
        {'z', 0, {}, restart_by_keyboard, 0},
    };
    for (const row& r : rows) {
        writes.clear();
        hw_fake().port_value[0xcf9] = 0xff;
        hw_fake().idt = {0x7ff, 0x1000};
        port_cf9_safe = r.cf9_safe_before;
        restart_type = r.method;
        restart_attempt();
        EXPECT_EQ(writes, r.want) << char(r.method);
        EXPECT_EQ(restart_type, r.next) << char(r.method);
        EXPECT_EQ(port_cf9_safe, r.cf9_safe_after) << char(r.method);
        if (r.method == restart_by_triple_fault) {
            EXPECT_EQ(hw_fake().idt.limit, 0);
        }
    }
}

TEST_F(machine_reset_test, the_keyboard_method_waits_for_the_controller_to_take_input) {
    // A controller whose input buffer stays full: every pulse is still sent after the wait.
    hw_fake().port_value[0x64] = 0x2;
    restart_attempt();
    EXPECT_EQ(writes.size(), 10u);
}

TEST_F(machine_reset_test, power_off_finds_the_sleep_control_of_an_enabled_power_management_function) {
    struct row {
        u32 id, base, misc;
        int want;
        u16 port;
    } rows[] = {
        {0x71138086, 0x0601, 0x1, 0, 0x604},
        {0x71138086, 0xb001, 0x1, 0, 0xb004},
        {0x71138086, 0x0601, 0x0, -19, 0},     // its I/O space is off
        {0x70008086, 0x0601, 0x1, -19, 0},     // another function at that place
        {0xffffffff, 0xffffffff, 0xffffffff, -19, 0},  // nothing there
    };
    for (const row& r : rows) {
        power_off_control_port = 0;
        pm_function[0] = r.id;
        pm_function[0x40 / 4] = r.base;
        pm_function[0x80 / 4] = r.misc;
        EXPECT_EQ(power_off_probe(), r.want) << std::hex << r.id;
        EXPECT_EQ(power_off_control_port, r.port) << std::hex << r.id;
    }
    // Soft-off is sleep type 0 with the sleep enable bit.
    writes.clear();
    power_off_control_port = 0x604;
    power_off_by_sleep_state();
    EXPECT_EQ(writes, (std::vector<std::pair<u16, u32>>{{0x604, 0x2000}}));
}

}  // namespace
}  // namespace kern
