// Resetting and switching off a PC on the fake hardware: what each restart method writes and
// which one it falls back to, and finding the chipset's power-off control through PCI
// configuration space.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/cpu_area.h"
#include "core/kernel/reboot.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_ops.h"
#include "x86/cpu/machine_reset.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/nmi.h"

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
        firmware_reset = {};
        for (int cpu = 1; cpu < max_cpus; cpu++) areas[cpu] = std::make_unique<host_cpu_area>(cpu);
    }
    void TearDown() override {
        restart_type = restart_by_keyboard;
        firmware_reset = {};
        for (auto& a : areas) a.reset();
    }
    std::unique_ptr<host_cpu_area> areas[max_cpus];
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
        // The firmware table's register (here the reset-control port with its reset value).
        {restart_by_firmware_table, 0, {{0xcf9, 0x06}}, restart_by_keyboard, 0},
        // Status 0 ("plain reset") into the shutdown byte, NMIs off while at it.
        {restart_by_real_mode, 0, {{0x70, 0x8f}, {0x71, 0}}, restart_by_keyboard, 0},
        {restart_by_firmware_interface, 0, {}, restart_by_keyboard, 0},
        {'z', 0, {}, restart_by_keyboard, 0},
    };
    for (const row& r : rows) {
        writes.clear();
        hw_fake().port_value[0xcf9] = 0xff;
        hw_fake().idt = {0x7ff, 0x1000};
        port_cf9_safe = r.cf9_safe_before;
        restart_type = r.method;
        firmware_reset = {1, 0x06, 0xcf9, 1};
        restart_loop_state state{r.method, 0};
        restart_attempt(state);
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
    restart_loop_state state{restart_by_keyboard, 0};
    restart_attempt(state);
    EXPECT_EQ(writes.size(), 10u);
}

TEST_F(machine_reset_test, a_firmware_table_start_gets_one_more_try_after_the_keyboard_then_the_triple_fault) {
    // The methods the loop tries, from the one it started with.
    struct row {
        u8 start;
        std::vector<u8> want;
    } rows[] = {
        {restart_by_firmware_table,
         {restart_by_firmware_table, restart_by_keyboard, restart_by_firmware_table, restart_by_keyboard,
          restart_by_triple_fault, restart_by_keyboard, restart_by_triple_fault}},
        {restart_by_keyboard, {restart_by_keyboard, restart_by_triple_fault, restart_by_keyboard, restart_by_triple_fault}},
        // The conditional reset-control method, never made safe, falls back to the keyboard.
        {restart_by_port_cf9_safe, {restart_by_port_cf9_safe, restart_by_keyboard, restart_by_triple_fault}},
    };
    for (const row& r : rows) {
        restart_type = r.start;
        restart_loop_state state{restart_type, 0};
        std::vector<u8> seen;
        for (size_t i = 0; i < r.want.size(); i++) {
            seen.push_back(restart_type);
            restart_attempt(state);
        }
        EXPECT_EQ(seen, r.want) << char(r.start);
    }
}

TEST_F(machine_reset_test, the_boot_option_names_the_method) {
    struct row {
        const char* line;
        int want;
        u8 type;
    } rows[] = {
        {"console=ttyS0 restart=t", 0, restart_by_triple_fault},
        {"restart=a", 0, restart_by_firmware_table},
        {"restart=q restart=b", 0, restart_by_real_mode},  // the last one counts
        {"restart=kk", -22, restart_by_keyboard},
        {"restart=x", -22, restart_by_keyboard},
        {"restart=", -22, restart_by_keyboard},
        {"quiet", 0, restart_by_keyboard},
    };
    for (const row& r : rows) {
        restart_type = restart_by_keyboard;
        EXPECT_EQ(restart_option_parse(r.line, strlen(r.line) + 1), r.want) << r.line;
        EXPECT_EQ(restart_type, r.type) << r.line;
    }
}

