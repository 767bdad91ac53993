// Scheduling domains over firmware topologies, checked by the invariant walk; the balancing
// arithmetic over tables of loads; the bounds of the domain settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/host/hw_fake.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "irq_time/time/tick.h"
#include "sched/balance/balance.h"
#include "sched/balance/domains.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "x86/cpu/cpu_topology.h"

namespace kern {

namespace {

// One word per CPU, with bit n set for CPU n. topology() fills both tables, and the builder sees
// them through the two mask hooks set in SetUp, so a firmware layout is just a pair of lists.
u32 thread_words[max_cpus], core_words[max_cpus];
u32 test_thread_mask(int cpu) { return thread_words[cpu]; }
u32 test_core_mask(int cpu) { return core_words[cpu]; }
// Runs the release callback on the spot, with no grace period. No balancing pass runs beside these
// tests, but a pointer to a record is dead as soon as the call that retires it returns.
void free_at_once(rcu_callback_head* head, void (*func)(rcu_callback_head*)) { func(head); }

int sent_to[max_cpus];
void count_resched(int cpu) { sent_to[cpu]++; }

class Domains : public ::testing::Test {
protected:
    u32 saved_online = 0, saved_features = 0;
    void (*saved_ipi)(int) = nullptr;

    void SetUp() override {
        // The fake memory node is built once per process, since SetUp runs again for every test in
        // the fixture.
        static bool memory_ready;
        if (!memory_ready) {
            fake_node_build(true);
            memory_ready = true;
        }
        fake_cpus_setup();
        // Saved after fake_cpus_setup, so TearDown restores what that call leaves rather than what
        // a preceding test left.
        saved_online = cpu_online_word;
        saved_features = scheduler_feature_bits;
        saved_ipi = send_resched_ipi;
        send_resched_ipi = count_resched;
        for (int& n : sent_to) n = 0;
        domain_retire_call = free_at_once;
        domain_thread_mask = test_thread_mask;
        domain_core_mask = test_core_mask;
        // Several tests write weights and counts straight into the queues. Zeroing and
        // initialising each one again keeps such values out of the next test.
        for (int c = 0; c < max_cpus; ++c) {
            std::memset(cpu_run_queue(c), 0, sizeof(run_queue));
            run_queue_init(c, nullptr);
        }
    }
    void TearDown() override {
        // A null chain detaches the CPU from its domains, so the next test starts with none
        // attached. It covers all max_cpus, not only those the test's topology used.
        for (int c = 0; c < max_cpus; ++c) cpu_domain_attach(nullptr, &default_partition_root, c);
        relax_level_default = -1;
        cpu_online_word = saved_online;
        scheduler_feature_bits = saved_features;
        send_resched_ipi = saved_ipi;
        tickless_cpu_mask = 0;
        tickless_cpu_count = 0;
        // Builds change the cache domain ids, for example to 0, 0, 2, 2 for two packages of two
        // cores. Here each CPU goes back to being a cache domain of its own.
        for (int c = 0; c < max_cpus; ++c) cpu_cache_domain_set(c, c);
    }
    // Sets the online CPUs and both mask tables, but builds nothing: chains change only at the
    // next build or repartition. n must stay below 32 for the shift, and both vectors need at
    // least n entries. With n = 4 the online word is 0xf, and CPUs from 4 up get empty masks.
    void topology(int n, std::vector<u32> threads, std::vector<u32> cores) {
        cpu_online_word = (1u << n) - 1;
        for (int c = 0; c < max_cpus; ++c) {
            thread_words[c] = c < n ? threads[c] : 0;
            core_words[c] = c < n ? cores[c] : 0;
        }
    }
    // Builds one partition of the online CPUs with default attributes. It reads cpu_online_word,
    // so topology(), or a direct write to that word, has to come first.
    int build() {
        cpu_mask all = {cpu_online_word};
        return sched_domains_build(&all, nullptr);
    }
    // Spans from the lowest level up, empty if the CPU has no chain. CPU 0 in two packages of two
    // cores gives {3, 0xf}.
    static std::vector<u32> chain_spans(int cpu) {
        std::vector<u32> v;
        for (cpu_domain_record* sd = cpu_base_domain(cpu); sd; sd = sd->parent_domain) v.push_back(sd->cpu_span.bits);
        return v;
    }
    // Number of groups at each level, lowest first. The groups form a ring, so the walk counts
    // before it compares and stops on coming back to the start; every level must have at least one
    // group.
    static std::vector<int> chain_groups(int cpu) {
        std::vector<int> v;
        for (cpu_domain_record* sd = cpu_base_domain(cpu); sd; sd = sd->parent_domain) {
            int n = 0;
            cpu_group_record* g = sd->group_ring;
            do {
                n++;
                g = g->next;
            } while (g != sd->group_ring);
            v.push_back(n);
        }
        return v;
    }
};

// One firmware layout and the chains it must give. The outer vectors of spans and groups are
// indexed by CPU, the inner ones by level, and an empty inner vector means no chain at all.
struct topology_case {
    const char* name;
    int cpus;
    std::vector<u32> threads, cores;
    std::vector<std::vector<u32>> spans;    // per CPU, lowest level first
    std::vector<std::vector<int>> groups;   // per CPU
    std::vector<int> cache_ids;
};

}  // namespace

TEST_F(Domains, BuildsFollowTopologyAndPassTheWalker) {
    // Levels that would add nothing do not appear. A lone CPU gets no chain, and four cores in one
    // package get the single level 0xf, although both the package and the partition span it. In
    // the last row CPU 0 has {0} and {2} as groups of span 5, then {0, 2}, {1} and {3} as groups
    // of 0xf, hence the counts 2 and 3.
    const topology_case cases[] = {
        {"one CPU", 1, {1}, {1}, {{}}, {{}}, {0}},
        {"two cores", 2, {1, 2}, {3, 3}, {{3}, {3}}, {{2}, {2}}, {0, 0}},
        {"two packages of two cores", 4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc},
         {{3, 0xf}, {3, 0xf}, {0xc, 0xf}, {0xc, 0xf}}, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, {0, 0, 2, 2}},
        {"four cores", 4, {1, 2, 4, 8}, {0xf, 0xf, 0xf, 0xf}, {{0xf}, {0xf}, {0xf}, {0xf}},
         {{4}, {4}, {4}, {4}}, {0, 0, 0, 0}},
        {"two threads on two cores", 4, {3, 3, 0xc, 0xc}, {0xf, 0xf, 0xf, 0xf},
         {{3, 0xf}, {3, 0xf}, {0xc, 0xf}, {0xc, 0xf}}, {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, {0, 0, 0, 0}},
        // Masks that neither nest nor agree: CPU 0 claims CPU 2 as a thread sibling, CPU 2 does
        // not, and neither package holds that pair. Spans are widened until they do.
        {"odd firmware", 4, {5, 2, 4, 8}, {3, 3, 0xc, 0xc}, {{5, 0xf}, {0xf}, {5, 0xf}, {0xf}},
         {{2, 3}, {3}, {2, 3}, {3}}, {0, 0, 0, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        topology(tc.cpus, tc.threads, tc.cores);
        ASSERT_EQ(build(), 0);
        for (int c = 0; c < tc.cpus; ++c) {
            SCOPED_TRACE(testing::Message() << "CPU" << c);
            EXPECT_EQ(domain_chain_check(cpu_base_domain(c), c, false), 0);
            EXPECT_EQ(chain_spans(c), tc.spans[c]);
            EXPECT_EQ(chain_groups(c), tc.groups[c]);
            // The id expected is the lowest CPU of the set sharing the cache, so CPUs 2 and 3 of
            // the second package both report 2.
            EXPECT_EQ(cpu_cache_domain_id(c), tc.cache_ids[c]);
        }
        // Picks out the row with two threads per core. Its lowest level spans the threads of one
        // core, so that level must carry the shared-power flag.
        if (tc.cpus == 4 && tc.threads[0] == 3) {
            EXPECT_TRUE(cpu_base_domain(0)->domain_flags & domain_share_core_power);
        }
        // Detaches the row's chains, so the next row's results come from its own build alone.
        for (int c = 0; c < tc.cpus; ++c) cpu_domain_attach(nullptr, &default_partition_root, c);
    }
}

// Damages an attached chain one field at a time and expects the walk to notice. Each edit is
// undone before the next, so every fault found belongs to a single change.
TEST_F(Domains, WalkerFindsBrokenChains) {
    topology(4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc});
    ASSERT_EQ(build(), 0);
    cpu_domain_record* sd = cpu_base_domain(0);
    // CPU 2 joins the span, but the groups still hold only CPUs 0 and 1.
    sd->cpu_span.bits = 0x7;   // a span its groups do not cover
    EXPECT_GT(domain_chain_check(sd, 0, false), 0);
    sd->cpu_span.bits = 0x3;
    sd->parent_domain->cpu_span.bits = 0x1;   // a parent that does not hold its child
    EXPECT_GT(domain_chain_check(sd, 0, false), 0);
    sd->parent_domain->cpu_span.bits = 0xf;
    // With both spans restored the walk finds nothing, which ties the faults above to the edits
    // and leaves a sound chain for TearDown to detach.
    EXPECT_EQ(domain_chain_check(sd, 0, false), 0);
}

// With the feature on, the spans and group counts stay as they would be without it, but the groups
// are not shared between CPUs. CPU 0's package ring starts at {0, 1} and CPU 2's at {2, 3}, so the
// entry after CPU 2's first also covers {0, 1}. With shared groups both would be the same record;
// here the addresses must differ.
TEST_F(Domains, OverlapFeatureGivesPrivateGroupsPerChildSpan) {
    topology(4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc});
    scheduler_feature_bits |= 1u << sched_feat_domain_overlap;
    ASSERT_EQ(build(), 0);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(domain_chain_check(cpu_base_domain(c), c, false), 0);
        for (cpu_domain_record* sd = cpu_base_domain(c); sd; sd = sd->parent_domain)
            EXPECT_TRUE(sd->domain_flags & domain_overlap);
        EXPECT_EQ(chain_groups(c), (std::vector<int>{2, 2}));
    }
    // Each CPU's package level has groups of its own.
    EXPECT_NE(cpu_base_domain(0)->parent_domain->group_ring, cpu_base_domain(2)->parent_domain->group_ring->next);
}

