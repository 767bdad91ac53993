// Cyclic write-out: a pass starts at the mapping's cursor, wraps to write the pages before it,
// and leaves the cursor where it stopped, so a budget-limited pass resumes there next time.
#include <gtest/gtest.h>

#include <vector>

#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "memory/host/testing/fake_node.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

std::vector<u32> written;

int write_page(page_record* p, writeout_request*) {
    written.push_back(p->index);
    page_unlock_and_wake(p);
    return 0;
}
const file_mapping_operation_table ops = {.write_page = write_page};

class cyclic_writeout_test : public fake_slab_test {
protected:
    inode_record inode{};
    file_mapping_record* m = nullptr;
    void SetUp() override {
        fake_slab_test::SetUp();
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_regular;
        m = inode.mapping;
        m->ops = &ops;
        m->flags = (m->flags & ~mapping_alloc_mask) | alloc_kernel;
        inode_size_write(&inode, 10 * page_size);
        written.clear();
    }
    void TearDown() override {
        mapping_truncate_from(m, 0);
        rcu_callbacks_run();
        radix_preload_drain();
    }
    void dirty_all() {
        for (u32 i = 0; i < 10; ++i) {
            page_record* p = page_cache_find(m, i);
            if (!p) {
                p = pages_alloc(alloc_kernel, 0);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(page_cache_insert_lru(p, m, i, alloc_kernel), 0);
                page_flag_set(p, pg_uptodate);
                page_unlock_and_wake(p);
            }
            page_mark_dirty(p);
            page_ref_drop(p);
        }
    }
    int pass(s32 budget) {
        writeout_request wbc{writeout_none, budget, 0, 0, 0x7fffffffffffffffll, writeout_flag_cyclic};
        return mapping_writepages_generic(m, &wbc);
    }
};

TEST_F(cyclic_writeout_test, passes_wrap_at_the_cursor_and_resume_where_they_stopped) {
    dirty_all();
    m->writeback_cursor = 6;
    EXPECT_EQ(pass(100), 0);
    EXPECT_EQ(written, (std::vector<u32>{6, 7, 8, 9, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(m->writeback_cursor, 5u);
    // A budget of 3 from cursor 8: 8, 9, then 0 after the wrap; the next pass goes on from there.
    dirty_all();
    written.clear();
    m->writeback_cursor = 8;
    EXPECT_EQ(pass(3), 0);
    EXPECT_EQ(written, (std::vector<u32>{8, 9, 0}));
    EXPECT_EQ(m->writeback_cursor, 0u);
    written.clear();
    EXPECT_EQ(pass(3), 0);
    EXPECT_EQ(written, (std::vector<u32>{1, 2, 3}));
    // From cursor 0 there is nothing before it: one pass, no second.
    dirty_all();
    written.clear();
    m->writeback_cursor = 0;
    EXPECT_EQ(pass(100), 0);
    EXPECT_EQ(written.size(), 10u);
    EXPECT_EQ(written.front(), 0u);
}

}  // namespace
}  // namespace kern
