// Affinity of a line on a fake chip: at once from process context, or pending until the
// acknowledge path moves the line masked; the initial choice, notifier references, the
// written-mask parsers, and suspend with the wake-up check.
#include "irq_time/irq/irq_affinity.h"
#include "irq_time/irq/irq_files.h"
#include "irq_time/irq/irq_suspend.h"
#include "irq_time/irq/tests/irq_fixture.h"
#include "sched/core/run_queue.h"

namespace kern::testing {
namespace {

// Each fixture case drives one line through a chip that records the mask it is given and answers
// with a result the case picks. That lets a case tell a move the chip accepted, one it refused and
// one it was never asked for. The checks compare the line's own state (affinity, pending mask,
// status bits) with the logged chip calls. SetUp resets both variables, so a refusal chosen in one
// case does not leak into the next.
int set_affinity_result = 0;
u32 set_affinity_seen = 0;
// A copy of fake_chip with a recording set_affinity, whose "set" lands in the same log as "mask"
// and "unmask", so a case can check their order.
const irq_chip_ops movable_chip = [] {
    irq_chip_ops c = fake_chip;
    c.set_affinity = [](irq_descriptor*, irq_cpu_mask mask, bool) {
        note("set");
        set_affinity_seen = mask;
        return set_affinity_result;
    };
    // The suspend case depends on this flag: it is why the wake-up check there is expected to log
    // a "mask".
    c.flags = irqchip_mask_on_suspend;
    return c;
}();

class IrqAffinityTest : public IrqTest {
protected:
    u32 saved_online = 0;
    void SetUp() override {
        IrqTest::SetUp();
        saved_online = cpu_online_word;
        // CPUs 0 to 3 are online. The word is global and outlives the fixture, so TearDown puts
        // the saved value back.
        cpu_online_word = 0xf;
        set_affinity_result = 0;
        set_affinity_seen = 0;
        chip(&movable_chip, irq_flow_edge);
    }
    void TearDown() override {
        cpu_online_word = saved_online;
        IrqTest::TearDown();
    }
};

TEST_F(IrqAffinityTest, settable_needs_a_movable_chip_and_a_balanced_line) {
    EXPECT_EQ(irq_affinity_settable(line), 1);
    EXPECT_EQ(irq_affinity_settable(-1), 0);
    EXPECT_EQ(irq_affinity_settable(4000), 0);
    // The second argument holds the bits to clear, the third the bits to set. The next call
    // therefore swaps one blocking bit for the other, and each is tested alone.
    irq_status_modify(line, 0, irqs_no_balancing);
    EXPECT_EQ(irq_affinity_settable(line), 0);
    irq_status_modify(line, irqs_no_balancing, irqs_per_cpu);
    EXPECT_EQ(irq_affinity_settable(line), 0);
    irq_status_modify(line, irqs_per_cpu, 0);
    // Both blocking bits are clear again, so the 0 that follows can come only from the chip.
    chip(&fake_chip, irq_flow_edge);
    EXPECT_EQ(irq_affinity_settable(line), 0);
    EXPECT_EQ(irq_affinity_set(line, 1), -einval);
}

TEST_F(IrqAffinityTest, process_context_lines_move_at_once_others_at_their_next_acknowledge) {
    int cookie = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &cookie), 0);
    // With this bit set, irq_affinity_set calls the chip before it returns, so the result and the
    // new affinity can be checked straight away.
    irq_status_modify(line, 0, irqs_move_pcntxt);
    EXPECT_EQ(irq_affinity_set(line, 0x2), 0);
    EXPECT_EQ(d->affinity, 0x2u);
    EXPECT_TRUE(irqd_test(d, irqd_affinity_set));
    set_affinity_result = -ebusy;  // the chip's own refusal comes back
    EXPECT_EQ(irq_affinity_set(line, 0x4), -ebusy);
    EXPECT_EQ(d->affinity, 0x2u);

