// The leak detector on a fake heap: blocks are static arrays tracked by hand, the roots one
// array the test fills; scans run synchronously.
#include <cstring>
#include <string>

#include "base/host/testing/kernel_stack.h"
#include "base/lib/crc.h"
#include "irq_time/time/tick.h"
#include "memory/host/testing/fake_node.h"
#include "memory/leaks/leak_objects.h"
#include "memory/objects/leak_detector.h"
#include "memory/objects/sized_alloc.h"
#include "base/percpu.h"
#include "memory/pages/page_record.h"
#include "base/log.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

uptr roots[8];
void fake_roots() { leakdet_scan_block(uptr(roots), uptr(roots + 8), nullptr, false); }

class leak_test : public fake_slab_test {
protected:
    alignas(16) static inline uptr heap[6][16];
    void SetUp() override {
        fake_slab_test::SetUp();
        ASSERT_EQ(leakdet_init(true), 0);
        leakdet_roots_scan = fake_roots;
        leakdet_min_age_ticks = 0;
        std::memset(roots, 0, sizeof roots);
        std::memset(heap, 0, sizeof heap);
    }
    void TearDown() override {
        for (auto& b : heap) leakdet_object_delete_at(uptr(b));
        leakdet_enabled = false;  // the allocators' hooks must not reach this test's caches later
        rcu_callbacks_run();
        fake_slab_test::TearDown();
    }
    // Creation records the call chain, which is walked on a kernel stack.
    leakdet_object* track(int i) {
        leakdet_object* o = nullptr;
        run_on_kernel_stack([&] { o = leakdet_object_create(uptr(heap[i]), sizeof heap[i], 1, 0xd0); });
        return o;
    }
    bool reported(int i) {
        leakdet_object* o = leakdet_object_find(uptr(heap[i]), false);
        bool r = o && (o->flags & leakdet_reported);
        if (o) leakdet_object_put(o);
        return r;
    }
    long command(const std::string& s) { return leakdet_command(s.data(), s.size()); }
};

TEST_F(leak_test, only_unreferenced_unchanged_blocks_are_reported) {
    for (int i = 0; i < 5; i++) ASSERT_NE(track(i), nullptr);
    heap[0][3] = uptr(heap[0]) + 8;   // 0 points only into itself
    roots[2] = uptr(heap[1]) + 20;    // 1 is referenced from a root, through an inner address
    heap[1][0] = uptr(heap[2]);       // 2 through 1
    heap[3][5] = uptr(heap[4]);       // 3 and 4 only point at each other: both unreachable
    heap[4][5] = uptr(heap[3]);
    // A block's first scan finds its checksum new: it may still be being filled in.
    EXPECT_EQ(leakdet_scan(), 0u);
    heap[4][6] = 1;
    EXPECT_EQ(leakdet_scan(), 1u);  // 4 changed: scanned as referenced, and 3 with it
    EXPECT_TRUE(reported(0));
    EXPECT_FALSE(reported(3));
    EXPECT_EQ(leakdet_scan(), 2u);
    EXPECT_FALSE(reported(1));
    EXPECT_FALSE(reported(2));
    EXPECT_TRUE(reported(3));
    EXPECT_TRUE(reported(4));
    EXPECT_EQ(leakdet_scan(), 0u);  // reported once
}

TEST_F(leak_test, young_blocks_wait_and_clear_hides_only_what_was_reported) {
    ASSERT_NE(track(0), nullptr);
    leakdet_min_age_ticks = 1000;
    leakdet_scan();
    EXPECT_EQ(leakdet_scan(), 0u);
    tick_count = tick_count + 1000;
    EXPECT_EQ(leakdet_scan(), 1u);
    EXPECT_EQ(command("clear"), 5);
    ASSERT_NE(track(1), nullptr);
    leakdet_scan();
    EXPECT_EQ(leakdet_scan(), 0u);  // the new block is young
    tick_count = tick_count + 1000;
    EXPECT_EQ(leakdet_scan(), 1u);
    EXPECT_TRUE(reported(1));
}

TEST_F(leak_test, black_blocks_are_neither_reported_nor_scanned) {
    ASSERT_NE(track(0), nullptr);
    ASSERT_NE(track(1), nullptr);
    heap[0][0] = uptr(heap[1]);
    heap[1][2] = 7;
    roots[0] = uptr(heap[0]);
    leakdet_paint(uptr(heap[0]), -1);
    leakdet_scan();
    EXPECT_EQ(leakdet_scan(), 1u);
    EXPECT_FALSE(reported(0));
    EXPECT_TRUE(reported(1));
}

// A block with a scan area is scanned there only; the hooks paint and add areas as the
// allocators' callers ask.
TEST_F(leak_test, scan_areas_and_grey_paint_through_the_hooks) {
    for (int i = 0; i < 4; i++) ASSERT_NE(track(i), nullptr);
    roots[0] = uptr(heap[0]);
    heap[0][1] = uptr(heap[1]);   // inside the area
    heap[0][9] = uptr(heap[2]);   // outside it
    leak_detector_scan_area(&heap[0][0], 4 * sizeof(uptr), alloc_kernel);
    std::memcpy(heap[3], "only a physical address names me", 32);
    leak_detector_not_leak(heap[3]);
    leakdet_scan();
    leakdet_scan();
    EXPECT_FALSE(reported(1));
    EXPECT_TRUE(reported(2));
    EXPECT_FALSE(reported(3));
}

