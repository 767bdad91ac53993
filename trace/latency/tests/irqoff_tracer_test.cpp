// The interrupts-off and preemption-off tracers driven by scripted changes of the interrupt
// flag and the preemption count, through the base layer's own wrappers.
#include <string>
#include <thread>
#include <vector>

#include "base/hw.h"
#include "base/preempt.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/tests/latency_fixture.h"
#include "trace/trace_iterator.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

using latency_testing::clock_now;

// One step of a script: a change of state, then time passing.
enum step_op { cli, sti, save, restore, poff, pon, pause, resume, wait };
struct step {
    step_op op;
    // Nanoseconds the test clock advances after the change, so the time counts towards the state
    // the step has just set up.
    u64 ns;
};

class irqoff_tracer_test : public latency_testing::latency_test {
protected:
    // Plays the steps in order on the calling thread. Flag words saved by save steps live in a
    // stack local to one call, so a restore needs an earlier save in the same script. A cli or
    // poff may stay open when the script ends: later tests split a section over several calls to
    // act in the middle of it.
    void run(const std::vector<step>& script) {
        std::vector<u32> saved;
        for (const step& s : script) {
            switch (s.op) {
            case cli: irq_disable(); break;
            case sti: irq_enable(); break;
            case save: saved.push_back(irq_save()); break;
            case restore: irq_restore(saved.back()); saved.pop_back(); break;
            case poff: preempt_disable(); break;
            // The count drops without a reschedule, so a script stays in the test and does not
            // enter the scheduler.
            case pon: preempt_enable_no_resched(); break;
            case pause: irqoff_latency_pause(); break;
            case resume: irqoff_latency_resume(); break;
            case wait: break;
            }
            // The clock moves after the change, so a section lasts from its opening step up to,
            // but not including, the time of its closing step. With cli 100, save 100, restore 100
            // and sti 0, the closing sti finds 300 ns gone.
            clock_now += s.ns;
        }
    }
};

struct script_case {
    const char* tracer;
    std::vector<step> script;
    // Expected trace_max_latency in nanoseconds once the whole script has run; 0 means that no
    // section was reported.
    u64 max;
    const char* why;
};

TEST_F(irqoff_tracer_test, scripted_sections_give_the_worst_latency) {
    // Two cases traced. For irqsoff over poff 100, cli 200, sti 100, pon 0, the flag goes off at
    // 100 and comes back at 300, which gives 200; preemptirqsoff opens at the poff and closes at
    // the pon, which gives 400. In the pause case the section is cut at 100 and a new one opens at
    // 1100 and ends at 1250, so the worst is 150; counting the pause would give 1250.
    const script_case cases[] = {
        {"irqsoff", {{cli, 500}, {sti, 0}}, 500, "one section"},
        {"irqsoff", {{cli, 100}, {save, 100}, {restore, 100}, {sti, 0}}, 300,
         "a nested save and restore neither starts nor ends a section"},
        {"irqsoff", {{sti, 700}, {wait, 0}}, 0, "enabling with no section started does nothing"},
        {"irqsoff", {{cli, 300}, {sti, 10}, {cli, 200}, {sti, 0}}, 300, "the worst of two"},
        {"irqsoff", {{poff, 100}, {cli, 200}, {sti, 100}, {pon, 0}}, 200,
         "type 2 times interrupts off inside a preemption-off region"},
        {"preemptirqsoff", {{poff, 100}, {cli, 200}, {sti, 100}, {pon, 0}}, 400,
         "type 6 times the preemption-off region; the inner cli starts nothing"},
        {"preemptirqsoff", {{cli, 100}, {poff, 200}, {sti, 100}, {pon, 0}}, 400,
         "type 6: a section opened by cli closes when preemption comes back on"},
        {"preemptoff", {{cli, 300}, {sti, 0}}, 0, "type 4 ignores the interrupt flag"},
        {"preemptoff", {{poff, 250}, {poff, 50}, {pon, 50}, {pon, 0}}, 350, "only the count leaving zero counts"},
        {"preemptoff", {{poff, 100}, {pause, 1000}, {resume, 150}, {pon, 0}}, 150,
         "a paused stretch (the idle sleep) is never part of a section"},
        {"irqsoff", {{cli, 5000000000ull}, {sti, 0}}, 5000000000ull, "latencies over 4.29 s keep 64 bits"},
    };
    // The cases share one global maximum and rely on the tracer switch to clear it: the second
    // expects 300 straight after the first has left 500.
    for (const script_case& c : cases) {
        ASSERT_EQ(trace_tracer_switch(c.tracer), 0) << c.why;
        run(c.script);
        EXPECT_EQ(trace_max_latency, c.max) << c.tracer << ": " << c.why;
        // A script has to leave interrupts on and the count at zero, or the next case would start
        // inside a state it did not set up.
        EXPECT_TRUE(irqs_enabled());
        EXPECT_EQ(preempt_count(), 0);
        ASSERT_EQ(trace_tracer_switch("nop"), 0);
    }
}

