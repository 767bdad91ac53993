// The banks on one CPU: reads from the hardware or an injected record, a register that faults,
// the address the record keeps, polling with its flags, CPU set-up, quiescing and start-up.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tests/log_fixture.h"
#include "x86/mce/tests/mce_fixture.h"

namespace kern {
namespace {

// Drives the bank code on one CPU against modelled registers. Each test starts from four banks
// with recovery, plants an error or a register value, runs one operation and then checks both the
// log and what is left in the bank. The bank settings, the log and the CPU descriptor are globals,
// so tests that change the descriptor clear it again and TearDown resets the fake hardware.
class MceBanks : public ::testing::Test {
protected:
    mce_taint_keeper taint;
    void SetUp() override { mce_model_reset(4, true); }
    void TearDown() override {
        log_set_sink(nullptr);
        hw_fake_reset();
        mce_available = 0;
        mce_bank_count = 0;
    }
};

// Bank 1 holds a real error first, so the test can tell which source answers. Setting finished
// switches reads over to the injected record.
TEST_F(MceBanks, injected_record_answers_for_the_banks) {
    mce_inject(0, 1, st_corrected, 0x1000, 0x55);
    EXPECT_EQ(mce_bank_read(mce_bank_status_msr(1)), st_corrected);
    machine_check_record& inj = this_cpu(mce_injection_record);
    inj.status = st_ao_scrub;
    inj.address = 0x1234000;
    inj.misc = misc_physical_page;
    inj.global_status = gs_ripv;
    inj.finished = 1;
    // Every bank reads the record; other registers read 0; a clear changes the record only.
    EXPECT_EQ(mce_bank_read(mce_bank_status_msr(1)), st_ao_scrub);
    EXPECT_EQ(mce_bank_read(mce_bank_status_msr(3)), st_ao_scrub);
    EXPECT_EQ(mce_bank_read(mce_bank_addr_msr(2)), 0x1234000u);
    EXPECT_EQ(mce_bank_read(mce_bank_misc_msr(0)), misc_physical_page);
    EXPECT_EQ(mce_bank_read(msr_mcg_status), gs_ripv);
    EXPECT_EQ(mce_bank_read(mce_bank_ctl_msr(1)), 0u);
    EXPECT_EQ(mce_bank_read(msr_mcg_cap), 0u);
    mce_bank_clear(mce_bank_status_msr(1));
    EXPECT_EQ(inj.status, 0u);
    // The clear went to the record, so the error in the modelled bank is still there.
    EXPECT_EQ(mce_status_of(0, 1), st_corrected);
    // Clearing the record, and with it finished, makes reads go to the hardware again.
    inj = {};
    EXPECT_EQ(mce_bank_read(mce_bank_status_msr(1)), st_corrected);
}

// One bank state and what the record must hold afterwards: the inputs are the registers, the
// outputs the address and misc kept.
struct address_case {
    bool recovery;
    u64 status;
    u64 misc;
    u64 address_in, address_out, misc_out;
};

// The low six bits of misc say how many low address bits are not valid. With 0x86 that is 6, so
// 0x12345678 becomes 0x12345640; for a page it is 12, giving 0x12345000; 0xbf gives 63, which
// leaves only the top bit. The address is trimmed only with recovery and a valid misc, and a
// register whose valid bit is clear leaves its field 0.
TEST_F(MceBanks, auxiliary_registers) {
    const address_case cases[] = {
        {true, st_ao_scrub, misc_physical_page, 0x12345678, 0x12345000, misc_physical_page},
        {true, st_ao_scrub, 0x86, 0x12345678, 0x12345640, 0x86},
        {false, st_ao_scrub, misc_physical_page, 0x12345678, 0x12345678, misc_physical_page},
        {true, st_ao_scrub & ~mci_status_miscv, misc_physical_page, 0x12345678, 0x12345678, 0},
        {true, st_ao_scrub & ~mci_status_addrv, misc_physical_page, 0x12345678, 0, misc_physical_page},
        {true, st_ao_scrub, 0xbf, ~0ull, ~0ull << 63, 0xbf},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.status << " misc " << c.misc);
        mce_recovery_capable = c.recovery;
        mce_inject(0, 1, c.status, c.address_in, c.misc);
        machine_check_record m = {};
        m.status = c.status;
        mce_aux_read(&m, 1);
        EXPECT_EQ(m.address, c.address_out);
        EXPECT_EQ(m.misc, c.misc_out);
    }
}

TEST_F(MceBanks, record_setup) {
    this_cpu(percpu_cpu_info).vendor = cpu_vendor_amd;
    this_cpu(percpu_cpu_info).package_id = 1;
    this_cpu(percpu_cpu_info).initial_apic_id = 7;
    hw_fake().cpuid_leaf[1].eax = 0x663;
    machine_check_record m;
    // The filler makes any field that the set-up forgets to write show up as non-zero or wrong,
    // including the padding checked at the end.
    std::memset(&m, 0xee, sizeof m);
    mce_record_setup(&m);
    EXPECT_EQ(m.status, 0u);
    EXPECT_EQ(m.cpu, 0u);
    EXPECT_EQ(m.cpu_full, 0u);
    EXPECT_EQ(m.vendor, cpu_vendor_amd);
    EXPECT_EQ(m.cpuid_eax, 0x663u);
    EXPECT_EQ(m.package_id, 1u);
    EXPECT_EQ(m.apic_id, 7u);
    // The low byte of the capability is the bank count, here the fixture's 4.
    EXPECT_EQ(m.global_capability, 4u | mcg_cap_ctl_present | mcg_cap_recovery);
    EXPECT_NE(m.tsc, 0u);
    EXPECT_EQ(m.zero[0] | m.zero[1] | m.zero[2] | m.finished, 0);
    // The descriptor outlives the test, so the vendor and ids set above must not leak into the
    // next one.
    this_cpu(percpu_cpu_info) = {};
}

// Logging and clearing are separate outcomes: mce_poll_dont_log drops the record but still clears
// the bank, while an error meant for the exception stays in place untouched unless
// mce_poll_uncorrected is given. Every case uses bank 2, so the mask without bit 2 must find
// nothing.
TEST_F(MceBanks, polling_flags) {
    struct poll_case {
        u32 flags;
        u32 mask;
        u64 status;
        bool logged, cleared, stamped;
    } cases[] = {
        {mce_poll_timestamp, ~0u, st_corrected, true, true, true},
        {0, ~0u, st_corrected, true, true, false},
        {mce_poll_dont_log, ~0u, st_corrected, false, true, false},
        {0, ~0u, st_ucna, true, true, false},                    // not the exception's: polled
        {0, ~0u, st_ao_scrub, false, false, false},               // the exception's: left
        {mce_poll_uncorrected, ~0u, st_ao_scrub, true, true, false},
        {0, ~0u & ~(1u << 2), st_corrected, false, false, false}, // bank not in the mask
        {0, ~0u, st_corrected & ~mci_status_val, false, false, false},
    };
    for (const poll_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.status << " flags " << c.flags);
        // Emptied for each case, so next counts this case alone and entry[0] is its record.
        mce_log = {};
        mce_inject(0, 2, c.status, 0x5000, misc_physical_page);
        mce_poll_banks_run(c.flags, c.mask);
        EXPECT_EQ(mce_log.next, c.logged ? 1u : 0u);
        EXPECT_EQ(mce_status_of(0, 2), c.cleared ? 0 : c.status);
        if (c.logged) {
            const machine_check_record& r = mce_log.entry[0];
            EXPECT_EQ(r.bank, 2u);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.finished, 1u);
            EXPECT_EQ(r.tsc != 0, c.stamped);
        }
    }
    // A bank whose control value is 0 is not used, and the switch that stops logging holds.
    mce_log = {};
    // The error must survive this poll in the bank: an unused bank is neither logged nor cleared.
    mce_banks[2].control = 0;
    mce_inject(0, 2, st_corrected);
    mce_poll_banks_run(0, ~0u);
    EXPECT_EQ(mce_status_of(0, 2), st_corrected);
    mce_banks[2].control = ~0ull;
    // No new error is planted: the one the unused bank kept is now consumed by the poll without
    // being logged.
    mce_dont_log_corrected = 1;
    mce_poll_banks_run(0, ~0u);
    EXPECT_EQ(mce_log.next, 0u);
    EXPECT_EQ(mce_status_of(0, 2), 0u);
}

