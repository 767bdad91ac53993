// The machine-check exception on four CPUs that enter it with their own frames: the monarch's
// single judgement, a CPU that never arrives, the rendezvous switched off, the action-required
// and action-optional limits, the kill flag, and what is left for the poller.
#include <gtest/gtest.h>

#include <cstring>

#include "core/signals/signal.h"
#include "irq_time/irq/irq_work.h"
#include "base/preempt.h"
#include "sched/tests/cpu_machine.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/user_return.h"
#include "x86/mce/tests/mce_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

struct forced_signal {
    int signal;
    task_record* task;
    u32 count;
} forced;
void observe_force(int sig, const signal_info_record*, task_record* task) {
    forced.signal = sig;
    forced.task = task;
    forced.count++;
}

// Runs the CPU's deferred callbacks as its self-interrupt would: hard-interrupt context,
// interrupts off. Each case runs them before it ends, so no queued item outlives it.
void run_deferred() {
    thread_record* t = current_thread();
    u32 f = irq_save();
    t->nesting_count += hardirq_unit;
    nmi_callback_run();
    t->nesting_count -= hardirq_unit;
    irq_restore(f);
}

class MceMachine : public cpu_machine {
protected:
    mce_taint_keeper taint;
    task_record tasks[max_cpus] = {};
    task_record* saved_running[max_cpus] = {};
    void SetUp() override {
        mce_model_reset(4, true);
        cpu_machine::SetUp();
        for (int c = 0; c < max_cpus; c++) {
            saved_running[c] = per_cpu(running_task, c);
            per_cpu(running_task, c) = &tasks[c];
            mce_global_status_set(c, gs_ripv);
        }
        mce_fake_panic_set(1);
    }
    void TearDown() override {
        for (int c = 0; c < max_cpus; c++) on_cpu(c, run_deferred);
        // The tasks go with the fixture: later tests must not run as them.
        for (int c = 0; c < max_cpus; c++) per_cpu(running_task, c) = saved_running[c];
        cpu_machine::TearDown();
        log_set_sink(nullptr);
        hw_fake_reset();
        mce_bank_count = 0;
        mce_available = 0;
    }
    // Every CPU in `cpus` takes the exception at once with its frame.
    void enter(u32 cpus, const register_frame* frames) {
        for (int c = 0; c < max_cpus; c++)
            if (cpus & (1u << c))
                start_on(c, [frames, c] {
                    register_frame f = frames[c];
                    mce_handle_exception(&f, 0);
                });
        for (int c = 0; c < max_cpus; c++)
            if (cpus & (1u << c)) finish(c);
    }
    void expect_rendezvous_reset() {
        EXPECT_EQ(mce_rendezvous_arrivals, 0);
        EXPECT_EQ(mce_rendezvous_turn, 0);
        EXPECT_EQ(mce_global_no_way_out, 0);
        EXPECT_EQ(mce_entry_count, 0);
    }
    register_frame kernel_frames[max_cpus] = {mce_kernel_frame(), mce_kernel_frame(), mce_kernel_frame(),
                                              mce_kernel_frame()};
};

TEST_F(MceMachine, the_monarch_reigns_once) {
    u32 taken[max_cpus];
    for (int c = 0; c < max_cpus; c++) taken[c] = per_cpu(machine_check_event_count, c);
    // No CPU has an error to show: the monarch alone finds the source unknown.
    enter(0xf, kernel_frames);
    EXPECT_EQ(mce_fake_panic_count, 1);
    EXPECT_EQ(mce_log_capture::count("Fake kernel panic: Machine check from unknown source"), 1u);
    EXPECT_EQ(mce_cpu_missing, 0);
    expect_rendezvous_reset();
    for (int c = 0; c < max_cpus; c++) EXPECT_EQ(per_cpu(machine_check_event_count, c), taken[c] + 1);
}

