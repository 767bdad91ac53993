// The AMD L3 files against a fake northbridge: the register sequence of a slot write, the
// index range, both kinds of -17, the capability, and the subcache mask through the link
// function's partition register.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cache_info.h"
#include "x86/cpu/cache_l3.h"

namespace kern {
namespace {

// Stands in for a northbridge by answering its four register callbacks from two maps. Each
// callback gets only the record, and finds its maps through nb.hw, which points back at this
// object; a copy would still point at the original, so the fixture holds it in place. A register
// not yet set reads 0. Only writes to the misc function are logged in order; the link function
// keeps just its last value.
struct fake_bridge {
    std::map<u32, u32> misc, link;
    std::vector<std::pair<u32, u32>> misc_writes;
    amd_northbridge_record nb{};
    fake_bridge() {
        nb.misc_read = [](const amd_northbridge_record* n, u32 r) { return self(n)->misc[r]; };
        nb.misc_write = [](const amd_northbridge_record* n, u32 r, u32 v) {
            self(n)->misc[r] = v;
            self(n)->misc_writes.push_back({r, v});
        };
        nb.link_read = [](const amd_northbridge_record* n, u32 r) { return self(n)->link[r]; };
        nb.link_write = [](const amd_northbridge_record* n, u32 r, u32 v) { self(n)->link[r] = v; };
        nb.l3_indices = 1023;  // 1024 indices
        nb.subcaches[0] = nb.subcaches[1] = 1;  // two of four subcaches exist
        nb.hw = this;
    }
    static fake_bridge* self(const amd_northbridge_record* n) { return static_cast<fake_bridge*>(n->hw); }
};

class cache_l3_test : public ::testing::Test {
protected:
    fake_bridge bridge;
    cache_leaf_record leaf{.ax = 0x63, .bx = 0, .cx = 0, .size = 0, .northbridge = nullptr, .shared_cpus = 0x6};
    task_record task{};
    credentials plain{};  // root's, less administration
    // The store functions check the capability of the running task, so a task is installed on this
    // CPU, and a test changes its rights by pointing active_credentials at plain.
    void SetUp() override {
        leaf.northbridge = &bridge.nb;
        amd_northbridge_flags = amd_nb_l3_index_disable | amd_nb_l3_partitioning;
        amd_node_bridges = &bridge.nb;
        task.stack = current_thread();
        task.real_credentials = task.active_credentials = &initial_credentials;
        plain = initial_credentials;
        plain.cap_effective.word[0] &= ~(1u << capability_sys_admin);
        this_cpu(running_task) = &task;
    }
    void TearDown() override {
        amd_northbridge_flags = 0;
        // The pointer leads into the fixture and was never allocated, so it is cleared, not freed,
        // before the fixture goes away.
        amd_node_bridges = nullptr;
        this_cpu(running_task) = nullptr;
    }
    // An error comes back as its number in text, so "-22" can be compared like any file content.
    std::string show(const char* attr, int cpu = 1) {
        char page[4096] = {};
        long n = cache_leaf_show_cpu(&leaf, attr, page, cpu);
        return n < 0 ? std::to_string(n) : std::string(page, size_t(n));
    }
    // A successful store returns the length of the text, newline included: 3 for "37\n".
    long put(const char* attr, const char* text, int cpu = 1) {
        return cache_leaf_store(&leaf, attr, text, strlen(text), cpu);
    }
};

TEST_F(cache_l3_test, a_slot_write_disables_the_index_in_each_subcache_then_applies_it) {
    EXPECT_EQ(show("cache_disable_0"), "FREE\n");
    ASSERT_EQ(put("cache_disable_0", "37\n"), 3);
    // Each existing subcache gets two writes, first without bit 31 and then with it, and its
    // number sits at bit 20. Subcaches 2 and 3 have a zero count and are skipped, which leaves
    // four writes.
    std::vector<std::pair<u32, u32>> want = {{0x1bc, 37 | 0x40000000},
                                             {0x1bc, 37 | 0x40000000 | 0x80000000},
                                             {0x1bc, 37 | 0x40000000 | (1 << 20)},
                                             {0x1bc, 37 | 0x40000000 | (1 << 20) | 0x80000000}};
    EXPECT_EQ(bridge.misc_writes, want);
    // The register now holds subcache 1's word, so reading the slot must drop bit 20 and the top
    // bits to give 37 again.
    EXPECT_EQ(show("cache_disable_0"), "37\n");
    EXPECT_EQ(show("cache_disable_1"), "FREE\n");
}

TEST_F(cache_l3_test, bad_and_conflicting_writes_change_nothing) {
    EXPECT_EQ(put("cache_disable_0", "1024"), -22) << "past the highest index";
    EXPECT_EQ(put("cache_disable_0", "abc"), -22);
    EXPECT_EQ(put("cache_disable_0", "-1"), -22);
    // Checked before the first valid store, which does write registers.
    EXPECT_TRUE(bridge.misc_writes.empty());
    ASSERT_EQ(put("cache_disable_0", "1023"), 4);
    EXPECT_EQ(put("cache_disable_1", "1023"), -17) << "the other slot disables it";
    EXPECT_EQ(put("cache_disable_0", "1023"), -17) << "the slot is in use, even for the same index";
    EXPECT_EQ(put("cache_disable_0", "5"), -17);
    // The refused 1023 left slot 1 free, so another index still goes in.
    EXPECT_EQ(put("cache_disable_1", "5"), 1);
    EXPECT_EQ(show("cache_disable_1"), "5\n");
}

TEST_F(cache_l3_test, without_the_capability_or_the_feature_writes_are_refused) {
    task.active_credentials = &plain;
    EXPECT_EQ(put("cache_disable_0", "3"), -1);
    EXPECT_EQ(put("subcaches", "3"), -1);
    task.active_credentials = &initial_credentials;
    amd_northbridge_flags = 0;
    EXPECT_EQ(put("cache_disable_0", "3"), -22);
    EXPECT_EQ(put("subcaches", "3"), -22);
    EXPECT_EQ(show("cache_disable_0"), "-22");
    EXPECT_EQ(show("subcaches"), "-22");
    // The flags are switched back on below, so the missing northbridge is the only reason left for
    // the refusal.
    leaf.northbridge = nullptr;
    amd_northbridge_flags = amd_nb_l3_index_disable | amd_nb_l3_partitioning;
    EXPECT_EQ(put("cache_disable_1", "3"), -22);
    EXPECT_TRUE(bridge.misc_writes.empty());
}

TEST_F(cache_l3_test, the_subcache_mask_is_the_compute_units_nibble) {
    // Puts CPU 1 in unit 1, whose mask is bits 4-7 of the partition register.
    amd_compute_unit_id[1] = 1;
    bridge.link[0x1d4] = 0xff;  // reset: both units fill every subcache
    bridge.misc[0x1b8] = 0x180000 | 0x7;
    EXPECT_EQ(show("subcaches"), "f\n");
    ASSERT_EQ(put("subcaches", "3\n"), 2);
    // Mask 3 moves to unit 1's nibble as 0x30, and bits 26-29 are set for every unit but this one:
    // 0xf ^ 0x2 = 0xd, so the word is 0x34000030. The fake stores it whole, so unit 0's nibble now
    // reads 0.
    EXPECT_EQ(bridge.link[0x1d4], (0x3u << 4) | ((0xfu ^ 0x2) << 26));
    EXPECT_EQ(bridge.misc[0x1b8], 0x7u) << "partitioned: the BAN bits are cleared";
    EXPECT_EQ(show("subcaches"), "3\n");
    // The text is read as hexadecimal: 0x10 needs a fifth bit, whereas decimal 10 would fit in
    // four.
    EXPECT_EQ(put("subcaches", "10"), -22) << "more than four subcaches";
    EXPECT_EQ(put("subcaches", "zz"), -22);
    // TearDown does not reset this global, so the test does.
    amd_compute_unit_id[1] = 0;
}

}  // namespace
}  // namespace kern
