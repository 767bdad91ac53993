// Flow handlers against a chip that records its calls: the order of acknowledge, mask, unmask
// and end of interrupt for each line type and line state.
#include "irq_time/irq/tests/irq_fixture.h"

namespace kern::testing {
namespace {

// Drives the level, edge, end-of-interrupt, simple and per-CPU flow handlers by calling them as an
// interrupt entry would, and compares the text gathered in chip_calls with the expected order. A
// table covers plain delivery, while separate tests cover nested edges, resending, descriptor
// numbers, trigger types and the storm detector. The usual order is to set chip and flow, request
// a handler, clear chip_calls and then fire, because installing a handler makes chip calls of its
// own. Results come back through that shared string, the handler's cookie counter and the
// descriptor's state bits.
enum class line_state { normal, disabled, no_action };

// One row of the table. The text in calls must match exactly, and an empty string means that
// neither the chip nor a handler was called. pending_after tells whether the flow handler must
// leave irqi_pending set so that the interrupt can be resent later.
struct flow_case {
    const char* name;
    irq_flow_fn flow;
    const irq_chip_ops* chip;
    line_state state;
    const char* calls;
    bool pending_after;
};

// gtest names a suite after its fixture class, so this empty subclass gives the table a suite of
// its own with the same set-up.
class FlowTable : public IrqTest {};

TEST_F(FlowTable, chip_call_order) {
    // The disabled rows for level, edge and eoi expect a mask because disabling is lazy: the fake
    // chip has no disable operation, so the line is masked when the next interrupt arrives. Edge
    // and eoi remember that interrupt as pending. Level does not, since a device that still needs
    // service keeps its line asserted and interrupts again after the unmask.
    const flow_case cases[] = {
        {"level", irq_flow_level, &fake_chip, line_state::normal, "mask ack H unmask", false},
        {"level disabled", irq_flow_level, &fake_chip, line_state::disabled, "mask ack", false},
        {"level no action", irq_flow_level, &fake_chip, line_state::no_action, "mask ack", false},
        {"edge", irq_flow_edge, &fake_chip, line_state::normal, "ack H", false},
        {"edge disabled", irq_flow_edge, &fake_chip, line_state::disabled, "mask ack", true},
        {"edge no action", irq_flow_edge, &fake_chip, line_state::no_action, "mask ack", true},
        {"eoi", irq_flow_eoi, &fake_chip, line_state::normal, "H eoi", false},
        {"eoi disabled", irq_flow_eoi, &fake_chip, line_state::disabled, "mask eoi", true},
        {"eoi disabled, eoi only if handled", irq_flow_eoi, &fake_chip_eoi_if_handled,
         line_state::disabled, "mask", true},
        {"simple", irq_flow_simple, &fake_chip, line_state::normal, "H", false},
        {"simple disabled", irq_flow_simple, &fake_chip, line_state::disabled, "", false},
        {"per-CPU", irq_flow_percpu, &fake_chip, line_state::normal, "ack H eoi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        irq_descriptor_reset(line);
        // Rows share one descriptor, so a pending bit left by a row such as "edge disabled" must
        // not reach the pending_after check of the next.
        d->internal_state = 0;
        chip(c.chip, c.flow);
        int count = 0;
        if (c.state != line_state::no_action) {
            ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &count), 0);
            if (c.state == line_state::disabled) {
                ASSERT_EQ(irq_line_disable_nowait(line), 0);
            }
        }
        // Requesting a handler unmasks the line, and that call does not belong to the flow being
        // checked.
        chip_calls.clear();
        u32 before = irq_count_on_cpu(line, 0);
        fire();
        EXPECT_EQ(chip_calls, c.calls);
        EXPECT_EQ(bool(d->internal_state & irqi_pending), c.pending_after);
        // The counter is the handler's cookie, so it reads 1 when the handler ran once and stays 0
        // when the line was disabled or had no action.
        EXPECT_EQ(count, c.state == line_state::normal ? 1 : 0);
        EXPECT_FALSE(irqd_test(d, irqd_in_progress));
        // Every flow handler counts the interrupt, handled or not (edge only when it runs).
        bool counted = !(c.flow == irq_flow_edge && c.state != line_state::normal);
        EXPECT_EQ(irq_count_on_cpu(line, 0) - before, counted ? 1u : 0u);
        // The release must come before count goes out of scope, because the action holds its
        // address as the cookie.
        if (c.state != line_state::no_action) irq_handler_release(line, &count);
    }
}

// Another CPU's edge while the handler runs: recorded as pending and masked there, then
// handled by this CPU in a second pass after an unmask.
int nested_edges;
int h_edge_again(u32 irq, void*) {
    note("H");
    // Only the first run raises the nested edge. The second pass finds the counter at 1 and
    // returns, which ends the recursion with the counter at 2.
    if (nested_edges++ == 0) {
        irq_descriptor* d = irq_descriptor_of(irq);
        // The line is already in progress here, so this inner call masks, acknowledges, marks the
        // line pending and returns without running the handler.
        d->flow_handler(irq, d);
    }
    return irq_handled;
}

TEST_F(IrqTest, edge_during_handler_runs_second_pass) {
    chip(&fake_chip, irq_flow_edge);
    ASSERT_EQ(irq_handler_request(line, h_edge_again, nullptr, 0, "dev", this), 0);
    chip_calls.clear();
    nested_edges = 0;
    fire();
    // The outer call gives "ack H", the nested edge "mask ack", and the second pass "unmask H"
    // once the outer call sees the pending bit.
    EXPECT_EQ(chip_calls, "ack H mask ack unmask H");
    EXPECT_EQ(nested_edges, 2);
    EXPECT_FALSE(d->internal_state & irqi_pending);
    // The nested edge left the handler to the outer call, so two handler runs still count as one
    // interrupt.
    EXPECT_EQ(irq_count_on_cpu(line, 0), 1u);
    irq_handler_release(line, this);
}

TEST_F(IrqTest, flow_handler_needs_a_chip) {
    // Without a real chip the level flow is not installed and irq_bad_handler stays. The helper
    // below sets chip and flow together, so there the flow is accepted.
    irq_flow_handler_set(line, irq_flow_level, false, "level");
    EXPECT_EQ(d->flow_handler, irq_bad_handler);
    chip(&fake_chip, irq_flow_level);
    EXPECT_EQ(d->flow_handler, irq_flow_level);
    // Uninstalling masks the line and leaves it disabled at depth 1.
    chip_calls.clear();
    irq_flow_handler_set(line, nullptr, false, nullptr);
    EXPECT_EQ(d->flow_handler, irq_bad_handler);
    EXPECT_EQ(chip_calls, "mask ack");
    EXPECT_TRUE(irqd_test(d, irqd_disabled | irqd_masked));
    EXPECT_EQ(d->depth, 1u);
}

TEST_F(IrqTest, bad_handler_counts_and_acknowledges) {
    fire();  // a line without a chip or handler
    EXPECT_EQ(irq_count_on_cpu(line, 0), 1u);
    EXPECT_EQ(irq_dispatch(line + 100), -einval);
    EXPECT_EQ(irq_dispatch(line), 0);
    EXPECT_EQ(irq_count_total(line), 2u);
    EXPECT_EQ(irq_count_total(4000), 0u);
}

TEST_F(IrqTest, pending_edge_resent_once_by_software) {
    chip(&fake_chip, irq_flow_edge);
    int count = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &count), 0);
    irq_line_disable_nowait(line);
    fire();  // lost while disabled: pending
    EXPECT_TRUE(d->internal_state & irqi_pending);
    chip_calls.clear();
    irq_line_enable(line);
    // The enable first unmasks and then asks the chip to retrigger. The fake returns 0, meaning it
    // did not, so the line is marked for a software resend.
    EXPECT_EQ(chip_calls, "unmask retrigger");
    EXPECT_TRUE(irq_resend_marked(line));
    EXPECT_TRUE(d->internal_state & irqi_replay);
    // A second enable before the resend ran schedules nothing more.
    irq_line_disable_nowait(line);
    irq_line_enable(line);
    // The replay bit is still set from the first enable, so this one adds an unmask but no second
    // retrigger.
    EXPECT_EQ(chip_calls, "unmask retrigger unmask");
    {
        irq_guard g;
        // Runs the queued resend by hand with interrupts off. It replays the edge through the flow
        // handler, so count reaches 1 despite the two enables.
        deferred_job_run_normal(nullptr);
    }
    EXPECT_FALSE(irq_resend_marked(line));
    EXPECT_EQ(count, 1);
    irq_handler_release(line, &count);
}

