// The object allocator on a fake node: size classes, layouts, the fast and slow paths,
// remote frees, partial slabs and a stress run of several host threads, each its own CPU.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

using slab_test = fake_slab_test;

slab_cache_record* cache_of_block(const void* p) {
    page_record* page = compound_head(virt_to_page(p));
    return page_flag_test(page, pg_slab) ? reinterpret_cast<slab_cache_record*>(page->private_word) : nullptr;
}

TEST(slab_layout, per_cpu_record_is_20_bytes) {
    static_assert(sizeof(cpu_slab_record) == 20);
    static_assert(sizeof(slab_list_record) == 44);
}

TEST(slab_layout, size_classes) {
    const std::pair<size_t, int> cases[] = {
        {1, 3},   {8, 3},   {9, 4},   {16, 4},  {17, 5},  {32, 5},   {33, 6},    {64, 6},   {65, 1},
        {96, 1},  {97, 7},  {128, 7}, {129, 2}, {192, 2}, {193, 8},  {256, 8},   {257, 9},  {4096, 12},
        {4097, 13}, {8192, 13}, {8193, 0}, {0, 0},
    };
    for (auto [n, k] : cases) EXPECT_EQ(size_class_index(n), k) << n;
}

TEST_F(slab_test, sized_requests_come_from_their_class) {
    EXPECT_EQ(sized_alloc(0, alloc_kernel), zero_size_marker);
    object_free(zero_size_marker);
    object_free(nullptr);
    const std::pair<size_t, u32> cases[] = {{16, 16},   {65, 96},   {96, 96},   {97, 128},   {100, 128},
                                            {129, 192}, {192, 192}, {193, 256}, {8192, 8192}};
    for (auto [n, cache_size] : cases) {
        void* p = sized_alloc(n, alloc_kernel);
        ASSERT_NE(p, nullptr) << n;
        ASSERT_NE(cache_of_block(p), nullptr) << n;
        EXPECT_EQ(cache_of_block(p)->size, cache_size) << n;
        EXPECT_EQ(allocation_usable_size(p), cache_size) << n;
        object_free(p);
    }
    // Above 8192 bytes: an order-2 compound block from the page allocator.
    u32 before = free_pages_everywhere();
    void* big = sized_alloc(8193, alloc_kernel);
    ASSERT_NE(big, nullptr);
    page_record* head = virt_to_page(big);
    EXPECT_TRUE(page_flag_test(head, pg_head));
    EXPECT_EQ(compound_order(head), 2);
    EXPECT_EQ(allocation_usable_size(big), 4u * page_size);
    object_free(big);
    EXPECT_EQ(free_pages_everywhere(), before);
    // With the DMA flag a 100-byte request comes from the DMA table's 128-byte cache.
    void* d = sized_alloc(100, alloc_kernel | alloc_dma);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cache_of_block(d), sized_caches_dma[7]);
    EXPECT_EQ(page_zone_index(virt_to_page(d)), zone_dma);
    object_free(d);
}

TEST_F(slab_test, layouts_and_merging) {
    slab_cache_record* a = slab_cache_create("test-100", 100, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 104u);
    EXPECT_EQ(a->offset, 0u);
    EXPECT_EQ(layout_order(a->layout), 0u);
    EXPECT_EQ(layout_objects(a->layout), 39u);
    slab_cache_record* b = slab_cache_create("test-100-again", 100, 0, 0, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->refcount, 2);
    auto ctor = [](void* p) { std::memset(p, 0x5a, 4); };
    slab_cache_record* c = slab_cache_create("test-100-ctor", 100, 0, 0, ctor);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->offset, 100u);  // the free pointer moves out of the constructed object
    void* o = slab_cache_alloc_plain(c, alloc_kernel);
    EXPECT_EQ(static_cast<u8*>(o)[0], 0x5a);
    cache_object_free(c, o);
    slab_cache_record* big = slab_cache_create("test-2000", 2000, 0, 0, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(layout_order(big->layout), 3u);
    EXPECT_EQ(layout_objects(big->layout), 16u);
    EXPECT_EQ(slab_cache_create(nullptr, 10, 0, 0, nullptr), nullptr);
    slab_cache_destroy(b);
    slab_cache_destroy(a);
    slab_cache_destroy(c);
    slab_cache_destroy(big);
}

