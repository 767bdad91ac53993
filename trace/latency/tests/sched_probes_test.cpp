// Scheduler probes: counted command-name recording, switch and wake-up records, the no-op
// tracer's options.
#include "base/hw.h"
#include "trace/latency/tests/latency_fixture.h"
#include "trace/saved_names.h"

namespace kern {
namespace {

class sched_probes_test : public latency_testing::latency_test {};

TEST_F(sched_probes_test, recording_users_are_counted) {
    command_recording_start();
    command_recording_start();
    // Two users still mean one attached probe for each point: the first start attaches them and
    // the second only raises the user count.
    EXPECT_EQ(tracepoint_sched_switch.enabled, 1);
    EXPECT_EQ(tracepoint_sched_wake.enabled, 1);
    EXPECT_EQ(tracepoint_sched_wake_new.enabled, 1);
    command_recording_stop();
    EXPECT_EQ(tracepoint_sched_switch.enabled, 1) << "one user remains";
    command_recording_stop();
    EXPECT_EQ(tracepoint_sched_switch.enabled, 0);
    EXPECT_EQ(tracepoint_sched_wake_new.enabled, 0);
    EXPECT_EQ(sched_probe_users, 0);
}

TEST_F(sched_probes_test, names_always_records_only_for_record_users) {
    task_record* prev = task(300, 120);
    task_record* next = task(301, 100, 2);
    // Ten bytes are the nine letters and the terminating null.
    memcpy(next->command_name, "next-task", 10);
    command_recording_start();
    u32 f = irq_save();
    tracepoint_fire(tracepoint_sched_switch, prev, next);
    irq_restore(f);
    char name[16];
    command_name_find(301, name);
    EXPECT_STREQ(name, "next-task") << "the name is saved";
    // records_of consumes what it reads, so the ring is empty for the part that follows.
    EXPECT_EQ(records_of(trace_type_context_switch), 0) << "no record user";

    // This start has to leave the user count alone. If it took a share, the single stop at the end
    // could not bring sched_probe_users back to 0.
    switch_records_start();
    EXPECT_EQ(switch_record_users, 0) << "no trace array set: refused";
    switch_records_array_set(&trace_global);
    switch_records_start();
    // The two states differ so that the prev_state check below can tell whose state was stored.
    next->run_state = 0;
    prev->run_state = 1;
    f = irq_save();
    tracepoint_fire(tracepoint_sched_switch, prev, next);
    tracepoint_fire(tracepoint_sched_wake, next, 1);
    tracepoint_fire(tracepoint_sched_wake_new, next, 1);
    irq_restore(f);
    // Records come out in the order they were written: the switch first, then the two wake-ups.
    ring_event* e = ring_consume(trace_global.ring, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    auto* r = static_cast<switch_trace_record*>(ring_event_payload(e));
    EXPECT_EQ(reinterpret_cast<trace_record_header*>(r)->type, trace_type_context_switch);
    EXPECT_EQ(r->prev_pid, 300u);
    EXPECT_EQ(r->next_pid, 301u);
    EXPECT_EQ(r->next_cpu, 2u);
    EXPECT_EQ(r->prev_prio, 120u);
    EXPECT_EQ(r->prev_state, 1u);
    EXPECT_EQ(r->next_prio, 100u);
    // An ordinary wake-up and the wake-up of a new task leave the same type of record, so one loop
    // checks both.
    for (int i = 0; i < 2; i++) {
        e = ring_consume(trace_global.ring, 0, nullptr, nullptr);
        ASSERT_NE(e, nullptr);
        r = static_cast<switch_trace_record*>(ring_event_payload(e));
        EXPECT_EQ(reinterpret_cast<trace_record_header*>(r)->type, trace_type_wakeup);
        EXPECT_EQ(r->prev_pid, u32(tasks_[0].id_number)) << "the running task is the waker";
        EXPECT_EQ(r->next_pid, 301u);
    }
    // A CPU whose buffer is held (being reset or read out) gets nothing.
    trace_global.data[0]->disabled++;
    f = irq_save();
    tracepoint_fire(tracepoint_sched_switch, prev, next);
    irq_restore(f);
    trace_global.data[0]->disabled--;
    // Firing with the count raised has to add nothing, and the three earlier records were consumed
    // above, so the ring holds no switch record.
    EXPECT_EQ(records_of(trace_type_context_switch), 0);
    switch_records_stop();
    command_recording_stop();
    // Both kinds of user share this count, so it reaches 0 only after the record user and the name
    // user have both stopped.
    EXPECT_EQ(sched_probe_users, 0);
}

TEST_F(sched_probes_test, nop_tracer_options) {
    EXPECT_EQ(nop_option_set(0, 1, 1), 0);
    EXPECT_EQ(nop_option_set(1, 1, 0), 0);
    // Of the bits tried here, 2 is the one refused; 1 and 8 are accepted.
    EXPECT_EQ(nop_option_set(0, 2, 1), -22);
    EXPECT_EQ(nop_option_set(0, 8, 1), 0);
}

}  // namespace
}  // namespace kern
