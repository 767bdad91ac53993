// The unhandled-interrupt detector in bulk (windows, spacing, switched off, odd results), the
// search of other lines for a misrouted interrupt, the poll of switched-off lines, and the
// auto-probe on a fake chip whose lines the test fires during the probe's waits.
#include <functional>
#include <cstring>
#include <map>

#include "base/host/testing/kernel_stack.h"
#include "irq_time/irq/tests/irq_fixture.h"
#include "irq_time/time/tick.h"

namespace kern::testing {
namespace {

std::string logged;
void log_keep(const char* text, size_t len) { logged.append(text, len); }

class SpuriousTest : public IrqTest {
protected:
    static constexpr u32 other = 6;
    irq_descriptor* o = nullptr;
    u64 saved_ticks = 0;
    int calls = 0, other_calls = 0;

    void SetUp() override {
        saved_ticks = tick_count;
        tick_count = 1000;  // before the fixture starts this CPU's wheel at it
        IrqTest::SetUp();
        irq_fixup_mode = irq_fixup_none;
        irq_debug_off = 0;
        irq_bad_report_budget = irq_bad_report_start;
        ASSERT_EQ(irq_descriptors_create(other, 1), 0);
        o = irq_descriptor_of(other);
        chip(&fake_chip, irq_flow_level);
        irq_chip_and_flow_set(other, &fake_chip, irq_flow_level, "test");
        logged.clear();
        log_set_sink(log_keep);
    }
    void TearDown() override {
        log_set_sink(nullptr);
        irq_fixup_mode = irq_fixup_none;
        irq_debug_off = 0;
        irq_descriptor_free(other);
        irq_descriptors_free_range(other, 1);
        tick_count = saved_ticks;
        IrqTest::TearDown();
    }
    void notes(u32 n, int result) {
        for (u32 i = 0; i < n; i++) irq_unhandled_note(line, d, result);
    }
};

int h_none_counted(u32, void* c) { ++*static_cast<int*>(c); return irq_none; }
int h_handled_counted(u32, void* c) { ++*static_cast<int*>(c); return irq_handled; }

TEST_F(SpuriousTest, a_window_of_100000_switches_the_line_off_past_99900_unhandled) {
    struct row {
        const char* what;
        u32 unhandled;
        u32 spacing;  // ticks between two unhandled interrupts
        bool off;
    } rows[] = {
        {"99900 unhandled", 99900, 0, false},
        {"99901 unhandled", 99901, 0, true},
        {"spaced past the window", 100000, 11, false},
        {"spaced within the window", 100000, 10, true},
    };
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &calls), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        d->internal_state &= ~irqi_spurious_disabled;
        d->depth = 0;
        irqd_clear(d, irqd_disabled);
        timer_cancel(&irq_spurious_timer);
        for (u32 i = 0; i < irq_spurious_check_every; i++) {
            tick_count = tick_count + r.spacing;
            irq_unhandled_note(line, d, i < r.unhandled ? irq_none : irq_handled);
            if (i == irq_spurious_check_every - 2 && r.spacing > irq_spurious_window_ticks) {
                EXPECT_EQ(d->unhandled, 1u);
            }
        }
        EXPECT_EQ(bool(d->internal_state & irqi_spurious_disabled), r.off);
        EXPECT_EQ(d->depth, r.off ? 1u : 0u);
        EXPECT_EQ(irqd_test(d, irqd_disabled), r.off);
        EXPECT_EQ(timer_pending(&irq_spurious_timer), r.off);
        if (r.off) {
            EXPECT_EQ(irq_spurious_timer.expiry, u32(tick_count) + irq_spurious_window_ticks);
        }
        EXPECT_EQ(d->count, 0u);
        EXPECT_EQ(d->unhandled, 0u);
    }
    EXPECT_NE(logged.find("interrupt 5: switched off"), std::string::npos);
    irq_handler_release(line, &calls);
}

