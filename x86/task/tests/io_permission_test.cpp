// Port permissions and the I/O privilege level of user programs, and local descriptor tables:
// bitmap lengths and the task-state copy, ranges that wrap, levels compared unsigned; LDT
// growth, reads past the table, clearing, and segments only of privilege 3.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "sched/work/cross_call.h"
#include "sched/core/entities.h"
#include "sched/core/run_queue.h"
#include "x86/task/ioperm.h"
#include "x86/task/ldt.h"
#include "x86/entry/register_frame.h"
#include "x86/task/user_desc.h"

namespace kern {
namespace {

// Gives each test a task that is the running one of this CPU and uses the host's current thread as
// its stack, since the two calls take no task argument and act on the caller. Tests start with
// full credentials and switch to plain where a refusal for lack of privilege is wanted.
class IoPermissionTest : public fake_slab_test {
protected:
    task_record task{};
    credentials plain{};   // root's, less the raw-I/O capability
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        task.stack = current_thread();
        task.real_credentials = task.active_credentials = &initial_credentials;
        plain = initial_credentials;
        // The copy is made first and then loses one bit, so plain differs from the initial
        // credentials in that capability alone.
        plain.cap_effective.word[0] &= ~(1u << capability_sys_rawio);
        this_cpu(running_task) = &task;
        // A set bit denies its port, so all ones is the state with every port closed.
        std::memset(this_cpu(cpu_tss).io_bitmap, 0xff, io_bitmap_bytes_max);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        // The task is a plain member that nothing tears down, so the bitmap a call allocated for
        // it is freed here; a test that allocated none leaves the pointer null.
        if (task.arch.io_bitmap) object_free(task.arch.io_bitmap);
        // The flag sits in the host's thread, which outlives the fixture; left set, it would show
        // up in the next test.
        thread_flag_clear(current_thread(), tif_io_bitmap);
        current_thread()->user_address_limit = saved_limit;
        this_cpu(running_task) = nullptr;
    }
    const u8* tss() { return this_cpu(cpu_tss).io_bitmap; }
};

TEST_F(IoPermissionTest, BitmapLengthFollowsTheHighestOpenPortAndTheCopyClosesOldOnes) {
    ASSERT_EQ(port_permission_call(0x3f8, 8, 1), 0);
    EXPECT_TRUE(thread_flag_test(current_thread(), tif_io_bitmap));
    // The length counts whole 32-bit words up to the highest open port: 0x3ff / 32 is 31, so 32
    // words or 128 bytes.
    EXPECT_EQ(task.arch.io_bitmap_bytes, 128u);  // port 0x3ff lies in word 31
    EXPECT_EQ(tss()[0x3f8 / 8], 0x00);
    EXPECT_EQ(tss()[0x3f0 / 8], 0xff);
    std::vector<u8> junk(128, 0);
    // Zero bytes open ports 0 to 0x1ff in the task-state segment only, behind the task's own
    // bitmap.
    std::memcpy(this_cpu(cpu_tss).io_bitmap, junk.data(), 64);  // stale bytes the copy must cover
    ASSERT_EQ(port_permission_call(0x3f8, 8, 0), 0);
    // With no port open the length falls to one word, not to zero.
    EXPECT_EQ(task.arch.io_bitmap_bytes, 4u);
    // The copy has to span the old 128 bytes and not just the new 4: otherwise bytes 4 to 63 would
    // keep the zeros from above and byte 127 the opening of the first call.
    for (u32 i = 0; i < 128; i++) ASSERT_EQ(tss()[i], 0xff) << i;
}

TEST_F(IoPermissionTest, RangesPastTheLastPortAndHighLevelsAreRefused) {
    // The end of a range may equal 0x10000 but not pass it, even when the range is empty. In the
    // last two rows from + num wraps to 0 and to 1, so a test of the sum alone would accept them.
    struct { u32 from, num; int want; } ports[] = {
        {0xfff8, 8, 0}, {0xfff8, 9, -22}, {0x10000, 0, 0}, {0x10001, 0, -22}, {1, 0xffffffffu, -22},
        {0xffffffffu, 2, -22}};
    for (auto& c : ports) EXPECT_EQ(port_permission_call(c.from, c.num, 1), c.want) << c.from << "," << c.num;

    register_frame f = {};
    f.flags = 0x202;
    // The last two levels are negative as signed numbers and would pass a signed "greater than 3"
    // test.
    for (u32 level : {4u, 0xffffffffu, 0x80000000u}) {
        EXPECT_EQ(io_privilege_level_call(level, &f), -22) << level;
        EXPECT_EQ(f.flags, 0x202u);
    }
    EXPECT_EQ(io_privilege_level_call(3, &f), 0);
    // The level lives in bits 12 and 13 of the flags: 3 << 12 is 0x3000, added to 0x202.
    EXPECT_EQ(f.flags, 0x3202u);
    EXPECT_EQ(io_privilege_level_call(1, &f), 0);
    // The old level is cleared before the new one goes in; merely or-ing 1 into 3 would leave
    // 0x3202.
    EXPECT_EQ(f.flags, 0x1202u);
}

// Without raw I/O: opening ports or raising the level is refused, closing and lowering are not.
TEST_F(IoPermissionTest, RaisingNeedsTheRawIoCapability) {
    task.real_credentials = task.active_credentials = &plain;
    EXPECT_EQ(port_permission_call(0x70, 2, 1), -1);
    // The refusal comes before any bitmap is allocated.
    EXPECT_EQ(task.arch.io_bitmap, nullptr);
    EXPECT_EQ(port_permission_call(0x70, 2, 0), 0);
    EXPECT_EQ(task.arch.io_bitmap_bytes, 4u);
    register_frame f = {};
    // The frame starts at level 1, so 3 is a raise, 1 keeps the level and 0 lowers it; only the
    // first needs the capability.
    f.flags = 0x1202;
    EXPECT_EQ(io_privilege_level_call(3, &f), -1);
    EXPECT_EQ(f.flags, 0x1202u);
    EXPECT_EQ(io_privilege_level_call(1, &f), 0);
    EXPECT_EQ(io_privilege_level_call(0, &f), 0);
    EXPECT_EQ(f.flags, 0x202u);
    EXPECT_EQ(io_privilege_level_call(4, &f), -22);  // the range check comes first
}

// Works on a table context of its own, set up with no address space behind it. The user limit is
// lifted because the tests pass addresses of their own records and buffers as if they were user
// pointers.
class LdtTest : public fake_slab_test {
protected:
    ldt_context ldt{};
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        ldt_context_init(&ldt, nullptr);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        ldt_context_release(&ldt);
        current_thread()->user_address_limit = saved_limit;
    }
    // Fills all four fields anew on each call, so nothing carries over from the previous write.
    // Function 0x11 is the newer write form and 1 the older; size can be given wrong to test the
    // length check.
    int write(u32 entry, u32 base, u32 limit, u32 flags, int function = 0x11, u32 size = 16) {
        static user_desc_record r;
        r = {entry, base, limit, flags};
        return ldt_syscall_on(&ldt, function, uptr(&r), size);
    }
};

