// The generic counter scheduler as a table: constraints, previous counters, the expected
// assignment. Masks that overlap without nesting need the saved states to find a fit.
#include <gtest/gtest.h>

#include "x86/events/pmu.h"

namespace kern {
namespace {

// Each row is loaded into a unit with four general counters and handed to pmu_events_schedule,
// first with an array to fill and, if that succeeds, again with none. by_config stands in for the
// constraint lookup, so hw.config is just an event's position in its row. The constraints live in
// one array shared by all rows, whose first n entries are rewritten before scheduling.
constexpr int max_case_events = 6;

struct sched_case {
    const char* name;
    int fixed;
    int n;
    u64 masks[max_case_events];
    int overlap[max_case_events];
    int previous[max_case_events];  // -1 none
    int rc;
    // Compared only when rc is 0, so failing rows leave it empty.
    int assign[max_case_events];
};

pmc_constraint case_constraints[max_case_events];
pmc_constraint* by_config(pmc_cpu_hw*, pmc_event* e) { return &case_constraints[e->hw.config]; }

constexpr u64 fixed0 = pmu_bit(pmu_fixed_base);

// With masks 0x3, 0x6, 0x3, putting events 0 and 1 on counters 0 and 1 leaves event 2 nothing;
// moving event 1 to counter 2 frees counter 1, hence {0, 2, 1}. In the fixed rows, 32 is the
// counter behind fixed0.
const sched_case cases[] = {
    {"the narrowest goes first", 0, 2, {0x3, 0x1}, {}, {-1, -1}, 0, {1, 0}},
    {"backtracking past a greedy choice", 0, 3, {0x3, 0x6, 0x3}, {1, 1, 1}, {-1, -1, -1}, 0, {0, 2, 1}},
    {"no overlap mark, no second try", 0, 3, {0x3, 0x6, 0x3}, {}, {-1, -1, -1}, -22, {}},
    {"more events than counters", 0, 5, {0xf, 0xf, 0xf, 0xf, 0xf}, {}, {-1, -1, -1, -1, -1}, -22, {}},
    {"an empty constraint never fits", 0, 2, {0xf, 0}, {}, {-1, -1}, -22, {}},
    {"events keep their counters", 0, 2, {0xf, 0xf}, {}, {3, 2}, 0, {3, 2}},
    {"a taken previous counter reassigns all", 0, 2, {0xf, 0xf}, {}, {1, 1}, 0, {0, 1}},
    {"a previous counter the constraint forbids", 0, 1, {0x2}, {}, {0}, 0, {1}},
    {"a fixed counter is preferred", 3, 2, {0xf | fixed0, 0xf}, {}, {-1, -1}, 0, {32, 0}},
    {"the second for one fixed counter takes a general one", 3, 2, {0xf | fixed0, 0xf | fixed0}, {}, {-1, -1}, 0,
     {32, 0}},
};

class pmu_schedule_test : public ::testing::TestWithParam<sched_case> {
protected:
    pmc_cpu_hw cpuc{};
    pmc_event events[max_case_events]{};
    // Copied at construction, before the test body overwrites the global description; TearDown
    // puts it back even after a failed assertion.
    x86_pmu_desc saved = x86_pmu;
    void TearDown() override { x86_pmu = saved; }
};

TEST_P(pmu_schedule_test, assigns_as_expected) {
    const sched_case& c = GetParam();
    x86_pmu = {};
    x86_pmu.counters = 4;
    x86_pmu.fixed_counters = c.fixed;
    x86_pmu.get_constraints = by_config;
    for (int i = 0; i < c.n; i++) {
        // The weight is the number of allowed counters: 0x6 gives 2, an empty mask 0.
        case_constraints[i] = {.mask = c.masks[i], .code = 0, .selector_mask = 0,
                               .weight = __builtin_popcountll(c.masks[i]), .overlap = c.overlap[i]};
        events[i].hw.config = u64(i);
        events[i].hw.index = c.previous[i];
        cpuc.event_list[i] = &events[i];
    }
    s32 assign[pmu_max_events];
    ASSERT_EQ(pmu_events_schedule(&cpuc, c.n, assign), c.rc) << c.name;
    if (c.rc) return;
    for (int i = 0; i < c.n; i++) EXPECT_EQ(assign[i], c.assign[i]) << c.name << ", event " << i;
    // A simulation (no assignment) gives the same answer.
    EXPECT_EQ(pmu_events_schedule(&cpuc, c.n, nullptr), c.rc) << c.name;
}

INSTANTIATE_TEST_SUITE_P(table, pmu_schedule_test, ::testing::ValuesIn(cases));

}  // namespace
}  // namespace kern
