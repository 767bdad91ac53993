// The call-site listings against the fixture's site table (every function, the referenced
// ones with their counts, the filter with its probes, the no-trace list), read in small
// pieces; the pid filter letting only selected tasks reach the shared record; the graph
// filter's edits and its hold on the graph tracer's depth-0 calls.
#include <string>

#include "base/host/user_fault.h"
#include "base/lib/string.h"
#include "core/process/process_id.h"
#include "sched/core/run_queue.h"
#include "trace/function/graph_tracer.h"
#include "trace/function/tests/fnhook_fixture.h"
#include "trace/tests/trace_core_fixture.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

using namespace fnhook_testing;

std::string seen;
void note(uptr ip, uptr, fnhook_ops*) { seen += fake_symbols[ip].first + " "; }
fnhook_ops shared_rec = {.function = note, .next = &fnhook_list_end, .flags = fnhook_flag_shared};
void probe_fn(uptr, uptr, void**) {}
// Only a probe function, with no init to refuse a site and no printing of its own, so the listing
// uses its general form for it.
fnhook_probe_ops plain_kind = {.probe = probe_fn};

// A listing read two elements at a time, as a reader taking small pieces would.
std::string read_listing(u32 view) {
    // The view and the iterator's place live in li and pos, which outlast the rounds; the
    // text_iterator is new each time, so the buffer only has to hold two elements. Seven functions
    // take four rounds of 2, 2, 2 and 1.
    fnhook_listing_iter li{};
    li.view = view;
    std::string out;
    char buf[512];
    for (u64 pos = 0;;) {
        text_iterator it{};
        it.buffer = buf;
        it.size = sizeof buf;
        it.private_data = &li;
        // Resumes at pos, where the last next() left it. A null here means an empty listing, and
        // the text returned is "".
        void* r = fnhook_listing_ops.start(&it, &pos);
        for (int n = 0; r && n < 2; n++) {
            EXPECT_EQ(fnhook_listing_ops.show(&it, r), 0);
            r = fnhook_listing_ops.next(&it, r, &pos);
        }
        // Called after every start, also when the element is null, so that each round is closed
        // before the next begins.
        fnhook_listing_ops.stop(&it, r);
        out.append(buf, it.count);
        if (!r) return out;
    }
}

class function_listing : public fnhook_test {
protected:
    void SetUp() override {
        fnhook_test::SetUp();
        shared_rec.flags = fnhook_flag_shared;
        ASSERT_EQ(fnhook_filter_init(), 0);
    }
    void TearDown() override {
        // Done while the fixture's tasks and sites still exist, and also needed when a failed
        // assertion ended a test before its own clear.
        fnhook_pid_filter_clear();
        fnhook_test::TearDown();
    }
    std::string called() {
        seen.clear();
        for (int i = 0; i < page().count; i++) page().call(i);
        return seen;
    }
};

TEST_F(function_listing, listings_follow_the_site_table_the_references_and_the_filter) {
    // Site table order, which is the order of default_names; the module prefix of epsilon and zeta
    // is kept apart from the name and is not listed.
    const std::string all = "alpha\nbeta\ngamma\ndelta_one\ndelta_two\nepsilon\nzeta\n";
    EXPECT_EQ(read_listing(0), all);
    EXPECT_EQ(read_listing(fnhook_view_referenced), "");
    EXPECT_EQ(read_listing(fnhook_view_filter | fnhook_view_probes), "#### all functions enabled ####\n");
    ASSERT_EQ(fnhook_ops_register(&shared_rec), 0);
    // The number is how many records refer to the site, here shared_rec alone.
    EXPECT_EQ(read_listing(fnhook_view_referenced),
              "alpha (1)\nbeta (1)\ngamma (1)\ndelta_one (1)\ndelta_two (1)\nepsilon (1)\nzeta (1)\n");
    ASSERT_EQ(fnhook_set_shared_filter("delta*", 6, 1), 0);
    ASSERT_EQ(fnhook_set_shared_notrace("zeta", 4, 1), 0);
    // Functions outside the filter lose their reference and drop out of this view instead of being
    // shown with a count of 0.
    EXPECT_EQ(read_listing(fnhook_view_referenced), "delta_one (1)\ndelta_two (1)\n");
    EXPECT_EQ(read_listing(fnhook_view_notrace), "zeta\n");
    EXPECT_EQ(fnhook_probe_register("gamma", &plain_kind, reinterpret_cast<void*>(0x40)), 1);
    std::string listed = read_listing(fnhook_view_filter | fnhook_view_probes);
    // "delta_one\n" and "delta_two\n" are 10 characters each, so the probe's line starts at offset
    // 20.
    EXPECT_EQ(listed.substr(0, 20), "delta_one\ndelta_two\n");
    EXPECT_EQ(listed.substr(20, 6), "gamma:") << listed;   // then the probe: function, probe, data
    EXPECT_NE(listed.find(":0x40\n"), std::string::npos) << listed;
    // With an empty filter the probes follow the all-functions line.
    ASSERT_EQ(fnhook_set_shared_filter(nullptr, 0, 1), 0);
    // zeta is still on the no-trace list, yet the all-functions line appears: it depends on the
    // filter alone.
    listed = read_listing(fnhook_view_filter | fnhook_view_probes);
    EXPECT_EQ(listed.rfind("#### all functions enabled ####\ngamma:", 0), 0u) << listed;
    EXPECT_EQ(read_listing(0), all);   // the listing of every function never changes
    fnhook_probe_unregister("gamma", nullptr, nullptr, 0);
    EXPECT_EQ(fnhook_ops_unregister(&shared_rec), 0);
    // Kept for last, because after the kill even the view of every function is empty.
    fnhook_kill();
    EXPECT_EQ(read_listing(0), "");
}

