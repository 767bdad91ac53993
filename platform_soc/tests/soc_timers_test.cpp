// SoC timers against scripted timer routines: the calibration's arithmetic on a 25 MHz counter
// and a scripted TSC, a clock that never moves, the per-CPU set-up (never on CPU 0) and the
// CPU-dead action keeping the timer while the system runs.
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/linear_window.h"
#include "core/kernel/init_runner.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_timers.h"
#include "sched/work/tests/work_fixture.h"

namespace kern {

// The scripted routines' timer record.
struct soc_timer {
    int cpu;
    u32 field;
    uptr registers;
};

namespace {

std::vector<std::string> events;
u64 counter;
u32 counter_step;  // per read
soc_timer timers[8];
int timers_made;

const soc_timer_ops scripted = {
    .percpu_create = [](int cpu, const char* name, int rating, uptr registers, u32, u32) {
        events.push_back("create " + std::to_string(cpu) + " " + name + " " + std::to_string(rating));
        timers[timers_made] = {cpu, 0xffffffff, registers};
        return &timers[timers_made++];
    },
    .percpu_setup = [](soc_timer* t) { events.push_back("setup " + std::to_string(t->cpu)); },
    .percpu_enable = [](soc_timer* t) { events.push_back("enable " + std::to_string(t->cpu)); },
    .percpu_disable = [](soc_timer* t) { events.push_back("disable " + std::to_string(t->cpu)); },
    .percpu_free = [](soc_timer* t) { events.push_back("free " + std::to_string(t->cpu)); },
    .percpu_field = [](soc_timer* t) { return &t->field; },
    .create = [](int rating, const char*, uptr registers, u32) {
        events.push_back("clock " + std::to_string(rating) + " " + std::to_string(registers & 0xfff));
        timers[timers_made] = {-1, 0, registers};
        return &timers[timers_made++];
    },
    .start = [](soc_timer*) {},
    .read = [](soc_timer*) { return counter += counter_step; },
    .block_map = [](u64 address, u32) { return uptr(0x60000000 + (address & 0xfff)); },
};

class soc_timers_test : public work_test {
protected:
    void SetUp() override {
        work_test::SetUp();
        events.clear();
        timers_made = 0;
        counter = 0;
        soc_timers_reset();
        soc_timer_ops_install(&scripted);
        // Four timers of a 25 MHz block at 0xff11b800, 20 bytes apart.
        sfi_tables_forget();
        sfi_timers.count = 4;
        for (u32 i = 0; i < 4; i++) sfi_timers.entries[i] = {0xff11b800 + i * 20, 25000000, 10 + i};
    }
    void TearDown() override {
        soc_timer_ops_install(nullptr);
        soc_timers_reset();
        sfi_tables_forget();
        hw_fake().tsc_step = 1;
        work_test::TearDown();
    }
};

TEST_F(soc_timers_test, calibration_against_a_25_mhz_counter) {
    // Every counter read moves it 4000 ticks; the TSC moves 40,000,000 cycles from one read to
    // the next, and is read once before the 16 ms (400,000 ticks) and once after.
    counter_step = 4000;
    hw_fake().tsc_step = 40000000;
    u32 khz = soc_tsc_calibrate();
    EXPECT_EQ(khz, 2500000u);
    EXPECT_EQ(events, (std::vector<std::string>{"clock 250 " + std::to_string((0x800 + 2 * 20) & 0xfff)}));
    EXPECT_EQ(sfi_timers.in_use[0], 0u);  // released after the block was read
    EXPECT_EQ(sfi_timers.in_use[2], 1u);  // the calibration clock's
}

TEST_F(soc_timers_test, a_clock_that_never_moves_gives_zero_and_no_timers_give_zero) {
    counter_step = 0;
    EXPECT_EQ(soc_tsc_calibrate(), 0u);
    soc_timers_reset();
    sfi_tables_forget();
    EXPECT_EQ(soc_tsc_calibrate(), 0u);
}

TEST_F(soc_timers_test, per_cpu_set_up_and_the_cpu_dead_action) {
    counter_step = 4000;
    hw_fake().tsc_step = 40000000;
    ASSERT_EQ(soc_tsc_calibrate(), 2500000u);
    soc_timers_assign();
    events.clear();
    host_set_current_cpu(0);
    soc_timer_cpu_setup();
    EXPECT_TRUE(events.empty());  // CPU 0 never gets one here
    host_set_current_cpu(1);
    soc_timer_cpu_setup();
    host_set_current_cpu(0);
    EXPECT_EQ(events, (std::vector<std::string>{"create 1 soc-timer1 110", "setup 1", "enable 1"}));
    EXPECT_EQ(timers[1].field, 0u);
    EXPECT_EQ(soc_timers_percpu[1].irq, 11u);
    u32 saved = system_run_state;
    system_run_state = 1;
    events.clear();
    EXPECT_EQ(soc_timer_cpu_notify(nullptr, 7, reinterpret_cast<void*>(uptr(1))), notify_ok);
    EXPECT_EQ(events, (std::vector<std::string>{"disable 1"}));
    EXPECT_NE(soc_timers_percpu[1].timer, nullptr);
    EXPECT_EQ(soc_timer_cpu_notify(nullptr, 2, reinterpret_cast<void*>(uptr(1))), notify_ok);  // other actions
    system_run_state = 4;
    events.clear();
    soc_timer_cpu_notify(nullptr, 0x17, reinterpret_cast<void*>(uptr(1)));  // low bits 7: dead
    EXPECT_EQ(events, (std::vector<std::string>{"disable 1", "free 1"}));
    EXPECT_EQ(soc_timers_percpu[1].timer, nullptr);
    system_run_state = saved;
}

}  // namespace
}  // namespace kern