// Mask 0x12 is domain_balance_newly_idle (0x2) with domain_balance_wake (0x10). At relax level 0
// the thread level, depth 0, has both bits and the level above it has neither.
TEST_F(Domains, RelaxLevelSetsIdleAndWakeBalancingByDepth) {
    topology(4, {3, 3, 0xc, 0xc}, {0xf, 0xf, 0xf, 0xf});
    relax_level_default = 0;
    ASSERT_EQ(build(), 0);
    cpu_domain_record* sd = cpu_base_domain(0);
    ASSERT_TRUE(sd && sd->parent_domain);
    EXPECT_EQ(sd->depth, 0);
    EXPECT_EQ(sd->domain_flags & 0x12u, 0x12u);
    EXPECT_EQ(sd->parent_domain->domain_flags & 0x12u, 0u);
}

TEST_F(Domains, RepartitionWithTheSameMasksKeepsTheDomains) {
    topology(4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc});
    // Null masks ask for the default layout, a single partition.
    sched_domains_repartition(1, nullptr, nullptr);
    cpu_domain_record* before = cpu_base_domain(0);
    ASSERT_NE(before, nullptr);
    // Every repartition gets a newly allocated array, which the test neither frees nor touches
    // after the call.
    cpu_mask* same = cpu_mask_array_alloc(1);
    same[0].bits = 0xf;
    sched_domains_repartition(1, same, nullptr);
    // Read after the first call with an explicit mask. The next call passes an equal mask in
    // another array, so the chain must survive because the contents match, not the address.
    cpu_domain_record* kept = cpu_base_domain(0);
    cpu_mask* again = cpu_mask_array_alloc(1);
    again[0].bits = 0xf;
    sched_domains_repartition(1, again, nullptr);
    EXPECT_EQ(cpu_base_domain(0), kept);
    // Two partitions: each CPU's chain stays inside its own.
    cpu_mask* two = cpu_mask_array_alloc(2);
    two[0].bits = 0x3;
    two[1].bits = 0xc;
    sched_domains_repartition(2, two, nullptr);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(domain_chain_check(cpu_base_domain(c), c, false), 0);
        // One level only: within a partition of two CPUs the package already spans everything, so
        // the level that was 0xf is gone.
        EXPECT_EQ(chain_spans(c), (std::vector<u32>{c < 2 ? 3u : 0xcu}));
        // The root each run queue points to is split as well, and covers just the CPUs of its own
        // partition.
        EXPECT_EQ(cpu_run_queue(c)->domain_root->cpu_span, c < 2 ? 3u : 0xcu);
    }
    sched_domains_repartition(1, nullptr, nullptr);
}

