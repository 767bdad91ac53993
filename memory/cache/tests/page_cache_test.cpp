// The page cache on a fake node: insertion and lookups, tagged and contiguous batches, the
// sticky mapping errors, and lookups racing with removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "vfs/writeback/backing_device.h"
#include "base/block/block_layer.h"
#include "vfs/block/block_request.h"
#include "sched/host/host_cpus.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

// Checks the page cache's lookups, reference counts, tags and error flags on a bare mapping. add
// leaves a page unlocked with the cache's reference as its only one, so its pointer is good only
// while the page stays cached, unless the test takes a reference too. Lookups return a page with a
// reference that the test must drop, and removal is done with the page locked. The later tests run
// a second thread or host CPU against the same mapping to catch wrong orders between tags, bits,
// wake-ups and frees.
class page_cache_test : public fake_slab_test {
protected:
    file_mapping_record m{};
    void SetUp() override {
        fake_slab_test::SetUp();
        file_mapping_init(&m, nullptr, alloc_kernel, nullptr);
    }
    // Gives back the preloaded tree nodes and runs the pending callbacks, so no deferred free is
    // carried into the next test.
    void TearDown() override {
        radix_preload_drain();
        rcu_callbacks_run();
    }
    page_record* add(u32 index) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        EXPECT_EQ(page_cache_insert(p, &m, index, alloc_kernel), 0);
        page_ref_drop(p);
        return p;
    }
};

TEST_F(page_cache_test, insert_find_and_delete) {
    page_record* p = add(7);
    EXPECT_EQ(m.page_count, 1u);
    page_record* q = pages_alloc(alloc_kernel, 0);
    // A refused insertion must undo itself: the page has no owner and only the allocation's
    // reference afterwards.
    EXPECT_EQ(page_cache_insert(q, &m, 7, alloc_kernel), -eexist);
    EXPECT_EQ(q->owner, nullptr);
    EXPECT_EQ(page_ref_count(q), 1u);
    page_ref_drop(q);
    page_record* f = page_cache_find(&m, 7);
    EXPECT_EQ(f, p);
    EXPECT_EQ(page_ref_count(p), 2u);
    page_ref_drop(f);
    EXPECT_EQ(page_cache_find(&m, 8), nullptr);
    // page_cache_delete gives up the cache's reference, so without this one the page could be
    // freed before it is unlocked and its count read.
    page_ref_get(p);
    page_lock(p);
    page_cache_delete(p);
    page_unlock_and_wake(p);
    EXPECT_EQ(page_ref_count(p), 1u);
    page_ref_drop(p);
    EXPECT_EQ(m.page_count, 0u);
    EXPECT_EQ(page_cache_find(&m, 7), nullptr);
}

