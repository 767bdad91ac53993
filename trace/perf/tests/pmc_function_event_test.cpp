// The function-entry event as a performance-event source: each event's own hook with the
// function tracer counts the calls of a page of fake traced functions once per call, its
// filter ("ip == name") becomes the hook's function filter, and the event's add and delete on
// a CPU switch the hook on and off there.
#include <cstring>
#include <memory>

#include "trace/event_filter.h"
#include "trace/events/event_counter.h"
#include "trace/events/event_framework.h"
#include "trace/function/tests/fnhook_fixture.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "trace/trace_record.h"

namespace kern {
namespace {

using fnhook_testing::traced_functions;

class pmc_function_event_test : public pmc_test {
protected:
    trace_event_desc& fe = *function_record_event;
    traced_functions fns;
    u32 saved_type = 0;

    void SetUp() override {
        pmc_test::SetUp();
        fns.start({"alpha", "beta", "gamma"});
        // The core's record event, listed with its fields as start-up lists it.
        saved_type = fe.output.type;
        fe.output.type = trace_type_function;
        list_node* fields = trace_event_fields(&fe);
        if (!fields->next) list_init(fields);
        if (list_empty(fields)) {
            ASSERT_EQ(fe.family->fields_declare(&fe), 0);
        }
        list_add(&fe.link, &trace_event_list);
        event_paranoia = 1;
    }
    void TearDown() override {
        EXPECT_EQ(fnhook_percpu_list, &fnhook_list_end) << "every hook went with its event";
        EXPECT_EQ(fnhook_users, 0);
        EXPECT_EQ(fe.counter_users, 0);
        list_del(&fe.link);
        event_fields_free(trace_event_fields(&fe));
        fe.output.type = saved_type;
        event_paranoia = 1;
        fns.stop();
        pmc_test::TearDown();
    }
    int open_function_event() { return open(attr(pmc_kind_tracepoint, trace_type_function)); }
    long set_filter(int fd, const char* text) {
        std::strcpy(reinterpret_cast<char*>(user_good + 8192), text);
        return control(fd, event_request_filter, uptr(user_good + 8192));
    }
    // Calls alpha, beta and gamma `n` times each.
    void call_all(int n) {
        for (int k = 0; k < n; k++)
            for (int i = 0; i < 3; i++) fns.page->call(i);
    }
    u64 count(int fd) { return event_count_read(event_of(fd)); }
};

TEST_F(pmc_function_event_test, each_event_counts_every_call_once_and_its_filter_picks_the_functions) {
    int all = open_function_event();
    int betas = open_function_event();
    int not_gamma = open_function_event();
    ASSERT_GE(all, 0);
    ASSERT_GE(betas, 0);
    ASSERT_GE(not_gamma, 0);
    EXPECT_EQ(fe.counter_users, 3);
    call_all(2);
    for (int fd : {all, betas, not_gamma}) EXPECT_EQ(count(fd), 6u) << "once per call, however many hooks run";

    ASSERT_EQ(set_filter(betas, "ip == beta"), 0);
    ASSERT_EQ(set_filter(not_gamma, "ip != gamma"), 0);
    EXPECT_EQ(event_of(betas)->filter, nullptr) << "the text went to the hook, not to the event";
    EXPECT_TRUE(fnhook_hash_empty(fnhook_shared_ops.filter_hash)) << "the global function filter is not touched";
    call_all(3);
    EXPECT_EQ(count(all), 15u);
    EXPECT_EQ(count(betas), 6u + 3u);
    EXPECT_EQ(count(not_gamma), 6u + 6u);

    // Several patterns, by comma or space; the first replaces what the hook had.
    ASSERT_EQ(set_filter(betas, "ip == \"alpha,gamma\""), 0);
    call_all(1);
    EXPECT_EQ(count(betas), 9u + 2u);
    for (const char* bad : {"ip == nosuch", "ip == alpha && ip == beta", "parent_ip == alpha", "ip ~ alpha"})
        EXPECT_EQ(set_filter(betas, bad), -22) << bad;

    close_call(betas);
    rcu_callbacks_run();
    call_all(1);
    EXPECT_EQ(count(all), 15u + 3u + 3u);
    EXPECT_EQ(count(not_gamma), 12u + 2u + 2u);
    close_call(all);
    close_call(not_gamma);
    rcu_callbacks_run();
}

TEST_F(pmc_function_event_test, add_and_delete_switch_the_hook_on_and_off_on_their_cpu) {
    int fd = open_function_event();
    ASSERT_GE(fd, 0);
    pmc_event* e = event_of(fd);
    fnhook_ops* hook = &e->function_hook;
    EXPECT_EQ(hook->flags & fnhook_flag_percpu, fnhook_flag_percpu);
    EXPECT_EQ(hook->function, function_event_counter_hook);
    EXPECT_EQ(*per_cpu_ptr(hook->percpu_switch, 0), 0) << "added on this CPU";
    for (int cpu = 1; cpu < max_cpus; cpu++) EXPECT_EQ(*per_cpu_ptr(hook->percpu_switch, cpu), 1) << cpu;
    call_all(1);
    EXPECT_EQ(count(fd), 3u);

    u32 f = irq_save();
    e->unit->del(e, 0);
    irq_restore(f);
    EXPECT_EQ(*per_cpu_ptr(hook->percpu_switch, 0), 1);
    call_all(1);
    EXPECT_EQ(e->count, 3u) << "off on this CPU";
    f = irq_save();
    EXPECT_EQ(e->unit->add(e, unit_flag_start), 0);
    irq_restore(f);
    call_all(1);
    EXPECT_EQ(e->count, 6u);

    // The registration kinds the hook does not serve, and an add of a hook without its switch.
    for (int kind : {int(event_reg_trace_on), int(event_reg_trace_off), 8, -1})
        EXPECT_EQ(function_event_reg(&fe, kind, e), -22) << kind;
    EXPECT_EQ(function_event_reg(&fe, event_reg_counter_on, nullptr), 0);
    pmc_event bare{};
    EXPECT_EQ(function_event_reg(&fe, event_reg_counter_add, &bare), 0);
    EXPECT_EQ(function_event_reg(&fe, event_reg_counter_del, &bare), 0);
    close_call(fd);
    rcu_callbacks_run();
}

// The trace side's own rule, against an event no open call made.
TEST_F(pmc_function_event_test, the_function_event_is_for_administrators_above_paranoia_1) {
    auto e = std::make_unique<pmc_event>();
    e->attr.kind = pmc_kind_tracepoint;
    e->attr.selector = trace_type_function;
    for (int paranoia : {1, 2}) {
        event_paranoia = paranoia;
        become(1000, 1000, false);
        int rc = trace_event_counter_init(e.get());
        EXPECT_EQ(rc, paranoia > 1 ? -1 : 0) << paranoia;
        if (rc == 0) trace_event_counter_destroy(e.get());
        become(0, 0, true);
        ASSERT_EQ(trace_event_counter_init(e.get()), 0) << paranoia;
        trace_event_counter_destroy(e.get());
    }
    EXPECT_EQ(fnhook_percpu_list, &fnhook_list_end);
}

}  // namespace
}  // namespace kern