namespace {

// A grace period may end the moment a record is retired if no pass is running then; any pass
// starting later reads the published chains. So nothing a retirement frees may be reachable
// from a published chain. Each retirement is checked that way, then freed at once.
std::vector<partition_root_record*> roots_before;
// Matches between a record about to be freed and one still published. Shared groups are collected
// once per CPU that reaches them, so one mistake can add more than one; only zero is meaningful.
int reachable_frees;

// Gathers the address of every domain, group and power record that can be reached from any CPU's
// published chain at this moment. The ring walk also ends on a null link.
void collect_reachable(std::vector<const void*>* seen) {
    for (int c = 0; c < max_cpus; ++c)
        for (cpu_domain_record* sd = cpu_base_domain(c); sd; sd = sd->parent_domain) {
            seen->push_back(sd);
            cpu_group_record* g = sd->group_ring;
            do {
                seen->push_back(g);
                seen->push_back(g->power_record);
                g = g->next;
            } while (g && g != sd->group_ring);
        }
}

// Stands in for the grace-period call. It works out which records the release would free, compares
// them with what is reachable now, and only then lets the release run.
void retire_checking_reachability(rcu_callback_head* head, void (*func)(rcu_callback_head*)) {
    bool is_root = false;
    // Partition roots and domains are retired through the same kind of callback head, with nothing
    // in it to tell them apart. Heads belonging to known roots are recognised by address, because
    // container_of would turn one into a bogus domain pointer.
    for (partition_root_record* rd : roots_before) is_root |= head == &rd->release_link;
    if (!is_root) {
        auto* sd = container_of(head, cpu_domain_record, release_link);
        std::vector<const void*> freed{sd};
        cpu_group_record* g = sd->group_ring;
        // A shared group goes with the domain only when this is its last reference, and its power
        // record only when that count is also 1. At higher counts other domains still use them, so
        // being reachable is correct. For overlap domains only the domain record itself is
        // checked.
        if (g && !(sd->domain_flags & domain_overlap) && g->reference_count == 1) {
            freed.push_back(g);
            if (g->power_record && g->power_record->reference_count == 1) freed.push_back(g->power_record);
        }
        std::vector<const void*> seen;
        collect_reachable(&seen);
        for (const void* f : freed)
            for (const void* r : seen) reachable_frees += f == r;
    }
    // Has to come last: the callback may free the record that the code above has been reading.
    func(head);
}

}  // namespace

