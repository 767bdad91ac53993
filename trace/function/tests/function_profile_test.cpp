// The function profiler: hits and own times (children taken out unless graph-time is set) on
// a clock the test drives, the listing sorted by total time with the variance column, the
// restart that clears the counts, the switch file's values and errors.
#include "trace/function/function_profile.h"

#include <string>

#include "base/host/user_fault.h"
#include "trace/function/graph_tracer.h"
#include "trace/function/tests/fnhook_fixture.h"
#include "trace/trace_core.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

using namespace fnhook_testing;

class function_profile : public fnhook_test {
protected:
    graph_return_record stack_[graph_stack_depth];
    task_record* t = nullptr;
    u64 now = 1000;   // the test's clock
    u32 saved_options = 0;

    void SetUp() override {
        fnhook_test::SetUp();
        t = per_cpu(running_task, 0);
        t->graph_stack = stack_;
        t->graph_depth = -1;
        saved_options = trace_option_word;
        trace_option_word &= ~trace_opt_graph_2;
        ASSERT_EQ(profile_enable_set(1), 0);
    }
    void TearDown() override {
        profile_forget();
        trace_option_word = saved_options;
        t->graph_stack = nullptr;
        graph_forget();
        fnhook_test::TearDown();
    }
    u32 fn(const char* name) { return u32(page().site(index_of(name))); }

    // What the graph caller and the trampoline do around one call, on the test's clock.
    void enter(u32 function) {
        graph_entry_info info = {function, t->graph_depth + 1};
        ASSERT_EQ(profile_graph_entry(&info), 1);
        s32 d = ++t->graph_depth;
        stack_[d] = {0, function, now, 0, 0};
    }
    void leave() {
        s32 d = t->graph_depth;
        graph_return_info info = {stack_[d].func, stack_[d].calltime, now, 0, d};
        profile_graph_return(&info);
        t->graph_depth = d - 1;
    }
    // call `function` for `own` ns, calling `child` for `inner` ns in the middle
    void call(u32 function, u64 own, u32 child = 0, u64 inner = 0) {
        enter(function);
        now += own / 2;
        if (child) {
            enter(child);
            now += inner;
            leave();
        }
        now += own - own / 2;
        leave();
    }
    profile_record* record_of(u32 function) {
        for (profile_record* r = profile_stat_first(0); r; r = profile_stat_following(0, r))
            if (r->function == function) return r;
        return nullptr;
    }
    std::string listing(int cpu) {
        stat_file_record s{};
        s.ts = &profile_stats[cpu].stat;
        mutex_init(&s.stat_mutex);
        EXPECT_EQ(stat_snapshot_take(&s), 0);
        std::vector<char> buf(1 << 16);
        text_iterator it{};
        it.buffer = buf.data();
        it.size = u32(buf.size());
        profile_stat_header(&it);
        for (rbtree_node* n = rbtree_first(&s.stat_root); n; n = rbtree_next(n))
            EXPECT_EQ(s.ts->stat_show(&it, *reinterpret_cast<void**>(n + 1)), 0);
        stat_snapshot_free(&s);
        return std::string(buf.data(), it.count);
    }
};