TEST_F(MceMachine, action_optional_error_is_logged_and_the_machine_runs_on) {
    // CPU 2's bank 1 holds the error; the others see the broadcast in theirs.
    for (int c = 0; c < max_cpus; c++) mce_inject(c, 1, st_broadcast);
    mce_inject(2, 1, st_ao_scrub, 0x12345678, misc_physical_page);
    enter(0xf, kernel_frames);
    EXPECT_EQ(mce_fake_panic_count, 0);
    expect_rendezvous_reset();
    ASSERT_EQ(mce_log.next, 1u);
    const machine_check_record& r = mce_log.entry[0];
    EXPECT_EQ(r.cpu, 2u);
    EXPECT_EQ(r.bank, 1u);
    EXPECT_EQ(r.status, st_ao_scrub);
    EXPECT_EQ(r.address, 0x12345000u);
    EXPECT_EQ(r.code_segment, 0x60u);
    EXPECT_EQ(r.ip, 0xc1234567u);
    EXPECT_EQ(mce_status_of(2, 1), 0u);
    for (int c : {0, 1, 3}) EXPECT_EQ(mce_status_of(c, 1), st_broadcast) << "not the exception's";
    for (int c = 0; c < max_cpus; c++) {
        EXPECT_EQ(hw_fake().msr_file[c][msr_mcg_status], 0u);
        EXPECT_EQ(per_cpu(mce_seen_record, c).status, 0u);
    }
    EXPECT_TRUE(taint_flag_test(taint_machine_check));
    on_cpu(2, [] {
        // The frame had interrupts off: the notification comes from the deferred callback.
        run_deferred();
        EXPECT_EQ(mce_notify_pending, 0u);
        mce_action_optional_work();
    });
    EXPECT_EQ(mce_log_capture::count("page 0x12345 ignored"), 1u);
}

TEST_F(MceMachine, a_cpu_held_back_gives_the_timeout) {
    mce_monarch_timeout_us = 2000;
    mce_inject(0, 1, st_ao_scrub, 0x7000, misc_physical_page);
    enter(0x7, kernel_frames);   // CPU 3 never comes
    EXPECT_EQ(mce_cpu_missing, 1);
    EXPECT_EQ(mce_fake_panic_count, 0) << "tolerance 1 goes on alone";
    EXPECT_EQ(mce_log.next, 1u);
    expect_rendezvous_reset();
    // A fatal error found alone still brings the machine down.
    mce_inject(1, 0, st_fatal);
    enter(0x7, kernel_frames);
    EXPECT_EQ(mce_log_capture::count("Fake kernel panic: Fatal machine check on current CPU"), 1u);
    EXPECT_EQ(mce_status_of(1, 0), st_fatal) << "kept for the report after the reset";
}

TEST_F(MceMachine, a_fatal_error_panics_once_with_the_records) {
    mce_inject(3, 2, st_corrected);
    on_cpu(3, [] { mce_poll_banks_run(0, ~0u); });   // an earlier corrected error in the log
    mce_inject(1, 0, st_fatal);
    enter(0xf, kernel_frames);
    EXPECT_EQ(mce_log_capture::count("Fake kernel panic: Fatal machine check"), 1u);
    EXPECT_EQ(mce_log_capture::count("Machine Check Exception: bank 0"), 1u);
    EXPECT_EQ(mce_log_capture::count("Machine Check Exception: bank 2"), 1u);
    EXPECT_EQ(mce_status_of(1, 0), st_fatal);
    expect_rendezvous_reset();
}

// One CPU alone (the others online but never entering) for the cases that do not need four.
class MceOneCpu : public ::testing::Test {
protected:
    mce_taint_keeper taint;
    task_record task = {};
    u32 saved_online = cpu_online_word;
    void SetUp() override {
        mce_model_reset(4, true);
        cpu_online_word = 0xf;
        this_cpu(running_task) = &task;
        mce_monarch_timeout_us = 0;
        forced = {};
        signal_force_observer = observe_force;
        mce_fake_panic_set(1);
        thread_flag_clear(current_thread(), tif_mce_notify);
    }
    void TearDown() override {
        run_deferred();
        thread_flag_clear(current_thread(), tif_mce_notify);
        signal_force_observer = nullptr;
        this_cpu(running_task) = nullptr;
        cpu_online_word = saved_online;
        log_set_sink(nullptr);
        hw_fake_reset();
        mce_bank_count = 0;
        mce_available = 0;
        mce_fake_panic = 0;
    }
    u64 global_status = gs_ripv;
    // The handler clears the global status as the hardware expects: each exception brings its own.
    void take(register_frame f) {
        mce_global_status_set(0, global_status);
        mce_handle_exception(&f, 0);
    }
};

