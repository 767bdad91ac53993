// Grading: the severity and message of each error class the banks report, with and without
// software recovery, in user and kernel context, and the rules every status obeys.
#include <gtest/gtest.h>

#include <string>

#include "x86/mce/tests/mce_fixture.h"

namespace kern {
namespace {

// Feeds hand-built machine-check records to mce_severity_grade and checks the severity number and
// the message it hands back. One test walks a list of single statuses, one looks at the rows of
// mce_severity_table and their covered marks, and one sweeps combinations of status bits against
// two general rules. Whether the CPU can recover is not an argument of the grader but the global
// mce_recovery_capable, so the first and last tests set it before grading and put it back to 0
// when done.
struct grade_case {
    u64 status;
    u64 global;
    u8 cs;
    bool recovery;
    s32 tolerance;
    int severity;
    const char* message;  // a part of it
};

TEST(mce_severity, table_of_error_classes) {
    // Neighbouring rows often differ in one input, to show what decides. For example st_ao_scrub
    // grades 3 with recovery and 6 without, and st_ar_load with gs_eipv grades 5 for selector 0x73
    // and 6 for 0x60.
    const grade_case cases[] = {
        {0, gs_ripv, 0x60, true, 1, 0, "Invalid"},
        {st_corrected, gs_ripv, 0x60, true, 1, 1, "Corrected"},
        {st_corrected, 0, 0x73, false, 0, 1, "Corrected"},
        {0x9100000000000000ull, gs_ripv, 0x60, false, 1, 1, "Corrected"},  // signalled bit without recovery
        {0x8100000000000000ull, gs_ripv, 0x60, true, 1, 3, "uncorrected bit clear"},
        {st_ucna, gs_ripv, 0x60, true, 1, 2, "not signalled"},
        {st_broadcast, gs_ripv, 0x60, true, 1, 2, "not signalled"},
        {st_broadcast, gs_ripv, 0x60, false, 1, 6, "without recovery"},
        {st_ao_scrub, gs_ripv, 0x60, false, 1, 6, "without recovery"},
        {st_fatal, gs_ripv, 0x73, true, 3, 6, "context corrupt"},
        {st_fatal, gs_ripv, 0x73, false, 1, 6, "context corrupt"},
        {st_ao_scrub, gs_ripv, 0x60, true, 1, 3, "scrubbing"},
        {st_ao_scrub, gs_ripv, 0x73, true, 0, 3, "scrubbing"},
        {0xbd0000000000017aull, gs_ripv, 0x60, true, 1, 3, "writeback"},
        {0xbd00000000000005ull, gs_ripv, 0x60, true, 1, 3, "Action optional: unknown"},
        {0xad000000000000c0ull, gs_ripv, 0x60, true, 1, 3, "disabled bank"},
        {0xfd000000000000c0ull, gs_ripv, 0x60, true, 1, 6, "Overflowed"},
        {st_ao_scrub, gs_mcip, 0x73, true, 1, 6, "Neither restart nor error IP"},
        {st_ar_load, gs_eipv, 0x73, true, 1, 5, "data load error in user mode"},
        {st_ar_load, gs_eipv, 0x7b, true, 1, 5, "data load error in user mode"},  // any ring-3 selector
        {st_ar_load, gs_eipv, 0x60, true, 1, 6, "data load error in kernel mode"},
        {st_ar_load, gs_eipv, 0x60, true, 0, 6, "data load error in kernel mode"},
        {0xbd80000000000150ull, gs_eipv, 0x73, true, 1, 5, "instruction fetch error in user mode"},
        {0xbd80000000001150ull, gs_eipv, 0x73, true, 1, 5, "instruction fetch error in user mode"},  // filter bit
        {0xbd80000000000150ull, gs_ripv, 0x60, true, 1, 6, "instruction fetch error in kernel mode"},
        {0xbd80000000000001ull, gs_eipv, 0x73, true, 1, 6, "Action required: unknown"},
    };
    for (const grade_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.status << " gs " << c.global << " cs " << int(c.cs)
                                        << " rec " << c.recovery << " tol " << c.tolerance);
        // Must be set before each grade, because the same status can change class with it:
        // st_broadcast is 2 with recovery and 6 without.
        mce_recovery_capable = c.recovery;
        machine_check_record m = {};
        m.status = c.status;
        m.global_status = c.global;
        m.code_segment = c.cs;
        // Starts null so that the check below proves the grader filled it in.
        const char* msg = nullptr;
        EXPECT_EQ(mce_severity_grade(&m, c.tolerance, &msg), c.severity);
        // Fatal on purpose: the next line builds a std::string from the pointer, which must not be
        // null.
        ASSERT_NE(msg, nullptr);
        EXPECT_NE(std::string(msg).find(c.message), std::string::npos) << msg;
    }
    mce_recovery_capable = 0;
}

TEST(mce_severity, rows_and_coverage) {
    // Fatal because index 18 below is valid only if the table has 19 rows.
    ASSERT_EQ(sizeof(mce_severity_table) / sizeof(mce_severity_table[0]), 19u);
    const mce_severity_row& last = mce_severity_table[18];
    EXPECT_EQ(last.mask, 0u);
    EXPECT_EQ(last.global_mask, 0u);
    // The covered marks outlive a test, and every earlier grade may have left some, so they are
    // cleared before the single grade is counted.
    for (auto& r : mce_severity_table) r.covered = 0;
    machine_check_record m = {};
    m.status = st_corrected;
    // The message pointer is optional; null means the caller wants the severity alone.
    mce_severity_grade(&m, 1, nullptr);
    int covered = 0;
    for (const auto& r : mce_severity_table) covered += r.covered;
    EXPECT_EQ(covered, 1);
    // Only the row that decided is marked, not row 0, which was passed over on the way.
    EXPECT_TRUE(mce_severity_table[1].covered);
}

// Over a sweep of the bits the table looks at: every status the exception takes grades at least
// action optional, and none grades action required in kernel context (whatever the tolerance).
TEST(mce_severity, every_status_obeys_the_rules) {
    // Nine entries, matching the 1 << 9 patterns and the b < 9 loop below; a bit added here needs
    // both changed. Pattern 5, for instance, sets bits[0] and bits[2]: valid and uncorrected.
    const u64 bits[] = {mci_status_val, mci_status_over, mci_status_uc, mci_status_en, mci_status_miscv,
                        mci_status_addrv, mci_status_pcc, mci_status_s, mci_status_ar};
    const u64 codes[] = {0, 0x134, 0x150, 0x1150, 0xc3, 0x17a, 0xffff};
    // In all 2 * 512 * 7 * 8 * 2 * 3 = 344064 grades. The eight global values cover each
    // combination of its three low bits.
    for (int rec = 0; rec < 2; rec++)
        for (u32 pattern = 0; pattern < (1u << 9); pattern++)
            for (u64 code : codes)
                for (u8 gs = 0; gs < 8; gs++)
                    for (u8 cs : {u8(0x60), u8(0x73)}) {
                        mce_recovery_capable = u8(rec);
                        machine_check_record m = {};
                        for (int b = 0; b < 9; b++)
                            if (pattern & (1u << b)) m.status |= bits[b];
                        m.status |= code;
                        m.global_status = gs;
                        m.code_segment = cs;
                        bool valid = m.status & mci_status_val;
                        // With recovery the signalled bit tells which errors raise the exception;
                        // without it the uncorrected bit does.
                        bool exception_class = m.status & (rec ? mci_status_s : mci_status_uc);
                        for (s32 tolerance : {0, 1, 3}) {
                            int sev = mce_severity_grade(&m, tolerance, nullptr);
                            if (valid && exception_class) {
                                ASSERT_GE(sev, 3) << std::hex << m.status;
                            }
                            // Selector 0x60 has privilege level 0 in its low two bits, 0x73 has 3.
                            if (cs == 0x60) {
                                ASSERT_NE(sev, 5) << std::hex << m.status;
                            }
                        }
                    }
    mce_recovery_capable = 0;
}

}  // namespace
}  // namespace kern
