// Memory-type reservations over a fake node whose RAM is frames 0..0x9e and 256..8000 and
// whose device memory lies at 0xfd000000 (the range registers: write-back by default, one
// uncacheable range over the top 64 MB).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/boot_memory_map.h"
#include "core/kernel/range_tree.h"
#include "memory/space/address_space.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_record.h"
#include "x86/paging/memtype.h"
#include "x86/paging/mtrr.h"

namespace kern {
namespace {

// Checks how memory types are reserved, looked up and freed, then compares the record tree with a
// linear model. Device ranges get records in a global tree, while RAM keeps its type in page
// flags. The fixture sets the globals behind this (boot map, pat_active, range-register shadow,
// tree root) and drains the tree afterwards, so each test starts with no reservation. Early tests
// call the reserve and free functions and use memtype_tree_nth to see whether a record exists; the
// last drives the tree directly with records of its own.
constexpr u64 dev = 0xfd000000ull;
constexpr u64 ram_end = u64(fake_frame_limit) << 12;
// Matches no memory type, so an out variable preset to it shows whether a call wrote a result.
constexpr u32 none = 0xffffffffu;

class memtype_test : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        memtype_tree_root = KERN_RBTREE_ROOT;  // records of earlier nodes are gone with them
        map = {};
        map.count = 2;
        map.ranges[0] = {0, 0x9f000, firmware_map_usable};
        map.ranges[1] = {0x100000, ram_end, firmware_map_usable};
        range_tree_boot_map_set(&map);
        pat_active = 1;
        mtrr_shadow_state = {};
        mtrr_shadow_state.enabled = 2;
        mtrr_shadow_state.def_type = mtrr_write_back;
        // Base and mask halves, low word first: mask 0xfc000000 covers 0xfc000000..0xffffffff,
        // which includes dev, and bit 0x800 marks the range valid.
        mtrr_shadow_state.var_ranges[0] = {0xfc000000 | mtrr_uncacheable, 0, 0xfc000800, 0};
        mtrr_var_count = 1;
        mtrr_shadow_state_set = 1;
    }
    void TearDown() override {
        // Index 0 is fetched afresh each time because the erase shifts the rest. The records must
        // go back before the base class tears the slab down.
        while (memtype_record* r = memtype_tree_nth(0)) {
            memtype_tree_erase(r->start, r->end);
            object_free(r);
        }
        range_tree_boot_map_set(nullptr);
        pat_active = 1;
        mtrr_shadow_state_set = 0;
        fake_slab_test::TearDown();
    }
    // A member, not a local of SetUp, because its address stays registered until TearDown
    // withdraws it.
    boot_memory_map map;
};