TEST_F(leak_test, commands) {
    struct {
        std::string text;
        long result;
    } cases[] = {
        {"stack=off", 9},
        {"scan=10", 7},
        {"scan=0", 6},
        {"scan=junk", -22},
        {"scan=99999999999", -22},  // more ticks than the period can hold
        {"dump=0x10", -22},
        {"nonsense", -22},
        {"scan=" + std::string(58, '0') + "5", 64},  // the 64th byte is not read: 0 seconds
    };
    for (auto& c : cases) EXPECT_EQ(command(c.text), c.result) << c.text;
    EXPECT_FALSE(leakdet_stack_scan);
    EXPECT_EQ(leakdet_scan_period_ticks, 1000u);
    ASSERT_NE(track(0), nullptr);
    char text[32];
    snprintf(text, sizeof text, "dump=%#x", unsigned(uptr(heap[0])));
    EXPECT_EQ(command(text), long(strlen(text)));
    EXPECT_EQ(command("off"), 3);
    EXPECT_EQ(command("scan"), -16);
    leakdet_stack_scan = true;
}

TEST_F(leak_test, a_duplicate_range_disables_the_detector) {
    ASSERT_NE(track(0), nullptr);
    EXPECT_EQ(track(0), nullptr);
    EXPECT_FALSE(leakdet_enabled);
    EXPECT_EQ(track(1), nullptr);
}

TEST_F(leak_test, report_shows_the_block_and_its_bytes) {
    leakdet_object* o = track(0);
    ASSERT_NE(o, nullptr);
    std::memcpy(heap[0], "leaked block!", 13);
    char buffer[1024];
    u32 n = leakdet_object_show(o, buffer, sizeof buffer);
    std::string s(buffer, n);
    EXPECT_NE(s.find("size 64"), std::string::npos) << s;
    EXPECT_NE(s.find("6c 65 61 6b"), std::string::npos) << s;
    EXPECT_NE(s.find("leaked block!"), std::string::npos) << s;
    EXPECT_EQ(leakdet_object_show(o, buffer, 10), 10u);
}

// The report file through its iterator, read in small pieces so that the walk stops and
// starts again between records: the reported leaks, each once, and nothing else.
TEST_F(leak_test, report_file_lists_each_reported_leak_once_across_reads) {
    for (int i = 0; i < 6; i++) ASSERT_NE(track(i), nullptr);
    roots[0] = uptr(heap[1]);
    roots[1] = uptr(heap[4]);
    u32 reported_now = leakdet_scan();
    EXPECT_EQ(reported_now + leakdet_scan(), 4u);
    // The file's buffers are allocations the detector tracks, with their call chains walked
    // on a kernel stack.
    static char piece[4096];
    std::string text;
    int opened = -1;
    run_on_kernel_stack([&] {
        open_file file{};
        opened = leakdet_report_open(nullptr, &file);
        if (opened) return;
        s64 position = 0;
        for (long n; (n = text_read(&file, piece, 97, &position)) > 0;) text.append(piece, size_t(n));
        text_release(nullptr, &file);
    });
    ASSERT_EQ(opened, 0);
    for (int i = 0; i < 6; i++) {
        char line[64];
        snprintf(line, sizeof line, "unreferenced object 0x%08x", u32(uptr(heap[i])));
        size_t at = text.find(line);
        bool leak = i != 1 && i != 4;
        EXPECT_EQ(at != std::string::npos, leak) << i << "\n" << text;
        if (leak) {
            EXPECT_EQ(text.find(line, at + 1), std::string::npos) << i;
        }
    }
}

// A lookup by an address inside a block, where only a start is allowed, warns with the call
// stack and the block it ran into, and finds nothing.
TEST_F(leak_test, inner_lookup_warns_with_the_block_it_ran_into) {
    static std::string logged;
    logged.clear();
    log_set_sink([](const char* t, size_t n) { logged.append(t, n); });
    ASSERT_NE(track(2), nullptr);
    EXPECT_EQ(leakdet_object_find(uptr(heap[2]) + 8, false), nullptr);
    log_set_sink(nullptr);
    EXPECT_NE(logged.find("a lookup inside a tracked block"), std::string::npos) << logged;
    char line[64];
    snprintf(line, sizeof line, "unreferenced object 0x%08x (size 64)", u32(uptr(heap[2])));
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_TRUE(leakdet_warned);
}