TEST_F(Domains, NoRetiredRecordStaysReachableWhileCpusComeAndGo) {
    topology(4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc});
    sched_domains_repartition(1, nullptr, nullptr);
    // Installed after the first partition is in place, so only the retirements caused by the steps
    // below are checked.
    domain_retire_call = retire_checking_reachability;
    reachable_frees = 0;
    // CPU 1 leaves and comes back, then a two-partition split and a return to one.
    const std::vector<std::vector<u32>> steps = {{0xd}, {0xf}, {0x3, 0xc}, {0xf}};
    for (const auto& step : steps) {
        // Collected again before every step, since a root created by one step can be retired by
        // the next.
        roots_before.clear();
        for (int c = 0; c < max_cpus; ++c) roots_before.push_back(cpu_run_queue(c)->domain_root);
        cpu_mask* masks = cpu_mask_array_alloc(int(step.size()));
        for (size_t i = 0; i < step.size(); ++i) masks[i].bits = step[i];
        sched_domains_repartition(int(step.size()), masks, nullptr);
        for (int c = 0; c < 4; ++c) {
            // In a one-partition step a CPU outside the mask has no chain to check. For 0xd that
            // is CPU 1, as 0xd & 0x2 is 0. The two-partition step covers all four CPUs.
            if (step.size() == 1 && !(step[0] & (1u << c))) continue;
            EXPECT_EQ(domain_chain_check(cpu_base_domain(c), c, false), 0);
        }
    }
    EXPECT_EQ(reachable_frees, 0);
    // The checking hook must go before anything else is retired. roots_before was last filled
    // before the final step, so a root made by that step would be taken for a domain.
    domain_retire_call = free_at_once;
    sched_domains_repartition(1, nullptr, nullptr);
}

TEST_F(Domains, BuildFailureFreesEverythingAndChangesNothing) {
    topology(4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc});
    // Static, so that the lambda can use them without a capture and still convert to a plain
    // function pointer.
    static int calls, fail_at;
    // Makes the first allocation of a build fail, then the second, and so on. Once fail_at is
    // greater than the number of allocations a build makes, nothing fails, the build returns 0 and
    // the loop ends.
    for (fail_at = 1; fail_at < 40; ++fail_at) {
        calls = 0;
        sized_alloc_fail_hook = [](size_t) { return ++calls == fail_at; };
        int r = build();
        // Cleared straight after the build, so no later allocation is counted or refused.
        sized_alloc_fail_hook = nullptr;
        if (r == 0) break;
        EXPECT_EQ(r, -enomem);
        // No chain was attached before the loop, so null on every CPU shows that the failed build
        // published nothing.
        for (int c = 0; c < 4; ++c) EXPECT_EQ(cpu_base_domain(c), nullptr);
    }
    // Shows that the loop ended in a successful build and did not just run out of rounds, which
    // would leave later allocations untried.
    EXPECT_LT(fail_at, 40);
}

