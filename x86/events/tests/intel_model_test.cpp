// The Intel model against its register model: global control with precise sampling and branch
// records switched in step, the debug-store area the first event sets up and the last one takes
// down, configuration refusals by model, the per-model constraints, the extra registers the
// hardware threads of one core share, the enable sequence of the counter 0-3 erratum, and the
// format files against the bits configuration takes.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/kernel/cpu_hotplug.h"
#include "sched/core/run_queue.h"
#include "sched/waits/notifier.h"
#include "x86/cpu/cpu_topology.h"
#include "x86/events/tests/intel_fixture.h"
#include "x86/events/tests/pmu_format_check.h"

namespace kern {
namespace {

// Opens events on a chosen model and checks their state, their counter or their error code against
// the registers of the fake bank. Where opening would hide the step of interest, tests call
// x86_pmu's scheduling and constraint functions directly on bare events. Tables run several models
// through one body: start replaces the bank for a row, so a row's events are released before the
// next row begins. Per-CPU state such as the debug-store pointer, the branch-record users and the
// shared extra registers is read directly to see that it goes away with its users.
class intel_model_test : public intel_test {};

TEST_F(intel_model_test, global_control_switches_precise_sampling_and_branch_records_in_step) {
    start(0x1a, caps_nehalem);
    EXPECT_STREQ(x86_pmu.name, "Nehalem");
    pmc_attributes cycles{};
    cycles.kind = pmc_kind_hardware;
    cycles.record_size = pmc_attr_size;
    // Selector 0 of the hardware kind is the cycle count; without precision it goes to fixed
    // counter 1, as checked below.
    cycles.selector = 0;
    pmc_event* fixed = open(cycles);
    pmc_event* plain = open(raw(0x2e));
    // Precision 2 on a processor whose records trap late needs the branch records.
    pmc_event* exact = open(raw(0xc4, 1000, precise(2)));
    ASSERT_FALSE(is_err(fixed));
    ASSERT_FALSE(is_err(plain));
    ASSERT_FALSE(is_err(exact));
    int p = exact->hw.index;
    // The index is used on the select registers below, so the event has to be on a general counter
    // and not a fixed one.
    ASSERT_LT(p, 4);
    EXPECT_EQ(fixed->hw.index, pmu_fixed_base + 1);
    // Bits 0 to 3 switch the general counters and bits 32 to 34 the fixed ones. All are on,
    // whichever counters hold events.
    EXPECT_EQ(bank.base.global_control, 0x70000000full);
    EXPECT_EQ(bank.precise_enable, pmu_bit(p));
    // The precise counter's own overflow interrupt is off: the buffer threshold reports it.
    EXPECT_EQ(bank.base.select[p] & (evsel_enable | evsel_interrupt), evsel_enable);
    EXPECT_EQ(bank.debug_control & (debugctl_lbr | debugctl_freeze_lbr), debugctl_lbr | debugctl_freeze_lbr);
    EXPECT_EQ(bank.lbr_select, 0u);  // any branch at both levels: nothing suppressed
    // Each fixed counter has four control bits, so counter 1 sits in bits 4 to 7. The value 0xb is
    // counting at both levels (3) plus the overflow interrupt (8).
    EXPECT_EQ((bank.base.fixed_control >> 4) & 0xf, 0xbu);

    // Two rounds of off and on: the second shows that enabling brings back the same values rather
    // than using them up.
    struct {
        bool enabled;
        u64 global, precise, lbr_bits;
    } steps[] = {{false, 0, 0, 0}, {true, 0x70000000f, pmu_bit(p), debugctl_lbr | debugctl_freeze_lbr},
                 {false, 0, 0, 0}, {true, 0x70000000f, pmu_bit(p), debugctl_lbr | debugctl_freeze_lbr}};
    for (const auto& s : steps) {
        // The unit is enabled once the events are open, so the steps begin with a disable, and
        // each disable is followed by its enable. The releases below then run on an enabled unit.
        if (s.enabled) unit_enable(&x86_counters_unit);
        else unit_disable(&x86_counters_unit);
        EXPECT_EQ(bank.base.global_control, s.global) << s.enabled;
        EXPECT_EQ(bank.precise_enable, s.precise) << s.enabled;
        EXPECT_EQ(bank.debug_control & (debugctl_lbr | debugctl_freeze_lbr), s.lbr_bits) << s.enabled;
    }
    // The last branch-record user gone, recording stops; the precise bit goes with its event.
    event_kernel_counter_release(exact);
    EXPECT_EQ(bank.precise_enable, 0u);
    EXPECT_EQ(bank.debug_control & debugctl_lbr, 0u);
    // The precise event asked for no branch samples itself; its use of the records came from
    // precision 2 and has to be given back in the same way.
    EXPECT_EQ(this_cpu(intel_cpu).lbr_users, 0);
    EXPECT_EQ(bank.base.select[p] & evsel_enable, 0u);
    event_kernel_counter_release(plain);
    event_kernel_counter_release(fixed);
}

// The area lives as long as some event is open, not as long as the event that set it up: the first
// event is released before the second, and the register must keep its value in between.
TEST_F(intel_model_test, the_first_event_sets_up_the_debug_store_and_the_last_takes_it_down) {
    struct {
        const char* name;
        u8 model;
        u64 caps;
        // Size of one precise record in bytes, which decides how many fit into the buffer and
        // where its threshold lies.
        u32 record;
    } cases[] = {{"format 0", 0x17, caps_core, 144}, {"format 1", 0x1a, caps_nehalem, 176}};
    for (const auto& c : cases) {
        start(c.model, c.caps);
        EXPECT_EQ(bank.ds_register, 0u) << c.name;
        pmc_event* a = open(raw(0x2e));
        ASSERT_FALSE(is_err(a)) << c.name;
        ds_area* ds = this_cpu(intel_cpu).ds;
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(bank.ds_register, u64(uptr(ds))) << c.name;
        EXPECT_EQ(ds->bts_index, ds->bts_base);
        // As many whole 24-byte records as fit into 64 KiB: 65536 / 24 gives 2730, or 65520 bytes.
        EXPECT_EQ(ds->bts_max - ds->bts_base, 2730u * 24) << c.name;
        // The interrupt comes while 170 records are still free, so tracing has room to go on until
        // the buffer is drained.
        EXPECT_EQ(ds->bts_max - ds->bts_threshold, 170u * 24) << c.name;
        EXPECT_EQ(ds->pebs_index, ds->pebs_base);
        // Whole records within 4096 bytes: 28 of 144 bytes make 4032, and 23 of 176 bytes make
        // 4048.
        EXPECT_EQ(ds->pebs_max - ds->pebs_base, (4096u / c.record) * c.record) << c.name;
        // The threshold lies one record past the base, so the first record written already reaches
        // it.
        EXPECT_EQ(ds->pebs_threshold - ds->pebs_base, c.record) << c.name;
        for (u64 r : ds->pebs_reset) EXPECT_EQ(r, 0u);
        pmc_event* b = open(raw(0x2e));
        ASSERT_FALSE(is_err(b));
        EXPECT_EQ(this_cpu(intel_cpu).ds, ds) << "a second event keeps the area";
        event_kernel_counter_release(a);
        EXPECT_EQ(bank.ds_register, u64(uptr(ds)));
        event_kernel_counter_release(b);
        EXPECT_EQ(bank.ds_register, 0u) << c.name;
        EXPECT_EQ(this_cpu(intel_cpu).ds, nullptr) << c.name;
    }
}

// Each row opens one event on a fresh bank and compares the error code. Without a debug store the
// two precisions fail at different points: precision 2 is refused as unsupported, while precision
// 1 fails for want of a counter that could take it.
TEST_F(intel_model_test, configuration_refusals_by_model) {
    // The same bit the branch-record tests call any; without it a filter names levels but no kind
    // of branch.
    constexpr u64 any = 1u << 3;
    struct {
        const char* name;
        u8 model;
        u64 caps;
        bool debug_store;
        int version;
        u32 kind;
        u64 selector, period, flags, sample, filter;
        // The expected result: 0 when the event opens, otherwise the negative code carried by the
        // error pointer.
        long rc;
    } cases[] = {
        {"precision 1 on a precise event", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0, precise(1), 0, 0, 0},
        {"precision 2", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0, precise(2), 0, 0, 0},
        {"precision 3", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0, precise(3), 0, 0, -95},
        {"precise cycles re-encoded", 0x1a, caps_nehalem, true, 3, pmc_kind_hardware, 0, 0, precise(1), 0, 0, 0},
        {"an event that cannot sample precisely", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0x2e, 0, precise(1), 0,
         0, -22},
        {"no debug store: precision 1 has no counter", 0x1a, caps_nehalem, false, 3, pmc_kind_raw, 0xc0, 0,
         precise(1), 0, 0, -22},
        {"no debug store: precision 2", 0x1a, caps_nehalem, false, 3, pmc_kind_raw, 0xc0, 0, precise(2), 0, 0, -95},
        {"a model without tables: precision 1", 0x3c, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0, precise(1), 0, 0,
         -95},
        {"a model without tables: branch samples", 0x3c, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0, 0,
         sample_branches, branch_user | any, -95},
        {"precision 2 with branches at other levels", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0,
         precise(2) | pmc_skip_kernel, sample_branches, branch_user | branch_kernel | any, -95},
        {"precision 2 with branches at its levels", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0xc0, 0,
         precise(2) | pmc_skip_kernel, sample_branches, branch_user | any, 0},
        {"branch trace counting in the kernel", 0x1a, caps_nehalem, true, 3, pmc_kind_hardware, 4, 1, 0, 0, 0, -95},
        {"branch trace of user code", 0x1a, caps_nehalem, true, 3, pmc_kind_hardware, 4, 1, pmc_skip_kernel, 0, 0, 0},
        {"branch trace without a debug store", 0x1a, caps_nehalem, false, 3, pmc_kind_hardware, 4, 1,
         pmc_skip_kernel, 0, 0, -95},
        {"any thread below version 3", 0x1a, caps_nehalem, true, 2, pmc_kind_raw, 0x2e | evsel_any_thread, 0, 0, 0, 0,
         -22},
        {"any thread at version 3", 0x1a, caps_nehalem, true, 3, pmc_kind_raw, 0x2e | evsel_any_thread, 0, 0, 0, 0,
         0},
    };
    for (const auto& c : cases) {
        start(c.model, c.caps, c.version, c.debug_store);
        pmc_attributes a{};
        a.kind = c.kind;
        a.record_size = pmc_attr_size;
        a.selector = c.selector;
        a.period_or_frequency = c.period;
        a.flags = c.flags;
        a.sample_content = c.sample;
        a.branch_filter = c.filter;
        pmc_event* e = open(a);
        EXPECT_EQ(is_err(e) ? ptr_err(e) : 0, c.rc) << c.name;
        // A refused event is an error pointer, so there is nothing to inspect or release.
        if (is_err(e)) continue;
        // In 0x108000c0 the top byte 0x10 is the counter mask of 16, bit 23 inverts the comparison
        // and 0xc0 is the event. The re-encoded event also has to leave the fixed counter that
        // plain cycles use and take a general one.
        if (c.kind == pmc_kind_hardware && c.selector == 0) {
            // Instructions retired inverted, counter mask 16: true every cycle.
            EXPECT_EQ(e->hw.config & evsel_raw_mask, 0x108000c0u) << c.name;
            EXPECT_LT(e->hw.index, 4) << c.name;
        }
        if (c.kind == pmc_kind_hardware && c.selector == 4) {
            EXPECT_EQ(e->hw.index, pmu_branch_trace_index);
        }
        // The request has to survive into the programmed value; accepting the bit and then
        // dropping it would pass the error check above.
        if (c.selector & evsel_any_thread) {
            EXPECT_TRUE(e->hw.config & evsel_any_thread);
        }
        event_kernel_counter_release(e);
    }
    // Sharing a core's counters needs the administrator at paranoia 1.
    start(0x1a, caps_nehalem);
    become(1000, 1000, false);
    // Kernel counting is skipped so that the any-thread bit is what causes the refusal. The table
    // above opened the same selector before the change of user.
    EXPECT_EQ(ptr_err(open(raw(0x2e | evsel_any_thread, 0, pmc_skip_kernel))), -13);
}

// Calls the scheduler on a scratch CPU record, so a failing combination is seen as its return code
// and no hardware is programmed for it.
TEST_F(intel_model_test, model_constraints_limit_the_counters) {
    // Nehalem's 0x40-0x43 and 0x51 run on counters 0 and 1 only: a third of them does not fit.
    start(0x1a, caps_nehalem);
    struct {
        const char* name;
        u64 selectors[3];
        int n;
        int rc;
    } cases[] = {
        {"two restricted events", {0x40, 0x51}, 2, 0},
        {"three restricted events", {0x40, 0x51, 0x63}, 3, -22},
        {"two restricted, one free", {0x40, 0x51, 0x2e}, 3, 0},
    };
    pmc_cpu_hw* scratch = new pmc_cpu_hw{};
    pmc_event events[3] = {};
    for (const auto& c : cases) {
        *scratch = {};
        for (int i = 0; i < c.n; i++) {
            events[i] = {};
            events[i].attr = raw(c.selectors[i]);
            events[i].hw.config = c.selectors[i] | evsel_interrupt;
            // Marks the event as being on no counter yet, so no earlier placement can steer the
            // assignment.
            events[i].hw.index = -1;
            scratch->event_list[i] = &events[i];
        }
        s32 assign[pmu_max_events];
        // The assignment is looked at only when the call succeeds, as the array starts out
        // uninitialised and a failed call need not fill it.
        EXPECT_EQ(x86_pmu.schedule_events(scratch, c.n, assign), c.rc) << c.name;
        if (!c.rc) {
            // The unrestricted 0x2e may land on any counter, so it is left out of the check. It
            // still takes part in the scheduling and must not push a restricted event off counters
            // 0 and 1.
            for (int i = 0; i < c.n; i++)
                if (c.selectors[i] != 0x2e) {
                    EXPECT_LT(assign[i], 2) << c.name;
                }
        }
    }
    delete scratch;
    // A format-0 processor samples precisely on counter 0 only.
    start(0x17, caps_core);
    pmc_event* e = open(raw(0x00c0, 0, precise(1)));
    ASSERT_FALSE(is_err(e));
    EXPECT_EQ(e->hw.index, 0);
    event_kernel_counter_release(e);
}

// The register holds one response value at a time. Events with an equal value share it; a
// different value needs the second register, or the event waits without running.
TEST_F(intel_model_test, events_sharing_an_extra_register_need_its_value_or_the_other_register) {
    auto offcore = [&](u64 value) {
        pmc_attributes a = raw(0x01b7);
        a.breakpoint_address_or_selector1 = value;
        return open(a);
    };
    struct {
        const char* name;
        u8 model;
        bool second_runs;
    } cases[] = {{"Westmere moves the second to 0x1a7", 0x2c, true}, {"Nehalem has no second register", 0x1a, false}};
    for (const auto& c : cases) {
        start(c.model, caps_nehalem);
        // The value has bit 40 set, above the bits the register takes, so it is refused at
        // creation and does not wait for a register.
        EXPECT_EQ(ptr_err(offcore(1ull << 40)), -22) << "response bits the register lacks";
        pmc_event* first = offcore(0x11);
        pmc_event* same = offcore(0x11);
        pmc_event* second = offcore(0x22);
        // All three opens succeed even where the third cannot run: a conflict over the register
        // shows in the event's state, not as an error.
        ASSERT_FALSE(is_err(first) || is_err(same) || is_err(second)) << c.name;
        EXPECT_EQ(first->state, pmc_state_active) << c.name;
        EXPECT_EQ(same->state, pmc_state_active) << c.name << ": the same value shares the register";
        EXPECT_EQ(bank.offcore[0], 0x11u) << c.name;
        if (c.second_runs) {
            EXPECT_EQ(second->state, pmc_state_active) << c.name;
            // Using the other register means using the other event code too, so 0x01b7 is
            // rewritten to 0x01bb while the value 0x22 goes to the second register.
            EXPECT_EQ(second->hw.config & 0xffff, 0x01bbu) << c.name;
            EXPECT_EQ(bank.offcore[1], 0x22u) << c.name;
        } else {
            EXPECT_NE(second->state, pmc_state_active) << c.name;
            EXPECT_EQ(bank.offcore[1], 0u) << c.name;
        }
        event_kernel_counter_release(second);
        event_kernel_counter_release(same);
        event_kernel_counter_release(first);
        // Released, the register takes any value again.
        pmc_event* again = offcore(0x33);
        ASSERT_FALSE(is_err(again));
        EXPECT_EQ(again->state, pmc_state_active) << c.name;
        EXPECT_EQ(bank.offcore[0], 0x33u) << c.name;
        event_kernel_counter_release(again);
    }
}

// Two CPUs: one core's two threads, or two cores. Each CPU has an offcore event of its own
// response value; only the threads of one core contend for 0x1a6.
TEST_F(intel_model_test, the_threads_of_one_core_share_the_extra_registers) {
    ASSERT_NE(percpu_offsets[1], percpu_offsets[0]) << "CPU 1 needs an area of its own";
    // Two CPUs online, and only the model's own notifier on the CPU chain, so that CPU 1 can
    // come and go; all put back however the test ends.
    struct saved_machine {
        // The members copy the machine state when saved is created, and the destructor writes it
        // back. That also covers a failed ASSERT, which returns early, and it happens before
        // TearDown runs.
        u32 online = cpu_online_word;
        cpu_topology_record topology[2] = {cpu_topology[0], cpu_topology[1]};
        notify_block* chain = cpu_notifier_chain.first;
        ~saved_machine() {
            host_set_current_cpu(0);
            cpu_notifier_chain.first = chain;
            cpu_online_word = online;
            cpu_topology[0] = topology[0];
            cpu_topology[1] = topology[1];
        }
    } saved;
    // Emptied before the first start, whose choice of a model then puts the model's notifier on
    // the chain.
    cpu_notifier_chain.first = nullptr;
    cpu_online_word = 0x3;
    // Prepares a bare event through intel_configure alone, so that the test decides itself on
    // which CPU the constraint is requested. The event is reset first, which makes the
    // uninitialised locals below usable.
    auto offcore = [&](pmc_event* e, u64 value) {
        *e = {};
        e->attr = raw(0x01b7);
        e->attr.breakpoint_address_or_selector1 = value;
        e->hw.index = -1;
        ASSERT_EQ(intel_configure(e), 0);
    };
    // The constraint CPU cpu gives the event, its shared registers taken on that CPU.
    auto constraint_on = [&](int cpu, pmc_event* e) {
        // this_cpu follows the current CPU, so the switch has to come before the call and be
        // undone after it; otherwise later steps would use the wrong CPU's record.
        host_set_current_cpu(cpu);
        pmc_constraint* c = x86_pmu.get_constraints(&this_cpu(pmu_cpu_hw), e);
        host_set_current_cpu(0);
        return c;
    };
    // Has to name the same CPU as constraint_on did for the event, because the reference was taken
    // through that CPU's shared record.
    auto put_on = [&](int cpu, pmc_event* e) {
        host_set_current_cpu(cpu);
        x86_pmu.put_constraints(&this_cpu(pmu_cpu_hw), e);
        host_set_current_cpu(0);
    };
    struct {
        const char* name;
        u8 model;
        bool one_core;
        bool second_fits;
        u32 second_register;
    } cases[] = {
        {"Westmere, one core: the second thread's event moves to 0x1a7", 0x2c, true, true, 0x1a7},
        {"Nehalem, one core: no second register to move to", 0x1a, true, false, 0x1a6},
        {"Nehalem, two cores: a register each", 0x1a, false, true, 0x1a6},
    };
    for (const auto& c : cases) {
        cpu_topology[0] = {.package_id = 0, .core_id = 0, .known = 1};
        // The topology is set before start, because choosing the model is what pairs the threads
        // of one core. Equal package and core ids make the two CPUs one core.
        cpu_topology[1] = {.package_id = 0, .core_id = c.one_core ? 0u : 1u, .known = 1};
        start(c.model, caps_nehalem);
        shared_extra_regs* regs = per_cpu(intel_shared, 0);
        ASSERT_NE(regs, nullptr) << c.name;
        EXPECT_EQ(per_cpu(intel_shared, 1) == regs, c.one_core) << c.name;
        // The count is the number of CPUs using the record, not the number of events: 2 when the
        // threads share it, 1 when each core has its own.
        EXPECT_EQ(regs->refs, c.one_core ? 2 : 1) << c.name;
        pmc_event first, second;
        offcore(&first, 0x11);
        offcore(&second, 0x22);
        // CPU 0 goes first and holds 0x1a6 with the value 0x11, so the request for 0x22 from CPU 1
        // meets a register in use if they share one.
        EXPECT_GT(constraint_on(0, &first)->weight, 0) << c.name;
        // A weight of 0 is a constraint that allows no counter, which is how a lost contest for
        // the register is reported.
        EXPECT_EQ(constraint_on(1, &second)->weight > 0, c.second_fits) << c.name;
        EXPECT_EQ(second.hw.extra_reg, c.second_register) << c.name;
        // Put back even when it did not fit; afterwards no register may have a reference left, so
        // a failed request must neither leak one nor give back one it never had.
        put_on(1, &second);
        put_on(0, &first);
        for (int cpu : {0, 1})
            for (const shared_extra_reg& r : per_cpu(intel_shared, cpu)->regs) EXPECT_EQ(r.refs, 0) << c.name;
        if (c.one_core) {
            // CPU 1 goes: its reference goes with it; back again, it finds the core's record.
            cpu_online_word = 0x1;
            // The notifier receives the CPU number in its pointer argument, so the 1 is CPU 1 and
            // not an address.
            EXPECT_EQ(cpu_notify_plain(cpu_event_dead, reinterpret_cast<void*>(1)), 0);
            EXPECT_EQ(per_cpu(intel_shared, 1), nullptr) << c.name;
            EXPECT_EQ(regs->refs, 1) << c.name;
            EXPECT_EQ(cpu_notify_plain(cpu_event_prepare_up, reinterpret_cast<void*>(1)), 0);
            // Coming up takes two steps: preparing gives the CPU a fresh record, and going online
            // exchanges it for the one its sibling already uses. Only then does the count return
            // to 2.
            EXPECT_NE(per_cpu(intel_shared, 1), regs) << c.name << ": a record of its own until it starts";
            EXPECT_EQ(cpu_notify_plain(cpu_event_online, reinterpret_cast<void*>(1)), 0);
            cpu_online_word = 0x3;
            EXPECT_EQ(per_cpu(intel_shared, 1), regs) << c.name;
            EXPECT_EQ(regs->refs, 2) << c.name;
        }
        // Dropped here, while both CPUs are still online, so that the two checks below can see
        // both per-CPU pointers cleared.
        model_drop();
        EXPECT_EQ(per_cpu(intel_shared, 0), nullptr) << c.name;
        EXPECT_EQ(per_cpu(intel_shared, 1), nullptr) << c.name;
    }
}

// The model has one select register for its branch filter, so events can run together only when
// their filters agree. The event with the other filter opens but does not become active.
TEST_F(intel_model_test, branch_events_with_different_filters_do_not_share_the_cpu) {
    start(0x2a, caps_sandybridge);
    auto branches = [&](u64 filter) {
        pmc_attributes a = raw(0x2e, 1000);
        a.sample_content = sample_branches;
        a.branch_filter = filter;
        return open(a);
    };
    // Bit 4 asks for calls and bit 5, used further down, for returns, each added to the user
    // level.
    pmc_event* calls = branches(branch_user | (1u << 4));
    pmc_event* more_calls = branches(branch_user | (1u << 4));
    pmc_event* returns = branches(branch_user | (1u << 5));
    ASSERT_FALSE(is_err(calls) || is_err(more_calls) || is_err(returns));
    EXPECT_EQ(calls->state, pmc_state_active);
    EXPECT_EQ(more_calls->state, pmc_state_active);
    EXPECT_NE(returns->state, pmc_state_active);
    event_kernel_counter_release(returns);
    event_kernel_counter_release(more_calls);
    event_kernel_counter_release(calls);
}

TEST_F(intel_model_test, the_erratum_sequence_runs_when_events_were_added) {
    start(0x1e, caps_nehalem);
    // Empties the log after start, so the sequence found below was written because of the open.
    bank.writes.clear();
    pmc_event* e = open(raw(0x2e, 1000));
    ASSERT_FALSE(is_err(e));
    int idx = e->hw.index;
    // The four harmless events, counters cleared, a moment of counting, then the real event.
    std::vector<std::pair<u32, u64>> expected = {
        {0x186, 0x4300b5}, {0xc1, 0}, {0x187, 0x4300d2}, {0xc2, 0}, {0x188, 0x4300b1}, {0xc3, 0},
        {0x189, 0x4300b1}, {0xc4, 0}, {0x38f, 0xf},        {0x38f, 0}};
    // Looks for the ten writes as one unbroken run in this order. Other writes may come before or
    // after the run, but one in between would make the search fail.
    auto at = std::search(bank.writes.begin(), bank.writes.end(), expected.begin(), expected.end());
    ASSERT_NE(at, bank.writes.end());
    // The mask keeps the enable bit and the event code: the real event must have replaced the
    // harmless one on its counter.
    EXPECT_EQ(bank.base.select[idx] & (evsel_enable | 0xff), evsel_enable | 0x2e);
    EXPECT_EQ(bank.base.counter[idx], (1ull << 48) - 1000);
    // The harmless events must be gone from the remaining counters; one left behind would go on
    // counting unowned.
    for (int i = 0; i < 4; i++)
        if (i != idx) {
            EXPECT_EQ(bank.base.select[i], 0u) << i;
        }
    EXPECT_EQ(bank.base.global_control, 0x70000000full);
    event_kernel_counter_release(e);
}

// The list gives the global-control values to load for the host and the guest. With no events open
// both are 0x70000000f, and a guest-only event takes its counter's bit out of the host value while
// the guest value stays the same.
TEST_F(intel_model_test, the_guest_list_leaves_out_guest_only_counters) {
    start(0x2a, caps_sandybridge);
    int n = 0;
    const guest_switch_entry* g = intel_guest_switch_list(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(g->msr, msr_global_control);
    EXPECT_EQ(g->host, 0x70000000full);
    EXPECT_EQ(g->guest, 0x70000000full);
    pmc_attributes a = raw(0x2e, 0, 1u << 19);  // not while the host runs
    pmc_event* e = open(a);
    ASSERT_FALSE(is_err(e));
    // Asked for again after the open, since the values depend on the events then on the CPU.
    g = intel_guest_switch_list(&n);
    EXPECT_EQ(g->host, 0x70000000full & ~pmu_bit(e->hw.index));
    EXPECT_EQ(g->guest, 0x70000000full);
    event_kernel_counter_release(e);
}

TEST_F(intel_model_test, format_files_name_the_bits_each_model_programs) {
    event_paranoia = 0;  // any thread needs no capability
    struct {
        const char* name;
        u8 model;
        u64 caps;
        int version;
        // The selector the check starts from. Models with an extra selector use 0x01b7, the event
        // that takes one; the others use 0xc0.
        u64 base;
        u64 extra;  // the extra selector's bits, or 0 without one
    } cases[] = {
        {"architectural version 1", 0x17, caps_core, 1, 0xc0, 0},
        {"Core, version 2", 0x17, caps_core, 2, 0xc0, 0},
        {"Nehalem, version 3", 0x1a, caps_nehalem, 3, 0x01b7, 0xffff},
        {"Sandy Bridge, version 3", 0x2a, caps_sandybridge, 3, 0x01b7, (1ull << 38) - 1},
    };
    for (const auto& c : cases) {
        start(c.model, c.caps, c.version);
        bool any = false;
        u64 extra = 0;
        for (const auto& f : pmu_format_fields()) {
            // Collected over all the files, so their order does not matter and a missing file
            // leaves the value false.
            any |= f.name == "any_thread";
            // The field has to lie in the second selector word. In another word it yields all
            // ones, which matches no row and fails the comparison below.
            if (f.name == "extra_selector") extra = f.word == 1 ? f.mask : ~0ull;
        }
        // The file is offered from version 3 on, in step with configuration, which refuses the
        // any-thread bit below that version.
        EXPECT_EQ(any, c.version >= 3) << c.name;
        EXPECT_EQ(extra, c.extra) << c.name;
        // Hands the check a way to open an event from two selector words, so the fields the files
        // describe are tried against what the model really accepts.
        pmu_format_check(c.name, c.base, 0, 0, true, [this](u64 selector, u64 selector1) {
            pmc_attributes a = raw(selector);
            a.breakpoint_address_or_selector1 = selector1;
            return open(a);
        });
    }
}

}  // namespace
}  // namespace kern
