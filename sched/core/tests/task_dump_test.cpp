// The task-state dump (letters, unused stack, the filter) and the walk past lock-routine
// frames to the first caller outside them.
#include <string>

#include "base/log.h"
#include "core/process/task_list.h"
#include "base/lock_text.h"
#include "base/rwlock.h"
#include "sched/core/tick.h"
#include "sched/tests/sched_fixture.h"

namespace kern {

namespace {

// Collects log output in one string so that the task dump can be compared as text, and checks the
// state letters, the unused-stack count and the lock-text walk directly. The fixture routes the
// log here and links three tasks with different states into the global task list; teardown undoes
// both before the base fixture goes.
std::string dump_text;
void capture(const char* text, size_t len) { dump_text.append(text, len); }

class TaskDump : public SchedFixture {
protected:
    void SetUp() override {
        SchedFixture::SetUp();
        dump_text.clear();
        log_set_sink(capture);
        name(cur, "cur-task", 10, task_state_running);
        name(t[0], "sleeps-deep", 11, task_state_uninterruptible);
        name(t[1], "sleeps-light", 12, task_state_interruptible);
        // Gives the dump a parent pid to print: task 11 is expected to show 10 beside its own pid.
        t[0].task.natural_parent = &cur.task;
        rwlock_write_acquire_irq(&task_list_lock);
        for (task_record* x : {&cur.task, &t[0].task, &t[1].task}) list_add_tail(&x->all_tasks_link, &all_tasks);
        rwlock_write_release_irq(&task_list_lock);
    }
    void TearDown() override {
        rwlock_write_acquire_irq(&task_list_lock);
        // The records belong to the fixture, so they must leave the global list before it is torn
        // down.
        for (task_record* x : {&cur.task, &t[0].task, &t[1].task}) list_del_init(&x->all_tasks_link);
        rwlock_write_release_irq(&task_list_lock);
        log_set_sink(nullptr);
        SchedFixture::TearDown();
    }
    static void name(host_task& h, const char* n, s32 pid, s32 state) {
        std::snprintf(h.task.command_name, sizeof(h.task.command_name), "%s", n);
        h.task.id_number = pid;
        h.task.run_state = state;
    }
};

}  // namespace

// When several bits are set the lowest decides: 2 | 128 gives D although 128 alone gives K. Bits
// without a letter give a question mark.
TEST(TaskStateLetter, ByLowestStateBit) {
    const struct {
        s32 state;
        char letter;
    } rows[] = {{0, 'R'},   {1, 'S'},   {2, 'D'},   {4, 'T'},        {8, 't'},
                {64, 'x'},  {256, 'W'}, {2 | 128, 'D'}, {128, 'K'},  {1 << 9, '?'}, {1 << 20, '?'}};
    for (const auto& r : rows) EXPECT_EQ(task_state_letter(r.state), r.letter) << r.state;
}

TEST_F(TaskDump, UnusedStackSkipsTheEndMarker) {
    auto* words = reinterpret_cast<u32*>(reinterpret_cast<uptr>(t[0].stack) + sizeof(thread_record));
    words[0] = 0x57ac6e9d;   // the stack-end marker right after the record
    // With nothing but the marker written, the whole area above the record counts as unused, the
    // marker's own four bytes included.
    EXPECT_EQ(task_stack_free_bytes(&t[0].task), kernel_stack_size - sizeof(thread_record));
    words[700] = 1;          // the deepest the stack ever went
    EXPECT_EQ(task_stack_free_bytes(&t[0].task), 700u * 4);
    // The scan runs up from the low end and stops at the first non-zero word after the marker, so
    // this word hides the one at 700 and only the marker's 4 bytes remain.
    words[1] = 5;
    EXPECT_EQ(task_stack_free_bytes(&t[0].task), 4u);
}

TEST_F(TaskDump, FilterPicksStatesButTheHeaderAlwaysComes) {
    tasks_state_dump(task_state_uninterruptible);
    EXPECT_NE(dump_text.find("free"), std::string::npos);   // the header
    // Names are padded to 16 columns: 11 letters and 5 spaces come before the state letter.
    EXPECT_NE(dump_text.find("sleeps-deep     D"), std::string::npos) << dump_text;
    EXPECT_NE(dump_text.find("   11     10"), std::string::npos) << dump_text;   // pid, parent's pid
    EXPECT_EQ(dump_text.find("sleeps-light"), std::string::npos);
    EXPECT_EQ(dump_text.find("cur-task"), std::string::npos);
    EXPECT_EQ(dump_text.find("scheduler debug listing"), std::string::npos);

    // Without this the text of the filtered dump would still be there for the next searches to
    // find.
    dump_text.clear();
    // A zero filter selects every task, including the running one, whose state value is itself 0.
    tasks_state_dump(0);
    EXPECT_NE(dump_text.find("sleeps-light    S"), std::string::npos) << dump_text;
    EXPECT_NE(dump_text.find("cur-task        R running"), std::string::npos) << dump_text;
    // A full dump ends with the scheduler's listing: CPU 0's section and its running task.
    size_t listing = dump_text.find("scheduler debug listing");
    ASSERT_NE(listing, std::string::npos) << dump_text;
    EXPECT_NE(dump_text.find("cpu#0", listing), std::string::npos) << dump_text;
}

TEST(CallerOutsideLockText, WalksAtMostTwoFramesUp) {
    code_range saved = lock_text_range;
    static char fake_text[0x100];
    // The lock range is swapped for a plain array, so addresses inside it count as lock code
    // without any real lock routine being involved.
    lock_text_range = {fake_text, fake_text + sizeof(fake_text)};
    const uptr in_lock = reinterpret_cast<uptr>(fake_text + 0x10);
    const uptr in_lock2 = reinterpret_cast<uptr>(fake_text + 0x20);
    const uptr outside = 0x5000, outside2 = 0x6000;
    struct row {
        const char* what;
        uptr addr, up1, up2, want;
        bool broken;   // the first frame's link points down the stack
    } rows[] = {
        {"not in the locks", outside, in_lock, in_lock, outside, false},
        {"one frame up", in_lock, outside, outside2, outside, false},
        {"two frames up", in_lock, in_lock2, outside2, outside2, false},
        {"no further than two", in_lock, in_lock2, in_lock, in_lock, false},
        {"a bad link ends the walk", in_lock, outside, outside2, in_lock, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        uptr stack[32] = {};
        uptr lo = reinterpret_cast<uptr>(stack), hi = lo + sizeof(stack);
        // frame A (stack[2]) -> B (stack[8]) -> C (stack[16]) -> D (stack[24]): link, return address
        stack[2] = r.broken ? lo : reinterpret_cast<uptr>(&stack[8]);
        stack[3] = r.addr;
        stack[8] = reinterpret_cast<uptr>(&stack[16]);
        stack[9] = r.up1;
        stack[16] = reinterpret_cast<uptr>(&stack[24]);
        stack[17] = r.up2;
        // A third step up would find this outside address, so the row that expects in_lock fails
        // if the walk goes beyond two frames.
        stack[25] = outside;
        EXPECT_EQ(caller_ip_outside_lock_text_from(r.addr, &stack[2], lo, hi), r.want);
    }
    lock_text_range = saved;
}

}  // namespace kern