// A per-CPU area: each CPU's copy is tracked, never reported, and what a copy points at is
// referenced until the area is freed.
TEST_F(leak_test, per_cpu_copies_keep_what_they_point_at) {
    alignas(16) static uptr copy[2][16];
    std::memset(copy, 0, sizeof copy);
    struct offsets_kept {
        uptr saved[max_cpus];
        offsets_kept() { std::memcpy(saved, percpu_offsets, sizeof saved); }
        ~offsets_kept() { std::memcpy(percpu_offsets, saved, sizeof saved); }
    } kept;
    std::memset(percpu_offsets, 0, sizeof percpu_offsets);
    percpu_offsets[1] = uptr(copy[1]) - uptr(copy[0]);
    for (int i = 2; i < 4; i++) ASSERT_NE(track(i), nullptr);
    std::memcpy(heap[2], "kept", 4);
    std::memcpy(heap[3], "lost", 4);
    run_on_kernel_stack([&] { leak_detector_alloc_percpu(copy[0], sizeof copy[0]); });
    copy[1][3] = uptr(heap[2]);
    leakdet_scan();
    leakdet_scan();
    EXPECT_FALSE(reported(2));
    EXPECT_TRUE(reported(3));
    for (auto& c : copy) {
        leakdet_object* o = leakdet_object_find(uptr(c), false);
        ASSERT_NE(o, nullptr);
        EXPECT_FALSE(o->flags & leakdet_reported);
        leakdet_object_put(o);
    }
    leak_detector_free_percpu(copy[0]);
    EXPECT_EQ(leakdet_object_find(uptr(copy[1]), true), nullptr);
    leakdet_scan();  // its first checksum as a white block
    leakdet_scan();
    EXPECT_TRUE(reported(2));
}

// Blocks handed out before the records exist: the hooks log them, a free crosses out the
// latest entry at its address, and the start turns what stands into objects. A log that ran
// full makes none.
TEST_F(leak_test, the_early_log_becomes_objects_at_start) {
    leakdet_early_begin();
    leakdet_track(heap[0], 16, 1, alloc_kernel);
    leakdet_track(heap[1], 16, 1, alloc_kernel);
    leakdet_untrack(heap[1]);
    leakdet_track(heap[1], 40, 1, alloc_kernel);  // the same address handed out again
    leakdet_track(heap[2], 64, 1, alloc_kernel);
    leakdet_paint_block(heap[2], 0);
    leakdet_track(heap[3], 8, 1, alloc_kernel);
    leakdet_untrack(heap[3]);
    EXPECT_EQ(leakdet_object_find(uptr(heap[0]), false), nullptr);  // not yet
    int replayed = -1;
    run_on_kernel_stack([&] { replayed = leakdet_early_replay(); });  // creation records call chains
    ASSERT_EQ(replayed, 0);
    EXPECT_FALSE(leakdet_early_logging);
    u32 sizes[] = {16, 40, 64, 0};
    for (int i = 0; i < 4; i++) {
        leakdet_object* o = leakdet_object_find(uptr(heap[i]), false);
        EXPECT_EQ(o != nullptr, sizes[i] != 0) << i;
        if (!o) continue;
        EXPECT_EQ(o->size, sizes[i]) << i;
        EXPECT_EQ(o->min_count, i == 2 ? 0 : 1) << i;
        leakdet_object_put(o);
    }
    leakdet_early_begin();
    for (u32 i = 0; i < 7000; i++) leakdet_track(reinterpret_cast<void*>(0x10000000 + 16 * uptr(i)), 16, 1, alloc_kernel);
    EXPECT_EQ(leakdet_early_replay(), -28);
    EXPECT_EQ(leakdet_object_find(0x10000000, true), nullptr);
    run_on_kernel_stack([&] { leakdet_track(heap[4], 16, 1, alloc_kernel); });  // logging ended: tracked at once
    leakdet_object* o = leakdet_object_find(uptr(heap[4]), false);
    EXPECT_NE(o, nullptr);
    if (o) leakdet_object_put(o);
}

TEST_F(leak_test, allocator_blocks_are_tracked_until_freed) {
    run_on_kernel_stack([&] {
        void* small = sized_alloc(100, alloc_kernel);
        void* large = sized_alloc(3 * page_size, alloc_kernel);
        ASSERT_TRUE(small && large);
        for (void* b : {small, large}) {
            leakdet_object* o = leakdet_object_find(uptr(b), false);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->address, uptr(b));
            leakdet_object_put(o);
        }
        leakdet_object* o = leakdet_object_find(uptr(large), false);
        EXPECT_EQ(o->size, 3 * page_size);
        leakdet_object_put(o);
        object_free(small);
        object_free(large);
        EXPECT_EQ(leakdet_object_find(uptr(small), true), nullptr);
        EXPECT_EQ(leakdet_object_find(uptr(large), true), nullptr);
    });
}

TEST(leak_boot, parameter_and_checksum) {
    EXPECT_EQ(leakdet_boot_parameter(nullptr), -22);
    EXPECT_EQ(leakdet_boot_parameter("maybe"), -22);
    EXPECT_EQ(leakdet_boot_parameter("on"), 0);
    EXPECT_TRUE(leakdet_skip_disable);
    // The common CRC-32's check value, in its inverted form.
    EXPECT_EQ(~crc32_le(~0u, "123456789", 9), 0xcbf43926u);
}

}  // namespace
}  // namespace kern
