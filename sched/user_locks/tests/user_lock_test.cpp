// User locks on host tasks that queue without sleeping: the hash against a second
// implementation, wait set-up and its fault retry, wake order and bit sets, requeue, the
// wake-with-operation table and the call's bad input; the robust walk over crafted lists.
#include <climits>
#include <cstring>
#include <vector>

#include "base/host/user_fault.h"
#include "base/preempt.h"
#include "irq_time/time/timekeeping.h"
#include "core/process/process_id.h"
#include "sched/tests/sched_fixture.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_pi.h"
#include "sched/user_locks/user_lock_state.h"

namespace kern {
namespace {

// The mixing hash written out in its general form (any number of words), as a check.
u32 rot(u32 x, int k) { return (x << k) | (x >> (32 - k)); }
u32 reference_hash(const u32* k, int length, u32 initval) {
    u32 a, b, c;
    a = b = c = 0xdeadbeef + (u32(length) << 2) + initval;
    while (length > 3) {
        a += k[0]; b += k[1]; c += k[2];
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
        a += k[0];
        c ^= b; c -= rot(b, 14);
        a ^= c; a -= rot(c, 11);
        b ^= a; b -= rot(a, 25);
        c ^= b; c -= rot(b, 16);
        a ^= c; a -= rot(c, 4);
        b ^= a; b -= rot(a, 14);
        c ^= b; c -= rot(b, 24);
        break;
    }
    return c;
}

int faults_left = 0;
const void* fault_at = nullptr;
// Faults the chosen word only while preemption is off (as under a bucket lock), a set
// number of times.
bool fault_once(const void* addr) {
    if (addr != fault_at || faults_left <= 0 || preempt_count() == 0) return false;
    faults_left--;
    return true;
}

class user_lock_test : public SchedFixture {
protected:
    alignas(4096) u32 words[1024] = {};
    user_lock_waiter w[spare] = {};
    // Thread numbers as lock words hold them: each task's id record, in the initial namespace
    // or (numbered) in a child namespace whose parent sees every number 1000 higher.
    struct id_slot {
        process_id_record rec;
        process_id_number inner;   // the record's second number, at level 1
    } ids[spare + 1] = {};
    id_namespace top_ns{}, child_ns{};
    void SetUp() override {
        SchedFixture::SetUp();
        user_lock_buckets_init();
        cur.stack->user_address_limit = 0xffffffff;
        for (auto& h : t) h.stack->user_address_limit = 0xffffffff;
        for (auto& x : w) x = {};
        host_user_fault = nullptr;
        child_ns.level = 1;
        child_ns.parent = &top_ns;
    }
    // Gives h the thread number nr, as seen from its own namespace.
    void set_tid(host_task& h, s32 nr, bool in_child = false) {
        id_slot& slot = ids[&h == &cur ? spare : &h - t];
        slot = {};
        slot.rec.numbers[0] = {in_child ? nr + 1000 : nr, &top_ns, {}};
        if (in_child) {
            slot.rec.level = 1;
            slot.rec.numbers[1] = {nr, &child_ns, {}};
        }
        h.task.id_number = slot.rec.numbers[0].number;
        h.task.id_links[id_link_task] = {};
        task_id_link(&h.task, id_link_task, &slot.rec);
    }
    void TearDown() override {
        host_user_fault = nullptr;
        as(cur);
        SchedFixture::TearDown();
    }
    void as(host_task& h) {
        this_cpu(running_task) = &h.task;
        host_current_thread = h.stack;
    }
    // Task i queues on the word as a private waiter.
    int queue(int i, u32* word, u32 value, u32 bitset = user_lock_bitset_any) {
        as(t[i]);
        int r = user_lock_wait_setup(word, 0, value, &w[i], bitset);
        as(cur);
        return r;
    }
    bool woken(int i) { return w[i].lock_ptr == nullptr; }
    void set_prio(int i, int p) { t[i].task.priority = t[i].task.normal_priority = p; }
    void drain() {
        for (int i = 0; i < spare; i++)
            if (w[i].task && w[i].lock_ptr) user_lock_unqueue(&w[i]);
    }
};

TEST_F(user_lock_test, buckets_follow_the_mixing_hash_of_the_key) {
    const user_lock_key keys[] = {
        {0x08048000, 0xc1234000, 0},   {0x08048000, 0xc1234000, 4},  {0xbffff000, 0, 0xffc},
        {7, 0xc7654320, 0x801},        {0, 0, 0},                    {0xffffffff, 0xffffffff, 0xffe},
    };
    for (auto& k : keys) {
        u32 two[2] = {u32(k.first), u32(k.second)};
        u32 want = reference_hash(two, 2, k.third);
        EXPECT_EQ(user_lock_key_hash(&k), want);
        EXPECT_EQ(user_lock_hash_bucket(&k), &user_lock_buckets[want & 255]);
    }
}

TEST_F(user_lock_test, keys_of_private_words_and_their_errors) {
    user_lock_key k;
    ASSERT_EQ(user_lock_key_of(&words[3], false, &k, 0), 0);
    EXPECT_EQ(k.first, uptr(&words[0]));
    EXPECT_EQ(k.third, 12u);
    EXPECT_EQ(user_lock_key_of(reinterpret_cast<u32*>(uptr(&words[3]) + 2), false, &k, 0), -einval);
    cur.stack->user_address_limit = uptr(&words[0]) - 1;
    EXPECT_EQ(user_lock_key_of(&words[3], false, &k, 0), -efault);
}

TEST_F(user_lock_test, a_wait_on_a_changed_word_returns_at_once_and_a_fault_is_retried) {
    words[0] = 5;
    EXPECT_EQ(queue(0, &words[0], 4), -eagain);
    EXPECT_EQ(t[0].task.run_state, task_state_running);
    EXPECT_EQ(user_lock_wait(&words[0], 0, 4, nullptr, user_lock_bitset_any), -eagain);
    EXPECT_EQ(user_lock_wait(&words[0], 0, 5, nullptr, 0), -einval);
    // The read under the bucket lock faults twice: the word is read again and it queues.
    fault_at = &words[0];
    faults_left = 2;
    host_user_fault = fault_once;
    ASSERT_EQ(queue(0, &words[0], 5), 0);
    EXPECT_EQ(faults_left, 0);
    EXPECT_EQ(t[0].task.run_state, s32(task_interruptible));
    EXPECT_EQ(user_lock_wake(&words[0], 0, 1, user_lock_bitset_any), 1);
    EXPECT_TRUE(woken(0));
    EXPECT_EQ(t[0].task.run_state, task_state_running);
}

TEST_F(user_lock_test, wake_takes_real_time_waiters_by_priority_then_the_rest_in_arrival_order) {
    set_prio(1, 50);
    set_prio(3, 10);
    set_prio(4, 130);   // a lower fair priority still queues in arrival order (capped)
    for (int i : {0, 1, 4, 2, 3}) ASSERT_EQ(queue(i, &words[0], 0), 0);
    std::vector<int> order;
    for (int n = 0; n < 5; n++) {
        ASSERT_EQ(user_lock_wake(&words[0], 0, 1, user_lock_bitset_any), 1);
        for (int i = 0; i < 5; i++)
            if (woken(i) && std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 4, 2}));
    EXPECT_EQ(user_lock_wake(&words[0], 0, 1, user_lock_bitset_any), 0);
}

TEST_F(user_lock_test, bit_sets_choose_the_waiters_a_wake_reaches) {
    ASSERT_EQ(queue(0, &words[0], 0, 0x1), 0);
    ASSERT_EQ(queue(1, &words[0], 0, 0x2), 0);
    ASSERT_EQ(queue(2, &words[1], 0), 0);   // another word, maybe the same bucket
    EXPECT_EQ(user_lock_wake(&words[0], 0, 5, 0), -einval);
    EXPECT_EQ(user_lock_wake(&words[0], 0, 5, 0x4), 0);
    EXPECT_EQ(user_lock_wake(&words[0], 0, 5, 0x2), 1);
    EXPECT_TRUE(woken(1));
    EXPECT_FALSE(woken(0));
    EXPECT_EQ(user_lock_wake(&words[0], 0, 5, user_lock_bitset_any), 1);
    EXPECT_TRUE(woken(0));
    EXPECT_FALSE(woken(2));
    drain();
}

TEST_F(user_lock_test, requeue_wakes_some_and_moves_the_rest_unless_the_word_changed) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(queue(i, &words[0], 0), 0);
    u32 seven = 7;
    EXPECT_EQ(user_lock_requeue(&words[0], 0, &words[512], 1, 8, &seven, false), -eagain);
    for (int i = 0; i < 4; i++) EXPECT_FALSE(woken(i));
    EXPECT_EQ(user_lock_wake(&words[512], 0, 8, user_lock_bitset_any), 0);   // nothing moved
    u32 zero = 0;
    EXPECT_EQ(user_lock_requeue(&words[0], 0, &words[512], 1, 2, &zero, false), 3);
    EXPECT_TRUE(woken(0));
    EXPECT_EQ(user_lock_wake(&words[0], 0, 8, user_lock_bitset_any), 1);   // the one left
    EXPECT_TRUE(woken(3));
    EXPECT_EQ(w[1].key.third, 2048u);   // keyed on the second word now
    EXPECT_EQ(user_lock_wake(&words[512], 0, 8, user_lock_bitset_any), 2);
    EXPECT_TRUE(woken(1) && woken(2));
    // A moved waiter that times out leaves the bucket it was moved to.
    ASSERT_EQ(queue(4, &words[0], 0), 0);
    EXPECT_EQ(user_lock_requeue(&words[0], 0, &words[512], 0, 1, nullptr, false), 1);
    EXPECT_EQ(user_lock_unqueue(&w[4]), 1);
    EXPECT_EQ(user_lock_wake(&words[512], 0, 8, user_lock_bitset_any), 0);
}