TEST_F(slab_test, objects_are_distinct_zeroed_on_request_and_all_come_back) {
    slab_cache_record* s = sized_caches[6];  // 64 bytes
    u32 order = layout_order(s->layout);
    u32 pages_before = free_pages_everywhere() + (u32(s->node->nr_slabs) << order);
    std::vector<void*> objs;
    for (int i = 0; i < 1000; i++) {
        void* p = sized_alloc(64, alloc_kernel | alloc_zero);
        ASSERT_NE(p, nullptr);
        for (int j = 0; j < 64; j++) ASSERT_EQ(static_cast<u8*>(p)[j], 0);
        std::memset(p, i & 0xff, 64);
        objs.push_back(p);
    }
    for (size_t i = 0; i < objs.size(); i++)
        ASSERT_EQ(static_cast<u8*>(objs[i])[63], u8(i & 0xff)) << "object overwritten";
    EXPECT_GE(s->node->total_objects, 1000);
    for (void* p : objs) object_free(p);
    slab_cache_flush_cpu(s);
    // Empty slabs beyond min_partial were given back.
    EXPECT_LE(s->node->nr_partial, s->min_partial + 1);
    EXPECT_EQ(u32(s->node->nr_slabs), s->node->nr_partial);
    EXPECT_EQ(free_pages_everywhere() + (u32(s->node->nr_slabs) << order), pages_before);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(slab_test, reallocate_and_duplicate) {
    char* s = string_duplicate("hello", alloc_kernel);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    char* t = static_cast<char*>(memory_reallocate(s, 6, alloc_kernel));
    EXPECT_EQ(t, s);  // fits in its 8-byte object
    t = static_cast<char*>(memory_reallocate(t, 300, alloc_kernel));
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "hello");
    EXPECT_EQ(allocation_usable_size(t), 512u);
    EXPECT_EQ(memory_reallocate(t, 0, alloc_kernel), zero_size_marker);
}

// Runs fn on a host thread that stands for CPU `cpu`.
template <typename F>
void on_cpu(int cpu, F fn) {
    std::thread th([&] {
        host_set_current_cpu(cpu);
        fn();
    });
    th.join();
}

