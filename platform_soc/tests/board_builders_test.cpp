// The board builders and hooks against the recording backend: bus recovery, port control,
// power-up waits, wake-port holds and the builders' records by identification words.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "irq_time/time/tick.h"
#include "platform_soc/board_builders.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/soc_controller.h"
#include "platform_soc/tests/soc_recorder.h"
#include "sched/work/tests/work_fixture.h"

namespace kern {
namespace {

using events = std::vector<std::string>;

class board_builders_test : public work_test {
protected:
    platform_ident_record saved_ident{};
    void SetUp() override {
        work_test::SetUp();
        soc_recorder::install();
        board_builders_reset();
        saved_ident = platform_ident;
        soc_chip_kind = 0;
    }
    void TearDown() override {
        platform_ident = saved_ident;
        soc_chip_kind = 0;
        board_builders_reset();
        board_hooks_reset();
        sfi_gpio_table = {nullptr, 0};
        soc_host_bridge = nullptr;
        soc_recorder::remove();
        work_test::TearDown();
    }
};

TEST_F(board_builders_test, bus_recovery) {
    // Bus 0 of the common table: clock 27, data 26. Both high: free at once, no pulse,
    // and the stop still goes out.
    soc_recorder::levels[26] = 1;
    soc_recorder::levels[27] = 1;
    soc_recorder::log_waits = true;
    EXPECT_EQ(i2c_bus_recover(0), 0);
    EXPECT_EQ(soc_recorder::events,
              (events{"0 claim 27", "0 claim 26", "0 function 27=0", "0 function 26=0", "0 input 27", "0 input 26",
                      "0 delay 10", "10 output 27=1",
                      // the stop
                      "10 write 27=1", "10 output 26=0", "10 write 27=0", "10 sleep 10", "20 write 27=1", "20 sleep 10",
                      "30 write 26=0",
                      // the pins back to the bus, clock first
                      "30 function 27=1", "30 function 26=1", "30 delay 10", "40 release 27", "40 release 26"}));
    // Data held low: nine pulses, then the stop.
    soc_recorder::install();
    soc_recorder::levels[26] = 0;
    EXPECT_EQ(i2c_bus_recover(0), 0);
    EXPECT_EQ(soc_recorder::only({"write 27=0"}).size(), 9u + 1);
    // A bus without lines on this SoC kind: nothing touched.
    soc_chip_kind = 3;
    soc_recorder::install();
    EXPECT_EQ(i2c_bus_recover(2), 0);
    EXPECT_TRUE(soc_recorder::events.empty());
}

TEST_F(board_builders_test, port_control) {
    device_record dev{};
    EXPECT_EQ(port_ctl_claim(4, &dev), -enodev);
    EXPECT_EQ(port_ctl_power(4, 1), -enodev);
    EXPECT_EQ(port_ctl_wake_irq(4, &dev, nullptr), -enodev);
    EXPECT_EQ(port_ctl_line4(4, 1), -enodev);
    EXPECT_TRUE(soc_recorder::events.empty());
    EXPECT_EQ(port_ctl_claim(1, &dev), 1);
    EXPECT_EQ(port_ctl_owner[1], &dev);
    EXPECT_EQ(soc_recorder::only({"claim"}), (events{"0 claim 45", "0 claim 46", "0 claim 47", "0 claim 48"}));
    // Port 1 on: line 1 input, line 2 pulsed, line 3 input (no wake line).
    soc_recorder::events.clear();
    EXPECT_EQ(port_ctl_power(1, 1), 0);
    EXPECT_EQ(soc_recorder::events, (events{"0 function 45=1", "0 input 45", "0 output 46=1", "0 function 46=1",
                                            "10 write 46=0", "10 function 47=1", "10 input 47"}));
    // Port 1 off: port 0 of the same group gets its lines back, then port 1's line 4 low.
    soc_recorder::events.clear();
    soc_recorder::now_us = 0;
    EXPECT_EQ(port_ctl_power(1, 0), 0);
    EXPECT_EQ(soc_recorder::events, (events{"0 function 41=1", "0 input 41", "0 output 42=1", "0 function 42=1",
                                            "10 write 42=0", "10 function 43=1", "10 input 43", "10 output 48=0",
                                            "10 function 48=0"}));
    soc_recorder::events.clear();
    EXPECT_EQ(port_ctl_line4(1, 1), 0);
    EXPECT_EQ(port_ctl_line4(1, 0), 0);
    EXPECT_EQ(soc_recorder::events, (events{"10 output 48=1", "10 function 48=0", "10 function 48=1"}));
}

TEST_F(board_builders_test, power_up_wait) {
    power_up_record r{0, 100};
    board_power_up_wait(&r);  // no stamp: no wait
    EXPECT_EQ(soc_recorder::now_us, 0u);
    const u64 saved = tick_count;
    tick_count = 50;
    board_power_stamp(&r);
    EXPECT_EQ(r.stamp, 50u);
    // The backend's sleeps stand for ticks passing.
    static soc_backend_ops ticking;
    ticking = *soc_recorder::ops();
    ticking.sleep_us = [](u32 us) {
        soc_recorder::now_us += us;
        tick_count = 50 + soc_recorder::now_us / 10000;
    };
    soc_backend_install(&ticking);
    board_power_up_wait(&r);
    EXPECT_EQ(soc_recorder::now_us, 100000u);  // 100 ms in 1 ms sleeps
    tick_count = saved;
}

TEST_F(board_builders_test, wake_port_hold_and_release) {
    wake_port_record port{};
    spinlock_init(&port.lock, "wake_port");
    static u32 hooks_run;
    hooks_run = 0;
    port.hooks[0] = [](wake_port_record*) { hooks_run++; };
    port.hook_count = 1;
    wake_port_hold(&port);
    EXPECT_EQ(port.usage, 1);
    EXPECT_EQ(port.source_held, 1);
    wake_port_release(&port);
    EXPECT_EQ(hooks_run, 1u);
    EXPECT_EQ(port.usage, 0);
    EXPECT_EQ(port.source_held, 0);
    EXPECT_EQ(port.idle_requests, 1u);
    // Never below zero; a forbidding power state asks no idle.
    port.idle_forbidden = 1;
    wake_port_release(&port);
    EXPECT_EQ(port.usage, 0);
    EXPECT_EQ(port.idle_requests, 1u);
}

TEST_F(board_builders_test, calibration_by_identification) {
    struct {
        u16 w3, w4, w5;
        s32 first, scale, shift;
    } cases[] = {
        {2, 0x8001, 0x25, 6204, 1432, 1},  // (w4 & 0x7fff) = 1
        {2, 1, 0x24, 11239, 676, 4},
        {0, 0x8004, 2, 1474, 0, 0},
        {0, 0x8004, 3, 11796, 0, 0},
        {1, 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        platform_ident.ident_w3 = c.w3;
        platform_ident.ident_w4 = c.w4;
        platform_ident.ident_w5 = c.w5;
        auto* r = static_cast<calibration_record*>(board_calibration_build(nullptr));
        EXPECT_EQ(r->values[0], c.first) << c.w3 << " " << c.w4 << " " << c.w5;
        EXPECT_EQ(r->scale, c.scale);
        EXPECT_EQ(r->shift, c.shift);
        EXPECT_EQ(r->line, -1);  // the name is absent
    }
}

TEST_F(board_builders_test, small_builders_and_lookups) {
    // The three-line device needs all three lines.
    EXPECT_EQ(board_three_line_build(nullptr), nullptr);
    auto* spi = static_cast<spi_chip_record*>(board_spi_chip_build(nullptr));
    EXPECT_EQ(spi->values[1], 200u);
    auto* f = static_cast<fixed_record*>(board_fixed_build(nullptr));
    EXPECT_EQ(f->a, 44u);
    EXPECT_EQ(f->b, 158u);
    const char* name;
    struct {
        u32 kind, result;
    } socs[] = {{2, 1}, {4, 3}, {3, 2}, {0, 0}};
    for (auto& s : socs) {
        soc_chip_kind = s.kind;
        EXPECT_EQ(board_soc_name(&name), s.result);
    }
    soc_chip_kind = 3;
    EXPECT_EQ(board_soc_kind_lookup(2), 21);
    EXPECT_EQ(board_soc_kind_lookup(9), -1);
    soc_chip_kind = 0;
    EXPECT_EQ(board_soc_kind_lookup(2), -1);
    EXPECT_EQ(board_refusing_hook(0), -enodev);
    EXPECT_EQ(board_callback_pair_call(), -1);
    static int five = 5;
    board_callback_pair_set([](void* a) { return *static_cast<int*>(a); }, &five);
    EXPECT_EQ(board_callback_pair_call(), 5);
    // Board kind B by ident_w3.
    for (u16 w3 : {4, 5}) {
        platform_ident.ident_w3 = w3;
        EXPECT_TRUE(board_kind_b());
    }
    platform_ident.ident_w3 = 6;
    EXPECT_FALSE(board_kind_b());
}

TEST_F(board_builders_test, strobe_writes) {
    static std::vector<std::pair<u32, u32>> writes;
    writes.clear();
    hw_fake().mmio_writer = [](uptr a, u32 v, int) { writes.push_back({u32(a - 0x60000000), v}); };
    board_strobe_write(0x60000000, 3, 2);
    hw_fake().mmio_writer = nullptr;
    const u32 v = 2u << 16 | 3u << 1 | 1;
    EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{{0x800, v}, {0x800, v | 0x80000000u}, {0x800, v}, {0x804, 0}, {0x804, 3}}));
}

TEST_F(board_builders_test, the_builder_table_pairs_names_with_handlers) {
    ASSERT_GT(soc_device_builder_count, 0u);
    for (u32 i = 0; i < soc_device_builder_count; i++) {
        EXPECT_NE(soc_device_builders[i].handler, nullptr);
        EXPECT_LE(strlen(soc_device_builders[i].name), 16u);
    }
}

TEST_F(board_builders_test, controller_registers_saved_programmed_and_restored) {
    static std::map<u32, u32> words;
    words = {{0x810, 0xaaaa}, {0x811, 0xbbbb}};
    static const soc_controller_ops ops = {
        .command = [](u32 c, u32, const u32* in, u32, u32* out, u32) {
            if (c == soc_controller_cmd_register_read) *out = words[in[0]];
            if (c == soc_controller_cmd_register_write) words[in[0]] = in[1];
            return 0;
        },
        .register_read = nullptr,
        .register_write = [](u32 a, u8 v) {
            words[a] = v;
            return 0;
        },
    };
    soc_controller_install(&ops);
    ASSERT_EQ(board_controller_registers_save(), 0);
    EXPECT_EQ(words[0x810], 0x55555557u);
    EXPECT_EQ(words[0x811], 0x5555u);
    ASSERT_EQ(board_controller_registers_restore(), 0);
    EXPECT_EQ(words[0x810], 0xaaaau);
    EXPECT_EQ(words[0x811], 0xbbbbu);
    words[0x21] = words[0x22] = 9;
    const controller_register_pair pair = {0x21, 0x22};
    EXPECT_EQ(board_controller_registers_clear(&pair), 0);
    EXPECT_EQ(words[0x21] + words[0x22], 0u);
    soc_controller_install(nullptr);
    // Without a controller the failures come back.
    EXPECT_EQ(board_controller_registers_save(), -enodev);
}

TEST_F(board_builders_test, the_fixed_line_device_by_identification) {
    struct {
        u16 w0, w3;
        u32 first, second;
    } cases[] = {{0, 4, 0x12, 0x11}, {1, 4, 0x84, 0x83}, {0, 2, 0x84, 0x83}};
    for (auto& c : cases) {
        platform_ident = {};
        platform_ident.ident_w0 = c.w0;
        platform_ident.ident_w3 = c.w3;
        soc_recorder::events.clear();
        board_device_record* dev = board_fixed_lines_device();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->instance, 10);
        auto* r = static_cast<const fixed_lines_record*>(dev->platform_data);
        EXPECT_EQ(r->lines[0], c.first);
        EXPECT_EQ(r->lines[1], c.second);
        EXPECT_EQ(soc_recorder::only({"function"}).size(), 2u);
        board_device_remove(dev);
    }
}