TEST_F(page_cache_test, a_run_goes_in_across_a_leaf_edge_and_refuses_only_a_taken_index) {
    page_record* taken = add(62);
    // The run crosses from 63 to 64 and then jumps to 200, so the insertion has to change leaves
    // midway; the taken 62 in the middle must not stop the pages after it.
    const u32 indexes[] = {60, 61, 62, 63, 64, 65, 200};
    constexpr u32 n = sizeof indexes / sizeof indexes[0];
    page_record* run[n];
    int results[n];
    for (u32 i = 0; i < n; ++i) {
        run[i] = pages_alloc(alloc_kernel, 0);
        // The run insertion is given no indexes, so each page must carry its own beforehand.
        run[i]->index = indexes[i];
    }
    page_cache_insert_lru_run(run, n, &m, alloc_kernel, results, n);
    // Six of the seven pages went in, and the page already at 62 makes the count seven again.
    EXPECT_EQ(m.page_count, n);
    for (u32 i = 0; i < n; ++i) {
        page_record* p = run[i];
        if (indexes[i] == 62) {
            EXPECT_EQ(results[i], -eexist);
            EXPECT_EQ(p->owner, nullptr);
            EXPECT_FALSE(page_flag_test(p, pg_locked));
            EXPECT_FALSE(page_flag_test(p, pg_lru));
            EXPECT_EQ(page_ref_count(p), 1u);
            EXPECT_EQ(page_cache_find(&m, 62), taken);
            // Drops the reference taken by the lookup inside the check above.
            page_ref_drop(taken);
            page_ref_drop(p);
            continue;
        }
        EXPECT_EQ(results[i], 0) << indexes[i];
        EXPECT_EQ(p->owner, &m);
        EXPECT_TRUE(page_flag_test(p, pg_locked));
        EXPECT_TRUE(page_flag_test(p, pg_lru));
        EXPECT_EQ(page_ref_count(p), 2u);  // the caller's and the cache's
        page_record* f = page_cache_find(&m, indexes[i]);
        EXPECT_EQ(f, p);
        page_ref_drop(f);
        page_ref_drop(p);
    }
    for (u32 i : indexes) {
        page_record* p = page_cache_find(&m, i);
        ASSERT_NE(p, nullptr);
        // Pages from the run are still locked by their insertion, while the one added at 62 is
        // not; locking a page that is already locked would wait forever.
        if (!page_flag_test(p, pg_locked))
            page_lock(p);
        page_cache_delete(p);
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
    EXPECT_EQ(m.page_count, 0u);
}

// A write-begin told of pages ahead brings in the missing ones after its own, unlocked for
// their own write-begins, and stops before a cached page and at the last index.
TEST_F(page_cache_test, a_write_grab_brings_in_the_missing_pages_ahead_unlocked) {
    m.backing_device = &default_backing_device;
    page_record* cached = add(13);
    // From 10 with five ahead the grab stops before the cached 13, leaving 10 to 12. From
    // 0xfffffffe it takes 0xffffffff and must not wrap to 0. From 100 with two ahead nothing is in
    // the way, so 100 to 102 come in.
    struct {
        u32 index, ahead;
        std::vector<u32> in;  // pages the grab leaves in the cache besides the cached one
    } cases[] = {
        {10, 5, {10, 11, 12}},
        {0xfffffffe, 5, {0xfffffffe, 0xffffffff}},
        {100, 2, {100, 101, 102}},
    };
    for (auto& c : cases) {
        u32 before = m.page_count;
        // The number of pages ahead travels in the flags argument, shifted up by
        // write_begin_ahead_shift.
        page_record* p = page_cache_grab_for_write(&m, c.index, c.ahead << write_begin_ahead_shift);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->index, c.index);
        EXPECT_TRUE(page_flag_test(p, pg_locked));
        EXPECT_EQ(m.page_count, before + c.in.size()) << c.index;
        for (u32 i : c.in) {
            page_record* q = page_cache_find(&m, i);
            ASSERT_NE(q, nullptr) << i;
            EXPECT_TRUE(page_flag_test(q, pg_lru));
            EXPECT_FALSE(page_flag_test(q, pg_uptodate));
            EXPECT_EQ(page_flag_test(q, pg_locked), q == p) << i;
            // The cache's and this lookup's, and the caller's for the page it was given.
            EXPECT_EQ(page_ref_count(q), q == p ? 3u : 2u) << i;
            page_ref_drop(q);
        }
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
    // Index 0 would be cached had the second case wrapped, and 103 had the third gone one page too
    // far.
    EXPECT_EQ(page_cache_find(&m, 0), nullptr);
    EXPECT_EQ(page_cache_find(&m, 103), nullptr);
    // Page 11 is cached already, so the grab must return that same page, locked, instead of a new
    // one.
    page_record* again = page_cache_grab_for_write(&m, 11, 3u << write_begin_ahead_shift);
    EXPECT_EQ(page_cache_find(&m, 11), again);
    page_ref_drop(again);
    page_unlock_and_wake(again);
    page_ref_drop(again);
    EXPECT_EQ(cached->owner, &m);
    page_record* all[16];
    // Nine pages are left: 10 to 13, 100 to 102 and the last two indexes, so one batch of 16
    // empties the cache.
    u32 n = page_cache_find_batch(&m, 0, 16, all);
    for (u32 i = 0; i < n; ++i) {
        page_lock(all[i]);
        page_cache_delete(all[i]);
        page_unlock_and_wake(all[i]);
        page_ref_drop(all[i]);
    }
    EXPECT_EQ(m.page_count, 0u);
}

TEST_F(page_cache_test, value_entries_come_back_unchanged_and_are_skipped_by_batches) {
    add(1);
    void* v = radix_value_entry(99);
    ASSERT_EQ(radix_insert(&m.pages, 2, v), 0);
    add(3);
    // The entry is a number stored in a slot, not a page, so there is no reference to drop after
    // this lookup.
    EXPECT_EQ(static_cast<void*>(page_cache_find(&m, 2)), v);
    page_record* out[8];
    u32 n = page_cache_find_batch(&m, 0, 8, out);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[0]->index, 1u);
    EXPECT_EQ(out[1]->index, 3u);
    for (u32 i = 0; i < n; ++i) page_ref_drop(out[i]);
    EXPECT_EQ(page_cache_find_contiguous(&m, 1, 8, out), 1u);  // stops at the value entry
    page_ref_drop(out[0]);
    // Removed from the tree directly, since page_cache_delete works on a page and there is none
    // here.
    radix_delete(&m.pages, 2);
}