TEST_F(MceOneCpu, without_rendezvous_each_cpu_decides_alone) {
    mce_inject(0, 1, st_ao_scrub, 0x9000, misc_physical_page);
    take(mce_user_frame());
    EXPECT_EQ(mce_fake_panic_count, 0);
    EXPECT_EQ(mce_cpu_missing, 0);
    EXPECT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_log.entry[0].code_segment, 0x73u);
    mce_inject(0, 3, st_fatal);
    take(mce_kernel_frame());
    EXPECT_EQ(mce_log_capture::count("Fake kernel panic: Fatal machine check on current CPU"), 1u);
}

TEST_F(MceOneCpu, corrected_error_is_left_for_the_poller) {
    mce_inject(0, 0, st_corrected);
    mce_inject(0, 1, st_ao_scrub, 0x9000, misc_physical_page);
    take(mce_user_frame());
    EXPECT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_status_of(0, 0), st_corrected);
    EXPECT_EQ(mce_status_of(0, 1), 0u);
    mce_poll_banks_run(mce_poll_timestamp, ~0u);
    EXPECT_EQ(mce_log.next, 2u);
    EXPECT_EQ(mce_log.entry[1].bank, 0u);
    EXPECT_EQ(mce_status_of(0, 0), 0u);
}

TEST_F(MceOneCpu, action_required_in_user_mode_signals_on_the_way_back) {
    global_status = gs_eipv;   // no restart address
    mce_inject(0, 1, st_ar_load, 0x2345678, misc_physical_page);
    take(mce_user_frame());
    EXPECT_EQ(mce_fake_panic_count, 0);
    EXPECT_EQ(forced.count, 0u) << "the signal waits for the return to user mode";
    EXPECT_TRUE(current_thread()->flag_word & (1u << tif_mce_notify));
    EXPECT_EQ(mce_recovery_table[0].in_use, 1);
    EXPECT_EQ(mce_recovery_table[0].task, &task);
    EXPECT_EQ(mce_recovery_table[0].address, 0x2345000u);
    EXPECT_EQ(mce_recovery_table[0].restartable, 0u);
    ASSERT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_log.entry[0].code_segment & 3, 3);
    mce_action_required_notify();
    EXPECT_EQ(forced.count, 1u);
    EXPECT_EQ(forced.signal, sig_bus);
    EXPECT_EQ(forced.task, &task);
    EXPECT_FALSE(current_thread()->flag_word & (1u << tif_mce_notify));
    EXPECT_EQ(mce_recovery_table[0].in_use, 0);
    EXPECT_EQ(mce_log_capture::count("page 0x2345 not recoverable"), 1u);
}

TEST_F(MceOneCpu, the_seventeenth_action_required_error_panics) {
    global_status = gs_eipv;
    for (int i = 0; i < 16; i++) {
        mce_inject(0, 1, st_ar_load, 0x100000u * (i + 1), misc_physical_page);
        take(mce_user_frame());
    }
    EXPECT_EQ(mce_fake_panic_count, 0);
    for (const auto& s : mce_recovery_table) EXPECT_EQ(s.in_use, 1);
    mce_inject(0, 1, st_ar_load, 0x7700000, misc_physical_page);
    take(mce_user_frame());
    EXPECT_EQ(mce_log_capture::count("Fake kernel panic: Too many concurrent recoverable errors"), 1u);
}

