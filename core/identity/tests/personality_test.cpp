// Personalities: the query word, registration edges, the byte nobody covers, and the
// default call gate.
#include "base/lib/string.h"
#include "core/identity/personality.h"
#include "core/signals/signal.h"
#include "core/tests/process_fixture.h"
#include "services/module_record.h"

namespace kern {
namespace {

using personality_test = process_test;

// Counts calls that reach a registered handler, which lets a test tell a handed-over call from one
// that ended in a signal. Set it to 0 before the call being measured.
int gate_calls;
void counting_gate(u32, register_frame*) { gate_calls++; }

execution_domain_record* domain() { return static_cast<execution_domain_record*>(current_thread()->execution_domain); }

TEST_F(personality_test, query_keeps_the_word_and_an_uncovered_byte_takes_the_default) {
    self->personality = 0x20005;
    EXPECT_EQ(personality_call(personality_query), 0x20005u);
    EXPECT_EQ(self->personality, 0x20005u);
    EXPECT_EQ(domain(), nullptr);  // nothing was switched
    // The call returns the word it replaces, so 0x20005 comes back while 0x17 is stored.
    EXPECT_EQ(personality_call(0x17), 0x20005u);
    EXPECT_EQ(self->personality, 0x17u);  // stored although no record covers 0x17
    EXPECT_EQ(domain(), &default_execution_domain);
}

TEST_F(personality_test, registration_is_a_stack_without_duplicates) {
    execution_domain_record low = {.name = "low", .handler = counting_gate, .lowest = 5, .highest = 6};
    execution_domain_record zero = {.name = "zero", .handler = counting_gate, .lowest = 0, .highest = 0};
    // Its module is going away.
    static module_ref_counters refs[max_cpus];
    static module_record going_module;
    // A module in the going state refuses new uses, so a record it owns can be registered and
    // listed but not switched to.
    going_module.state = module_state_going;
    going_module.refs = refs;
    strlcpy(going_module.name, "leaving", sizeof going_module.name);
    auto* module = &going_module;
    execution_domain_record gone = {.name = "gone", .handler = counting_gate, .lowest = 7, .highest = 7, .owner = module};
    EXPECT_EQ(personality_handler_add(nullptr), -einval);
    ASSERT_EQ(personality_handler_add(&low), 0);
    EXPECT_EQ(personality_handler_add(&low), -ebusy);
    ASSERT_EQ(personality_handler_add(&gone), 0);
    EXPECT_EQ(personality_handler_remove(&zero), -einval);

    personality_set(6);
    EXPECT_EQ(domain(), &low);
    personality_set(7);  // its module cannot be pinned: the default serves
    EXPECT_EQ(domain(), &default_execution_domain);

    char text[128];
    u32 n = personality_handler_list_show(text, sizeof text);
    // The newest registration is listed first and the built-in base record last. The brackets name
    // the owning module, or kernel when there is no owner.
    EXPECT_STREQ(text, "7-7\tgone\t[leaving]\n5-6\tlow\t[kernel]\n0-0\tbase\t[kernel]\n");
    EXPECT_EQ(n, strlen(text));
    char small[8];
    // The return value is the full length even when the text is cut. Eight bytes hold seven
    // characters and the terminator.
    EXPECT_EQ(personality_handler_list_show(small, sizeof small), n);
    EXPECT_STREQ(small, "7-7\tgon");

    // The default gate: switches back to personality 0, then hands over or signals.
    ASSERT_EQ(personality_handler_add(&zero), 0);
    gate_calls = 0;
    self->personality = 6;
    // The word goes from 6 to 0, and zero, registered after base, is the record found for 0. Its
    // counting_gate takes the call, so gate_calls becomes 1.
    personality_default_call_handler(0x23, nullptr);
    EXPECT_EQ(self->personality, 0u);
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(personality_handler_remove(&zero), 0);
    EXPECT_EQ(zero.next, nullptr);
    personality_set(0);
    // With zero removed, personality 0 resolves to the default record again. No other handler is
    // left to take the call, so the task gets sig_segv.
    personality_default_call_handler(0x23, nullptr);
    EXPECT_EQ(self->pending.signals.bits, signal_bit(sig_segv));
    signal_flush_all(self);
    // The records live on this stack frame, so they must leave the list before the test returns.
    EXPECT_EQ(personality_handler_remove(&low), 0);
    EXPECT_EQ(personality_handler_remove(&gone), 0);
    EXPECT_EQ(personality_stub_zero(), 0);
}

}  // namespace
}  // namespace kern
