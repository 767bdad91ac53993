// Readahead windows on a file whose read-pages operation records what it was handed: the ramp
// of a sequential stream, a random page that reads only itself, the forced form's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "memory/cache/truncate.h"
#include "memory/host/testing/fake_node.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

struct read_record {
    u32 index;
    bool marker;
};
std::vector<read_record> reads;

int read_one(void*, page_record* p) {
    reads.push_back({p->index, page_flag_test(p, pg_reclaim)});
    page_flag_set(p, pg_uptodate);
    page_unlock_and_wake(p);
    return 0;
}

int read_list(open_file* f, file_mapping_record* m, list_node* pages, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        auto* p = reinterpret_cast<page_record*>(reinterpret_cast<char*>(pages->prev) - offsetof(page_record, link));
        list_del_init(&p->link);
        if (page_cache_insert_lru(p, m, p->index, alloc_kernel) == 0)
            read_one(f, p);
        page_ref_drop(p);
    }
    return 0;
}

const file_mapping_operation_table list_ops = {.read_page = read_one, .read_pages = read_list};
const file_mapping_operation_table page_ops = {.read_page = read_one};
const file_mapping_operation_table no_read_ops = {};

class readahead_test : public fake_slab_test {
protected:
    inode_record inode{};
    open_file file{};
    file_mapping_record* m = nullptr;
    readahead_state* ra = &file.readahead;
    void SetUp() override {
        fake_slab_test::SetUp();
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_regular;
        m = inode.mapping;
        m->ops = &list_ops;
        m->flags = (m->flags & ~mapping_alloc_mask) | alloc_kernel;
        inode_size_write(&inode, s64(1000) * page_size);
        file.mode = file_mode_read;
        file.mapping = m;
        file.inode = &inode;
        readahead_state_init(ra, m);
        ra->window_limit = 32;
        reads.clear();
    }
    void TearDown() override {
        mapping_truncate_from(m, 0);
        rcu_callbacks_run();
        radix_preload_drain();
    }
    page_record* cached(u32 index) {
        page_record* p = page_cache_find(m, index);
        if (p)
            page_ref_drop(p);
        return p;
    }
    std::vector<u32> read_indexes() {
        std::vector<u32> v;
        for (auto& r : reads)
            v.push_back(r.index);
        return v;
    }
    u32 marker_index() {
        for (auto& r : reads)
            if (r.marker)
                return r.index;
        return ~0u;
    }
    static std::vector<u32> span(u32 first, u32 n) {
        std::vector<u32> v;
        for (u32 i = 0; i < n; ++i)
            v.push_back(first + i);
        return v;
    }
};

TEST_F(readahead_test, a_sequential_stream_ramps_the_window_and_moves_it_at_each_marker) {
    struct step {
        u32 index;   // page met: a miss for the first, the marker page after that
        u32 start, size, async_size;
        u32 marker;  // where the next window's marker went
    } steps[] = {{0, 0, 4, 3, 1}, {1, 4, 8, 8, 4}, {4, 12, 16, 16, 12}, {12, 28, 32, 32, 28}, {28, 60, 32, 32, 60}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.index);
        reads.clear();
        if (s.index == 0) {
            readahead_on_miss(m, ra, &file, 0, 1);
        } else {
            page_record* p = cached(s.index);
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(page_flag_test(p, pg_reclaim));
            readahead_on_marker(m, ra, &file, p, s.index, 1);
            EXPECT_FALSE(page_flag_test(p, pg_reclaim));
        }
        EXPECT_EQ(ra->start, s.start);
        EXPECT_EQ(ra->size, s.size);
        EXPECT_EQ(ra->async_size, s.async_size);
        EXPECT_EQ(read_indexes(), span(s.start, s.size));
        EXPECT_EQ(marker_index(), s.marker);
    }
}

TEST_F(readahead_test, a_random_page_reads_only_itself_and_leaves_the_state) {
    // Forwards and backwards from the last read: neither is a stream.
    for (u32 previous : {3u, 80u, 200u}) {
        SCOPED_TRACE(previous);
        reads.clear();
        readahead_state before{3, 4, 3, 32, 0, s64(previous) << page_shift};
        *ra = before;
        readahead_on_miss(m, ra, &file, 50, 1);
        EXPECT_EQ(read_indexes(), std::vector<u32>{50});
        EXPECT_EQ(marker_index(), ~0u);
        EXPECT_EQ(ra->start, before.start);
        EXPECT_EQ(ra->size, before.size);
        EXPECT_EQ(ra->async_size, before.async_size);
        mapping_truncate_from(m, 0);
    }
}

