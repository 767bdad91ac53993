// The range trees: insertions, claims, releases and allocations as a table of step lists, each
// judged by the listing of the tree they leave; the memory tree's queries over a boot map; the
// listing's widths and what a reader without the capability sees; and claimants of a held
// shared region, which sleep until its release, also when it comes just as they go to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/boot_memory_map.h"
#include "base/device.h"
#include "base/log.h"
#include "core/kernel/range_tree.h"
#include "core/tests/identity_fixture.h"
#include "sched/core/run_queue.h"
#include "sched/host/host_cpus.h"
#include "sched/waits/wait.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

std::string captured;
void capture(const char* text, size_t len) { captured.append(text, len); }

class range_tree_test : public identity_test {
protected:
    range_record ports{.start = 0, .end = 0xffff, .name = "ports"};
    std::deque<range_record> records;

    void SetUp() override {
        identity_test::SetUp();
        captured.clear();
        log_set_sink(capture);
    }
    void TearDown() override {
        log_set_sink(nullptr);
        range_tree_boot_map_set(nullptr);
        memory_resource_root.child = nullptr;
        strict_memory_device_access = 0;
        identity_test::TearDown();
    }
    range_record* make(u64 start, u64 end, const char* name, u32 flags = 0) {
        records.push_back({.start = start, .end = end, .name = name, .flags = flags});
        return &records.back();
    }
    // The whole listing as one read returns it.
    std::string listing(range_record* root) {
        open_file file{};
        EXPECT_EQ(range_listing_open(&file, root), 0);
        s64 position = 0;
        long n = text_read(&file, reinterpret_cast<char*>(user_good), 65536, &position);
        text_release_private(nullptr, &file);
        return n < 0 ? "error " + std::to_string(n) : std::string(reinterpret_cast<char*>(user_good), size_t(n));
    }
};

range_record* find(range_record* r, const char* name) {
    for (range_record* c = r->child; c; c = c->sibling) {
        if (c->name && !strcmp(c->name, name)) return c;
        if (range_record* d = find(c, name)) return d;
    }
    return nullptr;
}

enum step_kind { request, over, claim, release, allocate };
struct step {
    step_kind kind;
    u64 start, end;         // claim and release: start and count; allocate: size and alignment
    const char* name;
    const char* want;       // "" success, else the conflict's name or "fail"
    const char* parent = nullptr;  // request: a named record instead of the root
    u32 flags = 0;
};
struct tree_case {
    const char* name;
    std::vector<step> steps;
    const char* listing;
    const char* log = "";  // a text the steps must have logged
};

