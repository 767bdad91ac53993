// The tick layer on recording fake devices: take-over by rating, broadcast candidates,
// forced broadcast, periodic delivery and the tick owner's hand-over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "irq_time/time/tick.h"

#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

std::string calls;
void note_mode(u32 mode, clock_event_unit* d) { calls += std::string(d->name) + ":" + std::to_string(mode) + " "; }
int next_ok(u32, clock_event_unit*) { return 0; }
u32 broadcast_sent;
void record_broadcast(u32 mask) { broadcast_sent |= mask; }
int handled;
void count_handler(clock_event_unit*) { handled++; }

clock_event_unit device(const char* name, s32 rating, u32 cpu_mask, u32 features = clock_event_feat_periodic |
                                                                                     clock_event_feat_oneshot) {
    clock_event_unit d{};
    d.name = name;
    d.rating = rating;
    d.cpu_mask = cpu_mask;
    d.features = features;
    d.set_mode = note_mode;
    d.set_next_event = next_ok;
    d.broadcast = record_broadcast;
    d.multiplier = 1;
    d.max_delta_ns = 1'000'000'000;
    d.min_delta_ns = 1000;
    d.irq = -1;
    return d;
}

class TickLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each CPU its own per-CPU area (the host build shares CPU 0's otherwise).
        ASSERT_GE(sizeof(areas[0]), percpu_area_size());
        for (int c = 1; c < max_cpus; c++) {
            saved_offsets[c] = percpu_offsets[c];
            percpu_setup(c, areas[c]);
        }
        time_keeping_start(&tick_clock_source, {0, 0});
        tick_layer_reset();
        list_init(&clock_event_devices);
        list_init(&clock_event_released);
        saved_online = cpu_online_word;
        cpu_online_word = 0x3;
        calls.clear();
        broadcast_sent = 0;
        handled = 0;
    }
    void TearDown() override {
        tick_layer_reset();
        list_init(&clock_event_devices);
        list_init(&clock_event_released);
        cpu_online_word = saved_online;
        host_set_current_cpu(0);
        // The areas the CPUs had before (an earlier test may have given them their own).
        for (int c = 1; c < max_cpus; c++) percpu_offsets[c] = saved_offsets[c];
    }
    alignas(64) static inline char areas[max_cpus][65536];
    u32 saved_online = 0;
    uptr saved_offsets[max_cpus] = {};
};

bool listed(list_node* head, clock_event_unit* d) {
    list_for_each(pos, head) if (pos == &d->link) return true;
    return false;
}

// The replaced device is released with the no-op handler; the registration then offers the
// released devices again, and the CPU's old device becomes the broadcast device.
TEST_F(TickLayerTest, BetterDeviceTakesOverAndTheOldOneIsReleased) {
    auto low = device("low", 100, 0x1), high = device("high", 150, 0x1);
    clock_event_device_add(&low);
    EXPECT_EQ(tick_device_of(0)->device, &low);
    EXPECT_EQ(tick_owner_cpu, 0);
    EXPECT_EQ(tick_period, 10'000'000);
    EXPECT_EQ(low.mode, clock_event_periodic);
    clock_event_device_add(&high);
    EXPECT_EQ(tick_device_of(0)->device, &high);
    EXPECT_EQ(high.mode, clock_event_periodic);
    EXPECT_EQ(low.event_handler, clock_event_noop_handler);
    EXPECT_FALSE(listed(&clock_event_released, &low));
    EXPECT_TRUE(tick_is_broadcast_device(&low));
    EXPECT_EQ(low.mode, clock_event_shutdown);
    EXPECT_EQ(calls, "low:1 low:2 low:0 high:1 high:2 low:1 ");
}

TEST_F(TickLayerTest, WorseDeviceBecomesBroadcastUnlessItStopsInIdle) {
    auto high = device("high", 150, 0x1), low = device("low", 100, 0x1);
    auto stops = device("stops", 120, 0x1, clock_event_feat_periodic | clock_event_feat_c3stop);
    clock_event_device_add(&high);
    clock_event_device_add(&stops);
    EXPECT_FALSE(tick_is_broadcast_device(&stops));
    clock_event_device_add(&low);
    EXPECT_EQ(tick_device_of(0)->device, &high);
    EXPECT_TRUE(tick_is_broadcast_device(&low));
    EXPECT_EQ(low.mode, clock_event_shutdown);   // not started: nobody needs it yet
}

