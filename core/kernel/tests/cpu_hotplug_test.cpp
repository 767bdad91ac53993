// The CPU chain's verdicts, the power-management switch, the online references with their
// writer, the take-down of the secondary CPUs in order, the driving CPU taking over what a
// dead CPU left queued, and a take-down whose CPU reports its death late.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/host/testing/cpu_area.h"
#include "base/hw.h"
#include "base/percpu.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/timers/precise_timer.h"
#include "x86/cpu/cpu_teardown.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"
#include "sched/waits/notifier.h"
#include "sched/tests/sched_fixture.h"

namespace kern {
namespace {

std::vector<int> called;
int refuse_16(notify_block*, unsigned long, void*) {
    called.push_back(1);
    return notify_from_errno(-16);
}
int stop_ok(notify_block*, unsigned long, void*) {
    called.push_back(2);
    return notify_stop;
}
int plain_ok(notify_block*, unsigned long, void*) {
    called.push_back(3);
    return notify_ok;
}

class CpuHotplug : public SchedFixture {
protected:
    u32 saved_online = 0;
    void SetUp() override {
        SchedFixture::SetUp();
        saved_online = cpu_online_word;
        called.clear();
    }
    void TearDown() override {
        cpu_online_word = saved_online;
        cpu_down_core_fn = nullptr;
        cpu_hotplug_forbidden = 0;
        SchedFixture::TearDown();
    }
};

TEST_F(CpuHotplug, ChainVerdictsBecomeErrors) {
    struct {
        int (*first)(notify_block*, unsigned long, void*);
        int want;
        std::vector<int> ran;
    } cases[] = {
        {refuse_16, -16, {1}},     // a packed refusal ends the walk with its error
        {stop_ok, 0, {2}},         // the stop bit with an OK verdict is no error
        {plain_ok, 0, {3, 3}},
    };
    for (auto& c : cases) {
        called.clear();
        notify_block a{c.first, nullptr, 10}, b{plain_ok, nullptr, 0};
        cpu_notifier_add(&a);
        cpu_notifier_add(&b);
        EXPECT_EQ(cpu_notify_plain(cpu_event_prepare_down, reinterpret_cast<void*>(uptr(2))), c.want);
        EXPECT_EQ(called, c.ran);
        int count = -1;
        called.clear();
        EXPECT_EQ(cpu_notify_counted(cpu_event_dead, nullptr, 1, &count), c.want == -16 ? -16 : 0);
        EXPECT_EQ(count, 1);
        cpu_notifier_remove(&a);
        cpu_notifier_remove(&b);
    }
}

TEST_F(CpuHotplug, PowerEventsForbidAndAllow) {
    struct { unsigned long event; int verdict; u32 forbidden; } steps[] = {
        {1, 1, 1}, {2, 1, 0}, {3, 1, 1}, {5, 0, 1}, {4, 1, 0}, {5, 0, 0},
    };
    for (auto& s : steps) {
        EXPECT_EQ(cpu_hotplug_pm_event(nullptr, s.event, nullptr), s.verdict) << s.event;
        EXPECT_EQ(cpu_hotplug_forbidden, s.forbidden) << s.event;
    }
}

TEST_F(CpuHotplug, ReadersNestAndTheWriterIgnoresItsOwn) {
    u32 before = cpu_hotplug_ref_read().count;
    cpus_hold_online();
    cpus_hold_online();
    EXPECT_EQ(cpu_hotplug_ref_read().count, before + 2);
    cpus_release_online();
    cpus_release_online();
    EXPECT_EQ(cpu_hotplug_ref_read().count, before);
    // No reader: the writer goes on at once, and the callbacks it runs may take references.
    cpu_hotplug_exclusive_begin();
    EXPECT_EQ(cpu_hotplug_ref_read().writer, &cur.task);
    cpus_hold_online();
    EXPECT_EQ(cpu_hotplug_ref_read().count, before);
    cpus_release_online();
    cpu_hotplug_exclusive_end();
    EXPECT_EQ(cpu_hotplug_ref_read().writer, nullptr);
    cpus_hold_online();   // the mutex was given back
    cpus_release_online();
}

std::vector<int> downs;
int refuse_at = -1;
int fake_down(int cpu, int frozen) {
    EXPECT_EQ(frozen, 1);
    downs.push_back(cpu);
    if (cpu == refuse_at) return -16;
    cpu_online_word &= ~(1u << cpu);
    return 0;
}

TEST_F(CpuHotplug, SecondaryCpusGoDownInOrder) {
    cpu_down_core_fn = fake_down;
    struct { int refuse; int want; std::vector<int> order; u32 frozen, online, forbidden; } cases[] = {
        {-1, 0, {1, 2, 3}, 0xe, 0x1, 1},
        {2, -16, {1, 2}, 0x2, 0xd, 0},   // those already down stay down
    };
    for (auto& c : cases) {
        downs.clear();
        refuse_at = c.refuse;
        cpu_online_word = 0xf;
        cpu_hotplug_forbidden = 0;
        EXPECT_EQ(secondary_cpus_take_down(), c.want);
        EXPECT_EQ(downs, c.order);
        EXPECT_EQ(frozen_cpus_mask, c.frozen);
        EXPECT_EQ(cpu_online_word, c.online);
        EXPECT_EQ(cpu_hotplug_forbidden, c.forbidden);
    }
    cpu_down_core_fn = nullptr;
    cpu_online_word = 0x3;
    EXPECT_EQ(secondary_cpus_take_down(), -16);   // nobody can take a CPU down
}

TEST_F(CpuHotplug, BitmapSettersTouchOneBit) {
    u32 saved = cpu_active_word;
    cpu_active_word = 0x5;
    cpu_mask_active_set(1, 1);
    cpu_mask_active_set(2, 0);
    cpu_mask_active_set(7, 1);   // beyond the CPUs there are: ignored
    EXPECT_EQ(cpu_active_word, 0x3u);
    cpu_active_word = saved;
}

// A dead CPU's deferred jobs (both lists), remote items and pending vectors become the
// driving CPU's: each job runs there once, in its list's order; the dead CPU keeps nothing.
std::string ran;
u32 remote_runs, raised_runs;
void count_raised(deferred_vector_entry*) { raised_runs++; }
void note_job(u32 data) { ran += char(data); }
void count_remote(deferred_vector_entry*) {
    list_node* head = &this_cpu(deferred_remote_lists)[3];
    while (head->next && !list_empty(head)) {
        list_del_init(head->next);
        remote_runs++;
    }
}

void schedule_high(deferred_job* j) {
    if (deferred_job_claim(j)) deferred_job_queue_high(j);
}

TEST_F(CpuHotplug, DeadCpuDeferredWorkRunsOnceOnTheDrivingCpu) {
    host_cpu_area cpu1(1);
    irq_stacks_setup(0);
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
    deferred_vector_set(deferred_vec_jobs, deferred_job_run_normal);
    deferred_vector_set(deferred_vec_high_jobs, deferred_job_run_high);
    deferred_vector_set(3, count_remote);
    ran.clear();
    remote_runs = raised_runs = 0;
    static deferred_job jobs[4];
    static deferred_job here;
    const char names[] = "abcd";
    for (int i = 0; i < 4; ++i) deferred_job_init(&jobs[i], note_job, u32(names[i]));
    deferred_job_init(&here, note_job, u32('h'));
    deferred_remote_item item = {};

    cpu_online_word = 0x3;
    host_set_current_cpu(0);
    deferred_job_schedule(&here);   // the driving CPU's own job: stays ahead of the adopted ones
    host_set_current_cpu(1);        // queued while CPU 1 still ran
    deferred_job_schedule(&jobs[0]);
    schedule_high(&jobs[1]);
    deferred_job_schedule(&jobs[2]);
    schedule_high(&jobs[3]);
    {
        irq_guard g;
        list_node* head = &this_cpu(deferred_remote_lists)[3];
        list_init(head);
        list_add_tail(&item.call.link, head);
    }
    EXPECT_EQ(deferred_pending(), (1u << deferred_vec_jobs) | (1u << deferred_vec_high_jobs));
    // A vector raised there with nothing queued for it is raised here too.
    this_cpu(irq_stat).deferred_irq_pending_mask |= 1u << deferred_vec_sched;
    host_set_current_cpu(0);
    cpu_online_word = 0x1;
    deferred_vector_set(deferred_vec_sched, count_raised);
    deferred_work_adopt(1);
    EXPECT_EQ(per_cpu(irq_stat, 1).deferred_irq_pending_mask, 0u);
    EXPECT_EQ(deferred_pending() & ((1u << deferred_vec_jobs) | (1u << deferred_vec_high_jobs) | (1u << 3) |
                                    (1u << deferred_vec_sched)),
              (1u << deferred_vec_jobs) | (1u << deferred_vec_high_jobs) | (1u << 3) | (1u << deferred_vec_sched));
    {
        irq_guard g;
        deferred_work_run();
    }
    // High jobs first (their vector is the lower one), each list in its order.
    EXPECT_EQ(ran, "bdhac");
    EXPECT_EQ(remote_runs, 1u);
    EXPECT_EQ(raised_runs, 1u);
    for (const deferred_job& j : jobs) EXPECT_EQ(j.state, 0u);
    // Nothing is left on the dead CPU to run a second time when it returns.
    host_set_current_cpu(1);
    cpu_online_word = 0x3;
    {
        irq_guard g;
        deferred_work_run();
    }
    host_set_current_cpu(0);
    EXPECT_EQ(ran, "bdhac");
    EXPECT_EQ(remote_runs, 1u);
    EXPECT_EQ(raised_runs, 1u);
    deferred_vector_set(deferred_vec_sched, nullptr);
    deferred_vector_set(3, nullptr);
    deferred_job_vectors_install();
    this_cpu(irq_stat).deferred_irq_pending_mask = 0;
}

// A fake CPU 2 that leaves the online set when stopped and reports its death only when the
// test says so; the wait for the report gives up at once. What the CPU held stands for by a
// precise timer queued on its base; its end by event 7 on the chain.
std::vector<unsigned long> dead_events;
int note_dead(notify_block*, unsigned long event, void* data) {
    if ((event & ~cpu_event_frozen) == cpu_event_dead) {
        EXPECT_EQ(uptr(data), 2u);
        dead_events.push_back(event);
    }
    return notify_ok;
}
int fake_stop(int cpu) {
    cpu_online_word &= ~(1u << cpu);
    return 0;
}
int ups;
int fake_up(int cpu) {
    ups++;
    cpu_online_word |= 1u << cpu;
    return 0;
}
int precise_never(precise_timer*) { return precise_done; }

class LateDeathReport : public CpuHotplug {
protected:
    u32 saved_present = 0, saved_active = 0, saved_wait = 0;
    int (*saved_stop)(int) = nullptr;
    notify_block dead_block{note_dead, nullptr, 0};
    precise_timer timer{};