TEST_F(IrqTest, chip_retrigger_replaces_software_resend) {
    chip(&fake_chip, irq_flow_edge);
    // A nonzero result says the chip raises the interrupt again itself. A software mark as well
    // would deliver the same edge twice.
    retrigger_result = 1;
    int count = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &count), 0);
    irq_line_disable_nowait(line);
    fire();
    irq_line_enable(line);
    EXPECT_FALSE(irq_resend_marked(line));
    irq_handler_release(line, &count);
}

TEST_F(IrqTest, descriptor_store_rules) {
    EXPECT_EQ(irq_numbers_reserve(line - 1, 3), -eexist);  // line is taken
    EXPECT_EQ(irq_numbers_reserve(100, 0), -einval);
    // The last valid number is irq_number_count - 1, so a range of two from there runs one past
    // the end.
    EXPECT_EQ(irq_numbers_reserve(irq_number_count - 1, 2), -einval);
    EXPECT_EQ(irq_numbers_reserve(100, 4), 0);
    EXPECT_EQ(irq_next_allocated(line + 1), 100u);
    irq_descriptors_free_range(100, 4);
    // With nothing allocated above the start, the search returns irq_number_count, one past the
    // last number, as its "none" value.
    EXPECT_EQ(irq_next_allocated(line + 1), irq_number_count);
    EXPECT_EQ(irq_chip_set(4000, &fake_chip), -einval);
    EXPECT_EQ(irq_descriptor_of(irq_number_count), nullptr);
}

