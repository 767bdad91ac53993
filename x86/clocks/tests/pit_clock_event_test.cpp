// PIT channel 0 as clock-event unit on the fake ports and a fake line 0: the bytes each mode
// writes, the broadcast role it gets from the tick layer, dropped interrupts of a shut-down
// channel, and lending the channel and the line to another user.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "sched/core/run_queue.h"
#include "irq_time/irq/tests/irq_fixture.h"
#include "x86/clocks/pit_clock_event.h"

namespace kern {
namespace {

using writes = std::vector<std::pair<u16, u32>>;
writes written;
void record_write(u16 port, u32 value, int) { written.push_back({port, value}); }

int other_handler(u32, void*) { return irq_handled; }
int events_seen;
void count_event(clock_event_unit*) { events_seen++; }

const writes shut_down = {{0x43, 0x30}, {0x40, 0}, {0x40, 0}};

class PitEventTest : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        hw_fake_reset();
        hw_fake().port_writer = record_write;
        written.clear();
        events_seen = 0;
        time_keeping_start(&tick_clock_source, {0, 0});
        tick_layer_reset();
        list_init(&clock_event_devices);
        list_init(&clock_event_released);
        pit_clock_event_reset();
        saved_online = cpu_online_word;
        cpu_online_word = 0x1;
        ASSERT_EQ(irq_descriptors_create(0, 1), 0);
        irq_chip_and_flow_set(0, &testing::fake_chip, irq_flow_edge, "edge");
    }
    void TearDown() override {
        pit_clock_event_reset();
        irq_descriptor_free(0);
        irq_descriptors_free_range(0, 1);
        tick_layer_reset();
        list_init(&clock_event_devices);
        list_init(&clock_event_released);
        hw_fake_reset();
        cpu_online_word = saved_online;
        fake_slab_test::TearDown();
    }
    u32 saved_online = 0;
    clock_event_unit* pit = &pit_event_unit;
    void fire() {
        irq_guard g;
        irq_descriptor_of(0)->flow_handler(0, irq_descriptor_of(0));
    }
};

// The firmware's running channel is quieted before the line opens; with no CPU device of its
// own to replace, the unit becomes the broadcast device, shut down until somebody needs it.
TEST_F(PitEventTest, RegistersAsShutDownBroadcastDeviceOnLineZero) {
    ASSERT_EQ(pit_clock_event_register(), 0);
    EXPECT_EQ(written, (writes{shut_down[0], shut_down[1], shut_down[2], shut_down[0], shut_down[1], shut_down[2]}));
    EXPECT_TRUE(tick_is_broadcast_device(pit));
    EXPECT_EQ(pit->mode, clock_event_shutdown);
    EXPECT_EQ(pit->cpu_mask, 0xfu);
    EXPECT_EQ(pit->irq, 0);
    EXPECT_LT(pit->rating, 100);   // below the local APIC timer's
    EXPECT_EQ(pit->features, clock_event_feat_periodic | clock_event_feat_oneshot);
    // The tick limits in nanoseconds: 15 and 65535 counts of the 1,193,182 Hz input.
    EXPECT_NEAR(double(pit->min_delta_ns), 15e9 / 1193182, 2);
    EXPECT_NEAR(double(pit->max_delta_ns), 65535e9 / 1193182, 2000);
    // Line 0 is held: a second, unshared request is refused.
    EXPECT_NE(irq_handler_request(0, other_handler, nullptr, 0, "other", &written), 0);
}

TEST_F(PitEventTest, ModesAndCountsWriteTheChannelZeroSequences) {
    ASSERT_EQ(pit_clock_event_register(), 0);
    struct {
        const char* what;
        void (*act)(clock_event_unit*);
        writes bytes;
    } cases[] = {
        // 1,193,182 / 100 rounded: 11932 = 0x2e9c.
        {"periodic", [](clock_event_unit* u) { clock_event_mode_set(u, clock_event_periodic); },
         {{0x43, 0x34}, {0x40, 0x9c}, {0x40, 0x2e}}},
        {"one-shot", [](clock_event_unit* u) { clock_event_mode_set(u, clock_event_oneshot); }, {{0x43, 0x30}}},
        {"count", [](clock_event_unit* u) { pit_event_set_next(0x1234, u); }, {{0x40, 0x34}, {0x40, 0x12}}},
        {"count above the 16 bits", [](clock_event_unit* u) { pit_event_set_next(0x12345, u); },
         {{0x40, 0xff}, {0x40, 0xff}}},
        {"count 0 (would mean 65536)", [](clock_event_unit* u) { pit_event_set_next(0, u); }, {{0x40, 1}, {0x40, 0}}},
        {"shutdown", [](clock_event_unit* u) { clock_event_mode_set(u, clock_event_shutdown); }, shut_down},
    };
    for (auto& c : cases) {
        written.clear();
        c.act(pit);
        EXPECT_EQ(written, c.bytes) << c.what;
    }
    // Programming 1 ms ahead in one-shot mode: 1193 counts.
    clock_event_mode_set(pit, clock_event_oneshot);
    written.clear();
    ASSERT_EQ(clock_event_program(pit, mono_time_ns() + 1'000'000, false), 0);
    ASSERT_EQ(written.size(), 2u);
    u32 count = written[0].second | written[1].second << 8;
    EXPECT_NEAR(double(count), 1193, 1);
}

