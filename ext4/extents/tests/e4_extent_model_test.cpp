// Random sequences of writes (mapping with create), preallocation, conversion, punching and
// truncation on one extent file with the smallest journal, checked after every step against a
// model of logical to physical blocks through our lookups; at the end e2fsck -fn accepts
// the volume and debugfs's extents are the model's.
#include <random>

#include "ext4/extents/tests/e4_extent_fixture.h"

namespace kern {
namespace {

struct model_block {
    u64 physical;
    bool unwritten;
};

class E4ExtentModel : public e4_extent_test, public ::testing::WithParamInterface<u32> {
protected:
    u32 bs = 0;
    inode_record* inode = nullptr;
    std::map<u32, model_block> model;
    s64 size = 0;

    void size_set(s64 to) {
        journal2_handle* h = e4_handle_start(m->sb, 4);
        ASSERT_FALSE(is_err(h));
        inode_size_write(inode, to);
        e4_i(inode)->disk_size = to;
        ASSERT_EQ(e4_inode_mark_dirty(h, inode), 0);
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);
        size = to;
    }
    // What a lookup says of one block: 0 for a hole.
    model_block lookup(u32 b) {
        e4_map_request mr{0, b, 1, 0};
        int n = e4_blocks_map(nullptr, inode, &mr, 0);
        EXPECT_GE(n, 0);
        if (n <= 0)
            return {0, false};
        return {mr.physical, (mr.flags & e4_map_unwritten) != 0};
    }
    // New blocks of [b, b + n) enter the model as the tree placed them.
    void adopt(u32 b, u32 n, bool unwritten) {
        for (u32 i = b; i < b + n; ++i) {
            if (model.count(i))
                continue;
            model_block got = lookup(i);
            ASSERT_NE(got.physical, 0u) << "block " << i;
            EXPECT_EQ(got.unwritten, unwritten) << "block " << i;
            model[i] = got;
        }
    }
    void erase(u64 from, u64 to) {
        for (auto it = model.lower_bound(u32(std::min<u64>(from, 0xFFFFFFFFu))); it != model.end() && it->first < to;)
            it = model.erase(it);
    }
    void write(u32 b, u32 n) {
        for (u32 done = 0; done < n;) {
            journal2_handle* h = e4_handle_start(m->sb, e4_chunk_credits(inode, n - done) + 8);
            ASSERT_FALSE(is_err(h));
            e4_map_request mr{0, b + done, n - done, 0};
            int got = e4_blocks_map(h, inode, &mr, e4_get_create);
            ASSERT_EQ(E4_HANDLE_STOP(h), 0);
            ASSERT_GT(got, 0) << b + done;
            done += u32(got);
        }
        for (u32 i = b; i < b + n; ++i)
            if (model.count(i))
                model[i].unwritten = false;
        adopt(b, n, false);
        if (s64(b + n) * bs > size)
            size_set(s64(b + n) * bs);
    }
    void prealloc(u32 b, u32 n, bool keep) {
        ASSERT_EQ(e4_space_preallocate(file_for(inode), keep ? e4_falloc_keep_size : 0, s64(b) * bs, s64(n) * bs), 0);
        adopt(b, n, true);
        if (!keep && s64(b + n) * bs > size)
            size = s64(b + n) * bs;
        EXPECT_EQ(inode_size_read(inode), size);
    }
    // As after a write into the block: it is inside the file, then converted.
    void convert(u32 b) {
        if (s64(b + 1) * bs > size)
            size_set(s64(b + 1) * bs);
        ASSERT_EQ(e4_unwritten_convert(inode, s64(b) * bs, bs), 0);
        model[b].unwritten = false;
    }
    void punch(u32 b, u32 n) {
        ASSERT_EQ(e4_space_preallocate(file_for(inode), e4_falloc_keep_size | e4_falloc_punch, s64(b) * bs, s64(n) * bs), 0);
        if (s64(b) * bs >= size)
            return;
        s64 end = std::min<s64>(s64(b + n) * bs, size + page_size - (size & (page_size - 1)));
        erase(b, u64(end) / bs);
    }
    void cut(s64 to) {
        ASSERT_EQ(truncate(inode, to), 0);
        erase((u64(to) + bs - 1) / bs, ~0ull);
        size = to;
    }
    // Every block of the span as the model has it; unwritten blocks may have been zeroed
    // out and written by a neighbouring write, which the model then follows.
    void compare(u32 span, const std::string& step) {
        for (u32 b = 0; b < span; ++b) {
            model_block got = lookup(b);
            auto it = model.find(b);
            if (it == model.end()) {
                ASSERT_EQ(got.physical, 0u) << step << ": block " << b << " should be a hole";
                continue;
            }
            ASSERT_EQ(got.physical, it->second.physical) << step << ": block " << b;
            if (!it->second.unwritten) {
                ASSERT_FALSE(got.unwritten) << step << ": block " << b;
            }
            it->second.unwritten = got.unwritten;
        }
    }
    std::vector<ext_run> model_runs() {
        std::vector<ext_run> runs;
        for (auto [b, mb] : model)
            runs.push_back({b, mb.physical, 1, mb.unwritten});
        return merged(runs);
    }
};

TEST_P(E4ExtentModel, RandomStepsKeepTheTreeAsTheModelSays) {
    bs = GetParam();
    tree_file("f", {});
    // The smallest journal each block size allows.
    std::string journal = bs == 1024 ? " -J size=1" : " -J size=4";
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b " + std::to_string(bs) + journal, 65536 * 1024 / bs, true));
    u32 ino = ino_of("/f");
    ASSERT_EQ(mount4(), 0);
    inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    std::mt19937 random(bs);
    const u32 span = 1600;
    auto pick = [&](u32 limit) { return u32(random() % limit); };
    for (u32 step = 0; step < 120; ++step) {
        u32 b = pick(span - 450);
        u32 n = 1 + (pick(8) == 0 ? pick(400) : pick(24));
        std::string what;
        switch (pick(6)) {
        case 0:
        case 1:
            what = "write";
            write(b, n);
            break;
        case 2:
            what = "prealloc";
            prealloc(b, n, pick(2));
            break;
        case 3: {
            what = "convert";
            std::vector<u32> unwritten;
            for (auto [k, mb] : model)
                if (mb.unwritten)
                    unwritten.push_back(k);
            if (!unwritten.empty())
                convert(unwritten[pick(u32(unwritten.size()))]);
            break;
        }
        case 4:
            what = "punch";
            punch(b, n);
            break;
        default:
            what = "truncate";
            if (pick(3) == 0)
                cut(size > 0 ? s64(pick(u32(size))) : 0);
            break;
        }
        if (HasFatalFailure())
            return;
        compare(span, "step " + std::to_string(step) + " " + what + " " + std::to_string(b) + "+" + std::to_string(n));
        if (HasFatalFailure())
            return;
    }
    std::vector<ext_run> want = model_runs();
    inode_put(inode);
    inode = nullptr;
    finish4_released();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    EXPECT_EQ(runs_diff(disk_runs("/f"), want), "");
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, E4ExtentModel, ::testing::Values(1024u, 4096u),
                         [](const auto& info) { return "bs" + std::to_string(info.param); });

}  // namespace
}  // namespace kern