// A condition-variable broadcast wakes one and moves "all" (the largest count): counts whose
// sum passes the largest int still reach every waiter.
TEST_F(user_lock_test, requeue_counts_near_the_largest_int_reach_every_waiter) {
    struct row {
        int wake, requeue;
        long woken, moved;
    } rows[] = {
        {1, INT_MAX, 1, 2},           {1, INT_MAX - 1, 1, 2},   {2, INT_MAX - 1, 2, 1},
        {0, INT_MAX, 0, 3},           {INT_MAX, 1, 3, 0},       {INT_MAX, INT_MAX, 3, 0},
        {INT_MAX - 1, 2, 3, 0},       {INT_MAX, 0, 3, 0},       {0, 2, 0, 2},
    };
    for (const row& r : rows) {
        for (int i = 0; i < 3; i++) ASSERT_EQ(queue(i, &words[0], 0), 0);
        u32 zero = 0;
        EXPECT_EQ(user_lock_requeue(&words[0], 0, &words[512], r.wake, r.requeue, &zero, false), r.woken + r.moved)
            << r.wake << " " << r.requeue;
        EXPECT_EQ(user_lock_wake(&words[512], 0, 8, user_lock_bitset_any), r.moved) << r.wake << " " << r.requeue;
        EXPECT_EQ(user_lock_wake(&words[0], 0, 8, user_lock_bitset_any), 3 - r.woken - r.moved);
        for (int i = 0; i < 3; i++) EXPECT_TRUE(woken(i));
    }
    // The same through the call, the second count riding in the time-out argument.
    for (int i = 0; i < 3; i++) ASSERT_EQ(queue(i, &words[0], 0), 0);
    EXPECT_EQ(user_lock_call(&words[0], user_lock_cmd_cmp_requeue | user_lock_private_flag, 1,
                             reinterpret_cast<const time_spec*>(uptr(INT_MAX)), &words[512], 0),
              3);
    EXPECT_EQ(user_lock_wake(&words[512], 0, 8, user_lock_bitset_any), 2);
}