    // Without: the mask waits, the chip is not called, and an unmasked line is masked only for
    // the move.
    set_affinity_result = 0;
    irq_status_modify(line, irqs_move_pcntxt, 0);
    chip_calls.clear();
    EXPECT_EQ(irq_affinity_set(line, 0x8), 0);
    EXPECT_EQ(chip_calls, "");
    EXPECT_TRUE(irqd_test(d, irqd_move_pending));
    EXPECT_EQ(d->pending_mask, 0x8u);
    EXPECT_EQ(d->affinity, 0x2u);
    {
        // Stands in for the acknowledge path: the pending move runs with the line's lock held and
        // interrupts off.
        spinlock_irqsave_guard g(d->lock);
        irq_affinity_move_pending(d);
    }
    EXPECT_EQ(chip_calls, "mask set unmask");
    EXPECT_EQ(d->affinity, 0x8u);
    EXPECT_FALSE(irqd_test(d, irqd_move_pending));
    EXPECT_EQ(d->pending_mask, 0u);

    // A pending mask whose CPUs went offline is dropped, the affinity kept.
    irq_affinity_set(line, 0x4);
    // The waiting mask 0x4 is CPU 2, and 0x3 leaves CPUs 0 and 1: 0x4 & 0x3 is 0, so there is no
    // CPU to move to.
    cpu_online_word = 0x3;
    chip_calls.clear();
    {
        spinlock_irqsave_guard g(d->lock);
        irq_affinity_move_masked(d);
    }
    EXPECT_EQ(chip_calls, "");
    EXPECT_EQ(d->affinity, 0x8u);
    EXPECT_FALSE(irqd_test(d, irqd_move_pending));
    irq_handler_release(line, &cookie);
}

// The affinity files hand the chip's refusal to the writer, and the line stays where it was.
TEST_F(IrqAffinityTest, a_written_mask_the_chip_refuses_is_an_error_for_the_writer) {
    irq_status_modify(line, 0, irqs_move_pcntxt);
    EXPECT_EQ(irq_affinity_text_apply(u32(line), "2", 1, false), 0);
    EXPECT_EQ(d->affinity, 0x2u);
    set_affinity_result = -ebusy;
    EXPECT_EQ(irq_affinity_text_apply(u32(line), "4", 1, false), -ebusy);
    // The list "0-1" parses to 0x3 and gets as far as the chip, so the refusal is checked through
    // both text forms.
    EXPECT_EQ(irq_affinity_text_apply(u32(line), "0-1", 3, true), -ebusy);
    EXPECT_EQ(d->affinity, 0x2u);
}

TEST_F(IrqAffinityTest, the_initial_choice_keeps_a_users_online_mask_else_takes_the_default) {
    irq_cpu_mask scratch = 0;
    irq_cpu_mask saved_default = irq_default_affinity;
    irq_default_affinity = 0x6;
    EXPECT_EQ(irq_affinity_select_user(line, &scratch), 0);
    EXPECT_EQ(set_affinity_seen, 0x6u);
    EXPECT_EQ(d->affinity, 0x6u);
    irq_status_modify(line, 0, irqs_move_pcntxt);
    irq_affinity_set(line, 0x8);
    irq_affinity_select_user(line, &scratch);
    EXPECT_EQ(d->affinity, 0x8u);          // set by a user, still online
    cpu_online_word = 0x7;                 // its CPU went away: the default, within the online
    irq_affinity_select_user(line, &scratch);
    // The user's 0x8 & 0x7 is 0, so the choice falls back to 0x6 & 0x7 = 0x6. The user-set mark
    // goes with it.
    EXPECT_EQ(d->affinity, 0x6u);
    EXPECT_FALSE(irqd_test(d, irqd_affinity_set));
    irq_default_affinity = saved_default;
}

