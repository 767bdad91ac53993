/*
 * Exercises the ticket spinlock with host threads standing for CPUs. The threaded cases check
 * exclusion and first-come order, and the others check counter wrap-around, the try forms and the
 * guards. Throughout, the tests read preempt_count and irqs_enabled around a hold, because each
 * acquire form changes them in its own way and its matching release has to undo just that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "base/spinlock.h"

namespace kern {
namespace {

// Starts one host thread per CPU number; each stands for that CPU.
void on_cpus(int n, const std::function<void(int)>& body) {
    // The threads borrow body by reference, which holds because all of them are joined before this
    // function returns. The CPU number is captured by value since the loop goes on changing it.
    std::vector<std::thread> threads;
    for (int c = 0; c < n; c++)
        threads.emplace_back([&body, c] {
            host_set_current_cpu(c);
            body(c);
        });
    for (auto& t : threads) t.join();
}

TEST(spinlock, record_and_initialiser) {
    // constinit makes the build fail unless the initialiser is a constant expression, so such a
    // lock is ready before any constructor runs.
    static constinit spinlock lock = SPINLOCK_INIT("test_lock");
    EXPECT_STREQ(lock.name, "test_lock");
    EXPECT_FALSE(spinlock_is_held(&lock));
    spinlock other;
    // The lock keeps the key's address, so the key must not go away before the lock does; static
    // storage takes care of that.
    static lock_class_key key;
    spinlock_init_named(&other, "named", &key);
    EXPECT_STREQ(other.name, "named");
    EXPECT_EQ(other.lock_class, &key);
    EXPECT_FALSE(spinlock_is_held(&other));
}

TEST(spinlock, mutual_exclusion_across_cpus) {
    static spinlock lock = SPINLOCK_INIT("counter");
    constexpr int rounds = 20000;
    // Read-modify-write in two steps with a yield between: only exclusion keeps it exact.
    static volatile int counter;
    counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    on_cpus(max_cpus, [&](int) {
        for (int i = 0; i < rounds; i++) {
            spinlock_acquire(&lock);
            // fetch_add returns the number already inside, so anything but zero means that two
            // holders overlapped.
            if (inside.fetch_add(1) != 0) overlap = true;
            int v = counter;
            // Yielding between the load and the store on every 256th round gives another thread
            // the chance to slip in and have its increment overwritten.
            if ((i & 255) == 0) std::this_thread::yield();
            counter = v + 1;
            inside.fetch_sub(1);
            spinlock_release(&lock);
        }
    });
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, max_cpus * rounds);
    EXPECT_FALSE(spinlock_is_held(&lock));
}

TEST(spinlock, waiters_served_in_arrival_order) {
    static spinlock lock = SPINLOCK_INIT("fifo");
    spinlock_acquire(&lock);
    // Needs no lock of its own: threads append only while holding the spinlock, and it is read
    // after the joins.
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; k++) {
        threads.emplace_back([&order, k] {
            host_set_current_cpu(k + 1);
            spinlock_acquire(&lock);
            order.push_back(k);
            spinlock_release(&lock);
        });
        // Start the next one only after this one holds its ticket.
        while (__atomic_load_n(&lock.tickets.half.next, __ATOMIC_ACQUIRE) != u16(k + 2))
            std::this_thread::yield();
    }
    spinlock_release(&lock);
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(spinlock, ticket_counters_wrap) {
    spinlock lock = SPINLOCK_INIT("wrap");
    // Each half is 0xfffe, and equal halves mean a free lock. Four rounds take both through
    // 0xffff, 0 and 1 to 2, so a carry from one half into the other would show.
    lock.tickets.word = 0xfffefffeu;  // both halves near the 16-bit end
    for (int i = 0; i < 4; i++) {
        spinlock_acquire(&lock);
        EXPECT_TRUE(spinlock_is_held(&lock));
        spinlock_release(&lock);
        EXPECT_FALSE(spinlock_is_held(&lock));
    }
    EXPECT_EQ(lock.tickets.half.serving, lock.tickets.half.next);
}

TEST(spinlock, try_acquire) {
    spinlock lock = SPINLOCK_INIT("try");
    ASSERT_EQ(preempt_count(), 0);
    ASSERT_NE(spinlock_try_acquire(&lock), 0);
    EXPECT_EQ(preempt_count(), 1);
    EXPECT_EQ(spinlock_try_acquire(&lock), 0);
    EXPECT_EQ(preempt_count(), 1) << "a failed try leaves the count as it was";
    int from_other_cpu = -1;
    // A second CPU tries as well, so the refusal does not hinge on the caller being the owner.
    std::thread([&] {
        host_set_current_cpu(1);
        from_other_cpu = spinlock_try_acquire(&lock);
    }).join();
    EXPECT_EQ(from_other_cpu, 0);
    spinlock_release(&lock);
    EXPECT_EQ(preempt_count(), 0);

    u32 flags = 0;
    ASSERT_NE(spinlock_try_acquire_irqsave(&lock, &flags), 0);
    EXPECT_FALSE(irqs_enabled());
    EXPECT_EQ(spinlock_try_acquire_irqsave(&lock, &flags), 0);
    EXPECT_FALSE(irqs_enabled()) << "the failed try restored the state it found (off)";
    // Both tries were given flags, so the release names the enabled state outright rather than
    // depending on what the failed try left there.
    spinlock_release_irqrestore(&lock, eflags_if);
    EXPECT_TRUE(irqs_enabled());

    ASSERT_NE(spinlock_try_acquire_bh(&lock), 0);
    EXPECT_EQ(preempt_count(), softirq_disable_unit);
    EXPECT_EQ(spinlock_try_acquire_bh(&lock), 0);
    EXPECT_EQ(preempt_count(), softirq_disable_unit);
    spinlock_release_bh(&lock);
    EXPECT_EQ(preempt_count(), 0);
}

TEST(spinlock, irqsave_restores_the_flag_it_found) {
    spinlock lock = SPINLOCK_INIT("irqsave");
    for (bool enabled_before : {true, false}) {
        if (enabled_before) irq_enable(); else irq_disable();
        u32 flags = spinlock_acquire_irqsave(&lock);
        EXPECT_FALSE(irqs_enabled());
        // The saved word must carry the interrupt bit as it was before the acquire, not the state
        // during the hold.
        EXPECT_EQ(bool(flags & eflags_if), enabled_before);
        // Nested: the inner save sees interrupts off and keeps them off.
        spinlock inner = SPINLOCK_INIT("inner");
        u32 inner_flags = spinlock_acquire_irqsave(&inner);
        spinlock_release_irqrestore(&inner, inner_flags);
        EXPECT_FALSE(irqs_enabled());
        spinlock_release_irqrestore(&lock, flags);
        EXPECT_EQ(irqs_enabled(), enabled_before);
    }
    // The last pass leaves interrupts off, so they are turned on again for whatever runs next on
    // this thread.
    irq_enable();
}

// Every acquire/release pair: the count while held, interrupts while held, and everything
// back to where it was afterwards.
TEST(spinlock, every_form_balances_count_and_interrupts) {
    spinlock lock = SPINLOCK_INIT("forms");
    // Shared by the two irqsave lambdas: acquire stores the flags here and release reads them
    // back, so the pair must run in that order.
    u32 saved = 0;
    struct form {
        const char* name;
        std::function<void()> acquire, release;
        s32 held_count;
        bool irqs_while_held;
    } forms[] = {
        {"plain", [&] { spinlock_acquire(&lock); }, [&] { spinlock_release(&lock); }, preempt_unit, true},
        {"irq", [&] { spinlock_acquire_irq(&lock); }, [&] { spinlock_release_irq(&lock); }, preempt_unit, false},
        {"irqsave", [&] { saved = spinlock_acquire_irqsave(&lock); },
         [&] { spinlock_release_irqrestore(&lock, saved); }, preempt_unit, false},
        {"bh", [&] { spinlock_acquire_bh(&lock); }, [&] { spinlock_release_bh(&lock); },
         softirq_disable_unit, true},
    };
    irq_enable();
    for (auto& f : forms) {
        // Adds the form's name to any failure below, as the same checks run for all four.
        SCOPED_TRACE(f.name);
        f.acquire();
        EXPECT_EQ(preempt_count(), f.held_count);
        EXPECT_EQ(irqs_enabled(), f.irqs_while_held);
        EXPECT_TRUE(spinlock_is_held(&lock));
        // This thread never chose a CPU number and counts as CPU 0. After the release the owner
        // must be back at spinlock_no_owner.
        EXPECT_EQ(lock.owner_cpu, 0u);
        f.release();
        EXPECT_EQ(preempt_count(), 0);
        EXPECT_TRUE(irqs_enabled());
        EXPECT_FALSE(spinlock_is_held(&lock));
        EXPECT_EQ(lock.owner_cpu, spinlock_no_owner);
    }
    {
        spinlock_guard g(lock);
        EXPECT_EQ(preempt_count(), 1);
        {
            spinlock inner = SPINLOCK_INIT("inner");
            // Declared after inner, so it is destroyed first and releases the lock while that
            // still exists.
            spinlock_irqsave_guard gi(&inner);
            // One unit for the outer guard and one for the inner.
            EXPECT_EQ(preempt_count(), 2);
            EXPECT_FALSE(irqs_enabled());
        }
        EXPECT_TRUE(irqs_enabled());
    }
    {
        spinlock_irq_guard g(&lock);
        EXPECT_FALSE(irqs_enabled());
    }
    {
        spinlock_bh_guard g(&lock);
        // The bh form raises the softirq part of the count, which is what in_softirq looks at.
        EXPECT_TRUE(in_softirq());
    }
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_TRUE(irqs_enabled());
    EXPECT_FALSE(spinlock_is_held(&lock));
}

}  // namespace
}  // namespace kern
