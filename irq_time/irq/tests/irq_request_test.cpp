// Requests and releases: sharing rules, bad arguments, disable/enable nesting, wake-up
// arming, and threaded handlers with one-shot masking.
#include "irq_time/irq/tests/irq_fixture.h"

namespace kern::testing {
namespace {

// Checks what installing and releasing handlers does to a line: which requests are accepted, how
// the disable depth and chip calls follow, and how threaded handlers hold a one-shot line masked.
// A table tries pairs of requests on one line, and the later tests each follow a single sequence.
// No real threads run: the fixture counts wake-ups, and a test plays the thread by calling
// irq_thread_pass itself. Tests that install a handler release it with the same cookie, since the
// cookie picks the action to remove.
struct request_case {
    const char* name;
    u32 first_flags;   // 0xffffffff: no first request
    u32 flags;
    // False passes a null cookie. A shared line refuses that, because release could not tell one
    // action from another.
    bool cookie;
    // primary and thread choose which handlers are passed, with null for a false one. With both
    // false there is nothing to run and the request fails.
    bool primary;
    bool thread;
    int result;
};

TEST_F(IrqTest, request_rules) {
    const u32 none = 0xffffffffu;
    const request_case cases[] = {
        {"plain", none, 0, true, true, false, 0},
        {"threaded only", none, irqf_oneshot, true, false, true, 0},
        {"no handler at all", none, 0, true, false, false, -einval},
        {"shared without cookie", none, irqf_shared, false, true, false, -einval},
        {"busy line", 0, 0, true, true, false, -ebusy},
        {"share with unshared", 0, irqf_shared, true, true, false, -ebusy},
        {"both shared", irqf_shared, irqf_shared, true, true, false, 0},
        {"trigger differs", irqf_shared | irq_type_level_high, irqf_shared | irq_type_edge_rising, true, true, false, -ebusy},
        {"probe-shared refusal", irqf_shared | irq_type_level_high, irqf_shared | irqf_probe_shared | irq_type_edge_rising, true, true, false, -ebusy},
        {"one-shot differs", irqf_shared, irqf_shared | irqf_oneshot, true, true, true, -ebusy},
        {"per-CPU differs", irqf_shared, irqf_shared | irqf_percpu, true, true, false, -ebusy},
    };
    chip(&fake_chip, irq_flow_level);
    // Two addresses, so that releasing the second request cannot remove the first.
    int first_cookie = 0, cookie = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.first_flags != none) {
            ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, c.first_flags, "first", &first_cookie), 0);
        }
        int r = irq_handler_request(line, c.primary ? h_handled : nullptr, c.thread ? t_fn : nullptr,
                                    c.flags, "second", c.cookie ? &cookie : nullptr);
        EXPECT_EQ(r, c.result);
        // Only an accepted request has an action to release; an unknown cookie would just draw a
        // warning.
        if (r == 0) irq_handler_release(line, &cookie);
        if (c.first_flags != none) irq_handler_release(line, &first_cookie);
        // A refused request must leave no action behind, and the next row relies on starting from
        // an empty line.
        EXPECT_EQ(d->actions, nullptr);
    }
}

TEST_F(IrqTest, request_on_unusable_lines) {
    int c = 0;
    EXPECT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &c), -enosys);  // default chip
    EXPECT_EQ(irq_handler_request(4000, h_handled, nullptr, 0, "dev", &c), -einval);
    chip(&fake_chip, irq_flow_level);
    irq_status_modify(line, 0, irqs_no_request);
    EXPECT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &c), -einval);
    irq_status_modify(line, irqs_no_request, 0);
    // Sharing needs a shared action already installed as well as the shared flag from the caller,
    // so an empty line gives 0, and so does a caller passing 0 below.
    EXPECT_EQ(irq_line_can_share(line, irqf_shared), 0);
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, irqf_shared, "dev", &c), 0);
    EXPECT_EQ(irq_line_can_share(line, irqf_shared), 1);
    EXPECT_EQ(irq_line_can_share(line, 0), 0);
    irq_handler_release(line, &c);
    irq_handler_release(line, &c);  // not registered any more: a warning, nothing else
    // The line was not marked with irq_percpu_cookie_mark first, so a per-CPU request is refused.
    EXPECT_EQ(irq_percpu_handler_request(line, h_handled, "pc", &c), -einval);
}

