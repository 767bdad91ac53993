// The region set: random map, unmap, advice and break runs against a plain per-page model,
// with every invariant checked after each step; lookup edge cases; placement.
#include <random>

#include "memory/space/mlock.h"
#include "memory/tests/address_space_fixture.h"

namespace kern {
namespace {

using region_test = address_space_test;

constexpr uptr base = 0x10000000;
constexpr u32 window = 64;

// The flags the model expects at each page: 0 unmapped.
struct model {
    u32 flags[window] = {};
    void set(u32 first, u32 count, u32 f) {
        for (u32 i = first; i < first + count && i < window; i++) flags[i] = f;
    }
};

u32 visible(u32 flags) { return flags & (rf_read | rf_write | rf_exec | rf_dont_dump); }

TEST_F(region_test, random_runs_keep_every_invariant_and_match_a_plain_model) {
    std::mt19937 rng(12345);
    model m;
    const u32 prots[] = {rf_read, rf_read | rf_write, rf_read | rf_exec};
    for (int step = 0; step < 3000; step++) {
        u32 first = rng() % window;
        u32 count = 1 + rng() % 8;
        if (first + count > window) count = window - first;
        uptr a = base + uptr(first) * user_page;
        switch (rng() % 4) {
        case 0: {
            u32 p = prots[rng() % 3];
            ASSERT_EQ(region_map_core(space, nullptr, a, count * user_page, p, map_private | map_anonymous | map_fixed, 0),
                      long(a));
            m.set(first, count, p);
            break;
        }
        case 1:
            ASSERT_EQ(region_unmap(space, a, count * user_page), 0);
            m.set(first, count, 0);
            break;
        case 2: {
            // Dump advice changes flags, splitting and merging; a hole gives -12 but the mapped
            // parts still change.
            bool on = rng() % 2;
            bool hole = false;
            for (u32 i = first; i < first + count; i++) hole |= m.flags[i] == 0;
            ASSERT_EQ(advice_core(space, a, count * user_page, on ? 16 : 17), hole ? -enomem : 0);
            for (u32 i = first; i < first + count; i++)
                if (m.flags[i]) m.flags[i] = on ? (m.flags[i] | rf_dont_dump) : (m.flags[i] & ~rf_dont_dump);
            break;
        }
        case 3: {
            // A break-style extension: only into a free range.
            bool free = true;
            for (u32 i = first; i < first + count; i++) free &= m.flags[i] == 0;
            if (!free) break;
            ASSERT_EQ(break_core(space, a, count * user_page), long(a));
            m.set(first, count, rf_read | rf_write);
            break;
        }
        }
        const char* broken = region_invariants_check(space);
        ASSERT_EQ(broken, nullptr) << broken << " at step " << step;
        for (u32 i = 0; i < window; i++) {
            uptr p = base + uptr(i) * user_page;
            region_record* r = region_find(space, p);
            u32 got = (r && r->start <= p) ? visible(r->flags) : 0;
            ASSERT_EQ(got, visible(m.flags[i])) << "page " << i << " step " << step;
        }
    }
}

TEST_F(region_test, neighbours_with_equal_flags_merge_and_a_different_access_bit_does_not) {
    map_anon(base, user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed);
    map_anon(base + 2 * user_page, user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed);
    EXPECT_EQ(space->region_count, 2);
    map_anon(base + user_page, user_page, rf_read | rf_write, map_private | map_anonymous | map_fixed);
    EXPECT_EQ(space->region_count, 1);
    map_anon(base + 3 * user_page, user_page, rf_read, map_private | map_anonymous | map_fixed);
    EXPECT_EQ(space->region_count, 2);
    EXPECT_EQ(region_invariants_check(space), nullptr);
}

TEST_F(region_test, find_below_the_first_returns_it_and_above_the_last_keeps_the_cache) {
    map_anon(base, user_page, rf_read, map_private | map_anonymous | map_fixed);
    region_record* r = region_find(space, 0x1000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, base);
    EXPECT_EQ(region_find(space, base + user_page), nullptr);
    EXPECT_EQ(space->find_cache, r);
    region_record* prev = nullptr;
    EXPECT_EQ(region_find_with_prev(space, base + user_page, &prev), nullptr);
    EXPECT_EQ(prev, r);
}

TEST_F(region_test, unmapping_the_middle_splits_and_the_region_limit_refuses) {
    map_anon(base, 4 * user_page, rf_read, map_private | map_anonymous | map_fixed);
    s32 saved = region_count_limit;
    region_count_limit = 1;
    EXPECT_EQ(region_unmap(space, base + user_page, user_page), -enomem);
    region_count_limit = saved;
    EXPECT_EQ(region_unmap(space, base + user_page, user_page), 0);
    EXPECT_EQ(space->region_count, 2);
    EXPECT_EQ(region_unmap(space, 0x20000000, user_page), 0);
    EXPECT_EQ(region_unmap(space, base + 1, user_page), -einval);
    EXPECT_EQ(region_invariants_check(space), nullptr);
}

TEST_F(region_test, map_arguments_are_checked_before_anything_changes) {
    struct {
        uptr address;
        u32 length;
        u32 flags;
        long expect;
    } cases[] = {
        {base, 0, map_private | map_anonymous, -einval},
        {base, user_page, 3 | map_anonymous, -einval},
        {base, 0xfffff001u, map_private | map_anonymous, -enomem},
        {0xbffff000u, 2 * user_page, map_private | map_anonymous | map_fixed, -enomem},
    };
    for (auto& c : cases) {
        EXPECT_EQ(region_map_core(space, nullptr, c.address, c.length, rf_read, c.flags, 0), c.expect);
        EXPECT_EQ(space->region_count, 0);
    }
}

TEST_F(region_test, bottom_up_placement_uses_the_hint_and_the_hole) {
    constexpr uptr b = mmap_legacy_base;
    map_anon(b, 0x100000, rf_read, map_private | map_anonymous | map_fixed);
    map_anon(b + 0x200000, 0x100000, rf_read, map_private | map_anonymous | map_fixed);
    space->cached_hole_size = 0;
    space->free_area_hint = b;
    EXPECT_EQ(unmapped_area_bottom_up(space, nullptr, 0, 0x100000, 0, 0), long(b + 0x100000));
    EXPECT_EQ(space->free_area_hint, b + 0x200000);
    // A hint below the lowest address a hint may give is raised to it.
    long a = region_map_core(space, nullptr, 0x1000, user_page, rf_read, map_private | map_anonymous, 0);
    EXPECT_EQ(a, long(mmap_min_address));
}

TEST_F(region_test, top_down_placement_goes_below_and_falls_back_to_bottom_up) {
    constexpr uptr m = 0xb0000000;
    space->mmap_base = m;
    space->free_area_hint = m;
    space->cached_hole_size = 0;
    space->placement = unmapped_area_top_down;
    space->unmap_hint = unmapped_area_hint_top_down;
    map_anon(m - 0x100000, 0x100000, rf_read, map_private | map_anonymous | map_fixed);
    EXPECT_EQ(unmapped_area_top_down(space, nullptr, 0, 0x100000, 0, 0), long(m - 0x200000));
    EXPECT_EQ(space->free_area_hint, m - 0x200000);
    // Nothing fits below a tiny base: bottom-up from the legacy base, hint back at the base.
    space->mmap_base = 0x3000;
    space->free_area_hint = 0x3000;
    EXPECT_EQ(unmapped_area_top_down(space, nullptr, 0, 0x10000, 0, 0), long(mmap_legacy_base));
    EXPECT_EQ(space->free_area_hint, 0x3000u);
}

TEST_F(region_test, break_grows_into_free_space_only) {
    space->break_start = space->break_end = base;
    EXPECT_EQ(break_core(space, base, 2 * user_page), long(base));
    map_anon(base + 3 * user_page, user_page, rf_read, map_private | map_anonymous | map_fixed);
    EXPECT_EQ(region_invariants_check(space), nullptr);
    region_record* r = region_find(space, base);
    EXPECT_EQ(r->end, base + 2 * user_page);
    EXPECT_TRUE(r->flags & rf_accounted);
}

}  // namespace
}  // namespace kern
