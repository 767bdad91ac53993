// The local-APIC routines against a register page in memory (the window the native driver
// reads and writes): quiescing by the number of LVT entries, the timer entry, extended LVT
// reservations, the IPI command order and the call-function shorthand, the do-nothing driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/cpu_area.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/cpu_ops.h"

namespace kern {
namespace {

constexpr u32 untouched = 0x5a5a0000;  // what every register holds before a case

u32 page[0x1000 / 4];
std::vector<std::pair<u32, u32>> writes;

u32 rec_read(u32 offset) { return page[offset / 4]; }
void rec_write(u32 offset, u32 value) {
    page[offset / 4] = value;
    writes.push_back({offset, value});
}
apic_driver_ops recording_driver(const apic_driver_ops& base) {
    apic_driver_ops d = base;
    d.read_register = rec_read;
    d.write_register = rec_write;
    return d;
}
const apic_driver_ops recording_physical = recording_driver(apic_driver_physical);

class ApicTest : public ::testing::Test {
protected:
    const apic_driver_ops* saved_ops = apic_ops_ptr;
    u32 saved_online = cpu_online_word;
    void SetUp() override {
        hw_fake_reset();
        for (u32& r : page) r = untouched;
        page[apic_reg_icr_low / 4] = 0;  // not busy
        writes.clear();
        apic_ops_ptr = &recording_physical;
        apic_phys_base_mapped = 0xfee00000;
        boot_cpu_feature_ecx = 0;
        apic_ext_lvt_reservations[0] = apic_ext_lvt_reservations[1] = 0;
    }
    void TearDown() override {
        apic_ops_ptr = saved_ops;
        apic_phys_base_mapped = 0;
        cpu_online_word = saved_online;
        cpu_mask_released = 0;
    }
    static u32 reg(u32 offset) { return page[offset / 4]; }
    static bool written(u32 offset) {
        for (auto& w : writes)
            if (w.first == offset) return true;
        return false;
    }
};

TEST_F(ApicTest, quiescing_touches_only_the_entries_the_version_reports) {
    const struct {
        const char* what;
        u32 version;
        bool error, perf, thermal, cmci, esr_written;
    } cases[] = {
        {"old, not integrated: 3 entries", 0x00000000, false, false, false, false, false},
        {"integrated, max index 3", 0x00030014, true, false, false, false, false},
        {"integrated, max index 6", 0x00060014, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        page[apic_reg_version / 4] = c.version;
        apic_clear();
        for (u32 r : {apic_reg_lvt_timer, apic_reg_lint0, apic_reg_lint1}) EXPECT_EQ(reg(r), apic_lvt_masked) << r;
        EXPECT_EQ(reg(apic_reg_lvt_error), c.error ? apic_lvt_masked : untouched);
        EXPECT_EQ(reg(apic_reg_lvt_perf), c.perf ? apic_lvt_masked : untouched);
        EXPECT_EQ(reg(apic_reg_lvt_thermal), c.thermal ? untouched | apic_lvt_masked : untouched);
        EXPECT_EQ(reg(apic_reg_lvt_cmci), c.cmci ? untouched | apic_lvt_masked : untouched);
        EXPECT_EQ(written(apic_reg_esr), c.esr_written);
    }
    // Nothing is mapped: nothing is touched.
    SetUp();
    apic_phys_base_mapped = 0;
    apic_clear();
    EXPECT_TRUE(writes.empty());
}

TEST_F(ApicTest, timer_entry_by_mode) {
    const struct {
        const char* what;
        int oneshot, irqs;
        u32 version, ecx;
        u32 lvt, tmict;
        bool divider;
    } cases[] = {
        {"periodic", 0, 1, 0x14, 0, 0x200ef, 1600, true},
        {"one-shot", 1, 1, 0x14, 0, 0xef, untouched, true},
        {"one-shot, TSC deadline", 1, 1, 0x14, cpu_feature_tsc_deadline, 0x400ef, untouched, false},
        {"periodic, masked", 0, 0, 0x14, 0, 0x300ef, 1600, true},
        {"periodic, not integrated", 0, 1, 0x00, 0, 0xa00ef, 1600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        page[apic_reg_version / 4] = c.version;
        boot_cpu_feature_ecx = c.ecx;
        apic_timer_lvt_setup(25600, c.oneshot, c.irqs);
        EXPECT_EQ(reg(apic_reg_lvt_timer), c.lvt);
        EXPECT_EQ(reg(apic_reg_tmict), c.tmict);
        EXPECT_EQ(reg(apic_reg_tdcr), c.divider ? (untouched & ~0xfu) | 3 : untouched);
    }
}

TEST_F(ApicTest, extended_lvt_reservations) {
    page[apic_reg_ext_lvt / 4] = apic_lvt_masked;
    page[(apic_reg_ext_lvt + 16) / 4] = 0x00000041;  // in use, unmasked
    EXPECT_EQ(apic_ext_lvt_setup(4, 0x40, 0, 0), -einval);  // offsets above 3 never
    EXPECT_EQ(apic_ext_lvt_setup(0, 0x40, 0, 0), 0);
    EXPECT_EQ(reg(apic_reg_ext_lvt), 0x40u);
    EXPECT_EQ(apic_ext_lvt_setup(0, 0x42, 0, 0), -einval);  // another vector is reserved
    EXPECT_EQ(apic_ext_lvt_setup(0, 0, 0, 1), 0);            // a release always succeeds
    EXPECT_EQ(apic_ext_lvt_setup(1, 0x43, 0, 0), -ebusy);    // this CPU's entry holds another
    EXPECT_EQ(reg(apic_reg_ext_lvt + 16), 0x41u);
}

TEST_F(ApicTest, command_goes_destination_first) {
    apic_icr_write(0x4fb, 3);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_pair(apic_reg_icr_high, 3u << 24));
    EXPECT_EQ(writes[1], std::make_pair(apic_reg_icr_low, 0x4fbu));
    EXPECT_EQ(apic_icr_read(), (u64(3u << 24) << 32) | 0x4fb);
}

TEST_F(ApicTest, call_to_all_others_uses_the_shorthand_only_when_all_were_released) {
    // Areas of their own, and the ones the CPUs had before given back at the end: an earlier
    // test's areas (fake_cpus_setup keeps them for the whole run) must survive this one.
    std::unique_ptr<host_cpu_area> areas[max_cpus];
    for (int c = 1; c < max_cpus; c++) areas[c] = std::make_unique<host_cpu_area>(c);
    host_set_current_cpu(0);
    for (int cpu = 0; cpu < max_cpus; cpu++) per_cpu(apic_physical_id, cpu) = u16(cpu + 4);
    cpu_online_word = 0xf;
    cpu_mask_released = 0xf;
    cpu_ops->send_call_mask(0xe);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].second, apic_icr_all_but_self | call_function_vector);
    writes.clear();
    cpu_mask_released = 0x7;  // CPU 3 came up outside start-up: name each CPU
    cpu_ops->send_call_mask(0xe);
    std::vector<std::pair<u32, u32>> expect;
    for (u32 cpu = 1; cpu < 4; cpu++) {
        expect.push_back({apic_reg_icr_high, (cpu + 4) << 24});
        expect.push_back({apic_reg_icr_low, call_function_vector});
    }
    EXPECT_EQ(writes, expect);
}

TEST_F(ApicTest, do_nothing_driver_reads_zero_and_writes_nothing) {
    apic_ops_ptr = &apic_driver_noop;
    boot_cpu_feature_edx = 0;
    EXPECT_EQ(apic_read(apic_reg_version), 0u);
    apic_write(apic_reg_eoi, 0);
    apic_eoi();
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(apic_driver_noop.default_targets(), 1u);
}

}  // namespace
}  // namespace kern