TEST_F(memtype_test, reservations_and_their_conflicts) {
    struct step {
        u64 start, end;
        u32 type;
        bool with_out;
        int result;
        // Compared only when with_out is set. A failed call is expected to fill it too, either
        // with the type asked for or with the one already there.
        u32 out;
    };
    struct scenario {
        const char* name;
        std::vector<step> steps;
    };
    // An out pointer lets a request take the type already present; null makes any difference a
    // conflict (-16). Even with an out pointer, dev+0x1000..dev+0x3000 fails in the third
    // scenario: it touches uncached-minus below dev+0x2000 and write-combining above, so no single
    // type fits.
    const scenario cases[] = {
        {"write-back on uncacheable device memory", {{dev, dev + 0x1000, memtype_write_back, true, 0, memtype_uncached_minus}}},
        {"same range, second type given the first",
         {{dev, dev + 0x4000, memtype_uncached_minus, true, 0, memtype_uncached_minus},
          {dev, dev + 0x4000, memtype_write_combining, true, 0, memtype_uncached_minus},
          {dev, dev + 0x4000, memtype_write_combining, false, -16, none}}},
        {"overlapping two different types",
         {{dev, dev + 0x2000, memtype_uncached_minus, true, 0, memtype_uncached_minus},
          {dev + 0x2000, dev + 0x4000, memtype_write_combining, true, 0, memtype_write_combining},
          {dev + 0x1000, dev + 0x3000, memtype_uncached_minus, true, -16, memtype_uncached_minus},
          {dev + 0x1000, dev + 0x3000, memtype_write_combining, false, -16, none}}},
        {"half RAM, half device", {{ram_end - 0x1000, ram_end + 0x1000, memtype_uncached_minus, true, -22, memtype_uncached_minus}}},
        {"uncached on RAM is uncached-minus, then typed RAM refuses",
         {{0x200000, 0x202000, memtype_uncached, true, 0, memtype_uncached_minus},
          {0x201000, 0x203000, memtype_write_combining, true, -16, memtype_uncached_minus}}},
        {"legacy window is untracked", {{0xa0000, 0xc0000, memtype_uncached, true, 0, memtype_write_back}}},
    };
    for (const scenario& c : cases) {
        SCOPED_TRACE(c.name);
        for (const step& s : c.steps) {
            u32 out = none;
            EXPECT_EQ(memtype_reserve(s.start, s.end, s.type, s.with_out ? &out : nullptr), s.result);
            if (s.with_out) {
                EXPECT_EQ(out, s.out);
            }
        }
        // Steps within a scenario build on each other, but scenarios must not. The closing SetUp
        // also leaves a live fixture for the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(memtype_test, ram_pages_carry_their_type_and_low_memory_is_device) {
    u32 out;
    ASSERT_EQ(memtype_reserve(0x300000, 0x302000, memtype_write_combining, &out), 0);
    EXPECT_EQ(pfn_to_page(0x300)->flags & page_memtype_mask, page_flag(pg_memtype_low));
    EXPECT_EQ(memtype_lookup(0x301000), memtype_write_combining);
    // RAM reservations leave no tree record; the page flags alone hold the type.
    EXPECT_EQ(memtype_tree_nth(0), nullptr);
    EXPECT_EQ(memtype_free(0x300000, 0x302000), 0);
    // Cleared type bits read back as write-back, so freeing needs no other mark.
    EXPECT_EQ(pfn_to_page(0x301)->flags & page_memtype_mask, 0u);
    EXPECT_EQ(memtype_lookup(0x301000), memtype_write_back);
    // The first megabyte is device memory even where the map calls it RAM.
    EXPECT_EQ(range_ram_state(0x1000, 0x3000), 0);
    ASSERT_EQ(memtype_reserve(0x1000, 0x3000, memtype_write_combining, nullptr), 0);
    ASSERT_NE(memtype_tree_nth(0), nullptr);
    EXPECT_EQ(memtype_lookup(0x2000), memtype_write_combining);
    // Frame 1 has a page record, but its flags stay untouched: this reservation lives in the tree.
    EXPECT_EQ(pfn_to_page(1)->flags & page_memtype_mask, 0u);
    EXPECT_EQ(memtype_lookup(dev), memtype_uncached_minus);  // nothing reserved there
}

TEST_F(memtype_test, freeing_needs_the_exact_reservation) {
    EXPECT_EQ(memtype_free(dev, dev + 0x1000), -22);
    ASSERT_EQ(memtype_reserve(dev, dev + 0x2000, memtype_uncached_minus, nullptr), 0);
    // Sharing only the start, or on the next line only the end, is not enough: a reservation
    // cannot be freed in part.
    EXPECT_EQ(memtype_free(dev, dev + 0x1000), -22);
    EXPECT_EQ(memtype_free(dev + 0x1000, dev + 0x2000), -22);
    EXPECT_EQ(memtype_free(dev, dev + 0x2000), 0);
    EXPECT_EQ(memtype_free(dev, dev + 0x2000), -22);
    EXPECT_EQ(memtype_reserve(dev + 0x1000, dev, memtype_uncached_minus, nullptr), -22);
}

TEST_F(memtype_test, without_the_attribute_table_nothing_is_recorded) {
    pat_active = 0;
    u32 out = none;
    EXPECT_EQ(memtype_reserve(dev, dev + 0x1000, memtype_write_combining, &out), 0);
    // The caller still gets a usable answer: write-combining is downgraded to uncached-minus and
    // the call succeeds.
    EXPECT_EQ(out, memtype_uncached_minus);
    EXPECT_EQ(memtype_reserve(0x300000, 0x301000, memtype_write_combining, &out), 0);
    EXPECT_EQ(memtype_tree_nth(0), nullptr);
    EXPECT_EQ(pfn_to_page(0x300)->flags & page_memtype_mask, 0u);
}

TEST_F(memtype_test, device_io_reservations) {
    u64 prot = 0;
    ASSERT_EQ(io_mapping_reserve_wc(dev, 0x1000, &prot), 0);
    EXPECT_EQ(prot, 0x163 | memtype_write_combining | (u64(1) << 63));
    u32 t = memtype_uncached_minus;
    // A write-combining range cannot be had as uncached-minus for a strict device mapping.
    EXPECT_EQ(memtype_reserve_for_io(dev, dev + 0x1000, &t), 0);
    // t goes in as the wanted type and comes back as the granted one, so a caller has to map with
    // the returned value.
    EXPECT_EQ(t, memtype_write_combining);
    // The range is held twice by now, and the tree empties only after both holders let go.
    memtype_free_for_io(dev, dev + 0x1000);
    io_mapping_release(dev, 0x1000);
    EXPECT_EQ(memtype_tree_nth(0), nullptr);
}

// User mappings of raw frames: a remapping region reserves its frames (non-strictly: it
// takes the type already there), its removal releases them; a single inserted frame takes
// the frame's type; RAM keeps the type its pages carry.
TEST_F(memtype_test, raw_frame_regions_track_their_types) {
    ASSERT_EQ(memtype_reserve(dev, dev + 0x2000, memtype_write_combining, nullptr), 0);
    region_record r = {};
    r.start = 0x10000000;
    r.end = 0x10002000;
    r.flags = rf_frame_remap | rf_raw_frames;
    r.page_offset = u32(dev >> 12);
    u64 prot = 0x67 | memtype_uncached_minus;
    // Frame 0 is passed, yet the new record starts at dev: for a whole region the frame comes from
    // page_offset, 0xfd000000 >> 12 = 0xfd000.
    EXPECT_EQ(memtype_track_pfn_map(&r, &prot, 0, 0x2000), 0);
    EXPECT_EQ(prot & memtype_mask, memtype_write_combining);
    EXPECT_EQ(memtype_tree_nth(1)->start, dev);
    memtype_untrack_pfn(&r);
    EXPECT_EQ(memtype_tree_nth(1), nullptr);
    EXPECT_EQ(memtype_track_pfn_copy(&r), -22) << "no walker finds the first page";
    region_record single = {};
    single.protection = 0x67;
    // The untrack dropped just one of two equal records, so the first reservation still makes this
    // frame write-combining.
    EXPECT_EQ(memtype_track_pfn_map(&single, &prot, u32(dev >> 12), 0x1000), 0);
    EXPECT_EQ(prot, 0x67 | memtype_write_combining);
    u64 ram_prot = 0x67 | memtype_write_combining;
    EXPECT_EQ(memtype_reserve_pfn_range(0x400000, 0x1000, &ram_prot, true), 0);
    EXPECT_EQ(ram_prot & memtype_mask, memtype_write_back);
}

// The tree against a plain list: random inserts (with an out pointer, so only reservations
// of mixed types conflict) and exact frees, checking the result, the lowest overlap and
// every subtree end.
u64 check_subtree(rbtree_node* n) {
    // Ends are at least 1, so 0 for an empty subtree never wins the maximum. The value is rebuilt
    // from the leaves up, not read from stored fields: [5,9) over a child [2,14) must store 14.
    if (!n) return 0;
    auto* r = rbtree_entry(n, memtype_record, node);
    u64 e = r->end, l = check_subtree(n->left), g = check_subtree(n->right);
    if (l > e) e = l;
    if (g > e) e = g;
    EXPECT_EQ(r->subtree_end, e);
    return e;
}

TEST_F(memtype_test, tree_matches_a_brute_force_list) {
    // The fixed seed repeats the same sequence on each run. Starts of 0..199 with lengths of 1..12
    // crowd the space, so overlaps and equal bounds are frequent.
    std::mt19937 rng(7);
    std::vector<memtype_record*> list;
    for (int i = 0; i < 3000; i++) {
        u64 s = rng() % 200, len = 1 + rng() % 12;
        if (rng() % 3 != 0 || list.empty()) {
            auto* rec = new memtype_record{s, s + len, 0, (rng() % 2) ? memtype_write_combining : memtype_uncached_minus, {}};
            bool same = true;
            int overlapping = 0;
            u32 first_type = none;
            const memtype_record* lowest = nullptr;
            // Bounds are half-open: [10,14) and [14,18) do not overlap. The new record's own type
            // plays no part in same, since the insert below passes an out pointer.
            for (auto* r : list)
                if (r->start < rec->end && r->end > rec->start) {
                    overlapping++;
                    if (first_type == none) first_type = r->type;
                    same = same && r->type == first_type;
                    if (!lowest || r->start < lowest->start) lowest = r;
                }
            // Has to run before the insert, or the search could find rec itself.
            memtype_record* found = memtype_tree_lowest_overlap(rec->start, rec->end);
            EXPECT_EQ(found == nullptr, lowest == nullptr);
            if (found && lowest) {
                // Starts are compared, not pointers, because several records may share the lowest
                // start.
                EXPECT_EQ(found->start, lowest->start);
            }
            u32 out = none;
            int r = memtype_check_insert(rec, &out);
            EXPECT_EQ(r, same ? 0 : -16);
            if (r == 0) {
                if (overlapping) {
                    EXPECT_EQ(out, first_type);
                }
                // List and tree now share this object, so a type changed by the insert is seen by
                // later rounds. A refused record was never linked and is deleted at once.
                list.push_back(rec);
            } else {
                delete rec;
            }
        } else {
            size_t k = rng() % list.size();
            memtype_record* victim = list[k];
            // No end exceeds 199 + 12 = 211, so an end raised by 1000 matches nothing and the tree
            // must stay as it was.
            EXPECT_EQ(memtype_tree_erase(victim->start, victim->end + 1000), nullptr);
            memtype_record* got = memtype_tree_erase(victim->start, victim->end);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->start, victim->start);
            EXPECT_EQ(got->end, victim->end);
            // Equal bounds may match another record of the list: drop the one removed.
            for (size_t j = 0; j < list.size(); j++)
                if (list[j] == got) {
                    list.erase(list.begin() + long(j));
                    break;
                }
            // Frees the record that was unlinked, which need not be victim; deleting victim could
            // leave a freed node in the tree.
            delete got;
        }
        check_subtree(memtype_tree_root.node);
        u64 prev = 0, n = 0;
        // The walk ends at the first null, leaving n as the record count to compare with the list.
        for (memtype_record* r; (r = memtype_tree_nth(n)); n++) {
            EXPECT_LE(prev, r->start);
            prev = r->start;
        }
        ASSERT_EQ(n, list.size());
    }
    // The tree is emptied before anything is deleted, since an erase may unlink a twin with equal
    // bounds instead of r. It must also be empty before TearDown, which hands leftovers to
    // object_free, while these came from new.
    for (auto* r : list) {
        ASSERT_EQ(memtype_tree_erase(r->start, r->end) != nullptr, true);
    }
    for (auto* r : list) delete r;
    list.clear();
}

}  // namespace
}  // namespace kern
