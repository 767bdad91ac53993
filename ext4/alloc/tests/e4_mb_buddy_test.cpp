// The buddy picture of one group against a plain bitmap model: random bitmaps generated, then
// random takes, gives and extent lookups, the whole picture compared after each step with one
// generated afresh from the model. Also the normalisation window table and the request order.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ext4/alloc/e4_mb.h"

namespace kern {
namespace {

// One group of a volume with `bits`-bit blocks, the group as wide as its bitmap.
struct pure_group {
    e4_disk_superblock disk{};
    e4_fs_info fs{};
    e4_mb_state mb{};
    superblock_record sb{};
    e4_group_lock_slot locks[e4_group_lock_count]{};
    e4_mb_group_info g{};
    std::vector<u8> bitmap, buddy;
    u32 bs;
    explicit pure_group(u32 bits) : bs(1u << bits) {
        fs.disk = &disk;
        fs.block_size = bs;
        fs.block_bits = bits;
        fs.clusters_per_group = fs.blocks_per_group = bs * 8;
        fs.mb = &mb;
        fs.sb = &sb;
        fs.groups = 1;
        sb.private_data = &fs;
        fs.group_locks = locks;
        for (auto& l : locks)
            spinlock_init(&l.lock, "test_group_lock");
        e4_mb_orders_setup(&mb, bits);
        bitmap.assign(bs, 0);
        buddy.assign(bs, 0xff);
        g.bitmap = bitmap.data();
        g.buddy = buddy.data();
    }
    e4_mb_buddy_handle handle() {
        return {buddy.data(), bitmap.data(), &g, &sb, &fs, u16(fs.block_bits), 0};
    }
    // Builds the picture from the bitmap (the record's free count taken from it first, so the
    // generation has nothing to report).
    void generate() {
        g.free = 0;
        for (u32 i = 0; i < bs * 8; ++i)
            g.free += !e4_mb_test(bitmap.data(), i);
        std::fill(buddy.begin(), buddy.end(), 0xff);
        std::fill(std::begin(g.counters), std::end(g.counters), 0);
        g.fragments = 0;
        e4_group_lock(&fs, 0);
        e4_mb_buddy_generate(&fs, buddy.data(), bitmap.data(), 0, &g);
        e4_group_unlock(&fs, 0);
    }
};

// The picture the model's bitmap must give, compared field by field with the group's.
void expect_matches_fresh(pure_group& p, const std::vector<bool>& model) {
    pure_group fresh(p.fs.block_bits);
    for (u32 i = 0; i < model.size(); ++i)
        if (model[i])
            e4_mb_set(fresh.bitmap.data(), i);
    fresh.generate();
    ASSERT_EQ(p.bitmap, fresh.bitmap);
    EXPECT_EQ(p.g.free, fresh.g.free);
    EXPECT_EQ(p.g.fragments, fresh.g.fragments);
    EXPECT_EQ(p.g.largest_order, fresh.g.largest_order);
    for (u32 k = 0; k < p.mb.orders; ++k)
        ASSERT_EQ(p.g.counters[k], fresh.g.counters[k]) << "order " << k;
    ASSERT_EQ(p.buddy, fresh.buddy);
    // The first-free hint never lies past the first free cluster.
    u32 first = 0;
    while (first < model.size() && model[first])
        ++first;
    EXPECT_LE(u32(p.g.first_free), first);
}

// The extent at free cluster c walked chunk by chunk as the buddy records them: the first
// chunk holding c, then each following free chunk while the length is below `needed`.
s32 chunk_walk_length(e4_mb_buddy_handle* b, u32 c, s32 needed) {
    u32 order = e4_mb_order_for_block(b, c);
    u32 len = (((c >> order) + 1) << order) - c;
    u32 max = b->fs->mb->maxs[0];
    for (u32 next = ((c >> order) + 1) << order; s32(len) < needed && next < max;) {
        if (e4_mb_test(b->bitmap, next))
            break;
        order = e4_mb_order_for_block(b, next);
        len += 1u << order;
        next += 1u << order;
    }
    return s32(len);
}

TEST(e4_mb_buddy, random_bitmaps_take_give_and_find_against_a_model) {
    for (u32 bits : {10u, 12u}) {
        std::mt19937 rng(bits * 7919);
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " round " + std::to_string(round));
            pure_group p(bits);
            u32 n = p.bs * 8;
            std::vector<bool> model(n);
            // Runs of random length, denser or sparser by round.
            u32 density = 20 + 12 * u32(round);
            for (u32 i = 0; i < n;) {
                u32 len = 1 + rng() % (round % 2 ? 300 : 20);
                bool used = rng() % 100 < density;
                for (u32 k = 0; k < len && i < n; ++k, ++i)
                    if (used) {
                        model[i] = true;
                        e4_mb_set(p.bitmap.data(), i);
                    }
            }
            p.generate();
            expect_matches_fresh(p, model);
            e4_mb_buddy_handle b = p.handle();
            for (int step = 0; step < 300; ++step) {
                u32 c = rng() % n;
                u32 len = 1 + rng() % (step % 3 ? 9 : 700);
                if (c + len > n)
                    len = n - c;
                bool all_used = true, all_free = true;
                for (u32 i = c; i < c + len; ++i)
                    (model[i] ? all_free : all_used) = false;
                e4_group_lock(&p.fs, 0);
                if (all_used) {
                    EXPECT_EQ(e4_mb_buddy_free(nullptr, &b, c, s32(len)), s32(len));
                    for (u32 i = c; i < c + len; ++i)
                        model[i] = false;
                } else if (all_free) {
                    e4_mb_extent ex{0, s32(c), 0, s32(len)};
                    e4_mb_buddy_mark_used(&b, &ex);
                    for (u32 i = c; i < c + len; ++i)
                        model[i] = true;
                } else if (!model[c]) {
                    e4_mb_extent ex{};
                    s32 got = e4_mb_extent_find(&b, c, s32(len), &ex);
                    u32 run = 0;
                    while (c + run < n && !model[c + run])
                        ++run;
                    EXPECT_EQ(ex.start, s32(c));
                    EXPECT_GT(got, 0);
                    EXPECT_LE(u32(got), run);
                    EXPECT_GE(u32(got), std::min(run, len));
                    EXPECT_EQ(got, chunk_walk_length(&b, c, s32(len))) << "cluster " << c << " needed " << len;
                }
                e4_group_unlock(&p.fs, 0);
                expect_matches_fresh(p, model);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

// Edge cases of the picture: single, short and whole-group runs, a split on marking, and a
// pair merging upward when freed.
TEST(e4_mb_buddy, chunks_splits_and_merges) {
    pure_group p(10);
    u32 b = 10;
    p.generate();
    // A whole free group of B x 8 clusters is four chunks of order b+1 (each 2B clusters).
    EXPECT_EQ(p.g.counters[b + 1], 4);
    EXPECT_EQ(p.g.largest_order, s32(b + 1));
    EXPECT_EQ(p.g.fragments, 1);

    // Runs of 1, 2 and 3 clusters between used ones.
    pure_group q(10);
    std::fill(q.bitmap.begin(), q.bitmap.end(), 0xff);
    for (u32 i : {1u, 4u, 5u, 9u, 10u, 11u})
        e4_mb_clear(q.bitmap.data(), i);
    q.generate();
    EXPECT_EQ(q.g.counters[0], 2);  // 1 and 9
    EXPECT_EQ(q.g.counters[1], 2);  // 4-5 and 10-11
    EXPECT_EQ(q.g.fragments, 3);
    EXPECT_EQ(q.g.free, 6);

    // Three clusters taken inside an order-2 chunk split it: (3 | 2 << 16) on the first split.
    pure_group r(10);
    std::fill(r.bitmap.begin(), r.bitmap.end(), 0xff);
    for (u32 i = 8; i < 12; ++i)
        e4_mb_clear(r.bitmap.data(), i);
    r.generate();
    ASSERT_EQ(r.g.counters[2], 1);
    e4_mb_buddy_handle h = r.handle();
    e4_group_lock(&r.fs, 0);
    e4_mb_extent ex{0, 9, 0, 3};
    EXPECT_EQ(e4_mb_buddy_mark_used(&h, &ex), 3u | (2u << 16));
    EXPECT_EQ(r.g.counters[2], 0);
    EXPECT_EQ(r.g.counters[0], 1);
    // Freeing both halves of the pair again merges up to order 2.
    EXPECT_EQ(e4_mb_buddy_free(nullptr, &h, 9, 3), 3);
    e4_group_unlock(&r.fs, 0);
    EXPECT_EQ(r.g.counters[2], 1);
    EXPECT_EQ(r.g.counters[0], 0);
    EXPECT_EQ(r.g.counters[1], 0);
    EXPECT_EQ(r.g.free, 4);
}

TEST(e4_mb_buddy, order_tables) {
    e4_mb_state mb{};
    e4_mb_orders_setup(&mb, 12);
    EXPECT_EQ(mb.orders, 14u);
    EXPECT_EQ(mb.maxs[0], 32768u);
    EXPECT_EQ(mb.maxs[1], 16384u);
    EXPECT_EQ(mb.maxs[13], 4u);
    const u16 offsets[] = {0, 0, 2048, 3072, 3584};
    for (u32 k = 1; k < 5; ++k)
        EXPECT_EQ(mb.offsets[k], offsets[k]);
    EXPECT_EQ(mb.offsets[12], 4094);
    EXPECT_EQ(mb.offsets[13], 4095);
}

TEST(e4_mb_request, normalisation_window_and_request_order) {
    constexpr u64 kib = 1024, mib = kib * kib;
    struct row {
        u64 size;     // bytes the file reaches
        u32 logical;  // requested block
        u32 len;
        u32 bits;
        u64 start, length;  // window, blocks
    };
    const row rows[] = {
        {4 * kib, 0, 1, 12, 0, 4},
        {16 * kib + 1, 4, 1, 12, 0, 8},
        {200 * kib, 40, 10, 12, 0, 64},
        {1 * mib, 100, 1, 10, 0, 1024},
        {3 * mib, 600, 8, 12, 512, 512},      // 3 MiB: the 2 MiB window, 2 MiB aligned
        {3 * mib, 2500, 8, 10, 2048, 2048},   // 1 KiB blocks: every size above 1 MiB gets 2 MiB
        {20 * mib, 19000, 8, 10, 18432, 2048},
        {5 * mib, 1100, 8, 12, 1024, 1024},   // 4 MiB window
        {7 * mib, 1800, 8, 12, 1024, 1024},
        {12 * mib, 2900, 8, 12, 2048, 2048},  // 8 MiB window
        {100 * mib, 20000, 4096, 12, 18432, 2048},  // 4 KiB blocks never pass 8 MiB
    };
    for (const row& r : rows) {
        u64 start = 0, length = 0;
        e4_mb_window(r.size, r.logical, r.len, r.bits, &start, &length);
        EXPECT_EQ(start, r.start) << r.size << " " << r.logical;
        EXPECT_EQ(length, r.length) << r.size << " " << r.logical;
    }
    // A goal of 8 clusters starts at the power-of-two pass with order 3; 6 at the next pass.
    e4_mb_state mb{};
    mb.order2_reqs = 2;
    EXPECT_EQ(e4_mb_request_order(&mb, 8), 3u);
    EXPECT_EQ(e4_mb_request_order(&mb, 6), 0u);
    EXPECT_EQ(e4_mb_request_order(&mb, 1), 0u);
    mb.order2_reqs = 5;
    EXPECT_EQ(e4_mb_request_order(&mb, 8), 0u);
}

}  // namespace
}  // namespace kern
