// The suspend sequence against a recording platform table, recording devices and core
// devices, with the real freezer and CPU hotplug over fake take-down and start-up: the order
// of every callback, the unwinding from each failing step with the statistics it moves, the
// test levels, a wake-up event arriving after the core devices went down, and the statistics
// text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/device_power.h"
#include "base/log.h"
#include "base/wake_source.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_list.h"
#include "core/signals/signal_records.h"
#include "x86/task/thread.h"
#include "memory/host/testing/fake_node.h"
#include "platform_soc/soc_pmu.h"
#include "sched/core/run_queue.h"
#include "sched/host/host_cpus.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "services/freezer.h"
#include "services/power_notifier.h"
#include "services/sleep_statistics.h"
#include "services/suspend.h"
#include "trace/function_trace.h"

namespace kern {
namespace {

// Every fake appends to this one list in call order, so a single string comparison checks order,
// repetition and absence together.
std::vector<std::string> events;
void note(const std::string& e) { events.push_back(e); }
std::string joined() {
    // Joins the notes with single spaces and no trailing one, which is why the expected strings
    // below must match in spacing too.
    std::string s;
    for (auto& e : events) s += (s.empty() ? "" : " ") + e;
    return s;
}

// Where the fakes fail: "<who>.<step>", or empty.
std::string fail_at;
// Notes the step before deciding its result, so a failing step still shows in the trace: with
// fail_at "B.late" the trace contains B.late and the caller then gets -5. The match is on the
// whole text, so one device's step can fail while the same step of the other succeeds.
int maybe_fail(const std::string& e, int err = -5) {
    note(e);
    return e == fail_at ? err : 0;
}

// ---- platform table
int p_valid(int state) { return state == 3; }
int p_begin(int) { return maybe_fail("begin"); }
int p_prepare() { return maybe_fail("prepare"); }
int p_prepare_late() { return maybe_fail("prepare_late"); }
int p_enter(int) {
    // The trace pause is counted: a pause for good set before stays under ours.
    note("enter" + std::to_string(function_trace_paused));
    // Compares fail_at directly because the noted text carries the pause count: the event reads
    // "enter1", which would not match a plain "enter" in maybe_fail.
    return fail_at == "enter" ? -5 : 0;
}
void p_wake() { note("wake"); }
void p_finish() { note("finish"); }
void p_end() { note("end"); }
void p_recover() { note("recover"); }
// The valid operation writes no event, so no trace shows it. With suspend_again null, the expected
// traces hold at most one enter per attempt.
const sleep_platform_ops platform = {.valid = p_valid, .begin = p_begin, .prepare = p_prepare,
                                     .prepare_late = p_prepare_late, .enter = p_enter, .wake = p_wake,
                                     .finish = p_finish, .suspend_again = nullptr, .end = p_end,
                                     .recover = p_recover};

// ---- devices A and B
std::string dev_name(device_power_record* d) { return d->name; }
// The device callbacks prefix the step with the record's name, giving events such as "A.suspend".
// The resume callbacks can fail as well; only complete has no result to return.
int d_prepare(device_power_record* d) { return maybe_fail(dev_name(d) + ".prepare"); }
int d_suspend(device_power_record* d) { return maybe_fail(dev_name(d) + ".suspend"); }
int d_late(device_power_record* d) { return maybe_fail(dev_name(d) + ".late"); }
int d_noirq(device_power_record* d) { return maybe_fail(dev_name(d) + ".noirq"); }
int d_resume_noirq(device_power_record* d) { return maybe_fail(dev_name(d) + ".resume_noirq"); }
int d_resume_early(device_power_record* d) { return maybe_fail(dev_name(d) + ".resume_early"); }
int d_resume(device_power_record* d) { return maybe_fail(dev_name(d) + ".resume"); }
void d_complete(device_power_record* d) { note(dev_name(d) + ".complete"); }
// Filled by position, down steps first and then the way back up; a swapped pair would run the
// wrong callback without a type error, since seven of the eight share a signature.
const device_power_ops dev_ops = {d_prepare, d_suspend, d_late, d_noirq, d_resume_noirq, d_resume_early, d_resume,
                                  d_complete};

// ---- one core device
wake_source* late_event;   // held by the core suspend when set: an event after the last check
int c_suspend() {
    // The hold is taken before the suspend reports success, so the event is already active at the
    // first check made after the core devices are down.
    if (late_event) wakeup_hold(late_event);
    return maybe_fail("core.suspend");
}
void c_resume() { note("core.resume"); }
// A global object that each SetUp registers again, so TearDown has to unlink it; the last member
// starts as an unlinked node.
core_device_ops core_dev = {"core", c_suspend, c_resume, {}};

// ---- CPUs 1..3 through the hotplug core
int fake_down(int cpu, int) {
    note("down" + std::to_string(cpu));
    // Returns before the online bit is cleared, so the CPU that refuses stays online. With "down2"
    // failing, only CPU 1 has gone down and only up1 follows.
    if (fail_at == "down" + std::to_string(cpu)) return -16;
    // Clears just this CPU's bit: taking CPU 2 down from 0xf leaves 0xb. The real hotplug code
    // then sees the CPU as gone.
    cpu_online_word &= ~(1u << cpu);
    return 0;
}
int fake_up(int cpu) {
    note("up" + std::to_string(cpu));
    // Puts the bit back; sleep() relies on this when it expects 0xf after every attempt.
    cpu_online_word |= 1u << cpu;
    return 0;
}

// ---- the power chain
int refuse_prepare;
// Refuses only the prepare event, and only when refuse_prepare holds a positive error number: 5 is
// encoded as -5. Other events are noted and answered with notify_done, so the closing notification
// cannot fail here.
int chain(notify_block*, unsigned long event, void*) {
    note("notify" + std::to_string(event));
    return event == power_event_suspend_prepare && refuse_prepare ? notify_from_errno(-refuse_prepare) : notify_done;
}
notify_block chain_block{chain, nullptr, 0};

int sync_ok() {
    note("sync");
    return 0;
}
// Stands in for the pause of a test level, so "hold" marks in the trace where the sequence
// stopped.
void no_pause() { note("hold"); }

// Gives each test the same start: two devices, one core device, a notifier and CPUs 0..3 present,
// with fakes behind the hooks. TearDown then checks what must hold after any path, successful or
// not, so the tests need not repeat those checks.
class suspend_test : public ::testing::Test {
protected:
    // Members of the fixture, hence new for each test. TearDown must unregister them before the
    // fixture is destroyed, or the device list would keep links into freed memory.
    device_power_record a{"A", &dev_ops, {}, 0}, b{"B", &dev_ops, {}, 0};
    u32 saved_online = 0, saved_present = 0;