TEST_F(SpuriousTest, nothing_is_counted_with_the_detector_off_for_thread_wakes_or_bad_results) {
    ASSERT_EQ(irq_handler_request(line, h_none_counted, nullptr, 0, "dev", &calls), 0);
    // Through the flow handler, as interrupts come: the switch is the callers'.
    irq_debug_off = 1;
    for (u32 i = 0; i < irq_spurious_check_every + 1; i++) fire();
    EXPECT_EQ(calls, int(irq_spurious_check_every + 1));
    irq_debug_off = 0;
    notes(irq_spurious_check_every + 1, irq_wake_thread);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->unhandled, 0u);
    EXPECT_FALSE(d->internal_state & irqi_spurious_disabled);
    EXPECT_FALSE(timer_pending(&irq_spurious_timer));

    // Bad results are reported while the budget lasts, and never counted.
    irq_bad_report_budget = 2;
    notes(3, 5);
    notes(1, -1);
    EXPECT_EQ(irq_bad_report_budget, 0);
    EXPECT_EQ(d->count, 0u);
    size_t reports = 0;
    for (size_t at = 0; (at = logged.find("bad handler result", at)) != std::string::npos; at++) reports++;
    EXPECT_EQ(reports, 2u);
    EXPECT_NE(logged.find("interrupt 5: bad handler result 5"), std::string::npos);
    EXPECT_NE(logged.find("handlers of interrupt 5:"), std::string::npos);
    irq_handler_release(line, &calls);
}

