#pragma once
// Host fixture for performance events: the event descriptors' fixture (a running root task
// with a descriptor table, user memory), a clock the test moves, the software units, and a
// fake hardware unit of two counters that takes raw events.
#include <gtest/gtest.h>

#include <cstring>

#include "base/hw.h"
#include "trace/perf/pmc.h"
#include "vfs/events/tests/events_fixture.h"
#include "x86/entry/register_frame.h"

namespace kern {

inline u64 pmc_test_now;
inline u64 pmc_test_clock() { return pmc_test_now; }

// Two counters; a transaction checks the whole group at commit.
struct fake_counters {
    int used = 0;
    int adds = 0;
    int disables = 0, enables = 0;
};
inline fake_counters fake;
inline int fake_init(pmc_event* e) { return e->attr.kind == pmc_kind_raw ? 0 : -2; }
inline int fake_add(pmc_event* e, int) {
    if (fake.used == 2) return -11;
    e->hw.index = fake.used++;
    fake.adds++;
    return 0;
}
inline void fake_del(pmc_event* e, int) {
    fake.used--;
    e->hw.index = -1;
}
inline void fake_start(pmc_event*, int) {}
inline void fake_read(pmc_event*) {}
inline void fake_disable(pmc_unit_ops*) { fake.disables++; }
inline void fake_enable(pmc_unit_ops*) { fake.enables++; }

class pmc_test : public events_test {
protected:
    pmc_unit_ops fake_unit{};
    u64 (*saved_clock)() = nullptr;
    int saved_paranoia = 0;

    void SetUp() override {
        events_test::SetUp();
        self->use_count = 1000;
        mutex_init(&self->event_mutex);
        list_init(&self->event_list);
        self->event_contexts[0] = self->event_contexts[1] = nullptr;
        saved_clock = pmc_clock;
        pmc_clock = pmc_test_clock;
        pmc_test_now = 1000;
        saved_paranoia = event_paranoia;
        // Units live in the fixture's memory node, which each test builds anew.
        ASSERT_EQ(software_units_register(), 0);
        fake = {};
        fake_unit = {.context_kind = context_kind_hardware, .enable = fake_enable, .disable = fake_disable,
                     .event_init = fake_init, .add = fake_add, .del = fake_del, .start = fake_start,
                     .stop = fake_start, .read = fake_read};
        ASSERT_EQ(event_pmu_register(&fake_unit, nullptr, -1), 0);
    }
    void TearDown() override {
        task_files_exit(self);
        event_task_exit(self);
        for (auto& t : tasks)
            if (&t->task != self) event_task_exit(&t->task);
        rcu_callbacks_run();
        event_pmu_unregister(&fake_unit);
        software_units_unregister();
        pmc_clock = saved_clock;
        event_paranoia = saved_paranoia;
        events_test::TearDown();
        // The fixture's tasks go with it: later suites must not find them on the task list.
        list_init(&all_tasks);
    }

    // The attribute record in user memory at `at`.
    pmc_attributes* user_attr(u32 at = 1024) { return reinterpret_cast<pmc_attributes*>(user_good + at); }
    pmc_attributes* attr(u32 kind, u64 selector, u32 at = 1024) {
        pmc_attributes* a = user_attr(at);
        std::memset(a, 0, 256);
        a->kind = kind;
        a->selector = selector;
        a->record_size = sizeof(pmc_attributes);
        return a;
    }
    int open(pmc_attributes* a, int pid = 0, int cpu = -1, int group = -1, u32 flags = 0) {
        return int(event_open_syscall(a, pid, cpu, group, flags));
    }
    pmc_event* event_of(int fd) { return static_cast<pmc_event*>(file_of(fd)->private_data); }
    long control(int fd, u32 request, uptr argument) {
        open_file* f = file_of(fd);
        return f->ops->ioctl(f, request, argument);
    }
    // A task that is not running, with the bookkeeping fork gives it.
    task_record* fake_child(task_record* parent) {
        task_record* t = make_task(parent, 0, 0);
        t->use_count = 1000;
        return t;
    }
    // The scheduler's view of a switch on this CPU.
    void switch_to(task_record* from, task_record* to) {
        u32 f = irq_save();
        event_switch_out_hook(from, to);
        run_as(to);
        event_context_switch_hook(from, to);
        irq_restore(f);
    }
    void tick() {
        u32 f = irq_save();
        event_tick_hook();
        irq_restore(f);
    }
    void faults(u64 n) {
        register_frame frame{};
        frame.cs = 0x73;  // user mode
        event_software_count(u32(sw_page_faults), n, &frame, 0);
    }
};

}  // namespace kern