TEST_F(user_lock_test, wake_with_operation_applies_it_and_wakes_by_the_comparison) {
    auto enc = [](u32 op, u32 cmp, u32 oparg, u32 cmparg) {
        return (op << 28) | (cmp << 24) | ((oparg & 0xfff) << 12) | (cmparg & 0xfff);
    };
    struct {
        u32 before, encoded, after;
        long woken;
    } cases[] = {
        {0, enc(1, 0, 1, 0), 1, 2},              // add 1, old == 0: both words
        {5, enc(1, 0, 1, 0), 6, 1},              // old 5: the first only
        {5, enc(0, 1, 9, 5), 9, 1},              // set, old != 5 false
        {6, enc(2, 4, 1, 5), 7, 2},              // or, old > 5
        {7, enc(3, 2, 2, 0), 5, 1},              // and-not, old < 0 false
        {0xfff, enc(4, 5, 0xff, u32(-1)), 0xf00, 2},  // xor, signed old >= -1
        {1, (8u << 28) | enc(0, 3, 3, 1), 8, 2},  // shift: operand 1 << 3, old <= 1
        {2, enc(1, 3, u32(-3), 0), u32(-1), 1},  // a negative operand
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.encoded);
        words[512] = c.before;
        ASSERT_EQ(queue(0, &words[0], 0), 0);
        ASSERT_EQ(queue(1, &words[512], c.before), 0);
        EXPECT_EQ(user_lock_wake_op(&words[0], 0, &words[512], 1, 1, c.encoded), c.woken);
        EXPECT_EQ(words[512], c.after);
        EXPECT_TRUE(woken(0));
        EXPECT_EQ(woken(1), c.woken == 2);
        drain();
        for (auto& x : w) x = {};
    }
    words[512] = 0;
    EXPECT_EQ(user_lock_wake_op(&words[0], 0, &words[512], 1, 1, enc(5, 0, 1, 0)), -enosys);
    EXPECT_EQ(user_lock_wake_op(&words[0], 0, &words[512], 1, 1, enc(1, 6, 1, 0)), -enosys);
    EXPECT_EQ(words[512], 0u);
    // A second word the fault-in cannot make present: -14 and nothing woken or changed.
    ASSERT_EQ(queue(0, &words[0], 0), 0);
    fault_at = &words[512];
    faults_left = 1;
    host_user_fault = fault_once;
    EXPECT_EQ(user_lock_wake_op(&words[0], 0, &words[512], 1, 1, enc(1, 0, 1, 0)), -efault);
    EXPECT_FALSE(woken(0));
    EXPECT_EQ(words[512], 0u);
    drain();
}