TEST_F(Domains, SettingsRefuseValuesOutOfBounds) {
    topology(2, {1, 2}, {3, 3});
    ASSERT_EQ(build(), 0);
    cpu_domain_record* sd = cpu_base_domain(0);
    // A copy from before any store, to compare the fields whose only attempted values are refused.
    cpu_domain_record before = *sd;
    struct {
        int which;
        u32 value;
        int result;
    } cases[] = {
        {domain_tunable_load_index_busy, 5, 0},  {domain_tunable_load_index_busy, 6, -einval},
        {domain_tunable_load_index_wake, 99, -einval}, {domain_tunable_imbalance_percent, 99, -einval},
        {domain_tunable_imbalance_percent, 100, 0}, {domain_tunable_interval_min, 0, -einval},
        {domain_tunable_busy_multiplier, 0, -einval}, {99, 1, -einval},
    };
    // The cases run in order on one domain. Load index 5 is accepted and 6 is then refused, so 5
    // must remain; imbalance 99 is refused before 100, the lowest value allowed, is taken. The
    // last case names a tunable that does not exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        EXPECT_EQ(domain_tunable_set(sd, c.which, c.value), c.result);
    }
    EXPECT_EQ(sd->load_index_busy, 5u);
    EXPECT_EQ(sd->load_index_wake, before.load_index_wake);
    EXPECT_EQ(sd->imbalance_percent, 100u);
    EXPECT_EQ(sd->interval_min_ms, before.interval_min_ms);
    u32 value = 1;
    // One number above the range and one string that is not a number. Both must leave the old
    // value of 1 alone.
    EXPECT_EQ(power_savings_store(&value, "3", 1), -einval);
    EXPECT_EQ(power_savings_store(&value, "x", 1), -einval);
    EXPECT_EQ(value, 1u);
}

TEST_F(Domains, PowerStartsAtOneUnitBeforeAnyBuild) {
    // Balancing and placement divide by it.
    EXPECT_EQ(cpu_run_queue(1)->capacity, 1024u);
}

namespace {

// Loads of four CPUs and the group expected to be pulled from. When there is none, busiest is -1
// and the imbalance must be 0.
struct load_case {
    const char* name;
    u32 weight[4], running[4];
    int this_cpu, idle;
    int busiest;          // first CPU of the busiest group, -1 none
    u32 imbalance;
};

}  // namespace

TEST_F(Domains, BusiestGroupAndImbalanceOverLoads) {
    topology(4, {1, 2, 4, 8}, {0xf, 0xf, 0xf, 0xf});
    scheduler_feature_bits &= ~(1u << 9);   // current loads only
    ASSERT_EQ(build(), 0);
    // The imbalance expected is the smaller of what the busiest group has above the average and
    // what the puller lacks. In the first row the average is 8192 / 4 = 2048, so CPU 0 has 6144
    // too much but CPU 1 lacks only 2048. In the fourth the average is again 2048 and both sides
    // differ by 1024. In the third 1100 is only about 7% above 1024, which is not worth a move.
    const load_case cases[] = {
        {"eight on one, idle puller", {8192, 0, 0, 0}, {8, 0, 0, 0}, 1, balance_cpu_idle, 0, 2048},
        {"balanced", {2048, 2048, 2048, 2048}, {2, 2, 2, 2}, 1, balance_cpu_busy, -1, 0},
        {"within tolerance", {1100, 1024, 1024, 1024}, {2, 1, 1, 1}, 1, balance_cpu_busy, -1, 0},
        {"three against one", {3072, 2048, 2048, 1024}, {3, 2, 2, 1}, 3, balance_cpu_busy, 0, 1024},
        {"equal busiest: the first seen", {0, 4096, 4096, 0}, {0, 4, 4, 0}, 0, balance_cpu_idle, 1, 2048},
    };
    for (const auto& lc : cases) {
        SCOPED_TRACE(lc.name);
        for (int c = 0; c < 4; ++c) {
            cpu_run_queue(c)->queue_weight[0] = lc.weight[c];
            cpu_run_queue(c)->runnable_count = lc.running[c];
        }
        cpu_mask all = {0xf};
        // Starts at an arbitrary nonzero value, so the rows expecting 0 show that the search
        // writes the result even when it finds no group.
        u32 imbalance = 123;
        int balance = 1;
        cpu_group_record* g = busiest_group_find(cpu_base_domain(lc.this_cpu), lc.this_cpu, &imbalance, lc.idle, &all, &balance);
        EXPECT_EQ(balance, 1);
        // Every group here holds one CPU, so its first CPU identifies it, and the queue search
        // below can only return that CPU's queue.
        EXPECT_EQ(g ? cpu_mask_first(&g->cpus) : -1, lc.busiest);
        EXPECT_EQ(imbalance, lc.imbalance);
        if (g) {
            run_queue* q = busiest_queue_find(g, imbalance, &all);
            EXPECT_EQ(q, cpu_run_queue(lc.busiest));
        }
    }
    for (int c = 0; c < 4; ++c) cpu_run_queue(c)->queue_weight[0] = cpu_run_queue(c)->runnable_count = 0;
}

