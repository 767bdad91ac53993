// The open call: the attribute record's sizes and bits, the arguments, permission, and that a
// refusal leaves nothing behind.
#include "trace/perf/tests/pmc_fixture.h"

namespace kern {
namespace {

// Runs the open call against a table of argument and attribute combinations, then looks closer at
// single topics: short records, permission, tunables and event groups. The tests fill an attribute
// record, pass it to open, and compare the returned negative error or descriptor; on success they
// inspect the event behind the descriptor. Cases within one test share state such as open
// descriptors, the caller's identity and event_paranoia, so their order matters.
class pmc_open_test : public pmc_test {};

TEST_F(pmc_open_test, attribute_records_map_to_their_error_codes) {
    struct row {
        const char* what;
        u32 size;
        // Offset 90 lies past the 80 bytes that a size refusal reports back, yet inside a claimed
        // size of 96.
        u8 tail;  // written at offset 90 when nonzero
        u64 sample, layout, flags, filter, period;
        int pid, cpu, group;
        u32 open_flags;
        u32 kind;
        u64 selector;
        int expect;
        // 0 means the caller's field must still hold the size it passed in; a size refusal such as
        // 63 overwrites it with 80.
        u32 size_after;  // what the caller's record_size reads afterwards
    };
    const u64 pf = sw_page_faults;
    // Rows are positional, in the order of the fields above. Apart from the size rows, a refusal
    // row departs from a valid page-fault event only in what its name says, so the error has one
    // cause.
    const row rows[] = {
        {"size 0 reads as 64", 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, 0, 0},
        {"65 bytes", 65, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, 0, 65},
        {"96 with a zero tail", 96, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, 0, 96},
        {"96 with a nonzero tail", 96, 1, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, -7, 80},
        {"below 64", 63, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, -7, 80},
        {"above a page", 4097, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, -7, 80},
        {"sample bit 12", 80, 0, 1u << 12, 0, 0, 0, 0, 0, -1, -1, 0, 1, pf, -22, 80},
        {"read layout bit 4", 80, 0, 0, 16, 0, 0, 0, 0, -1, -1, 0, 1, pf, -22, 80},
        {"flag bit 21", 80, 0, 0, 0, 1u << 21, 0, 0, 0, -1, -1, 0, 1, pf, -22, 80},
        {"branch filter of privileges only", 80, 0, sample_branches, 0, 0, 3, 0, 0, -1, -1, 0, 1, pf, -22, 80},
        {"branch filter bit 7", 80, 0, sample_branches, 0, 0, 0x88, 0, 0, -1, -1, 0, 1, pf, -22, 80},
        {"branch records on software", 80, 0, sample_branches, 0, 0, 0x8, 0, 0, -1, -1, 0, 1, pf, -95, 80},
        {"inherited read values", 80, 0, sample_read_values, 0, pmc_to_children, 0, 1, 0, -1, -1, 0, 1, pf, -22, 80},
        {"frequency above the rate", 80, 0, 0, 0, pmc_by_frequency, 0, 100001, 0, -1, -1, 0, 1, pf, -22, 80},
        {"no task and no CPU", 80, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, 1, pf, -22, 80},
        {"CPU past the last", 80, 0, 0, 0, 0, 0, 0, 0, 4, -1, 0, 1, pf, -22, 80},
        {"open flag bit 3", 80, 0, 0, 0, 0, 0, 0, 0, -1, -1, 8, 1, pf, -22, 80},
        {"group flag without a CPU", 80, 0, 0, 0, 0, 0, 0, 0, -1, -1, 4, 1, pf, -22, 80},
        {"no such process", 80, 0, 0, 0, 0, 0, 0, 99999, -1, -1, 0, 1, pf, -3, 80},
        {"group descriptor not an event", 80, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 1, pf, -9, 80},
        {"software selector 9", 80, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, 9, -2, 80},
        {"no hardware unit", 80, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0, -2, 80},
        {"trace point naming no trace event", 80, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 2, 1, -22, 80},
        {"task clock", 80, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, sw_task_clock, 0, 80},
    };
    // Must be opened before the loop: the row with group 0 expects -9 because number 0 is open but
    // holds no event.
    int plain = open_at(0);  // descriptor 0: a file that is not an event
    ASSERT_EQ(plain, 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pmc_attributes* a = attr(r.kind, r.selector);
        a->record_size = r.size;
        if (r.tail) reinterpret_cast<u8*>(a)[90] = r.tail;
        a->sample_content = r.sample;
        a->read_layout = r.layout;
        a->flags = r.flags;
        a->branch_filter = r.filter;
        a->period_or_frequency = r.period;
        // Takes the number that comes next and gives it straight back. If a refused open kept its
        // descriptor, the second fd_alloc below would return a different number.
        int next = fd_alloc(0, 0);
        fd_number_release(u32(next));
        int fd = open(a, r.pid, r.cpu, r.group, r.open_flags);
        if (r.expect) {
            EXPECT_EQ(fd, r.expect);
            // Nothing was kept: the descriptor number is free again.
            int again = fd_alloc(0, 0);
            EXPECT_EQ(again, next);
            fd_number_release(u32(again));
        } else {
            EXPECT_GE(fd, 0);
            // The event's own copy is normalised, so 0 is stored as 64 while 65 stays 65. The
            // caller's record is not: it still reads 0 afterwards.
            EXPECT_EQ(event_of(fd)->attr.record_size, r.size ? r.size : 64u);
            EXPECT_EQ(close_call(fd), 0);
        }
        EXPECT_EQ(a->record_size, r.size_after ? r.size_after : r.size);
    }
}

TEST_F(pmc_open_test, short_records_copy_what_was_given_and_zero_the_rest) {
    pmc_attributes* a = attr(1, sw_page_faults);
    // The cut at 72 falls between the two fields set next: breakpoint_length_or_selector2 arrives
    // whole, branch_filter does not.
    a->record_size = 72;
    a->branch_filter = 0x7;  // past the 72 bytes: must read as 0
    a->breakpoint_length_or_selector2 = 0x1234;
    int fd = open(a);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(event_of(fd)->attr.branch_filter, 0u);
    EXPECT_EQ(event_of(fd)->attr.breakpoint_length_or_selector2, 0x1234u);
    EXPECT_EQ(open(reinterpret_cast<pmc_attributes*>(user_bad)), -14);
}

TEST_F(pmc_open_test, permission_follows_paranoia_and_capability_21) {
    pmc_attributes* a = attr(1, sw_page_faults);
    int cpu_wide = open(a, -1, 0);
    ASSERT_GE(cpu_wide, 0);
    close_call(cpu_wide);
    // The CPU-wide open above succeeded with the same arguments, so the -13 that follows comes
    // from the changed identity alone.
    become(1000, 1000, false);
    EXPECT_EQ(open(a, -1, 0), -13);  // CPU-wide at paranoia 1
    int own = open(a);               // its own task
    EXPECT_GE(own, 0);
    event_paranoia = 2;
    EXPECT_EQ(open(a), -13);  // kernel counting
    a->flags = pmc_skip_kernel;
    EXPECT_GE(open(a), 0);
    // pmc_skip_kernel is still set, so the refusal now comes from branch_kernel in the filter.
    // Getting -13, not the -95 the table expects for branch records on a software event, shows
    // that permission is checked first.
    a->sample_content = sample_branches;
    a->branch_filter = branch_kernel | 0x8;
    EXPECT_EQ(open(a), -13);
    // Writing a tunable needs capability 21.
    EXPECT_EQ(event_tunable_write(&event_paranoia, -1), -1);
    EXPECT_EQ(event_paranoia, 2);
}

TEST_F(pmc_open_test, tunables_keep_the_tick_limit_in_step_with_the_rate) {
    // Restored through event_tunable_write rather than by assignment, so that the per-tick limit
    // follows the rate back as well.
    int saved = event_max_sample_rate;
    EXPECT_EQ(event_tunable_write(&event_max_sample_rate, 250), 0);
    EXPECT_EQ(event_max_samples_per_tick, 3);
    EXPECT_EQ(event_tunable_write(&event_max_sample_rate, 0), -22);
    EXPECT_EQ(event_tunable_write(&event_max_sample_rate, saved), 0);
    EXPECT_GE(event_paranoia, 1);
}

TEST_F(pmc_open_test, groups_refuse_bad_members_and_take_software_into_hardware) {
    pmc_attributes* a = attr(pmc_kind_raw, 0);
    int leader = open(a, -1, 0);
    ASSERT_GE(leader, 0);
    pmc_attributes* m = attr(1, sw_page_faults, 2048);
    m->flags = pmc_must_run;
    EXPECT_EQ(open(m, -1, 0, leader), -22);
    m->flags = pmc_runs_alone;
    EXPECT_EQ(open(m, -1, 0, leader), -22);
    // Cleared so that the next refusal can only come from the differing context.
    m->flags = 0;
    EXPECT_EQ(open(m, 0, -1, leader), -22);  // a task event into a CPU group: another context
    int sw = open(m, -1, 0, leader);
    ASSERT_GE(sw, 0);
    EXPECT_EQ(event_of(sw)->context, event_of(leader)->context);
    // The count leaves out the leader, and 1 also shows that the three refused opens linked
    // nothing.
    EXPECT_EQ(event_of(leader)->member_count, 1);
    // A member cannot lead.
    EXPECT_EQ(open(m, -1, 0, sw), -22);
}

TEST_F(pmc_open_test, a_hardware_event_moves_a_software_group_into_its_context) {
    int sw = open(attr(1, sw_page_faults), -1, 0);
    int sw2 = open(attr(1, sw_minor_faults, 2048), -1, 0, sw);
    ASSERT_GE(sw2, 0);
    // The software event stays leader although the new member is a hardware one.
    int hw = open(attr(pmc_kind_raw, 0, 3072), -1, 0, sw);
    ASSERT_GE(hw, 0);
    // Read from the hardware event and checked against fake_unit first; otherwise equal contexts
    // could also mean that the hardware event had joined the software one.
    pmc_context* ctx = event_of(hw)->context;
    EXPECT_EQ(ctx->unit, &fake_unit);
    EXPECT_EQ(event_of(sw)->context, ctx);
    EXPECT_EQ(event_of(sw2)->context, ctx);
    // sw2 and hw are the two members; moving the group must neither lose sw2 nor count it twice.
    EXPECT_EQ(event_of(sw)->member_count, 2);
    EXPECT_FALSE(event_of(sw)->group_flags & group_software_only);
}

}  // namespace
}  // namespace kern
