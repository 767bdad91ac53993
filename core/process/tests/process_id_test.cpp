// Process identifiers: number allocation (wrap, floor, refusal, no early reuse, racing
// allocators), records with their task lists, and walks over the used numbers.
#include <atomic>
#include <thread>

#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

using id_test = identity_test;

// Self holds number 1, so the first allocation gives 2. Releasing 2 clears its bit but leaves the
// namespace's last number at 2, so the search goes on from 3. A freed number therefore comes back
// only after the search has gone round, which keeps a stale number from soon naming a new task.
TEST_F(id_test, numbers_wrap_to_the_floor_refuse_when_full_and_are_not_reused_early) {
    id_namespace* ns = &initial_id_namespace;
    s32 a = id_number_alloc(ns);
    EXPECT_EQ(a, pid_of(self) + 1);
    id_bitmap_release(a, ns);
    EXPECT_EQ(id_number_alloc(ns), a + 1);  // the freed number waits for the wrap

    // Placing last just under the top reaches the wrap in two calls instead of tens of thousands.
    ns->last = 32766;
    EXPECT_EQ(id_number_alloc(ns), 32767);
    EXPECT_EQ(id_number_alloc(ns), 300);  // wrapped past the numbers below the floor

    // Take everything left from 300 upward: then nothing, although numbers below 300 are free.
    while (id_number_alloc(ns) >= 0) {
    }
    // A positive count shows that the refusal comes from the floor and not from an empty bitmap.
    EXPECT_GT(ns->bitmap.free_count, 0);
    for (s32 nr = 300; nr < id_max_limit; nr++) EXPECT_TRUE(bit_test(u32(nr), ns->bitmap.page)) << nr;
    // Creating a record needs a number first, so it fails with null once the allocator refuses.
    EXPECT_EQ(id_record_create(ns), nullptr);
    s32 free_before = ns->bitmap.free_count;
    // One release makes exactly one number available, and the search finds it wherever last
    // stands. The release and the allocation cancel out in the free count.
    id_bitmap_release(5000, ns);
    EXPECT_EQ(id_number_alloc(ns), 5000);
    EXPECT_EQ(ns->bitmap.free_count, free_before);
}

// The expected last number equals the highest one handed out only if no thread wraps, so max_cpus
// * per_thread numbers must fit above the starting point.
TEST_F(id_test, racing_allocators_hand_out_distinct_numbers_and_never_move_last_back) {
    id_namespace* ns = &initial_id_namespace;
    constexpr int per_thread = 3000;
    s32 free_before = ns->bitmap.free_count;
    std::vector<s32> got[max_cpus];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        threads.emplace_back([&, cpu] {
            host_set_current_cpu(cpu);
            ready++;
            // Each thread spins here until all have started, so that the allocations really
            // overlap.
            while (ready.load() < max_cpus) {
            }
            for (int i = 0; i < per_thread; i++) got[cpu].push_back(id_number_alloc(ns));
        });
    for (auto& t : threads) t.join();
    host_set_current_cpu(0);
    std::vector<bool> seen(id_max_limit);
    s32 highest = 0;
    for (auto& v : got)
        for (s32 nr : v) {
            // This stops the test before a refused, negative number can be used as an index into
            // seen.
            ASSERT_GT(nr, 0);
            EXPECT_FALSE(seen[nr]) << nr;
            seen[nr] = true;
            highest = std::max(highest, nr);
        }
    // A thread that won a lower number may finish after one with a higher number, and its late
    // update must not pull last back.
    EXPECT_EQ(ns->last, highest);
    EXPECT_EQ(ns->bitmap.free_count, free_before - max_cpus * per_thread);
}

TEST_F(id_test, records_link_tasks_and_a_reaped_task_reports_zero) {
    task_record* child = make_task(self, 0, 0);
    process_id_record* rec = task_id_record(child, id_link_task);
    s32 nr = pid_of(child);
    EXPECT_EQ(id_record_lookup_ns(nr, &initial_id_namespace), rec);
    EXPECT_EQ(task_by_number(nr), child);
    EXPECT_EQ(pgid_of(child), pid_of(self));  // the parent's group through its record
    EXPECT_EQ(task_id_namespace(child), &initial_id_namespace);
    EXPECT_FALSE(task_is_ns_reaper(child));
    EXPECT_TRUE(task_is_ns_reaper(self));  // number 1

    // The lookup takes a second reference besides the record's own. It also keeps rec readable
    // after the unlink below, when its own reference is gone.
    process_id_record* held = id_record_get_by_number(nr);
    EXPECT_EQ(held, rec);
    EXPECT_EQ(rec->ref_count, 2);
    rwlock_write_acquire_irq(&task_list_lock);
    task_id_unlink(child, id_link_task);
    rwlock_write_release_irq(&task_list_lock);
    // Reaped: no number of any type, and the record is gone from the hash and its number free.
    EXPECT_EQ(pid_of(child), 0);
    EXPECT_EQ(pgid_of(child), 0);
    // The poison value shows that the link was really taken off its list, not just that the id
    // pointer was cleared.
    EXPECT_EQ(child->id_links[id_link_task].link.pprev, reinterpret_cast<hash_link**>(list_poison_prev));
    EXPECT_EQ(id_record_lookup_ns(nr, &initial_id_namespace), nullptr);
    EXPECT_FALSE(bit_test(u32(nr), initial_id_namespace.bitmap.page));
    EXPECT_EQ(rec->ref_count, 1);  // the grace period dropped the record's own reference
    id_record_put(held);
}