    void SetUp() override {
        fake_cpus_setup();
        // Starts with no tasks listed; busy_task is what links one in for the test that needs a
        // freeze to fail.
        list_init(&all_tasks);
        log_set_sink([](const char*, size_t) {});
        events.clear();
        fail_at.clear();
        refuse_prepare = 0;
        late_event = nullptr;
        // Cleared so that index 0 and the counters speak only of this test's attempts.
        sleep_statistics = {};
        sleep_test_level = 0;
        sleep_test_pause = no_pause;
        sleep_sync_run = sync_ok;
        sleep_platform_ops_ptr = &platform;
        // The order of registration fixes the order in the traces: A before B on the way down, B
        // before A on the way up.
        device_power_register(&a);
        device_power_register(&b);
        core_device_register(&core_dev);
        power_notifier_register(&chain_block);
        // Read after fake_cpus_setup, so TearDown restores the words as that call left them. Both
        // must be saved before the present word is overwritten just below.
        saved_online = cpu_online_word;
        saved_present = cpu_present_word;
        // Bits 0..3: the boot CPU plus the three that the sequence takes down.
        cpu_present_word = 0xf;
        cpu_down_core_fn = fake_down;
        cpu_up_arch_fn = fake_up;
        function_trace_paused = 0;
        soc_pmu_residency_open = 0;
    }
    void TearDown() override {
        // Every path that told the power unit the state was entered told it the state was left.
        EXPECT_EQ(soc_pmu_residency_open, 0);
        // Both devices must be fully on again even after a failure partway, whichever stage each
        // had reached.
        EXPECT_EQ(a.stage, device_power_on);
        EXPECT_EQ(b.stage, device_power_on);
        EXPECT_EQ(freeze_in_progress_count, 0);
        EXPECT_EQ(function_trace_paused, 0);
        power_notifier_unregister(&chain_block);
        // Unlinks by hand the node that SetUp put in the core device list; registering the same
        // global again while still linked would corrupt that list.
        list_del(&core_dev.link);
        device_power_unregister(&a);
        device_power_unregister(&b);
        cpu_down_core_fn = nullptr;
        cpu_up_arch_fn = nullptr;
        cpu_online_word = saved_online;
        cpu_present_word = saved_present;
        cpu_hotplug_forbidden = 0;
        sleep_platform_ops_ptr = nullptr;
        log_set_sink(nullptr);
    }
    // One attempt as CPU 0's task, CPUs 1..3 online.
    int sleep(int state = 3) {
        // Carries the result out of the lambda, which has no return value that reaches the caller.
        int r = 0;
        host_cpus_run_each(1, [&](int) {
            // Set before each attempt, so loops that call sleep() repeatedly start from the same
            // four CPUs.
            cpu_online_word = 0xf;
            r = enter_sleep_state(state);
            // Checked after refusals and failures as well as full sleeps: whatever went down has
            // to be back.
            EXPECT_EQ(cpu_online_word, 0xfu);
        });
        return r;
    }
};

// The steps nest: what goes down last comes up first, between the notify3 and notify4 brackets.
// "enter1" means that one trace pause, the sequence's own, is in force at entry. Tests also use
// this string for rows whose failure does not shorten the sequence.
const char* const full_sleep =
    "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
    "prepare_late down1 down2 down3 core.suspend enter1 core.resume up1 up2 up3 wake B.resume_noirq "
    "A.resume_noirq B.resume_early A.resume_early finish B.resume A.resume B.complete A.complete end notify4";

TEST_F(suspend_test, a_sleep_runs_every_step_down_and_back_up_in_reverse) {
    EXPECT_EQ(sleep(), 0);
    EXPECT_EQ(joined(), full_sleep);
    EXPECT_EQ(sleep_statistics.successes, 1);
    EXPECT_EQ(sleep_statistics.failures, 0);
    // A pause for good set meanwhile stays: ours is counted.
    function_trace_paused = 1;
    events.clear();
    EXPECT_EQ(sleep(), 0);
    // The test's own pause plus the sequence's makes 1 + 1 = 2 at entry, and the next check finds
    // 1 left. A flag that was set and cleared would show enter1 and end at 0.
    EXPECT_NE(joined().find("enter2"), std::string::npos);
    EXPECT_EQ(function_trace_paused, 1);
    function_trace_paused = 0;
}

// Each failing step against what the sequence still does and which statistics move.
TEST_F(suspend_test, a_failure_at_each_step_undoes_exactly_what_went_down) {
    // One failing step with everything it should leave behind. A null sequence stands for
    // full_sleep. Device and step are what the newest ring entry should hold, empty and 0 when the
    // failure belongs to no device.
    struct row {
        const char* fail;
        int result;
        const char* sequence;
        s32 sleep_statistics_record::*counter;   // null: only the failure count
        const char* device;
        s32 step;
    };
    // A failing device step is not undone for the device that failed, only for those that
    // completed it: with B.suspend failing, A.resume runs without B.resume, yet both get complete
    // since both were prepared. Platform steps differ: after a failed prepare, finish still runs,
    // and after a failed prepare_late, wake still runs. The recover call appears only when a
    // device fails in prepare or suspend.
    const row rows[] = {
        {"begin", -5, "sync notify3 begin end notify4", nullptr, "", 0},
        {"A.prepare", -5, "sync notify3 begin A.prepare recover end notify4", &sleep_statistics_record::prepare_failures,
         "A", sleep_step_prepare},
        {"B.suspend", -5,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend recover A.resume B.complete A.complete end notify4",
         &sleep_statistics_record::suspend_failures, "B", sleep_step_suspend},
        {"prepare", -5,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare finish B.resume A.resume B.complete "
         "A.complete end notify4",
         nullptr, "", 0},
        {"B.late", -5,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.resume_early finish "
         "B.resume A.resume B.complete A.complete end notify4",
         &sleep_statistics_record::late_failures, "B", sleep_step_suspend_late},
        {"B.noirq", -5,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
         "A.resume_noirq B.resume_early A.resume_early finish B.resume A.resume B.complete A.complete end notify4",
         &sleep_statistics_record::noirq_failures, "B", sleep_step_suspend_noirq},
        {"prepare_late", -5,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
         "prepare_late wake B.resume_noirq A.resume_noirq B.resume_early A.resume_early finish B.resume A.resume "
         "B.complete A.complete end notify4",
         nullptr, "", 0},
        {"down2", -16,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
         "prepare_late down1 down2 up1 wake B.resume_noirq A.resume_noirq B.resume_early A.resume_early finish "
         "B.resume A.resume B.complete A.complete end notify4",
         nullptr, "", 0},
        {"core.suspend", -5,
         "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
         "prepare_late down1 down2 down3 core.suspend up1 up2 up3 wake B.resume_noirq A.resume_noirq B.resume_early "
         "A.resume_early finish B.resume A.resume B.complete A.complete end notify4",
         nullptr, "", 0},
        {"enter", -5, nullptr, nullptr, "", 0},   // the full sequence
        // Resume failures are recorded and the resume goes on.
        {"A.resume_early", 0, nullptr, &sleep_statistics_record::early_resume_failures, "A", sleep_step_resume_early},
        {"B.resume", 0, nullptr, &sleep_statistics_record::resume_failures, "B", sleep_step_resume},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fail);
        events.clear();
        // Reset for each row, so the ring's first entry and the counters belong to this row alone.
        sleep_statistics = {};
        fail_at = r.fail;
        EXPECT_EQ(sleep(), r.result);
        EXPECT_EQ(joined(), r.sequence ? r.sequence : full_sleep);
        EXPECT_EQ(sleep_statistics.successes, r.result ? 0 : 1);
        EXPECT_EQ(sleep_statistics.failures, r.result ? 1 : 0);
        // For the two resume rows this expects 0: a device that fails on the way up moves its
        // counter and names itself in the ring, but the attempt counts as a success and no error
        // is stored.
        EXPECT_EQ(sleep_statistics.errors[0], r.result);
        EXPECT_EQ(sleep_statistics.freeze_failures, 0);
        s32 moved = 0;
        // Sums all seven step counters while checking the expected one. A sum of 1 with the named
        // counter at 1 proves that no other moved; rows with a null counter need a sum of 0. The
        // freeze counter is checked on its own above.
        for (auto c : {&sleep_statistics_record::prepare_failures, &sleep_statistics_record::suspend_failures,
                       &sleep_statistics_record::late_failures, &sleep_statistics_record::noirq_failures,
                       &sleep_statistics_record::resume_failures, &sleep_statistics_record::early_resume_failures,
                       &sleep_statistics_record::noirq_resume_failures}) {
            moved += sleep_statistics.*c;
            if (c == r.counter) {
                EXPECT_EQ(sleep_statistics.*c, 1);
            }
        }
        EXPECT_EQ(moved, r.counter ? 1 : 0);
        EXPECT_STREQ(sleep_statistics.devices[0], r.device);
        EXPECT_EQ(sleep_statistics.steps[0], r.step);
    }
}

// Each level stops at its point and unwinds from there as if the sleep had ended.
TEST_F(suspend_test, test_levels_stop_at_their_step_and_succeed) {
    // Indexed by the level itself, so entry 0 is an unused null. Higher levels stop earlier: 5
    // right after the freeze, 4 once the devices are suspended, 3 after prepare_late, 2 with the
    // other CPUs down, 1 with the core device down. None of the five reaches enter. At level 4 the
    // platform's prepare has not run, so no finish appears either.
    const char* const want[] = {
        nullptr,
        "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
        "prepare_late down1 down2 down3 core.suspend hold core.resume up1 up2 up3 wake B.resume_noirq "
        "A.resume_noirq B.resume_early A.resume_early finish B.resume A.resume B.complete A.complete end notify4",
        "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
        "prepare_late down1 down2 down3 hold up1 up2 up3 wake B.resume_noirq A.resume_noirq B.resume_early "
        "A.resume_early finish B.resume A.resume B.complete A.complete end notify4",
        "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
        "prepare_late hold wake B.resume_noirq A.resume_noirq B.resume_early A.resume_early finish B.resume "
        "A.resume B.complete A.complete end notify4",
        "sync notify3 begin A.prepare B.prepare A.suspend B.suspend hold B.resume A.resume B.complete A.complete "
        "end notify4",
        "sync notify3 hold notify4",
    };
    for (int level = 5; level >= 1; level--) {
        SCOPED_TRACE(level);
        events.clear();
        sleep_test_level = level;
        EXPECT_EQ(sleep(), 0);
        EXPECT_EQ(joined(), want[level]);
    }
    // The statistics are not cleared within the loop, so the five levels add up to five successes.
    EXPECT_EQ(sleep_statistics.successes, 5);
    EXPECT_EQ(sleep_statistics.failures, 0);
}

// An event after the saved count, arriving once the core devices are down: no entry, all
// resumed, -16.
TEST_F(suspend_test, a_wake_up_event_after_the_core_devices_went_down_gives_busy) {
    wake_source src;
    wake_source_init(&src, "late");
    u32 count = 0;
    // Read and then save arms the check: from here an event beyond the saved count must abort the
    // sleep. Both steps have to succeed, or the attempt below would run without the check.
    ASSERT_TRUE(wakeup_events_read(&count));
    ASSERT_TRUE(wakeup_events_save(count));
    late_event = &src;
    // The event comes from c_suspend, so the trace has core.suspend followed at once by
    // core.resume, with no enter between them.
    EXPECT_EQ(sleep(), -16);
    EXPECT_EQ(joined(),
              "sync notify3 begin A.prepare B.prepare A.suspend B.suspend prepare A.late B.late A.noirq B.noirq "
              "prepare_late down1 down2 down3 core.suspend core.resume up1 up2 up3 wake B.resume_noirq "
              "A.resume_noirq B.resume_early A.resume_early finish B.resume A.resume B.complete A.complete end "
              "notify4");
    EXPECT_EQ(sleep_statistics.failures, 1);
    EXPECT_EQ(sleep_statistics.errors[0], -16);
    // Drops the hold that c_suspend took, before src goes out of scope.
    wakeup_release(&src);
    // The saved count serves one attempt; a check left armed would carry over into later sleeps.
    EXPECT_EQ(wakeup_events_check_enabled, 0);
}

TEST_F(suspend_test, refusals_before_the_freeze) {
    // States outside 1..3: nothing at all, not even statistics.
    for (int state : {0, 4, -1}) EXPECT_EQ(sleep(state), -22);
    EXPECT_EQ(sleep_statistics.failures, 0);
    // Not supported, no table, no enter operation: failures without any step taken.
    EXPECT_EQ(sleep(1), -19);
    sleep_platform_ops_ptr = nullptr;
    EXPECT_EQ(sleep(), -19);
    // A copy, since the shared table is const. It is local, so the pointer has to go back to the
    // shared table before this test ends.
    sleep_platform_ops no_enter = platform;
    no_enter.enter = nullptr;
    sleep_platform_ops_ptr = &no_enter;
    EXPECT_EQ(sleep(), -1);
    // The events were not cleared between the three attempts, so this is their total: one sync and
    // nothing else.
    EXPECT_EQ(joined(), "sync");
    sleep_platform_ops_ptr = &platform;
    // Another sleep holds the mutex.
    events.clear();
    host_cpus_run_each(1, [&](int) {
        // The mutex is already held in the same run that asks for the sleep, so the attempt must
        // return at once; waiting for the mutex here would never end.
        mutex_acquire(&system_sleep_mutex);
        EXPECT_EQ(enter_sleep_state(3), -16);
        mutex_release(&system_sleep_mutex);
    });
    EXPECT_EQ(joined(), "");
    // The write-back did not finish.
    sleep_sync_run = [] { return -16; };
    EXPECT_EQ(sleep(), -16);
    // The five are -19 for the unsupported state, -19 without a table, -1 without enter, -16 for
    // the held mutex and -16 from the sync. The three out-of-range states added none.
    EXPECT_EQ(sleep_statistics.failures, 5);
    EXPECT_EQ(sleep_statistics.errors[0], -16);   // the newest two: -16, -16
    EXPECT_EQ(sleep_statistics.errors[1], -16);
    EXPECT_EQ(sleep_statistics.freeze_failures, 0);
}

TEST_F(suspend_test, a_refused_prepare_still_hears_the_end_and_counts_no_freeze) {
    // A positive number: chain negates and encodes it, and the attempt hands -5 back.
    refuse_prepare = 5;
    EXPECT_EQ(sleep(), -5);
    EXPECT_EQ(joined(), "sync notify3 notify4");
    EXPECT_EQ(sleep_statistics.freeze_failures, 0);
    EXPECT_EQ(sleep_statistics.failures, 1);
}

// A user task that never reaches its freezing check.
struct busy_task {
    // Builds by hand just enough of a task for the freezer to find it and try to freeze it. It
    // never runs, so it cannot freeze itself. The object links itself into all_tasks and must not
    // be copied or outlive its place there.
    task_record t{};
    signal_handler_table handlers{};
    // Aligned to its own size, with the thread record at the lowest address, so that masking any
    // address within the stack leads to the record. The size is a multiple of the alignment, as
    // aligned_alloc requires.
    thread_record* stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    busy_task() {
        // aligned_alloc leaves the memory undefined, and flags read from the thread record must
        // start as zero.
        std::memset(stack, 0, kernel_stack_size);
        t.stack = stack;
        stack->owner_task = &t;
        t.run_state = task_state_running;
        t.class_ops = &fair_sched_class;
        t.allowed_cpus.bits = 1;
        // Makes both queue nodes point at themselves, so the task counts as being on no run queue.
        list_init(&t.fair.task_link);
        list_init(&t.rt.list_link);
        // Copies at most one byte less than the field; the zeroed record supplies the terminator.
        std::strncpy(t.command_name, "busy", task_name_size - 1);
        spinlock_init(&t.inherit_lock, "busy");
        spinlock_init(&t.task_pointer_lock, "busy");
        spinlock_init(&handlers.lock, "busy");
        t.handler_table = &handlers;
        // Last, once the locks, stack and handler table are set up: from here a walk of the task
        // list can reach this record.
        list_add_tail(&t.all_tasks_link, &all_tasks);
    }
    ~busy_task() {
        // Unlinked before the stack is freed, so no walk finds a task whose stack is gone.
        list_del_init(&t.all_tasks_link);
        std::free(stack);
    }
};

TEST_F(suspend_test, a_failed_freeze_counts_in_the_freeze_counter_and_step_ring) {
    busy_task busy;
    wake_source src;
    wake_source_init(&src, "busy");
    // With the busy task unfrozen, the held source makes the freezer give up with -16. No platform
    // or device step follows, but the chain still hears notify4.
    wakeup_hold(&src);   // the freezer aborts on an active source
    EXPECT_EQ(sleep(), -16);
    wakeup_release(&src);
    EXPECT_EQ(joined(), "sync notify3 notify4");
    EXPECT_EQ(sleep_statistics.freeze_failures, 1);
    EXPECT_EQ(sleep_statistics.steps[0], sleep_step_freeze);
    EXPECT_EQ(sleep_statistics.errors[0], -16);
}

TEST_F(suspend_test, the_statistics_text_shows_the_newest_failure_first_and_keeps_two) {
    // Three failures into a ring of two: A.prepare is pushed out, leaving A's late suspend and B's
    // suspend. Its counter stays at 1 all the same, so the text shows three failures but lists
    // two.
    for (const char* f : {"A.prepare", "B.suspend", "A.late"}) {
        fail_at = f;
        EXPECT_EQ(sleep(), -5);
    }
    fail_at.clear();
    // A success moves its own counter and must leave the failure ring alone, as the text below
    // confirms.
    EXPECT_EQ(sleep(), 0);
    char page[4096];
    const long n = sleep_statistics_show(page);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, 4096);
    EXPECT_EQ(std::string(page, size_t(n)),
              "successes: 1\nfailures: 3\nfreezing failures: 0\nprepare failures: 1\nsuspend failures: 1\n"
              "late suspend failures: 1\nsuspend without interrupts failures: 0\nresume failures: 0\n"
              "early resume failures: 0\nresume without interrupts failures: 0\n"
              "last failures, newest first:\n  devices: A, B\n  errors: -5, -5\n  steps: late suspend, suspend\n");
    // A step code outside 1..8 prints an empty name.
    sleep_statistics.steps[0] = sleep_statistics.steps[1] = 9;
    EXPECT_NE(std::string(page, size_t(sleep_statistics_show(page))).find("  steps: , \n"),
              std::string::npos);
}

}  // namespace
}  // namespace kern