TEST_F(machine_reset_test, the_restart_cpu_is_the_chosen_online_one_else_0_else_this_one) {
    struct row {
        s32 chosen;
        u32 online;
        int self;
        int want;
    } rows[] = {
        {-1, 0xf, 2, 0}, {3, 0xf, 2, 3}, {3, 0x7, 2, 0},  // offline: the boot CPU
        {3, 0x6, 2, 2},                                    // and that one offline too: this CPU
        {7, 0xf, 1, 0},  {-5, 0xf, 1, 0}, {0, 0xe, 3, 3},
    };
    u32 saved = cpu_online_word;
    for (const row& r : rows) {
        restart_cpu = r.chosen;
        cpu_online_word = r.online;
        host_set_current_cpu(r.self);
        EXPECT_EQ(restart_cpu_choose(), r.want) << r.chosen << " " << r.online;
    }
    host_set_current_cpu(0);
    cpu_online_word = saved;
    restart_cpu = -1;
}

TEST_F(machine_reset_test, vmx_is_left_only_where_the_cpu_has_it_and_it_is_on) {
    struct row {
        u32 ecx, cr4, want;
    } rows[] = {
        {1u << 5, 0x2020, 0x20}, {0, 0x2020, 0x2020}, {1u << 5, 0x20, 0x20},
    };
    for (const row& r : rows) {
        hw_fake().cpuid_leaf[1].ecx = r.ecx;
        hw_fake().cr[4] = r.cr4;
        vmx_off_this_cpu();
        EXPECT_EQ(hw_fake().cr[4], r.want) << std::hex << r.ecx << " " << r.cr4;
    }
}

std::vector<std::string> slots;  // the machine operations run, in order
void slot_shutdown() { slots.push_back("shutdown"); }
void slot_emergency() { slots.push_back("emergency:" + std::to_string(emergency_restart_flag)); }
void slot_crash(register_frame* frame) { slots.push_back(frame ? "crash:frame" : "crash:-"); }
const machine_ops_table recording_slots = {
    .shutdown = slot_shutdown, .crash_shutdown = slot_crash, .emergency_restart = slot_emergency};
const machine_ops_table no_crash_slot = {.shutdown = slot_shutdown, .emergency_restart = slot_emergency};

TEST_F(machine_reset_test, restarts_reach_the_slots_with_the_emergency_flag_set_only_for_an_emergency) {
    const machine_ops_table* saved = machine_ops;
    machine_ops = &recording_slots;
    struct row {
        void (*run)();
        u8 force;
        std::vector<std::string> want;
    } rows[] = {
        {[] { machine_restart_native("text"); }, 0, {"shutdown", "emergency:0"}},
        {[] { machine_restart_native(nullptr); }, 1, {"emergency:0"}},  // forced: no shut-down
        {[] { system_emergency_restart_arch(); }, 0, {"emergency:1"}},
        {[] { system_shutdown_arch(); }, 0, {"shutdown"}},
        {[] { register_frame f{}; system_crash_shutdown_arch(&f); }, 0, {"crash:frame"}},
        {[] { machine_ops = &no_crash_slot; system_crash_shutdown_arch(nullptr); }, 0, {}},  // empty slot
    };
    for (const row& r : rows) {
        slots.clear();
        emergency_restart_flag = 1;
        restart_force = r.force;
        r.run();
        EXPECT_EQ(slots, r.want);
    }
    restart_force = 0;
    emergency_restart_flag = 0;
    machine_ops = saved;
}

