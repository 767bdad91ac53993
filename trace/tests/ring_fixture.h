/*
 * Swaps the ring's environment and per-CPU state for test versions around each test. SetUp
 * installs them before a ring is made, make_ring creates rings on the test clock and records them,
 * and TearDown destroys the recorded rings before it restores what was saved. The clock, the page
 * budget and both hooks are globals shared between threads, and SetUp puts them back to their
 * defaults.
 */
#pragma once
// Test support for the trace ring: pages from malloc, a clock the test sets, CPUs 1-3 with
// per-CPU areas of their own (each host thread stands for the CPU it entered), and a grace
// period the test supplies (none by default).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/cpu_area.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "trace/ring_internal.h"
#include "trace/trace_clock.h"

namespace kern {
namespace ring_testing {

inline std::atomic<u64> clock_now{1000};
inline u64 test_clock() { return clock_now.load(); }

// Allocations fail from the n-th page on (-1: never).
inline std::atomic<int> pages_left{-1};
inline void (*grace_hook)() = nullptr;
// Runs inside a reader's page swap, between finding the head and exchanging its link.
inline void (*swap_hook)() = nullptr;

// Each success uses up one page of the budget: with pages_left at 2, two calls return a zeroed
// page and the third returns null. A negative budget is left as it is.
inline ring_data_page* page_alloc() {
    int left = pages_left.load();
    if (left == 0) return nullptr;
    if (left > 0) pages_left.fetch_sub(1);
    void* p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    return static_cast<ring_data_page*>(p);
}
inline void page_free(ring_data_page* p) { std::free(p); }
inline void* record_alloc(size_t size) {
    // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128.
    size_t n = (size + 63) & ~size_t(63);
    void* p = std::aligned_alloc(64, n);
    std::memset(p, 0, n);
    return p;
}
inline void record_free(void* p) { std::free(p); }
inline void grace_wait() {
    if (grace_hook) grace_hook();
}
inline void swap_pause() {
    if (swap_hook) swap_hook();
}
inline const ring_environment malloc_environment = {
    .page_alloc = page_alloc, .page_free = page_free, .record_alloc = record_alloc,
    .record_free = record_free, .grace_wait = grace_wait, .swap_pause = swap_pause,
};

struct event_seen {
    u32 value;
    u64 ts;
    u32 lost;
};

class ring_test : public ::testing::Test {
protected:
    void SetUp() override {
        saved_env_ = ring_env;
        ring_env = &malloc_environment;
        saved_online_ = cpu_online_word;
        cpu_online_word = 0xf;
        for (int cpu = 1; cpu < max_cpus; cpu++) areas_.push_back(std::make_unique<host_cpu_area>(cpu));
        host_set_current_cpu(0);
        // CPU 0 gets no new area here, so its task pointer is saved and put back by hand.
        saved_task0_ = per_cpu(running_task, 0);
        // Sized before the addresses are taken: a later resize could move the tasks and leave
        // running_task dangling.
        tasks_.resize(max_cpus);
        for (int cpu = 0; cpu < max_cpus; cpu++) per_cpu(running_task, cpu) = &tasks_[cpu];
        clock_now = 1000;
        pages_left = -1;
        grace_hook = nullptr;
        swap_hook = nullptr;
    }
    void TearDown() override {
        swap_hook = nullptr;
        // Must come before ring_env is restored, so that pages from page_alloc go back to
        // page_free.
        for (trace_ring* r : rings_) ring_destroy(r);
        host_set_current_cpu(0);
        per_cpu(running_task, 0) = saved_task0_;
        areas_.clear();
        cpu_online_word = saved_online_;
        ring_env = saved_env_;
        ring_buffers_state = 1;
    }
    trace_ring* make_ring(u32 size, u32 flags = ring_flag_overwrite) {
        trace_ring* r = ring_alloc(size, flags, nullptr);
        if (r) {
            ring_clock_set(r, test_clock);
            rings_.push_back(r);
        }
        return r;
    }
    // For a test that destroys a ring itself; otherwise TearDown would destroy it a second time.
    void forget(trace_ring* r) { std::erase(rings_, r); }
    void enter_cpu(int cpu) { host_set_current_cpu(cpu); }

    // The value leads the payload and zeros fill the rest. A length below 4 would cut the value,
    // and one above ring_max_payload would read past buf.
    static int write_value(trace_ring* r, u32 v, u32 length = 4) {
        u8 buf[ring_max_payload] = {};
        std::memcpy(buf, &v, 4);
        return ring_write(r, length, buf);
    }
    static u32 value_of(ring_event* e) {
        u32 v;
        std::memcpy(&v, ring_event_payload(e), 4);
        return v;
    }
    static std::vector<event_seen> consume_all(trace_ring* r, int cpu) {
        std::vector<event_seen> out;
        u64 ts;
        u32 lost;
        while (ring_event* e = ring_consume(r, cpu, &ts, &lost)) out.push_back({value_of(e), ts, lost});
        return out;
    }
    static trace_ring_cpu* buffer(trace_ring* r, int cpu) { return r->buffers[cpu]; }
    // Walks the circular list from pages until it comes round, so a lone page counts as 1; the cap
    // ends the walk if a damaged list never returns.
    static u32 list_pages(trace_ring_cpu* b) {
        u32 n = 0;
        ring_page_desc* p = b->pages;
        do {
            n++;
            p = ring_next(p);
        } while (p != b->pages && n < 100000);
        return n;
    }

    std::vector<task_record> tasks_;
private:
    const ring_environment* saved_env_ = nullptr;
    u32 saved_online_ = 0;
    task_record* saved_task0_ = nullptr;
    std::vector<std::unique_ptr<host_cpu_area>> areas_;
    std::vector<trace_ring*> rings_;
};

}  // namespace ring_testing
}  // namespace kern
