// The trace core: tracer registration and switching (the boot choice, removal of the current
// tracer), the nestable stop, the header of every record, stack records, resizing.
#include <cstring>
#include <string>

#include "trace/tests/trace_core_fixture.h"

namespace kern {
namespace trace_testing {
namespace {

// The fixture restarts the core for each test, with the no-op tracer current. Registration links
// the caller's own tracer_ops into the core's list, so the tests remove their local ones before
// these go out of scope.
class trace_core : public trace_core_test {};

// The tracer callbacks get no pointer to the test, so they append to this shared string. Its text
// gives the order of the calls, and a test that compares it clears it first.
struct tracer_log {
    static inline std::string calls;
};
int probe_init(trace_array*) {
    tracer_log::calls += "init ";
    return 0;
}
void probe_reset(trace_array*) { tracer_log::calls += "reset "; }
void probe_stop(trace_array*) { tracer_log::calls += "stop "; }
int failing_init(trace_array*) { return -16; }

TEST_F(trace_core, tracer_names_and_switching) {
    EXPECT_EQ(trace_current_tracer, &nop_tracer);
    std::string name99(99, 'a'), name100(100, 'b');
    tracer_ops long_ok = {.name = name99.c_str()};
    tracer_ops too_long = {.name = name100.c_str()};
    tracer_ops nameless = {};
    EXPECT_EQ(tracer_add(&long_ok), 0);
    EXPECT_EQ(tracer_add(&too_long), -1);
    EXPECT_EQ(tracer_add(&nameless), -1);
    tracer_ops twin = {.name = "nop"};
    EXPECT_EQ(tracer_add(&twin), -1) << "the name is taken";
    EXPECT_EQ(trace_tracers, &long_ok) << "newest first";
    EXPECT_NE(long_ok.wait_pipe, nullptr) << "the default wait filled in";

    tracer_log::calls.clear();
    tracer_ops probe = {.name = "probe", .init = probe_init, .reset = probe_reset, .stop = probe_stop};
    ASSERT_EQ(tracer_add(&probe), 0);
    EXPECT_EQ(trace_tracer_switch("missing"), -22);
    EXPECT_EQ(trace_tracer_switch("nop"), 0) << "already current";
    EXPECT_EQ(tracer_log::calls, "");
    EXPECT_TRUE(trace_buffers_expanded) << "the first switch grows the buffers";
    // The rings started at 4 * ring_data_size. The empty log above shows that no probe callback
    // had run by then, so even a switch that changes no tracer expands them.
    EXPECT_EQ(trace_global.entries, trace_buffer_bytes_per_cpu);
    EXPECT_EQ(trace_tracer_switch("probe"), 0);
    EXPECT_EQ(trace_current_tracer, &probe);
    EXPECT_EQ(probe.enabled, 1);
    EXPECT_EQ(nop_tracer.enabled, 0);
    EXPECT_EQ(trace_tracer_switch("nop"), 0);
    // Leaving a tracer by a switch runs its reset and not its stop, although probe has both.
    EXPECT_EQ(tracer_log::calls, "init reset ");

    tracer_ops failing = {.name = "failing", .init = failing_init};
    ASSERT_EQ(tracer_add(&failing), 0);
    // The error from init comes back unchanged, and the tracer does not count as enabled.
    EXPECT_EQ(trace_tracer_switch("failing"), -16);
    EXPECT_EQ(failing.enabled, 0);
    tracer_remove(&failing);
    EXPECT_EQ(trace_current_tracer, &nop_tracer);
    tracer_remove(&long_ok);
    tracer_remove(&probe);
}

TEST_F(trace_core, removing_the_current_tracer_always_leaves_the_no_op_tracer_current) {
    // Has no reset callback, so removal must cope with a null one.
    tracer_ops probe = {.name = "probe", .init = probe_init, .stop = probe_stop};
    ASSERT_EQ(tracer_add(&probe), 0);
    for (bool enabled : {true, false}) {
        tracer_log::calls.clear();
        ASSERT_EQ(trace_tracer_switch("probe"), 0);
        trace_enabled = enabled;
        tracer_remove(&probe);
        EXPECT_EQ(trace_current_tracer, &nop_tracer) << enabled;
        EXPECT_FALSE(trace_enabled);
        EXPECT_EQ(tracer_log::calls, enabled ? "init stop " : "init ");
        EXPECT_EQ(trace_stop_count, enabled ? 1 : 0) << "a running tracer is stopped once";
        // Balances the stop made by the removal, so the second pass starts with a count of 0
        // again.
        if (enabled) tracing_start();
        // Registers probe again for the next pass, and after the last pass for the removal below,
        // which then takes out a tracer that is not current.
        ASSERT_EQ(tracer_add(&probe), 0);
    }
    tracer_remove(&probe);
    tracer_ops absent = {.name = "absent"};
    tracer_remove(&absent);   // logged, nothing else
    EXPECT_EQ(trace_current_tracer, &nop_tracer);
}

TEST_F(trace_core, a_tracer_chosen_at_boot_is_current_when_it_registers) {
    // The name has to be in place before the tracers register, since it is tracer_add that makes
    // the match; "other" registers first to show that a different name leaves the choice pending.
    strcpy(trace_boot_tracer, "booted");
    tracer_ops other = {.name = "other"};
    tracer_ops booted = {.name = "booted", .init = probe_init};
    ASSERT_EQ(tracer_add(&other), 0);
    EXPECT_EQ(trace_current_tracer, &nop_tracer);
    ASSERT_EQ(tracer_add(&booted), 0);
    EXPECT_EQ(trace_current_tracer, &booted);
    EXPECT_EQ(trace_boot_tracer[0], 0) << "the choice is used once";
    tracer_remove(&booted);
    tracer_remove(&other);
}

TEST_F(trace_core, nested_stops_need_as_many_starts) {
    u32 v = 1;
    tracing_stop();
    tracing_stop();
    EXPECT_NE(ring_write(trace_global.ring, 4, &v), 0);
    tracing_start();
    EXPECT_NE(ring_write(trace_global.ring, 4, &v), 0) << "still one stop open";
    EXPECT_TRUE(trace_stopped);
    tracing_start();
    EXPECT_EQ(ring_write(trace_global.ring, 4, &v), 0);
    EXPECT_FALSE(trace_stopped);
    tracing_start();   // one start too many: warned, count back at 0
    EXPECT_EQ(trace_stop_count, 0);
    // If the extra start had taken the count to -1, this stop would only bring it back to 0 and
    // the write below would be accepted.
    tracing_stop();
    EXPECT_NE(ring_write(trace_global.ring, 4, &v), 0);
    tracing_start();

    // The recording switch and the permanent one.
    trace_recording_stop();
    EXPECT_FALSE(tracing_is_on());
    trace_recording_start();
    EXPECT_TRUE(tracing_is_on());
    trace_disable_permanent();
    // An ordinary start does not lift the permanent stop, even with no nested stop open.
    tracing_start();
    EXPECT_TRUE(trace_stopped);
    EXPECT_EQ(ring_reserve(trace_global.ring, 4), nullptr);
}

TEST_F(trace_core, every_record_starts_with_the_common_header) {
    host_set_current_cpu(2);
    // Differs from the 102 the fixture gave this CPU's task, so the pid in the header must come
    // from the task current at the time of the reservation.
    tasks_[2].id_number = 4321;
    thread_record* t = current_thread();
    thread_flag_set(t, tif_need_resched);
    // Interrupts off, a hard interrupt inside a soft one, preemption count 3.
    ring_event* e = trace_buffer_reserve(trace_global.ring, 77, 16, 0, 0x10103);
    thread_flag_clear(t, tif_need_resched);   // before the commit's preemption check
    ASSERT_NE(e, nullptr);
    auto* h = static_cast<trace_record_header*>(ring_event_payload(e));
    EXPECT_EQ(h->type, 77);
    // The flags argument 0 lacks eflags_if, which gives irqs_off. In 0x10103 the 0x10000 part is
    // the hard interrupt, 0x100 the soft one, and the low 3 is the preemption count checked next.
    EXPECT_EQ(h->flags, trace_flag_irqs_off | trace_flag_need_resched | trace_flag_in_interrupt | trace_flag_in_soft_interrupt);
    EXPECT_EQ(h->preempt_count, 3);
    EXPECT_EQ(h->pid, 4321);
    EXPECT_EQ(h->reserved, 0);
    ring_commit(trace_global.ring, e);
    host_set_current_cpu(0);
}

TEST_F(trace_core, stack_records_hold_at_least_eight_entries) {
    trace_stack_record(trace_global.ring, eflags_if, 0, 0, nullptr);
    u64 ts;
    ring_event* e = ring_consume(trace_global.ring, 0, &ts, nullptr);
    ASSERT_NE(e, nullptr);
    u8* p = static_cast<u8*>(ring_event_payload(e));
    u32 count;
    // The count follows the 12-byte common header, and the 4-byte entries start at offset 16. With
    // 8 entries the payload is 16 + 32 = 48 bytes.
    memcpy(&count, p + 12, 4);
    EXPECT_GE(count, 8u);
    EXPECT_EQ(u32(ring_event_length(e)), (16 + 4 * count + 3) & ~3u);
    u32 first;
    memcpy(&first, p + 16, 4);
    EXPECT_NE(first, 0u) << "this test's own frames";

    // The option gates the after-commit form.
    trace_option_word &= ~trace_opt_stacktrace;
    trace_stack_record_opt(trace_global.ring, eflags_if, 0, 0);
    // Empty only because ring_consume above already took the first record.
    EXPECT_TRUE(ring_empty(trace_global.ring));
}

TEST_F(trace_core, resize_keeps_the_size_it_was_given_and_refuses_without_memory) {
    EXPECT_EQ(trace_resize(8 * ring_data_size), long(8 * ring_data_size));
    EXPECT_EQ(ring_size_bytes(trace_global.ring), 8 * ring_data_size);
    // With no pages to hand out, growing from 8 to 16 pages per CPU must fail; -1 lifts the limit
    // again.
    ring_testing::pages_left = 0;
    EXPECT_EQ(trace_resize(16 * ring_data_size), -12);
    ring_testing::pages_left = -1;
    EXPECT_EQ(ring_size_bytes(trace_global.ring), 8 * ring_data_size) << "the old size kept";
    EXPECT_EQ(trace_global.entries, 8 * ring_data_size);
    // Checked after both a successful and a failed resize: a stop or a per-CPU disable left behind
    // would keep recording off.
    EXPECT_EQ(trace_stop_count, 0);
    for (int cpu = 0; cpu < trace_cpus; cpu++) EXPECT_EQ(trace_global.data[cpu]->disabled, 0);
}

TEST_F(trace_core, messages_need_the_message_option_and_cut_at_1023) {
    trace_option_word &= ~trace_opt_printk;
    EXPECT_EQ(trace_message_text(0x3000, "off %d", 1), 0);
    EXPECT_EQ(tracebuf_printf_binary(0x3000, "off %d", 1), 0);
    EXPECT_TRUE(ring_empty(trace_global.ring));
    trace_option_word |= trace_opt_printk;
    std::string big(1500, 'm');
    EXPECT_EQ(trace_message_text(0x3000, "%s", big.c_str()), 1023);
    EXPECT_EQ(tracebuf_printf_binary(0x3000, "n=%d s=%s", 5, "x"), 2) << "a word each: 5 and \"x\"";
    EXPECT_EQ(tracebuf_printf_binary(0x3000, nullptr), 0);
    // The message-only option prints no header or separator, so the two messages come out joined,
    // and the null format adds nothing. drain puts the option word back, which leaves messages
    // enabled for the last case.
    std::string out = drain(trace_opt_printk | trace_opt_printk_msgonly);
    EXPECT_EQ(out, big.substr(0, 1023) + "n=5 s=x");
    // Too many packed words: nothing reserved.
    std::string wide(4100, 'w');
    // 4100 characters and a terminator need 1026 words. The 0 comes from that size, as the message
    // option is still on.
    EXPECT_EQ(tracebuf_printf_binary(0x3000, "%s", wide.c_str()), 0);
    EXPECT_TRUE(ring_empty(trace_global.ring));
}

}  // namespace
}  // namespace trace_testing
}  // namespace kern
