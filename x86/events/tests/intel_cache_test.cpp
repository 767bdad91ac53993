// Intel cache events through each model's table: the selector programmed, the offcore entries'
// extra selector in the extra register as a raw event with that selector would have it, -2
// for what a model cannot count, -22 for meaningless combinations and bytes out of range.
#include <gtest/gtest.h>

#include "x86/events/tests/intel_fixture.h"

namespace kern {
namespace {

// Opens cache events on a fake Intel register bank and checks what reaches the event-select and
// offcore registers. The class packs cache, operation and result into a selector and opens it with
// a decoy extra selector beside it. One test walks a table of models and combinations, starting
// again for each row, and compares either the error or the programmed registers and the count. The
// other holds a raw event and two cache events open together to see which share an offcore
// register, move to the second or wait.
class intel_cache_test : public intel_test {
protected:
    // One byte each, lowest first: cache(7, 3, 2) is 0x020307, so values out of range can be built
    // as well.
    static constexpr u64 cache(int kind, int op, int result) { return u64(kind) | u64(op) << 8 | u64(result) << 16; }
    pmc_event* open_cache(u64 selector) {
        pmc_attributes a{};
        a.kind = pmc_kind_cache;
        a.record_size = pmc_attr_size;
        a.selector = selector;
        // A raw event's extra selector in the attributes is not the cache event's.
        a.breakpoint_address_or_selector1 = 0xdead;
        return open(a);
    }
};

// haswell serves as the model without cache tables, where even a plain data cache load must give
// -2.
constexpr u8 core = 0x17, atom = 0x1c, nehalem = 0x1a, westmere = 0x2c, sandybridge = 0x2a, haswell = 0x3c;
constexpr u64 caps_of(u8 model) { return model == core || model == atom ? caps_core : caps_nehalem; }

TEST_F(intel_cache_test, cache_events_through_each_models_table) {
    constexpr int l1d = pmc_cache_l1d, l1i = pmc_cache_l1i, ll = pmc_cache_ll, dtlb = pmc_cache_dtlb,
                  itlb = pmc_cache_itlb, bpu = pmc_cache_bpu, node = pmc_cache_node;
    constexpr int rd = pmc_cache_op_read, wr = pmc_cache_op_write, pf = pmc_cache_op_prefetch;
    constexpr int acc = pmc_cache_access, miss = pmc_cache_miss;
    struct {
        const char* name;
        u8 model;
        u64 selector;
        long rc;
        u64 select;  // event and unit mask programmed
        // This needs 64 bits, as 0x3f80400001 is 38 bits long.
        u64 extra;   // the offcore register's value, 0 without one
    } cases[] = {
        {"Core data cache load misses", core, cache(l1d, rd, miss), 0, 0x0140, 0},
        {"Core level-two store misses", core, cache(ll, wr, miss), 0, 0x412a, 0},
        {"Core ITLB misses", core, cache(itlb, rd, miss), 0, 0x1282, 0},
        {"Core prefetch misses: no event", core, cache(l1d, pf, miss), -2, 0, 0},
        {"Core instruction cache writes", core, cache(l1i, wr, acc), -22, 0, 0},
        {"Core node: none", core, cache(node, rd, acc), -2, 0, 0},
        {"Atom data cache loads", atom, cache(l1d, rd, acc), 0, 0x2140, 0},
        {"Atom data cache load misses: no event", atom, cache(l1d, rd, miss), -2, 0, 0},
        {"Atom DTLB store misses", atom, cache(dtlb, wr, miss), 0, 0x0608, 0},
        {"Nehalem data cache prefetch misses", nehalem, cache(l1d, pf, miss), 0, 0x024e, 0},
        {"Nehalem last-level read misses", nehalem, cache(ll, rd, miss), 0, 0x01b7, 0xf001},
        {"Nehalem last-level writes", nehalem, cache(ll, wr, acc), 0, 0x01b7, 0xf702},
        {"Nehalem remote node prefetches", nehalem, cache(node, pf, miss), 0, 0x01b7, 0x3030},
        {"Nehalem branch writes", nehalem, cache(bpu, wr, acc), -22, 0, 0},
        {"Westmere node reads", westmere, cache(node, rd, acc), 0, 0x01b7, 0x7001},
        {"Westmere ITLB misses", westmere, cache(itlb, rd, miss), 0, 0x0185, 0},
        {"Sandy Bridge data cache loads", sandybridge, cache(l1d, rd, acc), 0, 0x81d0, 0},
        {"Sandy Bridge last-level read misses", sandybridge, cache(ll, rd, miss), 0, 0x01b7, 0x3f80400001},
        {"Sandy Bridge last-level prefetches", sandybridge, cache(ll, pf, acc), 0, 0x01b7, 0x101b0},
        {"Sandy Bridge instruction cache reads: not known", sandybridge, cache(l1i, rd, acc), -2, 0, 0},
        {"Sandy Bridge node: not known", sandybridge, cache(node, rd, acc), -2, 0, 0},
        {"Sandy Bridge ITLB prefetches", sandybridge, cache(itlb, pf, acc), -22, 0, 0},
        {"a model without tables", haswell, cache(l1d, rd, acc), -2, 0, 0},
        {"cache 7", sandybridge, cache(7, rd, acc), -22, 0, 0},
        {"operation 3", core, cache(l1d, 3, acc), -22, 0, 0},
        {"result 2", nehalem, cache(ll, rd, 2), -22, 0, 0},
    };
    for (const auto& c : cases) {
        start(c.model, caps_of(c.model));
        pmc_event* e = open_cache(c.selector);
        // An error pointer is turned into its code and a real event into 0, so one comparison
        // covers both. Rows that expect an error end after it, as they have no event to release.
        ASSERT_EQ(is_err(e) ? ptr_err(e) : 0, c.rc) << c.name;
        if (c.rc) continue;
        ASSERT_EQ(e->state, pmc_state_active) << c.name;
        int i = e->hw.index;
        // A fixed counter has no event-select register to compare, so the event must sit on a
        // general one.
        ASSERT_LT(i, 4) << c.name;
        // The low 16 bits hold the event and unit mask: 0x01b7 is event 0xb7 with unit mask 0x01.
        // The bits above, such as the enable bit, are left out of the comparison.
        EXPECT_EQ(bank.base.select[i] & 0xffff, c.select) << c.name;
        if (c.extra) {
            ASSERT_EQ(e->hw.extra_idx, 0) << c.name;
            EXPECT_EQ(e->hw.extra_reg, 0x1a6u) << c.name;
            EXPECT_EQ(bank.offcore[0], c.extra) << c.name;
        } else {
            EXPECT_EQ(e->hw.extra_idx, -1) << c.name;
            // This also catches the decoy: if the 0xdead from open_cache were taken over, it could
            // show up in this register.
            EXPECT_EQ(bank.offcore[0], 0u) << c.name;
        }
        // Counting 7 on the counter found above and reading 7 from the event shows that both mean
        // the same counter.
        bank.base.count(i, 7);
        EXPECT_EQ(event_count_read(e), 7u) << c.name;
        event_kernel_counter_release(e);
    }
}

// A cache event takes the offcore register as the raw event of the same selectors: the same
// value shares it, another value moves to 0x1a7 where the model has it, else waits.
TEST_F(intel_cache_test, offcore_cache_events_share_the_extra_register_as_raw_events_do) {
    constexpr u64 ll_read_miss = cache(pmc_cache_ll, pmc_cache_op_read, pmc_cache_miss),
                  ll_read = cache(pmc_cache_ll, pmc_cache_op_read, pmc_cache_access);
    struct {
        const char* name;
        u8 model;
        u64 extra;  // the raw event's: the last-level read misses' value
        // False where the model has a single offcore register, so that an event with a second
        // value has to wait.
        bool other_runs;
    } cases[] = {
        {"Nehalem", nehalem, 0xf001, false},
        {"Westmere", westmere, 0xf001, true},
        {"Sandy Bridge", sandybridge, 0x3f80400001, true},
    };
    for (const auto& c : cases) {
        start(c.model, caps_nehalem);
        pmc_attributes a = raw(0x01b7);
        a.breakpoint_address_or_selector1 = c.extra;
        pmc_event* by_raw = open(a);
        pmc_event* by_cache = open_cache(ll_read_miss);
        // Reads and read misses need different offcore values, so this event cannot share 0x1a6
        // with the two before it.
        pmc_event* other = open_cache(ll_read);
        // Waiting is no error: the open must succeed on Nehalem too, and the state alone tells
        // that the event is not counting.
        ASSERT_FALSE(is_err(by_raw) || is_err(by_cache) || is_err(other)) << c.name;
        EXPECT_EQ(by_raw->state, pmc_state_active) << c.name;
        EXPECT_EQ(by_cache->state, pmc_state_active) << c.name << ": the raw event's value, one register";
        EXPECT_EQ(bank.offcore[0], c.extra) << c.name;
        EXPECT_EQ(other->state == pmc_state_active, c.other_runs) << c.name;
        if (c.other_runs) {
            EXPECT_EQ(other->hw.extra_reg, 0x1a7u) << c.name;
            // Moving to 0x1a7 changes the event code as well: 0xb7 goes with 0x1a6 and 0xbb with
            // 0x1a7, both under unit mask 0x01.
            EXPECT_EQ(bank.base.select[other->hw.index] & 0xffff, 0x01bbu) << c.name;
            EXPECT_NE(bank.offcore[1], 0u) << c.name;
        } else {
            // An event that waits must leave no value behind in the second register.
            EXPECT_EQ(bank.offcore[1], 0u) << c.name;
        }
        event_kernel_counter_release(other);
        event_kernel_counter_release(by_cache);
        event_kernel_counter_release(by_raw);
    }
}

}  // namespace
}  // namespace kern
