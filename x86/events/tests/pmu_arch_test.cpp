// The architectural model end to end against the register model: start-up takes a model only
// when a counter moves, events count on the counters they are given, an overflow raises the
// NMI and a sample, and a status that never clears ends after 100 rounds.
#include <gtest/gtest.h>

#include "trace/perf/tests/pmc_fixture.h"
#include "x86/events/tests/pmu_bank.h"

namespace kern {
namespace {

int overflows;
void count_overflow(pmc_event*, void*, register_frame*) { overflows++; }

class pmu_arch_test : public pmc_test {
protected:
    pmu_bank bank;

    // The unit stays registered for the whole test: the running task's context refers to it.
    void SetUp() override {
        pmc_test::SetUp();
        pmu_bank_install(&bank);
        ASSERT_EQ(event_pmu_register(&x86_counters_unit, "cpu", int(pmc_kind_raw)), 0);
    }
    // Starts with a fresh bank of that version and a model chosen for it.
    void start(int version) {
        model_drop();
        bank = {};
        bank.version = version;
        bank.moves_on_read = 100;
        pmu_bank_install(&bank);
        ASSERT_EQ(pmu_model_choose(), 0);
        bank.moves_on_read = 0;
        overflows = 0;
    }
    void model_drop() {
        nmi_handler_unregister(nmi_type_local, "counters");
        pmu_model_reset();
    }
    pmc_event* open(u32 kind, u64 selector, u64 period = 0) {
        pmc_attributes a{};
        a.kind = kind;
        a.record_size = pmc_attr_size;
        a.selector = selector;
        a.period_or_frequency = period;
        return event_kernel_counter_create(&a, -1, self, count_overflow);
    }
    void TearDown() override {
        event_task_exit(self);
        event_pmu_unregister(&x86_counters_unit);
        model_drop();
        pmu_bank_remove();
        pmc_test::TearDown();
    }
};

TEST_F(pmu_arch_test, start_up_takes_a_model_only_when_a_counter_moves) {
    struct {
        const char* name;
        bool described;
        u64 moves;
        bool model;
    } cases[] = {
        {"leaf 0xa zero, as the emulator answers", false, 100, false},
        {"counters described but still", true, 0, false},
        {"counters that count", true, 100, true},
    };
    for (const auto& c : cases) {
        bank = {};
        bank.moves_on_read = c.moves;
        pmu_bank_install(&bank);
        if (!c.described) hw_fake().cpuid_leaf[0xa] = {};
        EXPECT_EQ(pmu_model_choose(), c.model ? 0 : -19) << c.name;
        EXPECT_EQ(x86_pmu.interrupt_handler != nullptr, c.model) << c.name;
        // The check leaves the registers as it found them.
        EXPECT_EQ(bank.select[0], 0u) << c.name;
        EXPECT_EQ(bank.global_control, 0u) << c.name;
        for (u32 kind : {pmc_kind_hardware, pmc_kind_cache, pmc_kind_raw}) {
            pmc_event* e = open(kind, kind == pmc_kind_raw ? 0xc0 : 1);
            if (c.model && kind != pmc_kind_cache) {
                ASSERT_FALSE(is_err(e)) << c.name << " kind " << kind;
                event_kernel_counter_release(e);
            } else {
                // The architectural model has no cache table: -2 for cache events with a model.
                EXPECT_EQ(ptr_err(e), c.model ? -2 : -19) << c.name << " kind " << kind;
            }
        }
        model_drop();
    }
}

TEST_F(pmu_arch_test, counts_on_the_given_counter_in_every_version) {
    for (int version : {1, 2, 3}) {
        start(version);
        pmc_event* instructions = open(pmc_kind_hardware, 1);
        pmc_event* misses = open(pmc_kind_hardware, 3);
        ASSERT_FALSE(is_err(instructions));
        ASSERT_FALSE(is_err(misses));
        // Instructions retired has a fixed counter from version 2 on.
        EXPECT_EQ(instructions->hw.index, version >= 2 ? pmu_fixed_base : 0) << version;
        EXPECT_LT(misses->hw.index, 4) << version;
        EXPECT_NE(misses->hw.index, instructions->hw.index);
        bank.count(instructions->hw.index, 1234);
        bank.count(misses->hw.index, 56);
        EXPECT_EQ(event_count_read(instructions), 1234u) << version;
        EXPECT_EQ(event_count_read(misses), 56u) << version;
        if (version >= 2) {
            EXPECT_EQ(bank.fixed_control & 0xf, 0xbu);  // interrupt, user, kernel
            EXPECT_EQ(bank.global_control, 0x70000000full);
        }
        // A counter whose event went away no longer counts.
        int idx = misses->hw.index;
        event_kernel_counter_release(misses);
        bank.count(idx, 10);
        EXPECT_FALSE(bank.general_on(idx)) << version;
        event_kernel_counter_release(instructions);
    }
}

TEST_F(pmu_arch_test, an_overflow_raises_the_nmi_and_one_sample_per_period) {
    for (int version : {1, 2}) {
        start(version);
        pmc_event* e = open(pmc_kind_raw, 0x2e, 1000);
        ASSERT_FALSE(is_err(e));
        int idx = e->hw.index;
        ASSERT_LT(idx, 4);
        EXPECT_EQ(bank.counter[idx], (1ull << 48) - 1000);
        bank.count(idx, 999);
        EXPECT_EQ(bank.nmis, 0);
        bank.count(idx, 1);
        EXPECT_EQ(bank.nmis, 1) << version;
        EXPECT_EQ(overflows, 1) << version;
        EXPECT_EQ(bank.status, 0u) << version;  // reset by the handler
        EXPECT_EQ(bank.counter[idx], (1ull << 48) - 1000) << version;  // the next period
        EXPECT_EQ(event_count_read(e), 1000u);
        bank.count(idx, 1000);
        EXPECT_EQ(overflows, 2);
        event_kernel_counter_release(e);
    }
}

TEST_F(pmu_arch_test, a_stuck_status_ends_after_100_rounds_with_the_counters_reset) {
    start(2);
    pmc_event* e = open(pmc_kind_raw, 0x2e, 1000);
    ASSERT_FALSE(is_err(e));
    int idx = e->hw.index;
    bank.stuck = true;
    bank.count(idx, 1000);
    EXPECT_EQ(bank.nmis, 1);
    EXPECT_EQ(bank.resets, 100);
    for (int i = 0; i < 4; i++) EXPECT_EQ(bank.select[i], 0u) << i;
    for (int j = 0; j < 3; j++) EXPECT_EQ(bank.fixed_counter[j], 0u) << j;
    EXPECT_EQ(bank.counter[idx], 0u);
    event_kernel_counter_release(e);
}

TEST_F(pmu_arch_test, configuration_errors) {
    start(2);
    struct {
        const char* name;
        u32 kind;
        u64 selector;
        u64 period;
        u64 flags;
        long rc;
    } cases[] = {
        {"generic event past the map", pmc_kind_hardware, 8, 0, 0, -22},
        {"branch tracing is not offered", pmc_kind_hardware, 4, 1, pmc_skip_kernel, -95},
        {"precision 3", pmc_kind_raw, 0xc0, 0, 3ull << 15, -95},
        {"precision 1 without precise sampling", pmc_kind_raw, 0xc0, 0, 1ull << 15, -95},
        {"cache selector out of range", pmc_kind_cache, 7, 0, 0, -22},
    };
    for (const auto& c : cases) {
        pmc_attributes a{};
        a.kind = c.kind;
        a.record_size = pmc_attr_size;
        a.selector = c.selector;
        a.period_or_frequency = c.period;
        a.flags = c.flags;
        EXPECT_EQ(ptr_err(event_kernel_counter_create(&a, -1, self, count_overflow)), c.rc) << c.name;
    }
}

}  // namespace
}  // namespace kern
