// The AMD, P6 and P4 models against the register model: start-up by vendor and family only when
// counter 0 moves, counting and sampling on the counters they are given, wrap at each model's
// width, the overflow NMI, each model's constraints and scheduling as tables, and its format
// files against the bits its configuration takes.
#include <gtest/gtest.h>

#include "sched/core/run_queue.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "x86/events/pmu_amd.h"
#include "x86/events/pmu_p4.h"
#include "x86/events/tests/pmu_format_check.h"
#include "x86/events/tests/pmu_model_bank.h"

namespace kern {
namespace {

// Zeroed in SetUp and not by start, so a test that starts several models keeps adding to the same
// number.
int overflows;
void count_overflow(pmc_event*, void*, register_frame*) { overflows++; }

// The four selects take 0xc0010000 to 0xc0010003 and the counters follow at once from 0xc0010004,
// so amd_bank is given a stride of 1 for this layout.
constexpr u32 k7_select0 = 0xc0010000, k7_counter0 = 0xc0010004;
constexpr u32 p6_select0 = 0x186, p6_counter0 = 0xc1;
constexpr u32 p4_counter0 = 0x300, p4_cccr0 = 0x360;

// Each test first describes the registers with amd_bank, p6_bank or p4_bank, then calls start,
// then opens events. The order matters because choosing a model reads and writes MSRs, and the
// bank's read and write hooks call counter_msr, which throws while it is still an empty
// std::function.
class pmu_models_test : public pmc_test {
protected:
    pmu_model_bank bank;
    // Member initialisers run before SetUp, so these three copies hold the state from before a
    // test installs its own processor. pmu_model_bank_install overwrites vendor, family and model
    // in boot_cpu_info and leaves the restoring to its caller.
    cpu_descriptor saved_boot = boot_cpu_info;
    u32 saved_threads = threads_per_core;
    u32 saved_online = cpu_online_word;