TEST_F(function_profile, counts_hits_and_own_time_and_adds_children_with_the_graph_time_option) {
    ASSERT_EQ(profile_files_create(), 0);
    EXPECT_EQ(graph_entry_callback_slot, profile_graph_entry);
    EXPECT_EQ(graph_return_callback_slot, profile_graph_return);
    for (int i = 0; i < 3; i++) call(fn("alpha"), 1000, fn("beta"), 500);
    profile_record* a = record_of(fn("alpha"));
    profile_record* b = record_of(fn("beta"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->hits, 3u);
    EXPECT_EQ(a->time, 3000u);   // own time: beta's 500 ns taken out each call
    EXPECT_EQ(b->hits, 3u);
    EXPECT_EQ(b->time, 1500u);
    trace_option_word |= trace_opt_graph_2;
    call(fn("alpha"), 1000, fn("beta"), 500);
    EXPECT_EQ(a->time, 3000u + 1500u);
    EXPECT_EQ(a->hits, 4u);
    // A return without an entry time is not counted.
    graph_return_info none = {fn("alpha"), 0, 99999, 0, 0};
    profile_graph_return(&none);
    EXPECT_EQ(a->time, 4500u);
    for (int cpu = 0; cpu < max_cpus; cpu++) statistics_tracer_remove(&profile_stats[cpu].stat);
}

TEST_F(function_profile, the_listing_is_sorted_by_total_time_with_average_and_variance) {
    call(fn("gamma"), 2000);               // 1 call: variance 0
    for (u64 d : {1000u, 3000u}) call(fn("alpha"), d);   // mean 2000, sample variance 2e6 ns^2
    for (int i = 0; i < 5; i++) call(fn("beta"), 100);
    std::string text = listing(0);
    size_t pa = text.find("alpha"), pb = text.find("beta"), pg = text.find("gamma");
    ASSERT_NE(pa, std::string::npos);
    ASSERT_NE(pg, std::string::npos);
    ASSERT_NE(pb, std::string::npos);
    EXPECT_LT(pa, pg);   // 4000 ns
    EXPECT_LT(pg, pb);   // 2000 ns, then 500 ns
    EXPECT_EQ(text.rfind("  Function", 0), 0u);
    // name in 30 columns, hits in 10
    std::string alpha_line = text.substr(pa - 2, text.find('\n', pa) - pa + 2);
    EXPECT_EQ(alpha_line.substr(0, 43), "  alpha                                   2");
    EXPECT_NE(alpha_line.find("4.000"), std::string::npos) << alpha_line;
    EXPECT_NE(alpha_line.find("2.000"), std::string::npos) << alpha_line;
    EXPECT_EQ(profile_variance(record_of(fn("alpha"))), 2000u);   // 2e6 / 1000
    EXPECT_EQ(profile_variance(record_of(fn("gamma"))), 0u);
    EXPECT_EQ(profile_variance(record_of(fn("beta"))), 0u);       // equal calls
    // Other CPUs list nothing but the header.
    EXPECT_EQ(listing(1).find("alpha"), std::string::npos);
}

TEST_F(function_profile, long_calls_keep_their_variance_where_64_bit_squares_would_wrap) {
    // Two calls of 5 s and 7 s: squares sum to 7.4e19 ns^2, beyond 2^64.
    call(fn("delta_one"), 5000000000ull);
    call(fn("delta_one"), 7000000000ull);
    profile_record* r = record_of(fn("delta_one"));
    ASSERT_TRUE(r);
    EXPECT_NE(r->time_squared.high, 0u);
    // sample variance (5-6)^2 + (7-6)^2 = 2e18 ns^2, / 1000
    EXPECT_EQ(profile_variance(r), 2000000000000000ull);
}

TEST_F(function_profile, restarting_clears_the_counts_and_writing_the_same_value_changes_nothing) {
    call(fn("alpha"), 100);
    call(fn("beta"), 100);
    profile_record* kept = record_of(fn("alpha"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(profile_enable_set(1), 0);   // on already: counts stay
    EXPECT_EQ(record_of(fn("alpha"))->hits, 1u);
    EXPECT_EQ(profile_enable_set(0), 0);
    EXPECT_EQ(graph_entry_callback_slot, graph_entry_stub);
    EXPECT_EQ(record_of(fn("alpha"))->hits, 1u);   // off: the records are still listed
    ASSERT_EQ(profile_enable_set(1), 0);
    EXPECT_EQ(profile_stat_first(0), nullptr);
    // The snapshot taken before the restart shows nothing for the cleared record.
    text_iterator it{};
    char buf[256];
    it.buffer = buf;
    it.size = sizeof buf;
    EXPECT_EQ(profile_stat_show_record(&it, kept), -ebusy);
    EXPECT_EQ(it.count, 0u);
    call(fn("gamma"), 100);
    EXPECT_EQ(record_of(fn("gamma"))->hits, 1u);
    EXPECT_EQ(record_of(fn("alpha")), nullptr);
}

TEST_F(function_profile, the_pages_hold_one_record_per_site_and_more_functions_go_uncounted) {
    // The pages were sized for this fixture's 7 sites: a first page and one more.
    int pages = 0;
    for (profile_page* pg = profile_stats[0].first; pg; pg = pg->next) pages++;
    EXPECT_EQ(pages, 2);
    for (u32 f = 0; f < 2 * profile_records_per_page + 5; f++) call(0x10000 + f * 16, 10);
    u32 listed = 0;
    for (profile_record* r = profile_stat_first(0); r; r = profile_stat_following(0, r)) listed++;
    EXPECT_EQ(listed, 2 * profile_records_per_page);
}

TEST_F(function_profile, the_switch_file_reads_the_value_and_refuses_bad_text) {
    char out[8] = {};
    s64 pos = 0;
    EXPECT_EQ(profile_enabled_read(out, sizeof out, &pos), 2);
    EXPECT_STREQ(out, "1\n");
    struct row {
        const char* text;
        long result;
        int enabled;
    } rows[] = {
        {"1\n", 2, 1}, {"0", 1, 0}, {"0\n", 2, 0}, {"7", 1, 1}, {"x", -22, 1}, {"-1", -22, 1}, {"", -22, 1},
    };
    for (const row& r : rows) {
        pos = 0;
        EXPECT_EQ(profile_enabled_write(r.text, u32(strlen(r.text)), &pos), r.result) << r.text;
        EXPECT_EQ(profile_enabled, r.enabled) << r.text;
        EXPECT_EQ(pos, r.result > 0 ? r.result : 0);
    }
    static const char faulting[] = "0";
    host_user_fault = [](const void* a) { return a == faulting; };
    pos = 0;
    EXPECT_EQ(profile_enabled_write(faulting, 1, &pos), -14);
    host_user_fault = nullptr;
    EXPECT_EQ(profile_enabled, 1);
    // With another pair registered the profiler cannot start and stays off.
    ASSERT_EQ(profile_enable_set(0), 0);
    ASSERT_EQ(graph_tracer_register(graph_return_stub, graph_entry_stub), 0);
    EXPECT_EQ(profile_enable_set(1), -ebusy);
    EXPECT_EQ(profile_enabled, 0);
    graph_tracer_unregister();
}

}  // namespace
}  // namespace kern