TEST_F(Domains, IdleCpuThatIsNotItsGroupsFirstIdleStopsClimbing) {
    topology(4, {1, 2, 4, 8}, {3, 3, 0xc, 0xc});
    ASSERT_EQ(build(), 0);
    // Gives the other package enough load to pull, so the null result comes from CPU 1 not being
    // the one to balance and not from a lack of work.
    cpu_run_queue(2)->queue_weight[0] = 4096;
    cpu_run_queue(2)->runnable_count = 4;
    // CPU 1 at the package level: its group {0, 1} has CPU 0 idle first.
    cpu_mask all = {0xf};
    u32 imbalance;
    int balance = 1;
    EXPECT_EQ(busiest_group_find(cpu_base_domain(1)->parent_domain, 1, &imbalance, balance_cpu_idle, &all, &balance), nullptr);
    // A cleared flag, unlike a null group alone, tells the caller to leave the higher levels to
    // another CPU.
    EXPECT_EQ(balance, 0);
    cpu_run_queue(2)->queue_weight[0] = cpu_run_queue(2)->runnable_count = 0;
}

TEST_F(Domains, SingleHeavyTaskIsNotTheBusiestQueue) {
    topology(2, {1, 2}, {3, 3});
    ASSERT_EQ(build(), 0);
    cpu_run_queue(1)->queue_weight[0] = 5000;
    cpu_run_queue(1)->runnable_count = 1;
    cpu_mask all = {0x3};
    // Seen from CPU 0 the ring starts with its own group, so the next one is CPU 1's. A lone task
    // of weight 5000 is more than an imbalance of 1000, and moving it would only carry the
    // overload along; with 6000 to move it fits.
    EXPECT_EQ(busiest_queue_find(cpu_base_domain(0)->group_ring->next, 1000, &all), nullptr);
    EXPECT_EQ(busiest_queue_find(cpu_base_domain(0)->group_ring->next, 6000, &all), cpu_run_queue(1));
    cpu_run_queue(1)->queue_weight[0] = cpu_run_queue(1)->runnable_count = 0;
}

TEST_F(Domains, TicklessKickGoesOnlyToAnOnlineCpu) {
    topology(4, {1, 2, 4, 8}, {0xf, 0xf, 0xf, 0xf});
    // Must follow topology(), which sets all four CPUs online.
    cpu_online_word = 0xd;   // CPU 1 went offline while its tick was stopped
    ASSERT_EQ(build(), 0);
    // Marks CPUs 1 and 2 as tickless. Of these only CPU 2 is online, as 0x6 & 0xd is 0x4, so it
    // alone may be sent the request.
    tickless_cpu_mask = 0x6;
    tickless_cpu_count = 2;
    // Makes the tickless balance due now, so the trigger has no reason to wait.
    tickless_next_balance = u32(tick_count_read());
    run_queue* rq = cpu_run_queue(0);
    rq->runnable_count = 2;
    rq->balance_as_idle = 0;
    u32 was_on = fair_balance_on;
    fair_balance_on = 1;
    fair_balance_trigger(rq, 0);
    fair_balance_on = was_on;
    EXPECT_EQ(sent_to[1], 0);
    EXPECT_EQ(sent_to[2], 1);
    rq->runnable_count = 0;
    cpu_run_queue(2)->tickless_flags = 0;
}