// The shoot-down with host threads' CPUs: the NMI "arrives" on each other online CPU in turn.
std::vector<int> callback_cpus;
int (*registered_handler)(u32, register_frame*);
u32 nmis_sent;
void record_callback(int cpu, register_frame*) { callback_cpus.push_back(cpu); }
void no_park() {}
u32 fake_apic_read(u32 offset) { return offset == apic_reg_id ? u32(this_cpu_id()) << 24 : 0; }
u32 fake_id(u32 v) { return v >> 24; }
void fake_nmi_all_but_self(u32 vector) {
    ASSERT_EQ(vector, nmi_vector);
    nmis_sent++;
    int self = this_cpu_id();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (cpu == self || !cpu_is_online(cpu)) continue;
        host_set_current_cpu(cpu);
        if (registered_handler) registered_handler(nmi_type_local, nullptr);
    }
    host_set_current_cpu(self);
}
u32 stops;
const cpu_ops_table* saved_cpu_ops;
void record_stop_others(int) { stops++; }
const cpu_ops_table recording_cpu_ops = {nullptr, nullptr, nullptr, record_stop_others};
int fake_register(u32 type, int (*handler)(u32, register_frame*), u32 flags, const char*) {
    EXPECT_EQ(type, nmi_type_local);
    EXPECT_EQ(flags, nmi_flag_first);  // before any other handler could claim the NMI
    registered_handler = handler;
    return 0;
}
int failing_register(u32, int (*)(u32, register_frame*), u32, const char*) { return -12; }

class shoot_down_test : public ::testing::Test {
protected:
    apic_driver_ops ops{};
    const apic_driver_ops* saved_ops = nullptr;
    u32 saved_online = 0, saved_edx = 0;
    void SetUp() override {
        hw_fake_reset();
        hw_fake().tsc_step = 1u << 30;
        saved_ops = apic_ops_ptr;
        ops = *apic_ops_ptr;
        ops.read_register = fake_apic_read;
        ops.id_from_register = fake_id;
        ops.ipi_to_all_but_self = fake_nmi_all_but_self;
        apic_ops_ptr = &ops;
        saved_online = cpu_online_word;
        saved_edx = boot_cpu_feature_edx;
        boot_cpu_feature_edx |= cpu_feature_apic;
        for (int cpu = 1; cpu < max_cpus; cpu++) areas[cpu] = std::make_unique<host_cpu_area>(cpu);
        for (int cpu = 0; cpu < max_cpus; cpu++) per_cpu(apic_physical_id, cpu) = u16(cpu);
        crash_stop_register = fake_register;
        saved_cpu_ops = cpu_ops;
        cpu_ops = &recording_cpu_ops;
        crash_stop_park = no_park;
        callback_cpus.clear();
        nmis_sent = stops = 0;
    }
    void TearDown() override {
        apic_ops_ptr = saved_ops;
        cpu_online_word = saved_online;
        boot_cpu_feature_edx = saved_edx;
        cpu_ops = saved_cpu_ops;
        crash_stop_register = nmi_handler_register;
        registered_handler = nullptr;
        crash_stop_handler_registered = 0;
        host_set_current_cpu(0);
        irq_enable();
        for (auto& a : areas) a.reset();
    }
    std::unique_ptr<host_cpu_area> areas[max_cpus];
};

TEST_F(shoot_down_test, every_other_cpu_runs_the_callback_and_the_owner_none) {
    struct row {
        u32 online;
        int self;
        std::vector<int> want;
    } rows[] = {
        {0xf, 2, {0, 1, 3}},
        {0x1, 0, {}},  // alone: the NMI goes out, nobody is waited for
        {0xb, 1, {0, 3}},
    };
    for (const row& r : rows) {
        callback_cpus.clear();
        nmis_sent = 0;
        cpu_online_word = r.online;
        host_set_current_cpu(r.self);
        nmi_shoot_down_others(record_callback);
        EXPECT_EQ(callback_cpus, r.want) << r.online;
        EXPECT_EQ(nmis_sent, 1u);
        EXPECT_EQ(shootdown_waiting, 0);
        EXPECT_EQ(crash_owner_cpu, r.self);
        EXPECT_FALSE(flags_read() & eflags_if);  // returns with interrupts off
        EXPECT_EQ(stops, 0u);
    }
}

TEST_F(shoot_down_test, a_handler_that_cannot_be_registered_still_stops_the_others) {
    crash_stop_register = failing_register;
    cpu_online_word = 0xf;
    host_set_current_cpu(2);
    nmi_shoot_down_others(record_callback);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(nmis_sent, 0u);
    EXPECT_TRUE(callback_cpus.empty());
    EXPECT_FALSE(flags_read() & eflags_if);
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