// The search for a misrouted interrupt: the device really sits on the other line.
TEST_F(SpuriousTest, misrouted_interrupts_are_found_on_other_shared_lines) {
    struct row {
        const char* what;
        u32 mode;
        int result;       // of this line's run
        u32 own_flags;    // of this line's action
        u32 other_flags;  // of the other line's action
        u32 other_state;  // state bits set on the other line before the note
        u32 other_status; // status bits likewise
        bool searched;    // the other line's handler ran
    } rows[] = {
        {"mode 0", irq_fixup_none, irq_none, irqf_shared, irqf_shared, 0, 0, false},
        {"mode 1, unhandled", irq_fixup_unhandled, irq_none, irqf_shared, irqf_shared, 0, 0, true},
        {"mode 1, handled", irq_fixup_unhandled, irq_handled, irqf_shared | irqf_irqpoll, irqf_shared, 0, 0, false},
        {"mode 2, handled, may be polled", irq_fixup_aggressive, irq_handled, irqf_shared | irqf_irqpoll, irqf_shared, 0, 0, true},
        {"mode 2, handled", irq_fixup_aggressive, irq_handled, irqf_shared, irqf_shared, 0, 0, false},
        {"mode 2, unhandled", irq_fixup_aggressive, irq_none, irqf_shared, irqf_shared, 0, 0, true},
        {"other not shared", irq_fixup_unhandled, irq_none, irqf_shared, 0, 0, 0, false},
        {"other a timer", irq_fixup_unhandled, irq_none, irqf_shared, irqf_shared | irqf_timer, 0, 0, false},
        {"other disabled", irq_fixup_unhandled, irq_none, irqf_shared, irqf_shared, irqd_disabled, 0, false},
        {"other per-CPU", irq_fixup_unhandled, irq_none, irqf_shared, irqf_shared, 0, irqs_per_cpu, false},
        {"other nested", irq_fixup_unhandled, irq_none, irqf_shared, irqf_shared, 0, irqs_nested_thread, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        calls = other_calls = 0;
        ASSERT_EQ(irq_handler_request(line, h_none_counted, nullptr, r.own_flags, "dev", &calls), 0);
        ASSERT_EQ(irq_handler_request(other, h_handled_counted, nullptr, r.other_flags, "other", &other_calls), 0);
        irqd_set(o, r.other_state);
        o->status |= r.other_status;
        irq_fixup_mode = r.mode;
        d->unhandled = 0;
        d->last_unhandled = u32(tick_count);
        irq_unhandled_note(line, d, r.result);
        EXPECT_EQ(other_calls, r.searched ? 1 : 0);
        // Found elsewhere: not held against this line.
        if (r.result == irq_none) {
            EXPECT_EQ(d->unhandled, r.searched ? 0u : 1u);
        }
        EXPECT_EQ(o->count, 0u);  // the search's runs are not the other line's interrupts
        EXPECT_FALSE(o->internal_state & irqi_polling);
        EXPECT_EQ(irq_poll_active, 0u);
        o->status &= ~r.other_status;
        irqd_clear(o, r.other_state);
        irq_handler_release(other, &other_calls);
        irq_handler_release(line, &calls);
    }
}

TEST_F(SpuriousTest, a_search_meets_busy_lines_and_other_searchers) {
    ASSERT_EQ(irq_handler_request(line, h_none_counted, nullptr, irqf_shared, "dev", &calls), 0);
    ASSERT_EQ(irq_handler_request(other, h_handled_counted, nullptr, irqf_shared, "other", &other_calls), 0);
    irq_fixup_mode = irq_fixup_unhandled;
    // Another CPU runs the other line: it is left pending for that CPU, not waited for.
    irqd_set(o, irqd_in_progress);
    irq_unhandled_note(line, d, irq_none);
    EXPECT_EQ(other_calls, 0);
    EXPECT_TRUE(o->internal_state & irqi_pending);
    irqd_clear(o, irqd_in_progress);
    // Another CPU already searches: this one skips its search.
    irq_poll_active = 1;
    irq_unhandled_note(line, d, irq_none);
    EXPECT_EQ(other_calls, 0);
    EXPECT_EQ(irq_poll_active, 1u);
    irq_poll_active = 0;
    // A pending interrupt found while running is run again in the same try.
    static int runs;
    runs = 0;
    auto again = [](u32, void*) {
        if (++runs == 1) irq_descriptor_of(other)->internal_state |= irqi_pending;
        return irq_none;
    };
    irq_handler_release(other, &other_calls);
    ASSERT_EQ(irq_handler_request(other, again, nullptr, irqf_shared, "other", &other_calls), 0);
    irq_unhandled_note(line, d, irq_none);
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(o->internal_state & irqi_pending);
    irq_handler_release(other, &other_calls);
    irq_handler_release(line, &calls);
}

TEST_F(SpuriousTest, a_switched_off_line_is_polled_every_window_until_a_shared_handler_comes) {
    ASSERT_EQ(irq_handler_request(line, h_none_counted, nullptr, irqf_shared, "dev", &calls), 0);
    ASSERT_EQ(irq_handler_request(other, h_handled_counted, nullptr, irqf_shared, "other", &other_calls), 0);
    for (u32 i = 0; i < irq_spurious_check_every; i++) fire();  // stuck: nobody handles it
    ASSERT_TRUE(d->internal_state & irqi_spurious_disabled);
    ASSERT_TRUE(timer_pending(&irq_spurious_timer));
    calls = 0;
    fire();  // masked at the chip; a late one does not reach the handlers
    EXPECT_EQ(calls, 0);
    for (int round = 1; round <= 3; round++) {
        tick_count = tick_count + irq_spurious_window_ticks;
        run_on_kernel_stack([] { wheel_run_expired(); });
        EXPECT_EQ(calls, round);         // polled though switched off
        EXPECT_EQ(other_calls, 0);       // a line the detector left alone is not
        EXPECT_EQ(d->count, 0u);         // the poller's runs are not counted
        EXPECT_TRUE(timer_pending(&irq_spurious_timer));
        EXPECT_EQ(irq_spurious_timer.expiry, u32(tick_count) + irq_spurious_window_ticks);
    }
    // Another CPU polls or searches meanwhile: this round is skipped, the timer still re-armed.
    irq_poll_active = 1;
    tick_count = tick_count + irq_spurious_window_ticks;
    run_on_kernel_stack([] { wheel_run_expired(); });
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(timer_pending(&irq_spurious_timer));
    irq_poll_active = 0;
    // A second shared handler gives the line another chance.
    int second = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled_counted, nullptr, irqf_shared, "dev2", &second), 0);
    EXPECT_FALSE(d->internal_state & irqi_spurious_disabled);
    EXPECT_EQ(d->depth, 0u);
    fire();
    EXPECT_EQ(second, 1);
    irq_handler_release(line, &second);
    irq_handler_release(other, &other_calls);
    irq_handler_release(line, &calls);
}