TEST_F(IrqTest, trigger_types) {
    chip(&fake_chip, irq_flow_level);
    set_type_result = 0;
    ASSERT_EQ(irq_trigger_set(line, irq_type_level_high), 0);
    EXPECT_EQ(set_type_seen, irq_type_level_high);
    EXPECT_EQ(d->state & irqd_trigger_mask, irq_type_level_high);
    EXPECT_TRUE(d->status & irqs_level);
    // Result 1: the chip stored the type itself; the state bits stay and are copied.
    set_type_result = 1;
    // The fake chip stores nothing although it returns 1, so the state still holds level_high from
    // the first call, and that is what the status copies.
    ASSERT_EQ(irq_trigger_set(line, irq_type_edge_rising), 0);
    EXPECT_EQ(d->state & irqd_trigger_mask, irq_type_level_high);
    EXPECT_EQ(d->status & irqs_type_mask, irq_type_level_high);
    EXPECT_FALSE(d->status & irqs_level);  // from the requested type
    set_type_result = -einval;
    EXPECT_EQ(irq_trigger_set(line, irq_type_edge_falling), -einval);
    EXPECT_EQ(irq_trigger_set(4000, 1), -einval);
}

TEST_F(IrqTest, status_modify_mirrors_state) {
    // The second argument holds the bits to clear and the third the bits to set. The 0x4 falls
    // within the trigger mask and shows up in the state as trigger type 4.
    irq_status_modify(line, 0, irqs_level | irqs_per_cpu | irqs_no_balancing | 0x4 | 0x80000000u);
    EXPECT_TRUE(d->state & irqd_level);
    EXPECT_TRUE(d->state & irqd_per_cpu);
    EXPECT_TRUE(d->state & irqd_no_balancing);
    EXPECT_EQ(d->state & irqd_trigger_mask, 4u);
    EXPECT_FALSE(d->status & 0x80000000u);  // outside the changeable bits
    irq_status_modify(line, irqs_level | irqs_per_cpu, 0);
    EXPECT_FALSE(d->state & (irqd_level | irqd_per_cpu));
}

// An unclaimed storm disables the line once the window of 100000 interrupts is almost all
// unhandled, so it cannot keep the CPU in interrupt handling.
TEST_F(IrqTest, unhandled_storm_disables_line) {
    chip(&fake_chip, irq_flow_level);
    // Shared, so that a second handler can join the line after the detector has switched it off.
    ASSERT_EQ(irq_handler_request(line, h_none, nullptr, irqf_shared, "dev", this), 0);
    for (int i = 0; i < 100000; i++) {
        irq_guard g;
        d->flow_handler(line, d);
        // Each round adds about 18 characters ("mask ack H unmask" and a space), or some 1.8 MB
        // over the loop. Clearing every 4096 rounds keeps the string near 74 KB.
        if (i % 4096 == 0) chip_calls.clear();
    }
    EXPECT_TRUE(d->internal_state & irqi_spurious_disabled);
    EXPECT_TRUE(irqd_test(d, irqd_disabled));
    EXPECT_EQ(d->depth, 1u);
    // A shared installation re-enables it.
    int c = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, irqf_shared, "dev2", &c), 0);
    EXPECT_FALSE(d->internal_state & irqi_spurious_disabled);
    EXPECT_EQ(d->depth, 0u);
    irq_handler_release(line, &c);
    irq_handler_release(line, this);
}

}  // namespace
}  // namespace kern::testing
