#pragma once
// Host fixture for the Intel model: the counter unit registered over the Intel register model,
// a model chosen per test, and the samples the events raise (through their overflow handler).
#include <vector>

#include "trace/perf/tests/pmc_fixture.h"
#include "x86/events/tests/intel_bank.h"

namespace kern {

struct taken_sample {
    pmc_event* event;
    u32 ip, bp, sp, flags;
    u64 address, period;
};
inline std::vector<taken_sample> taken;
// Kernel owners' handlers get the overflow's sample record.
inline void take_sample(pmc_event* e, void* sample, register_frame* f) {
    u64 address = sample ? static_cast<pmc_sample_data*>(sample)->address : 0;
    taken.push_back({e, f->ip, f->bp, f->sp, f->flags, address, e->hw.last_period});
}

// Capabilities: branch-record format, precise traps after the instruction, precise format.
constexpr u64 caps_core = 0x40, caps_nehalem = 0x143, caps_sandybridge = 0x143;

class intel_test : public pmc_test {
protected:
    intel_bank bank;

    void SetUp() override {
        pmc_test::SetUp();
        // The tests' code lies in host memory, outside any address space of the fake.
        intel_code_read = [](u8* out, u64 address) {
            __builtin_memcpy(out, reinterpret_cast<const void*>(uptr(address)), 16);
            return true;
        };
        intel_bank_install(&bank);
        ASSERT_EQ(event_pmu_register(&x86_counters_unit, "cpu", int(pmc_kind_raw)), 0);
    }
    // A fresh bank of that model and a model chosen for it.
    void start(u8 model, u64 capabilities, int version = 3, bool debug_store = true) {
        model_drop();
        bank.~intel_bank();
        new (&bank) intel_bank;
        bank.model = model;
        bank.capabilities = capabilities;
        bank.debug_store = debug_store;
        bank.base.version = version;
        bank.base.moves_on_read = 100;
        bank.lbr_depth = model == 0x17 ? 4 : model == 0x1c ? 8 : 16;
        intel_bank_install(&bank);
        ASSERT_EQ(pmu_model_choose(), 0);
        bank.base.moves_on_read = 0;
        taken.clear();
    }
    void model_drop() {
        nmi_handler_unregister(nmi_type_local, "counters");
        pmu_model_reset();
        this_cpu(intel_cpu) = {};
    }
    static pmc_attributes raw(u64 selector, u64 period = 0, u64 flags = 0) {
        pmc_attributes a{};
        a.kind = pmc_kind_raw;
        a.record_size = pmc_attr_size;
        a.selector = selector;
        a.period_or_frequency = period;
        a.flags = flags;
        return a;
    }
    static constexpr u64 precise(int level) { return u64(level) << 15; }
    pmc_event* open(const pmc_attributes& a) { return event_kernel_counter_create(&a, -1, self, take_sample); }
    void TearDown() override {
        intel_code_read = intel_code_fetch;
        event_task_exit(self);
        rcu_callbacks_run();
        // The last event gave the debug store back.
        EXPECT_EQ(this_cpu(intel_cpu).ds, nullptr);
        EXPECT_EQ(bank.ds_register, 0u);
        event_pmu_unregister(&x86_counters_unit);
        model_drop();
        intel_bank_remove();
        taken.clear();
        pmc_test::TearDown();
    }
};

}  // namespace kern
