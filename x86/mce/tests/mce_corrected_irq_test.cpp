// The corrected-error interrupt on four CPUs against the bank model: which CPU claims which
// bank, what stays polled, release and reclaim (after a setting or a CPU's death), the
// interrupt's service, and the vector entries of both interrupts.
#include <gtest/gtest.h>

#include <optional>

#include "core/process/task_record.h"
#include "sched/tests/cpu_machine.h"
#include "x86/entry/irq_stat.h"
#include "x86/mce/tests/mce_interrupt_fixture.h"

namespace kern {
namespace {

class CorrectedIrq : public cpu_machine {
protected:
    std::optional<mce_interrupt_model> model;
    task_record tasks[max_cpus] = {};
    void SetUp() override {
        cpu_machine::SetUp();
        model.emplace(6);
        for (int c = 0; c < max_cpus; c++) {
            per_cpu(running_task, c) = &tasks[c];
            tasks[c].allowed_cpus.bits = 0xf;
        }
    }
    void TearDown() override {
        for (int c = 0; c < max_cpus; c++) per_cpu(running_task, c) = nullptr;
        model.reset();
        cpu_machine::TearDown();
    }
    static u32 owned(int c) { return per_cpu(corrected_irq_owned_banks, c); }
    static u32 polled(int c) { return per_cpu(mce_polled_banks, c); }
    static u64& ctl2(u32 n) { return mce_ctl2_model::reg[n]; }
    void claim_on(int c, int quiet) { on_cpu(c, [quiet] { corrected_irq_claim_banks(6, quiet); }); }
    // Every bank with the interrupt has exactly one owner and nobody polls it; every other
    // bank is polled by every CPU (or, once released, by its last owner at least).
    void expect_one_owner_each(u32 with_interrupt, bool released = false) {
        for (u32 n = 0; n < 6; n++) {
            SCOPED_TRACE(n);
            int owners = 0, pollers = 0;
            for (int c = 0; c < max_cpus; c++) {
                owners += (owned(c) >> n) & 1;
                pollers += (polled(c) >> n) & 1;
            }
            if (with_interrupt & (1u << n)) {
                EXPECT_EQ(owners, 1);
                EXPECT_EQ(pollers, 0);
                EXPECT_TRUE(ctl2(n) & ctl2_cmci_enable);
            } else {
                EXPECT_EQ(owners, 0);
                if (released) EXPECT_GE(pollers, 1);
                else EXPECT_EQ(pollers, max_cpus);
            }
        }
    }
};

TEST_F(CorrectedIrq, claim_table) {
    // Bank 1 has no interrupt, bank 2's was enabled before (by firmware or another CPU);
    // the others carry a threshold and high-word bits that the claim must keep or reset.
    mce_ctl2_model::no_interrupt = 1u << 1;
    ctl2(0) = 0x0000000500007fffull;
    ctl2(2) = ctl2_cmci_enable | 3;
    ctl2(3) = 0x12345678ull << 32 | 0x00018000;
    claim_on(0, 1);
    struct row {
        u32 bank;
        bool owned, polled;
        u64 ctl2;
    } rows[] = {
        {0, true, false, 0x0000000540000001ull},
        {1, false, true, 1},   // bit 30 dropped: the written threshold stays
        {2, false, false, ctl2_cmci_enable | 3},
        {3, true, false, 0x12345678ull << 32 | 0x40018001},
        {4, true, false, 0x40000001},
        {5, true, false, 0x40000001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bank);
        EXPECT_EQ((owned(0) >> r.bank) & 1, u32(r.owned));
        EXPECT_EQ((polled(0) >> r.bank) & 1, u32(r.polled));
        EXPECT_EQ(ctl2(r.bank), r.ctl2);
    }
    // The boot claim is quiet; the other CPUs find every bank taken and stop polling them.
    EXPECT_EQ(mce_log_capture::count("claims bank"), 0u);
    for (int c = 1; c < max_cpus; c++) claim_on(c, 0);
    EXPECT_EQ(mce_log_capture::count("claims bank"), 0u);
    for (int c = 1; c < max_cpus; c++) {
        EXPECT_EQ(owned(c), 0u);
        EXPECT_EQ(polled(c), 1u << 1);
    }
    // A second claim on the owner skips what it owns and prints nothing new.
    claim_on(0, 0);
    EXPECT_EQ(owned(0), 0x39u);
    EXPECT_EQ(mce_log_capture::count("claims bank"), 0u);
}

TEST_F(CorrectedIrq, a_refused_bank_that_was_not_polled_warns) {
    mce_taint_keeper keep;
    constexpr u32 warned = 1u << taint_warning;
    taint_bits &= ~warned;
    mce_ctl2_model::no_interrupt = 1u << 4;
    per_cpu(mce_polled_banks, 1) = 0x3f;
    claim_on(1, 1);
    EXPECT_EQ(taint_bits & warned, 0u);
    EXPECT_EQ(polled(1) & (1u << 4), 1u << 4);
    per_cpu(mce_polled_banks, 0) = 0x0f;   // bank 4 not polled here
    claim_on(0, 1);
    EXPECT_EQ(taint_bits & warned, warned);
}

TEST_F(CorrectedIrq, release_and_reclaim_print_one_line_per_call) {
    claim_on(0, 1);
    ctl2(5) |= 0x0000000700000000ull;
    on_cpu(0, [] { corrected_irq_release_banks(); });
    EXPECT_EQ(owned(0), 0u);
    for (u32 n = 0; n < 6; n++) EXPECT_EQ(ctl2(n) & 0xffffffffu, 0u) << n;
    EXPECT_EQ(ctl2(5) >> 32, 7u);
    // Released banks go back to their CPU's poll timer.
    EXPECT_EQ(polled(0), 0x3fu);
    claim_on(2, 0);
    EXPECT_EQ(owned(2), 0x3fu);
    EXPECT_EQ(mce_log_capture::count("\n"), 1u);
    EXPECT_EQ(mce_log_capture::count("CPU2: corrected-error interrupt claims bank 0 1 2 3 4 5\n"), 1u);
}

TEST_F(CorrectedIrq, settings_release_on_every_cpu_and_claim_again) {
    mce_ctl2_model::no_interrupt = 1u << 3;
    for (int c = 0; c < max_cpus; c++) claim_on(c, 1);
    expect_one_owner_each(0x37);
    EXPECT_EQ(owned(0), 0x37u);
    // Forbidding the interrupt (as its setting does: the per-CPU step, then the flag).
    on_cpu(0, [] {
        cross_call_all(mce_corrected_on_cpu_disable, nullptr, true);
        mce_corrected_irq_off = 1;
    });
    expect_one_owner_each(0, true);
    for (u64 v : mce_ctl2_model::reg) EXPECT_EQ(v & ctl2_cmci_enable, 0u);
    // Nothing claims again while it is forbidden.
    on_cpu(1, [] { corrected_irq_claim_again(); });
    on_cpu(1, [] { mce_corrected_on_cpu_enable(nullptr); });
    expect_one_owner_each(0, true);
    on_cpu(3, [] {
        mce_corrected_irq_off = 0;
        static int no_restart = 0;
        cross_call_all(mce_corrected_on_cpu_enable, &no_restart, true);
    });
    expect_one_owner_each(0x37);
    // Ignoring corrected errors releases them too.
    on_cpu(2, [] {
        cross_call_all(mce_corrected_on_cpu_disable, nullptr, true);
        mce_ignore_corrected = 1;
    });
    for (int c = 0; c < max_cpus; c++) EXPECT_EQ(owned(c), 0u);
}

TEST_F(CorrectedIrq, reclaim_after_death_goes_to_the_first_cpu_that_can_claim) {
    static std::vector<u32> moves;
    static u32 refused;
    static int home;
    // The host thread cannot migrate: moving it means standing for another CPU.
    struct mover {
        static int move(u32 mask) {
            moves.push_back(mask);
            int cpu = __builtin_ctz(mask);
            if (mask & (mask - 1)) cpu = home;   // the saved mask: back where it was
            else if (refused & mask) return -22;
            host_set_current_cpu(cpu);
            return 0;
        }
    };
    int (*saved)(u32) = corrected_irq_reclaim_move;
    corrected_irq_reclaim_move = mover::move;
    struct row {
        u32 refused;
        int owner;
    } rows[] = {{0, 0}, {1u << 0, 2}, {1u << 0 | 1u << 2, 3}, {0xd, -1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.refused);
        for (int c = 0; c < max_cpus; c++) per_cpu(corrected_irq_owned_banks, c) = 0;
        for (u64& v : mce_ctl2_model::reg) v = 0;
        claim_on(1, 1);
        on_cpu(1, [] { corrected_irq_release_banks(); });   // CPU 1 goes down
        cpu_online_word = 0xd;
        moves.clear();
        refused = r.refused;
        on_cpu(3, [] {
            home = this_cpu_id();
            corrected_irq_reclaim_after_death(1);
            EXPECT_EQ(host_current_cpu(), 3);
        });
        cpu_online_word = 0xf;
        for (int c = 0; c < max_cpus; c++) EXPECT_EQ(owned(c), c == r.owner ? 0x3fu : 0u) << c;
        // Every online CPU but the dead one tried, in order; the task's mask put back last.
        EXPECT_EQ(moves, (std::vector<u32>{1, 4, 8, 0xf}));
    }
    corrected_irq_reclaim_move = saved;
}

// Suspend hands the banks back; resume (whose banks come back with the interrupt off) claims
// them again, so none is left owned but silent.
TEST_F(CorrectedIrq, suspend_releases_and_resume_claims_again) {
    u32 saved_interval = mce_check_interval_s;
    mce_check_interval_s = 0;   // no poll timer to arm here
    on_cpu(0, [] { machine_check_intel_setup(&this_cpu(percpu_cpu_info)); });
    EXPECT_EQ(owned(0), 0x3fu);
    on_cpu(0, [] { EXPECT_EQ(mce_banks_quiesce_suspend(), 0); });
    EXPECT_EQ(owned(0), 0u);
    for (u64 v : mce_ctl2_model::reg) EXPECT_EQ(v & ctl2_cmci_enable, 0u);
    on_cpu(0, [] { mce_cpu_reinit(); });
    EXPECT_EQ(owned(0), 0x3fu);
    EXPECT_EQ(polled(0), 0u);
    for (u32 n = 0; n < 6; n++) EXPECT_EQ(ctl2(n) & ctl2_cmci_enable, ctl2_cmci_enable) << n;
    mce_check_interval_s = saved_interval;
}

TEST_F(CorrectedIrq, capability) {
    struct row {
        const char* what;
        void (*change)();
        int capable;
    } rows[] = {
        {"all there", [] {}, 1},
        {"interrupt forbidden", [] { mce_corrected_irq_off = 1; }, 0},
        {"corrected errors ignored", [] { mce_ignore_corrected = 1; }, 0},
        {"not Intel", [] { boot_cpu_info.vendor = cpu_vendor_amd; }, 0},
        {"no APIC", [] { boot_cpu_info.features[0] &= ~(1u << 9); }, 0},
        {"apic_max_lvt 5", [] { apic_model::reset(5); }, 0},
        {"no capability bit", [] { hw_fake().msr_file[0][msr_mcg_cap] &= ~mcg_cap_cmci; }, 0},
        {"40 banks", [] { hw_fake().msr_file[0][msr_mcg_cap] = 40 | mcg_cap_cmci; }, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        model.reset();
        model.emplace(6);
        r.change();
        u32 banks = 99;
        EXPECT_EQ(corrected_irq_capable(&banks), r.capable);
        if (r.capable) {
            EXPECT_EQ(banks, std::string(r.what) == "40 banks" ? 32u : 6u);
        }
    }
}

TEST_F(CorrectedIrq, setup_with_max_lvt_5_leaves_every_bank_polled) {
    apic_model::reset(5);
    for (int c = 0; c < max_cpus; c++) on_cpu(c, [] { machine_check_intel_setup(&this_cpu(percpu_cpu_info)); });
    expect_one_owner_each(0);
    EXPECT_EQ(apic_model::writes_to(apic_reg_lvt_cmci), 0u);
    EXPECT_EQ(threshold_handler_ptr, &threshold_handler_unexpected);
    for (u64 v : mce_ctl2_model::reg) EXPECT_EQ(v, 0u);
}

TEST_F(CorrectedIrq, setup_claims_quietly_and_picks_up_earlier_errors) {
    mce_inject(0, 2, st_corrected);
    mce_inject(0, 4, st_corrected);
    mce_ctl2_model::no_interrupt = 1u << 4;
    on_cpu(0, [] { machine_check_intel_setup(&this_cpu(percpu_cpu_info)); });
    EXPECT_EQ(threshold_handler_ptr, &corrected_irq_service);
    EXPECT_EQ(apic_model::page[0][apic_reg_lvt_cmci / 4], 0xf9u);
    EXPECT_EQ(owned(0), 0x2fu);
    EXPECT_EQ(mce_log_capture::count("claims bank"), 0u);
    // The error that came before the interrupt was on is logged; bank 4 is the poll timer's.
    ASSERT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_log.entry[0].bank, 2u);
    EXPECT_NE(mce_log.entry[0].tsc, 0u);
    EXPECT_EQ(mce_status_of(0, 2), 0u);
    EXPECT_EQ(mce_status_of(0, 4), st_corrected);
}

TEST_F(CorrectedIrq, service_reads_only_owned_banks_and_notifies) {
    claim_on(1, 1);
    per_cpu(corrected_irq_owned_banks, 1) = 1u << 3;   // the rest belongs to others
    mce_inject(1, 3, st_corrected, 0x5000, 0);
    mce_inject(1, 0, st_corrected);
    mce_inject(1, 5, st_ucna);
    on_cpu(1, [] { corrected_irq_service(); });
    ASSERT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_log.entry[0].bank, 3u);
    EXPECT_EQ(mce_log.entry[0].cpu, 1u);
    EXPECT_EQ(mce_status_of(1, 3), 0u);
    EXPECT_EQ(mce_status_of(1, 0), st_corrected);
    EXPECT_EQ(mce_notify(), 0);   // the service already took the notification
}

// Both vectors: counted, the handler run in interrupt context, EOI after the interrupt exit.
TEST_F(CorrectedIrq, vector_entries_count_run_the_handler_and_acknowledge_last) {
    struct row {
        void (*entry)(register_frame*);
        u32 irq_stat_record::*count;
        const char* unexpected;
    } rows[] = {
        {threshold_vector_interrupt_handler, &irq_stat_record::threshold_irqs,
         "CPU2: unexpected threshold interrupt at vector 0xf9\n"},
        {thermal_vector_interrupt_handler, &irq_stat_record::thermal_irqs, "CPU2: unexpected thermal interrupt\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.unexpected);
        u32 before = per_cpu(irq_stat, 2).*r.count;
        apic_model::reset(6);
        on_cpu(2, [&r] {
            register_frame f = mce_kernel_frame();
            irq_disable();
            r.entry(&f);
            irq_enable();
        });
        EXPECT_EQ(per_cpu(irq_stat, 2).*r.count, before + 1);
        EXPECT_EQ(mce_log_capture::count(r.unexpected), 1u);
        ASSERT_EQ(apic_model::writes.size(), 1u);
        EXPECT_EQ(apic_model::writes[0].offset, apic_reg_eoi);
        EXPECT_EQ(apic_model::writes[0].cpu, 2);
        EXPECT_FALSE(apic_model::writes[0].in_interrupt);
    }
    // Once set up, the corrected-error vector serves the owned banks.
    claim_on(2, 1);
    threshold_handler_ptr = corrected_irq_service;
    mce_inject(2, 1, st_corrected);
    on_cpu(2, [] {
        register_frame f = mce_kernel_frame();
        irq_disable();
        threshold_vector_interrupt_handler(&f);
        irq_enable();
    });
    EXPECT_EQ(mce_log.next, 1u);
}

}  // namespace
}  // namespace kern