// idx is the cursor between calls: a batch of two from 0 returns pages 1 and 5 and leaves it at 6,
// and the next returns page 100 and leaves it at 101. A batch of zero must not move it.
TEST_F(page_cache_test, tagged_and_contiguous_batches) {
    for (u32 i : {0u, 1u, 2u, 5u, 6u, 100u}) add(i);
    for (u32 i : {1u, 5u, 100u}) radix_tag_set(&m.pages, i, page_tag_dirty);
    page_record* out[8];
    u32 idx = 0;
    EXPECT_EQ(page_cache_find_tagged_batch(&m, &idx, page_tag_dirty, 0, out), 0u);
    EXPECT_EQ(idx, 0u);
    ASSERT_EQ(page_cache_find_tagged_batch(&m, &idx, page_tag_dirty, 2, out), 2u);
    EXPECT_EQ(out[0]->index, 1u);
    EXPECT_EQ(out[1]->index, 5u);
    EXPECT_EQ(idx, 6u);
    page_ref_drop(out[0]);
    page_ref_drop(out[1]);
    ASSERT_EQ(page_cache_find_tagged_batch(&m, &idx, page_tag_dirty, 8, out), 1u);
    EXPECT_EQ(idx, 101u);
    page_ref_drop(out[0]);
    EXPECT_TRUE(mapping_has_tag(&m, page_tag_dirty));
    EXPECT_FALSE(mapping_has_tag(&m, page_tag_writeback));
    EXPECT_EQ(page_cache_find_contiguous(&m, 3, 8, out), 0u);  // starts at a hole
    // Indexes 0, 1 and 2 are cached and 3 is a hole, so the batch ends at three though there is
    // room for eight.
    u32 n = page_cache_find_contiguous(&m, 0, 8, out);
    EXPECT_EQ(n, 3u);
    for (u32 i = 0; i < n; ++i) page_ref_drop(out[i]);
}

TEST_F(page_cache_test, sticky_errors_are_reported_once) {
    EXPECT_EQ(mapping_wait_writeback_range(&m, 10, 5), 0);  // end before start: nothing looked at
    m.flags |= mapping_flag_eio | mapping_flag_enospc;
    // The empty range must also leave the error flags alone, or the writeout below would have
    // nothing to report.
    EXPECT_EQ(mapping_wait_writeback_range(&m, 10, 5), 0);
    // No pages: nothing to write, but the error of pages written earlier is still owed.
    EXPECT_EQ(mapping_writeout_wait_range(&m, 0, 100), -eio);
    EXPECT_EQ(m.flags & (mapping_flag_eio | mapping_flag_enospc), 0u);
    m.flags |= mapping_flag_eio | mapping_flag_enospc;
    // With both flags set, -eio wins and both are cleared, so the next call returns 0 and the
    // -enospc is not reported separately.
    EXPECT_EQ(mapping_wait_writeback_range(&m, 0, 100), -eio);
    EXPECT_EQ(m.flags & (mapping_flag_eio | mapping_flag_enospc), 0u);
    EXPECT_EQ(mapping_wait_writeback_range(&m, 0, 100), 0);
    m.flags |= mapping_flag_enospc;
    EXPECT_EQ(mapping_wait_writeback_range(&m, 0, 100), -enospc);
}

