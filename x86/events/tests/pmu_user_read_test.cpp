// The unit's user-read file on four fake CPUs: it reads 0 or 1, takes a number from the
// administrator only, and a change of its truth value sets or clears CR4 bit 8 on every CPU
// (and on one that comes online later) while the event index and the control page follow it.
// Without counters the unit is not published and the file does not exist.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/host/testing/cpu_area.h"
#include "core/kernel/cpu_hotplug.h"
#include "pseudofs/kofs.h"
#include "sched/core/run_queue.h"
#include "sched/waits/notifier.h"
#include "sched/work/cross_call.h"
#include "trace/perf/pmc_ring.h"
#include "x86/events/tests/intel_fixture.h"
#include "x86/fpu/fpu.h"

namespace kern {
namespace {

constexpr u32 cr4_user_reads = 1u << 8;
// Each CPU's CR4 as it last wrote it (the fake has one register for all).
u32 cpu_cr4[max_cpus];
int cr4_writes;
void cr4_note(int n, u32 value) {
    if (n != 4) return;
    cpu_cr4[this_cpu_id()] = value;
    cr4_writes++;
}

// The fake IPIs run the receiving CPU's handler at once, as that CPU.
void as_cpu(int cpu, void (*handler)()) {
    int back = this_cpu_id();
    host_set_current_cpu(cpu);
    irq_disable();
    handler();
    irq_enable();
    host_set_current_cpu(back);
}
void ipi_single(int cpu) { as_cpu(cpu, cross_call_single_handler); }
void ipi_mask(call_cpu_mask mask) {
    for (int c = 0; c < max_cpus; c++)
        if (mask & (1u << c)) as_cpu(c, cross_call_many_handler);
}

class pmu_user_read_test : public intel_test {
protected:
    std::unique_ptr<host_cpu_area> areas[max_cpus];
    u32 saved_online = 0;
    notify_block* saved_chain = nullptr;
    void (*saved_single)(int) = nullptr;
    void (*saved_mask)(call_cpu_mask) = nullptr;

    void SetUp() override {
        intel_test::SetUp();
        for (int c = 1; c < max_cpus; c++) areas[c] = std::make_unique<host_cpu_area>(c);
        host_set_current_cpu(0);
        saved_online = cpu_online_word;
        cpu_online_word = 0xf;
        saved_chain = cpu_notifier_chain.first;
        cpu_notifier_chain.first = nullptr;  // only the unit's own notifier
        saved_single = cross_call_ipi_single;
        saved_mask = cross_call_ipi_mask;
        cross_call_ipi_single = ipi_single;
        cross_call_ipi_mask = ipi_mask;
        for (u32& v : cpu_cr4) v = 0;
        hw_fake().cr[4] = 0;
        hw_fake().cr_writer = cr4_note;
        // The unit published as start-up publishes it, on a running bus.
        event_pmu_unregister(&x86_counters_unit);
        kofs_reset();
        ASSERT_EQ(kofs_init(), 0);
        ASSERT_EQ(unit_bus_start(), 0);
    }
    void TearDown() override {
        if (x86_counters_unit.disable_nesting) event_pmu_unregister(&x86_counters_unit);
        model_drop();
        unit_bus_stop();
        kofs_reset();
        hw_fake().cr_writer = nullptr;
        cross_call_ipi_single = saved_single;
        cross_call_ipi_mask = saved_mask;
        cpu_notifier_chain.first = saved_chain;
        cpu_online_word = saved_online;
        for (auto& a : areas) a.reset();
        host_set_current_cpu(0);
        ASSERT_EQ(event_pmu_register(&x86_counters_unit, "cpu", int(pmc_kind_raw)), 0);
        intel_test::TearDown();
    }
    // Counters found and the unit registered the way start-up does it.
    void publish(bool counters) {
        bank.base.moves_on_read = counters ? 100 : 0;
        ASSERT_EQ(x86_counters_register(), 0);
        bank.base.moves_on_read = 0;
    }