TEST_F(TickLayerTest, ForcedBroadcastTicksTheCpuFromTheGlobalDevice) {
    auto own = device("own", 150, 0x1, clock_event_feat_periodic | clock_event_feat_oneshot | clock_event_feat_c3stop);
    auto global = device("global", 50, 0xf, clock_event_feat_periodic);
    clock_event_device_add(&own);
    clock_event_device_add(&global);
    ASSERT_TRUE(tick_is_broadcast_device(&global));
    int cpu = 0;
    clock_event_state_notice(clock_event_notice_broadcast_force, &cpu);
    EXPECT_EQ(broadcast_mask_get(), 0x1u);
    EXPECT_EQ(own.mode, clock_event_shutdown);
    EXPECT_EQ(global.mode, clock_event_periodic);
    EXPECT_EQ(global.event_handler, broadcast_periodic_handler);
    clock_event_state_notice(clock_event_notice_broadcast_off, &cpu);   // forced: no change
    EXPECT_EQ(broadcast_mask_get(), 0x1u);
    EXPECT_EQ(own.mode, clock_event_shutdown);
    // Delivery: this CPU's handler directly, the other CPUs through their device's broadcast.
    own.event_handler = count_handler;
    auto other = device("other", 150, 0x2);
    tick_device_of(1)->device = &other;
    // CPU 1 asks for broadcast too (its device stops in idle).
    other.features |= clock_event_feat_c3stop;
    int cpu1 = 1;
    broadcast_on_off(clock_event_notice_broadcast_on, &cpu1);
    EXPECT_EQ(broadcast_mask_get(), 0x3u);
    broadcast_periodic_handler(&global);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(broadcast_sent, 0x2u);
    int off1 = 3;
    broadcast_on_off(clock_event_notice_broadcast_on, &off1);   // offline: ignored
    EXPECT_EQ(broadcast_mask_get(), 0x3u);
}

// Records the absolute times the broadcast device is programmed for.
std::vector<s64> bc_programmed;
int bc_next(u32 ticks, clock_event_unit* d) {
    bc_programmed.push_back(mono_time_ns() + s64((u64(ticks) << d->shift) / d->multiplier));
    return 0;
}

TEST_F(TickLayerTest, OneShotBroadcastWakesOnlyTheDueCpuAndRearmsForTheNext) {
    auto own0 = device("own0", 150, 0x1, clock_event_feat_oneshot | clock_event_feat_c3stop);
    auto own1 = device("own1", 150, 0x2, clock_event_feat_oneshot | clock_event_feat_c3stop);
    auto global = device("global", 50, 0xf, clock_event_feat_oneshot);
    global.set_next_event = bc_next;
    bc_programmed.clear();
    clock_event_device_add(&own0);
    host_set_current_cpu(1);
    clock_event_device_add(&own1);
    host_set_current_cpu(0);
    clock_event_device_add(&global);
    ASSERT_TRUE(tick_is_broadcast_device(&global));
    broadcast_switch_to_oneshot();
    EXPECT_TRUE(broadcast_oneshot_active());
    EXPECT_EQ(global.event_handler, broadcast_oneshot_handler);
    s64 now = mono_time_ns();
    // Both CPUs go to deep idle: CPU 0 due in 1 ms, CPU 1 in 6 ms.
    own0.next_event = now + 1'000'000;
    own1.next_event = now + 6'000'000;
    clock_event_state_notice(clock_event_notice_broadcast_enter, nullptr);
    host_set_current_cpu(1);
    clock_event_state_notice(clock_event_notice_broadcast_enter, nullptr);
    host_set_current_cpu(0);
    EXPECT_EQ(broadcast_oneshot_mask_get(), 0x3u);
    EXPECT_EQ(own0.mode, clock_event_shutdown);
    EXPECT_EQ(own1.mode, clock_event_shutdown);
    ASSERT_EQ(bc_programmed.size(), 1u);   // the earlier of the two
    EXPECT_EQ(bc_programmed[0], now + 1'000'000);
    // The broadcast interrupt 1 ms later on CPU 0: only CPU 0 is woken, the device re-armed.
    own0.event_handler = count_handler;
    tick_count = tick_count + 1;   // the tick clock: 10 ms later, both are due now
    own1.next_event = mono_time_ns() + 5'000'000;
    own0.next_event = mono_time_ns() - 1;
    broadcast_oneshot_handler(&global);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(broadcast_sent, 0u);
    EXPECT_EQ(bc_programmed.back(), mono_time_ns() + 5'000'000);
    // CPU 0 leaves deep idle: its own device runs one-shot again.
    clock_event_state_notice(clock_event_notice_broadcast_exit, nullptr);
    EXPECT_EQ(broadcast_oneshot_mask_get(), 0x2u);
    EXPECT_EQ(own0.mode, clock_event_oneshot);
    tick_count = tick_count - 1;
}

