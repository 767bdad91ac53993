// The thermal interrupt against the register model and a tick clock the test advances: the
// per-kind rate limit, the threshold hook's own limit, what goes to the machine-check log, the
// set-up's paths and the count files.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "irq_time/time/tick.h"
#include "sched/core/run_queue.h"
#include "x86/mce/tests/mce_interrupt_fixture.h"

namespace kern {
namespace {

// Runs the thermal interrupt handler, its event tracking and its set-up on CPU 0 of a register
// model, and checks the tracks, the machine-check log, the APIC entry and the captured log text.
// Tests write the model's status registers, move tick_count by hand and then call the code
// directly, so no real interrupt or waiting is involved. The tracks, the handler pointer, the
// platform hook and the set-up flags are globals, so SetUp gives them a known start after the
// model is built, and TearDown puts the clock and the online mask back before the model goes.
class Thermal : public ::testing::Test {
protected:
    // Optional so that SetUp decides when it is built, and so that setup_paths can replace it
    // between rows.
    std::optional<mce_interrupt_model> model;
    // Saved when the fixture object is constructed, which is before SetUp changes the clock.
    u64 saved_ticks = tick_count;
    u32 saved_online = cpu_online_word;
    void SetUp() override {
        model.emplace(4);
        // Each run at a later time, so that the line's rate limit starts afresh when repeated.
        static u64 runs;
        // The static counter goes up with each test in the process: the first starts at tick
        // 500000, the second at 600000, which is 1000 seconds later at the 100 ticks per second
        // used here.
        tick_count = 500000 + 100000 * runs++;
        cpu_online_word = 1;
        this_cpu(thermal_tracks) = {};
        cpu_descriptor& c = this_cpu(percpu_cpu_info);
        // Bits 22 and 29 are ACPI thermal control and TM1. setup_paths clears one at a time to
        // show that set-up needs both.
        c.features[0] |= 1u << 22 | 1u << 29;
        thermal_handler_ptr = thermal_handler_unexpected;
        thermal_platform_hook = nullptr;
        thermal_lvt_at_boot = apic_lvt_masked;
        thermal_mode_logged = 0;
        thermal_interrupt_ready = 0;
    }
    void TearDown() override {
        tick_count = saved_ticks;
        cpu_online_word = saved_online;
        this_cpu(thermal_tracks) = {};
        thermal_handler_ptr = thermal_handler_unexpected;
        thermal_platform_hook = nullptr;
        model.reset();
    }
    cpu_descriptor& cpu() { return this_cpu(percpu_cpu_info); }
    u64& msr(u32 n) { return hw_fake().msr_file[0][n]; }
    // The register constant is a byte offset, while the page is indexed by 32-bit words, hence the
    // division.
    static u32 lvt() { return apic_model::page[0][apic_reg_lvt_thermal / 4]; }
};

// The edge list's sequences, each from a fresh track: (seconds since the first event, status
// bit) -> (reported, count).
TEST_F(Thermal, reports_are_rate_limited_per_kind) {
    struct step {
        u32 at_s;
        int status;
        int reported;
        u32 count;
        // Null leaves the text of a report unchecked; a step that is not reported must print
        // nothing in either case.
        const char* line;   // the log text of a report
    };
    // Read together, the sequences give the rule for an end: it is reported at once if its event
    // was reported and nothing was swallowed since, and stays silent if a later event fell inside
    // the window. Only events raise the count, ends do not.
    struct sequence {
        const char* what;
        std::vector<step> steps;
    } sequences[] = {
        {"two events 10 s apart, a third after 30 s",
         {{0, 1, 1, 1, "CPU0: core temperature above threshold, clock throttled (1 events)"},
          {10, 1, 0, 2, nullptr},
          {31, 1, 1, 3, "CPU0: core temperature above threshold, clock throttled (3 events)"}}},
        {"cleared 1 s after its report",
         {{0, 1, 1, 1, nullptr}, {1, 0, 1, 1, "CPU0: core temperature back to normal"}}},
        {"another event in the window, then cleared",
         {{0, 1, 1, 1, nullptr}, {5, 1, 0, 2, nullptr}, {6, 0, 0, 2, nullptr}}},
        {"normal all along", {{0, 0, 0, 0, nullptr}, {40, 0, 0, 0, nullptr}}},
        {"the swallowed end shows nothing later either",
         {{0, 1, 1, 1, nullptr}, {5, 1, 0, 2, nullptr}, {6, 0, 0, 2, nullptr}, {40, 0, 0, 2, nullptr}}},
    };
    for (const sequence& s : sequences) {
        SCOPED_TRACE(s.what);
        // Each sequence counts from zero and has no window open from the one before.
        this_cpu(thermal_tracks) = {};
        u64 start = tick_count;
        for (const step& st : s.steps) {
            SCOPED_TRACE(st.at_s);
            // Seconds become ticks at 100 per second, so the step at 31 s runs 3100 ticks after
            // the start.
            tick_count = start + st.at_s * 100;
            // Emptied per step, so that the text found below belongs to this update alone.
            mce_log_capture::text.clear();
            EXPECT_EQ(thermal_event_track_update(st.status, thermal_kind_throttle, thermal_level_core), st.reported);
            EXPECT_EQ(this_cpu(thermal_tracks).track[thermal_core_throttle].count, st.count);
            if (st.line) {
                EXPECT_EQ(mce_log_capture::count(st.line), 1u) << mce_log_capture::text;
            }
            if (!st.reported) {
                EXPECT_EQ(mce_log_capture::text, "");
            }
        }
        // Moves 1000 s past the start, well beyond any window, since the next sequence expects
        // some of the same lines again.
        tick_count = start + 100000;
    }
}

TEST_F(Thermal, interrupt_logs_core_throttling_only_and_keeps_kinds_apart) {
    cpu().features[7] |= 1u << 5 | 1u << 6;   // power-limit notification, package status
    // Both bits in both registers make four events at once, one for each of the four tracks
    // checked below.
    msr(msr_thermal_status) = thermal_status_throttle | thermal_status_power_limit;
    msr(msr_package_thermal_status) = thermal_status_throttle | thermal_status_power_limit;
    thermal_status_interrupt_fn();
    const thermal_event_tracks& t = this_cpu(thermal_tracks);
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(t.track[k].count, 1u) << k;
    EXPECT_EQ(mce_log_capture::count("package power limit notification (1 events)"), 1u);
    // Four events were counted but one record was logged. The check is fatal because the entry is
    // read next.
    ASSERT_EQ(mce_log.next, 1u);
    EXPECT_EQ(mce_log.entry[0].bank, 128u);
    // The record holds the whole core status value, including the power-limit bit that would not
    // have caused a record by itself.
    EXPECT_EQ(mce_log.entry[0].status, thermal_status_throttle | thermal_status_power_limit);
    // The core's throttling ends: reported, and logged again; the power limit stays (counted,
    // in its window, not reported).
    tick_count = tick_count + 100;
    // One second later only the core's throttle bit is gone. The package register keeps both bits.
    msr(msr_thermal_status) = thermal_status_power_limit;
    mce_log_capture::text.clear();
    thermal_status_interrupt_fn();
    EXPECT_EQ(mce_log.next, 2u);
    EXPECT_EQ(mce_log.entry[1].status, thermal_status_power_limit);
    EXPECT_EQ(t.track[thermal_core_power_limit].count, 2u);
    EXPECT_EQ(mce_log_capture::count("power limit notification"), 0u);
    // Without the features only core throttling is looked at.
    cpu().features[7] = 0;
    // Without this the counts from the first two interrupts would hide whether the third touched
    // the other tracks.
    this_cpu(thermal_tracks) = {};
    msr(msr_thermal_status) = thermal_status_throttle | thermal_status_power_limit;
    thermal_status_interrupt_fn();
    for (u32 k = 1; k < 4; k++) EXPECT_EQ(t.track[k].count, 0u) << k;
    EXPECT_EQ(t.track[thermal_core_throttle].count, 1u);
}

TEST_F(Thermal, threshold_hook_is_called_once_per_window_per_threshold) {
    // Static because the hook is a plain function pointer: its lambda cannot capture, so it can
    // reach only static storage. It is cleared next since it survives a repeated run.
    static std::vector<u64> calls;
    calls.clear();
    thermal_platform_hook = [](u64 s) { calls.push_back(s); };
    u64 t1 = thermal_status_threshold1_log, t2 = thermal_status_threshold2_log;
    struct step {
        u32 at_s;
        u64 status;
        // The running total of hook calls after this step, not the calls made by it.
        size_t calls;
    } steps[] = {{0, t1, 1}, {10, t1, 1}, {20, t1 | t2, 2}, {31, t1 | t2, 3}, {45, t2, 3}, {51, t2, 4}};
    u64 start = tick_count;
    // Each threshold has its own window. The first calls at 0 s, is held back at 10 and 20 s and
    // calls again at 31 s. The second calls at 20 s, is held back at 31 s and at 45 s, 25 s after
    // its call, and calls again at 51 s.
    for (const step& s : steps) {
        SCOPED_TRACE(s.at_s);
        tick_count = start + s.at_s * 100;
        msr(msr_thermal_status) = s.status;
        size_t before = calls.size();
        thermal_status_interrupt_fn();
        EXPECT_EQ(calls.size(), s.calls);
        // The hook gets the full status, so at 20 s it sees both bits though only the second
        // threshold was due.
        for (size_t i = before; i < calls.size(); i++) EXPECT_EQ(calls[i], s.status);
    }
    EXPECT_GE(mce_log_capture::count("interrupts come too often"), 1u);
    // Without a hook the log bits are not even rate-checked.
    thermal_platform_hook = nullptr;
    this_cpu(thermal_tracks) = {};
    msr(msr_thermal_status) = t1;
    thermal_status_interrupt_fn();
    // Still the zero from the reset above: the window was never opened.
    EXPECT_EQ(this_cpu(thermal_tracks).track[thermal_threshold1].next_check, 0u);
}

TEST_F(Thermal, setup_paths) {
    struct row {
        const char* what;
        u32 lvt_at_boot;
        u64 misc;
        // Edits the descriptor after it has been restored, so a row states only how its CPU
        // differs from the base one.
        void (*features)(cpu_descriptor*);
        bool enabled;
        u32 lvt_after;
        // Null means that set-up must print nothing at all.
        const char* line;
    } rows[] = {
        {"TM1", apic_lvt_masked, 0, [](cpu_descriptor*) {}, true, 0xfa, "CPU0: thermal monitoring enabled (TM1)"},
        {"TM2 from the enable register", apic_lvt_masked, misc_enable_tm2,
         [](cpu_descriptor* c) { c->features[4] |= 1u << 8; }, true, 0xfa, "enabled (TM2)"},
        {"TM2 offered but off", apic_lvt_masked, 0, [](cpu_descriptor* c) { c->features[4] |= 1u << 8; }, true,
         0xfa, "enabled (TM1)"},
        {"family 6 model 13 reads thermal control 2", apic_lvt_masked, misc_enable_tm2,
         [](cpu_descriptor* c) {
             c->features[4] |= 1u << 8;
             // The enable register has the TM2 bit set, as in the second row, yet TM1 is expected,
             // so on this model that bit does not choose the mode.
             c->family = 6;
             c->model = 13;
         },
         true, 0xfa, "enabled (TM1)"},
        {"firmware takes it as an SMI", 0x10200, misc_enable_tm1, [](cpu_descriptor*) {}, false, 0x10200,
         "CPU0: thermal monitoring is handled by the firmware"},
        {"a vector already there", 0x000000f0, 0, [](cpu_descriptor*) {}, false, apic_lvt_masked,
         "CPU0: thermal LVT vector (0xf0) already installed"},
        {"no TM1", apic_lvt_masked, 0, [](cpu_descriptor* c) { c->features[0] &= ~(1u << 29); }, false,
         apic_lvt_masked, nullptr},
        {"no ACPI thermal control", apic_lvt_masked, 0, [](cpu_descriptor* c) { c->features[0] &= ~(1u << 22); },
         false, apic_lvt_masked, nullptr},
    };
    // Taken once, before any row runs, so that a cleared feature or a changed family does not leak
    // into later rows.
    cpu_descriptor base = cpu();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        model.reset();
        // The exact line counts and the look at the first APIC write below depend on each row
        // starting with a new model.
        model.emplace(4);
        cpu() = base;
        r.features(&cpu());
        thermal_handler_ptr = thermal_handler_unexpected;
        thermal_mode_logged = 0;
        thermal_interrupt_ready = 0;
        thermal_lvt_at_boot = r.lvt_at_boot;
        msr(msr_misc_enable) = r.misc;
        // A marker bit outside the two that set-up turns on. An enabled row must end with 0x10 |
        // 0x3 = 0x13, which shows that existing bits are kept; a refused row must leave 0x10
        // untouched.
        msr(msr_thermal_interrupt) = 0x10;
        thermal_monitor_setup(&cpu());
        EXPECT_EQ(lvt(), r.lvt_after);
        EXPECT_EQ(thermal_interrupt_ready, u32(r.enabled));
        EXPECT_EQ(thermal_handler_ptr == &thermal_status_interrupt_fn, r.enabled);
        EXPECT_EQ(msr(msr_thermal_interrupt), r.enabled ? 0x13u : 0x10u);
        // A refused set-up must not turn TM1 on. In the firmware row the bit is set because it was
        // there from the start.
        EXPECT_EQ((msr(msr_misc_enable) & misc_enable_tm1) != 0, r.enabled || (r.misc & misc_enable_tm1));
        if (r.line) {
            EXPECT_EQ(mce_log_capture::count(r.line), 1u) << mce_log_capture::text;
        } else {
            EXPECT_EQ(mce_log_capture::text, "");
        }
        // The LVT is unmasked only after the handler is in place and the interrupts enabled.
        if (r.enabled) {
            // Fatal because front() needs a non-empty list. Two writes are the least that can
            // first enter the vector and later unmask it.
            ASSERT_GE(apic_model::writes.size(), 2u);
            EXPECT_EQ(apic_model::writes.front().value, thermal_lvt_value);
        }
    }
    // With power-limit notification and package status both interrupt controls get bit 24;
    // the mode line is printed once for all CPUs.
    model.reset();
    model.emplace(4);
    cpu() = base;
    cpu().features[7] |= 1u << 5 | 1u << 6;
    thermal_lvt_at_boot = apic_lvt_masked;
    thermal_mode_logged = 0;
    thermal_monitor_setup(&cpu());
    // Bit 24 is 0x1000000; the remaining 3 is the same pair of low bits as in the rows above.
    EXPECT_EQ(msr(msr_thermal_interrupt), 0x1000003u);
    EXPECT_EQ(msr(msr_package_thermal_interrupt), 0x1000003u);
    // thermal_mode_logged is deliberately not reset here, so this call stands for a further CPU
    // coming up and the line count must stay at one.
    thermal_monitor_setup(&cpu());
    EXPECT_EQ(mce_log_capture::count("thermal monitoring enabled"), 1u);
}

TEST_F(Thermal, count_files_show_online_cpus_only) {
    char page[4096];
    // Two different values in the first and last files, with the middle ones at 0, so a file that
    // reads another track shows a wrong number.
    this_cpu(thermal_tracks).track[thermal_core_throttle].count = 7;
    this_cpu(thermal_tracks).track[thermal_package_power_limit].count = 12;
    struct row {
        long (*show)(int, char*);
        const char* text;
    } rows[] = {
        {thermal_core_throttle_count_show, "7\n"},
        {thermal_core_power_limit_count_show, "0\n"},
        {thermal_package_throttle_count_show, "0\n"},
        {thermal_package_power_limit_count_show, "12\n"},
    };
    for (const row& r : rows) {
        // The result is the length of the text with its new line, so "12\n" gives 3.
        EXPECT_EQ(r.show(0, page), long(strlen(r.text)));
        // Only the returned length is compared, without relying on a terminating zero in the page.
        EXPECT_EQ(std::string(page, strlen(r.text)), r.text);
        EXPECT_EQ(r.show(1, page), 0);   // offline
        EXPECT_EQ(r.show(-1, page), 0);
        // One past the last CPU number. Like -1 it must give an empty file, not an error.
        EXPECT_EQ(r.show(max_cpus, page), 0);
    }
}

}  // namespace
}  // namespace kern