TEST_F(LdtTest, WritesGrowTheTableByPagesAndKeepEarlierEntries) {
    ASSERT_EQ(write(0, 0x1000, 0xfff, ud_seg_32bit), 0);
    // A page of 4096 bytes holds 512 descriptors of 8 bytes, so the count moves in steps of 512:
    // entry 0 gives 512, and entry 600 below gives 1024.
    EXPECT_EQ(ldt.ldt_entry_count, 512u);
    u64 first = ldt.ldt_table[0];
    // Bits 40 to 47 are the access byte. 0xf2 is present (0x80), privilege 3 (0x60), code or data
    // (0x10) and writable data (0x2).
    EXPECT_EQ((first >> 40) & 0xff, 0xf2u);  // present, privilege 3, data, writable
    ASSERT_EQ(write(600, 0x2000, 0xfff, ud_seg_32bit | (2u << ud_contents_shift)), 0);
    EXPECT_EQ(ldt.ldt_entry_count, 1024u);
    EXPECT_EQ(ldt.ldt_table[0], first);
    EXPECT_EQ((ldt.ldt_table[600] >> 40) & 0xff, 0xfau);  // code, privilege 3
    // 8191 is the last index a selector can name, which brings the table to its full 64 KB.
    ASSERT_EQ(write(8191, 0, 0xf, 0), 0);
    EXPECT_EQ(ldt.ldt_entry_count, 8192u);

    ldt_context copy{};
    ldt_context_init(&copy, nullptr);
    ASSERT_EQ(ldt_copy_into(&copy, &ldt), 0);
    EXPECT_EQ(copy.ldt_entry_count, 8192u);
    EXPECT_EQ(0, std::memcmp(copy.ldt_table, ldt.ldt_table, 8192 * 8));
    ldt_context_release(&copy);
}

