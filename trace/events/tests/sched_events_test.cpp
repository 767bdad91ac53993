// The scheduler's event classes: each fired with known tasks (size, words at their offsets,
// the printed line), the switch's previous state as letters, the format file as a reader
// sees it, and command-name recording counted by the events that started it.
#include <functional>
#include <memory>

#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "sched/core/sched_trace.h"
#include "trace/events/tests/event_fixture.h"
#include "trace/latency/latency.h"
#include "vfs/exec/exec.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

// Fires the scheduler's trace points on hand-built tasks and checks what reaches the trace buffer,
// both as raw bytes and as printed lines. One list of names drives the descriptor declarations,
// the trace points handed to the fixture and the events it installs, so these three cannot drift
// apart. A test enables events by name, fires them, turns them off and only then reads. Reading
// with records() uses the records up, so a test that also wants the text from listing() fires
// everything a second time. The option word and the count of recording users are global, so
// teardown restores the first and checks the second.
#define KERN_SCHED_EVENTS(X)                                                                                    \
    X(sched_switch) X(sched_wake) X(sched_wake_new) X(sched_migrate) X(sched_process_free) X(sched_process_exit) \
    X(sched_wait_task) X(sched_process_wait) X(sched_process_fork) X(sched_process_exec) X(sched_stat_wait)      \
    X(sched_stat_sleep) X(sched_stat_iowait) X(sched_stat_blocked) X(sched_stat_runtime) X(sched_pi_setprio)    \
    X(sched_kthread_stop) X(sched_kthread_stop_ret)
// The declarations stand directly in kern, ahead of the unnamed namespace below; inside that one
// they would name different objects from the descriptors defined with the events.
#define KERN_DECLARE(name) extern trace_event_desc trace_event_##name;
KERN_SCHED_EVENTS(KERN_DECLARE)
#undef KERN_DECLARE

namespace event_testing {
namespace {

class sched_events_test : public event_test {
protected:
    // Both vectors hold pointers rather than the records themselves, so the addresses given out by
    // make() stay good when a vector grows, until the fixture is destroyed.
    std::vector<std::unique_ptr<task_record>> tasks;
    std::vector<std::unique_ptr<thread_record>> threads;
    // The whole option word as it was before the test, because the recording test changes a bit of
    // it.
    u32 saved_options = 0;