TEST_F(IrqTest, thirty_third_oneshot_action_refused) {
    chip(&fake_chip, irq_flow_level);
    int cookies[33];
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(irq_handler_request(line, h_wake, t_fn, irqf_shared | irqf_oneshot, "os", &cookies[i]), 0) << i;
    // Every one-shot action on a line needs its own bit in a 32-bit thread_mask. The 32 earlier
    // requests took them all, as the ~0u below shows, so none is left for this one.
    EXPECT_EQ(irq_handler_request(line, h_wake, t_fn, irqf_shared | irqf_oneshot, "os", &cookies[32]), -ebusy);
    u32 masks = 0;
    for (irq_action* a = d->actions; a; a = a->next) masks |= a->thread_mask;
    EXPECT_EQ(masks, ~0u);
    // The count is 33 and not 32 because the thread is started before the request is refused.
    EXPECT_EQ(fake_threads.size(), 33u);
    EXPECT_TRUE(fake_threads.back()->stopped);  // the refused one's thread is undone
    for (int i = 0; i < 32; i++) irq_handler_release(line, &cookies[i]);
}

TEST_F(IrqTest, first_action_starts_and_last_release_shuts_down) {
    chip(&fake_chip, irq_flow_level);
    int a = 0, b = 0;
    chip_calls.clear();
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, irqf_shared, "a", &a), 0);
    // The first action starts the line, which unmasks it and takes the depth from 1 to 0.
    EXPECT_EQ(chip_calls, "unmask");
    EXPECT_EQ(d->depth, 0u);
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, irqf_shared, "b", &b), 0);
    chip_calls.clear();
    irq_handler_release(line, &a);
    EXPECT_EQ(chip_calls, "H");  // a shared handler sees one more call after release began
    EXPECT_EQ(a, 1);
    EXPECT_FALSE(irqd_test(d, irqd_disabled));
    chip_calls.clear();
    irq_handler_release(line, &b);
    // Releasing the last action shuts the line down before the extra handler call, hence the mask
    // ahead of the H.
    EXPECT_EQ(chip_calls, "mask H");
    EXPECT_TRUE(irqd_test(d, irqd_disabled | irqd_masked));
    EXPECT_EQ(d->depth, 1u);
}

TEST_F(IrqTest, disable_enable_nesting) {
    chip(&fake_chip, irq_flow_level);
    int c = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &c), 0);
    chip_calls.clear();
    irq_line_disable(line);
    irq_line_disable(line);
    // Each disable adds one and each enable takes one away, so the depth goes 2, 1, 0 and only the
    // enable that reaches 0 makes the line usable again.
    EXPECT_EQ(d->depth, 2u);
    EXPECT_TRUE(irqd_test(d, irqd_disabled));
    EXPECT_EQ(chip_calls, "");  // lazy: no disable operation, the line stays unmasked
    irq_line_enable(line);
    EXPECT_EQ(d->depth, 1u);
    EXPECT_TRUE(irqd_test(d, irqd_disabled));
    fire();  // the lazy disable masks on the first interrupt
    EXPECT_EQ(chip_calls, "mask ack");
    irq_line_enable(line);
    EXPECT_EQ(d->depth, 0u);
    EXPECT_FALSE(irqd_test(d, irqd_disabled | irqd_masked));
    EXPECT_EQ(chip_calls, "mask ack unmask");
    irq_line_enable(line);  // unbalanced: warns, stays at 0
    EXPECT_EQ(d->depth, 0u);
    EXPECT_EQ(irq_line_disable_nowait(4000), -einval);
    irq_handler_release(line, &c);
}