TEST_F(page_cache_test, write_back_state_and_page_errors) {
    page_record* p = add(4);
    page_writeback_begin(p);
    EXPECT_TRUE(mapping_has_tag(&m, page_tag_writeback));
    // Set by hand, as a failed write would leave it. Ending write-back clears the tag but not this
    // bit, and a second round of write-back does not clear it either.
    page_flag_set(p, pg_error);
    page_writeback_finish(p);
    EXPECT_FALSE(mapping_has_tag(&m, page_tag_writeback));
    page_writeback_begin(p);
    page_writeback_finish(p);
    EXPECT_TRUE(page_flag_test(p, pg_error));  // only pages still tagged are checked
}

TEST_F(page_cache_test, replace_puts_the_new_page_at_the_old_index) {
    // Static, because a lambda without captures can reach it and still convert to the plain
    // function pointer in the table.
    static page_record* freed_page;
    freed_page = nullptr;
    static const file_mapping_operation_table ops = {.page_freed = [](page_record* p) { freed_page = p; }};
    m.ops = &ops;
    page_record* old = add(6);
    add(7);
    page_ref_get(old);  // the test's own, to look at it afterwards
    page_record* fresh = pages_alloc(alloc_kernel, 0);
    page_lock(old);
    page_lock(fresh);
    EXPECT_EQ(page_cache_replace(old, fresh, alloc_kernel), 0);
    EXPECT_EQ(freed_page, old);
    EXPECT_EQ(old->owner, nullptr);
    // The count is read through the reference taken above; the replacement dropped the one the
    // cache had.
    EXPECT_EQ(page_ref_count(old), 1u);  // the tree's reference went
    EXPECT_EQ(fresh->owner, &m);
    EXPECT_EQ(fresh->index, 6u);
    EXPECT_EQ(m.page_count, 2u);
    page_record* found = page_cache_find(&m, 6);
    EXPECT_EQ(found, fresh);
    page_ref_drop(found);
    page_unlock_and_wake(old);
    page_ref_drop(old);
    page_unlock_and_wake(fresh);
    page_ref_drop(fresh);  // the allocation's; the tree keeps its own
    // Reading the count after the drop is fine here because the cache still holds the page.
    EXPECT_EQ(page_ref_count(fresh), 1u);
    m.ops = nullptr;
}

TEST_F(page_cache_test, killable_page_waits_end_on_a_kill_only) {
    static task_record task;
    static thread_record thread;
    task = {};
    thread = {};
    task.stack = &thread;
    task_record* saved = this_cpu(running_task);
    // The killable waits look at the running task, so a made-up one stands in and its signals can
    // be set at will. The saved task must be put back before the test ends.
    this_cpu(running_task) = &task;
    page_record* p = add(2);
    page_lock(p);  // held by someone else
    // The thread flag says that some signal is pending, and the task's pending set says which.
    // Both are needed to present a kill.
    thread_flag_set(&thread, tif_signal_pending);
    task.pending.signals.bits = signal_bit(sig_kill);
    EXPECT_EQ(page_lock_killable(p), -eintr);
    EXPECT_EQ(page_unlock_wait_killable(p), -eintr);
    EXPECT_TRUE(page_flag_test(p, pg_locked));  // still the other holder's
    // Any other signal waits for the holder: here a read whose completion unlocks the page, as
    // the device's would; the lock is taken once it has let go.
    task.pending.signals.bits = signal_bit(sig_usr1);
    block_request read{};
    read.private_data = p;
    read.completion = [](block_request* r, int) { page_unlock_and_wake(static_cast<page_record*>(r->private_data)); };
    block_request_finish(&read, 0);
    EXPECT_EQ(page_lock_killable(p), 0);
    EXPECT_TRUE(page_flag_test(p, pg_locked));
    page_unlock_and_wake(p);
    // The other signal is still pending here, and an unlocked page must give 0 all the same.
    EXPECT_EQ(page_unlock_wait_killable(p), 0);  // nothing to wait for
    thread_flag_clear(&thread, tif_signal_pending);
    task.pending.signals.bits = 0;
    EXPECT_EQ(page_lock_killable(p), 0);
    EXPECT_TRUE(page_flag_test(p, pg_locked));
    page_unlock_and_wake(p);
    this_cpu(running_task) = saved;
}