TEST_F(function_listing, the_pid_filter_lets_only_the_selected_tasks_through) {
    ASSERT_EQ(fnhook_ops_register(&shared_rec), 0);
    task_record* me = per_cpu(running_task, 0);
    task_record other{};
    process_id_record id{};
    // The test owns one reference, so a count of 2 below means that the filter took its own.
    id.ref_count = 1;
    task_id_link(&other, id_link_task, &id);
    EXPECT_EQ(called(), "alpha beta gamma delta_one delta_two epsilon zeta ");
    ASSERT_EQ(fnhook_pid_filter_add(&id), 0);
    EXPECT_EQ(id.ref_count, 2);
    EXPECT_TRUE(fnhook_pid_filter_active());
    // The filter puts its own function in front of the shared record and keeps the previous one as
    // the target, to be called for selected tasks only.
    EXPECT_EQ(fnhook_shared_ops.function, fnhook_pid_filter_call);
    EXPECT_EQ(fnhook_pid_target, note);
    EXPECT_EQ(called(), "");   // the running task was not selected
    // Selection goes by the running task's own mark, so swapping the task on CPU 0 is enough to
    // let the same calls through.
    per_cpu(running_task, 0) = &other;
    EXPECT_EQ(called(), "alpha beta gamma delta_one delta_two epsilon zeta ");
    // No second reference is taken for a repeated add, so the single clear below brings the count
    // back to 1.
    ASSERT_EQ(fnhook_pid_filter_add(&id), 0);   // listed already: nothing changes
    EXPECT_EQ(id.ref_count, 2);
    // The unselected task runs again before the clear, so the last called() shows that nothing is
    // filtered any more, not merely that a selected task passes.
    per_cpu(running_task, 0) = me;
    fnhook_pid_filter_clear();
    EXPECT_EQ(id.ref_count, 1);
    EXPECT_EQ(other.trace_state & fnhook_trace_state_pid, 0u);
    EXPECT_EQ(fnhook_shared_ops.function, note);
    EXPECT_EQ(called(), "alpha beta gamma delta_one delta_two epsilon zeta ");
    EXPECT_EQ(fnhook_ops_unregister(&shared_rec), 0);
}

TEST_F(function_listing, the_pid_file_takes_one_number_and_refuses_bad_text) {
    struct row {
        const char* text;
        // Blank text returns 1 whatever its length and selects nobody; the other rows are errors.
        // The filter has to stay off after each of them.
        long result;
    } rows[] = {
        {"", 1}, {" \n", 1}, {"abc", -22}, {"12x", -22},
        {"12345678901234567890123456789012345678901234567890123456789012345", -22},   // 64 bytes and more
    };
    for (const row& r : rows) {
        s64 pos = 0;
        EXPECT_EQ(fnhook_pid_file_write(r.text, u32(strlen(r.text)), &pos), r.result) << r.text;
        EXPECT_FALSE(fnhook_pid_filter_active()) << r.text;
    }
    // Static so that the lambda can name it without a capture. The text would be a valid number,
    // so the error can only come from the fault forced at this address.
    static const char faulting[] = "5";
    host_user_fault = [](const void* a) { return a == faulting; };
    s64 pos = 0;
    EXPECT_EQ(fnhook_pid_file_write(faulting, 1, &pos), -14);
    host_user_fault = nullptr;
    // 0 selects the idle tasks of the online CPUs.
    task_record idle{};
    task_record* saved_idle = cpu_run_queue(0)->idle_thread;
    u32 saved_online = cpu_online_word;
    // Only CPU 0 is online, so its run queue is the one that needs an idle task here.
    cpu_online_word = 1;
    cpu_run_queue(0)->idle_thread = &idle;
    EXPECT_EQ(fnhook_pid_file_write("0\n", 2, &pos), 2);
    EXPECT_NE(idle.trace_state & fnhook_trace_state_pid, 0u);
    // Cleared before the run queue and online word are put back, and while the local idle task,
    // which carries the mark, still exists.
    fnhook_pid_filter_clear();
    EXPECT_EQ(idle.trace_state & fnhook_trace_state_pid, 0u);
    cpu_run_queue(0)->idle_thread = saved_idle;
    cpu_online_word = saved_online;
}