TEST_F(irqoff_tracer_test, combined_tracer_starts_nothing_at_cli_while_preemption_is_off) {
    preempt_disable();   // raised before timing began: no preemption section is open
    ASSERT_EQ(trace_tracer_switch("preemptirqsoff"), 0);
    // The cli comes with the count at 1, so it opens nothing, and the pon that brings the count to
    // zero finds no section to close. The 200 ns that pass are therefore not reported.
    run({{cli, 100}, {sti, 100}, {pon, 0}});
    EXPECT_EQ(trace_max_latency, 0u);
    // Once the count has been back at zero, a poff opens a section again and its 60 ns are
    // reported.
    run({{poff, 60}, {pon, 0}});
    EXPECT_EQ(trace_max_latency, 60u);
}

TEST_F(irqoff_tracer_test, a_report_snapshots_the_section) {
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    EXPECT_EQ(irqsoff_trace_type, irqsoff_type_irqs);
    EXPECT_TRUE(trace_option_word & trace_opt_latency_format);
    run({{cli, 800}, {sti, 0}});
    ASSERT_EQ(trace_max_latency, 800u);
    EXPECT_EQ(trace_max.data[0]->saved_latency, 800u);
    EXPECT_NE(trace_max.data[0]->critical_start, 0u);
    EXPECT_NE(trace_max.data[0]->critical_end, 0u);
    // The fixture zeroes this number before each test, so 1 means exactly one report so far.
    EXPECT_EQ(irqsoff_max_sequence, 1u);
    // The section's boundary records went into the ring that is now the snapshot.
    int n = 0;
    while (ring_consume(trace_max.ring, 0, nullptr, nullptr)) n++;
    EXPECT_EQ(n, 2) << "a function record at each end";
    run({{cli, 800}, {sti, 0}});
    EXPECT_EQ(irqsoff_max_sequence, 1u) << "a latency equal to the maximum does not replace it";
    ASSERT_EQ(trace_tracer_switch("nop"), 0);
    EXPECT_EQ(irqsoff_trace_type, 0u) << "the hooks cost a load and test again";
    EXPECT_FALSE(trace_option_word & trace_opt_latency_format) << "options restored";
}

TEST_F(irqoff_tracer_test, threshold_mode_reports_every_section_at_or_over_it) {
    // Set before the tracer starts. With a threshold in force a section is compared with it and
    // not with the maximum so far.
    trace_threshold_ns = 100;
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    // 150 is reported, 99 is passed over, and 100 is reported because it equals the threshold. The
    // maximum thus goes down from 150 to 100, which cannot happen without a threshold.
    run({{cli, 150}, {sti, 0}, {cli, 99}, {sti, 0}, {cli, 100}, {sti, 0}});
    EXPECT_EQ(trace_max_latency, 100u) << "the last section at the threshold was reported";
    EXPECT_EQ(irqsoff_max_sequence, 2u) << "150 and 100, not 99";
}

TEST_F(irqoff_tracer_test, stopped_tracing_or_switched_off_timing_keeps_the_maximum) {
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    run({{cli, 300}, {sti, 0}});
    // The stop hook is called directly because switching to another tracer and back would clear
    // the maximum that this test watches.
    irqsoff_tracer.stop(&trace_global);
    // At 900 ns this section would replace the 300 if timing were still on.
    run({{cli, 900}, {sti, 0}});
    EXPECT_EQ(trace_max_latency, 300u);
    irqsoff_tracer.start(&trace_global);
    // A section already open when timing stops is closed without a report.
    run({{cli, 50}});
    irqsoff_tracer.stop(&trace_global);
    run({{wait, 900}, {sti, 0}});
    irqsoff_tracer.start(&trace_global);
    // If the start time of the abandoned section had survived, this sti would report 50 + 900 +
    // 400 = 1350 instead of 400.
    run({{cli, 400}, {sti, 0}});
    EXPECT_EQ(trace_max_latency, 400u) << "the next section starts afresh";
}

TEST_F(irqoff_tracer_test, graph_option_clears_the_maximum_and_others_are_refused) {
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    run({{cli, 300}, {sti, 0}});
    ASSERT_EQ(trace_max_latency, 300u);
    // The arguments are the old option word, the bit and its wanted state, as in
    // wakeup_option_set. Bit 2 is not the graph option, so the call fails and changes nothing.
    EXPECT_EQ(irqsoff_option_set(0, 2, 1), -22);
    // The bit is already clear in the old word 0, so the request ends early and the maximum of 300
    // survives.
    EXPECT_EQ(irqsoff_option_set(0, 1, 0), 0) << "unchanged";
    EXPECT_EQ(trace_max_latency, 300u);
    // A real change of display restarts the measurement, so the old maximum is dropped.
    EXPECT_EQ(irqsoff_option_set(0, 1, 1), 0);
    EXPECT_EQ(trace_max_latency, 0u);
    run({{cli, 120}, {sti, 0}});
    EXPECT_EQ(trace_max_latency, 120u) << "timing runs again after the switch";
}