TEST_F(IrqAffinityTest, a_replaced_notifier_is_released_once_its_last_reference_goes) {
    // Static, because a lambda without captures, as a plain function pointer needs, cannot reach
    // an ordinary local. It is reset by hand since it keeps its value if the case is repeated.
    static int released;
    released = 0;
    irq_affinity_notify a = {}, b = {};
    a.release = b.release = [](s32*) { released++; };
    EXPECT_EQ(irq_affinity_notifier_set(4000, &a), -einval);
    EXPECT_EQ(irq_affinity_notifier_set(line, &a), 0);
    // The line holds the one reference, so replacing the notifier drops it to 0 and calls release.
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(a.irq, line);
    EXPECT_EQ(irq_affinity_notifier_set(line, &b), 0);
    EXPECT_EQ(released, 1);
    // Both notifiers live on this stack frame, so the line must let go of the last one before the
    // case returns.
    EXPECT_EQ(irq_affinity_notifier_set(line, nullptr), 0);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(d->affinity_notify, nullptr);
}

TEST(IrqMaskParse, hexadecimal_and_list_forms_into_four_cpus) {
    struct parse_case {
        const char* text;
        bool list;
        int result;
        irq_cpu_mask mask;
    };
    // A CPU beyond the four is refused differently by form: hexadecimal "10" is bit 4 and gives
    // -eoverflow, while the list "4" gives -einval.
    const parse_case cases[] = {
        {"f", false, 0, 0xf}, {"3", false, 0, 0x3}, {"00000003", false, 0, 0x3}, {"0,00000005", false, 0, 0x5},
        {"A", false, 0, 0xa}, {"10", false, -eoverflow, 0}, {"1ffffffffffffffff", false, -eoverflow, 0},
        {"x", false, -einval, 0}, {"", false, -einval, 0}, {",3", false, -einval, 0},
        {"0-3", true, 0, 0xf}, {"1,3", true, 0, 0xa}, {"2", true, 0, 0x4}, {"4", true, -einval, 0},
        {"3-1", true, -einval, 0},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.text);
        // 0x55 is no case's expected mask, so a store on a refusal would show.
        irq_cpu_mask m = 0x55;
        u32 n = u32(__builtin_strlen(c.text));
        int r = c.list ? irq_mask_parse_list(c.text, n, &m) : irq_mask_parse_hex(c.text, n, &m);
        EXPECT_EQ(r, c.result);
        if (!r) EXPECT_EQ(m, c.mask);
        else EXPECT_EQ(m, 0x55u);  // nothing stored on a refusal
    }
}

TEST_F(IrqAffinityTest, suspend_skips_no_suspend_lines_and_a_pending_wakeup_line_refuses) {
    int cookie = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, irqf_no_suspend, "keep", &cookie), 0);
    irq_lines_suspend();
    EXPECT_FALSE(d->internal_state & irqi_suspended);
    irq_handler_release(line, &cookie);

    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &cookie), 0);
    u32 depth = d->depth;
    irq_lines_suspend();
    EXPECT_TRUE(d->internal_state & irqi_suspended);
    // Suspend adds one level to the disable depth and resume takes it back, so the depth is
    // compared with its earlier value.
    EXPECT_EQ(d->depth, depth + 1);
    chip_calls.clear();
    EXPECT_EQ(irq_wakeup_pending_check(), 0);
    EXPECT_EQ(chip_calls, "mask");  // not a wake-up line, and its chip masks on suspend
    // Armed and pending together make the check refuse. Both are set by hand, as no interrupt
    // arrives here.
    irqd_set(d, irqd_wakeup_armed);
    d->internal_state |= irqi_pending;
    EXPECT_EQ(irq_wakeup_pending_check(), -ebusy);
    irqd_clear(d, irqd_wakeup_armed);
    irq_lines_resume_early();  // not an early line: untouched
    EXPECT_TRUE(d->internal_state & irqi_suspended);
    d->internal_state &= ~irqi_pending;
    irq_lines_resume();
    EXPECT_FALSE(d->internal_state & irqi_suspended);
    EXPECT_EQ(d->depth, depth);
    irq_handler_release(line, &cookie);
}

}  // namespace
}  // namespace kern::testing
