#pragma once
// Host fixture: four host threads stand for four CPUs, each with its own kernel stack and
// per-CPU area. The fake IPIs only mark the target; a CPU thread that is not busy with a job
// takes its marks and runs the receive routine with interrupts off, as the vector would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/host/hw_fake.h"
#include "base/host/testing/kernel_stack.h"
#include "base/percpu.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"

namespace kern {

class cpu_machine : public ::testing::Test {
protected:
    static inline std::atomic<u32> single_ipis[max_cpus], many_ipis[max_cpus];
    static inline std::atomic<u32> single_marks[max_cpus], many_marks[max_cpus];
    std::atomic<bool> held[max_cpus] = {};   // a held CPU takes no interrupts
    std::atomic<bool> quit{false};
    std::function<void()> job[max_cpus];
    std::atomic<int> job_state[max_cpus] = {};  // 1 queued, 0 done
    std::thread threads[max_cpus];
    void* areas[max_cpus] = {};
    uptr saved_offsets[max_cpus] = {};
    u32 saved_online = 0;
    void (*saved_single)(int) = nullptr;
    void (*saved_mask)(call_cpu_mask) = nullptr;

    static void fake_single(int cpu) {
        single_ipis[cpu]++;
        single_marks[cpu] = 1;
    }
    static void fake_mask(call_cpu_mask mask) {
        for (int c = 0; c < max_cpus; c++)
            if (mask & (1u << c)) {
                many_ipis[c]++;
                many_marks[c] = 1;
            }
    }

    void take_interrupts(int c) {
        if (held[c]) return;
        if (single_marks[c].exchange(0)) {
            irq_disable();
            cross_call_single_handler();
            irq_enable();
        }
        if (many_marks[c].exchange(0)) {
            irq_disable();
            cross_call_many_handler();
            irq_enable();
        }
    }

    void cpu_loop(int c) {
        run_on_kernel_stack(
            [this, c] {
                host_set_current_cpu(c);
                while (!quit) {
                    take_interrupts(c);
                    if (job_state[c].load() == 1) {
                        job[c]();
                        job_state[c] = 0;
                    }
                    std::this_thread::yield();
                }
            },
            {.cpu_number = u32(c)});
    }

    void SetUp() override {
        for (int c = 0; c < max_cpus; c++) saved_offsets[c] = percpu_offsets[c];
        for (int c = 1; c < max_cpus; c++) {
            areas[c] = std::aligned_alloc(64, (percpu_area_size() + 63) & ~uptr(63));
            percpu_setup(c, areas[c]);
        }
        for (int c = 0; c < max_cpus; c++) {
            single_ipis[c] = many_ipis[c] = 0;
            single_marks[c] = many_marks[c] = 0;
        }
        saved_online = cpu_online_word;
        cpu_online_word = 0xf;
        saved_single = cross_call_ipi_single;
        saved_mask = cross_call_ipi_mask;
        cross_call_ipi_single = fake_single;
        cross_call_ipi_mask = fake_mask;
        for (int c = 0; c < max_cpus; c++) threads[c] = std::thread([this, c] { cpu_loop(c); });
    }
    void TearDown() override {
        quit = true;
        for (auto& t : threads) t.join();
        cross_call_ipi_single = saved_single;
        cross_call_ipi_mask = saved_mask;
        cpu_online_word = saved_online;
        for (int c = 0; c < max_cpus; c++) percpu_offsets[c] = saved_offsets[c];
        for (void* a : areas) std::free(a);
    }

    // Runs fn on CPU c's thread (between its interrupts) and waits for it.
    void on_cpu(int c, std::function<void()> fn) {
        start_on(c, std::move(fn));
        finish(c);
    }
    void start_on(int c, std::function<void()> fn) {
        job[c] = std::move(fn);
        job_state[c] = 1;
    }
    void finish(int c) {
        while (job_state[c].load() != 0) std::this_thread::yield();
    }
};

}  // namespace kern