// Two lines of the firmware's table, by name.
sfi_gpio_entry named_lines[3];
void named_lines_install() {
    const struct {
        const char* name;
        u16 pin;
    } rows[3] = {{"wlan_enable", 33}, {"gps_en", 34}, {"cfg_irq", 35}};
    for (int i = 0; i < 3; i++) {
        named_lines[i] = {};
        memcpy(named_lines[i].pin_name, rows[i].name, strlen(rows[i].name));
        named_lines[i].pin = rows[i].pin;
    }
    sfi_gpio_table = {named_lines, 3};
}

TEST_F(board_builders_test, the_wireless_hooks_read_the_host_value_and_a_line) {
    named_lines_install();
    pci_device_record bridge{};
    bridge.revision = 2;
    soc_host_bridge = &bridge;
    const wireless_host_info host = {0, 9};
    const wireless_caller_record caller = {&host};
    struct {
        u32 value;
        int line;
        u32 flags;
        const char* device;
    } want[wireless_hooks] = {
        {9, 33, 0x4, "wlan-sdio"},  // the second field; the second name; the revision quirk
        {9, -1, 0, "bt-uart"},      // neither name
        {0, 34, 0, "gps-uart"},     // one field only; the first name
        {0, -enodev, 0, "fm-i2c"},  // no preset line
    };
    for (int i = 0; i < wireless_hooks; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(board_wireless_hook(i, &caller), 0);
        const wireless_device_data* d = board_wireless_data(i);
        EXPECT_EQ(d->value, want[i].value);
        EXPECT_EQ(d->line, want[i].line);
        EXPECT_EQ(d->flags, want[i].flags);
        board_device_record* dev = board_device_find(want[i].device, -1);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->platform_data, d);
    }
    // A device already registered is refused; bad calls change nothing.
    EXPECT_EQ(board_wireless_hook(0, &caller), -eexist);
    EXPECT_EQ(board_wireless_hook(4, &caller), -einval);
    EXPECT_EQ(board_wireless_hook(1, nullptr), -einval);
    board_hooks_reset();
    wireless_preset_line = 70;
    EXPECT_EQ(board_wireless_hook(3, &caller), 0);
    EXPECT_EQ(board_wireless_data(3)->line, 70);
}