// The longest balancing interval follows the CPUs there are as they come and go: 10 ticks
// each, 10 with one CPU left.
TEST_F(Domains, LongestIntervalFollowsTheOnlineCpus) {
    topology(4, {1, 2, 4, 8}, {0xf, 0xf, 0xf, 0xf});
    ASSERT_EQ(build(), 0);
    const struct { unsigned long event; u32 online, interval; } steps[] = {
        {7, 0x7, 30},          // a CPU died
        {0x17, 0x1, 10},       // the last but one, tasks frozen
        {2, 0x3, 20},          // one came back
        {6, 0xf, 40},          // a take-down that failed
        {5, 0x7, 40},          // preparing a take-down changes nothing yet
    };
    for (const auto& st : steps) {
        // Set before the notification, because the interval is worked out from the CPUs online at
        // that moment. The rows depend on their order: the last expects the 40 left by the one
        // before it, although only three CPUs are online by then.
        cpu_online_word = st.online;
        cpu_active_notify(st.event, 1);
        EXPECT_EQ(max_balance_interval, st.interval) << st.event;
    }
    cpu_online_word = 0xf;
    // The interval is a global that outlives the test, so it is computed again for the restored
    // four CPUs.
    balance_interval_max_update();
}

namespace {

// A minimal fair task that sits on a CPU's run queue for as long as the object lives. Its weight
// of 1024 makes two of them a load of 2048.
struct queued_task {
    task_record task{};
    thread_record* stack = nullptr;
    queued_task(int cpu, u32 allowed) {
        stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(stack, 0, kernel_stack_size);
        task.stack = stack;
        task.use_count = 1;
        stack->owner_task = &task;
        // Names the queue the task is on, so it has to be set before the enqueue and has to be
        // right again when the destructor runs.
        stack->cpu_number = u32(cpu);
        task.class_ops = &fair_sched_class;
        task.priority = task.static_priority = task.normal_priority = 120;
        task.fair.weight = 1024;
        list_init(&task.fair.task_link);
        list_init(&task.rt.list_link);
        task.allowed_cpus.bits = allowed;
        // Must always equal the number of bits in allowed_cpus; code that changes the mask has to
        // change both.
        task.rt.allowed_count = __builtin_popcount(allowed);
        spinlock_init(&task.inherit_lock, "t");
        run_queue* rq = cpu_run_queue(cpu);
        spinlock_acquire_irq(&rq->lock);
        task_enqueue(rq, &task, 0);
        task.queued = 1;
        spinlock_release_irq(&rq->lock);
    }
    ~queued_task() {
        // Looks the queue up instead of remembering it, as balancing may have moved the task. The
        // stack is freed last because it holds the CPU number.
        run_queue* rq = task_run_queue(&task);
        spinlock_acquire_irq(&rq->lock);
        task_dequeue(rq, &task, 0);
        spinlock_release_irq(&rq->lock);
        std::free(stack);
    }
};

}  // namespace

// The busy CPU's stopper refuses the push (it is on its way down): nothing would ever clear
// the mark, and no later pass could ask that CPU for an active balance again.
TEST_F(Domains, RefusedPushLeavesNoActiveBalancePending) {
    topology(2, {1, 2}, {3, 3});
    scheduler_feature_bits &= ~(1u << 9);   // current loads: no tick has filled the history
    ASSERT_EQ(build(), 0);
    // Neither task can simply be pulled to CPU 0: the first is marked as running below and the
    // second may run only on CPU 1. That leaves pushing the running task away as the one way to
    // balance.
    queued_task running(1, 0x3), pinned(1, 0x2);
    run_queue* busy = cpu_run_queue(1);
    busy->active_task = &running.task;
    running.task.running_on_cpu = 1;
    cpu_domain_record* sd = cpu_base_domain(0);
    sd->failed_balances = 10;   // long past the cache-hot tries
    int balance = 1;
    EXPECT_EQ(fair_balance_domain(0, cpu_run_queue(0), sd, balance_cpu_busy, &balance), 0);
    EXPECT_EQ(task_cpu(&running.task), 1);
    // The count drops from 10 to just past the cache-hot limit, so a refused push does not leave
    // it growing without end.
    EXPECT_EQ(sd->failed_balances, sd->cache_hot_attempts + 1);
    EXPECT_EQ(busy->push_balance_due, 0u);
    // Undone before the two tasks leave scope, so the queue does not keep pointing at a destroyed
    // task and the dequeue does not meet one marked as running.
    busy->active_task = nullptr;
    running.task.running_on_cpu = 0;
}

namespace {

struct placement_case {
    const char* name;
    int kind;
    u32 weight[2], running[2];
    u32 allowed;
    int prev, expected;
};

}  // namespace

