// The tick and the task switch: frequency events converge on the period their rate asks for,
// two tasks holding copies of one parent context trade them at a switch, their counts with
// inherit_counts following the tasks, while a context an installer pinned never moves; and a
// CPU-wide branch-sampling event has the branch records dropped when another task comes on.
#include "trace/perf/tests/pmc_fixture.h"

namespace kern {
namespace {

class pmc_switch_test : public pmc_test {
protected:
    task_record* fork_from(task_record* parent) {
        task_record* child = fake_child(parent);
        EXPECT_EQ(event_task_init(child), 0);
        return child;
    }
    static pmc_context* software_context(task_record* t) { return static_cast<pmc_context*>(t->event_contexts[1]); }
    static pmc_event* first_event(pmc_context* ctx) {
        return container_of(ctx->event_list.next, pmc_event, context_link);
    }
};

// 50,000 events in each 10 ms tick at 1000 samples a second: a period of 5,000. Each tick takes
// an eighth of the distance, so 80 ticks leave less than one count of it.
TEST_F(pmc_switch_test, a_frequency_event_converges_on_its_rate_at_the_tick) {
    pmc_attributes* a = attr(pmc_kind_raw, 0);
    a->period_or_frequency = 1000;
    a->flags = pmc_by_frequency;
    int fd = open(a, -1, 0);
    ASSERT_GE(fd, 0);
    pmc_event* e = event_of(fd);
    ASSERT_EQ(e->state, pmc_state_active);
    EXPECT_EQ(e->hw.sample_period, 1u);
    tick();  // the first tick only takes the count's stamp
    for (int i = 0; i < 80; i++) {
        e->count += 50000;
        tick();
    }
    EXPECT_NEAR(double(e->hw.sample_period), 5000.0, 1.0);
    // A rate that halves moves the period after it. From above, the step (delta + 7) / 8
    // rounds toward zero and stops once the period is within 14 of its target.
    for (int i = 0; i < 80; i++) {
        e->count += 25000;
        tick();
    }
    EXPECT_GE(e->hw.sample_period, 2500u);
    EXPECT_LE(e->hw.sample_period, 2514u);
    // A tick without events leaves the period alone.
    u64 period = e->hw.sample_period;
    tick();
    EXPECT_EQ(e->hw.sample_period, period);
}

TEST_F(pmc_switch_test, copies_of_one_parent_context_are_traded_and_per_task_counts_stay) {
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    a->flags = pmc_to_children | pmc_inherit_counts;
    ASSERT_GE(open(a), 0);
    task_record* first = fork_from(self);
    task_record* second = fork_from(self);
    pmc_context* first_ctx = software_context(first);
    pmc_context* second_ctx = software_context(second);
    ASSERT_NE(first_ctx, nullptr);
    ASSERT_EQ(first_ctx->parent_context, second_ctx->parent_context);
    switch_to(self, first);
    faults(3);
    pmc_cpu_context* cpuctx = cpu_context_of(first_ctx->unit, this_cpu_id());
    ASSERT_EQ(cpuctx->task_ctx, first_ctx);
    switch_to(first, second);
    // Nothing left the CPU: the context that was on is now the second task's.
    EXPECT_EQ(cpuctx->task_ctx, first_ctx);
    EXPECT_EQ(software_context(second), first_ctx);
    EXPECT_EQ(software_context(first), second_ctx);
    EXPECT_EQ(first_ctx->task, second);
    EXPECT_EQ(first_event(first_ctx)->state, pmc_state_active);
    faults(5);
    // The first task's three went with it; the second counted its own five.
    EXPECT_EQ(first_event(second_ctx)->count, 3u);
    EXPECT_EQ(first_event(first_ctx)->count, 5u);

    // Pinned by an installer: scheduled out and in as usual instead.
    second_ctx->pin_count++;
    switch_to(second, first);
    EXPECT_EQ(software_context(first), second_ctx);
    EXPECT_EQ(cpuctx->task_ctx, second_ctx);
    second_ctx->pin_count--;
    switch_to(first, self);
    event_task_exit(first);
    event_task_exit(second);
}

// The fake unit's flush: how often it ran, and how often with the unit disabled.
int flushes, flushes_disabled;
void fake_flush() {
    flushes++;
    if (fake.disables == fake.enables + 1) flushes_disabled++;
}

TEST_F(pmc_switch_test, a_switch_to_another_task_flushes_the_branch_records_of_cpu_wide_events) {
    fake_unit.flush_branch_stack = fake_flush;
    task_record* other = fake_child(self);
    ASSERT_EQ(event_task_init(other), 0);
    auto raw_event = [](bool branches) {
        pmc_attributes a{};
        a.kind = pmc_kind_raw;
        a.record_size = pmc_attr_size;
        a.period_or_frequency = 1000;
        if (branches) {
            a.sample_content = sample_branches;
            a.branch_filter = branch_user | (1u << 3);
        }
        return a;
    };
    const pmc_attributes plain = raw_event(false), branches = raw_event(true);
    struct {
        const char* name;
        const pmc_attributes* attr;
        bool on_cpu;  // bound to this CPU, else to the running task
        bool to_other;
        int flushes;
    } cases[] = {
        {"a CPU-wide branch event, another task", &branches, true, true, 1},
        {"a CPU-wide branch event, the same task again", &branches, true, false, 0},
        {"a CPU-wide event without branches", &plain, true, true, 0},
        {"a task's branch event: its records change owner with it", &branches, false, true, 0},
    };
    for (const auto& c : cases) {
        pmc_event* e = event_kernel_counter_create(c.attr, c.on_cpu ? this_cpu_id() : -1, c.on_cpu ? nullptr : self,
                                                   nullptr);
        ASSERT_FALSE(is_err(e)) << c.name;
        flushes = flushes_disabled = 0;
        task_record* next = c.to_other ? other : self;
        switch_to(self, next);
        switch_to(next, self);
        // There and back: a real switch flushes at each end.
        EXPECT_EQ(flushes, 2 * c.flushes) << c.name;
        EXPECT_EQ(flushes_disabled, flushes) << c.name << ": the unit is disabled around the flush";
        event_kernel_counter_release(e);
        EXPECT_EQ(pmc_branch_events[this_cpu_id()], 0) << c.name;
    }
    event_task_exit(other);
}

}  // namespace
}  // namespace kern