TEST_F(user_lock_test, the_call_refuses_bad_commands_flags_and_time_outs) {
    words[0] = 1;
    time_spec bad_ns = {1, 1'000'000'000}, neg_ns = {0, -1}, neg_s = {-1, 0}, past = {0, 0};
    struct {
        u32 command;
        const time_spec* timeout;
        long want;
    } cases[] = {
        {2, nullptr, -enosys},
        {13, nullptr, -enosys},
        {0x7f, nullptr, -enosys},
        {user_lock_cmd_wait | user_lock_realtime_flag, nullptr, -enosys},
        {user_lock_cmd_wake | user_lock_realtime_flag, nullptr, -enosys},
        {user_lock_cmd_wait | user_lock_private_flag, &bad_ns, -einval},
        {user_lock_cmd_wait | user_lock_private_flag, &neg_ns, -einval},
        {user_lock_cmd_wait | user_lock_private_flag, &neg_s, -einval},
        {user_lock_cmd_wait | user_lock_private_flag, &past, -eagain},   // checked, then the word differs
        {user_lock_cmd_wait_bitset | user_lock_private_flag | user_lock_realtime_flag, &neg_ns, -einval},
        {user_lock_cmd_wake_bitset | user_lock_private_flag, nullptr, -einval},   // bit set 0
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command);
        EXPECT_EQ(user_lock_call(&words[0], c.command, 0, c.timeout, &words[1], 0), c.want);
    }
    EXPECT_EQ(user_lock_call(reinterpret_cast<u32*>(uptr(&words[0]) + 1), user_lock_cmd_wake | user_lock_private_flag,
                             1, nullptr, nullptr, 0),
              -einval);
    cur.stack->user_address_limit = 0x1000;
    EXPECT_EQ(user_lock_call(&words[0], user_lock_cmd_wake | user_lock_private_flag, 1, nullptr, nullptr, 0), -efault);
}

// The robust walk over lists in test memory: entries are 16 bytes, the lock word at +4.
class robust_walk_test : public user_lock_test {
protected:
    std::vector<u32> mem = std::vector<u32>(4 * 2100 + 16);
    robust_list_head head{};
    u32 tid = 0;
    u32 addr(int e) { return u32(uptr(&mem[4 * e])); }
    u32& word(int e) { return mem[4 * e + 1]; }
    void SetUp() override {
        user_lock_test::SetUp();
        tid = 77;
        set_tid(cur, s32(tid));
        head.offset = 4;
        cur.task.robust_lock_list = u32(uptr(&head));
    }
    // Links entries 0..n-1 in a ring through the head.
    void chain(int n) {
        head.first = addr(0);
        for (int e = 0; e < n; e++) {
            mem[4 * e] = e + 1 < n ? addr(e + 1) : u32(uptr(&head));
            word(e) = tid;
        }
    }
};