// Interrupts reach the tick layer's handler only while the channel runs for it: the last count
// of a shut-down channel is dropped.
TEST_F(PitEventTest, InterruptsOfAShutDownChannelAreDropped) {
    ASSERT_EQ(pit_clock_event_register(), 0);
    pit->event_handler = count_event;
    fire();
    EXPECT_EQ(events_seen, 0);
    EXPECT_EQ(pit->events, 0u);
    clock_event_mode_set(pit, clock_event_periodic);
    fire();
    fire();
    EXPECT_EQ(events_seen, 2);
    EXPECT_EQ(pit->events, 2u);
}

TEST_F(PitEventTest, LendingTheChannelAndTheLine) {
    ASSERT_EQ(pit_clock_event_register(), 0);
    EXPECT_EQ(pit_channel0_return(), -22);   // nothing lent
    clock_event_mode_set(pit, clock_event_periodic);
    EXPECT_EQ(pit_channel0_borrow(), -16);   // in service
    clock_event_mode_set(pit, clock_event_shutdown);
    ASSERT_EQ(pit_channel0_borrow(), 0);
    EXPECT_EQ(pit_channel0_borrow(), -16);   // one borrower at a time
    static int cookie;
    ASSERT_EQ(irq_handler_request(0, other_handler, nullptr, 0, "borrower", &cookie), 0);
    irq_handler_release(0, &cookie);
    // Back: the shut-down state put on the channel (ending whatever the borrower left
    // running) and the line held again.
    written.clear();
    ASSERT_EQ(pit_channel0_return(), 0);
    EXPECT_EQ(written, shut_down);
    EXPECT_NE(irq_handler_request(0, other_handler, nullptr, 0, "other", &cookie), 0);
    // A borrower that keeps the line: the return reports it.
    ASSERT_EQ(pit_channel0_borrow(), 0);
    ASSERT_EQ(irq_handler_request(0, other_handler, nullptr, 0, "borrower", &cookie), 0);
    EXPECT_EQ(pit_channel0_return(), -16);
    irq_handler_release(0, &cookie);
}

// While lent, what the tick layer asks is only recorded; the return programs it.
TEST_F(PitEventTest, ModeAskedForWhileLentIsAppliedOnReturn) {
    ASSERT_EQ(pit_clock_event_register(), 0);
    ASSERT_EQ(pit_channel0_borrow(), 0);
    written.clear();
    clock_event_mode_set(pit, clock_event_oneshot);
    EXPECT_EQ(clock_event_program(pit, mono_time_ns() + 2'000'000, false), 0);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(pit->mode, clock_event_oneshot);
    ASSERT_EQ(pit_channel0_return(), 0);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], (std::pair<u16, u32>{0x43, 0x30}));
    EXPECT_NEAR(double(written[1].second | written[2].second << 8), 2386, 1);   // 2 ms
}

TEST_F(PitEventTest, LendingRefusedWhileCpusRelyOnBroadcast) {
    ASSERT_EQ(pit_clock_event_register(), 0);
    clock_event_unit own{};
    own.name = "own";
    own.rating = 100;
    own.cpu_mask = 1;
    own.features = clock_event_feat_periodic | clock_event_feat_oneshot | clock_event_feat_c3stop;
    own.set_mode = [](u32, clock_event_unit*) {};
    own.set_next_event = [](u32, clock_event_unit*) { return 0; };
    own.multiplier = 1;
    clock_event_device_add(&own);
    ASSERT_EQ(tick_device_of(0)->device, &own);
    ASSERT_TRUE(tick_is_broadcast_device(pit));
    broadcast_switch_to_oneshot();
    int cpu = 0;
    clock_event_state_notice(clock_event_notice_broadcast_force, &cpu);
    EXPECT_EQ(pit->mode, clock_event_shutdown);   // one-shot broadcast: armed at deep-idle entry
    EXPECT_EQ(pit_channel0_borrow(), -16);
    broadcast_forced = 0;
    clock_event_state_notice(clock_event_notice_broadcast_off, &cpu);
    EXPECT_EQ(pit_channel0_borrow(), 0);
    EXPECT_EQ(pit_channel0_return(), 0);
}

}  // namespace
}  // namespace kern
