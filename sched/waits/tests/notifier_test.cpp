// Notifier chains: priority order, the stop bit and call limits, removal, and error packing.
#include <gtest/gtest.h>

#include <string>

#include "base/host/testing/kernel_stack.h"
#include "sched/waits/notifier.h"

namespace kern {
namespace {

// Runs small named blocks through raw, blocking and atomic notifier chains and checks which were
// called, in what order and with what verdict. The shared callback appends its block's letter to
// one string and returns that block's verdict, so the string records the call order and has to be
// cleared before a run is checked. The other tests cover a run over an empty blocking chain and
// the packing of errno values into verdicts.
std::string calls;
struct named_block {
    // Must stay the first member: record_call casts the block's address straight back to the
    // named_block.
    notify_block block;
    char name;
    int verdict;
};
int record_call(notify_block* b, unsigned long, void*) {
    auto* n = reinterpret_cast<named_block*>(b);
    calls += n->name;
    return n->verdict;
}
named_block make(char name, s32 prio, int verdict = notify_ok) {
    return {{record_call, nullptr, prio}, name, verdict};
}

TEST(notifier, priority_order_stop_bit_and_limits_on_every_kind) {
    run_on_kernel_stack([] {
        named_block p = make('P', 10), q = make('Q', 0), r = make('R', 10);
        notify_chain_raw raw = NOTIFY_CHAIN_RAW_INIT(raw);
        static notify_chain_blocking blocking = NOTIFY_CHAIN_BLOCKING_INIT(blocking);
        static notify_chain_atomic atomic = NOTIFY_CHAIN_ATOMIC_INIT(atomic);
        for (named_block* b : {&p, &q, &r}) EXPECT_EQ(notify_chain_raw_add(&raw, &b->block), 0);
        calls.clear();
        EXPECT_EQ(notify_chain_raw_run(&raw, 1, nullptr), notify_ok);
        // P and R tie at 10 and keep the order they were added in; Q at 0 comes last although it
        // was added second.
        EXPECT_EQ(calls, "PRQ");

        int n = -1;
        calls.clear();
        EXPECT_EQ(notify_chain_raw_run_n(&raw, 1, nullptr, 2, &n), notify_ok);
        EXPECT_EQ(calls, "PR");
        EXPECT_EQ(n, 2);

        r.verdict = notify_stop;
        calls.clear();
        // A limit of -1 means no limit, so only R's stop verdict keeps Q from running. The count
        // of 2 includes R itself.
        EXPECT_EQ(notify_chain_raw_run_n(&raw, 1, nullptr, -1, &n), notify_stop);
        EXPECT_EQ(calls, "PR");
        EXPECT_EQ(n, 2);
        r.verdict = notify_ok;
        EXPECT_EQ(notify_chain_raw_remove(&raw, &q.block), 0);
        EXPECT_EQ(notify_chain_raw_remove(&raw, &q.block), -2);

        // The same blocks on the locked kinds (one chain at a time: a block has one link).
        for (named_block* b : {&p, &q, &r}) b->block.next = nullptr;
        // Added in another order, so the tie now falls the other way: R before P.
        for (named_block* b : {&q, &r, &p}) notify_chain_blocking_add(&blocking, &b->block);
        EXPECT_EQ(notify_chain_blocking_add_once(&blocking, &r.block), 0);  // no second link
        calls.clear();
        EXPECT_EQ(notify_chain_blocking_run(&blocking, 1, nullptr), notify_ok);
        EXPECT_EQ(calls, "RPQ");
        for (named_block* b : {&p, &q, &r}) EXPECT_EQ(notify_chain_blocking_remove(&blocking, &b->block), 0);
        EXPECT_EQ(notify_chain_blocking_remove(&blocking, &p.block), -2);

        for (named_block* b : {&p, &q, &r}) notify_chain_atomic_add(&atomic, &b->block);
        calls.clear();
        EXPECT_EQ(notifier_chain_call_atomic(&atomic.first, 1, nullptr), notify_ok);
        EXPECT_EQ(calls, "PRQ");
        EXPECT_EQ(notify_chain_atomic_remove(&atomic, &r.block), 0);
        EXPECT_EQ(notify_chain_atomic_remove(&atomic, &r.block), -2);
        calls.clear();
        notifier_chain_call_atomic(&atomic.first, 1, nullptr);
        EXPECT_EQ(calls, "PQ");
    });
}

TEST(notifier, empty_blocking_chain_leaves_its_semaphore_alone) {
    run_on_kernel_stack([] {
        static notify_chain_blocking chain = NOTIFY_CHAIN_BLOCKING_INIT(chain);
        chain.rwsem.count = rwsem_write_bias;  // held for writing: a reader would sleep forever
        // Starts nonzero so that the 0 expected below proves the run wrote the count.
        int n = 5;
        EXPECT_EQ(notify_chain_blocking_run_n(&chain, 3, nullptr, -1, &n), notify_done);
        EXPECT_EQ(n, 0);
        chain.rwsem.count = 0;
    });
}

TEST(notifier, verdicts_carry_errors_both_ways) {
    for (int e : {-16, -1, -22, -4095}) {
        int v = notify_from_errno(e);
        EXPECT_TRUE(v & notify_stop_mask);
        EXPECT_EQ(notify_to_errno(v), e);
    }
    // 0x8011 is the stop bit 0x8000 plus 17, one more than the errno's 16.
    EXPECT_EQ(notify_from_errno(-16), 0x8011);
    EXPECT_EQ(notify_to_errno(notify_done), 0);
    // A plain stop ends the chain without being an error, so it unpacks to 0.
    EXPECT_EQ(notify_to_errno(notify_stop), 0);
    EXPECT_EQ(notify_from_errno(0), notify_ok);
}

}  // namespace
}  // namespace kern