TEST_F(robust_walk_test, owned_words_are_marked_owner_died_keeping_the_waiters_bit) {
    chain(4);
    word(1) = tid | user_lock_waiters_bit;
    word(2) = tid + 1;   // someone else's
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(0), user_lock_owner_died_bit);
    EXPECT_EQ(word(1), user_lock_owner_died_bit | user_lock_waiters_bit);
    EXPECT_EQ(word(2), tid + 1);
    EXPECT_EQ(word(3), user_lock_owner_died_bit);
    // Bit 0 of a pointer marks a priority-inheriting lock: marked too, no waiter woken.
    chain(2);
    head.first |= 1;
    word(0) = tid | user_lock_waiters_bit;
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(0), user_lock_owner_died_bit | user_lock_waiters_bit);
    EXPECT_EQ(word(1), user_lock_owner_died_bit);
}

// The words hold the number of the thread's own id namespace, not the initial one's.
TEST_F(robust_walk_test, a_thread_in_a_child_id_namespace_marks_the_words_with_its_own_number) {
    set_tid(cur, s32(tid), true);
    chain(3);
    word(1) = tid + 1000;   // its initial-namespace number: some other thread's here
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(0), user_lock_owner_died_bit);
    EXPECT_EQ(word(1), tid + 1000);
    EXPECT_EQ(word(2), user_lock_owner_died_bit);
}

TEST_F(robust_walk_test, long_lists_and_cycles_stop_after_the_limit) {
    chain(2049);
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(2047), user_lock_owner_died_bit);
    EXPECT_EQ(word(2048), tid);   // the 2049th entry is left
    // A cycle that never comes back to the head ends as well.
    chain(3);
    mem[4 * 2] = addr(0);
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(0), user_lock_owner_died_bit);
    EXPECT_EQ(word(2), user_lock_owner_died_bit);
}

TEST_F(robust_walk_test, the_pending_entry_is_handled_last_and_only_once) {
    chain(3);
    head.pending = addr(1);
    // The pending entry is skipped in the list and handled after it; a failure in the
    // list (entry 0's word faults) ends the walk before the pending entry is reached.
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(1), user_lock_owner_died_bit);
    head.pending = addr(2000);
    word(2000) = tid;
    chain(2);
    fault_at = &word(0);
    faults_left = 1 << 30;
    host_user_fault = [](const void* a) { return a == fault_at; };
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(1), tid);      // the walk ended at the faulting word
    EXPECT_EQ(word(2000), tid);   // and the pending entry was not reached
}

TEST_F(robust_walk_test, faults_and_wild_offsets_end_the_walk) {
    chain(3);
    fault_at = &mem[4 * 1];   // entry 1's next pointer
    host_user_fault = [](const void* a) { return a == fault_at; };
    user_lock_exit_robust_walk(&cur.task);
    EXPECT_EQ(word(0), user_lock_owner_died_bit);
    EXPECT_EQ(word(1), user_lock_owner_died_bit);   // handled, then its pointer ends the walk
    EXPECT_EQ(word(2), tid);
    host_user_fault = nullptr;
    struct {
        s32 offset;
    } offsets[] = {{2}, {s32(0x80000000)}, {0x7ffffffc}};
    for (auto& o : offsets) {
        chain(3);
        head.offset = o.offset;
        cur.stack->user_address_limit = u32(uptr(&mem.back()));
        user_lock_exit_robust_walk(&cur.task);   // checked reads only: nothing else changes
        for (int e = 0; e < 3; e++) EXPECT_EQ(word(e), tid);
    }
    // A head that cannot be read: nothing happens.
    cur.task.robust_lock_list = 0xfffffff0;
    user_lock_exit_robust_walk(&cur.task);
}

