#pragma once
// Interrupt lines on a fake chip that records the order of its calls, over the fake memory
// node (descriptors and actions come from the kernel's allocators), with handler threads
// replaced by records the tests drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/host/testing/fake_node.h"

namespace kern::testing {

inline std::string chip_calls;  // "mask ack H unmask" ...
inline void note(const char* what) {
    if (!chip_calls.empty()) chip_calls += ' ';
    chip_calls += what;
}
inline int retrigger_result = 0;
inline int set_type_result = 0;
inline u32 set_type_seen = 0;

inline const irq_chip_ops fake_chip = {
    .name = "fake",
    .ack = [](irq_descriptor*) { note("ack"); },
    .mask = [](irq_descriptor*) { note("mask"); },
    .unmask = [](irq_descriptor*) { note("unmask"); },
    .eoi = [](irq_descriptor*) { note("eoi"); },
    .retrigger = [](irq_descriptor*) { note("retrigger"); return retrigger_result; },
    .set_type = [](irq_descriptor*, u32 type) { set_type_seen = type; return set_type_result; },
};
inline const irq_chip_ops fake_chip_eoi_if_handled = [] {
    irq_chip_ops c = fake_chip;
    c.flags = irqchip_eoi_if_handled;
    return c;
}();

// Handler threads: a record per started thread, wakes counted.
struct fake_thread {
    task_record task{};
    int wakes = 0;
    bool stopped = false;
};
inline std::vector<fake_thread*> fake_threads;
inline const irq_thread_ops fake_thread_ops = {
    .start = [](void (*)(void*), void*, const char*) -> task_record* {
        auto* t = new fake_thread;
        fake_threads.push_back(t);
        return &t->task;
    },
    .wake = [](task_record* t) {
        reinterpret_cast<fake_thread*>(t)->wakes++;
        return 1;
    },
    .stop = [](irq_action* a) { reinterpret_cast<fake_thread*>(a->thread)->stopped = true; },
};
static_assert(offsetof(fake_thread, task) == 0);

// Handlers that note their call; the cookie is a counter.
inline int h_handled(u32, void* c) { note("H"); if (c) ++*static_cast<int*>(c); return irq_handled; }
inline int h_none(u32, void*) { note("H"); return irq_none; }
inline int h_wake(u32, void*) { note("H"); return irq_wake_thread; }
inline int t_fn(u32, void* c) { note("T"); if (c) ++*static_cast<int*>(c); return irq_handled; }

class IrqTest : public fake_slab_test {
protected:
    static constexpr u32 line = 5;
    irq_descriptor* d = nullptr;
    const irq_thread_ops* saved_threads = nullptr;

    void SetUp() override {
        fake_slab_test::SetUp();
        chip_calls.clear();
        retrigger_result = set_type_result = 0;
        saved_threads = irq_threads;
        irq_threads = &fake_thread_ops;
        wheel_base_init(0);  // the spurious poll timer lives on this CPU's wheel
        irq_spurious_setup();
        ASSERT_EQ(irq_descriptors_create(line, 1), 0);
        d = irq_descriptor_of(line);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override {
        irq_descriptor_free(line);
        irq_descriptors_free_range(line, 1);
        irq_threads = saved_threads;
        timer_cancel(&irq_spurious_timer);
        wheel_base_init(0);
        for (auto* t : fake_threads) delete t;
        fake_threads.clear();
        fake_slab_test::TearDown();
    }
    void chip(const irq_chip_ops* c, irq_flow_fn flow) { irq_chip_and_flow_set(line, c, flow, "test"); }
    // One interrupt as the entry delivers it: interrupts off, in hard-interrupt context.
    void fire() {
        irq_guard g;
        d->flow_handler(line, d);
    }
};

}  // namespace kern::testing