TEST_F(slab_test, remote_frees_go_to_the_page_and_full_slabs_get_a_partial_place) {
    slab_cache_record* s = slab_cache_create("remote", 256, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    u32 per_slab = layout_objects(s->layout);
    std::vector<void*> objs;
    for (u32 i = 0; i < 3 * per_slab; i++) objs.push_back(slab_cache_alloc_plain(s, alloc_kernel));
    // The first two slabs are full and unfrozen now; CPU 1 frees their objects.
    on_cpu(1, [&] {
        for (u32 i = 0; i < 2 * per_slab; i++) cache_object_free(s, objs[i]);
        cpu_slab_record* c1 = per_cpu_ptr(s->cpu_slab, 1);
        EXPECT_EQ(c1->page, nullptr);
        EXPECT_NE(c1->partial, nullptr);  // the full slabs joined CPU 1's partial list
        slab_cache_flush_cpu(s);
    });
    // CPU 0 frees the objects of its current slab on the fast path.
    cpu_slab_record* c0 = per_cpu_ptr(s->cpu_slab, 0);
    page_record* current = c0->page;
    for (u32 i = 2 * per_slab; i < 3 * per_slab; i++) cache_object_free(s, objs[i]);
    EXPECT_EQ(c0->page, current);
    EXPECT_EQ(slab_inuse_count(current), per_slab);  // per-CPU frees do not touch the page
    slab_cache_flush_cpu(s);
    EXPECT_EQ(s->node->nr_slabs, s32(s->node->nr_partial));
    list_for_each(pos, &s->node->partial) EXPECT_EQ(slab_inuse_count(list_entry(pos, page_record, link)), 0u);
    slab_cache_destroy(s);
}

TEST_F(slab_test, deactivated_slab_with_remote_frees_goes_to_the_tail) {
    slab_cache_record* s = slab_cache_create("tail", 512, 0, 0, nullptr);
    u32 per_slab = layout_objects(s->layout);
    // Keep one object of slab A (so it is not discarded); slab B is the reference at the head.
    std::vector<void*> a;
    for (u32 i = 0; i < per_slab; i++) a.push_back(slab_cache_alloc_plain(s, alloc_kernel));
    void* b0 = slab_cache_alloc_plain(s, alloc_kernel);  // slab B is current now
    page_record* pb = virt_to_page(b0);
    on_cpu(1, [&] { cache_object_free(s, a[0]); });  // A: full -> CPU 1's partial list
    on_cpu(1, [&] { slab_cache_flush_cpu(s); });     // A goes to the node list
    // A remote free into B (current on CPU 0), then B is deactivated: it goes to the tail.
    void* b1 = slab_cache_alloc_plain(s, alloc_kernel);
    on_cpu(2, [&] { cache_object_free(s, b1); });
    slab_cache_flush_cpu(s);
    ASSERT_EQ(s->node->nr_partial, 2u);
    EXPECT_EQ(list_entry(s->node->partial.prev, page_record, link), pb);
    cache_object_free(s, b0);
    for (u32 i = 1; i < per_slab; i++) cache_object_free(s, a[i]);
    slab_cache_flush_cpu(s);
    slab_cache_destroy(s);
}

TEST_F(slab_test, stress_of_four_cpus_with_cross_frees) {
    slab_cache_record* s = slab_cache_create("stress", 64, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    std::mutex m;
    std::vector<void*> handoff;       // objects allocated on one CPU, freed on another
    std::atomic<int> errors{0};
    auto mark = [&](void* p, bool set) {
        // Distinctness: the second word carries a tag while the object is live (the first
        // is the free pointer while it is free).
        u32 tag = set ? 0xa110c8edu : 0xf4eedu;
        u32 old = __atomic_exchange_n(static_cast<u32*>(p) + 1, tag, __ATOMIC_RELAXED);
        if (set && old == 0xa110c8edu) errors++;
        if (!set && old != 0xa110c8edu) errors++;
    };
    auto worker = [&](int cpu) {
        host_set_current_cpu(cpu);
        std::mt19937 rng(cpu + 1);
        std::vector<void*> mine;
        for (int step = 0; step < 20000; step++) {
            u32 r = rng() % 8;
            if (r < 4 || mine.empty()) {
                void* p = slab_cache_alloc_plain(s, alloc_kernel);
                if (!p) continue;
                mark(p, true);
                mine.push_back(p);
            } else if (r < 6) {
                void* p = mine.back();
                mine.pop_back();
                mark(p, false);
                cache_object_free(s, p);
            } else if (r == 6) {
                std::lock_guard<std::mutex> g(m);
                handoff.push_back(mine.back());
                mine.pop_back();
            } else {
                void* p = nullptr;
                {
                    std::lock_guard<std::mutex> g(m);
                    if (!handoff.empty()) {
                        p = handoff.back();
                        handoff.pop_back();
                    }
                }
                if (p) {
                    mark(p, false);
                    cache_object_free(s, p);
                }
            }
        }
        for (void* p : mine) {
            mark(p, false);
            cache_object_free(s, p);
        }
        slab_cache_flush_cpu(s);
    };
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < max_cpus; cpu++) threads.emplace_back(worker, cpu);
    for (auto& t : threads) t.join();
    for (void* p : handoff) {
        mark(p, false);
        cache_object_free(s, p);
    }
    slab_cache_flush_cpu(s);
    EXPECT_EQ(errors.load(), 0);
    // Nothing in use: every slab left is an empty partial one.
    u32 in_use = 0;
    list_for_each(pos, &s->node->partial) in_use += slab_inuse_count(list_entry(pos, page_record, link));
    EXPECT_EQ(in_use, 0u);
    EXPECT_EQ(s->node->nr_slabs, s32(s->node->nr_partial));
    EXPECT_EQ(page_allocator_check(), "");
    slab_cache_destroy(s);
}

TEST_F(slab_test, destroy_keeps_a_cache_in_use_whole_and_frees_only_names_it_copied) {
    // A cache with a live object stays usable: its per-CPU records are not handed to the
    // next cache, and the object is still freed through it.
    slab_cache_record* kept = slab_cache_create("kept", 200, 0, slab_poison, nullptr);
    ASSERT_NE(kept, nullptr);
    void* live = slab_cache_alloc_plain(kept, alloc_kernel);
    ASSERT_NE(live, nullptr);
    slab_cache_destroy(kept);
    slab_cache_record* next = slab_cache_create("next", 200, 0, slab_poison, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->cpu_slab, kept->cpu_slab);
    void* other = slab_cache_alloc_plain(next, alloc_kernel);
    EXPECT_NE(other, live);
    cache_object_free(kept, live);
    cache_object_free(next, other);
    slab_cache_destroy(next);

    // A cache made before the allocator was up keeps the caller's name, which is not freed.
    static const char early_name[] = "early";
    int saved = slab_state;
    slab_state = slab_partial_up;
    slab_cache_record* early = slab_cache_create(early_name, 96, 0, slab_poison, nullptr);
    slab_state = saved;
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->name, early_name);
    slab_cache_destroy(early);
    EXPECT_EQ(page_allocator_check(), "");
}

