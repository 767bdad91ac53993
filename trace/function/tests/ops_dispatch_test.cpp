// Operation records: registration and removal against what the entry stub then calls, as one
// table; the walkers' filters and recursion bits; the enabled setting; the kill on a count
// overflow or underflow and what stays refused after it.
#include <string>

#include "base/host/testing/setting_text.h"
#include "trace/function/tests/fnhook_fixture.h"

namespace kern {
namespace fnhook_testing {
namespace {

std::string seen;
void note_a(uptr, uptr, fnhook_ops*) { seen += "a"; }
void note_b(uptr, uptr, fnhook_ops*) { seen += "b"; }
void note_s(uptr, uptr, fnhook_ops*) { seen += "s"; }
void note_t(uptr, uptr, fnhook_ops*) { seen += "t"; }
void note_p(uptr, uptr, fnhook_ops*) { seen += "p"; }

fnhook_ops rec_a = {.function = note_a, .next = &fnhook_list_end};
fnhook_ops rec_b = {.function = note_b, .next = &fnhook_list_end};
fnhook_ops rec_s = {.function = note_s, .next = &fnhook_list_end, .flags = fnhook_flag_shared};
fnhook_ops rec_t = {.function = note_t, .next = &fnhook_list_end, .flags = fnhook_flag_shared};
fnhook_ops rec_p = {.function = note_p, .next = &fnhook_list_end, .flags = fnhook_flag_percpu};
fnhook_ops rec_dyn = {.function = note_a, .next = &fnhook_list_end, .flags = fnhook_flag_dynamic};
fnhook_ops rec_bad = {.function = note_a, .next = &fnhook_list_end, .flags = fnhook_flag_shared | fnhook_flag_percpu};

class ops_dispatch : public fnhook_test {
protected:
    void SetUp() override {
        fnhook_test::SetUp();
        for (fnhook_ops* r : {&rec_a, &rec_b, &rec_s, &rec_t, &rec_p, &rec_dyn}) {
            r->flags &= ~fnhook_flag_enabled;
            r->filter_hash = r->notrace_hash = nullptr;
        }
        seen.clear();
    }
    // What one call of function 0 reaches.
    std::string call0() {
        seen.clear();
        page().call(0);
        return seen;
    }
};

TEST_F(ops_dispatch, each_registration_step_leaves_the_stub_calling_what_the_lists_hold) {
    struct step {
        fnhook_ops* rec;
        bool add;
        int result;
        fnhook_func current;   // null: a walker, checked by what it reaches
        const char* reached;   // in list order (latest first)
    };
    const step steps[] = {
        {&rec_a, true, 0, note_a, "a"},                         // one static record: called directly
        {&rec_a, true, -ebusy, note_a, "a"},                     // twice: refused with a warning
        {&rec_b, true, 0, fnhook_ops_list_walk, "ba"},           // two: the main walker
        {&rec_s, true, 0, fnhook_ops_list_walk, "sba"},          // the shared list through one record
        {&rec_t, true, 0, fnhook_ops_list_walk, "tsba"},         // two shared: the shared walker
        {&rec_bad, true, -einval, fnhook_ops_list_walk, "tsba"}, // shared and per-CPU together
        {&rec_s, false, 0, fnhook_ops_list_walk, "tba"},
        {&rec_t, false, 0, fnhook_ops_list_walk, "ba"},          // last shared: its record leaves
        {&rec_b, false, 0, note_a, "a"},
        {&rec_b, false, -ebusy, note_a, "a"},                    // not registered
        {&rec_a, false, 0, fnhook_stub, ""},
        {&rec_dyn, true, 0, fnhook_ops_list_walk, "a"},          // a lone dynamic record: walked
        {&rec_dyn, false, 0, fnhook_stub, ""},
        {&fnhook_shared_ops, true, -einval, fnhook_stub, ""},    // kills the tracer
    };
    int n = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(s.add ? fnhook_ops_register(s.rec) : fnhook_ops_unregister(s.rec), s.result);
        EXPECT_EQ(fnhook_current_function, s.current);
        EXPECT_EQ(call0(), s.reached);
    }
    EXPECT_EQ(fnhook_is_dead(), 1);
    EXPECT_EQ(fnhook_ops_register(&rec_a), -eperm);
    EXPECT_EQ(fnhook_ops_unregister(&rec_a), -enodev);
    EXPECT_EQ(fnhook_enabled_apply(0), -enodev);
}

TEST_F(ops_dispatch, per_cpu_records_run_only_where_their_switch_is_zero) {
    ASSERT_EQ(fnhook_ops_register(&rec_p), 0);
    ASSERT_EQ(fnhook_ops_register(&rec_a), 0);
    EXPECT_EQ(call0(), "a");  // every CPU starts switched off
    *per_cpu_ptr(rec_p.percpu_switch, 0) = 0;
    EXPECT_EQ(call0(), "ap");
    host_set_current_cpu(1);
    EXPECT_EQ(call0(), "a");
    host_set_current_cpu(0);
    // A walker already running on this task does not run again.
    current_task()->trace_recursion_bits |= fnhook_recursion_percpu;
    EXPECT_EQ(call0(), "a");
    current_task()->trace_recursion_bits = 0;
    EXPECT_EQ(fnhook_ops_unregister(&rec_p), 0);
    EXPECT_EQ(rec_p.percpu_switch, nullptr);
    EXPECT_EQ(fnhook_ops_unregister(&rec_a), 0);
}

TEST_F(ops_dispatch, the_enabled_setting_puts_the_stub_in_and_every_site_back_to_the_nop) {
    ASSERT_EQ(fnhook_ops_register(&rec_a), 0);
    EXPECT_EQ(fnhook_enabled_apply(1), 0);  // its current value: nothing changes
    EXPECT_EQ(page().call_target(0), uptr(fnhook_trace_entry));
    EXPECT_EQ(fnhook_enabled_apply(0), 0);
    EXPECT_EQ(fnhook_current_function, fnhook_stub);
    for (int i = 0; i < page().count; i++) EXPECT_TRUE(page().is_nop(i));
    EXPECT_EQ(call0(), "");
    EXPECT_EQ(fnhook_enabled_apply(1), 0);
    EXPECT_EQ(fnhook_current_function, note_a);
    EXPECT_EQ(page().call_target(0), uptr(fnhook_trace_entry));
    EXPECT_EQ(call0(), "a");
    // Through the tunables tree: text that is no number is refused and changes nothing.
    tunable_entry* setting = &fnhook_setting_table[0];
    EXPECT_EQ(setting_write_text(setting, "0\n"), 0);
    EXPECT_EQ(call0(), "");
    EXPECT_EQ(setting_write_text(setting, "on\n"), -einval);
    EXPECT_EQ(setting_read_text(setting), "0\n");
    EXPECT_EQ(setting_write_text(setting, "7\n"), 0);
    EXPECT_EQ(call0(), "a");
    EXPECT_EQ(fnhook_ops_unregister(&rec_a), 0);
}

// The count of a site is raised by every started record that selects it: reaching the top of
// its 30 bits, or lowering a zero, is an inconsistency that kills the tracer. After the kill the
// patched sites still call the stub, which calls nothing, and its call is the empty function.
TEST_F(ops_dispatch, a_count_overflow_or_underflow_kills_and_patched_sites_then_reach_nothing) {
    struct row {
        u32 start;
        int raise;
    };
    for (row r : {row{fnhook_count_mask - 1, 1}, row{0, 0}}) {
        SCOPED_TRACE(r.raise);
        fns_.stop();
        fns_.start(default_names);
        ASSERT_EQ(fnhook_ops_register(&rec_a), 0);
        ASSERT_EQ(call0(), "a");
        fnhook_pages_start->records[0].flags = (fnhook_pages_start->records[0].flags & fnhook_rec_patched) | r.start;
        fnhook_site_refs_update(&rec_a, 1, r.raise);
        EXPECT_EQ(fnhook_is_dead(), 1);
        EXPECT_EQ(function_trace_stopped, 1);
        EXPECT_EQ(page().call_target(1), uptr(fnhook_trace_entry));  // sites stay as they were
        EXPECT_EQ(call0(), "");
        // Lowering the pause count does not undo the stop.
        function_trace_pause_raise();
        function_trace_pause_lower();
        EXPECT_EQ(call0(), "");
        s32 disp;
        std::memcpy(&disp, fnhook_tracer_call_site + 1, 4);
        EXPECT_EQ(uptr(fnhook_tracer_call_site) + 5 + u32(disp), uptr(fnhook_stub));
        EXPECT_EQ(fnhook_ops_unregister(&rec_a), -enodev);
        rec_a.flags = 0;
    }
}

}  // namespace
}  // namespace fnhook_testing
}  // namespace kern
