// The metadata block cache: entries found by (device, block) and by key, the -16 refusal of a
// second entry for a block, hold transitions (an exclusive holder with a sharer waiting keeps
// the sharer), purges that spare held entries, and a full cache that reuses only its own.
#include <vector>

#include "core/kernel/init_runner.h"
#include "core/kernel/reboot.h"
#include "core/kernel/user_helper.h"
#include "extfs/shared/ext_xattr_handlers.h"
#include "extfs/shared/metacache.h"
#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

using metacache_test = fake_slab_test;

block_device_record* dev(uptr n) { return reinterpret_cast<block_device_record*>(n * 64); }

TEST_F(metacache_test, holds_drop_by_one_holder_and_keep_waiting_sharers) {
    struct row {
        u16 before, after;
    } rows[] = {{0x8000, 0}, {0x8001, 1}, {0x8003, 3}, {1, 0}, {32766, 32765}};
    for (const row& r : rows)
        EXPECT_EQ(metacache_hold_after_release(r.before), r.after) << std::hex << r.before;
}

TEST_F(metacache_test, entries_are_found_by_block_and_by_key_and_a_block_is_cached_once) {
    metacache* c = metacache_setup("test_cache", 3);
    ASSERT_NE(c, nullptr);
    metacache_slot* a = metacache_slot_new(c, alloc_kernel);
    metacache_slot* b = metacache_slot_new(c, alloc_kernel);
    metacache_slot* other = metacache_slot_new(c, alloc_kernel);
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(a->hold, metacache_exclusive);
    ASSERT_EQ(metacache_slot_add(a, dev(1), 100, 0xabc), 0);
    ASSERT_EQ(metacache_slot_add(b, dev(1), 200, 0xabc), 0);
    ASSERT_EQ(metacache_slot_add(other, dev(2), 300, 0xabc), 0);
    metacache_slot* dup = metacache_slot_new(c, alloc_kernel);
    EXPECT_EQ(metacache_slot_add(dup, dev(1), 100, 0x123), -16);
    EXPECT_EQ(a->key, 0xabcu);
    metacache_slot_discard(dup);  // never hashed: freed at once
    EXPECT_EQ(c->count, 3u);
    for (metacache_slot* s : {a, b, other})
        metacache_slot_unhold(s);
    EXPECT_EQ(a->hold, 0);
    // By block: held exclusively, off the LRU while held.
    metacache_slot* got = metacache_slot_acquire(c, dev(1), 200);
    ASSERT_EQ(got, b);
    EXPECT_EQ(b->hold, metacache_exclusive);
    EXPECT_EQ(b->lru.next, &b->lru);
    metacache_slot_unhold(b);
    EXPECT_EQ(metacache_slot_acquire(c, dev(1), 999), nullptr);
    // By key: shared holds, only the device's entries, the previous one let go by next.
    metacache_slot* k1 = metacache_key_first(c, dev(1), 0xabc);
    ASSERT_TRUE(k1 == a || k1 == b);
    EXPECT_EQ(k1->hold, 1);
    metacache_slot* again = metacache_key_first(c, dev(1), 0xabc);
    EXPECT_EQ(again, k1);
    EXPECT_EQ(k1->hold, 2);
    metacache_slot_unhold(again);
    metacache_slot* k2 = metacache_key_next(k1, dev(1), 0xabc);
    ASSERT_TRUE(k2 == a || k2 == b);
    EXPECT_NE(k2, k1);
    EXPECT_EQ(k1->hold, 0);
    EXPECT_EQ(metacache_key_next(k2, dev(1), 0xabc), nullptr);
    EXPECT_EQ(metacache_key_first(c, dev(3), 0xabc), nullptr);
    // A purge frees the device's unused entries; a held one stays and goes back to the LRU.
    metacache_slot* held = metacache_slot_acquire(c, dev(1), 100);
    ASSERT_EQ(held, a);
    metacache_device_purge(dev(1));
    EXPECT_EQ(c->count, 2u);  // a (held) and the other device's
    EXPECT_EQ(metacache_slot_acquire(c, dev(1), 200), nullptr);
    metacache_slot_unhold(held);
    EXPECT_NE(a->lru.next, &a->lru);
    metacache_slot* back = metacache_slot_acquire(c, dev(1), 100);
    EXPECT_EQ(back, a);
    metacache_slot_discard(back);  // unhashed and unused: freed
    EXPECT_EQ(c->count, 1u);
    metacache_teardown(c);
}