    void SetUp() override {
        event_test::SetUp();
        saved_options = trace_option_word;
#define KERN_POINT(name) &tracepoint_##name,
        // Each expansion ends in a comma, which a braced list allows after its last element, so
        // the name list needs no special last entry.
        points_set({KERN_SCHED_EVENTS(KERN_POINT)});
#undef KERN_POINT
#define KERN_INSTALL(name) install_listed(&trace_event_##name);
        KERN_SCHED_EVENTS(KERN_INSTALL)
#undef KERN_INSTALL
    }
    // The base teardown runs first and the user count is read last, so a test passes only if no
    // event still counts as a recording user by then.
    void TearDown() override {
        event_test::TearDown();
        trace_option_word = saved_options;
        ASSERT_EQ(sched_probe_users, 0) << "every event that started command-name recording stopped it";
    }
    // Builds a task together with the thread record its stack pointer leads to. The CPU lives in
    // the thread record, not in the task, which is where the CPU numbers expected in the wake and
    // migrate rows come from.
    task_record* make(const char* name, s32 pid, s32 prio, u32 cpu, s32 state = 0) {
        auto t = std::make_unique<task_record>();
        auto th = std::make_unique<thread_record>();
        th->cpu_number = cpu;
        // The raw pointer is taken before the unique_ptr is moved into the vector; the move
        // changes the owner but not the address.
        t->stack = th.get();
        t->id_number = pid;
        t->priority = prio;
        t->run_state = state;
        // Copies at most one byte less than the field, so the last byte keeps the zero it was
        // created with and the name stays terminated.
        strncpy(t->command_name, name, sizeof t->command_name - 1);
        threads.push_back(std::move(th));
        tasks.push_back(std::move(t));
        return tasks.back().get();
    }
    // The one record `fire` leaves with only `event` enabled.
    std::string record_of(const char* event, const std::function<void()>& fire) {
        // Only the event name is given, so the match does not depend on a group; the calls that
        // pass "sched" in the second place switch the whole group instead.
        EXPECT_EQ(events_set_clear_by_name(nullptr, nullptr, event, 1), 0);
        fire();
        events_set_clear_by_name(nullptr, nullptr, event, 0);
        auto recs = records();
        EXPECT_EQ(recs.size(), 1u) << event;
        // With no record the result is an empty string, which fails the caller's size check before
        // any offset is read from it.
        return recs.empty() ? std::string() : recs[0];
    }
    // Reads an event's format file through its own file operations, without a mounted file system:
    // the inode carries the descriptor as private data, and open, read and release are called in
    // the order a reader would cause.
    std::string format_of(trace_event_desc* d) {
        inode_record inode{};
        inode.private_data = d;
        open_file file{};
        file.inode = &inode;
        if (event_format_fops.open(&inode, &file)) return "open failed";
        std::string out;
        char buf[4096];
        s64 pos = 0;
        // The position carries over between reads, so text longer than the 4096-byte buffer is
        // collected in pieces. Zero ends the loop as end of file, and a negative result ends it
        // too, leaving the text short.
        for (;;) {
            long n = event_format_fops.read(&file, buf, sizeof buf, &pos);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        event_format_fops.release(&inode, &file);
        return out;
    }
};

struct row {
    const char* event;
    std::function<void()> fire;
    // The size before rounding up to whole words, so it can be odd: the exec row gives 25 + 12 =
    // 37, and its record is 40 bytes long.
    u32 size;
    std::vector<std::pair<u32, u32>> words;   // offset, 32-bit value there
    std::vector<std::pair<u32, const char*>> names;   // offset of a 16-byte command name, the name
    std::string text;
};

TEST_F(sched_events_test, every_class_records_its_layout_and_prints_its_line) {
    // The two tasks differ in pid, priority and CPU, so a value taken from the wrong task shows
    // up. The interruptible state of the first is what the switch row expects as word 1 and letter
    // S.
    task_record* a = make("alpha", 101, 120, 2, task_state_interruptible);
    task_record* b = make("beta-task", 202, 98, 3);
    static process_id_record id{};
    id.numbers[0].number = 303;
    exec_request request{};
    request.file_name = "/bin/busybox";
    // 64-bit values are checked as two words, low half first: 5000000000 is 1 * 4294967296 +
    // 705032704, so offset 32 holds 705032704 and offset 36 holds 1. In the exec row the location
    // word packs offset 24 in its low half and length 13, the 12 characters and their terminator,
    // in its high half.
    std::vector<row> rows = {
        {"sched_switch", [&] { tracepoint_fire(tracepoint_sched_switch, a, b); }, 64,
         {{28, 101}, {32, 120}, {36, 1}, {56, 202}, {60, 98}}, {{12, "alpha"}, {40, "beta-task"}},
         "sched_switch: prev_comm=alpha prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=beta-task next_pid=202 "
         "next_prio=98"},
        {"sched_wake", [&] { tracepoint_fire(tracepoint_sched_wake, b, 1); }, 44,
         {{28, 202}, {32, 98}, {36, 1}, {40, 3}}, {{12, "beta-task"}},
         "sched_wake: comm=beta-task pid=202 prio=98 success=1 target_cpu=3"},
        {"sched_wake_new", [&] { tracepoint_fire(tracepoint_sched_wake_new, a, 1); }, 44, {{28, 101}, {40, 2}},
         {{12, "alpha"}}, "sched_wake_new: comm=alpha pid=101 prio=120 success=1 target_cpu=2"},
        {"sched_migrate", [&] { tracepoint_fire(tracepoint_sched_migrate, a, 0); }, 44,
         {{28, 101}, {32, 120}, {36, 2}, {40, 0}}, {{12, "alpha"}},
         "sched_migrate: comm=alpha pid=101 prio=120 orig_cpu=2 dest_cpu=0"},
        {"sched_process_free", [&] { tracepoint_fire(tracepoint_sched_process_free, b); }, 36, {{28, 202}, {32, 98}},
         {{12, "beta-task"}}, "sched_process_free: comm=beta-task pid=202 prio=98"},
        {"sched_process_exit", [&] { tracepoint_fire(tracepoint_sched_process_exit, a); }, 36, {{28, 101}},
         {{12, "alpha"}}, "sched_process_exit: comm=alpha pid=101 prio=120"},
        {"sched_wait_task", [&] { tracepoint_fire(tracepoint_sched_wait_task, b); }, 36, {{28, 202}},
         {{12, "beta-task"}}, "sched_wait_task: comm=beta-task pid=202 prio=98"},
        // The caller (the fixture's running task, pid 42) waiting for 303.
        {"sched_process_wait", [&] { tracepoint_fire(tracepoint_sched_process_wait, &id); }, 36,
         {{28, 303}, {32, u32(task.priority)}}, {}, "sched_process_wait: comm= pid=303 prio=0"},
        {"sched_process_fork", [&] { tracepoint_fire(tracepoint_sched_process_fork, a, b); }, 52,
         {{28, 101}, {48, 202}}, {{12, "alpha"}, {32, "beta-task"}},
         "sched_process_fork: parent_comm=alpha parent_pid=101 child_comm=beta-task child_pid=202"},
        // 25 + the name's length; the location word points just past the fixed part.
        {"sched_process_exec", [&] { tracepoint_fire(tracepoint_sched_process_exec, a, s32(7), &request); }, 25 + 12,
         {{12, 24 | (13u << 16)}, {16, 101}, {20, 7}}, {{24, "/bin/busybox"}},
         "sched_process_exec: filename=/bin/busybox pid=101 old_pid=7"},
        {"sched_stat_wait", [&] { tracepoint_fire(tracepoint_sched_stat_wait, a, u64(5000000000ull)); }, 40,
         {{28, 101}, {32, u32(5000000000ull)}, {36, 1}}, {{12, "alpha"}},
         "sched_stat_wait: comm=alpha pid=101 delay=5000000000"},
        {"sched_stat_sleep", [&] { tracepoint_fire(tracepoint_sched_stat_sleep, b, u64(12)); }, 40, {{32, 12}, {36, 0}},
         {}, "sched_stat_sleep: comm=beta-task pid=202 delay=12"},
        {"sched_stat_iowait", [&] { tracepoint_fire(tracepoint_sched_stat_iowait, b, u64(13)); }, 40, {{32, 13}}, {},
         "sched_stat_iowait: comm=beta-task pid=202 delay=13"},
        {"sched_stat_blocked", [&] { tracepoint_fire(tracepoint_sched_stat_blocked, b, u64(14)); }, 40, {{32, 14}},
         {}, "sched_stat_blocked: comm=beta-task pid=202 delay=14"},
        {"sched_stat_runtime",
         [&] { tracepoint_fire(tracepoint_sched_stat_runtime, a, u64(300), u64(1ull << 33)); }, 48,
         {{32, 300}, {36, 0}, {40, 0}, {44, 2}}, {{12, "alpha"}},
         "sched_stat_runtime: comm=alpha pid=101 runtime=300 vruntime=8589934592"},
        {"sched_pi_setprio", [&] { tracepoint_fire(tracepoint_sched_pi_setprio, a, 10); }, 40,
         {{28, 101}, {32, 120}, {36, 10}}, {{12, "alpha"}}, "sched_pi_setprio: comm=alpha pid=101 oldprio=120 newprio=10"},
        {"sched_kthread_stop", [&] { tracepoint_fire(tracepoint_sched_kthread_stop, b); }, 32, {{28, 202}},
         {{12, "beta-task"}}, "sched_kthread_stop: comm=beta-task pid=202"},
        {"sched_kthread_stop_ret", [&] { tracepoint_fire(tracepoint_sched_kthread_stop_ret, -4); }, 16,
         {{12, u32(-4)}}, {}, "sched_kthread_stop_ret: ret=-4"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.event);
        std::string rec = record_of(r.event, r.fire);
        // An assertion that stops the test, because the offsets checked next are only valid in a
        // record of the full size.
        ASSERT_EQ(rec.size(), (r.size + 3) & ~3u);   // the ring keeps whole words
        for (auto [offset, value] : r.words) EXPECT_EQ(at<u32>(rec, offset), value) << offset;
        for (auto [offset, name] : r.names) {
            // The expected name is padded with zeros and all 16 bytes are compared, so stale bytes
            // after a short name fail too. For the exec row this covers 24 to 40, including the
            // three padding bytes after the 37 used.
            char want[16] = {};
            strncpy(want, name, 15);
            EXPECT_EQ(memcmp(rec.data() + offset, want, 16), 0) << offset;
        }
    }
    // The first pass used up its records, so each event fires again for the text. Events stay
    // enabled as the loop goes on, and one call for the group turns them all off before the
    // listing is read.
    for (const row& r : rows) {
        events_set_clear_by_name(nullptr, nullptr, r.event, 1);
        r.fire();
    }
    events_set_clear_by_name(nullptr, "sched", nullptr, 0);
    std::string text = listing();
    size_t from = 0;
    for (const row& r : rows) {
        // Searching from the previous match makes the lines appear in row order, and the added
        // newline rejects a line with extra text at its end. A missing line leaves the start where
        // it was, so later rows are still checked.
        size_t found = text.find(r.text + "\n", from);
        EXPECT_NE(found, std::string::npos) << r.text << "\n" << text;
        if (found != std::string::npos) from = found;
    }
}

TEST_F(sched_events_test, switch_prints_the_previous_state_from_its_letter_table) {
    // Pairs a task's state with the word stored at offset 36 and the letters printed for it. A
    // preempted task stores 0x200 alone, without its interruptible bit: masked with 511 that
    // leaves 0, printed as R, and the plus sign stands for the bit above the mask.
    struct state_row {
        s32 run_state;
        bool preempted;
        u32 word;
        const char* letters;
    } rows[] = {
        {task_state_running, false, 0, "R"},
        {task_state_interruptible, false, 1, "S"},
        {task_state_uninterruptible, false, 2, "D"},
        {task_state_uninterruptible | task_state_wakekill, false, 0x82, "D|K"},
        {task_state_stopped | task_state_traced, false, 0xc, "T|t"},
        {task_state_dead, false, 64, "x"},
        {task_state_interruptible, true, 0x200, "R+"},   // preempted: running whatever its state says
    };
    task_record* next = make("next", 2, 120, 0);
    for (const state_row& r : rows) {
        task_record* prev = make("prev", 1, 120, 0, r.run_state);
        // Preemption is read from the nesting count in the thread record, so the mark goes there
        // and the run state stays as the row gives it.
        if (r.preempted) prev->stack->nesting_count = preempt_active;
        // Enabling again on each round must not attach the event twice; the count below expects
        // exactly one record per row.
        events_set_clear_by_name(nullptr, nullptr, "sched_switch", 1);
        tracepoint_fire(tracepoint_sched_switch, prev, next);
    }
    events_set_clear_by_name(nullptr, nullptr, "sched_switch", 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), std::size(rows));
    for (size_t i = 0; i < recs.size(); i++) EXPECT_EQ(at<u32>(recs[i], 36), rows[i].word) << rows[i].letters;
    // The same switches again, since records() has already taken the first set and listing() needs
    // its own.
    for (const state_row& r : rows) {
        task_record* prev = make("prev", 1, 120, 0, r.run_state);
        if (r.preempted) prev->stack->nesting_count = preempt_active;
        events_set_clear_by_name(nullptr, nullptr, "sched_switch", 1);
        tracepoint_fire(tracepoint_sched_switch, prev, next);
    }
    events_set_clear_by_name(nullptr, nullptr, "sched_switch", 0);
    std::string text = listing();
    size_t from = 0;
    for (const state_row& r : rows) {
        // Including the arrow after the letters fixes where the state ends, so a row expecting D
        // cannot be satisfied by a line showing D|K.
        std::string want = std::string("prev_state=") + r.letters + " ==> next_comm=next";
        size_t found = text.find(want, from);
        EXPECT_NE(found, std::string::npos) << want << "\n" << text;
        // Moves past this match so that the next row has to find a later line.
        if (found != std::string::npos) from = found + 1;
    }
}

TEST_F(sched_events_test, format_files_describe_the_records) {
    std::string sw = format_of(&trace_event_sched_switch);
    size_t blank = sw.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << sw;
    // The blank line divides the common fields from the event's own. The cut stops at the newline
    // just before "print fmt:", which keeps the last field's own line end. The offsets run on
    // without gaps, from 12 to 60 + 4 = 64, the record size in the table above.
    EXPECT_EQ(sw.substr(blank + 2, sw.find("\nprint fmt:") - blank - 2),
              "\tfield:char prev_comm[16];\toffset:12;\tsize:16;\tsigned:0;\n"
              "\tfield:pid_t prev_pid;\toffset:28;\tsize:4;\tsigned:1;\n"
              "\tfield:int prev_prio;\toffset:32;\tsize:4;\tsigned:1;\n"
              "\tfield:long prev_state;\toffset:36;\tsize:4;\tsigned:1;\n"
              "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
              "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
              "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n");
    EXPECT_NE(sw.find("print fmt: \"prev_comm=%s prev_pid=%d"), std::string::npos) << sw;
    EXPECT_NE(sw.find("print_flags(REC->prev_state & 511, \"|\", { 1, \"S\" }, { 2, \"D\" }"), std::string::npos);

    std::string ex = format_of(&trace_event_sched_process_exec);
    // The file name's field is only the 4-byte location word; the fixed fields end at 20 + 4 = 24,
    // where the characters themselves begin.
    EXPECT_NE(ex.find("\tfield:__data_loc char[] filename;\toffset:12;\tsize:4;\tsigned:0;\n"
                      "\tfield:pid_t pid;\toffset:16;\tsize:4;\tsigned:1;\n"
                      "\tfield:pid_t old_pid;\toffset:20;\tsize:4;\tsigned:1;\n"),
              std::string::npos)
        << ex;
    std::string rt = format_of(&trace_event_sched_stat_runtime);
    EXPECT_NE(rt.find("\tfield:u64 runtime;\toffset:32;\tsize:8;\tsigned:0;\n"
                      "\tfield:u64 vruntime;\toffset:40;\tsize:8;\tsigned:0;\n"),
              std::string::npos)
        << rt;
}

TEST_F(sched_events_test, enabled_events_count_as_command_name_recording_users) {
    // Sets the bit directly, before any event is on, so that each enable below finds the option
    // already set and adds a user.
    trace_option_word |= trace_opt_record_cmd;
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "sched_wake", 1), 0);
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "sched_migrate", 1), 0);
    EXPECT_EQ(sched_probe_users, 2);
    EXPECT_TRUE(trace_event_sched_wake.flags & trace_event_flag_recording_names);

    // The option off: every enabled event stops once; on again: each starts once more.
    ASSERT_EQ(trace_option_set(trace_opt_record_cmd, 0), 0);
    EXPECT_EQ(sched_probe_users, 0);
    EXPECT_FALSE(trace_event_sched_migrate.flags & trace_event_flag_recording_names);
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "sched_switch", 1), 0);
    EXPECT_EQ(sched_probe_users, 0) << "enabled while the option is off: no user";
    ASSERT_EQ(trace_option_set(trace_opt_record_cmd, 1), 0);
    // The three are wake and migrate, started again, and switch, which was enabled while the
    // option was off and starts recording only now.
    EXPECT_EQ(sched_probe_users, 3);
    events_command_recording_set(true);
    EXPECT_EQ(sched_probe_users, 3) << "an event already counted is not counted twice";

    events_set_clear_by_name(nullptr, nullptr, "sched_wake", 0);
    EXPECT_EQ(sched_probe_users, 2);
    // Turning off the group releases the last two users, migrate and switch, which the check in
    // teardown depends on.
    events_set_clear_by_name(nullptr, "sched", nullptr, 0);
    EXPECT_EQ(sched_probe_users, 0);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