TEST_F(robust_walk_test, registering_and_reading_the_head) {
    EXPECT_EQ(robust_list_set_call(u32(uptr(&head)), 11), -einval);
    EXPECT_EQ(robust_list_set_call(u32(uptr(&head)) + 16, 12), 0);
    u32 h = 0, len = 0;
    EXPECT_EQ(robust_list_get_call(0, &h, &len), 0);
    EXPECT_EQ(h, u32(uptr(&head)) + 16);
    EXPECT_EQ(len, 12u);
    cur.stack->user_address_limit = u32(uptr(&len)) - 1;
    EXPECT_EQ(robust_list_get_call(0, &h, &len), -efault);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Priority-inheriting user locks on the landed mutex: A (tid 100) owns, B (tid 101) waits
// through a lock state found in the bucket, queued and blocked without sleeping.
class user_lock_pi_test : public user_lock_test {
protected:
    user_lock_pi_state state{};
    pi_mutex_waiter pw{};
    task_record *a = &t[0].task, *b = &t[1].task;
    void SetUp() override {
        user_lock_test::SetUp();
        for (int i = 0; i < spare; i++) {
            set_tid(t[i], 100 + i);
            prio_list_head_init(&t[i].task.inherit_waiters);
            list_init(&t[i].task.inherit_state_list);
        }
        set_tid(cur, 99);
        prio_list_head_init(&cur.task.inherit_waiters);
        list_init(&cur.task.inherit_state_list);
        // The spare state, as a refill would leave it (the host has no kernel allocator here).
        cur.task.inherit_state_cache = &spare_state;
    }
    void TearDown() override {
        cur.task.inherit_state_cache = nullptr;
        user_lock_test::TearDown();
    }
    user_lock_pi_state spare_state{};
    // A owns the word through a state; B is queued in the bucket and blocked on the mutex.
    void contend(u32 word_value) {
        words[0] = word_value;
        pi_mutex_init_proxy_locked(&state.mutex, a);
        ASSERT_EQ(user_lock_key_of(&words[0], false, &state.key, 1), 0);
        list_init(&state.owner_link);
        list_add(&state.owner_link, &a->inherit_state_list);
        state.owner = a;
        state.refs = 1;
        w[1] = {};
        w[1].key = state.key;
        w[1].pi_state = &state;
        w[1].task = b;
        user_lock_bucket* bucket = user_lock_hash_bucket(&state.key);
        prio_list_node_init(&w[1].list, 100);
        w[1].lock_ptr = &bucket->lock;
        prio_list_add(&w[1].list, &bucket->chain);
        u32 f = spinlock_acquire_irqsave(&state.mutex.wait_lock);
        ASSERT_EQ(pi_mutex_try_take_owner(&state.mutex, b, nullptr), 0);   // marks it contended
        ASSERT_EQ(pi_mutex_block(&state.mutex, &pw, b, 0), 0);
        spinlock_release_irqrestore(&state.mutex.wait_lock, f);
        b->run_state = s32(task_interruptible);
    }
    void leave_bucket() {
        user_lock_bucket* bucket = user_lock_hash_bucket(&state.key);
        prio_list_del(&w[1].list, &bucket->chain);
    }
};

TEST_F(user_lock_pi_test, locking_a_free_owned_dead_or_absent_owners_word) {
    const u32 self = 99;
    struct {
        u32 before;
        long want;
        u32 after;
    } cases[] = {
        {0, 0, self},
        {self, -edeadlk, self},
        {self | user_lock_waiters_bit, -edeadlk, self | user_lock_waiters_bit},
        // The owner died (owner field 0): taken over, owner-died kept for user space to see.
        {user_lock_waiters_bit | user_lock_owner_died_bit, 0, self | user_lock_waiters_bit | user_lock_owner_died_bit},
        {user_lock_owner_died_bit, 0, self | user_lock_waiters_bit | user_lock_owner_died_bit},
        // A thread id nobody has: -3, the waiters bit left set.
        {5000, -esrch, 5000 | user_lock_waiters_bit},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.before);
        words[0] = c.before;
        EXPECT_EQ(user_lock_pi_lock(&words[0], 0, nullptr, false), c.want);
        EXPECT_EQ(words[0], c.after);
        EXPECT_TRUE(list_empty(&cur.task.inherit_state_list));
    }
    words[0] = 0;
    EXPECT_EQ(user_lock_pi_lock(&words[0], 0, nullptr, true), 0);
    EXPECT_EQ(user_lock_pi_lock(&words[1] + 0, 0, nullptr, false), 0);
    EXPECT_EQ(user_lock_pi_lock(reinterpret_cast<u32*>(uptr(&words[2]) + 1), 0, nullptr, false), -einval);
}