TEST_F(metacache_test, a_full_cache_reuses_only_its_own_unused_entries) {
    metacache* one = metacache_setup("cache_one", 0);  // 16 entries at most
    metacache* two = metacache_setup("cache_two", 0);
    ASSERT_TRUE(one && two);
    // The oldest unused entry of all belongs to the other cache.
    metacache_slot* foreign = metacache_slot_new(two, alloc_kernel);
    ASSERT_EQ(metacache_slot_add(foreign, dev(9), 1, 7), 0);
    metacache_slot_unhold(foreign);
    std::vector<metacache_slot*> mine;
    for (u32 i = 0; i < 16; ++i) {
        metacache_slot* s = metacache_slot_new(one, alloc_kernel);
        ASSERT_EQ(metacache_slot_add(s, dev(1), i, i), 0);
        metacache_slot_unhold(s);
        mine.push_back(s);
    }
    EXPECT_EQ(one->count, 16u);
    metacache_slot* reused = metacache_slot_new(one, alloc_kernel);
    EXPECT_EQ(reused, mine[0]);  // its own oldest, not the other cache's
    EXPECT_EQ(reused->cache, one);
    EXPECT_EQ(one->count, 16u);
    EXPECT_EQ(metacache_slot_acquire(one, dev(1), 0), nullptr);  // unhashed for reuse
    metacache_slot* still = metacache_slot_acquire(two, dev(9), 1);
    EXPECT_EQ(still, foreign);
    metacache_slot_unhold(still);
    metacache_slot_discard(reused);
    // Reclaim frees unused entries and reports what remains.
    shrink_request req{alloc_kernel, 100};
    metacache_reclaim_cb(&metacache_shrinker, &req);
    EXPECT_EQ(one->count, 0u);
    EXPECT_EQ(two->count, 0u);
    metacache_teardown(one);
    metacache_teardown(two);
}

// Reclaim's pass over the registered callbacks reaches the cache while one exists: it frees
// the unused entries and keeps the held ones (still found afterwards); once the last cache is
// gone, a pass no longer asks it. The pass's answer (what the estimates dropped by) counts the
// freed entries, so the estimate is taken after they are freed.
TEST_F(metacache_test, a_shrink_pass_frees_unused_entries_and_keeps_held_ones) {
    metacache* c = metacache_setup("shrink_cache", 5);  // 512 entries at most
    ASSERT_NE(c, nullptr);
    std::vector<metacache_slot*> held;
    for (u32 i = 0; i < 300; ++i) {
        metacache_slot* s = metacache_slot_new(c, alloc_kernel);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(metacache_slot_add(s, dev(3), i, i), 0);
        if (i % 30 == 0)
            held.push_back(s);
        else
            metacache_slot_unhold(s);
    }
    shrink_request req{alloc_kernel, 0};
    EXPECT_GE(cache_shrink_run(&req, 4096, 4096), 200);  // in hundreds, as estimated
    EXPECT_EQ(c->count, u32(held.size()));
    for (metacache_slot* s : held)
        metacache_slot_unhold(s);
    for (u32 i = 0; i < 300; ++i) {
        metacache_slot* s = metacache_slot_acquire(c, dev(3), i);
        EXPECT_EQ(s != nullptr, i % 30 == 0) << i;
        if (s)
            metacache_slot_unhold(s);
    }
    metacache_teardown(c);
    EXPECT_EQ(metacache_shrinker.link.next, &metacache_shrinker.link);  // unregistered
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// An attribute-block cache registered for shutdown (twice: once counts) is released when the
// machine restarts, and a later use makes a new one.
TEST_F(metacache_test, attribute_block_caches_are_released_at_shutdown) {
    ext_xattr_cache c = {"shutdown_test", nullptr, {}};
    ASSERT_NE(ext_xattr_cache_get(&c), nullptr);
    ASSERT_EQ(ext_xattr_cache_release_at_shutdown(&c), 0);
    ASSERT_EQ(ext_xattr_cache_release_at_shutdown(&c), 0);
    system_restart_prepare(nullptr);
    system_run_state = 1;  // the rest of the process is not going down
    user_helpers_state = user_helpers_enabled;
    EXPECT_EQ(c.cache, nullptr);
    ASSERT_NE(ext_xattr_cache_get(&c), nullptr);
    EXPECT_EQ(reboot_notifier_remove(&c.shutdown), 0);
    ext_xattr_cache_exit(&c);
}

}  // namespace
}  // namespace kern