TEST_F(range_tree_test, steps_leave_the_listed_tree) {
    const tree_case cases[] = {
        {"a second claim fails until the first is released",
         {{claim, 0x3f8, 8, "serial", ""}, {claim, 0x3f8, 8, "again", "fail"},
          {release, 0x3f8, 8, nullptr, ""}, {claim, 0x3f8, 8, "again", ""}},
         "03f8-03ff : again\n"},
        {"a claim inside a non-busy record lands under it and is released from the root",
         {{request, 0x1f0, 0x1f7, "channel", ""}, {claim, 0x1f0, 8, "disk", ""}, {claim, 0x1f4, 1, "in", "fail"},
          {release, 0x1f0, 8, nullptr, ""}, {claim, 0x1f0, 4, "half", ""}},
         "01f0-01f7 : channel\n  01f0-01f3 : half\n"},
        {"releasing what was never claimed logs and changes nothing",
         {{claim, 0x60, 1, "kbd", ""}, {release, 0x60, 2, nullptr, ""}, {release, 0x70, 1, nullptr, ""}},
         "0060-0060 : kbd\n", "[0x70-0x70]"},
        {"releasing a claim leaves records inserted inside it in its place",
         {{claim, 0x40, 0x40, "device", ""}, {over, 0x48, 0x4f, "window", ""}, {release, 0x40, 0x40, nullptr, ""}},
         "0048-004f : window\n"},
        {"a record over two adjacent children adopts them",
         {{request, 0x10, 0x1f, "a", ""}, {request, 0x20, 0x2f, "b", ""}, {request, 0x40, 0x4f, "c", ""},
          {over, 0x10, 0x2f, "both", ""}},
         "0010-002f : both\n  0010-001f : a\n  0020-002f : b\n0040-004f : c\n"},
        {"a record covering a child partly gets it back as the conflict",
         {{request, 0x10, 0x1f, "a", ""}, {request, 0x20, 0x2f, "b", ""}, {over, 0x10, 0x27, "part", "b"}},
         "0010-001f : a\n0020-002f : b\n"},
        {"insertion over descends into the record that holds it and keeps an equal one under it",
         {{request, 0x100, 0x1ff, "outer", ""}, {request, 0x100, 0x17f, "low", "", "outer"},
          {over, 0x100, 0x17f, "same", ""}},
         "0100-01ff : outer\n  0100-017f : same\n    0100-017f : low\n"},
        {"allocation takes the first aligned gap after a child at the root's start",
         {{request, 0, 0xfff, "first", ""}, {allocate, 0x1000, 0x1000, "got", ""}},
         "0000-0fff : first\n1000-1fff : got\n"},
        {"allocation in a root its first child fills finds nothing",
         {{request, 0, 0xffff, "all", ""}, {allocate, 0x10, 1, "none", "fail"}},
         "0000-ffff : all\n"},
        {"start after end, an empty or a wrapping range, or one past the parent: nothing linked",
         {{request, 0x20, 0x1f, "backwards", "ports"}, {over, 0x30, 0x10000, "past", "ports"},
          {claim, 0x40, 0, "empty", "fail"}, {claim, 0xfff0, 0x20, "beyond", "fail"},
          {claim, 0xffff, ~0ull, "wraps", "fail"}, {allocate, 0, 1, "zero", "fail"},
          {request, 0x10, 0x1f, "inner", ""}, {request, 0x18, 0x20, "across", "inner"}},
         "0010-001f : inner\n"},
        {"a listing deeper than five levels is indented as five",
         {{request, 0, 0xff, "l0", ""}, {request, 0, 0x7f, "l1", "", "l0"}, {request, 0, 0x3f, "l2", "", "l1"},
          {request, 0, 0x1f, "l3", "", "l2"}, {request, 0, 0xf, "l4", "", "l3"}, {request, 0, 7, "l5", "", "l4"},
          {request, 0, 3, "l6", "", "l5"}},
         "0000-00ff : l0\n  0000-007f : l1\n    0000-003f : l2\n      0000-001f : l3\n"
         "        0000-000f : l4\n          0000-0007 : l5\n          0000-0003 : l6\n"},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.name);
        ports.child = nullptr;
        records.clear();
        captured.clear();
        for (const step& s : c.steps) {
            SCOPED_TRACE(s.name ? s.name : "release");
            std::string got;
            switch (s.kind) {
            case request:
            case over: {
                range_record* parent = s.parent ? find(&ports, s.parent) : &ports;
                ASSERT_NE(parent, nullptr);
                range_record* r = make(s.start, s.end, s.name, s.flags);
                range_record* k = s.kind == request ? range_request(parent, r) : range_insert_locked(parent, r);
                got = k ? k->name : "";
                if (k) {
                    EXPECT_EQ(r->parent, nullptr);
                }
                break;
            }
            case claim:
                got = busy_region_claim(&ports, s.start, s.end, s.name, s.flags) ? "" : "fail";
                break;
            case release:
                busy_region_release(&ports, s.start, s.end);
                break;
            case allocate: {
                range_record* r = make(0, 0, s.name, s.flags);
                got = range_allocate(&ports, r, s.start, 0, 0xffff, s.end, nullptr, nullptr) ? "fail" : "";
                if (!got.empty()) {
                    EXPECT_EQ(r->parent, nullptr);
                }
                break;
            }
            }
            EXPECT_EQ(got, s.want);
        }
        EXPECT_EQ(listing(&ports), c.listing);
        EXPECT_NE(captured.find(c.log), std::string::npos) << captured;
        // Claimed records are the tree's to free.
        while (range_record* r = ports.child ? ports.child : nullptr) {
            while (r->child) r = r->child;
            if (r->flags & range_flag_busy) {
                busy_region_release(r->parent, r->start, r->end - r->start + 1);
            } else {
                range_unlink(r);
            }
        }
    }
}