TEST_F(page_cache_test, write_back_end_never_shows_an_untagged_page_under_write_back) {
    // A waiter walks the tag and waits on the bit: while write-back ends, a page without the
    // tag must already be without the bit, or the waiter returns too early.
    page_record* p = add(3);
    std::atomic<u32> generation{0};  // odd while write-back is ending
    std::atomic<bool> stop{false};
    std::atomic<u32> early{0}, samples{0};
    std::thread waiter([&] {
        // Per-CPU data goes by this number, so the thread takes one of its own before it uses the
        // lock.
        host_set_current_cpu(1);
        while (!stop.load()) {
            u32 g = generation.load();
            // The tag and the bit are sampled under one hold of the tree lock, so the tag cannot
            // change between the two reads.
            u32 irq = spinlock_acquire_irqsave(&m.tree_lock);
            bool tagged = radix_tagged(&m.pages, page_tag_writeback);
            bool busy = page_flag_test(p, pg_writeback);
            spinlock_release_irqrestore(&m.tree_lock, irq);
            // Only a sample wholly inside one page_writeback_finish counts. If g is 1 and
            // generation is still 1 afterwards, the finish bracketed by the two increments was the
            // one being watched; an even or changed value is thrown away.
            if ((g & 1) && generation.load() == g) {
                samples++;
                // Tagged but no longer busy is allowed, as that costs a waiter only a needless
                // look. Untagged and still busy is the state that lets it return early.
                if (!tagged && busy)
                    early++;
            }
        }
    });
    for (int i = 0; i < 200000; ++i) {
        page_writeback_begin(p);
        generation++;
        page_writeback_finish(p);
        generation++;
    }
    stop = true;
    waiter.join();
    // Shows that some samples did fall inside the window; with none, the zero below would mean
    // nothing.
    EXPECT_GT(samples.load(), 0u);
    EXPECT_EQ(early.load(), 0u);
}