TEST_F(LdtTest, ReadsFillPastTheTableAndEmptyRecordsClear) {
    std::vector<u8> buf(0x2000, 0xaa);
    EXPECT_EQ(ldt_syscall_on(&ldt, 0, uptr(buf.data()), 64), 0) << "no table yet";
    ASSERT_EQ(write(1, 0x1000, 0xfff, ud_seg_32bit), 0);
    // The table covers 4096 bytes, yet the call reports the whole 0x2000 asked for, the rest being
    // filled with zeros.
    EXPECT_EQ(ldt_syscall_on(&ldt, 0, uptr(buf.data()), 0x2000), 0x2000);
    for (u32 i = 512 * 8; i < 0x2000; i++) ASSERT_EQ(buf[i], 0) << i;
    // Entry 1 starts at byte 8; it must be non-zero, or the zero check above would also pass for a
    // read that copied nothing.
    EXPECT_NE(0, std::memcmp(buf.data() + 8, std::vector<u8>(8, 0).data(), 8));
    ASSERT_EQ(write(1, 0, 0, ud_empty_flags), 0);
    EXPECT_EQ(ldt.ldt_table[1], 0u);
    // The old form clears on base and limit 0 alone.
    ASSERT_EQ(write(2, 0x1000, 0xfff, ud_seg_32bit), 0);
    ASSERT_EQ(write(2, 0, 0, ud_seg_32bit, 1), 0);
    EXPECT_EQ(ldt.ldt_table[2], 0u);
    // The pattern is laid down again to show where the next read stops writing.
    std::fill(buf.begin(), buf.end(), 0xaa);
    // Function 2 yields at most 40 bytes, five zero descriptors, however much is asked for; byte
    // 40 must keep the pattern.
    EXPECT_EQ(ldt_syscall_on(&ldt, 2, uptr(buf.data()), 100), 40);
    EXPECT_EQ(buf[39], 0);
    EXPECT_EQ(buf[40], 0xaa);
}

TEST_F(LdtTest, BadRecordsAreRefusedWithoutAnyChange) {
    const u32 conforming = 3u << ud_contents_shift;
    EXPECT_EQ(write(0, 1, 1, 0, 0x11, 15), -22);
    // Valid entries end at 8191.
    EXPECT_EQ(write(8192, 1, 1, 0), -22);
    // Contents value 3 is conforming code. The old form refuses it, and the new form takes it only
    // when the segment is marked not present, as the accepted write below shows.
    EXPECT_EQ(write(0, 1, 1, conforming, 1), -22);
    EXPECT_EQ(write(0, 1, 1, conforming, 0x11), -22);
    // Each refusal came before the table was grown.
    EXPECT_EQ(ldt.ldt_entry_count, 0u);
    EXPECT_EQ(write(0, 1, 1, conforming | ud_seg_not_present, 0x11), 0);
    EXPECT_EQ(ldt_syscall_on(&ldt, 3, 0, 0), -38);
    EXPECT_EQ(ldt_syscall_on(&ldt, 0x12, 0, 0), -38);
    // With the limit back below 0xc0000000 the record's address is out of user reach, so the call
    // fails before it changes entry 0.
    current_thread()->user_address_limit = 0xbfffffff;
    EXPECT_EQ(ldt_syscall_on(&ldt, 0x11, 0xc0001000, 16), -14);
    EXPECT_EQ(ldt.ldt_table[0] >> 47 & 1, 0u) << "the not-present entry stays as written";
}


// A grow with reload on CPU 0 of a space that CPU 1 has loaded too (another of its threads runs
// there). The growing task is preempted at its first chance and moves to CPU 1, where no switch
// reloads the table (the space stays the same): CPU 1 must hold the new table all the same, as
// the old one is freed.
class LdtMoveTest : public fake_slab_test {
protected:
    u32 saved_online = 0;
    void (*saved_single)(int) = nullptr;
    void (*saved_mask)(call_cpu_mask) = nullptr;
    address_space_record space{};
    task_record sibling{};   // the thread of the space on CPU 1
    // A copy of the fair class in which one hook is replaced, so the growing task behaves normally
    // until the scheduler is about to switch.
    sched_class_ops moving_class{};
    thread_record* idle_stack = nullptr;
    thread_record* cur_stack = nullptr;
    thread_record* saved_thread = nullptr;
    task_record idle{}, cur{};

    // The fake IPIs run the receiving CPU's handler at once, as that CPU.
    static void on_cpu(int cpu, void (*handler)()) {
        int back = this_cpu_id();
        host_set_current_cpu(cpu);
        // An interrupt handler is entered with interrupts off, so the fake keeps that condition.
        irq_disable();
        handler();
        irq_enable();
        host_set_current_cpu(back);
    }
    static void fake_single(int cpu) { on_cpu(cpu, cross_call_single_handler); }
    // Runs the handlers one after another before returning, so a sender that waits for the
    // receivers finds them finished.
    static void fake_mask(call_cpu_mask mask) {
        for (int c = 0; c < max_cpus; c++)
            if (mask & (1u << c)) on_cpu(c, cross_call_many_handler);
    }
    // The scheduler, asked to switch, moves the task to CPU 1 instead.
    static void move_to_cpu_1(run_queue*, task_record* prev) {
        host_set_current_cpu(1);
        // Only the running-task pointer changes; no table is loaded here, so CPU 1 has the new one
        // only if the grow put it there.
        per_cpu(running_task, 1) = prev;
    }

