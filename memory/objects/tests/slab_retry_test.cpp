// The fast paths' transaction-id retries: a hook runs other allocations and frees on the same
// CPU record between a fast path's read of {free head, tid} and its exchange, as an interrupt
// could, and the exchange must fail, retry, and never lose an object or hand one out twice.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

class slab_retry_test : public fake_slab_test {
protected:
    void TearDown() override {
        slab_fast_path_hook = nullptr;
        fake_slab_test::TearDown();
    }
};

// What the hook does inside the window, set per test; the hook never nests.
thread_local void (*interference)(slab_cache_record* s, bool alloc) = nullptr;
thread_local bool inside_hook = false;
slab_cache_record* hooked_cache = nullptr;

void hook(slab_cache_record* s, bool alloc) {
    if (inside_hook || s != hooked_cache || !interference) return;
    inside_hook = true;
    interference(s, alloc);
    inside_hook = false;
}

u32 retries() { return __atomic_load_n(&slab_fast_path_retries, __ATOMIC_RELAXED); }

// The case a bare head compare would get wrong: inside the window the head object a is
// taken, then b (the next the outer path read), then a is given back. The head is a again
// but its next is no longer b; only the changed tid makes the outer exchange fail.
TEST_F(slab_retry_test, head_taken_and_given_back_in_the_window_is_retried) {
    hooked_cache = slab_cache_create("retry-aba", 64, 0, 0, nullptr);
    ASSERT_NE(hooked_cache, nullptr);
    cache_object_free(hooked_cache, slab_cache_alloc_plain(hooked_cache, alloc_kernel));  // a current slab
    static thread_local void* b;
    static thread_local bool once;
    once = true;
    b = nullptr;
    interference = [](slab_cache_record* s, bool alloc) {
        if (!alloc || !once) return;
        once = false;
        void* a = slab_cache_alloc_plain(s, alloc_kernel);
        b = slab_cache_alloc_plain(s, alloc_kernel);
        cache_object_free(s, a);
    };
    slab_fast_path_hook = hook;
    u32 before = retries();
    void* got = slab_cache_alloc_plain(hooked_cache, alloc_kernel);
    EXPECT_EQ(retries(), before + 1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(got, b);  // b is still in use: handing it out again would be the fault
    void* next = slab_cache_alloc_plain(hooked_cache, alloc_kernel);
    EXPECT_NE(next, b);
    EXPECT_NE(next, got);
    slab_fast_path_hook = nullptr;
    for (void* p : {got, next, b}) cache_object_free(hooked_cache, p);
    slab_cache_flush_cpu(hooked_cache);
    EXPECT_EQ(u32(hooked_cache->node->nr_slabs), hooked_cache->node->nr_partial);
    slab_cache_destroy(hooked_cache);
}

// A free inside the window of another free: both objects end on the free list.
TEST_F(slab_retry_test, free_inside_a_free_is_retried_and_both_objects_come_back) {
    hooked_cache = slab_cache_create("retry-free", 64, 0, 0, nullptr);
    ASSERT_NE(hooked_cache, nullptr);
    static thread_local void* inner;
    void* outer = slab_cache_alloc_plain(hooked_cache, alloc_kernel);
    inner = slab_cache_alloc_plain(hooked_cache, alloc_kernel);
    interference = [](slab_cache_record* s, bool alloc) {
        if (alloc || !inner) return;
        void* p = inner;
        inner = nullptr;
        cache_object_free(s, p);
    };
    void* inner_was = inner;
    slab_fast_path_hook = hook;
    u32 before = retries();
    cache_object_free(hooked_cache, outer);
    EXPECT_EQ(retries(), before + 1);
    slab_fast_path_hook = nullptr;
    std::set<void*> back = {slab_cache_alloc_plain(hooked_cache, alloc_kernel),
                            slab_cache_alloc_plain(hooked_cache, alloc_kernel)};
    EXPECT_EQ(back, (std::set<void*>{outer, inner_was}));
    for (void* p : back) cache_object_free(hooked_cache, p);
    slab_cache_flush_cpu(hooked_cache);
    slab_cache_destroy(hooked_cache);
}

// Several host threads, each its own CPU, with interference in a quarter of the windows and
// cross-CPU frees: retries happen, no object is live twice and none is lost.
constexpr u32 live_tag = 0xa110c8edu, free_tag = 0xf4eedu;
std::atomic<int> tag_errors, interfered;
thread_local std::mt19937* stress_rng;
thread_local std::vector<void*>* stress_live;

// The second word carries a tag while the object is live (the first is the free pointer).
void mark(void* p, bool live) {
    u32 old = __atomic_exchange_n(static_cast<u32*>(p) + 1, live ? live_tag : free_tag, __ATOMIC_RELAXED);
    if (live == (old == live_tag)) tag_errors++;
}

void stress_alloc(slab_cache_record* s) {
    void* p = slab_cache_alloc_plain(s, alloc_kernel);
    if (!p) return;
    mark(p, true);
    stress_live->push_back(p);
}
void stress_free(slab_cache_record* s) {
    void* p = stress_live->back();
    stress_live->pop_back();
    mark(p, false);
    cache_object_free(s, p);
}

void stress_interference(slab_cache_record* s, bool) {
    std::mt19937& r = *stress_rng;
    if (r() % 4) return;
    interfered++;
    if (r() % 2) {
        // The head and its next taken, the head given back: the head returns with another next.
        stress_alloc(s);
        stress_alloc(s);
        if (stress_live->size() >= 2) std::swap(stress_live->back(), (*stress_live)[stress_live->size() - 2]);
        if (!stress_live->empty()) stress_free(s);
        return;
    }
    for (u32 n = 1 + r() % 3; n; n--) {
        if (stress_live->empty() || r() % 2)
            stress_alloc(s);
        else
            stress_free(s);
    }
}

TEST_F(slab_retry_test, stress_of_four_cpus_with_interference_in_the_window) {
    hooked_cache = slab_cache_create("retry-stress", 64, 0, 0, nullptr);
    ASSERT_NE(hooked_cache, nullptr);
    tag_errors = 0;
    interfered = 0;
    std::mutex m;
    std::vector<void*> handoff;  // allocated on one CPU, freed on another
    auto worker = [&](int cpu) {
        host_set_current_cpu(cpu);
        std::mt19937 r(cpu + 7);
        std::vector<void*> live;
        stress_rng = &r;
        stress_live = &live;
        interference = stress_interference;
        for (int step = 0; step < 20000; step++) {
            u32 k = r() % 8;
            if (k < 4 || live.empty()) {
                stress_alloc(hooked_cache);
            } else if (k < 7) {
                stress_free(hooked_cache);
            } else {
                std::lock_guard<std::mutex> g(m);
                if (handoff.empty() || r() % 2) {
                    handoff.push_back(live.back());
                    live.pop_back();
                } else {
                    void* p = handoff.back();
                    handoff.pop_back();
                    mark(p, false);
                    cache_object_free(hooked_cache, p);
                }
            }
        }
        interference = nullptr;
        while (!live.empty()) stress_free(hooked_cache);
        slab_cache_flush_cpu(hooked_cache);
    };
    u32 before = retries();
    slab_fast_path_hook = hook;
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < max_cpus; cpu++) threads.emplace_back(worker, cpu);
    for (auto& t : threads) t.join();
    slab_fast_path_hook = nullptr;
    for (void* p : handoff) {
        mark(p, false);
        cache_object_free(hooked_cache, p);
    }
    slab_cache_flush_cpu(hooked_cache);
    EXPECT_EQ(tag_errors.load(), 0);
    EXPECT_GT(interfered.load(), 1000);
    // An interference that reached the fast path's record always costs its outer path a retry.
    EXPECT_GE(retries() - before, u32(interfered.load()) / 2);
    // Nothing in use: every slab left is an empty partial one, and the pages all came back.
    u32 in_use = 0;
    list_for_each(pos, &hooked_cache->node->partial) in_use += slab_inuse_count(list_entry(pos, page_record, link));
    EXPECT_EQ(in_use, 0u);
    EXPECT_EQ(hooked_cache->node->nr_slabs, s32(hooked_cache->node->nr_partial));
    EXPECT_EQ(page_allocator_check(), "");
    slab_cache_destroy(hooked_cache);
}

}  // namespace
}  // namespace kern
