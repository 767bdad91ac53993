// The interrupt layer's and the soft interrupts' event classes as a table, then the real
// operations: a line's handler chain brackets each handler with its entry and exit, the run
// loop each vector's handler, and raising records the vector; with the events off none of
// them writes a record.
#include "core/kernel/soft_interrupt.h"
#include "core/kernel/softirq_trace.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_trace.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_irq_handler_entry, trace_event_irq_handler_exit, trace_event_softirq_entry,
    trace_event_softirq_exit, trace_event_softirq_raise;

namespace event_testing {
namespace {

constexpr u32 spare_vector = 3;   // no owner installs a handler there

int handled(u32, void*) { return irq_handled; }
int not_mine(u32, void*) { return irq_none; }
int vector_runs;
void vector_handler(deferred_vector_entry*) { vector_runs++; }

class irq_events_test : public event_test {
protected:
    u8 saved_debug_off = 0;
    deferred_vector_entry saved_entry{};

    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_irq_handler_entry, &tracepoint_irq_handler_exit, &tracepoint_softirq_entry,
                    &tracepoint_softirq_exit, &tracepoint_softirq_raise});
        for (trace_event_desc* d : {&trace_event_irq_handler_entry, &trace_event_irq_handler_exit,
                                    &trace_event_softirq_entry, &trace_event_softirq_exit, &trace_event_softirq_raise})
            install_listed(d);
        saved_debug_off = irq_debug_off;
        irq_debug_off = 1;   // the chain runs on a bare descriptor: no spurious accounting
        saved_entry = deferred_vector_table[spare_vector];
        vector_runs = 0;
    }
    void TearDown() override {
        deferred_vector_table[spare_vector] = saved_entry;
        irq_debug_off = saved_debug_off;
        event_test::TearDown();
    }
};

// A name is copied after the fixed part (location word 20 | 4 << 16); a missing one records
// as "(null)" (7 bytes, the record rounded to 28); the exit prints a nonzero result as handled; a vector prints with its name,
// and a damaged vector number prints as unknown.
TEST_F(irq_events_test, every_class_records_and_prints_its_fields) {
    static irq_action ata{}, anonymous{};
    ata.name = "ata";
    const irq_action* a = &ata;
    const irq_action* n = &anonymous;
    const event_row rows[] = {
        {"irq_handler_entry", [&] { tracepoint_fire(tracepoint_irq_handler_entry, 14u, a); }, 24,
         {{12, 14}, {16, 20u | 4u << 16}}, "irq_handler_entry: irq=14 name=ata", {{20, 'a'}, {22, 'a'}, {23, 0}}},
        {"irq_handler_entry", [&] { tracepoint_fire(tracepoint_irq_handler_entry, 0u, n); }, 28,
         {{12, 0}, {16, 20u | 7u << 16}}, "irq_handler_entry: irq=0 name=(null)"},
        {"irq_handler_exit", [&] { tracepoint_fire(tracepoint_irq_handler_exit, 14u, a, irq_handled); }, 20,
         {{12, 14}, {16, 1}}, "irq_handler_exit: irq=14 ret=handled"},
        {"irq_handler_exit", [&] { tracepoint_fire(tracepoint_irq_handler_exit, 7u, a, irq_none); }, 20,
         {{12, 7}, {16, 0}}, "irq_handler_exit: irq=7 ret=unhandled"},
        {"softirq_entry", [] { tracepoint_fire(tracepoint_softirq_entry, 1u); }, 16, {{12, 1}},
         "softirq_entry: vec=1 [action=timer]"},
        {"softirq_exit", [] { tracepoint_fire(tracepoint_softirq_exit, 9u); }, 16, {{12, 9}},
         "softirq_exit: vec=9 [action=rcu]"},
        {"softirq_raise", [] { tracepoint_fire(tracepoint_softirq_raise, 0u); }, 16, {{12, 0}},
         "softirq_raise: vec=0 [action=jobs-high]"},
        {"softirq_raise", [] { tracepoint_fire(tracepoint_softirq_raise, 0xffffffffu); }, 16, {{12, 0xffffffffu}},
         "softirq_raise: vec=4294967295 [action=unknown]"},
    };
    check_event_rows(rows, "irq");
}

std::string chain_run(u32 number, irq_action* first) {
    irq_descriptor d{};
    d.number = number;
    irq_disable();
    int r = irq_action_chain_run(&d, first);
    irq_enable();
    return std::to_string(r);
}

std::string raise_and_run(u32 vector) {
    irq_disable();
    deferred_raise_irqs_off(vector);
    deferred_work_run();
    irq_enable();
    return std::to_string(vector_runs);
}

// Two actions share line 11: each handler call lies between its own entry and exit, in chain
// order, and the exits carry each handler's own result.
TEST_F(irq_events_test, the_operations_fire_their_events) {
    irq_action second{not_mine, irqf_shared, nullptr, nullptr, nullptr, 11, nullptr, nullptr, 0, 0, "second", nullptr};
    irq_action first{handled, irqf_shared, nullptr, nullptr, &second, 11, nullptr, nullptr, 0, 0, "first", nullptr};
    deferred_vector_set(spare_vector, vector_handler);

    // Off: the operations run and no record is written.
    EXPECT_EQ(chain_run(11, &first), "1");
    EXPECT_EQ(raise_and_run(spare_vector), "1");
    EXPECT_TRUE(records().empty());

    ASSERT_EQ(events_set_clear_by_name(nullptr, "irq", nullptr, 1), 0);
    EXPECT_EQ(chain_run(11, &first), "1");
    EXPECT_EQ(raise_and_run(spare_vector), "2");
    ASSERT_EQ(events_set_clear_by_name(nullptr, "irq", nullptr, 0), 0);
    std::string text = listing();
    size_t from = 0;
    for (const char* line :
         {"irq_handler_entry: irq=11 name=first\n", "irq_handler_exit: irq=11 ret=handled\n",
          "irq_handler_entry: irq=11 name=second\n", "irq_handler_exit: irq=11 ret=unhandled\n",
          "softirq_raise: vec=3 [action=vector-3]\n", "softirq_entry: vec=3 [action=vector-3]\n",
          "softirq_exit: vec=3 [action=vector-3]\n"}) {
        size_t at_ = text.find(line, from);
        EXPECT_NE(at_, std::string::npos) << line << text;
        if (at_ != std::string::npos) from = at_ + 1;
    }
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