TEST_F(IrqTest, suspend_and_forced_resume) {
    chip(&fake_chip, irq_flow_level);
    int c = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, irqf_force_resume, "dev", &c), 0);
    // The lock is held with interrupts off over the whole sequence, so nothing else can change the
    // depth between the steps.
    u32 f = spinlock_acquire_irqsave(&d->lock);
    // Resuming a line that was not suspended: only a forced-resume action re-enables it.
    irq_line_disable_locked(d, false);
    irq_line_enable_locked(d, true);
    // The ordinary disable is still in force after the resume. The plain enable below brings the
    // depth to 0, the suspend raises it to 1 again, and the matching resume ends at 0.
    EXPECT_EQ(d->depth, 1u);
    irq_line_enable_locked(d, false);
    irq_line_disable_locked(d, true);
    EXPECT_TRUE(d->internal_state & irqi_suspended);
    irq_line_enable_locked(d, true);
    EXPECT_EQ(d->depth, 0u);
    EXPECT_FALSE(d->internal_state & irqi_suspended);
    spinlock_release_irqrestore(&d->lock, f);
    irq_handler_release(line, &c);
}

TEST_F(IrqTest, wake_arming_depth) {
    chip(&fake_chip, irq_flow_level);
    EXPECT_EQ(irq_wake_set(line, true), -enxio);  // the chip cannot wake the system
    // The failed arming must not be counted, which is also why the disarm that follows is
    // unbalanced.
    EXPECT_EQ(d->wake_depth, 0u);
    EXPECT_EQ(irq_wake_set(line, false), 0);      // unbalanced: warns
    EXPECT_EQ(irq_wake_set(4000, true), -einval);
}

// One-shot level line: masked from the primary handler until its thread has finished.
TEST_F(IrqTest, oneshot_line_masked_until_thread_finishes) {
    chip(&fake_chip, irq_flow_level);
    int runs = 0;
    ASSERT_EQ(irq_handler_request(line, h_wake, t_fn, irqf_oneshot, "os", &runs), 0);
    irq_action* a = d->actions;
    fake_thread* th = fake_threads.at(0);
    EXPECT_EQ(th->wakes, 1);  // woken once at installation to run its set-up
    chip_calls.clear();
    fire();
    // There is no unmask after the handler, because that is now owed by the thread.
    EXPECT_EQ(chip_calls, "mask ack H");
    EXPECT_EQ(th->wakes, 2);
    // Holds one bit for each one-shot thread that has yet to finish; the line may be unmasked once
    // it is 0.
    EXPECT_EQ(d->oneshot_threads, a->thread_mask);
    EXPECT_EQ(d->active_threads, 1);
    // A second interrupt before the thread ran cannot come (masked), but a second wake
    // request collapses into the pending run.
    {
        irq_guard g;
        // Runs the actions without the flow handler, so the chip log gains an H but no further
        // mask or ack.
        irq_action_chain_run(d, d->actions);
    }
    EXPECT_EQ(th->wakes, 2);
    // One pass does the pending work and returns true. The next finds no work and returns false,
    // so two wake requests led to one run.
    EXPECT_TRUE(irq_thread_pass(a));
    EXPECT_FALSE(irq_thread_pass(a));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(chip_calls, "mask ack H H T unmask");
    EXPECT_EQ(d->oneshot_threads, 0u);
    EXPECT_EQ(d->active_threads, 0);
    irq_handler_release(line, &runs);
    EXPECT_TRUE(th->stopped);
}

// Woken again while it ran: the line stays masked for the next run.
int rewake_runs;
int t_rewake(u32 irq, void*) {
    note("T");
    // Only the first thread run raises another interrupt, so the second pass can finish and
    // unmask.
    if (rewake_runs++ == 0) {
        irq_guard g;
        irq_descriptor* d = irq_descriptor_of(irq);
        // The primary handler asks for the thread while it is still inside this run, which makes a
        // new run pending before the current one ends.
        irq_action_chain_run(d, d->actions);
    }
    return irq_handled;
}

TEST_F(IrqTest, oneshot_stays_masked_when_rewoken) {
    chip(&fake_chip, irq_flow_level);
    rewake_runs = 0;
    ASSERT_EQ(irq_handler_request(line, h_wake, t_rewake, irqf_oneshot, "os", this), 0);
    irq_action* a = d->actions;
    fire();
    chip_calls.clear();
    // This pass finishes with another run already requested. An unmask here would let the level
    // line interrupt again before that run had served the device.
    EXPECT_TRUE(irq_thread_pass(a));
    EXPECT_EQ(chip_calls, "T H");  // no unmask: the next run owns it
    EXPECT_TRUE(irqd_test(d, irqd_masked));
    EXPECT_TRUE(irq_thread_pass(a));
    EXPECT_EQ(chip_calls, "T H T unmask");
    irq_handler_release(line, this);
}