TEST_F(page_cache_test, sleepers_on_a_page_lock_and_write_back_are_woken) {
    // A task sleeping for the lock, then for write-back ended a run at a time: a wake-up that
    // passes over a sleeper hangs the run.
    page_record* p[3] = {add(0), add(1), add(2)};
    constexpr int rounds = 200;
    std::atomic<task_record*> sleeper{nullptr};
    // Each round moves step through three values, 1, 2 and 3 in the first and 4, 5 and 6 in the
    // second. The first says that p[0] is locked, the second that the sleeper got past the lock,
    // and the third that it saw write-back end.
    std::atomic<int> step{0};
    auto asleep = [&] {
        return __atomic_load_n(&sleeper.load()->run_state, __ATOMIC_ACQUIRE) != task_state_running;
    };
    host_cpus_run_each(2, [&](int cpu) {
        for (int i = 0; i < rounds; ++i) {
            if (cpu == 0) {
                for (page_record* q : p) page_lock(q);
                page_writeback_begin_run(p, 3);
                for (page_record* q : p) page_unlock_and_wake(q);
                // Taken again before step is published, so the other CPU is sure to find the lock
                // held and has to sleep.
                page_lock(p[0]);
                step = 3 * i + 1;
                // sleeper is null until CPU 1 has stored its task, so it is tested before asleep
                // reads through it.
                while (!sleeper.load() || !asleep())
                    cpu_relax();
                page_unlock_and_wake(p[0]);
                // step is tested first: until it moves on, a task that is not running may still be
                // the one sleeping for the lock, and ending write-back then would miss the second
                // sleep.
                while (step != 3 * i + 2 || !asleep())
                    cpu_relax();
                page_writeback_finish_run(p, 3);
                while (step != 3 * i + 3)
                    cpu_relax();
            } else {
                sleeper = current_task();
                while (step != 3 * i + 1)
                    cpu_relax();
                page_lock(p[0]);
                page_unlock_and_wake(p[0]);
                step = 3 * i + 2;
                page_bit_clear_wait(p[2], pg_writeback);
                // The wait was on the last page of the run, so the bits of the earlier pages must
                // already be clear when its sleeper wakes.
                EXPECT_FALSE(page_flag_test(p[0], pg_writeback) || page_flag_test(p[1], pg_writeback));
                step = 3 * i + 3;
            }
        }
    });
    EXPECT_GE(host_cpu_parks(1), 1u);  // it slept, not only spun
}

TEST_F(page_cache_test, lookup_racing_with_removal_never_returns_a_freed_page) {
    std::atomic<bool> stop{false};
    std::atomic<u32> bad{0}, seen{0};
    std::thread reader([&] {
        host_set_current_cpu(1);
        while (!stop.load()) {
            page_record* p = page_cache_find(&m, 5);
            if (p) {
                // A page taken out and freed between the slot's load and the reference must not be
                // returned. A returned page therefore has at least one reference and still carries
                // index 5.
                if (page_ref_count(p) < 1 || p->index != 5) bad++;
                seen++;
                page_ref_drop(p);
            }
        }
    });
    for (int i = 0; i < 3000; ++i) {
        page_record* p = add(5);
        // Keeps the page through deletion and unlocking. The final drop frees it unless the reader
        // holds a reference, in which case the reader's drop does.
        page_ref_get(p);
        page_lock(p);
        page_cache_delete(p);
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(m.page_count, 0u);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Lazy freeing after a grace period: the objects go back to the allocator only once the reader
// that could see them has left (their slab hands freed objects out again first).
TEST_F(page_cache_test, deferred_free_waits_for_the_reader) {
    // The callback head sits behind the payload, so the free must step back by its offset to reach
    // the start of the object. at_start covers the other case, an offset of 0.
    struct object {
        u32 payload[7];
        rcu_callback_head head;
    };
    auto* o = static_cast<object*>(sized_alloc(sizeof(object), alloc_kernel));
    auto* at_start = static_cast<rcu_callback_head*>(sized_alloc(sizeof(object), alloc_kernel));
    ASSERT_NE(o, nullptr);
    ASSERT_NE(at_start, nullptr);
    rcu_reader_enter();
    rcu_defer_free(&o->head, u32(offsetof(object, head)));
    rcu_defer_free(at_start, 0);
    // The slab would hand a freed object straight back, so a different address shows that neither
    // has been freed while the reader is inside.
    void* during = sized_alloc(sizeof(object), alloc_kernel);  // a reader is inside: not theirs
    EXPECT_NE(during, static_cast<void*>(o));
    EXPECT_NE(during, static_cast<void*>(at_start));
    rcu_reader_exit();
    rcu_callbacks_run();
    void* a = sized_alloc(sizeof(object), alloc_kernel);
    void* b = sized_alloc(sizeof(object), alloc_kernel);
    int back = 0;
    // The two may come back in either order. Both a and b are live, so they differ, and a count of
    // 2 means that each object was returned once.
    for (void* p : {a, b}) back += p == static_cast<void*>(o) || p == static_cast<void*>(at_start);
    EXPECT_EQ(back, 2);
    for (void* p : {during, a, b}) object_free(p);
}

}  // namespace
}  // namespace kern