TEST_F(user_lock_pi_test, unlock_checks_the_owner_and_clears_the_word) {
    struct {
        u32 before;
        long want;
        u32 after;
    } cases[] = {
        {99, 0, 0},
        {99 | user_lock_owner_died_bit, 0, 0},   // owner-died goes with the owner
        {100, -eperm, 100},
        {0, -eperm, 0},
        {99 | user_lock_waiters_bit, 0, 0},      // a stale waiters bit, nobody queued
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.before);
        words[0] = c.before;
        EXPECT_EQ(user_lock_pi_unlock(&words[0], 0), c.want);
        EXPECT_EQ(words[0], c.after);
    }
}

// The word names the new owner after a hand-over even when owner-died was set: left naming
// the unlocker, the next locker would attach to a task that no longer holds the lock.
TEST_F(user_lock_pi_test, a_hand_over_names_the_new_owner_even_after_an_owner_died) {
    for (u32 died : {0u, user_lock_owner_died_bit}) {
        SCOPED_TRACE(died);
        TearDown();
        SetUp();
        contend(100 | user_lock_waiters_bit | died);
        as(t[0]);
        EXPECT_EQ(user_lock_pi_unlock(&words[0], 0), 0);
        as(cur);
        EXPECT_EQ(words[0], 101u | user_lock_waiters_bit);
        EXPECT_EQ(state.owner, b);
        EXPECT_FALSE(list_empty(&b->inherit_state_list));
        EXPECT_TRUE(list_empty(&a->inherit_state_list));
        EXPECT_EQ(b->run_state, task_state_running);   // woken to take the mutex
        leave_bucket();
    }
}

// A thread in a child id namespace writes its number there into the word (the uncontended
// paths never enter the kernel); unlock, relock and hand-over know it by that number.
TEST_F(user_lock_pi_test, a_thread_in_a_child_id_namespace_is_known_by_its_own_number) {
    set_tid(cur, 99, true);   // 1099 to the initial namespace
    words[0] = 99;            // locked in user space
    EXPECT_EQ(user_lock_pi_lock(&words[0], 0, nullptr, false), -edeadlk);
    EXPECT_EQ(user_lock_pi_unlock(&words[0], 0), 0);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(user_lock_pi_lock(&words[0], 0, nullptr, false), 0);
    EXPECT_EQ(words[0], 99u);
    EXPECT_EQ(user_lock_pi_unlock(&words[0], 0), 0);
    words[0] = 1099;   // its number in the initial namespace is not its number here
    EXPECT_EQ(user_lock_pi_unlock(&words[0], 0), -eperm);
    // A hand-over between two threads of the child namespace names the new owner there.
    for (int i = 0; i < 2; i++) set_tid(t[i], 100 + i, true);
    contend(100 | user_lock_waiters_bit);
    as(t[0]);
    EXPECT_EQ(user_lock_pi_unlock(&words[0], 0), 0);
    as(cur);
    EXPECT_EQ(words[0], 101u | user_lock_waiters_bit);
    EXPECT_EQ(state.owner, b);
    leave_bucket();
}

TEST_F(user_lock_pi_test, a_lock_finds_the_state_of_the_queued_waiter) {
    contend(100 | user_lock_waiters_bit);
    user_lock_bucket* bucket = user_lock_hash_bucket(&state.key);
    user_lock_pi_state* found = nullptr;
    as(t[2]);
    spinlock_acquire(&bucket->lock);
    EXPECT_EQ(user_lock_pi_lock_atomic(&words[0], bucket, &state.key, &found, &t[2].task, false), 0);
    EXPECT_EQ(found, &state);
    EXPECT_EQ(state.refs, 2);
    // A word naming another owner than the state's: -22.
    words[0] = 104 | user_lock_waiters_bit;
    EXPECT_EQ(user_lock_pi_state_lookup(words[0], bucket, &state.key, &found), -einval);
    spinlock_release(&bucket->lock);
    as(cur);
    state.refs = 1;
    leave_bucket();
}

// User space on another processor rewrites the word before each access, a bounded number of
// times; the longest run of accesses under one hold of the bucket lock (its ticket word the
// same from one access to the next) is kept.
u32* busy_word = nullptr;
const spinlock* busy_lock = nullptr;
u32 busy_ticket = 0;
int busy_changes = 0, busy_run = 0, busy_longest = 0;
bool rewrite_busy_word(const void* addr) {
    if (addr != busy_word || busy_changes >= 500) return false;
    u32 ticket = __atomic_load_n(&busy_lock->tickets.word, __ATOMIC_RELAXED);
    busy_run = spinlock_is_held(busy_lock) && ticket == busy_ticket ? busy_run + 1 : 1;
    busy_ticket = ticket;
    if (busy_run > busy_longest) busy_longest = busy_run;
    *busy_word = 200 + u32(busy_changes++ & 1);   // owners nobody has, one after the other
    return false;
}

