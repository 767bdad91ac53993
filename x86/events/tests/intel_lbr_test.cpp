// The branch-record stack: read newest first across the wrap at each model's depth, in the
// packed and the flagged formats; the filter bits turned into the software filter and the
// filter-select value; branches classified by the instruction at their source; the records
// cleared when another task's events take them, and at a flush.
#include <gtest/gtest.h>

#include "core/process/task_record.h"
#include "x86/events/tests/intel_fixture.h"

namespace kern {
namespace {

// Pushes branches into the fake bank's record stack and checks what lbr_read leaves in the per-CPU
// lbr_stack. The filter given to open_branches acts in two places: as a value for the select
// register where the model has one, and as a software filter that classifies the instruction at a
// branch's source and drops unwanted kinds. Tests that need real instruction bytes place them in
// user memory through source; the others use made-up addresses. Recording needs an open event or a
// direct lbr_enable, and each enable is matched by a disable.
constexpr u64 any = 1u << 3, any_call = 1u << 4, any_return = 1u << 5, indirect_call = 1u << 6;

class intel_lbr_test : public intel_test {
protected:
    // The task's own pointer, kept so that neither the value set in SetUp nor the null one test
    // writes outlives the test.
    address_space_record* saved_space = nullptr;
    void SetUp() override {
        intel_test::SetUp();
        // Classifying user branches needs an address space to copy the code from.
        saved_space = self->active_address_space;
        // The fixture's intel_code_read copies straight from host memory and takes no address
        // space, so the pointer here serves to be non-null.
        if (!saved_space) self->active_address_space = reinterpret_cast<address_space_record*>(this);
    }
    // Restores the pointer before the base TearDown, which runs event_task_exit on the same task.
    void TearDown() override {
        self->active_address_space = saved_space;
        intel_test::TearDown();
    }
    // Opens a sampling event with a period of 1000 that asks for branch records. The result may be
    // an error pointer, so callers check it before use.
    pmc_event* open_branches(u64 filter) {
        pmc_attributes a = raw(0x2e, 1000);
        a.sample_content = sample_branches;
        a.branch_filter = filter;
        return open(a);
    }
};

TEST_F(intel_lbr_test, the_stack_reads_newest_first_across_the_wrap) {
    struct {
        const char* name;
        u8 model;
        u64 caps;
        int depth;
    } cases[] = {{"packed, depth 4", 0x17, caps_core, 4},
                 {"packed, depth 8", 0x1c, caps_core, 8},
                 {"flagged, depth 16", 0x1a, caps_nehalem, 16}};
    for (const auto& c : cases) {
        start(c.model, c.caps);
        // Any branch at both levels leaves the software filter nothing to drop, so invented
        // sources such as 0x1000 stay in the stack.
        pmc_event* e = open_branches(branch_user | branch_kernel | any);
        ASSERT_FALSE(is_err(e)) << c.name;
        // The low six bits of the capabilities hold the record format: 0x40 gives 0, the packed
        // one, and 0x143 gives 3, the flagged one.
        bool flagged = (c.caps & 0x3f) == 3;
        // Three more than fit, so the oldest three are overwritten. At depth 4 seven branches go
        // in, k = 0 to 6, and entries 0 to 3 must show k = 6, 5, 4 and 3.
        int pushed = c.depth + 3;
        for (int k = 0; k < pushed; k++) bank.branch(0x1000 + u64(k), 0x2000 + u64(k), k % 2);
        lbr_read();
        // A reference, not a copy: the second lbr_read below refills the same stack and s shows
        // the new entries.
        const lbr_stack& s = this_cpu(intel_cpu).lbr;
        ASSERT_EQ(s.count, u64(c.depth)) << c.name;
        for (int i = 0; i < c.depth; i++) {
            int k = pushed - 1 - i;
            EXPECT_EQ(s.entries[i].from, 0x1000 + u64(k)) << c.name << " entry " << i;
            EXPECT_EQ(s.entries[i].to, 0x2000 + u64(k)) << c.name << " entry " << i;
            // Odd branches were pushed as mispredicted. The packed format has no room for the
            // flag, so its entries report neither outcome.
            u64 flags = !flagged ? 0 : k % 2 ? lbr_mispredicted : lbr_predicted;
            EXPECT_EQ(s.entries[i].flags, flags) << c.name << " entry " << i;
        }
        if (flagged) {
            // The source is sign-extended from bit 62 over the flag.
            bank.branch(0x4000000000001000ull, 0x2000, true);
            lbr_read();
            // The flag takes the place of bit 63, so the address gets that bit back from bit 62.
            // With bit 62 set, 0x4000000000001000 comes out as 0xc000000000001000.
            EXPECT_EQ(s.entries[0].from, 0xc000000000001000ull);
            EXPECT_EQ(s.entries[0].flags, lbr_mispredicted);
        }
        event_kernel_counter_release(e);
    }
}

// The select value starts from 0x1ff, everything suppressed, and loses the bits of what is wanted.
// User returns want 0x122, and 0x1ff less 0x122 is 0x0dd; user alone wants 0x002, which leaves
// 0x1fd.
TEST_F(intel_lbr_test, filter_bits_give_the_software_filter_and_the_select_value) {
    start(0x2a, caps_sandybridge);
    struct {
        const char* name;
        u64 filter;
        u64 software;
        u64 select;  // the bits the register suppresses
    } cases[] = {
        {"user", branch_user, 0x1, 0x1fd},
        {"kernel", branch_kernel, 0x2, 0x1fe},
        {"any user branch", branch_user | any, 0xffd, 0x001},
        {"calls at both levels", branch_user | branch_kernel | any_call, 0xc57, 0x0e4},
        {"user returns", branch_user | any_return, 0x0a9, 0x0dd},
        {"user indirect calls", branch_user | indirect_call, 0x801, 0x1ed},
        {"hypervisor is ignored", branch_hypervisor | branch_user, 0x1, 0x1fd},
    };
    for (const auto& c : cases) {
        // A bare event is enough, because the setup works from the filter in its attributes;
        // nothing is opened or programmed here.
        pmc_event e{};
        e.attr.branch_filter = c.filter;
        u64 software = 0, select = 0;
        // Starts as the opposite of the expected result, as it does in the model 0x17 check below,
        // so a call that left it alone would be noticed.
        bool used = false;
        ASSERT_EQ(lbr_filter_setup(&e, &software, &select, &used), 0) << c.name;
        EXPECT_EQ(software, c.software) << c.name;
        EXPECT_TRUE(used) << c.name;
        EXPECT_EQ(select, c.select) << c.name;
    }
    // The register is written when recording starts.
    pmc_event* e = open_branches(branch_user | any_return);
    ASSERT_FALSE(is_err(e));
    // The same 0x0dd as in the table's user returns row, this time read from the register.
    EXPECT_EQ(bank.lbr_select, 0x0ddu);
    EXPECT_EQ(bank.debug_control & (debugctl_lbr | debugctl_freeze_lbr), debugctl_lbr | debugctl_freeze_lbr);
    event_kernel_counter_release(e);
    // Without a select register only the software filter is there.
    start(0x17, caps_core);
    pmc_event plain{};
    plain.attr.branch_filter = branch_user | any;
    u64 software = 0, select = 0;
    bool used = true;
    ASSERT_EQ(lbr_filter_setup(&plain, &software, &select, &used), 0);
    EXPECT_EQ(software, 0xffdu);
    EXPECT_FALSE(used);
}

// Code to classify lies in the test's user memory.
u8* source(int n) { return user_good + 0x1000 + 16 * n; }

// The source bytes give the kind of branch and the target gives the level: a target of 0xc0100000
// counts as kernel, 0x08048000 as user.
TEST_F(intel_lbr_test, branches_are_classified_by_their_source_instruction) {
    start(0x17, caps_core);
    constexpr u64 user_target = 0x08048000, kernel_target = 0xc0100000;
    struct {
        const char* name;
        // Shorter initialisers are padded with zeros, and all four bytes are copied, so a return
        // is stored as c3 00 00 00.
        u8 bytes[4];
        u64 to;
        u64 cls;
    } cases[] = {
        {"call", {0xe8, 0, 0, 0}, user_target, branch_class_call | branch_class_user},
        {"far call", {0x9a, 0, 0, 0}, user_target, branch_class_call | branch_class_user},
        {"call with an operand-size prefix", {0x66, 0xe8, 0, 0}, user_target, branch_class_call | branch_class_user},
        {"return", {0xc3}, user_target, branch_class_return | branch_class_user},
        {"return with a count", {0xc2, 4, 0}, user_target, branch_class_return | branch_class_user},
        {"system call", {0x0f, 0x34}, kernel_target, branch_class_syscall | branch_class_kernel},
        {"software interrupt", {0xcd, 0x80}, kernel_target, branch_class_soft_interrupt | branch_class_kernel},
        {"system return", {0x0f, 0x35}, user_target, branch_class_sysret | branch_class_user},
        {"interrupt return", {0xcf}, user_target, branch_class_interrupt_return | branch_class_user},
        {"near conditional", {0x0f, 0x84, 0, 0}, user_target, branch_class_conditional | branch_class_user},
        {"short conditional", {0x74, 0x10}, user_target, branch_class_conditional | branch_class_user},
        {"loop", {0xe2, 0xfe}, user_target, branch_class_conditional | branch_class_user},
        {"jump", {0xeb, 0x10}, user_target, branch_class_jump | branch_class_user},
        {"indirect call", {0xff, 0xd0}, user_target, branch_class_indirect_call | branch_class_user},
        {"indirect jump", {0xff, 0xe0}, user_target, branch_class_jump | branch_class_user},
        {"a fault into the kernel", {0x89, 0xc8}, kernel_target, branch_class_async | branch_class_kernel},
    };
    // Each case has a 16-byte slot of its own, and the slots used here end with source(15).
    static_assert(sizeof(cases) / sizeof(cases[0]) <= 16);
    int n = 0;
    for (const auto& c : cases) {
        u8* at = source(n++);
        __builtin_memset(at, 0x90, 16);
        __builtin_memcpy(at, c.bytes, sizeof c.bytes);
        EXPECT_EQ(branch_classify(uptr(at), c.to), c.cls) << c.name;
    }
    // Reuses the slot of the last case with the same two bytes. There the move led into the kernel
    // and counted as asynchronous; with a user target it is no branch at all.
    u8* mov = source(15);
    mov[0] = 0x89;
    mov[1] = 0xc8;
    EXPECT_EQ(branch_classify(uptr(mov), user_target), 0u) << "not a branch";
    EXPECT_EQ(branch_classify(0, user_target), 0u) << "no source";
    EXPECT_EQ(branch_classify(uptr(mov), 0), 0u) << "no target";
    // Without an address space there is no user code to look at.
    self->active_address_space = nullptr;
    // Slot 0 still holds the call that was classified at the start of the loop, so the changed
    // result comes from the missing address space.
    EXPECT_EQ(branch_classify(uptr(source(0)), user_target), 0u);
}

TEST_F(intel_lbr_test, the_software_filter_drops_the_kinds_not_asked_for) {
    start(0x17, caps_core);
    pmc_event* e = open_branches(branch_user | any_call);
    ASSERT_FALSE(is_err(e));
    u8 *call = source(0), *ret = source(1), *jump = source(2);
    call[0] = 0xe8;
    ret[0] = 0xc3;
    jump[0] = 0xeb;
    bank.branch(uptr(call), 0x08048000);
    bank.branch(uptr(ret), 0x08048100);
    bank.branch(uptr(jump), 0x08048200);
    bank.branch(uptr(call), 0xc0100000);  // kernel target: not asked for
    lbr_read();
    const lbr_stack& s = this_cpu(intel_cpu).lbr;
    // Four branches fit this model's depth of 4. The return and the jump fail on kind and the last
    // call on level, so the oldest entry is what remains, moved up to position 0.
    ASSERT_EQ(s.count, 1u);
    EXPECT_EQ(s.entries[0].from, uptr(call));
    EXPECT_EQ(s.entries[0].to, 0x08048000u);
    event_kernel_counter_release(e);
}

TEST_F(intel_lbr_test, another_tasks_events_and_the_flush_clear_the_records) {
    start(0x1a, caps_nehalem);
    pmc_event* e = open_branches(branch_user | any);
    ASSERT_FALSE(is_err(e));
    // Writes non-zero addresses into all 16 slots, so that a later clear is visible in each of
    // them.
    auto fill = [&] {
        for (int i = 0; i < 16; i++) bank.branch(0x1000 + u64(i), 0x2000 + u64(i));
    };
    // True only when source and target are zero in all 16 slots; a single leftover value makes it
    // false.
    auto cleared = [&] {
        for (int i = 0; i < 16; i++)
            if (bank.lbr_from[i] || bank.lbr_to[i]) return false;
        return true;
    };
    // Opening the event already made its context the owner, which is why the next enable finds
    // nothing to clear.
    EXPECT_EQ(this_cpu(intel_cpu).lbr_owner, e->context);
    fill();
    // An event of the same context takes the records as they are.
    pmc_event same{};
    same.context = e->context;
    lbr_enable(&same);
    EXPECT_FALSE(cleared());
    // Gives back the use taken by lbr_enable, so that in the end the open event is the one user
    // left.
    lbr_disable(&same);
    // Another task's context clears them and becomes the owner.
    pmc_context other_ctx{};
    // The context belongs to a task, which is what makes its takeover clear the records.
    other_ctx.task = self;
    pmc_event other{};
    other.context = &other_ctx;
    lbr_enable(&other);
    EXPECT_TRUE(cleared());
    EXPECT_EQ(this_cpu(intel_cpu).lbr_owner, &other_ctx);
    lbr_disable(&other);
    // The flush at a task switch clears them while they are in use, and not otherwise.
    fill();
    x86_counters_unit.flush_branch_stack();
    EXPECT_TRUE(cleared());
    // Removes the last user, so the second flush has to leave the refilled records alone.
    event_kernel_counter_release(e);
    fill();
    x86_counters_unit.flush_branch_stack();
    EXPECT_FALSE(cleared());
}

}  // namespace
}  // namespace kern