TEST_F(range_tree_test, moves_and_reallocation_stay_inside_parent_and_siblings) {
    range_record* a = make(0x100, 0x1ff, "a");
    range_record* b = make(0x300, 0x3ff, "b");
    range_record* in = make(0x320, 0x33f, "in");
    ASSERT_EQ(range_request_checked(&ports, a), 0);
    ASSERT_EQ(range_request_checked(&ports, b), 0);
    ASSERT_EQ(range_request_checked(b, in), 0);
    EXPECT_EQ(range_adjust(a, 0x100, 0x201), -ebusy);   // into b
    EXPECT_EQ(range_adjust(b, 0x1ff, 0x100), -ebusy);   // back into a
    EXPECT_EQ(range_adjust(b, 0x330, 0x100), -ebusy);   // leaves its child out
    EXPECT_EQ(range_adjust(b, 0xff00, 0x101), -ebusy);  // past the root
    EXPECT_EQ(range_adjust(a, 0x100, 0), -ebusy);
    EXPECT_EQ(range_adjust(a, 0x80, 0x200), 0);
    EXPECT_EQ(range_adjust(b, 0x280, 0x100), 0);
    EXPECT_EQ(listing(&ports), "0080-027f : a\n0280-037f : b\n  0320-033f : in\n");
    EXPECT_EQ(range_find_child_by_start(&ports, 0x280), b);
    EXPECT_EQ(range_find_child_by_start(&ports, 0x320), nullptr);

    // Moved to the first gap that fits, then grown in place over its own space; b with a
    // child cannot move.
    range_constraint any = {.minimum = 0, .maximum = 0xffff, .alignment = 1, .align = range_alignment_default};
    EXPECT_EQ(range_reallocate(&ports, a, 0x300, &any), 0);
    EXPECT_EQ(listing(&ports), "0280-037f : b\n  0320-033f : in\n0380-067f : a\n");
    EXPECT_EQ(range_reallocate(&ports, a, 0x400, &any), 0);
    EXPECT_EQ(a->start, 0x380u);
    EXPECT_EQ(a->end, 0x77fu);
    EXPECT_EQ(range_allocate(&ports, b, 0x1000, 0, 0xffff, 0x1000, nullptr, nullptr), -ebusy);
    EXPECT_EQ(b->start, 0x280u);
    EXPECT_EQ(range_alignment_of(make(0x2000, 0x2fff, "s", range_flag_size_aligned)), 0x1000u);
    EXPECT_EQ(range_alignment_of(make(0x3000, 0x3fff, "t", range_flag_start_aligned)), 0x3000u);

    range_tree_reset(&ports);
    EXPECT_EQ(ports.child, nullptr);
    EXPECT_EQ(b->child, nullptr);
    EXPECT_EQ(in->parent, nullptr);
    EXPECT_EQ(in->start, 0u);
    EXPECT_EQ(in->end, 0x1fu);
    EXPECT_EQ(range_unlink(b), -einval);
}

// Expansion grows the record over each record it overlaps partly until it fits, adopting what
// it then covers; one that cannot fit inside the root stays out.
TEST_F(range_tree_test, expansion_grows_over_partial_conflicts) {
    ASSERT_EQ(range_request_checked(&ports, make(0x10, 0x1f, "a")), 0);
    ASSERT_EQ(range_request_checked(&ports, make(0x30, 0x3f, "b")), 0);
    range_record* grow = make(0x18, 0x37, "grow");
    range_insert_expand(&ports, grow);
    EXPECT_EQ(listing(&ports), "0010-003f : grow\n  0010-001f : a\n  0030-003f : b\n");
    EXPECT_NE(captured.find("grow expanded to cover a"), std::string::npos);
    range_record* past = make(0xfff0, 0x10000, "past");
    range_insert_expand(&ports, past);
    EXPECT_EQ(past->parent, nullptr);
    range_insert_expand(&ports, grow);   // already linked: nothing happens
    EXPECT_EQ(grow->start, 0x10u);
}