// Bank 3 has init 0, so neither set-up nor quiescing may write its control register, and the 0x77
// planted there must survive both. It is polled all the same, hence the mask 0xf and not 0x7.
TEST_F(MceBanks, cpu_init_and_quiesce) {
    mce_inject(0, 0, st_corrected);  // left from before the reset
    mce_banks[3] = {0x1f, 0};        // not initialised by us
    hw_fake().msr_file[0][mce_bank_ctl_msr(3)] = 0x77;
    mce_cpu_init();
    EXPECT_EQ(mce_log.next, 0u) << "errors from before the reset are logged only on request";
    EXPECT_EQ(mce_status_of(0, 0), 0u);
    // CR4 bit 6 is the machine-check enable; without it a machine check shuts the CPU down instead
    // of raising the exception.
    EXPECT_TRUE(hw_fake().cr[4] & (1u << 6));
    EXPECT_EQ(hw_fake().msr_file[0][msr_mcg_ctl], ~0ull);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(hw_fake().msr_file[0][mce_bank_ctl_msr(i)], ~0ull);
    EXPECT_EQ(hw_fake().msr_file[0][mce_bank_ctl_msr(3)], 0x77u);
    EXPECT_EQ(this_cpu(mce_polled_banks), 0xfu);
    mce_boot_log = 1;
    // An uncorrected error this time: the poll during set-up takes those too, and with
    // mce_boot_log set it logs them.
    mce_inject(0, 1, st_ao_scrub);
    mce_cpu_init();
    EXPECT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_banks_quiesce_suspend(), 0);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(hw_fake().msr_file[0][mce_bank_ctl_msr(i)], 0u);
    EXPECT_EQ(hw_fake().msr_file[0][mce_bank_ctl_msr(3)], 0x77u);
}

