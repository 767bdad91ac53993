// Cross-CPU calls on four host threads with fake IPIs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/hw.h"
#include "sched/work/cross_call.h"
#include "sched/tests/cpu_machine.h"

namespace kern {
namespace {

using cross_call = cpu_machine;

std::atomic<u32> ran_on[max_cpus];
std::atomic<u32> ran_with_irqs_on;
void note_cpu(void*) {
    ran_on[this_cpu_id()]++;
    if (irqs_enabled()) ran_with_irqs_on++;
}
void clear_notes() {
    for (auto& r : ran_on) r = 0;
    ran_with_irqs_on = 0;
}

TEST_F(cross_call, one_cpu_runs_locally_remotely_or_refuses) {
    clear_notes();
    on_cpu(0, [] {
        EXPECT_EQ(cross_call_one_cpu(0, note_cpu, nullptr, true), 0);
        EXPECT_EQ(ran_on[0].load(), 1u);            // at once, here
        EXPECT_EQ(cross_call_one_cpu(7, note_cpu, nullptr, true), -6);
        EXPECT_EQ(cross_call_one_cpu(-1, note_cpu, nullptr, true), -6);
        EXPECT_EQ(cross_call_one_cpu(2, note_cpu, nullptr, true), 0);
        EXPECT_EQ(ran_on[2].load(), 1u);            // waited for
        cpu_online_word = 0x3;
        EXPECT_EQ(cross_call_one_cpu(2, note_cpu, nullptr, true), -6);
        EXPECT_EQ(cross_call_any_cpu(0xc, note_cpu, nullptr, true), -6);  // only offline CPUs
        EXPECT_EQ(cross_call_any_cpu(0xe, note_cpu, nullptr, true), 0);   // lowest online: 1
        EXPECT_EQ(cross_call_any_cpu(0x3, note_cpu, nullptr, true), 0);   // this CPU first
        cpu_online_word = 0xf;
    });
    EXPECT_EQ(ran_on[0].load(), 2u);
    EXPECT_EQ(ran_on[1].load(), 1u);
    EXPECT_EQ(ran_on[2].load(), 1u);
    EXPECT_EQ(ran_on[3].load(), 0u);
    EXPECT_EQ(ran_with_irqs_on.load(), 0u);
}

std::vector<int> order;
void record_order(void* p) { order.push_back(int(reinterpret_cast<uptr>(p))); }

TEST_F(cross_call, three_records_one_ipi_in_queue_order) {
    order.clear();
    cross_call_record r[3] = {};
    held[1] = true;
    on_cpu(0, [&] {
        for (int i = 0; i < 3; i++) {
            r[i].func = record_order;
            r[i].data = reinterpret_cast<void*>(uptr(i + 1));
            cross_call_record_async(1, &r[i], false);
        }
    });
    EXPECT_EQ(single_ipis[1].load(), 1u);
    EXPECT_TRUE(order.empty());
    held[1] = false;
    for (auto& x : r)
        while (__atomic_load_n(&x.flags, __ATOMIC_ACQUIRE) & cross_call_locked) std::this_thread::yield();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (auto& x : r) EXPECT_TRUE(list_is_poisoned(&x.link));
}

TEST_F(cross_call, second_async_call_waits_for_the_first_to_run) {
    clear_notes();
    held[3] = true;
    std::atomic<int> returned{0};
    start_on(0, [&] {
        cross_call_one_cpu(3, note_cpu, nullptr, false);
        returned++;
        cross_call_one_cpu(3, note_cpu, nullptr, false);  // the per-CPU async record is busy
        returned++;
    });
    while (returned.load() < 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(ran_on[3].load(), 0u);
    held[3] = false;
    finish(0);
    while (ran_on[3].load() < 2) std::this_thread::yield();
    EXPECT_EQ(returned.load(), 2);
}

TEST_F(cross_call, many_picks_the_queue_by_the_number_of_targets) {
    clear_notes();
    on_cpu(1, [] {
        cross_call_many(0x2, note_cpu, nullptr, true);   // only this CPU: nothing
        EXPECT_EQ(ran_on[1].load(), 0u);
        cross_call_many(0x6, note_cpu, nullptr, true);   // this and one other: the single queue
    });
    EXPECT_EQ(ran_on[2].load(), 1u);
    EXPECT_EQ(single_ipis[2].load(), 1u);
    EXPECT_EQ(many_ipis[2].load(), 0u);
    on_cpu(1, [] { cross_call_many(0xf, note_cpu, nullptr, true); });
    EXPECT_EQ(ran_on[0].load(), 1u);
    EXPECT_EQ(ran_on[1].load(), 0u);
    EXPECT_EQ(ran_on[2].load(), 2u);
    EXPECT_EQ(ran_on[3].load(), 1u);
    for (int c : {0, 2, 3}) EXPECT_EQ(many_ipis[c].load(), 1u);
    EXPECT_EQ(ran_with_irqs_on.load(), 0u);
}

TEST_F(cross_call, all_from_every_cpu_and_with_self_keeps_the_interrupt_state) {
    clear_notes();
    for (int src = 0; src < max_cpus; src++)
        on_cpu(src, [] { EXPECT_EQ(cross_call_all(note_cpu, nullptr, true), 0); });
    for (int c = 0; c < max_cpus; c++) EXPECT_EQ(ran_on[c].load(), u32(max_cpus));
    on_cpu(2, [] {
        // A caller with interrupts off (start-up) gets them back off.
        boot_interrupts_off_phase = 1;
        irq_disable();
        cross_call_mask_with_self(0x4, note_cpu, nullptr, true);
        EXPECT_FALSE(irqs_enabled());
        irq_enable();
        boot_interrupts_off_phase = 0;
        cross_call_where([](int cpu, void*) { return cpu >= 2; }, note_cpu, nullptr, true);
        EXPECT_TRUE(irqs_enabled());
    });
    EXPECT_EQ(ran_on[2].load(), u32(max_cpus) + 2);
    EXPECT_EQ(ran_on[3].load(), u32(max_cpus) + 1);
    EXPECT_EQ(ran_on[1].load(), u32(max_cpus));
}

TEST_F(cross_call, concurrent_many_calls_from_all_cpus) {
    clear_notes();
    // In each round every CPU calls all others at once without waiting, so the global queue
    // holds up to four records that the receivers walk while others are inserted and removed.
    // (A round starts when the previous one ran everywhere: a job spinning on its record takes
    // no interrupts here, unlike a real CPU.)
    constexpr u32 rounds = 300;
    for (u32 i = 1; i <= rounds; i++) {
        for (int c = 0; c < max_cpus; c++)
            start_on(c, [c] { cross_call_many(0xf & ~(1u << c), note_cpu, nullptr, false); });
        for (int c = 0; c < max_cpus; c++) finish(c);
        for (int c = 0; c < max_cpus; c++)
            while (ran_on[c].load() < i * (max_cpus - 1)) std::this_thread::yield();
    }
    for (int c = 0; c < max_cpus; c++) EXPECT_EQ(ran_on[c].load(), rounds * (max_cpus - 1));
}

}  // namespace
}  // namespace kern
