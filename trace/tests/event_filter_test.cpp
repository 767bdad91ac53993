// Event filters: one table of filter texts against three records (signed and unsigned widths,
// bases, every string kind and glob form, precedence, parentheses, folding), one table of texts
// refused with their error code, the predicate limit, and the filter files of one event and of
// a system whose events fit the text or not.
#include <gtest/gtest.h>

#include <string>

#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"
#include "trace/event_filter.h"
#include "trace/tests/filter_fixture.h"

namespace kern {
namespace {

using filter_test::record;

// Gives the tests a field list, three records and run(), which turns a filter text into a short
// string to compare: one digit per record, or the error number.
class event_filter_test : public fake_slab_test {
protected:
    filter_test::fields fields;
    // Record 0 holds the negative numbers and a big value just past 32 bits, record 1 the largest
    // 16-bit value, and record 2 zeros, an empty comm and a null ptr. The expected strings below
    // follow this order.
    record recs[3] = {
        filter_test::make(10, -5, 200, 1000, 0x100000000ull, "bash", "kworker/0:1", "alpha", -3, -9000000000ll),
        filter_test::make(20, 7, 3, 65535, 5, "sshd", "init", "beta", 100, 42),
        filter_test::make(30, 0, 0, 0, 0, "", "x || y", nullptr),
    };
    void TearDown() override {
        // The hook is global, so one left set by a test that stopped early would fail allocations
        // in the next.
        sized_alloc_fail_hook = nullptr;
        fake_slab_test::TearDown();
    }
    // The filter's verdict on each record, or the error and its code.
    std::string run(const std::string& text, s32* code = nullptr) {
        event_filter* f = nullptr;
        filter_parse_state ps;
        filter_parse_state_init(&ps, text.c_str(), s32(text.size()));
        int r = event_filter_parse(&ps);
        // Runs on the parsed text without producing a filter. Its result is kept to be compared
        // with the real build's below.
        if (!r) r = event_filter_build(&fields.head, nullptr, &ps, true);  // a dry run agrees
        std::string dry = r ? std::to_string(r) : "ok";
        // Taken before the parse state is cleared.
        s32 dry_code = ps.last_error;
        filter_parse_state_clear(&ps);
        int err = event_filter_create_fields(&fields.head, text.c_str(), true, &f);
        // A refused text must still give back a filter, because the report is read from its text.
        // It is freed at the end on both paths.
        EXPECT_NE(f, nullptr);
        std::string out;
        if (err) {
            out = std::to_string(err);
            if (code) *code = filter_error_code_of(f);
            // Only the real build sees the shape of the whole tree.
            if (dry != "ok") {
                // A dry run that failed must have failed with the same number and code. One that
                // passed before the real build failed is accepted.
                EXPECT_EQ(dry, out) << text;
                if (code) {
                    EXPECT_EQ(dry_code, *code) << text;
                }
            }
        } else {
            // The reverse is not accepted: a text that builds must also have passed the dry run.
            EXPECT_EQ(dry, "ok") << text;
            // A match on records 0 and 2 alone gives "101".
            for (record& rec : recs) out += char('0' + filter_match(f, &rec));
        }
        event_filter_free(f);
        return out;
    }
    // The code named by the report at the end of the filter's text.
    static s32 filter_error_code_of(event_filter* f) {
        // The message is searched together with the caret line before it and the newline after it,
        // so one that is merely the start of another does not match. 0 means that no code from 1
        // to 12 was reported.
        std::string t = f->text ? f->text : "";
        for (s32 c = 1; c <= 12; c++)
            if (t.find(std::string("\n^\nparse_error: ") + filter_error_message(c) + "\n") != std::string::npos) return c;
        return 0;
    }
};

// The rows are chosen so that a wrong reading changes a digit. small > 100 needs 200 to stay
// unsigned, as it would be -56 in a signed byte. In num == 7 || num == 0 && small == 200, record 1
// matches through num alone; grouped from the left, the && would demand small == 200 of it too,
// and the answer would be "000". With a null ptr, ptr != alpha is true and both ptr == alpha and
// ptr ~ "*ta" are false.
TEST_F(event_filter_test, texts_against_records) {
    struct row {
        const char* text;
        const char* verdicts;  // records 0, 1, 2
    } rows[] = {
        {"num == -5", "100"},
        {"num < 0", "100"},
        {"num >= 0", "011"},
        {"num != 7", "101"},
        {"small > 100", "100"},
        {"mid == 0xffff", "010"},
        {"mid <= 1000", "101"},
        {"big > 4294967295", "100"},
        {"big == 05", "010"},
        {"sb < 0", "100"},
        {"sb > 99", "010"},
        {"wide < -8999999999", "100"},
        {"common_pid == 20", "010"},
        {"common_type == 20", "111"},
        {"common_flags != 1", "000"},
        {"comm == \"bash\"", "100"},
        {"comm == bas", "000"},
        {"comm != bash", "011"},
        {"comm ~ \"ba*\"", "100"},
        {"comm ~ \"*sh*\"", "110"},
        {"comm ~ *d", "010"},
        {"comm ~ \"!b*\"", "011"},
        {"comm ~ \"s*x\"", "010"},  // cut at the star: a front match of "s"
        {"comm ~ bash", "100"},
        {"name == init", "010"},
        {"name ~ \"kworker*\"", "100"},
        {"name ~ \"*\"", "111"},
        {"name == \"x || y\"", "001"},  // quotes keep blanks and operator characters
        {"ptr == alpha", "100"},
        {"ptr != alpha", "011"},
        {"ptr ~ \"*ta\"", "010"},
        {"ip == 5", "000"},  // the address field selects functions only
        {"num == 7 || num == 0 && small == 200", "010"},
        {"(num == 7 || num == 0) && small == 0", "001"},
        {"num == 1 || num == 7 || num == 0 || mid == 1000", "111"},
        {"num == -5 && small == 200 && mid == 1000 && comm == bash", "100"},
        {"(num < 0 && sb < 0) || (mid == 0 && big == 0)", "101"},
        {"((num == 7))", "010"},
        {"num==7||comm==bash", "110"},
        {"\tnum\n==\n7 ", "010"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the text names the row that failed.
    for (const row& r : rows) EXPECT_EQ(run(r.text), r.verdicts) << r.text;
}

// Many rows differ from an accepted text by one detail, and the code has to tell them apart, since
// the result is -22 throughout. An operand of 256 characters is refused here and one of 255 is
// accepted at the end, which fixes the limit from both sides.
TEST_F(event_filter_test, refused_texts_give_their_code) {
    struct row {
        std::string text;
        int result;
        s32 code;
    } rows[] = {
        {"num = 5", -22, filter_err_invalid_op},
        {"num == 5 & small == 1", -22, filter_err_invalid_op},
        {"num ! 5", -22, filter_err_invalid_op},
        {"(num == 5", -22, filter_err_unbalanced_parens},
        {"num == 5)", -22, filter_err_unbalanced_parens},
        {"num 5 6 ==", -22, filter_err_too_many_operands},
        {"comm == " + std::string(256, 'a'), -22, filter_err_operand_too_long},
        {"nofield == 1", -22, filter_err_field_not_found},
        {"comm < 5", -22, filter_err_illegal_field_op},
        {"num ~ 5", -22, filter_err_illegal_field_op},
        {"ip ~ x", -22, filter_err_illegal_field_op},
        {"num == abc", -22, filter_err_illegal_intval},
        {"small == 0x", -22, filter_err_illegal_intval},
        {"num == 99999999999", -22, filter_err_illegal_intval},
        {"num ==", -22, filter_err_missing_field},
        {"num == 1 &&", -22, filter_err_invalid_filter},
        {"&&", -22, filter_err_invalid_filter},
        {"", -22, filter_err_invalid_filter},
        {"num == 1 num == 2", -22, filter_err_too_many_operands},
        {"num == 5 6", -22, filter_err_too_many_operands},  // not the value 56
        {"num == 1 (num == 2)", -22, filter_err_too_many_operands},
        {"num == 1 && bash", -22, filter_err_invalid_filter},
        {"com m == bash", -22, filter_err_too_many_operands},
        {"addr == 5", -22, filter_err_ip_field_only},
        {"odd == 1", -22, filter_err_invalid_op},
    };
    for (const row& r : rows) {
        // run() writes the code only on an error, so a text accepted by mistake leaves -1, which
        // equals no expected code.
        s32 code = -1;
        EXPECT_EQ(run(r.text, &code), std::to_string(r.result)) << r.text;
        EXPECT_EQ(code, r.code) << r.text;
    }
    // 255 characters are one operand still.
    EXPECT_EQ(run("comm == " + std::string(255, 'a')), "000");
}

TEST_F(event_filter_test, the_predicate_limit) {
    // Builds n comparisons joined by n - 1 operators. No record has num 1, so the first comparison
    // alone decides the verdict: only record 1, with num 7, matches, however long the chain.
    auto chain = [](int comparisons) {
        std::string t = "num == 7";
        for (int i = 1; i < comparisons; i++) t += " || num == 1";
        return t;
    };
    EXPECT_EQ(run(chain(2000)), "010");
    s32 code = 0;
    // 8193 comparisons are too many and give a different number, -28, from the -22 of a malformed
    // text.
    EXPECT_EQ(run(chain(8193), &code), "-28");
    EXPECT_EQ(code, filter_err_too_many_preds);
}

TEST_F(event_filter_test, the_error_report_follows_the_text) {
    // Starts without a value: the call has to set it even when it refuses the text, as the lines
    // below read and free it.
    event_filter* f;
    EXPECT_EQ(event_filter_create_fields(&fields.head, "nofield == 1", true, &f), -22);
    // The caret stands in the first column, below the start of the text.
    EXPECT_STREQ(f->text, "nofield == 1\n^\nparse_error: field not found\n");
    event_filter_free(f);
    EXPECT_EQ(event_filter_create_fields(&fields.head, "nofield == 1", false, &f), -22);
    EXPECT_STREQ(f->text, "nofield == 1") << "no report asked";
    event_filter_free(f);
}

// Filter files over events of two systems.
class filter_files_test : public event_filter_test {
protected:
    // The families and events live in the fixture, while the event list that they join is global,
    // so each test must unlink them again. Events a and b belong to "sched" and c to "block";
    // empty_sys names a system without events.
    trace_event_family with_comm{}, without_comm{}, other{};
    trace_event_desc a{}, b{}, c{};
    event_system_record sys{}, empty_sys{};
    filter_test::fields other_fields;
    trace_field_record lone{};
    void SetUp() override {
        event_filter_test::SetUp();
        with_comm.system = "sched";
        without_comm.system = "sched";
        other.system = "block";
        // `with_comm` lends the fixture's list; `without_comm` has one numeric field only.
        with_comm.fields_get = [](trace_event_desc*) -> list_node* { return current_fields; };
        // Set for each test, because the field list belongs to that test's fixture object.
        current_fields = &fields.head;
        list_init(&without_comm.fields);
        lone = {};
        lone.name = "num";
        lone.type = "int";
        // Offset, size and sign have to describe num as it lies in the shared records, since b's
        // filters are matched against those records too.
        lone.offset = 12;
        lone.size = 4;
        lone.is_signed = 1;
        list_add(&lone.link, &without_comm.fields);
        list_init(&other.fields);
        a.family = &with_comm;
        a.name = "a";
        b.family = &without_comm;
        b.name = "b";
        c.family = &other;
        c.name = "c";
        // The system filters find their events through this global list.
        for (trace_event_desc* e : {&a, &b, &c}) list_add_tail(&e->link, &trace_event_list);
        sys.name = "sched";
        empty_sys.name = "nothing";
    }
    void TearDown() override {
        // The order counts: the filters go first, then the events leave the global list, then the
        // callbacks queued with RCU run, all before the base class takes down the fake slab.
        for (trace_event_desc* e : {&a, &b, &c}) {
            event_filter_destroy(e);
            list_del(&e->link);
        }
        event_filter_free(sys.filter);
        rcu_callbacks_run();
        event_filter_test::TearDown();
    }
    static bool filtered(const trace_event_desc& e) { return e.flags & trace_event_flag_filtered; }
    static std::string shown_event(trace_event_desc* e) {
        char buf[256];
        event_filter_show(e, buf, sizeof(buf));
        return buf;
    }
    static std::string shown_system(event_system_record* s) {
        char buf[256];
        system_filter_show(s, buf, sizeof(buf));
        return buf;
    }
    // Static because fields_get is set from a lambda that captures nothing and so cannot reach the
    // fixture object.
    static inline list_node* current_fields;
};

// Follows one event through its states: no filter, a working one, a refused one, a working one
// again and none.
TEST_F(filter_files_test, an_event_filter_is_set_replaced_with_its_error_and_removed) {
    EXPECT_EQ(shown_event(&a), "none\n");
    ASSERT_EQ(event_filter_apply(&a, "comm == bash"), 0);
    EXPECT_TRUE(filtered(a));
    EXPECT_EQ(shown_event(&a), "comm == bash");
    EXPECT_EQ(filter_match(a.filter, &recs[0]), 1);
    EXPECT_EQ(filter_match(a.filter, &recs[1]), 0);

    // The refused text takes the place of the working filter: the flag goes off, but the filter
    // object stays to show the text with its error.
    EXPECT_EQ(event_filter_apply(&a, "comm < 1"), -22);
    EXPECT_FALSE(filtered(a)) << "a failed filter leaves the event unfiltered";
    EXPECT_EQ(shown_event(&a), "comm < 1\n^\nparse_error: illegal operation for field type\n");

    ASSERT_EQ(event_filter_apply(&a, "num > 0"), 0);
    EXPECT_TRUE(filtered(a));
    // The text 0 removes the filter, here with blanks and a newline around it, as a write to the
    // file may bring.
    ASSERT_EQ(event_filter_apply(&a, "  0\n"), 0);
    EXPECT_FALSE(filtered(a));
    EXPECT_EQ(a.filter, nullptr);
    EXPECT_EQ(filter_match(a.filter, &recs[2]), 1) << "no filter records everything";
}

TEST_F(filter_files_test, a_system_filter_is_set_on_the_events_it_fits) {
    // No event in the list has the system "nothing", so there is nothing to set and the result is
    // -19.
    EXPECT_EQ(system_filter_apply(&empty_sys, "num == 1"), -19);
    // One event that fits is enough for success. b is skipped for lacking comm, and this does not
    // count as an error.
    ASSERT_EQ(system_filter_apply(&sys, "comm == sshd"), 0);
    EXPECT_TRUE(filtered(a));
    EXPECT_FALSE(filtered(b)) << "b has no comm field";
    EXPECT_EQ(b.filter, nullptr);
    EXPECT_FALSE(filtered(c)) << "c is in another system";
    EXPECT_EQ(filter_match(a.filter, &recs[1]), 1);
    EXPECT_EQ(shown_system(&sys), "comm == sshd");

    ASSERT_EQ(system_filter_apply(&sys, "num == 7"), 0) << "replaces a's filter, sets b's";
    EXPECT_TRUE(filtered(a));
    EXPECT_TRUE(filtered(b));
    EXPECT_EQ(filter_match(b.filter, &recs[1]), 1);
    EXPECT_EQ(filter_match(b.filter, &recs[0]), 0);

    // Here no event fits, so the call fails as a whole. The system's own text is still replaced,
    // by the refused one and its report, while both events keep num == 7.
    EXPECT_EQ(system_filter_apply(&sys, "nofield == 1"), -22) << "fits no event";
    EXPECT_TRUE(filtered(a)) << "the events keep what they had";
    EXPECT_EQ(shown_system(&sys), "nofield == 1\n^\nparse_error: couldn't find or set field in one of a subsystem's events\n");
    // A text that does not parse fails before the question of fit, and its own error is shown
    // instead of the general one about fields.
    EXPECT_EQ(system_filter_apply(&sys, "(num == 7"), -22);
    EXPECT_EQ(shown_system(&sys), "(num == 7\n^\nparse_error: unbalanced parentheses\n");

    // Removes the filters of both events and the system's own text together.
    ASSERT_EQ(system_filter_apply(&sys, "0"), 0);
    for (trace_event_desc* e : {&a, &b}) {
        EXPECT_FALSE(filtered(*e));
        EXPECT_EQ(e->filter, nullptr);
    }
    EXPECT_EQ(shown_system(&sys), "none\n");
}

// Each round makes one allocation fail, the first, then the second and so on, until a round passes
// with no failure because the target lies beyond the last allocation made.
TEST_F(filter_files_test, a_system_filter_out_of_memory_returns_minus_12_and_leaves_every_event_whole) {
    ASSERT_EQ(system_filter_apply(&sys, "num == 7"), 0);
    // Fail the allocation of b's new filter: a's was swapped already.
    for (int fail_at = 1; fail_at < 40; fail_at++) {
        // Static so that the hook can use them without capturing anything. They outlive a call, so
        // both are set again in each round.
        static int calls, target;
        calls = 0;
        target = fail_at;
        sized_alloc_fail_hook = [](size_t) { return ++calls == target; };
        int r = system_filter_apply(&sys, "num == 0");
        // Cleared straight after the call, so that the checks run with allocation working
        // normally.
        sized_alloc_fail_hook = nullptr;
        if (r == 0) break;
        EXPECT_EQ(r, -12) << fail_at;
        for (trace_event_desc* e : {&a, &b}) {
            ASSERT_NE(e->filter, nullptr) << fail_at;
            // After a failure an event may hold the old filter, num == 7, or the new one, num ==
            // 0. The first matches record 1 and the second record 2; a filter that matches neither
            // fails the test.
            int want = filter_match(e->filter, &recs[1]) ? 7 : 0;
            EXPECT_EQ(filter_match(e->filter, want == 7 ? &recs[1] : &recs[2]), 1) << fail_at;
            EXPECT_TRUE(filtered(*e)) << fail_at;
        }
        // Runs the callbacks queued in this round before the next one begins.
        rcu_callbacks_run();
    }
}

// A counter keeps its filter in a slot of its own rather than in the event. A refused text leaves
// the slot empty, and a filled slot is not replaced: the second set gives -17 until
// counter_filter_free() empties it.
TEST_F(filter_files_test, counter_filters) {
    event_filter* slot = nullptr;
    EXPECT_EQ(event_filter_set_for_counter(nullptr, &slot, nullptr, "num == 1"), -22);
    EXPECT_EQ(event_filter_set_for_counter(&a, &slot, nullptr, "num =="), -22);
    EXPECT_EQ(slot, nullptr);
    ASSERT_EQ(event_filter_set_for_counter(&a, &slot, nullptr, "num == 7"), 0);
    EXPECT_EQ(filter_match(slot, &recs[1]), 1);
    EXPECT_EQ(event_filter_set_for_counter(&a, &slot, nullptr, "num == 7"), -17);
    counter_filter_free(&slot);
    EXPECT_EQ(slot, nullptr);

    // The function-record event: the address field's patterns go to the function tracer,
    // which does not exist yet.
    trace_event_desc* function_event = function_record_event;
    // Lends the role of the function-record event to a. The checks up to the last line are EXPECT,
    // which does not leave the test, so the global is put back even when one fails; otherwise it
    // would point into a destroyed fixture.
    function_record_event = &a;
    EXPECT_EQ(event_filter_set_for_counter(&a, &slot, nullptr, "ip == \"do_fork, sys_read\""), -22);
    EXPECT_EQ(event_filter_set_for_counter(&a, &slot, nullptr, "ip == x && ip == y"), -22) << "only || joins them";
    EXPECT_EQ(slot, nullptr);
    function_record_event = function_event;
}

}  // namespace
}  // namespace kern