    // Builds a task runnable on CPUs 0 and 1 and returns its stack, which the caller frees. The
    // thread record lies at the stack's base and must start zeroed, which aligned_alloc does not
    // do.
    static thread_record* task_make(task_record& t, const sched_class_ops* cls, int prio) {
        auto* stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(stack, 0, kernel_stack_size);
        t.stack = stack;
        stack->owner_task = &t;
        t.class_ops = cls;
        t.priority = t.static_priority = t.normal_priority = prio;
        t.fair.weight = 1024;
        list_init(&t.fair.task_link);
        list_init(&t.rt.list_link);
        t.allowed_cpus.bits = 3;
        spinlock_init(&t.inherit_lock, "t");
        return stack;
    }

    void SetUp() override {
        fake_slab_test::SetUp();
        // CPU 0's run queue: the idle task and the growing one, running.
        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        idle_stack = task_make(idle, &idle_sched_class, 140);
        cur_stack = task_make(cur, &fair_sched_class, 120);
        run_queue_init(0, &idle);
        run_queue* rq = cpu_run_queue(0);
        spinlock_raw_acquire(&rq->lock);
        task_enqueue(rq, &cur, 0);
        cur.queued = 1;
        spinlock_raw_release(&rq->lock);
        // Together with the queued and running marks this makes cur look like a task already
        // running, which a reschedule needs as its starting point.
        rq->active_task = &cur;
        cur.running_on_cpu = 1;
        this_cpu(running_task) = &cur;
        saved_thread = host_current_thread;
        host_current_thread = cur_stack;
        saved_online = cpu_online_word;
        cpu_online_word = 0x3;
        saved_single = cross_call_ipi_single;
        saved_mask = cross_call_ipi_mask;
        cross_call_ipi_single = fake_single;
        cross_call_ipi_mask = fake_mask;
        ldt_context_init(&space.ldt, &space);
        // Marks the space as loaded on both CPUs, so a reload must reach CPU 1 as well.
        space.cpu_mask = 0x3;
        cur.active_address_space = &space;
        sibling.active_address_space = &space;
        per_cpu(running_task, 1) = &sibling;
        moving_class = fair_sched_class;
        moving_class.before_switch = move_to_cpu_1;
    }
    void TearDown() override {
        // The test can end on CPU 1, so teardown first goes back to the CPU it started on.
        host_set_current_cpu(0);
        ldt_context_release(&space.ldt);
        per_cpu(running_task, 1) = nullptr;
        cross_call_ipi_single = saved_single;
        cross_call_ipi_mask = saved_mask;
        cpu_online_word = saved_online;
        host_current_thread = saved_thread;
        per_cpu(running_task, 0) = nullptr;
        // The stacks go last, once neither the current thread nor a running-task pointer refers to
        // them.
        std::free(idle_stack);
        std::free(cur_stack);
    }
    // Reassembles the table's address from the descriptor: bits 16 to 39 hold its low 24 bits and
    // bits 56 to 63 the top byte. For 0x12345678 those are 0x345678 and 0x12.
    static uptr loaded_table(int cpu) {
        u64 d = per_cpu(cpu_gdt_page, cpu).entries[gdt_ldt_entry];
        return uptr((d >> 16) & 0xffffff) | uptr(d >> 56) << 24;
    }
};

TEST_F(LdtMoveTest, TheCpuAGrowingTaskMovesToGetsTheNewTable) {
    ASSERT_EQ(ldt_grow(&space.ldt, 1, true), 0);   // both CPUs load the first table
    uptr first = uptr(space.ldt.ldt_table);
    EXPECT_EQ(loaded_table(0), first);
    EXPECT_EQ(loaded_table(1), first);
    cur.class_ops = &moving_class;
    // Set only after the first grow, so that the move happens during the second.
    thread_flag_set(cur_stack, tif_need_resched);
    // One entry more than the 512 in place, which forces a new table.
    ASSERT_EQ(ldt_grow(&space.ldt, 513, true), 0);
    // Without the move the final check would prove nothing about a task changing CPU.
    EXPECT_EQ(this_cpu_id(), 1) << "the task moved";
    cur.class_ops = &fair_sched_class;
    EXPECT_EQ(loaded_table(1), uptr(space.ldt.ldt_table)) << "CPU 1 kept the freed table";
}

}  // namespace
}  // namespace kern