TEST_F(MceOneCpu, the_action_optional_ring_drops_at_sixteen) {
    for (u32 i = 0; i < 16; i++) {
        mce_inject(0, 1, st_ao_scrub, u64(0x100 + i) << 12, misc_physical_page);
        take(mce_user_frame());
    }
    EXPECT_EQ(mce_log.next, 16u) << "every error is logged";
    mce_action_optional_work();
    for (u32 i = 0; i < 15; i++) {
        char text[48];
        snprintf(text, sizeof text, "page %#x ignored", 0x100 + i);
        EXPECT_EQ(mce_log_capture::count(text), 1u) << text;
    }
    EXPECT_EQ(mce_log_capture::count("page 0x10f ignored"), 0u);
    // Addresses the ring cannot take: not a physical page, or not whole pages.
    for (u64 misc : {u64(0x4c), u64(0x8d)}) {
        mce_inject(0, 1, st_ao_scrub, 0x300000, misc);
        take(mce_user_frame());
    }
    mce_action_optional_work();
    EXPECT_EQ(mce_log_capture::count("page 0x300 ignored"), 0u);
}

TEST_F(MceOneCpu, no_restart_address_kills_the_user_task_and_stops_a_kernel) {
    global_status = gs_eipv;
    mce_inject(0, 1, 0xbd0000000000017aull, 0x5000, misc_physical_page);
    take(mce_user_frame());
    EXPECT_EQ(forced.count, 1u);
    EXPECT_EQ(forced.signal, sig_bus);
    EXPECT_EQ(mce_fake_panic_count, 0);
    // In kernel context there is no task to signal and no address to go back to.
    mce_inject(0, 1, 0xbd0000000000017aull, 0x5000, misc_physical_page);
    take(mce_kernel_frame());
    EXPECT_EQ(forced.count, 1u);
    EXPECT_EQ(mce_log_capture::count("Fake kernel panic: Fatal machine check on current CPU"), 1u);
    EXPECT_EQ(mce_log_capture::count("no restart address in kernel context"), 1u);
    // Tolerance 3 takes no action at all.
    mce_fake_panic_set(1);
    mce_tolerance = 3;
    take(mce_kernel_frame());
    EXPECT_EQ(mce_fake_panic_count, 0);
}

TEST_F(MceOneCpu, with_no_banks_only_the_count_moves) {
    mce_bank_count = 0;
    u32 before = this_cpu(machine_check_event_count);
    mce_inject(0, 0, st_fatal);
    take(mce_kernel_frame());
    EXPECT_EQ(this_cpu(machine_check_event_count), before + 1);
    EXPECT_EQ(mce_fake_panic_count, 0);
    EXPECT_EQ(mce_entry_count, 0);
}

using MceOneCpuDeath = MceOneCpu;

TEST_F(MceOneCpuDeath, real_panics_go_through_the_panic_hook) {
    mce_fake_panic = 0;
    EXPECT_DEATH(
        {
            log_set_sink(nullptr);
            panic_host_hook = [](const char* t) { fprintf(stderr, "hook: %s\n", t); };
            mce_monarch_timeout_us = 200;
            mce_tolerance = 0;
            take(mce_kernel_frame());
        },
        "hook: Timeout synchronizing");
    EXPECT_DEATH(
        {
            log_set_sink(nullptr);
            panic_host_hook = [](const char* t) { fprintf(stderr, "hook: %s\n", t); };
            mce_inject(0, 3, st_fatal);
            take(mce_kernel_frame());
        },
        "Machine Check Exception: bank 3(.|\n)*hook: Fatal machine check on current CPU");
}

// A real machine-check panic restarts after the machine-check time-out unless a panic time-out
// was set already.
TEST_F(MceOneCpuDeath, a_real_panic_takes_the_machine_check_restart_time_out) {
    mce_fake_panic = 0;
    for (s32 preset : {0, 5}) {
        EXPECT_DEATH(
            {
                log_set_sink(nullptr);
                panic_timeout_s = preset;
                panic_host_hook = [](const char*) { fprintf(stderr, "restart after %d\n", int(panic_timeout_s)); };
                mce_inject(0, 3, st_fatal);
                take(mce_kernel_frame());
            },
            preset ? "restart after 5" : "restart after 30");
    }
}

}  // namespace
}  // namespace kern