// Neither the lock's compare-and-exchange nor the owner's rewrite keeps retrying under the
// bucket lock while user space keeps changing the word: a few tries, then the lock is dropped.
TEST_F(user_lock_pi_test, a_word_user_space_keeps_changing_does_not_hold_the_bucket_lock) {
    contend(100 | user_lock_waiters_bit);
    user_lock_bucket* bucket = user_lock_hash_bucket(&state.key);
    busy_word = &words[0];
    busy_lock = &bucket->lock;
    busy_changes = busy_run = busy_longest = 0;
    host_user_fault = rewrite_busy_word;
    user_lock_pi_state* found = nullptr;
    spinlock_acquire(&bucket->lock);
    EXPECT_EQ(user_lock_pi_lock_atomic(&words[0], bucket, &state.key, &found, &cur.task, false), -eagain);
    EXPECT_LE(busy_changes, 2);
    EXPECT_EQ(found, nullptr);
    // The rewrite for a new owner gets through once the writer pauses, never holding the lock
    // for more than a few tries meanwhile.
    busy_changes = busy_run = busy_longest = 0;
    EXPECT_EQ(user_lock_pi_owner_fix(&words[0], &w[1], b), 0);
    EXPECT_TRUE(spinlock_is_held(&bucket->lock));
    spinlock_release(&bucket->lock);
    host_user_fault = nullptr;
    EXPECT_EQ(busy_changes, 500);
    EXPECT_LE(busy_longest, 20);
    EXPECT_EQ(words[0] & ~user_lock_owner_died_bit, 101u | user_lock_waiters_bit);
    EXPECT_EQ(state.owner, b);
    leave_bucket();
}

// Only a waiter that asked to be requeued onto the target may be made its owner: a plain
// waiter would otherwise return from a plain wait owning a PI lock it never asked for.
TEST_F(user_lock_pi_test, requeue_onto_a_pi_lock_takes_it_only_for_its_own_waiters) {
    ASSERT_EQ(queue(0, &words[0], 0), 0);
    EXPECT_EQ(user_lock_requeue_pi(&words[0], 0, &words[512], 1, 4, 0), -einval);
    EXPECT_EQ(words[512], 0u);
    EXPECT_FALSE(woken(0));
    EXPECT_EQ(user_lock_requeue_pi(&words[0], 0, &words[512], 2, 4, 0), -einval);   // wake count not 1
    EXPECT_EQ(user_lock_requeue_pi(&words[0], 0, &words[512], 1, 4, 7), -eagain);   // the word changed
    EXPECT_EQ(user_lock_requeue_pi(&words[0], 0, &words[0], 1, 4, 0), -einval);
    drain();
    // A waiter set up for this target: the free lock is taken on its behalf and it is woken.
    user_lock_key target;
    ASSERT_EQ(user_lock_key_of(&words[512], false, &target, 1), 0);
    pi_mutex_waiter pw1{};
    w[1] = {};
    w[1].pi_waiter = &pw1;
    w[1].requeue_target = &target;
    ASSERT_EQ(queue(1, &words[0], 0), 0);
    EXPECT_EQ(user_lock_requeue_pi(&words[0], 0, &words[512], 1, 0, 0), 1);
    EXPECT_EQ(words[512], 101u | user_lock_waiters_bit);
    EXPECT_TRUE(user_lock_key_equal(w[1].key, target));
    EXPECT_EQ(w[1].pi_waiter, nullptr);
    EXPECT_EQ(t[1].task.run_state, task_state_running);
}

TEST_F(user_lock_pi_test, an_exiting_owner_hands_its_states_to_the_waiters) {
    contend(100 | user_lock_waiters_bit);
    EXPECT_EQ(a->priority, 120);
    as(t[0]);
    user_lock_exit_pi_states(a);
    as(cur);
    EXPECT_EQ(state.owner, nullptr);
    EXPECT_TRUE(list_empty(&a->inherit_state_list));
    EXPECT_EQ(pi_mutex_owner(&state.mutex), nullptr);
    EXPECT_EQ(b->run_state, task_state_running);
    leave_bucket();
}

}  // namespace
}  // namespace kern