TEST_F(SpuriousTest, boot_options_switch_the_detector_off_or_choose_the_search) {
    struct row {
        const char* line;
        u8 off;
        u32 mode;
        const char* log;
    } rows[] = {
        {"console=ttyS0", 0, irq_fixup_none, ""},
        {"irq.nodetect", 1, irq_fixup_none, "detection switched off"},
        {"irq.fixup=unhandled", 0, irq_fixup_unhandled, "after an unhandled one"},
        {"irq.nodetect irq.fixup=always", 1, irq_fixup_aggressive, "unhandled and polled"},
        {"irq.fixup=always irq.fixup=sometimes", 0, irq_fixup_none, "irq.fixup=sometimes: neither"},
        {"irq.fixup= irq.nodetected", 0, irq_fixup_none, "irq.fixup=: neither"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        irq_debug_off = 0;
        irq_fixup_mode = irq_fixup_none;
        logged.clear();
        irq_spurious_options_parse(r.line, strlen(r.line) + 1);
        EXPECT_EQ(irq_debug_off, r.off);
        EXPECT_EQ(irq_fixup_mode, r.mode);
        EXPECT_NE(logged.find(r.log), std::string::npos) << logged;
    }
    EXPECT_EQ(irq_debug_off_param(nullptr), 1);  // consumed
    EXPECT_EQ(irq_debug_off, 1);
}

// ---- auto-probe ----

// Lines 0-15 of a fake chip that records start-ups, shut-downs and probe types per line.
std::map<u32, std::string> probe_calls;
std::map<u32, u32> startup_result;
void probe_note(irq_descriptor* x, const char* what) {
    std::string& s = probe_calls[x->number];
    if (!s.empty()) s += ' ';
    s += what;
}
const irq_chip_ops probe_chip = {
    .name = "probe",
    .startup = [](irq_descriptor* x) { probe_note(x, "start"); return startup_result[x->number]; },
    .shutdown = [](irq_descriptor* x) { probe_note(x, "shut"); },
    .mask = [](irq_descriptor*) {},
    .unmask = [](irq_descriptor*) {},
    .set_type = [](irq_descriptor* x, u32 type) {
        probe_note(x, type == irq_type_probe ? "probe-type" : "type");
        return 0;
    },
};
const irq_chip_ops probe_chip_untyped = [] {
    irq_chip_ops c = probe_chip;
    c.set_type = nullptr;
    return c;
}();

// Interrupts the test makes arrive during the probe's 20 ms and 100 ms waits.
std::map<u32, std::vector<u32>> fire_during;
void fire_line(u32 irq) {
    irq_guard g;
    irq_descriptor* x = irq_descriptor_of(irq);
    x->flow_handler(irq, x);
}
void probe_wait(u32 ms) {
    for (u32 irq : fire_during[ms]) fire_line(irq);
}

class ProbeTest : public IrqTest {
protected:
    static constexpr u32 first = 8, lines = 6;  // 8..13; 5 (the fixture's) holds a handler
    void (*saved_sleep)(u32) = nullptr;
    int c = 0;

    void SetUp() override {
        IrqTest::SetUp();
        ASSERT_EQ(irq_descriptors_create(first, lines), 0);
        for (u32 i = first; i < first + lines; i++)
            irq_chip_and_flow_set(i, i == first + 1 ? &probe_chip_untyped : &probe_chip, irq_flow_edge, "probe");
        chip(&probe_chip, irq_flow_edge);
        ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &c), 0);
        irq_status_modify(first + lines - 1, 0, irqs_no_probe);  // 13 refuses probing
        probe_calls.clear();
        startup_result.clear();
        fire_during.clear();
        saved_sleep = irq_probe_sleep;
        irq_probe_sleep = probe_wait;
    }
    void TearDown() override {
        irq_probe_sleep = saved_sleep;
        irq_handler_release(line, &c);
        irq_descriptors_free_range(first, lines);
        IrqTest::TearDown();
    }
    u32 probed_bits() const { return ((1u << (lines - 1)) - 1) << first; }  // 8..12
    void expect_all_ended() {
        for (u32 i = first; i < first + lines; i++) {
            SCOPED_TRACE(i);
            irq_descriptor* x = irq_descriptor_of(i);
            EXPECT_FALSE(x->internal_state & irqi_autodetect);
            EXPECT_TRUE(irqd_test(x, irqd_disabled));
            EXPECT_EQ(x->depth, 1u);
        }
        EXPECT_FALSE(mutex_is_held(&irq_probe_mutex));
        EXPECT_TRUE(probe_calls[line].empty());            // a line with a handler is left alone
        EXPECT_TRUE(probe_calls[first + lines - 1].empty());  // and one that refuses probing
    }
};