    void SetUp() override {
        pmc_test::SetUp();
        ASSERT_EQ(event_pmu_register(&x86_counters_unit, "cpu", int(pmc_kind_raw)), 0);
        overflows = 0;
    }
    void TearDown() override {
        // The order counts: the task's events go first, while their unit and model still exist,
        // then the unit, then the model, and last the bank, whose MSR hooks dereference
        // the_model_bank.
        event_task_exit(self);
        event_pmu_unregister(&x86_counters_unit);
        model_drop();
        pmu_model_bank_remove();
        boot_cpu_info = saved_boot;
        threads_per_core = saved_threads;
        cpu_online_word = saved_online;
        // The sibling masks are set to zero rather than put back from a copy, so the fixture takes
        // zero to be their resting value.
        for (int c = 0; c < max_cpus; c++) per_cpu(cpu_thread_siblings_mask, c) = 0;
        pmc_test::TearDown();
    }
    void model_drop() {
        // The handler is removed by its name before the model is reset, so that a later start can
        // choose a model afresh. Tests with a table of processors call this at the end of each
        // row, and TearDown calls it once more.
        nmi_handler_unregister(nmi_type_local, "counters");
        pmu_model_reset();
    }
    // A model for that processor, after counter 0 was seen to move.
    void start(u8 vendor, u8 family, u8 model) {
        pmu_model_bank_install(&bank, vendor, family, model);
        // While this is set, each read of counter 0 adds 100 whether or not the counter is
        // enabled. It has to return to 0 after the choice, or the exact counts that the tests
        // compare would grow with every read.
        bank.moves_on_read = 100;
        ASSERT_EQ(pmu_model_choose(), 0);
        bank.moves_on_read = 0;
    }
    // Counter i has its select at select0 + stride * i and its counter at counter0 + stride * i.
    // Stride 1 suits two separate blocks; stride 2 suits selects and counters that alternate,
    // where counter 5 is 0xc0010201 + 10 = 0xc001020b.
    void amd_bank(int counters, u32 select0, u32 counter0, u32 stride) {
        bank.width = 48;
        bank.counter_msr = [=](int i) { return counter0 + stride * u32(i); };
        bank.counts = [=, this](int i) { return bool(bank.at(select0 + stride * u32(i)) & evsel_enable); };
        bank.interrupts = [=, this](int i) { return bool(bank.at(select0 + stride * u32(i)) & evsel_interrupt); };
        (void)counters;
    }
    void p6_bank() {
        bank.width = 32;
        bank.counter_msr = [](int i) { return p6_counter0 + u32(i); };
        // The first select's enable bit gates both counters.
        bank.counts = [this](int i) {
            // A counter also needs a user or kernel bit in its own select. That is why counter 0
            // can hold just the enable bit and a selector, count nothing itself, and still let
            // counter 1 run.
            return (bank.at(p6_select0) & evsel_enable) && (bank.at(p6_select0 + u32(i)) & (evsel_user | evsel_kernel));
        };
        bank.interrupts = [this](int i) { return bool(bank.at(p6_select0 + u32(i)) & evsel_interrupt); };
    }
    void p4_bank() {
        bank.width = 40;
        bank.counter_msr = [](int i) { return p4_counter0 + u32(i); };
        // Each counter has a control register at the same offset: counter 12 is 0x30c and its
        // control register is 0x36c.
        bank.counts = [this](int i) { return bool(bank.at(p4_cccr0 + u32(i)) & p4_cccr_enable); };
        bank.interrupts = [this](int i) {
            return bool(bank.at(p4_cccr0 + u32(i)) & (p4_cccr_pmi_t0 | p4_cccr_pmi_t1));
        };
        // The bank calls this before it looks at the interrupt rule and raises the NMI, so the
        // handler already finds the flag set. The bank does not clear it again; that takes a write
        // to the register.
        bank.on_wrap = [this](int i) { bank.at(p4_cccr0 + u32(i)) |= p4_cccr_overflow; };
    }
    // Opens a kernel counter for the current task on whichever CPU it runs (-1). A refusal comes
    // back as an error pointer, so callers test is_err before they touch the event. With period 0
    // the event just counts.
    pmc_event* open(u32 kind, u64 selector, u64 period = 0, u64 flags = 0, u64 content = 0) {
        pmc_attributes a{};
        a.kind = kind;
        a.record_size = pmc_attr_size;
        a.selector = selector;
        a.period_or_frequency = period;
        a.flags = flags;
        a.sample_content = content;
        return event_kernel_counter_create(&a, -1, self, count_overflow);
    }
    // Counting to the end of the period raises the NMI, one sample, and the next period.
    void expect_one_period(pmc_event* e, u64 period, int width) {
        // Needs a freshly opened sampling event and no earlier overflow in the test, since both
        // the sample count and the event count are compared as absolute values.
        int idx = e->hw.index;
        u32 ctr = bank.counter_msr(idx);
        // The counter is loaded with the negative period cut to the width: for 1000 at 40 bits
        // that is 1099511627776 - 1000 = 1099511626776.
        EXPECT_EQ(bank.at(ctr), (1ull << width) - period);
        int nmis = bank.nmis;
        u32 pmis = this_cpu(irq_stat).perf_irqs;
        // One event short of the period leaves the counter at its highest value, all ones, so
        // there is no wrap yet. The next single event takes it to 0.
        bank.count(idx, period - 1);
        EXPECT_EQ(bank.nmis, nmis);
        bank.count(idx, 1);
        // The bank runs the NMI handlers inside count, so their effects on the statistics, the
        // samples and the reloaded counter can be checked straight away.
        EXPECT_EQ(bank.nmis, nmis + 1);
        EXPECT_EQ(this_cpu(irq_stat).perf_irqs, pmis + 1) << "one in the interrupt statistics";
        EXPECT_EQ(overflows, 1);
        EXPECT_EQ(bank.at(ctr), (1ull << width) - period);
        EXPECT_EQ(event_count_read(e), period);
    }
};

TEST_F(pmu_models_test, start_up_by_vendor_and_family_only_when_counter_0_moves) {
    struct {
        const char* name;
        u8 vendor, family, model;
        u64 moves;
        // The expected model name; nullptr means that the choice must fail with -19 and that
        // opening an event must then fail with -19 too.
        const char* chosen;
    } cases[] = {
        {"AMD family 0x10", cpu_vendor_amd, 0x10, 2, 100, "AMD"},
        {"AMD whose counters stand still", cpu_vendor_amd, 0x10, 2, 0, nullptr},
        {"AMD before family 6", cpu_vendor_amd, 5, 8, 100, nullptr},
        {"P6 model 8", cpu_vendor_intel, 6, 8, 100, "P6"},
        {"the emulator's family 6 model 3, counters still", cpu_vendor_intel, 6, 3, 0, nullptr},
        {"family 6 past the P6 models without leaf 0xa", cpu_vendor_intel, 6, 0x1a, 100, nullptr},
        {"P4 model 2", cpu_vendor_intel, 0xf, 2, 100, "P4"},
        {"another vendor", cpu_vendor_unknown, 6, 8, 100, nullptr},
    };
    // Gives every row a usable layout, including those whose vendor or family gets no model. The
    // P6 and P4 rows replace it below, and a layout stays in place until another row replaces it.
    amd_bank(4, k7_select0, k7_counter0, 1);
    for (const auto& c : cases) {
        pmu_model_bank_install(&bank, c.vendor, c.family, c.model);
        if (c.vendor == cpu_vendor_intel && c.family == 6) p6_bank();
        if (c.family == 0xf) p4_bank();
        bank.moves_on_read = c.moves;
        EXPECT_EQ(pmu_model_choose(), c.chosen ? 0 : -19) << c.name;
        if (c.chosen) {
            ASSERT_NE(x86_pmu.name, nullptr);
            EXPECT_STREQ(x86_pmu.name, c.chosen) << c.name;
        } else {
            EXPECT_EQ(ptr_err(open(pmc_kind_hardware, 0)), -19) << c.name;
        }
        // The check leaves the registers as it found them.
        for (auto& [m, v] : bank.msr) EXPECT_EQ(v, 0u) << c.name << " msr " << std::hex << m;
        // Both the model and the stored registers go before the next row. A value left in the map
        // would otherwise fail the next row's check that all registers are zero.
        model_drop();
        bank.msr.clear();
    }
}

TEST_F(pmu_models_test, amd_counts_and_samples_wrapping_at_48_bits) {
    amd_bank(4, k7_select0, k7_counter0, 1);
    start(cpu_vendor_amd, 0x10, 2);
    pmc_event* instructions = open(pmc_kind_hardware, 1);
    ASSERT_FALSE(is_err(instructions));
    ASSERT_LT(instructions->hw.index, 4);
    // The low 16 bits are the event code and the unit mask, so 0x00c0 is code 0xc0 with an empty
    // unit mask.
    EXPECT_EQ(bank.at(k7_select0 + u32(instructions->hw.index)) & 0xffff, 0x00c0u);
    bank.count(instructions->hw.index, 777);
    EXPECT_EQ(event_count_read(instructions), 777u);
    // The selector's low byte 0xd6 and bits 32-35, here 5, together make event code 0x5d6; the
    // 0x01 in the second byte is the unit mask, which the comparison below leaves out.
    pmc_event* e = open(pmc_kind_raw, 0x1d6 | 0x5ull << 32, 1000);  // event code bits 8-11 kept
    ASSERT_FALSE(is_err(e));
    EXPECT_EQ(bank.at(k7_select0 + u32(e->hw.index)) & (0xfull << 32 | 0xff), 0x5ull << 32 | 0xd6);
    // The first event is still open on its own counter, but it has no period and gets no further
    // counts here, so the one overflow can come from this event alone.
    expect_one_period(e, 1000, 48);
    event_kernel_counter_release(e);
    event_kernel_counter_release(instructions);
}

TEST_F(pmu_models_test, amd_host_and_guest_bits) {
    amd_bank(4, k7_select0, k7_counter0, 1);
    start(cpu_vendor_amd, 0x10, 2);
    struct {
        const char* name;
        u64 flags;
        // All bits of set must be present and all bits of clear absent. In the last row set is 0,
        // so that row rests on clear alone: neither the user and kernel bits nor the host and
        // guest bits may remain.
        u64 set, clear;
    } cases[] = {
        {"both counted", 0, evsel_user | evsel_kernel, amd_guest_only | amd_host_only},
        {"not in the host: guest only", pmc_skip_host, amd_guest_only, amd_host_only},
        {"not in a guest: host only", pmc_skip_guest, amd_host_only, amd_guest_only},
        {"neither: counts nothing", pmc_skip_host | pmc_skip_guest, 0,
         evsel_user | evsel_kernel | amd_guest_only | amd_host_only},
    };
    for (const auto& c : cases) {
        pmc_event* e = open(pmc_kind_raw, 0xc0, 0, c.flags);
        ASSERT_FALSE(is_err(e)) << c.name;
        EXPECT_EQ(e->hw.config & c.set, c.set) << c.name;
        EXPECT_EQ(e->hw.config & c.clear, 0u) << c.name;
        event_kernel_counter_release(e);
    }
    // Without virtualisation the enable drops the host-only bit; with it, the bit reaches the counter.
    pmc_event* e = open(pmc_kind_raw, 0xc0, 0, pmc_skip_guest);
    ASSERT_FALSE(is_err(e));
    // The select is found from the index the event was given, so the test does not depend on which
    // of the four counters was picked.
    u32 select = k7_select0 + u32(e->hw.index);
    EXPECT_EQ(bank.at(select) & amd_host_only, 0u);
    // The event stays open across the switch, so this checks that a running counter is
    // reprogrammed at once, with its enable bit kept.
    amd_virtualisation(true);
    EXPECT_EQ(bank.at(select) & (amd_host_only | evsel_enable), amd_host_only | evsel_enable);
    // Switched off again before the event is released, so the setting does not carry over to later
    // tests.
    amd_virtualisation(false);
    EXPECT_EQ(bank.at(select) & amd_host_only, 0u);
    event_kernel_counter_release(e);
    EXPECT_EQ(ptr_err(open(pmc_kind_raw, 0xc0, 1000, 0, sample_branches)), -95);
}

TEST_F(pmu_models_test, amd_north_bridge_events_share_the_node_counters) {
    amd_bank(4, k7_select0, k7_counter0, 1);
    // If both CPUs shared one per-CPU area, the check below that they hold the same state would
    // pass without proving anything.
    ASSERT_NE(percpu_offsets[1], percpu_offsets[0]) << "CPU 1 needs an area of its own";
    cpu_online_word = 0x3;
    // The fixture does not save the cache ids, so this test restores them itself at its end.
    // Giving both CPUs id 0 is what places them on one node.
    u16 saved_ids[2] = {per_cpu(cpu_last_cache_id, 0), per_cpu(cpu_last_cache_id, 1)};
    per_cpu(cpu_last_cache_id, 0) = per_cpu(cpu_last_cache_id, 1) = 0;
    // Must be set before start, which chooses the model; installing the bank changes the vendor,
    // family and model fields but leaves this one as it is.
    boot_cpu_info.max_cores = 2;
    start(cpu_vendor_amd, 0x10, 2);
    // Both cores of node 0 hold one state.
    amd_nb_state* nb = per_cpu(amd_nb, 0);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(per_cpu(amd_nb, 1), nb);
    EXPECT_EQ(nb->node_id, 0);
    EXPECT_EQ(nb->references, 2);

    // These events are built by hand and passed straight to the model's constraint calls, so no
    // counter is programmed. Index -1 stands for an event that has had no counter yet.
    pmc_event a{}, b{}, c{}, local{};
    a.hw.config = b.hw.config = c.hw.config = 0xe0;  // north-bridge code
    local.hw.config = 0xc0;
    a.hw.index = b.hw.index = c.hw.index = -1;
    struct {
        const char* name;
        int cpu;
        pmc_event* event;
        int previous;
        // The counters the event may use, one bit each. A north-bridge event gets a single bit,
        // because asking for the constraint also claims that counter for the event; the core event
        // gets all four, 0xf.
        u64 mask;
    } steps[] = {
        {"the first takes counter 0", 0, &a, -1, 0x1},
        {"another core's event cannot take it too", 1, &b, -1, 0x2},
        {"the owner gets its own counter again", 1, &a, -1, 0x1},
        {"a core event is not held back", 0, &local, -1, 0xf},
        {"the previous counter first", 0, &c, 3, 0x8},
    };
    for (const auto& s : steps) {
        host_set_current_cpu(s.cpu);
        // The previous counter is a preference: event c names counter 3 and gets 0x8 although
        // counter 2 is still free.
        s.event->hw.index = s.previous;
        EXPECT_EQ(x86_pmu.get_constraints(nullptr, s.event)->mask, s.mask) << s.name;
    }
    // After the steps a owns counter 0, b counter 1 and c counter 3, so d can only get counter 2,
    // mask 0x4.
    pmc_event d{};
    d.hw.config = 0xe7;
    d.hw.index = -1;
    EXPECT_EQ(x86_pmu.get_constraints(nullptr, &d)->mask, 0x4u);  // the last free one
    pmc_event full{};
    full.hw.config = 0xef;
    full.hw.index = -1;
    EXPECT_EQ(x86_pmu.get_constraints(nullptr, &full)->weight, 0) << "every counter owned";
    // Event b claimed counter 1 on CPU 1 and is released here on CPU 0. The release takes effect
    // because both CPUs use one owner table.
    host_set_current_cpu(0);
    x86_pmu.put_constraints(nullptr, &b);
    EXPECT_EQ(x86_pmu.get_constraints(nullptr, &full)->mask, 0x2u) << "a released counter is free again";
    // The core event is left out because it owns no node counter. Once these four are released the
    // table must be empty.
    for (pmc_event* e : {&a, &c, &d, &full}) x86_pmu.put_constraints(nullptr, e);
    for (auto* owner : nb->owners) EXPECT_EQ(owner, nullptr);
    per_cpu(cpu_last_cache_id, 0) = saved_ids[0];
    per_cpu(cpu_last_cache_id, 1) = saved_ids[1];
}

struct f15_case {
    const char* name;
    u64 config;
    u64 mask;
};

TEST_F(pmu_models_test, amd_family_15_counter_sets_by_event_code) {
    // The function works from the selector alone, so no model or bank is started. Masks cover six
    // counters: 0x07 is counters 0-2, 0x38 is 3-5, 0x18 is 3 and 4, and 0 fits nowhere. For 0x0300
    // the unit mask 0x03 names two kinds, which leaves counter 0.
    const f15_case cases[] = {
        {"floating point, one kind", 0x0100, 0x3f},
        {"floating point, two kinds: counter 0", 0x0300, 0x01},
        {"serialising, one half", 0x0f03, 0x3f},
        {"serialising, both halves", 0x1103, 0x01},
        {"other low code", 0x0005, 0x3f},
        {"0x23", 0x23, 0x07},
        {"0x1c0 (high bits above the select)", 0xc0 | 1ull << 32, 0x3f},
        {"0x2d", 0x2d, 0x01},
        {"0x2e", 0x2e, 0x18},
        {"0x31, one unit bit", 0x0131, 0x07},
        {"0x31, two unit bits: never", 0x0331, 0},
        {"0x40 group default", 0x41, 0x38},
        {"0x8f", 0x8f, 0x06},
        {"0x187", 0x87 | 1ull << 32, 0x06},
        {"0xdb", 0xdb, 0x38},
        {"0x1d6", 0xd6 | 1ull << 32, 0x38},
        {"0x60 group default", 0x76, 0x07},
        {"0xe0 group: none", 0xe0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(amd_f15_constraint_of(c.config)->mask, c.mask) << c.name;
}

// A set of selectors to place together; assign[i] is the counter expected for configs[i] and is
// compared only when rc is 0.
struct sched_case {
    const char* name;
    int n;
    u64 configs[4];
    int rc;
    int assign[4];
};

TEST_F(pmu_models_test, amd_family_15_schedules_the_narrow_sets_first) {
    amd_bank(6, 0xc0010200, 0xc0010201, 2);
    start(cpu_vendor_amd, 0x15, 1);
    EXPECT_EQ(x86_pmu.counters, 6);
    // In the first row 0x2d fits counter 0 alone, 0x8f fits 1 and 2, and 0x23 fits 0 to 2. Placed
    // in list order, 0x23 could take counter 0 and leave 0x2d none; placed narrowest first, they
    // get 0, 1 and 2.
    const sched_case cases[] = {
        {"counter 0, the middle pair, the first three", 3, {0x23, 0x2d, 0x8f}, 0, {2, 0, 1}},
        {"two for counter 0", 2, {0x2d, 0x0300}, -22, {}},
        {"the pair, then the rest of the upper three", 3, {0xdb, 0x2e, 0x2e}, 0, {5, 3, 4}},
        {"four for the upper three", 4, {0xdb, 0xdc, 0x2e, 0x2e}, -22, {}},
    };
    for (const auto& c : cases) {
        // Each row gets an empty CPU state and new events with index -1, so no earlier placement
        // influences the result.
        pmc_cpu_hw cpuc{};
        pmc_event events[4]{};
        for (int i = 0; i < c.n; i++) {
            events[i].hw.config = c.configs[i];
            events[i].hw.index = -1;
            cpuc.event_list[i] = &events[i];
        }
        s32 assign[pmu_max_events];
        ASSERT_EQ(pmu_events_schedule(&cpuc, c.n, assign), c.rc) << c.name;
        for (int i = 0; !c.rc && i < c.n; i++) EXPECT_EQ(assign[i], c.assign[i]) << c.name << " event " << i;
    }
    // The interleaved bank: counter 5's registers are 0xc001020a and 0xc001020b.
    pmc_event* e = open(pmc_kind_raw, 0xdb, 1000);
    ASSERT_FALSE(is_err(e));
    // Both addresses step by two per counter: an event on counter 3 uses 0xc0010206 for its select
    // and 0xc0010207 for its count.
    EXPECT_EQ(e->hw.config_base, 0xc0010200u + 2 * u32(e->hw.index));
    EXPECT_EQ(e->hw.counter_base, 0xc0010201u + 2 * u32(e->hw.index));
    expect_one_period(e, 1000, 48);
    event_kernel_counter_release(e);
}

TEST_F(pmu_models_test, p6_the_first_enable_bit_gates_both_counters) {
    p6_bank();
    start(cpu_vendor_intel, 6, 8);
    pmc_event* first = open(pmc_kind_raw, 0xc0);
    pmc_event* second = open(pmc_kind_raw, 0xc4);
    ASSERT_FALSE(is_err(first));
    ASSERT_FALSE(is_err(second));
    // Opening more events than there are counters is not an error. The event exists but stays
    // inactive until a counter is free.
    pmc_event* third = open(pmc_kind_raw, 0xc5);
    ASSERT_FALSE(is_err(third));
    EXPECT_NE(third->state, pmc_state_active) << "two counters only";
    event_kernel_counter_release(third);
    int i0 = first->hw.index, i1 = second->hw.index;
    // The two events hold counters 0 and 1 in either order, and the rest of the test works with
    // both orders.
    EXPECT_EQ(i0 | i1, 1);
    bank.count(i0, 10);
    bank.count(i1, 20);
    EXPECT_EQ(event_count_read(first), 10u);
    EXPECT_EQ(event_count_read(second), 20u);
    // The unit's disable stops both through the first register alone.
    {
        // The unit is disabled and enabled again with interrupts off, and the counts in between
        // must be lost.
        irq_guard guard;
        x86_counters_unit.disable(&x86_counters_unit);
        EXPECT_EQ(bank.at(p6_select0) & evsel_enable, 0u);
        // Counter 1 keeps its event code while it is stopped, which shows that it was not stopped
        // by clearing its own select.
        EXPECT_NE(bank.at(p6_select0 + 1) & 0xff, 0u);
        bank.count(i0, 5);
        bank.count(i1, 5);
        x86_counters_unit.enable(&x86_counters_unit);
    }
    EXPECT_EQ(event_count_read(first), 10u);
    EXPECT_EQ(event_count_read(second), 20u);
    // An event leaving counter 0 parks it on the no-op selector with the enable bit kept, so
    // the other counter goes on counting.
    pmc_event* on_zero = i0 == 0 ? first : second;
    pmc_event* on_one = i0 == 0 ? second : first;
    u64 before = event_count_read(on_one);
    event_kernel_counter_release(on_zero);
    // Compared as a whole register: with no user, kernel or interrupt bit left, counter 0 neither
    // counts nor interrupts.
    EXPECT_EQ(bank.at(p6_select0), 0x2eu | evsel_enable);
    bank.count(1, 7);
    EXPECT_EQ(event_count_read(on_one), before + 7);
    event_kernel_counter_release(on_one);
}

TEST_F(pmu_models_test, p6_samples_wrapping_at_32_bits) {
    p6_bank();
    start(cpu_vendor_intel, 6, 8);
    pmc_event* e = open(pmc_kind_hardware, 0, 5000);
    ASSERT_FALSE(is_err(e));
    // At 32 bits the period of 5000 is loaded as 4294967296 - 5000 = 4294962296.
    expect_one_period(e, 5000, 32);
    event_kernel_counter_release(e);
}

// Packs a cache selector: cache in the low byte, operation from bit 8, result from bit 16. Values
// 1, 1 and 1 give 0x10101.
constexpr u64 cache(int kind, int op, int result) { return u64(kind) | u64(op) << 8 | u64(result) << 16; }

// Each model's cache table: a supported combination programs its selector, an unsupported one
// is -2, a meaningless one and a selector out of range -22.
TEST_F(pmu_models_test, cache_events_through_each_models_table) {
    constexpr u64 replay_l1d_miss = 0x7ull << 57 | 0x1ull << 41 | 1;  // non-bogus replays, metric 1
    struct {
        const char* name;
        u8 vendor, family, model;
        u64 selector;
        long rc;
        u64 select;  // AMD and P6: event and unit mask programmed; P4: index, mask and metric
    } cases[] = {
        {"AMD data cache misses", cpu_vendor_amd, 0x10, 2, cache(pmc_cache_l1d, 0, pmc_cache_miss), 0, 0x0041},
        {"AMD branch misses", cpu_vendor_amd, 0x10, 2, cache(pmc_cache_bpu, 0, pmc_cache_miss), 0, 0x00c3},
        {"AMD level-two write misses: no event", cpu_vendor_amd, 0x10, 2,
         cache(pmc_cache_ll, pmc_cache_op_write, pmc_cache_miss), -2, 0},
        {"AMD instruction cache writes", cpu_vendor_amd, 0x10, 2, cache(pmc_cache_l1i, pmc_cache_op_write, 0), -22, 0},
        {"AMD node accesses", cpu_vendor_amd, 0x10, 2, cache(pmc_cache_node, 0, 0), -2, 0},
        {"family 0x15 data cache misses", cpu_vendor_amd, 0x15, 1, cache(pmc_cache_l1d, 0, pmc_cache_miss), 0, 0x0141},
        {"family 0x15 DTLB misses: not known", cpu_vendor_amd, 0x15, 1, cache(pmc_cache_dtlb, 0, pmc_cache_miss), -2,
         0},
        {"P6 level-two store misses", cpu_vendor_intel, 6, 8, cache(pmc_cache_ll, pmc_cache_op_write, pmc_cache_miss),
         0, 0x012a},
        {"P6 instruction fetch misses", cpu_vendor_intel, 6, 8, cache(pmc_cache_l1i, 0, pmc_cache_miss), 0, 0x0081},
        {"P6 DTLB: no event", cpu_vendor_intel, 6, 8, cache(pmc_cache_dtlb, 0, pmc_cache_miss), -2, 0},
        {"P6 branch prefetches", cpu_vendor_intel, 6, 8, cache(pmc_cache_bpu, pmc_cache_op_prefetch, 0), -22, 0},
        {"P4 data cache load misses", cpu_vendor_intel, 0xf, 2, cache(pmc_cache_l1d, 0, pmc_cache_miss), 0,
         replay_l1d_miss},
        {"P4 data cache accesses: no metric", cpu_vendor_intel, 0xf, 2, cache(pmc_cache_l1d, 0, 0), -2, 0},
        {"P4 ITLB writes", cpu_vendor_intel, 0xf, 2, cache(pmc_cache_itlb, pmc_cache_op_write, 0), -22, 0},
        {"cache 7", cpu_vendor_amd, 0x10, 2, cache(7, 0, 0), -22, 0},
        {"operation 3", cpu_vendor_intel, 6, 8, cache(pmc_cache_l1i, 3, 0), -22, 0},
        {"result 2", cpu_vendor_intel, 0xf, 2, cache(pmc_cache_l1d, 0, 2), -22, 0},
    };
    for (const auto& c : cases) {
        bool p4 = c.family == 0xf, f15 = c.family == 0x15;
        // The layout has to match the row's processor before start, because the choice of a model
        // reads counter 0 through it.
        if (p4) p4_bank();
        else if (c.vendor == cpu_vendor_intel) p6_bank();
        else if (f15) amd_bank(6, 0xc0010200, 0xc0010201, 2);
        else amd_bank(4, k7_select0, k7_counter0, 1);
        start(c.vendor, c.family, c.model);
        pmc_event* e = open(pmc_kind_cache, c.selector);
        ASSERT_EQ(is_err(e) ? ptr_err(e) : 0, c.rc) << c.name;
        if (!c.rc) {
            // An event can open without getting a counter, so it must be active before its index
            // and registers mean anything.
            ASSERT_EQ(e->state, pmc_state_active) << c.name;
            int i = e->hw.index;
            if (p4) {
                // Compares the event index, the event mask and the metric and ignores the other
                // configuration bits, such as those for user and kernel counting.
                EXPECT_EQ(e->hw.config & (0x7full << 57 | 0xffffull << 41 | 0x3f), c.select) << c.name;
                EXPECT_EQ(i, 12) << c.name << ": the replay event's first counter";
                // The metric's tagging registers are set when the event is enabled.
                EXPECT_EQ(bank.at(msr_precise_enable), 0x01000001u) << c.name;
                EXPECT_EQ(bank.at(0x3f2), 0x1u) << c.name;
                EXPECT_EQ(bank.at(0x3cc) >> 25 & 0x3f, 0x09u) << c.name << ": the replay event on its ESCR";
            } else {
                // Finds the select for the layout in use: two registers per counter for family
                // 0x15, one for the others.
                u32 select = f15 ? 0xc0010200 + 2 * u32(i) : c.vendor == cpu_vendor_amd ? k7_select0 + u32(i)
                                                                                         : p6_select0 + u32(i);
                EXPECT_EQ(bank.at(select) & 0xffff, c.select) << c.name;
                bank.count(i, 5);
                EXPECT_EQ(event_count_read(e), 5u) << c.name;
            }
            event_kernel_counter_release(e);
        }
        model_drop();
    }
}

// Builds a raw P4 selector: the event index, the event mask from bit 41, and the low bits as
// given, which carry the metric or the precise bit. A mask of 0x3 sets bits 41 and 42.
u64 p4_raw(int index, u64 mask_bits, u32 low = 0) { return p4_index_config(index) | mask_bits << 41 | low; }

TEST_F(pmu_models_test, p4_raw_selector_checks) {
    struct {
        const char* name;
        u8 model;
        u64 selector;
        long rc;
    } cases[] = {
        {"instructions retired", 2, p4_raw(p4_instr_retired, 0x3), 0},
        {"index 45 on model 2", 2, p4_raw(p4_instr_completed, 0x1), -22},
        {"index 45 on model 3", 3, p4_raw(p4_instr_completed, 0x1), 0},
        {"index past the table", 2, p4_raw(46, 0), -22},
        {"an index without registers", 2, p4_raw(20, 0), -22},
        {"mask bits the event does not know", 2, p4_raw(p4_instr_retired, 0x10), -22},
        {"the precise bit", 2, p4_raw(p4_instr_retired, 0x1, p4_cccr_precise), -22},
        {"metric 10", 2, p4_raw(p4_instr_retired, 0x1, 10), -22},
        {"metric 9", 2, p4_raw(p4_instr_retired, 0x1, 9), 0},
    };
    p4_bank();
    for (const auto& c : cases) {
        start(cpu_vendor_intel, 0xf, c.model);
        pmc_event* e = open(pmc_kind_raw, c.selector);
        // Turns success into 0 so that one column covers both outcomes. The two metric rows mark
        // the limit: 9 is accepted, 10 is refused.
        EXPECT_EQ(is_err(e) ? ptr_err(e) : 0, c.rc) << c.name;
        if (!is_err(e)) event_kernel_counter_release(e);
        model_drop();
    }
}

TEST_F(pmu_models_test, p4_schedule_table) {
    p4_bank();
    start(cpu_vendor_intel, 0xf, 2);
    // The selectors come from the model's own map of generic events, so the table follows the map
    // if an entry changes.
    const u64 cycles = x86_pmu.event_map(0), instructions = x86_pmu.event_map(1), refs = x86_pmu.event_map(2),
              bus = x86_pmu.event_map(6);
    // List order matters here: bus then cycles works because cycles can switch to its alias, while
    // cycles then bus fails. In the last row instructions already hold counter 12, so the aliased
    // cycles event gets 13.
    const sched_case cases[] = {
        {"cycles, instructions, cache references", 3, {cycles, instructions, refs}, 0, {0, 12, 1}},
        {"one selection register, two events", 2, {instructions, instructions}, -22, {}},
        {"cycles move to their alias when the bus took the register", 2, {bus, cycles}, 0, {0, 12}},
        {"the bus event has no alias", 2, {cycles, bus}, -22, {}},
        {"the alias taken too", 3, {bus, instructions, cycles}, 0, {0, 12, 13}},
    };
    for (const auto& c : cases) {
        pmc_cpu_hw cpuc{};
        pmc_event events[4]{};
        for (int i = 0; i < c.n; i++) {
            events[i].hw.config = c.configs[i];
            events[i].hw.index = -1;
            cpuc.event_list[i] = &events[i];
        }
        s32 assign[pmu_max_events];
        // Calls the scheduler through the model's own hook, which may rewrite an event's
        // configuration as well as pick its counter.
        ASSERT_EQ(x86_pmu.schedule_events(&cpuc, c.n, assign), c.rc) << c.name;
        for (int i = 0; !c.rc && i < c.n; i++) EXPECT_EQ(assign[i], c.assign[i]) << c.name << " event " << i;
    }
}

TEST_F(pmu_models_test, p4_an_event_set_up_on_thread_0_moves_to_thread_1) {
    ASSERT_NE(percpu_offsets[1], percpu_offsets[0]) << "CPU 1 needs an area of its own";
    p4_bank();
    start(cpu_vendor_intel, 0xf, 2);
    // Two threads per core, with both CPUs in each sibling mask, make CPU 0 thread 0 and CPU 1
    // thread 1.
    threads_per_core = 2;
    per_cpu(cpu_thread_siblings_mask, 0) = per_cpu(cpu_thread_siblings_mask, 1) = 0x3;
    EXPECT_EQ(p4_thread_of(0), 0);
    EXPECT_EQ(p4_thread_of(1), 1);
    pmc_event* e = open(pmc_kind_hardware, 1);  // on CPU 0: thread 0's bits
    ASSERT_FALSE(is_err(e));
    // Copied before the event is released, to seed the hand-built event that is then scheduled on
    // the other thread.
    u64 config = e->hw.config;
    EXPECT_EQ(config & (p4_thread_bit | p4_cccr_pmi_t1 | u64(p4_escr_os_t1 | p4_escr_usr_t1) << 32), 0u);
    EXPECT_EQ(config & (p4_cccr_pmi_t0 | u64(p4_escr_os_t0 | p4_escr_usr_t0) << 32),
              p4_cccr_pmi_t0 | u64(p4_escr_os_t0 | p4_escr_usr_t0) << 32);
    int counter0 = e->hw.index;
    EXPECT_EQ(counter0, 12);
    event_kernel_counter_release(e);

    pmc_event moved{};
    moved.hw.config = config;
    // The event arrives with thread 0's counter 12 as its previous one. That counter must not be
    // reused on thread 1, hence the expected 14.
    moved.hw.index = counter0;
    pmc_cpu_hw cpuc{};
    cpuc.event_list[0] = &moved;
    s32 assign[pmu_max_events];
    host_set_current_cpu(1);
    int rc = x86_pmu.schedule_events(&cpuc, 1, assign);
    // Back to CPU 0 before the assertion, because a failing ASSERT returns at once and would leave
    // the rest of the test run on CPU 1.
    host_set_current_cpu(0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(assign[0], 14) << "thread 1's first instruction counter";
    EXPECT_EQ(moved.hw.config, p4_thread_swap(config));
    EXPECT_EQ(moved.hw.config & (p4_thread_bit | p4_cccr_pmi_t1 | u64(p4_escr_os_t1 | p4_escr_usr_t1) << 32),
              p4_thread_bit | p4_cccr_pmi_t1 | u64(p4_escr_os_t1 | p4_escr_usr_t1) << 32);
    // Swapping twice gives the first configuration back, so an event can move between threads in
    // either direction.
    EXPECT_EQ(p4_thread_swap(moved.hw.config), config);
}

TEST_F(pmu_models_test, p4_overflow_by_the_control_flag_at_40_bits) {
    p4_bank();
    start(cpu_vendor_intel, 0xf, 2);
    pmc_event* e = open(pmc_kind_hardware, 0, 1000);
    ASSERT_FALSE(is_err(e));
    ASSERT_EQ(e->hw.index, 0);
    // Cycles through the bus ESCR: event select 0x13, running, kernel and user.
    EXPECT_EQ(bank.at(0x3a2), 0x13ull << 25 | 1u << 9 | p4_escr_os_t0 | p4_escr_usr_t0);
    u64 cccr = bank.at(p4_cccr0);
    // Whole fields are masked and compared, so a wrong value fails as surely as a missing one:
    // bits 13-15 must hold exactly 6, and bits 16 and 17 must both be set.
    EXPECT_EQ(cccr & (p4_cccr_enable | 0x7u << 13 | 0x3u << 16 | p4_cccr_pmi_t0),
              p4_cccr_enable | 0x6u << 13 | 0x3u << 16 | p4_cccr_pmi_t0);
    EXPECT_EQ(cccr & 0xfffu, 0u) << "the metric and alias bookkeeping stays out of the register";
    expect_one_period(e, 1000, 40);
    // The bank set this flag when the counter wrapped and does not clear it itself, so its absence
    // shows that the handler wrote the register.
    EXPECT_EQ(bank.at(p4_cccr0) & p4_cccr_overflow, 0u) << "the handler clears the flag";
    event_kernel_counter_release(e);
    EXPECT_EQ(bank.at(p4_cccr0) & p4_cccr_enable, 0u);
}

TEST_F(pmu_models_test, format_files_name_the_bits_each_model_programs) {
    event_paranoia = 0;  // P4's shared events need no capability
    struct {
        const char* name;
        u8 vendor, family, model;
        u64 base, passed;
        // True where each named bit must be accepted when added alone. It is false for P4, whose
        // checks on index, mask and metric can refuse a single added bit.
        bool alone;
    } cases[] = {
        {"AMD", cpu_vendor_amd, 0x10, 2, 0x76, 0, true},
        {"P6", cpu_vendor_intel, 6, 8, 0xc0, 0, true},
        // Instructions retired; the CCCR's reserved bits 6 and 8-11 pass through configuration
        // (bit 9 is the alias marker of the generic cycles event).
        {"P4", cpu_vendor_intel, 0xf, 2, p4_raw(p4_instr_retired, 0x1), 0xf40, false},
    };
    for (const auto& c : cases) {
        if (c.vendor == cpu_vendor_amd) amd_bank(4, k7_select0, k7_counter0, 1);
        if (c.family == 6) p6_bank();
        if (c.family == 0xf) p4_bank();
        start(c.vendor, c.family, c.model);
        // The second selector is dropped, so a config1 bit cannot reach the event. The check
        // therefore fits models whose format files name no config1 field.
        pmu_format_check(c.name, c.base, 0, c.passed, c.alone, [this](u64 selector, u64) {
            return open(pmc_kind_raw, selector);
        });
        model_drop();
        // Starts the next model from empty registers, so nothing programmed for this one is read
        // back.
        bank.msr.clear();
    }
}

}  // namespace
}  // namespace kern