// An empty descriptor has neither feature bit, so start-up fails with -19 (ENODEV). Bits 7 and 14
// of the first feature word are MCE and MCA; both are set here, and mce_switched_off overrides
// them.
TEST_F(MceBanks, start_up_finds_the_banks) {
    cpu_descriptor& c = this_cpu(percpu_cpu_info);
    c = {};
    EXPECT_EQ(mce_usable(&c), 0);
    mce_available = 0;
    EXPECT_EQ(mce_start_up(), -19);
    c.features[0] = (1u << 7) | (1u << 14);
    EXPECT_EQ(mce_usable(&c), 1);
    mce_switched_off = 1;
    EXPECT_EQ(mce_usable(&c), 0);
    mce_switched_off = 0;
    // The count is the low byte of the capability. 40 banks are cut to 32, which is as many as a
    // u32 bank mask can hold, and a count of 0 is refused even though another capability bit is
    // set.
    struct { u64 cap; int result; u32 banks; u8 recovery; } cases[] = {
        {10 | mcg_cap_recovery, 0, 10, 1},
        {40, 0, 32, 0},
        {0 | mcg_cap_ctl_present, -19, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cap);
        // Reset for each row, so the values checked below come from this start-up and not from the
        // one before.
        mce_bank_count = 0;
        mce_available = 0;
        hw_fake().msr_file[0][msr_mcg_cap] = k.cap;
        EXPECT_EQ(mce_start_up(), k.result);
        EXPECT_EQ(mce_bank_count, k.banks);
        EXPECT_EQ(mce_available, k.result == 0);
        if (!k.result) {
            EXPECT_EQ(mce_recovery_capable, k.recovery);
            // The last bank is checked because it shows that initialisation reached the end of the
            // capped range.
            EXPECT_EQ(mce_banks[k.banks - 1].control, ~0ull);
            EXPECT_EQ(mce_banks[k.banks - 1].init, 1u);
        }
    }
    EXPECT_EQ(mce_tolerance, 1);
    EXPECT_EQ(mce_check_interval_s, 300u);
    c = {};
}

// The warning goes to the kernel log, which this fixture reads back.
class MceBankWarning : public testing::log_test {
protected:
    alignas(64) char report_ring[16384] = {};
    mce_taint_keeper taint;
    // The base fixture is set up first and torn down last, so the log stays usable for everything
    // this class does in between.
    void SetUp() override {
        log_test::SetUp();
        log_ring_setup(report_ring, sizeof report_ring);
        mce_model_reset(4, true, false);
    }
    void TearDown() override {
        hw_fake_reset();
        mce_bank_count = 0;
        mce_available = 0;
        log_test::TearDown();
    }
};

TEST_F(MceBankWarning, faulting_register_reads_zero_and_warns_once) {
    mce_inject(0, 2, st_corrected);
    mce_inject(0, 3, st_corrected);
    // Only bank 2's status register faults, on reads and writes alike; bank 3 stays readable and
    // proves that the poll continues.
    hw_fake().msr_faults = [](u32 msr, bool) { return msr == mce_bank_status_msr(2); };
    EXPECT_EQ(mce_bank_read(mce_bank_status_msr(2)), 0u);
    // The poll goes on past it: only the bank that can be read is logged.
    mce_poll_banks_run(0, ~0u);
    EXPECT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_log.entry[0].bank, 3u);
    std::string all = logged();
    // Bank status registers start at 0x401 and are four apart, so bank 2's is 0x401 + 2 * 4 =
    // 0x409.
    size_t first = all.find("MSR 0x409 faulted");
    // Once per boot: a repeated run of this test finds the warning given already.
    static bool warned_before;
    if (!warned_before) {
        ASSERT_NE(first, std::string::npos) << all;
    }
    warned_before = true;
    if (first != std::string::npos) {
        // The register faulted on the direct read and again in the poll, yet a second search from
        // just past the first match must find nothing.
        EXPECT_EQ(all.find("MSR 0x409 faulted", first + 1), std::string::npos);
    }
}

}  // namespace
}  // namespace kern