TEST_F(readahead_test, a_jump_onto_cached_pages_continues_that_stream) {
    // Pages 40..47 are cached (another reader's stream): a miss at 48 reads ahead from there.
    readahead_pages_submit(m, &file, 40, 8, 0);
    reads.clear();
    ra->previous = s64(10) << page_shift;
    readahead_on_miss(m, ra, &file, 48, 1);
    EXPECT_EQ(ra->start, 48u);
    EXPECT_EQ(ra->size, 64u);  // the initial size of 1 + 8 is the maximum, merged with the next
    EXPECT_EQ(read_indexes().front(), 48u);
}

TEST_F(readahead_test, a_window_over_scattered_cached_pages_reads_only_the_others) {
    // Cached pages at the window's first and last index, inside it and on both sides of a
    // tree-leaf edge (64); then a window ending at the file's last page, which is cached.
    for (u32 i : {60u, 62u, 63u, 64u, 75u, 999u})
        readahead_pages_submit(m, &file, i, 1, 0);
    reads.clear();
    EXPECT_EQ(readahead_pages_submit(m, &file, 60, 16, 0), 11u);
    std::vector<u32> want = {61};
    for (u32 i = 65; i < 75; ++i)
        want.push_back(i);
    std::vector<u32> got = read_indexes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    reads.clear();
    EXPECT_EQ(readahead_pages_submit(m, &file, 996, 16, 0), 3u);
    got = read_indexes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, span(996, 3));
}

TEST_F(readahead_test, requests_larger_than_the_limit_and_the_next_size_rule) {
    readahead_on_miss(m, ra, &file, 100, 40);
    EXPECT_EQ(ra->start, 100u);
    EXPECT_EQ(ra->size, 32u + 32u);  // the maximum, and the next window merged at once
    EXPECT_EQ(read_indexes(), span(100, 64));
    struct {
        u32 requested, maximum, initial;
    } init_rows[] = {{1, 32, 4}, {2, 32, 4}, {3, 128, 16}, {5, 32, 16}, {9, 32, 32}, {100, 32, 32}, {1, 0, 0}};
    for (auto& r : init_rows)
        EXPECT_EQ(readahead_init_size(r.requested, r.maximum), r.initial) << r.requested << " " << r.maximum;
    struct {
        u32 size, maximum, next;
    } next_rows[] = {{1, 32, 4}, {2, 32, 4}, {4, 32, 8}, {16, 32, 32}, {32, 32, 32}, {0x80000000u, 0xffffffffu, 0xffffffffu}};
    for (auto& r : next_rows)
        EXPECT_EQ(readahead_next_size(r.size, r.maximum), r.next) << r.size << " " << r.maximum;
}

TEST_F(readahead_test, nothing_is_read_past_the_end_with_no_limit_or_on_an_empty_file) {
    inode_size_write(&inode, 3 * page_size + 1);
    readahead_on_miss(m, ra, &file, 0, 1);
    EXPECT_EQ(read_indexes(), span(0, 4));  // pages 0..3; 4 and on lie past the end
    reads.clear();
    EXPECT_EQ(readahead_pages_submit(m, &file, 4, 8, 0), 0u);
    EXPECT_EQ(readahead_forced(m, &file, 0xfffffff0u, 0xffffffffu), 0);
    inode_size_write(&inode, 0);
    EXPECT_EQ(readahead_forced(m, &file, 0, 16), 0);
    inode_size_write(&inode, s64(1000) * page_size);
    ra->window_limit = 0;
    readahead_on_miss(m, ra, &file, 200, 1);
    EXPECT_TRUE(reads.empty());
    m->ops = &no_read_ops;
    EXPECT_EQ(readahead_forced(m, &file, 0, 16), -einval);
}

TEST_F(readahead_test, forced_readahead_reads_the_range_page_by_page_without_a_list_operation) {
    m->ops = &page_ops;
    EXPECT_EQ(readahead_forced(m, &file, 10, 600), 600);
    EXPECT_EQ(read_indexes(), span(10, 600));  // in two chunks, in index order
    EXPECT_EQ(marker_index(), ~0u);
    reads.clear();
    EXPECT_EQ(readahead_forced(m, &file, 0, 20), 10);  // only the ten not cached yet
}

}  // namespace
}  // namespace kern