TEST_F(ProbeTest, the_line_the_device_raised_is_found) {
    u32 mask = irq_probe_start();
    EXPECT_EQ(mask, probed_bits());
    EXPECT_TRUE(mutex_is_held(&irq_probe_mutex));
    EXPECT_EQ(probe_calls[first], "probe-type start start");
    EXPECT_EQ(probe_calls[first + 1], "start start");  // no set-type: none asked
    fire_line(first + 2);  // the device
    EXPECT_EQ(irq_probe_finish_number(mask), int(first + 2));
    EXPECT_EQ(probe_calls[first + 2], "probe-type start start shut");
    expect_all_ended();
}

TEST_F(ProbeTest, finish_results_for_none_and_several_fired_lines) {
    struct row {
        const char* what;
        std::vector<u32> fired;
        int number;
    } rows[] = {
        {"none", {}, 0},
        {"two", {first + 4, first + 1}, -int(first + 1)},
        {"three", {first + 2, first + 3, first + 4}, -int(first + 2)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        u32 mask = irq_probe_start();
        for (u32 irq : r.fired) fire_line(irq);
        EXPECT_EQ(irq_probe_finish_number(mask), r.number);
        expect_all_ended();
    }
    // The mask form: fired lines among 0-15, within the caller's mask.
    irq_probe_start();
    fire_line(first + 1);
    fire_line(first + 3);
    EXPECT_EQ(irq_probe_finish_mask(1u << (first + 3)), 1u << (first + 3));
    expect_all_ended();
}

TEST_F(ProbeTest, lines_that_fire_while_the_probe_settles_are_left_out) {
    fire_during[20] = {first};       // long pending: let in before the lines are marked
    fire_during[100] = {first + 3};  // fires on its own: not the device
    startup_result[first + 4] = 1;   // the chip says an interrupt is pending at start-up
    u32 mask = irq_probe_start();
    EXPECT_EQ(mask, probed_bits() & ~(1u << (first + 3)));
    EXPECT_EQ(probe_calls[first + 3], "probe-type start start shut");
    EXPECT_TRUE(irq_descriptor_of(first + 4)->internal_state & irqi_pending);
    EXPECT_EQ(irq_probe_finish_number(mask), 0);
    expect_all_ended();
}

}  // namespace
}  // namespace kern::testing