// Frames as the boot map says: RAM, a hole, RAM again; the walk gives whole pages of each.
TEST_F(range_tree_test, ram_walk_mapping_check_and_exclusivity_read_the_memory_tree) {
    boot_memory_map map{};
    map.count = 3;
    map.ranges[0] = {0x1000, 0x5800, firmware_map_usable};   // ends inside a page
    map.ranges[1] = {0x5800, 0x8000, 2};
    map.ranges[2] = {0x8000, 0x10000, firmware_map_usable};
    range_tree_boot_map_set(&map);
    std::vector<std::pair<u32, u32>> calls;
    auto record = [](u32 first, u32 count, void* arg) {
        static_cast<std::vector<std::pair<u32, u32>>*>(arg)->push_back({first, count});
        return 0;
    };
    EXPECT_EQ(ram_range_walk(0, 0x20, &calls, record), 0);
    EXPECT_EQ(calls, (std::vector<std::pair<u32, u32>>{{1, 4}, {8, 8}}));
    EXPECT_EQ(ram_range_walk(0x10, 0x10, &calls, record), -1);
    EXPECT_EQ(ram_range_walk(0, 0, &calls, record), -1);
    EXPECT_EQ(page_frame_is_ram(4), 1);
    EXPECT_EQ(page_frame_is_ram(5), 0);   // half RAM, half reserved
    EXPECT_EQ(page_frame_is_ram(0x10), 0);

    range_record* window = make(0xfed00000, 0xfed00fff, "window");
    ASSERT_EQ(range_insert(&memory_resource_root, window), 0);
    EXPECT_EQ(mapping_sanity_check(0xfed00000, 0x1000), 0);     // within its pages
    EXPECT_EQ(mapping_sanity_check(0xfecff000, 0x2000), -1);    // reaches past them
    EXPECT_NE(captured.find("window"), std::string::npos);
    EXPECT_EQ(mapping_sanity_check(0x1000, 0x10000), 0);        // busy records are left alone

    range_record* held = busy_region_claim(window, 0xfed00800, 0x10, "held", range_flag_exclusive);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(busy_region_is_exclusive(0xfed00000), 0);   // strict access off
    strict_memory_device_access = 1;
    EXPECT_EQ(busy_region_is_exclusive(0xfed00000), 1);
    EXPECT_EQ(busy_region_is_exclusive(0xfed01000), 0);
    EXPECT_EQ(busy_region_is_exclusive(0x2000), 0);
    busy_region_release(&memory_resource_root, 0xfed00800, 0x10);
    EXPECT_EQ(busy_region_is_exclusive(0xfed00000), 0);
}

// Four digits for ports, at least eight for memory, all of them past 4 GB; zeros for a reader
// without the administration capability.
TEST_F(range_tree_test, listing_widths_are_minimums_and_hide_addresses_from_other_readers) {
    range_record* high = make(0x123456789ull, 0x12345ffffull, "high");
    range_record* low = make(0xa0000, 0xbffff, nullptr);
    ASSERT_EQ(range_insert(&memory_resource_root, low), 0);
    ASSERT_EQ(range_insert(&memory_resource_root, high), 0);
    EXPECT_EQ(listing(&memory_resource_root), "000a0000-000bffff : <unnamed>\n123456789-12345ffff : high\n");
    become(1000, 1000, false);
    EXPECT_EQ(listing(&memory_resource_root), "00000000-00000000 : <unnamed>\n00000000-00000000 : high\n");
}