TEST_F(slab_test, page_allocator_stress_of_four_cpus) {
    std::atomic<int> bad{0};
    auto worker = [&](int cpu) {
        host_set_current_cpu(cpu);
        std::mt19937 rng(cpu + 11);
        std::vector<std::pair<page_record*, unsigned>> mine;
        for (int step = 0; step < 5000; step++) {
            if (mine.empty() || rng() % 2) {
                unsigned order = rng() % 3;
                page_record* p = pages_alloc(alloc_kernel | alloc_no_warn, order);
                if (!p) continue;
                if (page_ref_count(p) != 1) bad++;
                mine.push_back({p, order});
            } else {
                auto [p, o] = mine.back();
                mine.pop_back();
                pages_free_block(p, o);
            }
        }
        for (auto [p, o] : mine) pages_free_block(p, o);
        cpu_page_lists_drain_local();
    };
    u32 before = free_pages_everywhere();
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < max_cpus; cpu++) threads.emplace_back(worker, cpu);
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(free_pages_everywhere(), before);
    EXPECT_EQ(page_allocator_check(), "");
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(slab_test, empty_slabs_of_a_deferred_free_cache_wait_for_the_readers) {
    slab_cache_record* s = slab_cache_create("deferred", 200, 0, slab_destroy_by_rcu, nullptr);
    void* o[64];
    for (void*& p : o) p = slab_cache_alloc_plain(s, alloc_kernel);
    page_record* first = compound_head(virt_to_page(o[0]));
    // A reader inside a section (before the scheduler runs, callbacks wait only for readers).
    rcu_reader_enter_taskless();
    for (void* p : o) cache_object_free(s, p);
    ASSERT_EQ(slab_cache_shrink(s), 0);
    EXPECT_EQ(s->node->nr_slabs, 0) << "the slabs left the cache";
    EXPECT_TRUE(page_flag_test(first, pg_slab)) << "but the reader may still be looking at them";
    u32 free_before = free_pages_everywhere();
    rcu_reader_exit_taskless();
    rcu_callbacks_run();
    EXPECT_FALSE(page_flag_test(first, pg_slab));
    EXPECT_GT(free_pages_everywhere(), free_before);
    slab_cache_destroy(s);
}

}  // namespace
}  // namespace kern