// Placement over two cores sharing a cache, asked from CPU 0.
TEST_F(Domains, PlacementAtWakeForkAndExec) {
    topology(2, {1, 2}, {3, 3});
    scheduler_feature_bits &= ~(1u << 9);
    ASSERT_EQ(build(), 0);
    u32 was_on = fair_choose_cpu_on;
    fair_choose_cpu_on = 1;
    queued_task t(0, 0x3);
    // Stands for whatever a loaded CPU is running. A null active_task makes a CPU idle, so only
    // CPUs with a nonzero count point here.
    task_record dummy{};
    // For the heavy row, 100 x 1024 x 3000000 is about 307 billion, while 32 bits end near 4.3
    // billion. In the fork rows equal loads of 1024 keep the child on CPU 0, and 3072 against 0
    // sends it to CPU 1.
    const placement_case cases[] = {
        {"allowed on one CPU: its previous one", balance_wake, {0, 0}, {0, 0}, 0x2, 1, 1},
        {"wake on the previous CPU: idle sibling", balance_wake, {2048, 0}, {2, 0}, 0x3, 0, 1},
        {"wake from an idle CPU: the waker's", balance_wake, {0, 0}, {0, 0}, 0x3, 1, 0},
        {"wake from a loaded CPU onto the idle previous one", balance_wake, {4096, 0}, {4, 0}, 0x3, 1, 1},
        // 100 x power x load passes 2^32 here: in 32 bits the waker would look overloaded.
        {"heavy equal loads: the waker's CPU", balance_wake, {3000000, 3000000}, {3000, 3000}, 0x3, 1, 0},
        {"fork within the tolerance stays", balance_fork, {1024, 1024}, {1, 1}, 0x3, 0, 0},
        {"fork onto the idle core", balance_fork, {3072, 0}, {3, 0}, 0x3, 0, 1},
        {"exec onto the idle core", balance_exec, {3072, 0}, {3, 0}, 0x3, 0, 1},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.name);
        for (int c = 0; c < 2; ++c) {
            cpu_run_queue(c)->queue_weight[0] = pc.weight[c];
            cpu_run_queue(c)->runnable_count = pc.running[c];
            cpu_run_queue(c)->active_task = pc.running[c] ? &dummy : nullptr;
        }
        t.task.allowed_cpus.bits = pc.allowed;
        t.task.rt.allowed_count = __builtin_popcount(pc.allowed);
        // Only the recorded previous CPU changes; the task stays queued on CPU 0 throughout.
        t.stack->cpu_number = u32(pc.prev);
        EXPECT_EQ(fair_class_choose_cpu(&t.task, pc.kind, 0), pc.expected);
    }
    // Back to the queue that really holds the task, or the destructor would lock CPU 1's queue and
    // try to dequeue from it.
    t.stack->cpu_number = 0;
    for (int c = 0; c < 2; ++c) {
        // dummy is destroyed before t, so no queue may still point at it when t's destructor runs.
        cpu_run_queue(c)->active_task = nullptr;
        cpu_run_queue(c)->runnable_count = 0;
    }
    fair_choose_cpu_on = was_on;
}

TEST(Topology, DecodesIdsFromApicIdAndLeafWidths) {
    // The fields used are the logical CPU count in ebx bits 16 to 23, the multi-thread flag in edx
    // bit 28, and cores minus one in leaf 4 bits 26 to 31. In the third row 4 logical CPUs over 2
    // cores give one thread bit and one core bit, so APIC id 3 is thread 1, core 1, package 0.
    // With every bit set, two thread bits and six core bits are taken off, leaving package
    // 0xffffff.
    struct {
        u32 apic, ebx, edx, max_leaf, leaf4;
        cpu_topology_ids ids;
    } cases[] = {
        {3, 0, 0, 1, 0, {3, 0, 0}},                          // no multi-thread bit: one CPU a package
        {3, 2u << 16, 1u << 28, 4, 1u << 26, {1, 1, 0}},     // 2 cores a package
        {3, 4u << 16, 1u << 28, 4, 1u << 26, {0, 1, 1}},     // 2 threads on 2 cores
        {5, 4u << 16, 1u << 28, 4, 3u << 26, {1, 1, 0}},     // 4 cores
        {7, 0, 1u << 28, 4, 0x3fu << 26, {0, 7, 0}},         // more cores than logical CPUs
        {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, {0xffffff, 0x3f, 3}},
    };
    for (const auto& c : cases) {
        cpu_topology_ids got = cpu_topology_decode(c.apic, c.ebx, c.edx, c.max_leaf, c.leaf4);
        EXPECT_EQ(got.package_id, c.ids.package_id) << c.apic;
        EXPECT_EQ(got.core_id, c.ids.core_id) << c.apic;
        EXPECT_EQ(got.thread_id, c.ids.thread_id) << c.apic;
    }
}

}  // namespace kern
