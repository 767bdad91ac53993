// The graph tracer's return stack: push and pop in order, the 51st call's overrun, the hook's
// swap of the return address (and its restoring when a call is not traced), corrupted stacks
// that stop tracing and continue at the halt, suspend's pause, one registered pair at a time.
#include "trace/function/graph_tracer.h"
#include "trace/function/tests/fnhook_fixture.h"
#include "base/host/user_fault.h"
#include "services/power_notifier.h"
#include "trace/trace_clock.h"
#include "trace/trace_core.h"

namespace kern {
namespace {

using namespace fnhook_testing;

int entries_seen;
std::vector<graph_return_info> returns_seen;
int count_entry(graph_entry_info*) { return ++entries_seen, 1; }
int refuse_entry(graph_entry_info*) { return 0; }
void note_return(graph_return_info* info) { returns_seen.push_back(*info); }

class graph_return_stack : public fnhook_test {
protected:
    graph_return_record stack_[graph_stack_depth];
    task_record* t = nullptr;
    void SetUp() override {
        fnhook_test::SetUp();
        t = per_cpu(running_task, 0);
        t->graph_stack = stack_;
        t->graph_depth = -1;
        t->graph_overrun = t->graph_pause = 0;
        entries_seen = 0;
        returns_seen.clear();
        graph_entry_callback_slot = count_entry;
        graph_return_callback_slot = note_return;
    }
    void TearDown() override {
        t->graph_stack = nullptr;
        graph_forget();
        graph_entry_callback_slot = graph_entry_stub;
        graph_return_callback_slot = graph_return_stub;
        fnhook_test::TearDown();
    }
};

TEST_F(graph_return_stack, pushes_fill_fifty_entries_the_fifty_first_overruns_and_pops_come_back_in_order) {
    for (int i = 0; i < graph_stack_depth; i++) {
        s32 depth = -5;
        ASSERT_EQ(graph_return_push(0x1000 + uptr(i), 0x2000 + uptr(i), &depth, 0x3000 + uptr(i)), 0);
        EXPECT_EQ(depth, i);
    }
    s32 depth = -5;
    EXPECT_EQ(graph_return_push(0x9999, 0x9999, &depth, 0x9999), -ebusy);
    EXPECT_EQ(t->graph_overrun, 1);
    EXPECT_EQ(t->graph_depth, graph_stack_depth - 1);
    for (int i = graph_stack_depth - 1; i >= 0; i--) ASSERT_EQ(graph_return_pop(0x3000 + uptr(i)), 0x1000 + uptr(i));
    EXPECT_EQ(t->graph_depth, -1);
    ASSERT_EQ(returns_seen.size(), size_t(graph_stack_depth));
    EXPECT_EQ(returns_seen[0].func, 0x2000u + graph_stack_depth - 1);
    EXPECT_EQ(returns_seen[0].depth, graph_stack_depth - 1);
    EXPECT_EQ(returns_seen[0].overrun, 1u);   // the return records report the overruns
    EXPECT_GE(returns_seen[0].rettime, returns_seen[0].calltime);
    EXPECT_FALSE(function_trace_is_paused());
    // A task without a stack is not hooked.
    t->graph_stack = nullptr;
    EXPECT_EQ(graph_return_push(0x1, 0x2, &depth, 0x3), -ebusy);
}

TEST_F(graph_return_stack, the_hook_swaps_the_return_address_and_puts_it_back_when_the_call_is_not_traced) {
    struct case_ {
        const char* what;
        graph_entry_func entry;
        s32 pause;
        s32 depth_before;   // 49: full
        bool hooked;
    } cases[] = {
        {"traced", count_entry, 0, -1, true},
        {"entry callback says no", refuse_entry, 0, -1, false},
        {"task paused", count_entry, 1, -1, false},
        {"stack full", count_entry, 0, graph_stack_depth - 1, false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        graph_entry_callback_slot = c.entry;
        t->graph_pause = c.pause;
        t->graph_depth = c.depth_before;
        uptr slot = 0xc0ffee;
        graph_return_hook(&slot, 0x4000, 0x5000);
        EXPECT_EQ(slot, c.hooked ? uptr(graph_return_trampoline) : uptr(0xc0ffee));
        EXPECT_EQ(t->graph_depth, c.hooked ? 0 : c.depth_before);
        if (c.hooked) {
            EXPECT_EQ(stack_[0].ret, 0xc0ffeeu);
            EXPECT_EQ(stack_[0].func, 0x4000u);
            EXPECT_EQ(stack_[0].fp, 0x5000u);
        }
    }
    EXPECT_EQ(t->graph_overrun, 1);
    // An unreadable slot stops function tracing and changes nothing.
    t->graph_pause = 0;
    t->graph_depth = -1;
    graph_entry_callback_slot = count_entry;
    entries_seen = 0;
    uptr bad_slot = 0xc0ffee;
    static uptr* faulting;
    faulting = &bad_slot;
    host_user_fault = [](const void* a) { return a >= faulting && a < faulting + 1; };
    graph_return_hook(&bad_slot, 0x4000, 0x5000);
    host_user_fault = nullptr;
    EXPECT_EQ(bad_slot, 0xc0ffeeu);
    EXPECT_TRUE(function_trace_is_paused());
    EXPECT_EQ(entries_seen, 0);
}

TEST_F(graph_return_stack, a_corrupted_stack_stops_tracing_and_continues_at_the_halt_never_at_a_wrong_address) {
    struct case_ {
        const char* what;
        s32 depth;
        u32 ret, fp_stored, fp_given;
    } cases[] = {
        {"negative index", -1, 0x1000, 0x3000, 0x3000},
        {"frame pointer mismatch", 0, 0x1000, 0x3000, 0x3004},
        {"zero return address", 0, 0, 0x3000, 0x3000},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        function_trace_stopped = 0;
        t->graph_depth = c.depth;
        stack_[0] = {c.ret, 0x2000, 0, 0, c.fp_stored};
        EXPECT_EQ(graph_return_pop(c.fp_given), uptr(graph_return_halt));
        EXPECT_EQ(function_trace_stopped, 1);
        // The stop is for good: a counted pause's lowering does not undo it.
        function_trace_pause_raise();
        function_trace_pause_lower();
        EXPECT_TRUE(function_trace_is_paused());
    }
}

TEST_F(graph_return_stack, suspend_pauses_the_running_task_and_resume_lowers_it_hibernation_events_do_nothing) {
    struct step {
        unsigned long event;
        s32 pause_after;
    } steps[] = {{power_event_suspend_prepare, 1}, {power_event_hibernate_prepare, 1},
                 {power_event_hibernate_done, 1}, {power_event_suspend_done, 0}};
    for (const step& s : steps) {
        EXPECT_EQ(graph_power_event(nullptr, s.event, nullptr), 0);
        EXPECT_EQ(t->graph_pause, s.pause_after) << s.event;
    }
}

TEST_F(graph_return_stack, sleeping_time_is_taken_out_of_the_calls_unless_the_sleep_time_option_is_set) {
    task_record other{};
    s32 depth;
    ASSERT_EQ(graph_return_push(0x1000, 0x2000, &depth, 0x3000), 0);
    ASSERT_EQ(graph_return_push(0x1004, 0x2004, &depth, 0x3004), 0);
    u64 t0 = stack_[0].calltime, t1 = stack_[1].calltime;
    u64 a = tclock_local();
    graph_switch_probe(nullptr, t, &other);
    EXPECT_GE(t->graph_timestamp, a);
    t->graph_timestamp = a - 5000000;   // as if switched out 5 ms ago
    graph_switch_probe(nullptr, &other, t);
    u64 b = tclock_local();
    for (u64 added : {stack_[0].calltime - t0, stack_[1].calltime - t1}) {
        EXPECT_GE(added, 5000000u);
        EXPECT_LE(added, 5000000u + (b - a));
    }
    u32 saved = trace_option_word;
    trace_option_word |= trace_opt_graph_1;
    u64 before = stack_[0].calltime;
    t->graph_timestamp = 1;
    graph_switch_probe(nullptr, &other, t);
    EXPECT_EQ(stack_[0].calltime, before);
    trace_option_word = saved;
}

TEST_F(graph_return_stack, one_pair_is_registered_at_a_time_and_unregistering_restores_the_stubs) {
    t->graph_stack = nullptr;
    ASSERT_EQ(graph_tracer_register(note_return, count_entry), 0);
    EXPECT_EQ(graph_active, 1);
    EXPECT_EQ(graph_entry_callback_slot, count_entry);
    EXPECT_EQ(graph_tracer_register(note_return, refuse_entry), -ebusy);
    EXPECT_EQ(graph_jump_site[1], 1);   // the graph caller is on
    // A task made while registered gets a stack of its own; releasing it frees it.
    task_record child{};
    graph_return_stack_init_task(&child);
    ASSERT_NE(child.graph_stack, nullptr);
    EXPECT_EQ(child.graph_depth, -1);
    graph_return_stack_free_task(&child);
    EXPECT_EQ(child.graph_stack, nullptr);
    graph_tracer_unregister();
    EXPECT_EQ(graph_active, 0);
    EXPECT_EQ(graph_entry_callback_slot, graph_entry_stub);
    EXPECT_EQ(graph_jump_site[1], 0);
    graph_tracer_unregister();   // none registered: nothing
    graph_return_stack_init_task(&child);
    EXPECT_EQ(child.graph_stack, nullptr);
    // With function tracing dead the start fails, and no pair is left registered.
    fnhook_kill();
    EXPECT_EQ(graph_tracer_register(note_return, count_entry), -enodev);
    EXPECT_EQ(graph_active, 0);
    EXPECT_EQ(graph_entry_callback_slot, graph_entry_stub);
}

}  // namespace
}  // namespace kern
