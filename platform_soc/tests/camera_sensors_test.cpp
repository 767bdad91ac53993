// Camera sensors against the recording backend: registration from firmware entries, and each
// member's power sequence as an event list with times.
#include <cstring>
#include <string>
#include <vector>

#include "platform_soc/camera_sensors.h"
#include "platform_soc/tests/soc_recorder.h"
#include "sched/work/tests/work_fixture.h"

namespace kern {
namespace {

using events = std::vector<std::string>;

sfi_device_entry entry(const char* name, u16 address, u8 irq) {
    sfi_device_entry e{};
    e.bus_type = sfi_bus_i2c;
    e.host_number = 2;
    e.address = address;
    e.irq = irq;
    memcpy(e.name, name, strnlen(name, 16));
    return e;
}

int built;
void* counting_builder(const sfi_device_entry*) {
    built++;
    return &built;
}

sfi_gpio_entry gpio_lines[2];

class camera_test : public work_test {
protected:
    device_record dev{};
    void SetUp() override {
        work_test::SetUp();
        // The lines some members look up by name.
        memcpy(gpio_lines[0].pin_name, "cam6_reset", 10);
        gpio_lines[0].pin = 90;
        memcpy(gpio_lines[1].pin_name, "cam4_reset", 10);
        gpio_lines[1].pin = 91;
        sfi_gpio_table = {gpio_lines, 2};
        soc_recorder::install();
        camsensor_reset();
        built = 0;
    }
    void TearDown() override {
        camsensor_reset();
        sfi_gpio_table = {nullptr, 0};
        soc_recorder::remove();
        work_test::TearDown();
    }
};

TEST_F(camera_test, registration_by_name_address_and_irq) {
    auto none = entry("camsens-m2", 0x10, 0xff);
    camsensor_i2c_register(&none, counting_builder);
    auto other = entry("camsens-m5", 0x10, 7);
    camsensor_i2c_register(&other, counting_builder);
    // Not a known kind: logged, built, not registered.
    auto unknown = entry("camsens-zz", 0x10, 7);
    camsensor_i2c_register(&unknown, counting_builder);
    // Without a builder: nothing.
    auto bare = entry("camsens-m3", 0x10, 7);
    camsensor_i2c_register(&bare, nullptr);
    EXPECT_EQ(built, 3);
    camsensor_registry* r = camsensor_registry_get();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->count, 2u);
    EXPECT_EQ(r->ident, &platform_ident);
    EXPECT_STREQ(r->entries[0].record.type, "camsens-m2");
    EXPECT_EQ(r->entries[0].record.irq, 0);          // 0xff: none
    EXPECT_EQ(r->entries[0].record.address, 0x3c);   // overridden by name
    EXPECT_EQ(r->entries[0].record.platform_data, &built);
    EXPECT_EQ(r->entries[0].bus, 2);
    EXPECT_EQ(r->entries[1].record.irq, 7);
    EXPECT_EQ(r->entries[1].record.address, 0x1a);
    // A full 16-character name is copied whole and terminated.
    auto full = entry("camsens-m6-abcde", 0x10, 1);
    camsensor_i2c_register(&full, counting_builder);
    EXPECT_EQ(r->count, 2u);
    // One sensor per kind fits; a seventh is dropped.
    for (int i = 0; i < 6; i++) {
        auto e = entry("camsens-m1", 1, 1);
        camsensor_i2c_register(&e, counting_builder);
    }
    EXPECT_EQ(r->count, 6u);
}

TEST_F(camera_test, member_two_power_sequence) {
    ASSERT_EQ(camsensor_supplies_get(2, &dev), 0);
    EXPECT_EQ(soc_recorder::events, (events{"0 supply_get vcam18", "0 voltage 0 1800000-1800000",
                                            "0 supply_get vcam28", "0 voltage 1 2800000-2800000"}));
    soc_recorder::events.clear();
    ASSERT_EQ(camsensor_power(2, &dev, 1), 0);
    EXPECT_EQ(soc_recorder::events,
              (events{"0 claim 161", "0 output 161=0", "0 claim 177", "0 output 177=1", "0 write 177=0",
                      "10000 write 161=0", "20000 enable 0", "30000 enable 1", "40000 clock 1=19200",
                      "50000 write 177=1"}));
    EXPECT_EQ(soc_recorder::now_us, 60000u);
    // A second power-on enables nothing and claims nothing.
    soc_recorder::events.clear();
    ASSERT_EQ(camsensor_power(2, &dev, 1), 0);
    EXPECT_TRUE(soc_recorder::only({"enable", "claim"}).empty());
    soc_recorder::events.clear();
    soc_recorder::now_us = 0;
    ASSERT_EQ(camsensor_power(2, &dev, 0), 0);
    EXPECT_EQ(soc_recorder::events,
              (events{"0 disable 1", "10000 disable 0", "20000 write 161=1", "20000 release 161",
                      "20000 write 177=0", "20000 release 177", "30000 clock 1=0"}));
    EXPECT_EQ(camsensor_member(2)->lines[0], -1);
    EXPECT_EQ(camsensor_member(2)->lines[1], -1);
    // The next power-on claims the lines again.
    soc_recorder::events.clear();
    ASSERT_EQ(camsensor_power(2, &dev, 1), 0);
    EXPECT_EQ(soc_recorder::only({"claim", "enable"}).size(), 4u);
}

TEST_F(camera_test, a_failing_supply_stops_the_sequence_and_keeps_what_was_done) {
    camsensor_supplies_get(2, &dev);
    soc_recorder::fail_enable_of = 1;
    EXPECT_EQ(camsensor_power(2, &dev, 1), -5);
    EXPECT_EQ(camsensor_member(2)->supply_on[0], 1);
    EXPECT_EQ(camsensor_member(2)->supply_on[1], 0);
    EXPECT_TRUE(soc_recorder::only({"clock"}).empty());
    // A retry enables only the one still off.
    soc_recorder::fail_enable_of = -1;
    soc_recorder::events.clear();
    soc_recorder::now_us = 0;
    EXPECT_EQ(camsensor_power(2, &dev, 1), 0);
    EXPECT_EQ(soc_recorder::only({"enable"}), events{"20000 enable 1"});
}

TEST_F(camera_test, family_members_differ_as_their_table_says) {
    struct {
        int member;
        events switched;  // supplies, switch and clock calls of a power-on, with times
    } cases[] = {
        {3, {"20000 enable 0", "30000 enable 1", "40000 switch 1", "50000 clock 1=19200"}},
        {5, {"20000 enable 0", "30000 clock 2=19200"}},
        {6, {"20000 enable 0", "30000 enable 1", "40000 clock 2=19200"}},
    };
    for (auto& c : cases) {
        soc_recorder::install();
        camsensor_reset();
        camsensor_supplies_get(c.member, &dev);
        soc_recorder::events.clear();
        ASSERT_EQ(camsensor_power(c.member, &dev, 1), 0) << c.member;
        EXPECT_EQ(soc_recorder::only({"enable", "switch", "clock"}), c.switched) << c.member;
    }
    // Member 3 looks both supplies up before setting either voltage.
    soc_recorder::install();
    camsensor_reset();
    camsensor_supplies_get(3, &dev);
    EXPECT_EQ(soc_recorder::only({"supply_get", "voltage"}),
              (events{"0 supply_get vcam18", "0 supply_get vcam28", "0 voltage 0 1800000-1800000",
                      "0 voltage 1 2800000-2800000"}));
    // Member 3's second operation: line 161 low, 20 ms, high; released on power-down.
    soc_recorder::events.clear();
    soc_recorder::now_us = 0;
    EXPECT_EQ(camsensor_aux(3, &dev, 1), 0);
    EXPECT_EQ(soc_recorder::only({"write"}), (events{"0 write 161=0", "20000 write 161=1"}));
    EXPECT_EQ(camsensor_aux(3, &dev, 0), 0);
    EXPECT_EQ(soc_recorder::only({"release"}), events{"20000 release 161"});
}

TEST_F(camera_test, csi_records_and_line_preparation) {
    EXPECT_EQ(camsensor_csi_builder(2, &dev, 1), 0);
    EXPECT_EQ(camsensor_csi_builder(2, &dev, 0), 0);
    // A named line absent from the firmware's table.
    EXPECT_EQ(camsensor_line_prepare(-1, "no-such-line", false, 0), -einval);
    EXPECT_EQ(camsensor_line_prepare(-1, nullptr, false, 0), -einval);
    EXPECT_EQ(camsensor_line_prepare(40, nullptr, true, 0), 40);
    EXPECT_EQ(soc_recorder::events, (events{"0 claim 40", "0 input 40"}));
    // Clock on and off on the member's output.
    soc_recorder::events.clear();
    camsensor_clock(5, &dev, 1);
    camsensor_clock(5, &dev, 0);
    EXPECT_EQ(soc_recorder::events, (events{"0 clock 2=19200", "0 clock 2=0"}));
}

}  // namespace
}  // namespace kern
