// Per-user records: one record per user however many tasks add it at once, the bucket rule,
// and the last put unhashing the record.
#include <atomic>
#include <thread>

#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

using per_user_test = identity_test;

// Each round uses a fresh uid, 1000 to 1049, so both threads start with no record present.
// Whichever adds second must return the first one's record with a count of 2, and two puts then
// remove it.
TEST_F(per_user_test, two_threads_adding_one_user_share_one_record) {
    for (int round = 0; round < 50; round++) {
        u32 uid = 1000 + u32(round);
        per_user_record* got[2] = {};
        std::atomic<int> ready{0};
        std::thread threads[2];
        for (int i = 0; i < 2; i++)
            threads[i] = std::thread([&, i] {
                host_set_current_cpu(i + 1);
                ready++;
                // Spinning until both threads have counted themselves makes the two calls overlap
                // as closely as possible.
                while (ready.load() < 2) {
                }
                got[i] = user_record_get_or_add(&initial_user_namespace, uid);
            });
        for (auto& t : threads) t.join();
        ASSERT_NE(got[0], nullptr);
        ASSERT_EQ(got[0], got[1]);
        EXPECT_EQ(got[0]->ref_count, 2);
        EXPECT_EQ(got[0]->uid, uid);
        user_record_put(got[0]);
        user_record_put(got[1]);
        EXPECT_EQ(user_record_find(uid), nullptr);
    }
    host_set_current_cpu(0);
}

TEST_F(per_user_test, buckets_follow_the_user_id_and_null_puts_do_nothing) {
    struct {
        u32 uid, bucket;
    } cases[] = {{0, 0}, {128, 1}, {16384, 0}, {127, 127}, {129, 2}, {0xffffffff, 0x7e}};
    // The rows fit (uid + (uid >> 7)) & 127: 129 gives 129 + 1 = 130, so bucket 2, and 16384 gives
    // 16384 + 128 = 16512, so bucket 0.
    for (auto& c : cases) EXPECT_EQ(user_hash_bucket(c.uid), c.bucket) << c.uid;
    user_record_put(nullptr);
    per_user_record* root = user_record_find(0);
    EXPECT_EQ(root, &root_user_record);
    user_record_put(root);
    per_user_record* a = user_record_get_or_add(&initial_user_namespace, 128);
    per_user_record* b = user_record_get_or_add(&initial_user_namespace, 1);  // bucket 1 too
    EXPECT_NE(a, b);
    // A successful find takes a use of its own, which is why a and b each need two puts below.
    EXPECT_EQ(user_record_find(128), a);
    user_record_put(a);
    user_record_put(a);
    EXPECT_EQ(user_record_find(128), nullptr);
    EXPECT_EQ(user_record_find(1), b);  // the bucket's other record is still found
    user_record_put(b);
    user_record_put(b);
}

}  // namespace
}  // namespace kern