TEST_F(function_listing, the_graph_filter_holds_at_most_32_functions_and_negation_removes) {
    // graph_filter_set is given a writable copy instead of the literal; patterns up to 63
    // characters fit without being cut.
    auto set = [](const char* p) {
        char text[64];
        strlcpy(text, p, sizeof text);
        return graph_filter_set(text, int(strlen(text)));
    };
    EXPECT_EQ(set("nothing_named_so"), -einval);
    EXPECT_EQ(graph_filter_on, 0);
    EXPECT_EQ(set("delta*"), 0);
    EXPECT_EQ(graph_filter_on, 1);
    EXPECT_EQ(graph_filter_count, 2);
    EXPECT_EQ(set("delta_one"), 0);   // already there
    EXPECT_EQ(graph_filter_count, 2);
    EXPECT_EQ(set("!delta_one"), 0);
    ASSERT_EQ(graph_filter_count, 1);
    // The removal closes the gap: delta_two is now in slot 0, and the first count entries stay the
    // valid ones.
    EXPECT_EQ(graph_filter_functions[0], page().site(index_of("delta_two")));
    // Raising the count alone makes the table look full without that many matching functions.
    // Adding then fails, while removing delta_two still works and frees one slot, which alpha
    // takes.
    graph_filter_count = graph_filter_max;   // full
    EXPECT_EQ(set("alpha"), -ebusy);
    EXPECT_EQ(set("!delta_two"), 0);
    EXPECT_EQ(graph_filter_count, graph_filter_max - 1);
    EXPECT_EQ(set("alpha"), 0);
    EXPECT_EQ(graph_filter_count, graph_filter_max);
}

// The graph tracer with the filter: depth-0 calls outside it are dropped, calls below a
// filtered function are recorded at every depth.
class graph_filter_records : public trace_testing::trace_core_test {
protected:
    // This fixture builds on the trace core's instead of fnhook_test, so it sets up the traced
    // functions and the running task of CPU 0 itself.
    traced_functions fns_;
    task_record task_{};
    task_record* saved_ = nullptr;
    void SetUp() override {
        trace_core_test::SetUp();
        saved_ = per_cpu(running_task, 0);
        per_cpu(running_task, 0) = &task_;
        fns_.start(default_names);
        // The entry callback records into this array; TearDown unsets it before the trace core is
        // taken down.
        graph_trace_array = &trace_global;
    }
    void TearDown() override {
        graph_trace_array = nullptr;
        fns_.stop();
        per_cpu(running_task, 0) = saved_;
        trace_core_test::TearDown();
    }
    // The name has to be one of default_names: index_of gives -1 for others, which is no valid
    // site index.
    u32 fn(const char* name) { return u32(fns_.page->site(fns_.index_of(name))); }
};

TEST_F(graph_filter_records, only_the_filtered_functions_subtree_is_recorded) {
    char pattern[] = "gamma";
    ASSERT_EQ(graph_filter_set(pattern, 5), 0);
    struct row {
        const char* function;
        s32 depth;
        int recorded;
    } rows[] = {
        {"alpha", 0, 0}, {"gamma", 0, 1}, {"alpha", 1, 1}, {"beta", 4, 1},
    };
    for (const row& r : rows) {
        graph_entry_info info = {fn(r.function), r.depth};
        EXPECT_EQ(graph_entry_callback(&info), r.recorded) << r.function << " at " << r.depth;
    }
    // The pid filter in force: an unselected task's calls are not recorded at all.
    process_id_record id{};
    id.ref_count = 1;
    task_record other{};
    task_id_link(&other, id_link_task, &id);
    ASSERT_EQ(fnhook_pid_filter_add(&id), 0);
    // gamma at depth 0 passed the graph filter above, so the 0 comes from the pid filter alone:
    // task_ is not linked to id. The same call is recorded once that filter is cleared.
    graph_entry_info info = {fn("gamma"), 0};
    EXPECT_EQ(graph_entry_callback(&info), 0);
    fnhook_pid_filter_clear();
    EXPECT_EQ(graph_entry_callback(&info), 1);
}

}  // namespace
}  // namespace kern