    void SetUp() override {
        CpuHotplug::SetUp();
        saved_present = cpu_present_word;
        saved_active = cpu_active_word;
        saved_wait = cpu_death_wait_ticks;
        saved_stop = cpu_down_stop_fn;
        cpu_present_word = cpu_active_word = cpu_online_word = 0x7;
        cpu_death_wait_ticks = 0;
        cpu_down_stop_fn = fake_stop;
        cpu_up_arch_fn = fake_up;
        ups = 0;
        dead_events.clear();
        cpu_notifier_add(&dead_block);
        for (int cpu = 0; cpu < 3; ++cpu) precise_cpu_base_init(cpu);
    }
    void TearDown() override {
        host_set_current_cpu(0);
        precise_timer_try_cancel(&timer);
        cpu_notifier_remove(&dead_block);
        cpu_death_wait_ticks = saved_wait;
        cpu_down_stop_fn = saved_stop;
        cpu_up_arch_fn = nullptr;
        cpu_present_word = saved_present;
        cpu_active_word = saved_active;
        CpuHotplug::TearDown();
    }
    // A timer queued on CPU 2's base while it ran.
    void timer_on_cpu2() {
        host_set_current_cpu(2);
        precise_timer_init(&timer, clock_id_monotonic, precise_mode_abs);
        timer.routine = precise_never;
        precise_timer_start(&timer, precise_time_max, precise_mode_abs);
        host_set_current_cpu(0);
    }
    precise_cpu_base* timer_cpu() { return timer.base->cpu_base; }
    void report_death() {
        host_set_current_cpu(2);
        cpu_death_report(2);
        host_set_current_cpu(0);
    }
    // Taken down while CPU 2 stays silent: -110, offline, nothing of it taken over.
    void down_unreported() {
        timer_on_cpu2();
        EXPECT_EQ(cpu_take_down(2), -etimedout);
        EXPECT_FALSE(cpu_is_online(2));
        EXPECT_TRUE(cpu_down_owed(2));
        EXPECT_TRUE(dead_events.empty());
        EXPECT_EQ(timer_cpu(), &per_cpu(precise_cpu_bases, 2));
    }
    void expect_taken_over(unsigned long event) {
        EXPECT_FALSE(cpu_down_owed(2));
        EXPECT_EQ(dead_events, std::vector<unsigned long>{event});
        EXPECT_EQ(timer_cpu(), &per_cpu(precise_cpu_bases, 0));
        EXPECT_TRUE(precise_timer_queued(&timer));
    }
};

// The report comes after the wait gave up: the periodic check ends the take-down once, and
// not before the report; the CPU may come back only after it.
TEST_F(LateDeathReport, TheCheckEndsTheTakeDownWhenTheReportComes) {
    down_unreported();
    EXPECT_EQ(cpu_down_late_reports_settle(), 1u << 2);
    EXPECT_TRUE(dead_events.empty());
    EXPECT_EQ(cpu_bring_up(2), -ebusy);
    EXPECT_EQ(cpu_online_write(2, true), -ebusy);
    EXPECT_EQ(ups, 0);
    EXPECT_FALSE(cpu_is_online(2));
    report_death();
    // Busy hotplug state: the check waits for nothing and tries again later.
    cpu_map_lock();
    EXPECT_EQ(cpu_down_late_reports_settle(), 1u << 2);
    cpu_map_unlock();
    cpus_hold_online();
    EXPECT_EQ(cpu_down_late_reports_settle(), 1u << 2);
    cpus_release_online();
    EXPECT_TRUE(dead_events.empty());
    EXPECT_EQ(cpu_down_late_reports_settle(), 0u);
    expect_taken_over(cpu_event_dead);
    EXPECT_EQ(cpu_down_late_reports_settle(), 0u);
    EXPECT_EQ(dead_events.size(), 1u);
    EXPECT_EQ(cpu_bring_up(2), 0);
    EXPECT_EQ(ups, 1);
}

// Another take-down of the CPU, or a write of 0 to its online file, waits again and ends the
// take-down once the report is there; while it is not, each answers -110 again.
TEST_F(LateDeathReport, ATakeDownAgainDoesTheWork) {
    for (bool through_file : {false, true}) {
        SCOPED_TRACE(through_file);
        dead_events.clear();
        down_unreported();
        auto again = [&] { return through_file ? cpu_online_write(2, false) : cpu_take_down(2); };
        EXPECT_EQ(again(), -etimedout);
        EXPECT_TRUE(cpu_down_owed(2));
        EXPECT_TRUE(dead_events.empty());
        report_death();
        EXPECT_EQ(again(), 0);
        expect_taken_over(cpu_event_dead);
        // Done: the file answers that it is so already, the call that the CPU is not online.
        EXPECT_EQ(cpu_online_write(2, false), 0);
        EXPECT_EQ(cpu_take_down(2), -einval);
        EXPECT_EQ(dead_events.size(), 1u);
        precise_timer_try_cancel(&timer);
        EXPECT_EQ(cpu_online_write(2, true), 0);
        EXPECT_TRUE(cpu_is_online(2));
    }
    EXPECT_EQ(ups, 2);
}

// A bring-up after the late report ends the take-down first; a take-down while tasks were
// frozen ends with the frozen event, and the secondary CPUs' take-down tries it again.
TEST_F(LateDeathReport, ABringUpAfterTheReportEndsTheTakeDownFirst) {
    down_unreported();
    report_death();
    EXPECT_EQ(cpu_bring_up(2), 0);
    expect_taken_over(cpu_event_dead);
    EXPECT_EQ(ups, 1);
    EXPECT_TRUE(cpu_is_online(2));
    precise_timer_try_cancel(&timer);

    dead_events.clear();
    cpu_online_word = 0x5;
    cpu_down_core_fn = cpu_down_core;
    timer_on_cpu2();
    EXPECT_EQ(secondary_cpus_take_down(), -etimedout);
    EXPECT_FALSE(cpu_is_online(2));
    EXPECT_TRUE(cpu_down_owed(2));
    EXPECT_TRUE(dead_events.empty());
    cpu_hotplug_forbidden = 0;
    report_death();
    EXPECT_EQ(secondary_cpus_take_down(), 0);
    expect_taken_over(cpu_event_dead | cpu_event_frozen);
    EXPECT_EQ(frozen_cpus_mask, 0x4u);
}

}  // namespace
}  // namespace kern
