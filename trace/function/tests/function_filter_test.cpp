// Function filters against a small symbol table: the filter files' words and commands as one
// table, what the filter does to the sites and the dispatch, and function probes.
#include <set>
#include <string>

#include "trace/function/tests/fnhook_fixture.h"

namespace kern {
namespace fnhook_testing {
namespace {

// Names collected in call order, each followed by a space; called() empties it first, so one
// string shows both which sites reached the record and in what order.
std::string seen;
void note(uptr ip, uptr, fnhook_ops*) { seen += fake_symbols[ip].first + " "; }
// One static record serves all the tests here, linked to the list end from the start; SetUp
// restores its flags before each one.
fnhook_ops shared_rec = {.function = note, .next = &fnhook_list_end, .flags = fnhook_flag_shared};

class function_filter : public fnhook_test {
protected:
    // The base SetUp comes first because it builds the page and converts its sites, which the
    // filter's patterns are then matched against.
    void SetUp() override {
        fnhook_test::SetUp();
        shared_rec.flags = fnhook_flag_shared;
        ASSERT_EQ(fnhook_filter_init(), 0);
    }
    // Opens the filter (1) or no-trace (0) file, writes each word, closes; the first error.
    long edit(int filter, bool truncate, std::initializer_list<const char*> words) {
        long err = 0;
        fnhook_filter_file* f = fnhook_filter_file_open(filter, truncate, &err);
        EXPECT_NE(f, nullptr);
        s64 pos = 0;
        long first = 0;
        for (const char* w : words) {
            // A failed word does not stop the loop; the later words are still written and only the
            // first error is kept. pos is shared, so the writes follow one another as on one open
            // file.
            long r = fnhook_filter_write(f, w, u32(strlen(w)), &pos);
            if (r < 0 && !first) first = r;
            if (r >= 0) {
                EXPECT_EQ(r, long(strlen(w)));
            }
        }
        // The release result matters too: a word with no newline is still pending after the last
        // write and is applied only here. A write error takes precedence over it.
        long r = fnhook_filter_file_release(f);
        return first ? first : r;
    }
    // The filter as sorted text: going through a std::set makes the result independent of bucket
    // order, so "*ta" reads "beta zeta " however the entries hash.
    static std::string names(const fnhook_hash* h) {
        std::set<std::string> s;
        // An empty hash gives "" without its buckets being read; otherwise there are 1 <<
        // size_bits chains to walk.
        if (!fnhook_hash_empty(h))
            for (u32 b = 0; b < (1u << h->size_bits); b++)
                for (fnhook_hash_entry* e = h->buckets[b]; e; e = e->next) s.insert(fake_symbols[e->ip].first);
        std::string out;
        for (auto& n : s) out += n + " ";
        return out;
    }
    std::string called() {
        seen.clear();
        // Every function is called, also the ones patched to no-ops; those simply add nothing to
        // seen.
        for (int i = 0; i < page().count; i++) page().call(i);
        return seen;
    }
};

TEST_F(function_filter, filter_file_words_and_commands_edit_the_shared_filter_or_keep_it) {
    struct row {
        bool truncate;
        // An initializer_list only refers to its words. The arrays written inside the braces of
        // rows live as long as rows does, so the loop can still read them.
        std::initializer_list<const char*> words;
        long result;
        const char* filter_after;
    };
    // The order of the rows matters: they all edit one filter, and a row with truncate false
    // starts from what the row before left. "delta_*" adds to the "alpha" of the first row, and
    // "!:mod:mod1" empties the filter that "e*:mod:mod1" had set to epsilon.
    const row rows[] = {
        {true, {"alpha\n"}, 0, "alpha "},
        {false, {"delta_*\n"}, 0, "alpha delta_one delta_two "},       // appends without truncation
        {true, {"*ta\n"}, 0, "beta zeta "},
        {true, {"*lph*\n"}, 0, "alpha "},
        {false, {"nothing\n"}, -einval, "alpha "},                      // matches nothing: kept
        {true, {"*ta\n", "!beta\n"}, 0, "zeta "},                       // negation only removes
        {true, {"!alpha\n"}, 0, ""},
        {true, {"*:mod:mod1\n"}, 0, "epsilon zeta "},
        {true, {"e*:mod:mod1\n"}, 0, "epsilon "},
        {false, {"!:mod:mod1\n"}, 0, ""},
        {true, {"*:mod:\n"}, -einval, ""},                              // no module name
        {true, {"*:mod:mod2\n"}, -einval, ""},                          // no function of it
        {true, {"alpha:bogus\n"}, -einval, ""},                         // unknown command
        {true, {"gam", "ma\n"}, 0, "gamma "},                           // a word over two writes
        {true, {"beta"}, 0, "beta "},                                   // pending word applied at release
        {true, {}, 0, ""},                                              // truncate and close: all traced
    };
    int n = 0;
    for (const row& r : rows) {
        // Rows are counted from 0 in failure messages.
        SCOPED_TRACE(n++);
        EXPECT_EQ(edit(1, r.truncate, r.words), r.result);
        EXPECT_EQ(names(fnhook_shared_ops.filter_hash), r.filter_after);
    }
}

TEST_F(function_filter, the_filter_and_no_trace_list_choose_the_patched_sites_and_the_calls) {
    ASSERT_EQ(fnhook_ops_register(&shared_rec), 0);
    EXPECT_EQ(called(), "alpha beta gamma delta_one delta_two epsilon zeta ");
    EXPECT_EQ(edit(1, true, {"delta*\n"}), 0);
    EXPECT_EQ(called(), "delta_one delta_two ");
    EXPECT_TRUE(page().is_nop(index_of("alpha")));
    // The page was built with calls of entry_trace_hook, so this target shows that the site was
    // repatched rather than left as it was built.
    EXPECT_EQ(page().call_target(index_of("delta_two")), uptr(fnhook_trace_entry));
    // The filter still holds both delta functions; the no-trace list is taken away from it, which
    // leaves delta_two alone.
    EXPECT_EQ(edit(0, true, {"delta_one\n"}), 0);
    EXPECT_EQ(called(), "delta_two ");
    EXPECT_TRUE(page().is_nop(index_of("delta_one")));
    // Through the set-filter call of other clients: reset, then a pattern.
    EXPECT_EQ(fnhook_set_filter(&shared_rec, "gamma", 5, 1, 1), 0);
    EXPECT_EQ(called(), "gamma ");
    // A pattern that matches nothing fails and leaves the old filter in place, although a reset
    // was asked for: gamma is still the one function called.
    EXPECT_EQ(fnhook_set_filter(&shared_rec, "none", 4, 1, 1), -einval);
    EXPECT_EQ(called(), "gamma ");
    // A null pattern with reset empties a list. Both have to be emptied before all seven functions
    // are traced again, since delta_one is still on the no-trace list.
    EXPECT_EQ(fnhook_set_shared_notrace(nullptr, 0, 1), 0);
    EXPECT_EQ(fnhook_set_shared_filter(nullptr, 0, 1), 0);
    EXPECT_EQ(called(), "alpha beta gamma delta_one delta_two epsilon zeta ");
    EXPECT_EQ(fnhook_ops_unregister(&shared_rec), 0);
    // With the only record gone no site is referenced, so each one goes back to a no-op.
    for (int i = 0; i < page().count; i++) EXPECT_TRUE(page().is_nop(i));
    EXPECT_EQ(called(), "");
}

// A second object with a name already in use: commands clash by name, not by address.
fnhook_command dup_mod = {.name = "mod", .func = fnhook_module_command};
fnhook_command other = {.name = "other", .func = fnhook_module_command};

TEST_F(function_filter, commands_are_named_once) {
    EXPECT_EQ(fnhook_command_register(&dup_mod), -ebusy);
    // Never registered so far, hence the error; the pair of calls below then leaves the command
    // list as the test found it.
    EXPECT_EQ(fnhook_command_unregister(&other), -enodev);
    EXPECT_EQ(fnhook_command_register(&other), 0);
    EXPECT_EQ(fnhook_command_unregister(&other), 0);
}

std::string probed;
// The numbers 7 and 9 are carried as the data pointer itself, so the slot is read and the pointer
// printed, never followed.
void probe_fn(uptr ip, uptr, void** data) { probed += fake_symbols[ip].first + "=" + std::to_string(uptr(*data)) + " "; }
int refuse_gamma(fnhook_probe_ops*, uptr ip, void**) { return fake_symbols[ip].first == "gamma" ? -einval : 0; }
fnhook_probe_ops probe_kind = {.probe = probe_fn, .init = refuse_gamma};
fnhook_probe_ops other_kind = {.probe = probe_fn};

TEST_F(function_filter, probes_attach_where_init_lets_them_and_go_by_kind) {
    // Every function tried is counted, also the one whose init refused.
    EXPECT_EQ(fnhook_probe_register("*a", &probe_kind, reinterpret_cast<void*>(7)), 4);  // alpha beta gamma zeta
    // A second kind on a function that already has a probe: both stay and both run, the newer
    // first, which is why "alpha=9" precedes "alpha=7" below.
    EXPECT_EQ(fnhook_probe_register("alpha", &other_kind, reinterpret_cast<void*>(9)), 1);
    EXPECT_EQ(fnhook_probe_register("!alpha", &other_kind, nullptr), -einval);
    EXPECT_EQ(fnhook_probe_registered, 1);
    probed.clear();
    for (int i = 0; i < page().count; i++) page().call(i);
    // gamma was counted in the 4 above but has no probe, because its init returned an error.
    EXPECT_EQ(probed, "alpha=9 alpha=7 beta=7 zeta=7 ");
    // Selects by kind: the probe_kind probes on alpha, beta and zeta go, while alpha's other_kind
    // probe with data 9 stays.
    fnhook_probe_unregister("", &probe_kind, nullptr, 1);
    probed.clear();
    for (int i = 0; i < page().count; i++) page().call(i);
    EXPECT_EQ(probed, "alpha=9 ");
    // Selects by name with no kind given. This was the last probe, so the registered mark drops
    // and the sites become no-ops; no other record is registered in this test.
    fnhook_probe_unregister("alpha", nullptr, nullptr, 0);
    EXPECT_EQ(fnhook_probe_registered, 0);
    for (int i = 0; i < page().count; i++) EXPECT_TRUE(page().is_nop(i));
}

}  // namespace
}  // namespace fnhook_testing
}  // namespace kern