// A device's claims go with it; releasing one by hand drops its entry too.
TEST_F(range_tree_test, managed_regions_are_released_with_their_device) {
    device_record dev;
    device_record_init(&dev, "fake");
    ASSERT_NE(managed_region_request(&dev, &ports, 0x100, 8, "one"), nullptr);
    ASSERT_NE(managed_region_request(&dev, &ports, 0x200, 8, "two"), nullptr);
    EXPECT_EQ(managed_region_request(&dev, &ports, 0x104, 2, "clash"), nullptr);
    managed_region_release(&dev, &ports, 0x100, 8);
    EXPECT_EQ(listing(&ports), "0200-0207 : two\n");
    EXPECT_EQ(busy_region_test_free(&ports, 0x100, 8), 0);
    EXPECT_EQ(busy_region_test_free(&ports, 0x200, 1), -ebusy);
    device_resources_release_all(&dev);
    EXPECT_EQ(ports.child, nullptr);
    EXPECT_TRUE(list_empty(&dev.resources));
}

// CPU 0 holds a shared region; CPU 1 claims it too and must sleep until the release.
struct shared_run {
    range_record* root;
    std::atomic<task_record*> waiter{nullptr};
    std::atomic<bool> held{false}, in_window{false}, released{false}, claimed{false}, rescued{false};
};
shared_run* active_run;

void wait_until_asleep(task_record* t) {
    while (__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) == task_running ||
           __atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE))
        cpu_relax();
}

void run_shared(shared_run* run, bool release_in_window) {
    active_run = run;
    host_cpus_run_each(2, [&](int cpu) {
        if (cpu == 0) {
            ASSERT_NE(busy_region_claim(run->root, 0x500, 0x10, "first", range_flag_shared), nullptr);
            run->held = true;
            while (!run->waiter.load()) cpu_relax();
            if (release_in_window)
                while (!run->in_window.load()) cpu_relax();
            else
                wait_until_asleep(run->waiter.load());
            busy_region_release(run->root, 0x500, 0x10);
            run->released = true;
            // A claimant that missed the wake-up stays asleep: wake it by hand and say so.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!run->claimed.load() && std::chrono::steady_clock::now() < until) cpu_relax();
            if (!run->claimed.load()) {
                run->rescued = true;
                task_wake(run->waiter.load());
            }
            return;
        }
        while (!run->held.load()) cpu_relax();
        run->waiter.store(current_task());
        range_record* r = busy_region_claim(run->root, 0x504, 4, "second", range_flag_shared);
        EXPECT_NE(r, nullptr);
        run->claimed = true;
        if (r) busy_region_release(run->root, 0x504, 4);
    });
    active_run = nullptr;
}

// The claimant really sleeps (its CPU parks) and gets the region once it is released.
TEST_F(range_tree_test, a_shared_claim_sleeps_until_the_holder_releases) {
    shared_run run{.root = &ports};
    run_shared(&run, false);
    EXPECT_TRUE(run.claimed.load());
    EXPECT_FALSE(run.rescued.load());
    EXPECT_GE(host_cpu_parks(1), 1u);
    EXPECT_EQ(ports.child, nullptr);
    EXPECT_FALSE(wait_head_has_waiters(&shared_region_wait_queue));
}

// The release lands after the claimant dropped the lock and before it entered the scheduler:
// its run state was already set, so the wake-up makes it runnable and it is not lost.
TEST_F(range_tree_test, a_release_between_unlock_and_sleep_is_not_missed) {
    shared_run run{.root = &ports};
    busy_region_sleep_hook = [] {
        if (active_run->in_window.exchange(true)) return;
        while (!active_run->released.load()) cpu_relax();
    };
    run_shared(&run, true);
    busy_region_sleep_hook = nullptr;
    EXPECT_TRUE(run.claimed.load());
    EXPECT_FALSE(run.rescued.load()) << "the claimant slept through the release";
    EXPECT_EQ(ports.child, nullptr);
}

}  // namespace
}  // namespace kern
