// A waiting sync of a block device ends with a cache flush that follows every write it
// waited for, on a disk that logs writes and flushes in order; the flush's error is the
// sync's, and a disk without a write cache gets no flush.
#include <cstring>

#include "base/host/file_block_device.h"
#include "vfs/block/block_buffer.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

class sync_flush_test : public block_test {
protected:
    void dirty_blocks(std::initializer_list<u64> blocks) {
        for (u64 b : blocks) {
            block_buffer* bh = buffer_get(dev, b, 1024);
            ASSERT_NE(bh, nullptr);
            std::memset(buffer_address(bh), int(b + 1), 1024);
            bb_set(bh, bb_up_to_date);
            buffer_mark_dirty(bh);
            buffer_release(bh);
        }
    }
};

int failing_flush(block_queue*) { return -eio; }

TEST_F(sync_flush_test, the_flush_follows_every_write_and_its_error_is_the_syncs) {
    open_image(1 << 20, true);
    dirty_blocks({3, 40, 200});
    disk->log.clear();
    EXPECT_EQ(block_device_sync(dev), 0);
    ASSERT_GE(disk->log.size(), 2u);
    EXPECT_EQ(disk->log.back().kind, file_block_log_entry::flush);
    u32 writes = 0;
    for (size_t i = 0; i + 1 < disk->log.size(); ++i)
        writes += disk->log[i].kind == file_block_log_entry::write;
    EXPECT_GE(writes, 3u) << "every dirty block was written before the flush";

    block_driver_ops failing = *disk->queue.ops;
    failing.flush = failing_flush;
    const block_driver_ops* saved = disk->queue.ops;
    disk->queue.ops = &failing;
    dirty_blocks({5});
    EXPECT_EQ(block_device_sync(dev), -eio);
    disk->queue.ops = saved;

    disk->queue.features &= ~blk_queue_write_cache;
    dirty_blocks({6});
    disk->log.clear();
    EXPECT_EQ(block_device_sync(dev), 0);
    for (const auto& entry : disk->log)
        EXPECT_NE(entry.kind, file_block_log_entry::flush) << "no cache: nothing to flush";
}

}  // namespace
}  // namespace kern