    kofs_dirent* entry(const std::string& path) {
        kofs_dirent* e = &kofs_root;
        for (size_t at = 0; e && at <= path.size();) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos) slash = path.size();
            if (kofs_type(e) != kofs_type_dir) return nullptr;
            mutex_acquire(&kofs_mutex);
            e = kofs_find(e, nullptr, path.substr(at, slash - at).c_str());
            mutex_release(&kofs_mutex);
            if (e && kofs_type(e) == kofs_type_link) e = e->link.target;
            at = slash + 1;
        }
        return e;
    }
    static constexpr const char* file = "bus/event_units/devices/cpu/user_reads";
    kernel_object* owner(kofs_dirent* e) {
        kofs_dirent* dir = e->parent;
        while (!dir->dir.object) dir = dir->parent;
        return dir->dir.object;
    }
    std::string read() {
        kofs_dirent* e = entry(file);
        if (!e || kofs_type(e) != kofs_type_attr) return "(none)";
        kernel_object* obj = owner(e);
        std::string page(4096, '\0');
        long n = obj->type->attr_ops->show(obj, e->attr.attr, page.data());
        return n < 0 ? "(error)" : page.substr(0, size_t(n));
    }
    long write(const std::string& text) {
        kofs_dirent* e = entry(file);
        if (!e || kofs_type(e) != kofs_type_attr) return -2;
        kernel_object* obj = owner(e);
        return obj->type->attr_ops->store(obj, e->attr.attr, text.c_str(), text.size());
    }
    // CPUs whose CR4 has bit 8, as a mask.
    static u32 cpus_with_bit() {
        u32 mask = 0;
        for (int c = 0; c < max_cpus; c++)
            if (cpu_cr4[c] & cr4_user_reads) mask |= 1u << c;
        return mask;
    }
};

TEST_F(pmu_user_read_test, the_setting_switches_user_counter_reads_on_every_cpu) {
    start(0x17, caps_core);
    publish(true);
    ASSERT_NE(entry("bus/event_units/devices/cpu/type"), nullptr);
    pmc_event* e = open(raw(0x2e));
    ASSERT_FALSE(is_err(e));
    ASSERT_EQ(e->state, pmc_state_active);
    pmc_control_page page{};
    auto index = [&] { return x86_counters_unit.event_index(e); };

    EXPECT_EQ(read(), "0\n");
    EXPECT_EQ(index(), 0) << "off: no index to read with";
    pmc_arch_page_fill(e, &page, 0);
    EXPECT_EQ(page.capabilities & control_user_reads, 0u);

    struct {
        const char* text;
        long rc;
        const char* reads;
        u32 cpus;    // CPUs with bit 8 afterwards
        int writes;  // CR4 writes the step makes
    } steps[] = {
        {"1\n", 2, "1\n", 0xf, 4},
        {"7", 1, "1\n", 0xf, 0},  // the same truth value: nothing to do
        {"0x0", 3, "0\n", 0, 4},
        {"0\n", 2, "0\n", 0, 0},
        {"yes", -22, "0\n", 0, 0},
        {"", -22, "0\n", 0, 0},
        {"1 2", -22, "0\n", 0, 0},
        {"123456789012345678901234567890", -22, "0\n", 0, 0},
        {"2", 1, "1\n", 0xf, 4},
    };
    int writes = 0;
    for (const auto& s : steps) {
        cr4_writes = 0;
        EXPECT_EQ(write(s.text), s.rc) << s.text;
        EXPECT_EQ(read(), s.reads) << s.text;
        EXPECT_EQ(cpus_with_bit(), s.cpus) << s.text;
        EXPECT_EQ(cr4_writes, s.writes) << s.text;
        EXPECT_EQ(cr4_features_shadow & cr4_user_reads, s.cpus ? cr4_user_reads : 0u) << s.text;
        writes += cr4_writes;
    }
    EXPECT_EQ(writes, 12);
    // On: the index names the counter (plus one) and the page offers the reads.
    EXPECT_EQ(index(), e->hw.index + 1);
    pmc_arch_page_fill(e, &page, 0);
    EXPECT_EQ(page.capabilities & control_user_reads, control_user_reads);

    // A CPU that comes online later takes the setting.
    cpu_cr4[3] = 0;
    EXPECT_EQ(cpu_notify_plain(cpu_event_online, reinterpret_cast<void*>(3)), 0);
    EXPECT_EQ(cpus_with_bit(), 0xfu);

    // Only the administrator may open the counters to every program.
    become(1000, 1000, false);
    EXPECT_EQ(write("0"), -1);
    EXPECT_EQ(read(), "1\n");
    EXPECT_EQ(cpus_with_bit(), 0xfu);
    become(0, 0, true);

    // The model's reset turns the reads off everywhere.
    event_kernel_counter_release(e);
    event_pmu_unregister(&x86_counters_unit);
    model_drop();
    EXPECT_EQ(cpus_with_bit(), 0u);
    EXPECT_EQ(cr4_features_shadow & cr4_user_reads, 0u);
    EXPECT_EQ(cpu_notify_plain(cpu_event_online, reinterpret_cast<void*>(3)), 0);
    EXPECT_EQ(cpus_with_bit(), 0u);
}

TEST_F(pmu_user_read_test, without_counters_the_file_does_not_exist) {
    start(0x17, caps_core);
    publish(false);
    EXPECT_EQ(x86_pmu.interrupt_handler, nullptr);
    EXPECT_EQ(entry("bus/event_units/devices/cpu"), nullptr);
    EXPECT_EQ(read(), "(none)");
    EXPECT_EQ(write("1"), -2);
    EXPECT_EQ(cpus_with_bit(), 0u);
}

}  // namespace
}  // namespace kern