TEST_F(irqoff_tracer_test, sections_are_per_cpu) {
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    run({{cli, 100}});
    // The second thread plays CPU 1. It first sets its CPU number and turns its interrupt flag on,
    // so that the irq_disable is a real change from on to off and opens a section there.
    std::thread other([&] {
        host_set_current_cpu(1);
        host_irq_flags = eflags_if;
        irq_disable();
        clock_now += 1000;
        irq_enable();
    });
    // Joining first means that the clock and the maximum are read only after the other thread has
    // finished with them.
    other.join();
    EXPECT_EQ(trace_max_latency, 1000u);
    // CPU 0's section opened at 0 and the clock now stands at 100 + 1000, so it closes with 1100
    // and beats the 1000 from CPU 1.
    run({{sti, 0}});
    EXPECT_EQ(trace_max_latency, 1100u) << "CPU 0's section, open meanwhile, is longer: reported";
}

TEST_F(irqoff_tracer_test, functions_are_recorded_only_inside_a_section_with_interrupts_off) {
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    EXPECT_EQ(fnhook_shared_ops.function, irqsoff_function_callback) << "registered as the shared record";
    irqsoff_function_callback(0x1000, 0x2000, nullptr);   // no section
    run({{cli, 10}});
    irqsoff_function_callback(0x1000, 0x2000, nullptr);
    graph_entry_info entry = {0x1000, 0};
    // A result of 1 means the entry was recorded; the same call gives 0 below, where the CPU's
    // disabled count is already raised.
    EXPECT_EQ(irqsoff_graph_entry(&entry), 1);
    graph_return_info ret = {0x1000, 5, 9, 0, 0};
    irqsoff_graph_return(&ret);
    // Nested under a record being written on this CPU: nothing.
    __atomic_add_fetch(&trace_global.data[0]->disabled, 1, __ATOMIC_SEQ_CST);
    irqsoff_function_callback(0x1000, 0x2000, nullptr);
    EXPECT_EQ(irqsoff_graph_entry(&entry), 0);
    __atomic_sub_fetch(&trace_global.data[0]->disabled, 1, __ATOMIC_SEQ_CST);
    run({{sti, 0}});
    // The test has taken back its own increment, so a value other than 0 would mean that a
    // callback raised the count and did not lower it.
    EXPECT_EQ(trace_global.data[0]->disabled, 0);
    irqsoff_function_callback(0x1000, 0x2000, nullptr);   // the section is over
    irqsoff_tracer.stop(&trace_global);   // reading takes locks: no sections of its own
    int functions = 0, entries = 0, returns = 0;
    // The worst section's records went to the snapshot with it.
    for (trace_array* tr : {&trace_max, &trace_global})
        while (ring_event* e = ring_consume(tr->ring, 0, nullptr, nullptr)) {
            // Consuming a record removes it from its ring, so each one is counted once. Both
            // arrays are read so that the totals do not depend on which records went with the
            // snapshot.
            u16 type = static_cast<trace_record_header*>(ring_event_payload(e))->type;
            functions += type == trace_type_function;
            entries += type == trace_type_function_entry;
            returns += type == trace_type_function_return;
        }
    // Of the four direct calls to the function callback only the second counts: the others come
    // before the section, under a raised disabled count, and after the section.
    EXPECT_EQ(functions, 3) << "the two boundaries and the one call inside";
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(returns, 1);
    ASSERT_EQ(trace_tracer_switch("nop"), 0);
    EXPECT_EQ(fnhook_shared_ops.function, fnhook_stub);
}

TEST_F(irqoff_tracer_test, graph_display_registers_the_graph_pair_and_the_header_names_the_worst_section) {
    ASSERT_EQ(trace_tracer_switch("irqsoff"), 0);
    // The setter is called directly with old word 0, so the test stores the new option value
    // itself; the header printed below is expected in graph form.
    irqsoff_tracer.flags->value = 1;
    ASSERT_EQ(irqsoff_option_set(0, 1, 1), 0);
    EXPECT_EQ(graph_entry_callback_slot, irqsoff_graph_entry);
    run({{cli, 2000}, {sti, 0}});
    trace_iterator iter{};
    iter.tr = &trace_max;
    iter.trace = &irqsoff_tracer;
    // The header goes into this plain buffer through the text iterator, whose count then gives the
    // length of the text.
    std::vector<char> buf(4096);
    text_iterator it{};
    it.buffer = buf.data();
    it.size = u32(buf.size());
    it.private_data = &iter;
    irqsoff_tracer.print_header(&it);
    std::string text(buf.data(), it.count);
    EXPECT_NE(text.find("# latency tracer: irqsoff\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# worst latency: 2 us on CPU 0"), std::string::npos) << text;
    EXPECT_NE(text.find("FUNCTION CALLS"), std::string::npos) << "the graph printer's columns follow";
    // The option is cleared before the tracer is switched off, so the stop has to go by what was
    // registered, not by what the option says now. It also keeps graph display from leaking into
    // later tests, since the option word belongs to the global tracer.
    irqsoff_tracer.flags->value = 0;
    ASSERT_EQ(trace_tracer_switch("nop"), 0);
    EXPECT_EQ(graph_entry_callback_slot, graph_entry_stub) << "stopped as started";
}

}  // namespace
}  // namespace kern
