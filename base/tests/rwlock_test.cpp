/*
 * Drives the reader-writer lock from host threads that each take a CPU number through
 * host_set_current_cpu before touching it. The threaded cases cover sharing, exclusion, a writer's
 * progress against steady readers, and a nested read in interrupt context; some use wait_for to
 * hold until another thread reaches a known point. The single-threaded cases check the try forms
 * and that acquire and release leave the preemption count and interrupt flag balanced. A
 * lock.state of zero stands for a free lock, which most cases check at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/rwlock.h"

namespace kern {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until pred() or the deadline; true if pred() became true.
template <typename P>
bool wait_for(P pred, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit true even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(rwlock, readers_share) {
    static rwlock lock = RWLOCK_INIT("share");
    std::atomic<int> holding{0};
    std::atomic<bool> both_seen{false};
    std::vector<std::thread> readers;
    for (int c = 0; c < 2; c++)
        readers.emplace_back([&, c] {
            host_set_current_cpu(c);
            rwlock_read_acquire(&lock);
            holding++;
            // Each reader stays inside until it sees two holders, which requires the lock to admit
            // both at once. holding never goes down, so a reader that leaves first cannot make the
            // other miss the 2.
            if (wait_for([&] { return holding.load() == 2; })) both_seen = true;
            rwlock_read_release(&lock);
        });
    for (auto& t : readers) t.join();
    EXPECT_TRUE(both_seen.load());
    EXPECT_EQ(lock.state, 0u);
}

TEST(rwlock, writers_exclusive_against_everyone) {
    static rwlock lock = RWLOCK_INIT("exclusive");
    static volatile int a, b;  // writers keep a == b; readers must never see them differ
    // Statics keep their values when the test is repeated in one process, so they are reset here.
    a = 0;
    b = 0;
    std::atomic<bool> torn{false};
    constexpr int rounds = 5000;
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; c++)
        threads.emplace_back([&, c] {
            host_set_current_cpu(c);
            for (int i = 0; i < rounds; i++) {
                // CPUs 0 and 1 write, CPUs 2 and 3 read.
                if (c < 2) {
                    rwlock_write_acquire(&lock);
                    a = a + 1;
                    // Giving up the processor here leaves a one ahead of b while the lock is held,
                    // which gives a wrongly admitted thread time to see it or to lose an update.
                    if ((i & 63) == 0) std::this_thread::yield();
                    b = b + 1;
                    rwlock_write_release(&lock);
                } else {
                    rwlock_read_guard g(lock);
                    if (a != b) torn = true;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    // Two writers with 5000 rounds each must reach 10000; an overlapping pair of increments would
    // end lower.
    EXPECT_EQ(a, 2 * rounds);
    EXPECT_EQ(lock.state, 0u);
}

TEST(rwlock, try_forms) {
    rwlock lock = RWLOCK_INIT("try");
    ASSERT_NE(rwlock_read_try_acquire(&lock), 0);
    EXPECT_NE(rwlock_read_try_acquire(&lock), 0);
    EXPECT_EQ(rwlock_write_try_acquire(&lock), 0);
    rwlock_read_release(&lock);
    rwlock_read_release(&lock);
    // Two read holds and one refused write try came before, so a zero here shows that the refused
    // try left nothing in the count.
    EXPECT_EQ(preempt_count(), 0);

    ASSERT_NE(rwlock_write_try_acquire(&lock), 0);
    EXPECT_TRUE(rwlock_is_write_held(&lock));
    EXPECT_EQ(rwlock_read_try_acquire(&lock), 0);
    EXPECT_EQ(rwlock_write_try_acquire(&lock), 0);
    // Only the successful write try counts; the two refused ones must have undone any raise.
    EXPECT_EQ(preempt_count(), 1);
    rwlock_write_release(&lock);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_EQ(lock.state, 0u);
}

TEST(rwlock, every_form_balances_count_and_interrupts) {
    rwlock lock = RWLOCK_INIT("forms");
    // Interrupts start enabled so that both the switch off and the restore can be seen.
    irq_enable();
    u32 f = rwlock_read_acquire_irqsave(&lock);
    EXPECT_FALSE(irqs_enabled());
    rwlock_read_release_irqrestore(&lock, f);
    EXPECT_TRUE(irqs_enabled());
    f = rwlock_write_acquire_irqsave(&lock);
    EXPECT_FALSE(irqs_enabled());
    rwlock_write_release_irqrestore(&lock, f);
    EXPECT_TRUE(irqs_enabled());
    rwlock_read_acquire_irq(&lock);
    EXPECT_FALSE(irqs_enabled());
    rwlock_read_release_irq(&lock);
    rwlock_write_acquire_irq(&lock);
    EXPECT_FALSE(irqs_enabled());
    rwlock_write_release_irq(&lock);
    EXPECT_TRUE(irqs_enabled());
    rwlock_read_acquire_bh(&lock);
    // The whole count equals the softirq unit, so the bh form must not add a separate preemption
    // unit on top.
    EXPECT_EQ(preempt_count(), softirq_disable_unit);
    rwlock_read_release_bh(&lock);
    rwlock_write_acquire_bh(&lock);
    EXPECT_EQ(preempt_count(), softirq_disable_unit);
    rwlock_write_release_bh(&lock);
    {
        rwlock_write_guard g(&lock);
        EXPECT_EQ(preempt_count(), 1);
    }
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_EQ(lock.state, 0u);
}

// Two readers overlap so the lock never becomes free; a writer must still get in.
TEST(rwlock, writer_not_starved_by_overlapping_readers) {
    static rwlock lock = RWLOCK_INIT("starve");
    std::atomic<bool> writer_done{false}, stop{false};
    std::atomic<int> reader_holds{0};
    std::vector<std::thread> readers;
    for (int c = 0; c < 2; c++)
        readers.emplace_back([&, c] {
            host_set_current_cpu(c);
            // The readers stop after 20 seconds by themselves, later than the 15 seconds allowed
            // to the writer. A starved writer is thus reported first and can still be joined.
            auto end = std::chrono::steady_clock::now() + 20s;
            while (!stop && std::chrono::steady_clock::now() < end) {
                rwlock_read_acquire(&lock);
                // Raised after the acquire and lowered before the release, so whoever holds the
                // lock for writing must read zero.
                reader_holds++;
                std::this_thread::sleep_for(50us);
                reader_holds--;
                rwlock_read_release(&lock);
            }
        });
    // The writer starts only once a reader has been inside, so it meets contention rather than an
    // idle lock.
    ASSERT_TRUE(wait_for([&] { return reader_holds.load() > 0; }));
    std::thread writer([&] {
        host_set_current_cpu(2);
        rwlock_write_acquire(&lock);
        if (reader_holds.load() != 0) ADD_FAILURE() << "a reader held the lock with the writer";
        writer_done = true;
        rwlock_write_release(&lock);
    });
    EXPECT_TRUE(wait_for([&] { return writer_done.load(); }, 15s));
    stop = true;
    writer.join();
    for (auto& t : readers) t.join();
}

// A reader in interrupt context on a CPU that already reads must not wait for a writer that
// is waiting for that very CPU's first hold.
TEST(rwlock, interrupt_reader_passes_waiting_writer) {
    static rwlock lock = RWLOCK_INIT("nested");
    rwlock_read_acquire(&lock);
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        host_set_current_cpu(1);
        rwlock_write_acquire(&lock);
        writer_done = true;
        rwlock_write_release(&lock);
    });
    // The low byte of state turns non-zero once the writer has shown up. Without this wait the
    // nested read could run first and would prove nothing about passing a waiting writer.
    ASSERT_TRUE(wait_for([&] { return (__atomic_load_n(&lock.state, __ATOMIC_ACQUIRE) & 0xff) != 0; }));
    // Adding the hardirq unit makes the preemption count say that this CPU is in an interrupt
    // handler.
    preempt_add(hardirq_unit);
    rwlock_read_acquire(&lock);  // would deadlock if it queued behind the writer
    rwlock_read_release(&lock);
    preempt_sub(hardirq_unit);
    // The first read hold is still in place, so the writer cannot have got in yet; the release
    // below is what lets it finish.
    EXPECT_FALSE(writer_done.load());
    rwlock_read_release(&lock);
    writer.join();
    EXPECT_TRUE(writer_done.load());
    EXPECT_EQ(lock.state, 0u);
}

}  // namespace
}  // namespace kern