TEST_F(id_test, a_record_stays_while_any_of_its_lists_has_a_task) {
    task_record* child = make_task(self, 0, 0);
    process_id_record* group = task_id_record(self, id_link_group);
    rwlock_write_acquire_irq(&task_list_lock);
    // Number 1 has one record for all its link types. Removing the task link empties only one of
    // its lists, so the record must stay in the hash and keep its number.
    task_id_unlink(self, id_link_task);  // self's record still heads a group and a session
    rwlock_write_release_irq(&task_list_lock);
    EXPECT_EQ(id_record_lookup_ns(1, &initial_id_namespace), group);
    EXPECT_EQ(id_record_first_task(group, id_link_group), child);  // linked last, at the head
    task_record* member = id_record_task_get(group, id_link_group);
    EXPECT_EQ(member, child);
    // The get takes a use on the task it returns, which brings the child's count to 1.
    EXPECT_EQ(child->use_count, 1);
}

TEST_F(id_test, take_over_gives_the_new_task_the_old_ones_place) {
    task_record* leader = make_task(self, 0, 0);
    task_record* thread = make_thread(leader);
    process_id_record* group = task_id_record(leader, id_link_group);
    rwlock_write_acquire_irq(&task_list_lock);
    task_id_take_over(leader, thread, id_link_group);
    rwlock_write_release_irq(&task_list_lock);
    EXPECT_EQ(thread->id_links[id_link_group].id, group);
    EXPECT_EQ(leader->id_links[id_link_group].link.pprev, reinterpret_cast<hash_link**>(list_poison_prev));
    bool found = false;
    // The group is the one inherited from self and has other members, so the whole list is
    // searched for the thread's link.
    for (hash_link* l = hash_first(&group->tasks[id_link_group]); l; l = hash_next(l))
        found |= l == &thread->id_links[id_link_group].link;
    EXPECT_TRUE(found);
}

// The two walks start differently: id_record_next_used includes the number it is given, while
// id_bitmap_next_used begins after it. With a, gap and b at 2, 3 and 4, the first gives a's record
// for 2 and b's for 3, and the second gives 4 for 2.
TEST_F(id_test, walking_used_numbers_skips_gaps_and_ends_after_the_last) {
    task_record* a = make_task(self, 0, 0);
    task_record* gap = make_task(self, 0, 0);
    task_record* b = make_task(self, 0, 0);
    s32 gap_nr = pid_of(gap);
    rwlock_write_acquire_irq(&task_list_lock);
    task_id_unlink(gap, id_link_task);
    rwlock_write_release_irq(&task_list_lock);
    EXPECT_EQ(id_record_next_used(pid_of(a), &initial_id_namespace), task_id_record(a, id_link_task));
    EXPECT_EQ(id_record_next_used(gap_nr, &initial_id_namespace), task_id_record(b, id_link_task));
    EXPECT_EQ(id_bitmap_next_used(&initial_id_namespace, pid_of(a)), pid_of(b));
    EXPECT_EQ(id_record_next_used(pid_of(b) + 1, &initial_id_namespace), nullptr);
    EXPECT_EQ(id_bitmap_next_used(&initial_id_namespace, id_max_limit - 1), -1);
}

TEST_F(id_test, numbers_are_only_visible_in_their_own_namespace) {
    process_id_record* rec = task_id_record(self, id_link_task);
    // Matching levels are not enough: at level 0 this is still a different namespace from the
    // record's. At level 1 it lies deeper than the record reaches. Both cases give 0, as does a
    // null record.
    id_namespace other{};
    other.level = 0;
    EXPECT_EQ(id_record_number_ns(rec, &initial_id_namespace), 1);
    EXPECT_EQ(id_record_number_ns(rec, &other), 0);
    other.level = 1;
    EXPECT_EQ(id_record_number_ns(rec, &other), 0);
    EXPECT_EQ(id_record_number_ns(nullptr, &initial_id_namespace), 0);
}

}  // namespace
}  // namespace kern