int enable_calls, enable_result;
int fake_enable(device_record*, int on) {
    enable_calls += on;
    return enable_result;
}

TEST_F(board_builders_test, the_host_wake_hook) {
    device_record dev{};
    struct {
        bool host;
        u32 flags;
        int result, want, calls;
    } cases[] = {{false, 0, 0, 0, 0}, {true, 1, 0, 0, 0}, {true, 0, 0, 0, 1}, {true, 0, -5, -5, 1}};
    for (auto& c : cases) {
        enable_calls = 0;
        enable_result = c.result;
        wake_host_record host = {c.flags, fake_enable};
        EXPECT_EQ(board_host_wake(c.host ? &host : nullptr, &dev), c.want);
        EXPECT_EQ(enable_calls, c.calls);
    }
}

TEST_F(board_builders_test, tables_and_the_host_line_follow_the_board_kind) {
    named_lines_install();
    for (u16 w3 : {2, 4}) {
        platform_ident = {};
        platform_ident.ident_w3 = w3;
        board_mode_global = 0;
        const char* suffix = w3 == 4 ? "-b" : "-a";
        EXPECT_EQ(std::string(board_table_choose(board_table_keys)->name), std::string("keys") + suffix);
        EXPECT_EQ(board_mode_global, 0);
        EXPECT_EQ(std::string(board_table_choose(board_table_touch)->name), std::string("touch") + suffix);
        EXPECT_EQ(board_mode_global, 2);
        auto* h = static_cast<host_line_record*>(board_host_line_build(nullptr));
        EXPECT_EQ(h->line, -1);  // "host_wake" is not in the table
        EXPECT_EQ(h->kind_b, w3 == 4);
    }
    EXPECT_EQ(board_table_choose(board_table_kind(4)), nullptr);
}

