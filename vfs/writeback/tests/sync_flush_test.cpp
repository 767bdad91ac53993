// A waiting sync of a block device ends with a cache flush that follows every write it
// waited for, on a disk that logs writes and flushes in order; the flush's error is the
// sync's, and a disk without a write cache gets no flush.
#include <cstring>

#include "base/host/file_block_device.h"
#include "base/host/testing/kernel_stack.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"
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

// The idle timer: each postponement moves it a whole delay on; when it fires with dirty inodes
// on the disk, work for every dirty page is queued with the idle reason and writes the blocks.
// A delay of 0 arms nothing.
TEST_F(sync_flush_test, a_postponed_disk_writes_back_only_after_a_whole_idle_delay) {
    u32 saved_ticks = u32(tick_count), saved_delay = idle_writeback_delay;
    tick_count = 1000;
    wheel_base_init(0);
    open_image(1 << 20, true);
    backing_device_record* d = &disk->queue.backing;
    auto advance = [](u32 ticks) {
        tick_count = tick_count + ticks;
        run_on_kernel_stack([] { wheel_run_expired(); });
    };
    auto queued_idle_work = [d] {
        u32 n = 0;
        spinlock_guard g(&d->writeback_lock);
        list_for_each_entry(w, &d->work_list, writeback_work, link) n += w->reason == wb_reason_idle_timer;
        return n;
    };

    idle_writeback_delay = 0;
    idle_writeback_postpone(d);
    EXPECT_FALSE(timer_pending(&d->idle_timer)) << "off: no timer";
    EXPECT_FALSE(idle_writeback_on());

    idle_writeback_delay = 50;
    dirty_blocks({7, 90});
    ASSERT_TRUE(backing_device_has_dirty_io(d));
    idle_writeback_postpone(d);
    advance(40);
    idle_writeback_postpone(d);  // activity at 40: due at 90, not 50
    advance(40);
    EXPECT_EQ(queued_idle_work(), 0u) << "postponed before the delay ran out";
    disk->log.clear();
    advance(15);
    EXPECT_EQ(queued_idle_work(), 1u);
    writeback_work_run(&d->wb, 0);
    u32 writes = 0;
    for (const auto& entry : disk->log) writes += entry.kind == file_block_log_entry::write;
    EXPECT_GE(writes, 2u) << "the idle write-back wrote the dirty blocks";

    idle_writeback_postpone(d);
    backing_devices_stop_idle_timers();
    EXPECT_FALSE(timer_pending(&d->idle_timer));

    idle_writeback_delay = saved_delay;
    wheel_base_init(0);
    tick_count = saved_ticks;
}

}  // namespace
}  // namespace kern
