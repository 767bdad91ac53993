#pragma once
// Host fixture for breakpoint events: the performance-event fixture with the breakpoint unit
// registered and the fake debug registers cleared; every event and context is gone before the
// units go.
#include "base/host/hw_fake.h"
#include "trace/breakpoint.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "x86/debug/hw_breakpoint.h"

namespace kern {

class breakpoint_test : public pmc_test {
protected:
    void SetUp() override {
        pmc_test::SetUp();
        hw_fake_reset();
        ASSERT_EQ(breakpoint_unit_register(), 0);
    }
    void TearDown() override {
        for (auto& t : tasks) thread_tracer_breakpoints_release(&t->task);
        task_files_exit(self);
        for (auto& t : tasks) event_task_exit(&t->task);
        rcu_callbacks_run();
        for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(histogram_sum(cpu), 0) << "cpu " << cpu;
        breakpoint_unit_unregister();
        pmc_test::TearDown();
    }
    // A task that is not running, with the event contexts fork gives it.
    task_record* child() {
        task_record* t = fake_child(self);
        EXPECT_EQ(event_task_init(t), 0);
        return t;
    }
    // A breakpoint record as the open call takes it.
    pmc_attributes* bp_attr(u32 kind, u64 address, u64 length, u32 at = 1024) {
        pmc_attributes* a = attr(pmc_kind_breakpoint, 0, at);
        a->breakpoint_kind = kind;
        a->breakpoint_address_or_selector1 = address;
        a->breakpoint_length_or_selector2 = length;
        return a;
    }
    // Every slot the accounting holds on the CPU: pinned ones and tasks' ones.
    s32 histogram_sum(int cpu) {
        s32 pinned, h[bp_slot_count];
        breakpoint_slots_view(cpu, &pinned, h);
        s32 sum = pinned;
        for (s32 v : h) sum += v;
        return sum;
    }
};

}  // namespace kern