TEST_F(board_builders_test, the_board_configuration_device) {
    named_lines_install();
    // SoC kind 2 is index 1: its lines resolve; kind 0 is index 0: they stay -1.
    for (int kind : {2, 0}) {
        SCOPED_TRACE(kind);
        soc_chip_kind = kind;
        platform_ident = {};
        platform_ident.ident_w3 = 5;
        ASSERT_EQ(board_config_device_register(nullptr), 0);
        EXPECT_EQ(board_config_device_register(nullptr), -eexist);
        board_device_record* dev = board_device_find("board-config", -1);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->platform_data_size, 112u);
        auto* r = static_cast<const board_config_record*>(dev->platform_data);
        EXPECT_EQ(r->soc_kind_index, kind == 2 ? 1u : 0u);
        EXPECT_EQ(r->board_kind_index, 1u);
        EXPECT_EQ(std::string(r->tables[1]->name), "touch-b");
        EXPECT_EQ(std::string(r->lines[1].name), "cfg_irq");
        EXPECT_EQ(r->lines[1].line, kind == 2 ? 35 : -1);
        EXPECT_EQ(r->lines[0].line, -1);
        // The copy is the driver's: a second build does not reach it.
        board_config_build(nullptr);
        EXPECT_EQ(r->lines[1].line, kind == 2 ? 35 : -1);
        board_hooks_reset();
        EXPECT_EQ(board_device_find("board-config", -1), nullptr);
    }
}

}  // namespace
}  // namespace kern