TEST_F(IrqTest, wake_without_thread_warns_and_goes_on) {
    chip(&fake_chip, irq_flow_level);
    ASSERT_EQ(irq_handler_request(line, h_wake, nullptr, 0, "nothread", this), 0);
    fire();
    // irqtf_warned is a bit number, hence the shift. With no thread to wait for, the line is
    // unmasked as after an ordinary handler.
    EXPECT_TRUE(d->actions->thread_flags & (1u << irqtf_warned));
    EXPECT_FALSE(irqd_test(d, irqd_masked));
    irq_handler_release(line, this);
}

TEST_F(IrqTest, forced_threading_moves_primary_into_thread) {
    chip(&fake_chip, irq_flow_level);
    // The setting is global and takes effect when the handler is installed, so it is switched on
    // around this one request and put back before other code can see it.
    force_threaded_irqs = 1;
    int c = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "forced", &c), 0);
    force_threaded_irqs = 0;
    irq_action* a = d->actions;
    EXPECT_EQ(a->primary, irq_default_primary_handler);
    EXPECT_EQ(a->thread_fn, h_handled);
    // The handler was requested without one-shot. Forcing adds it, since the level line has to
    // stay masked until the handler has run in its thread.
    EXPECT_TRUE(a->flags & irqf_oneshot);
    EXPECT_TRUE(a->thread_flags & (1u << irqtf_forced_thread));
    irq_handler_release(line, &c);
}

TEST_F(IrqTest, nested_thread_line) {
    chip(&fake_chip, irq_flow_simple);
    irq_status_modify(line, 0, irqs_nested_thread);
    int c = 0;
    // Success is reported as 1 here, not 0.
    EXPECT_EQ(irq_handler_request_any(line, t_fn, 0, "nested", &c), 1);
    EXPECT_EQ(d->actions->primary, irq_nested_primary_handler);
    // A nested line gets no thread of its own: irq_nested_dispatch calls the thread function
    // directly in its caller, so the log shows a T and no chip calls.
    EXPECT_TRUE(fake_threads.empty());
    chip_calls.clear();
    irq_nested_dispatch(line);
    EXPECT_EQ(chip_calls, "T");
    EXPECT_EQ(c, 1);
    irq_handler_release(line, &c);
}

int h_percpu(u32, void* cookie) {
    note("H");
    // No null check is needed, because a per-CPU request with a null cookie is refused, as the
    // test below shows.
    ++*static_cast<int*>(cookie);
    return irq_handled;
}
KERN_PERCPU(int, percpu_counter);

TEST_F(IrqTest, percpu_cookie_line) {
    chip(&fake_chip, irq_flow_percpu_cookie);
    ASSERT_EQ(irq_percpu_cookie_mark(line), 0);
    EXPECT_EQ(irq_percpu_cookie_mark(line), -einval);
    int c = 0;
    // Once marked, the line takes handlers through irq_percpu_handler_request and refuses ordinary
    // requests.
    EXPECT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &c), -einval);
    EXPECT_EQ(irq_percpu_handler_request(line, h_percpu, "pc", nullptr), -einval);
    ASSERT_EQ(irq_percpu_handler_request(line, h_percpu, "pc", &percpu_counter), 0);
    irq_percpu_enable(line, 0);
    // The mask has a bit for each CPU, and 1 is the bit of CPU 0.
    EXPECT_EQ(*d->percpu_enabled, 1u);
    chip_calls.clear();
    // The variable outlives the test, so the check compares against its earlier value and not
    // against 0.
    int before = this_cpu(percpu_counter);
    fire();
    EXPECT_EQ(chip_calls, "ack H eoi");
    // The request was given the per-CPU variable itself, and the handler received the address of
    // this CPU's copy.
    EXPECT_EQ(this_cpu(percpu_counter), before + 1);
    irq_percpu_handler_release(line, &percpu_counter);  // still enabled: refused
    EXPECT_NE(d->actions, nullptr);
    // The release goes through only after the line has been disabled on this CPU.
    irq_percpu_disable(line);
    irq_percpu_handler_release(line, &percpu_counter);
    EXPECT_EQ(d->actions, nullptr);
}

}  // namespace
}  // namespace kern::testing
