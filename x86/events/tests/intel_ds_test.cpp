// The debug-store buffers as the fake processor fills them: precise records of both formats
// drained into samples at the threshold interrupt, precise addresses corrected from the newest
// branch record, and branch-trace records turned into one sample each.
#include <gtest/gtest.h>

#include "x86/events/tests/intel_fixture.h"

namespace kern {
namespace {

// Writes records into the fake bank's debug-store buffers, raises the interrupt and compares the
// samples that take_sample appends to the shared vector taken. A test calls start first, because
// that replaces the bank and chooses the model, and then opens its events, the first of which sets
// up the buffers. After the drain the buffer index and the control registers are checked along
// with the samples. Events are released before a test ends, since TearDown expects the debug store
// to be gone.
class intel_ds_test : public intel_test {};

TEST_F(intel_ds_test, format_1_records_become_one_sample_each_for_the_precise_events_they_name) {
    start(0x1a, caps_nehalem);
    pmc_event* precise_events[3];
    for (auto*& e : precise_events) {
        e = open(raw(0xc4, 1000, precise(1)));
        ASSERT_FALSE(is_err(e));
    }
    // Together with the three precise events this fills general counters 0 to 3, so the checks
    // below can tell a precise counter from an ordinary one.
    pmc_event* plain = open(raw(0x2e, 0));
    ASSERT_FALSE(is_err(plain));
    int i0 = precise_events[0]->hw.index, i1 = precise_events[1]->hw.index, i2 = precise_events[2]->hw.index;
    int j = plain->hw.index;
    // Taken after the opens: start leaves no area behind, and the first event is what sets one up.
    ds_area* ds = bank.area();
    bank.precise_record(i0, 0x1000, 0x2000, 0x3000, pmu_bit(i0));
    bank.precise_record(-1, 0x1111, 0, 0, pmu_bit(j));  // names no precise event: skipped
    bank.precise_record(i1, 0x1100, 0x2100, 0x3100, pmu_bit(i1));
    // The first counter was used by this drain already: the record goes to the second.
    bank.precise_record(i2, 0x1200, 0x2200, 0x3200, pmu_bit(i0) | pmu_bit(i2));
    bank.precise_interrupt();
    ASSERT_EQ(bank.base.nmis, 1);
    // Four records went in and three samples come out; nothing may carry the address 0x1111.
    ASSERT_EQ(taken.size(), 3u);
    struct {
        pmc_event* event;
        u32 ip, bp, sp;
    } expected[] = {{precise_events[0], 0x1000, 0x2000, 0x3000},
                    {precise_events[1], 0x1100, 0x2100, 0x3100},
                    {precise_events[2], 0x1200, 0x2200, 0x3200}};
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(taken[k].event, expected[k].event) << k;
        EXPECT_EQ(taken[k].ip, expected[k].ip) << k;
        EXPECT_EQ(taken[k].bp, expected[k].bp) << k;
        EXPECT_EQ(taken[k].sp, expected[k].sp) << k;
        EXPECT_EQ(taken[k].period, 1000u) << k;
        EXPECT_EQ(taken[k].flags & frame_flag_exact, 0u) << "precision 1 makes no claim";
        // One record stands for one whole period, so a single drain moves the count by exactly
        // 1000.
        EXPECT_EQ(event_count_read(expected[k].event), 1000u) << k;
        // Counters are 48 bits wide and count upwards, so a period of 1000 is loaded as 2^48 -
        // 1000 and overflows after 1000 events.
        EXPECT_EQ(bank.base.counter[expected[k].event->hw.index], (1ull << 48) - 1000) << "the next period";
    }
    // The handler cleared the threshold bit, emptied the buffer and switched everything back on.
    EXPECT_EQ(bank.base.status, 0u);
    EXPECT_EQ(ds->pebs_index, ds->pebs_base);
    EXPECT_EQ(bank.base.global_control, 0x70000000full);
    // The plain counter's bit j must stay clear here, although global control above has all four
    // general counters on.
    EXPECT_EQ(bank.precise_enable, pmu_bit(i0) | pmu_bit(i1) | pmu_bit(i2));
    for (auto* e : precise_events) event_kernel_counter_release(e);
    event_kernel_counter_release(plain);
}

// The status argument is 0 in all three records, so nothing in them names a counter; the sample is
// credited to counter 0 because of the format.
TEST_F(intel_ds_test, format_0_uses_the_last_record_of_counter_0) {
    start(0x17, caps_core);
    pmc_event* e = open(raw(0x00c0, 500, precise(1)));
    ASSERT_FALSE(is_err(e));
    ASSERT_EQ(e->hw.index, 0);
    bank.precise_record(0, 0x100, 1, 2, 0);
    bank.precise_record(0, 0x200, 3, 4, 0);
    bank.precise_record(0, 0x300, 5, 6, 0);
    bank.precise_interrupt();
    // Three buffered records still make one sample, with the values of the third: 0x300, 5 and 6.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].ip, 0x300u);
    EXPECT_EQ(taken[0].bp, 5u);
    EXPECT_EQ(taken[0].sp, 6u);
    EXPECT_EQ(bank.area()->pebs_index, bank.area()->pebs_base);
    event_kernel_counter_release(e);
}

// mov %ecx,%eax; mov 0x8(%esp),%eax; call .+5; ret
constexpr u8 code_bytes[] = {0x89, 0xc8, 0x8b, 0x44, 0x24, 0x08, 0xe8, 0x00, 0x00, 0x00, 0x00, 0xc3};

// A record's address points after the sampled instruction, so the correction walks the code from
// the newest branch target until an instruction ends there. The code's instructions start at
// offsets 0, 2, 6 and 11: an address of to + 6 is reached by decoding 0 to 2 and 2 to 6, which
// gives to + 2. An address no instruction ends at stays as it was, without the exact flag.
TEST_F(intel_ds_test, precise_addresses_are_corrected_from_the_newest_branch) {
    start(0x1a, caps_nehalem);
    pmc_event* e = open(raw(0xc4, 1000, precise(2)));
    ASSERT_FALSE(is_err(e));
    // The code lies in the test's user memory.
    u8* code = user_good + 0x1000;
    // The fixture's code reader copies 16 bytes at a time, so a read at the last instruction,
    // offset 11, runs on to offset 27; the filler keeps those bytes defined.
    __builtin_memset(code, 0x90, 32);
    __builtin_memcpy(code, code_bytes, sizeof code_bytes);
    u64 to = uptr(code), from = 0x08049000;
    // The kernel-target case needs the test's code to lie below 0xc0000000, or both of its
    // addresses would be on the same side.
    ASSERT_LT(to + 4096, 0xc0000000ull);
    struct {
        const char* name;
        u64 from, to, ip;
        bool exact;
        u64 corrected;
    } cases[] = {
        {"the branch target itself: the branch was sampled", from, to, to, true, from},
        {"after the first instruction", from, to, to + 2, true, to},
        {"after the second", from, to, to + 6, true, to + 2},
        {"after the call", from, to, to + 11, true, to + 6},
        {"inside an instruction", from, to, to + 3, false, to + 3},
        {"5000 bytes past the target", from, to, to + 5000, false, to + 5000},
        {"before the target", from, to, to - 1, false, to - 1},
        {"a kernel target and a user address", from, 0xc0100000, to, false, to},
        {"no branch recorded", 0, 0, to + 2, false, to + 2},
    };
    for (const auto& c : cases) {
        taken.clear();
        // Sixteen empty branches overwrite the whole stack of this model, so no case can be
        // corrected from the branch of the case before it.
        for (int i = 0; i < 16; i++) bank.branch(0, 0);
        // A source of 0 marks the case without a branch and leaves the stack empty.
        if (c.from) bank.branch(c.from, c.to);
        bank.precise_record(e->hw.index, c.ip, 0, 0, pmu_bit(e->hw.index));
        bank.precise_interrupt();
        ASSERT_EQ(taken.size(), 1u) << c.name;
        EXPECT_EQ(taken[0].flags & frame_flag_exact, c.exact ? frame_flag_exact : 0) << c.name;
        EXPECT_EQ(taken[0].ip, u32(c.corrected)) << c.name;
    }
    event_kernel_counter_release(e);
}

TEST_F(intel_ds_test, branch_trace_records_become_samples_of_from_and_to) {
    start(0x1a, caps_nehalem);
    pmc_attributes a{};
    a.kind = pmc_kind_hardware;
    a.record_size = pmc_attr_size;
    a.selector = 4;
    a.period_or_frequency = 1;
    // Needed for the open to succeed: a branch trace that includes the kernel is refused.
    a.flags = pmc_skip_kernel;
    pmc_event* e = open(a);
    ASSERT_FALSE(is_err(e));
    ASSERT_EQ(e->hw.index, pmu_branch_trace_index);
    EXPECT_EQ(bank.debug_control & debugctl_bts_all,
              debugctl_trace_messages | debugctl_bts | debugctl_bts_interrupt | debugctl_bts_no_kernel);
    for (u64 k = 0; k < 5; k++) bank.trace_record(0x1000 + k, 0x2000 + k);
    bank.nmi();
    ASSERT_EQ(taken.size(), 5u);
    for (u32 k = 0; k < 5; k++) {
        EXPECT_EQ(taken[k].ip, 0x1000 + k);
        EXPECT_EQ(taken[k].address, 0x2000 + k);
        // The period is 1 because each trace record is itself one counted branch.
        EXPECT_EQ(taken[k].period, 1u);
    }
    EXPECT_EQ(bank.area()->bts_index, bank.area()->bts_base);
    EXPECT_EQ(e->signal_reason, 1);
    // Tracing resumes after the interrupt; records left at the release are drained too.
    EXPECT_NE(bank.debug_control & debugctl_bts, 0u);
    bank.trace_record(0x3000, 0x4000);
    event_kernel_counter_release(e);
    // The sixth sample comes from the release alone, as no interrupt was raised after the last
    // record.
    EXPECT_EQ(taken.size(), 6u);
    EXPECT_EQ(bank.debug_control & debugctl_bts_all, 0u);
}

TEST_F(intel_ds_test, a_stuck_status_ends_after_100_rounds_and_empties_the_branch_trace) {
    start(0x1a, caps_nehalem);
    pmc_event* e = open(raw(0x2e, 1000));
    ASSERT_FALSE(is_err(e));
    bank.base.stuck = true;
    // Moves the index by 24 bytes, the size of one branch record, so that the trace buffer is not
    // empty when the handler gives up.
    bank.area()->bts_index += 24;
    bank.base.count(e->hw.index, 1000);
    EXPECT_EQ(bank.base.resets, 100);
    EXPECT_EQ(bank.area()->bts_index, bank.area()->bts_base);
    // The real event's counter is switched off as well, so the release that follows meets hardware
    // that has already stopped.
    for (int i = 0; i < 4; i++) EXPECT_EQ(bank.base.select[i], 0u) << i;
    event_kernel_counter_release(e);
}

}  // namespace
}  // namespace kern