// Once the CPUs run one-shot, a CPU that forces broadcast keeps the one-shot broadcast: the
// broadcast device is armed only when the CPU enters deep idle, and at resume the CPU's own
// device runs again (one-shot broadcast only wakes it).
TEST_F(TickLayerTest, ForcedBroadcastInOneShotModeStaysOneShot) {
    auto own = device("own", 150, 0x1, clock_event_feat_periodic | clock_event_feat_oneshot | clock_event_feat_c3stop);
    auto global = device("global", 50, 0xf, clock_event_feat_periodic | clock_event_feat_oneshot);
    global.set_next_event = bc_next;
    bc_programmed.clear();
    clock_event_device_add(&own);
    clock_event_device_add(&global);
    ASSERT_TRUE(tick_is_broadcast_device(&global));
    ASSERT_EQ(tick_oneshot_switch(count_handler), 0);
    ASSERT_TRUE(broadcast_oneshot_active());
    int cpu = 0;
    clock_event_state_notice(clock_event_notice_broadcast_force, &cpu);
    EXPECT_EQ(broadcast_mask_get(), 0x1u);
    EXPECT_EQ(global.event_handler, broadcast_oneshot_handler);
    EXPECT_EQ(global.mode, clock_event_shutdown);
    EXPECT_TRUE(bc_programmed.empty());
    EXPECT_EQ(own.mode, clock_event_oneshot);
    own.next_event = mono_time_ns() + 3'000'000;
    clock_event_state_notice(clock_event_notice_broadcast_enter, &cpu);
    EXPECT_EQ(own.mode, clock_event_shutdown);
    ASSERT_EQ(bc_programmed.size(), 1u);
    EXPECT_EQ(bc_programmed[0], own.next_event);
    clock_event_state_notice(clock_event_notice_broadcast_exit, &cpu);
    EXPECT_EQ(own.mode, clock_event_oneshot);
    clock_event_state_notice(clock_event_notice_suspend, nullptr);
    EXPECT_EQ(own.mode, clock_event_shutdown);
    clock_event_state_notice(clock_event_notice_resume, nullptr);
    EXPECT_EQ(own.mode, clock_event_oneshot);
    EXPECT_EQ(own.event_handler, count_handler);
    EXPECT_EQ(global.mode, clock_event_oneshot);
    EXPECT_EQ(global.event_handler, broadcast_oneshot_handler);
}

// A CPU whose device stops in deep idle may go one-shot only when the broadcast device can
// wake it in one-shot mode too.
TEST_F(TickLayerTest, OneShotNeedsAOneShotBroadcastWhenTheDeviceStopsInIdle) {
    auto own = device("own", 150, 0x1, clock_event_feat_oneshot | clock_event_feat_c3stop);
    clock_event_device_add(&own);
    EXPECT_EQ(broadcast_oneshot_available(), 0);
    EXPECT_EQ(tick_oneshot_available(), 0);
    auto periodic_only = device("periodic", 50, 0xf, clock_event_feat_periodic);
    clock_event_device_add(&periodic_only);
    ASSERT_TRUE(tick_is_broadcast_device(&periodic_only));
    EXPECT_EQ(broadcast_oneshot_available(), 0);
    EXPECT_EQ(tick_oneshot_available(), 0);
    auto global = device("global", 60, 0xf);
    clock_event_device_add(&global);
    ASSERT_TRUE(tick_is_broadcast_device(&global));
    EXPECT_EQ(broadcast_oneshot_available(), 1);
    EXPECT_EQ(tick_oneshot_available(), 1);
}

// At resume a one-shot CPU's device is one-shot again, keeps its handler and is programmed
// for the next tick.
TEST_F(TickLayerTest, ResumeProgramsTheOneShotDeviceForTheNextTick) {
    auto own = device("own", 150, 0x1);
    own.set_next_event = bc_next;
    clock_event_device_add(&own);
    ASSERT_EQ(tick_oneshot_switch(count_handler), 0);
    clock_event_state_notice(clock_event_notice_suspend, nullptr);
    EXPECT_EQ(own.mode, clock_event_shutdown);
    bc_programmed.clear();
    tick_next_period = mono_time_ns() + 5'000'000;
    clock_event_state_notice(clock_event_notice_resume, nullptr);
    EXPECT_EQ(own.mode, clock_event_oneshot);
    EXPECT_EQ(own.event_handler, count_handler);
    ASSERT_EQ(bc_programmed.size(), 1u);
    EXPECT_EQ(bc_programmed[0], tick_next_period);
}

TEST_F(TickLayerTest, OwnerRoleMovesWhenItsCpuDies) {
    auto own = device("own", 150, 0x1);
    clock_event_device_add(&own);
    ASSERT_EQ(tick_owner_cpu, 0);
    int cpu = 0;
    clock_event_state_notice(clock_event_notice_cpu_dying, &cpu);
    EXPECT_EQ(tick_owner_cpu, 1);
    own.mode = clock_event_unused;   // as the dying CPU leaves it
    clock_event_state_notice(clock_event_notice_cpu_dead, &cpu);
    EXPECT_EQ(tick_device_of(0)->device, nullptr);
    EXPECT_FALSE(listed(&clock_event_devices, &own));
}

}  // namespace
}  // namespace kern
