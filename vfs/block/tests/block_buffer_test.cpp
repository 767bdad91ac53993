// Block buffers, requests and the block layer over an image file: oracles are the bytes in
// the file (read back with pread) and images made by mke2fs (compared with dd's copy).
#include <cstring>

#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/superblock.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

using buffer_test = block_test;

// Block b is compared at byte b * 1024 of a copy dd made before the device was opened, so the
// oracle never passes through the buffer code. The 4096 blocks make a 4 MiB image.
TEST_F(buffer_test, mke2fs_image_reads_block_by_block_as_dd_copies_it) {
    std::string cmd = "mke2fs -q -F -t ext2 -b 1024 " + image + " 4096 >/dev/null 2>&1 && dd if=" + image +
                      " of=" + dir + "/copy.img bs=1024 status=none";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    open_image(0, false);
    // The device's block size is matched to the image's before the first read, because the lookups
    // below ask for 1024-byte buffers.
    ASSERT_EQ(block_device_set_block_size(dev, 1024), 0);
    int fd = ::open((dir + "/copy.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<u8> want(1024);
    for (u64 b = 0; b < 4096; ++b) {
        block_buffer* bh = buffer_read_block(dev, b, 1024);
        ASSERT_NE(bh, nullptr) << b;
        ASSERT_EQ(pread(fd, want.data(), 1024, off_t(b * 1024)), 1024);
        ASSERT_EQ(std::memcmp(buffer_address(bh), want.data(), 1024), 0) << "block " << b;
        buffer_release(bh);
    }
    ::close(fd);
    // The superblock magic, as the format puts it at byte 56 of block 1.
    block_buffer* sb = buffer_read_block(dev, 1, 1024);
    // Block 1 starts at byte 1024, so the magic sits at byte 1080 of the image. ext2 stores it
    // little-endian, which a plain u16 load reads correctly on x86.
    EXPECT_EQ(*reinterpret_cast<u16*>(static_cast<char*>(buffer_address(sb)) + 56), 0xef53);
    buffer_release(sb);
    // Valid blocks are 0 to 4095; block 4096 would start at byte 4194304, exactly the size of the
    // image.
    EXPECT_EQ(buffer_get(dev, 4096, 1024), nullptr);  // past the end
}

TEST_F(buffer_test, size_checks_and_page_index_limits) {
    open_image(1 << 20, true);
    // The three refusals have different reasons: 8192 is larger than a page, 1000 is not a power
    // of two, and 256 is smaller than a 512-byte sector.
    EXPECT_EQ(buffer_get(dev, 0, 8192), nullptr);
    EXPECT_EQ(buffer_get(dev, 0, 1000), nullptr);
    EXPECT_EQ(buffer_get(dev, 0, 256), nullptr);
    // A buffer may not be smaller than the device's logical block, so 1024 is refused here and
    // accepted again once the limit is back at 512.
    dev->queue->logical_block_size = 4096;
    EXPECT_EQ(buffer_get(dev, 0, 1024), nullptr);
    dev->queue->logical_block_size = 512;
    block_buffer* b = buffer_get(dev, 3, 1024);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(bb_test(b, bb_mapped));
    EXPECT_EQ(b->block_number, 3u);
    // Four 1024-byte blocks share a page, so block 3 is the last one in page 0, at 3 * 1024 =
    // 3072.
    EXPECT_EQ(buffer_page_offset(b), 3072u);
    buffer_release(b);
}

TEST_F(buffer_test, lookup_cache_moves_to_front_and_evicts_least_recent) {
    open_image(1 << 20, true);
    block_buffer* bs[9];
    for (int i = 0; i < 9; ++i) {
        // The blocks are 0, 4, 8 up to 32. With four 1024-byte blocks to a page, every lookup
        // lands in a page of its own.
        bs[i] = buffer_get(dev, u64(i) * 4, 4096 / 4 * 4 == 4096 ? 1024 : 1024);
        ASSERT_NE(bs[i], nullptr);
    }
    // Nine distinct blocks: the first one was evicted and holds only the caller's reference.
    EXPECT_EQ(bs[0]->count, 1);
    // The newest buffer has two references, the caller's and the lookup cache's. Comparing counts
    // is how the test sees which buffers the cache still holds.
    EXPECT_EQ(bs[8]->count, 2);
    // Block 32 is the one bs[8] holds. A hit gives the caller a reference of its own, which has to
    // be released separately from the one in the array.
    block_buffer* again = buffer_find_cached(dev, 8 * 4, 1024);
    EXPECT_EQ(again, bs[8]);
    EXPECT_EQ(bs[8]->count, 3);  // one cache reference, not two
    buffer_release(again);
    for (auto* b : bs)
        buffer_release(b);
}

TEST_F(buffer_test, pattern_written_through_buffers_reaches_the_file) {
    open_image(1 << 20, true);
    for (u64 b = 0; b < 64; ++b) {
        block_buffer* bh = buffer_get(dev, b, 1024);
        ASSERT_NE(bh, nullptr);
        // memset keeps the low byte: block 63 gives 442, stored as 186. Since 7 is odd, the 64
        // blocks all get different bytes, and a block written to the wrong place shows up.
        std::memset(buffer_address(bh), int(b * 7 + 1), 1024);
        // buffer_get does not read the disk. The whole block has just been filled, so it can be
        // declared up to date without a read, and must be before it is marked dirty.
        bb_set(bh, bb_up_to_date);
        buffer_mark_dirty(bh);
        buffer_release(bh);
    }
    // Marking a buffer dirty has to reach the mapping's tag as well, and the sync has to clear it
    // once the data is written.
    EXPECT_TRUE(mapping_has_tag(dev->inode->mapping, page_tag_dirty));
    EXPECT_EQ(block_device_sync(dev), 0);
    EXPECT_FALSE(mapping_has_tag(dev->inode->mapping, page_tag_dirty));
    for (u64 b = 0; b < 64; ++b) {
        auto got = file_bytes(b * 1024, 1024);
        for (u8 c : got)
            ASSERT_EQ(c, u8(b * 7 + 1)) << "block " << b;
    }
}

TEST_F(buffer_test, read_error_leaves_buffer_stale_and_failed_write_is_cleared_by_good_one) {
    open_image(1 << 20, true);
    // Sectors are 512 bytes, so 1024-byte block 4 occupies sectors 8 and 9, which are the ones
    // made to fail.
    disk->read_fail_first = 8;
    disk->read_fail_end = 10;
    EXPECT_EQ(buffer_read_block(dev, 4, 1024), nullptr);
    // A plain lookup still succeeds after the failed read, and its flags show that the contents
    // are not valid.
    block_buffer* b = buffer_get(dev, 4, 1024);
    EXPECT_FALSE(bb_test(b, bb_up_to_date));
    buffer_lock(b);
    // No extra reference is taken for this completion, unlike buffer_read_done_sync further down,
    // which is paired with a buffer_hold.
    b->completion = buffer_read_done_keep;
    EXPECT_EQ(buffer_read_submit_wait(b), -eio);
    disk->read_fail_end = 0;

    // A failed write, then a good one: the stale failure must not survive.
    bb_set(b, bb_up_to_date);
    buffer_mark_dirty(b);
    disk->fault = file_block_device::fail;
    // With the fault on, this is how many writes still succeed first: 0 makes the very next one
    // fail.
    disk->writes_ok = 0;
    EXPECT_EQ(buffer_sync_dirty(b), -eio);
    EXPECT_TRUE(bb_test(b, bb_write_failed));
    disk->fault = file_block_device::none;
    bb_set(b, bb_up_to_date);
    buffer_mark_dirty(b);
    EXPECT_EQ(buffer_sync_dirty(b), 0);
    EXPECT_FALSE(bb_test(b, bb_write_failed));
    buffer_release(b);
}

TEST_F(buffer_test, inode_buffer_list_sync_reports_a_failed_write_once_data_is_lost) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 0);
    // Blocks 20 and 40 lie in different pages and are not adjacent, so they go out as two writes
    // and can have different results.
    block_buffer* a = buffer_get(dev, 20, 1024);
    block_buffer* c = buffer_get(dev, 40, 1024);
    for (auto* b : {a, c}) {
        bb_set(b, bb_up_to_date);
        buffer_mark_dirty_for_inode(b, &f.inode);
    }
    EXPECT_EQ(inode_has_private_buffers(&f.inode), 1);
    disk->fault = file_block_device::fail;
    // One write goes through and the other fails. The sync must still report -eio, whichever
    // buffer was hit.
    disk->writes_ok = 1;
    EXPECT_EQ(mapping_buffers_sync(&f.inode.data), -eio);
    disk->fault = file_block_device::none;
    // The list is emptied in spite of the error, so neither buffer stays tied to the inode.
    EXPECT_EQ(inode_has_private_buffers(&f.inode), 0);
    buffer_release(a);
    buffer_release(c);
}

TEST_F(buffer_test, no_memory_for_a_request_fails_the_buffer_and_not_the_system) {
    open_image(1 << 20, true);
    block_buffer* b = buffer_get(dev, 5, 1024);
    ASSERT_NE(b, nullptr);
    // Take every object a one-vector request would come from.
    void* held = nullptr;
    // The loop runs until the allocator has nothing left. Each object stores the address of the
    // previous one in its first word, so the chain needs no memory of its own.
    while (void* o = sized_alloc(sizeof(block_request) + 4 * sizeof(block_vector), alloc_atomic | alloc_no_warn)) {
        *static_cast<void**>(o) = held;
        held = o;
    }
    buffer_lock(b);
    // This reference is for the completion to drop. The caller's own, from buffer_get, is the one
    // released at the end of the test.
    buffer_hold(b);
    b->completion = buffer_read_done_sync;
    // The failure is reported twice, by the return value and through the completion, so both the
    // submitter and anyone waiting on the buffer learn of it.
    EXPECT_EQ(buffer_submit(0, b), -enomem);
    EXPECT_FALSE(bb_test(b, bb_locked));  // its completion ran: waiters wake
    EXPECT_FALSE(bb_test(b, bb_up_to_date));
    std::memset(buffer_address(b), 0x3c, 1024);
    bb_set(b, bb_up_to_date);
    buffer_mark_dirty(b);
    EXPECT_EQ(buffer_sync_dirty(b), -enomem);
    EXPECT_TRUE(bb_test(b, bb_write_failed));
    EXPECT_TRUE(disk->log.empty());
    while (held) {
        // The link lives inside the object, so it must be read before the object is freed.
        void* next = *static_cast<void**>(held);
        object_free(held);
        held = next;
    }
    // With memory back, the same buffer is written.
    bb_set(b, bb_up_to_date);
    buffer_mark_dirty(b);
    EXPECT_EQ(buffer_sync_dirty(b), 0);
    EXPECT_EQ(file_bytes(5 * 1024, 1)[0], 0x3c);
    buffer_release(b);
}

TEST_F(buffer_test, evicted_device_keeps_its_record_while_its_cache_is_in_use) {
    open_image(1 << 20, true);
    block_buffer* b = buffer_get(dev, 9, 1024);
    ASSERT_NE(b, nullptr);
    std::memset(buffer_address(b), 0x5e, 1024);
    bb_set(b, bb_up_to_date);
    buffer_mark_dirty(b);
    EXPECT_EQ(block_device_evict(dev), -ebusy);  // a user still holds the buffer
    EXPECT_EQ(file_bytes(9 * 1024, 1)[0], 0x5e);  // its data was written on the way
    block_device_record* again = block_device_get_by_number(number);
    EXPECT_EQ(again, dev);
    // Finding b again takes one more reference, hence the two releases below; both must be gone
    // before the device can be evicted.
    EXPECT_EQ(buffer_find_cached(again, 9, 1024), b);
    buffer_release(b);
    block_device_put(again);
    buffer_release(b);
    EXPECT_EQ(block_device_evict(dev), 0);
    // The pointer must not be used after a successful eviction, so the fixture's copy is cleared.
    dev = nullptr;
}

TEST_F(buffer_test, ring_of_another_size_is_replaced) {
    open_image(1 << 20, true);
    block_buffer* big = buffer_get(dev, 1, 4096);
    ASSERT_NE(big, nullptr);
    page_record* page = big->page;
    // The reference is dropped before asking for another size, since a ring that is still held is
    // refused, as the end of this test shows.
    buffer_release(big);
    block_buffer* small = buffer_get(dev, 5, 1024);
    ASSERT_NE(small, nullptr);
    // Block 1 of 4096 bytes and block 5 of 1024 bytes are both in page 1: 5 * 1024 = 5120, which
    // is 1024 bytes into it.
    EXPECT_EQ(small->page, page);
    EXPECT_EQ(page_first_buffer(page)->size, 1024u);
    EXPECT_EQ(buffer_page_offset(small), 1024u);

    // A dirty ring is only busy until its data is written: the new size then gets its ring.
    std::memset(buffer_address(small), 0x4d, 1024);
    bb_set(small, bb_up_to_date);
    buffer_mark_dirty(small);
    buffer_release(small);
    big = buffer_get(dev, 1, 4096);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->size, 4096u);
    EXPECT_EQ(file_bytes(5 * 1024, 1)[0], 0x4d);
    // A ring its users keep holding is refused.
    small = buffer_get(dev, 6, 1024);
    // Block 6 starts at byte 6144, in the same page 1 whose 4096-byte buffer is still held.
    EXPECT_EQ(small, nullptr);
    buffer_release(big);
}

TEST_F(buffer_test, device_record_lookup_and_failures) {
    open_image(1 << 20, true);
    block_device_record* again = block_device_get_by_number(number);
    EXPECT_EQ(again, dev);
    block_device_put(again);
    // Syncing no device at all counts as success.
    EXPECT_EQ(block_device_sync_core(nullptr, 1), 0);
    EXPECT_EQ(block_device_max_block(dev), (1u << 20) / dev->block_size);

    inode_record file{};
    inode_init_once_fields(&file);
    inode_init_fields(nullptr, &file);
    file.mode = inode_mode_block_device;
    file.block_bits = 10;
    // A number different from the fixture's, so the lookup needs a new record and runs into the
    // injected allocation failure.
    file.device_number = device_number_of(200, 1);
    block_device_alloc_fails = true;
    EXPECT_EQ(block_device_of_inode(&file), err_ptr<block_device_record>(-enomem));
    block_device_alloc_fails = false;
    file.device_number = number;
    block_device_record* via = block_device_of_inode(&file);
    EXPECT_EQ(via, dev);
    // The node now uses the device's own mapping, so everything opened through it shares one cache
    // with dev. block_device_forget has to undo that before this stack inode goes away.
    EXPECT_EQ(file.mapping, dev->inode->mapping);
    block_device_forget(&file);
    block_device_put(via);
}

TEST_F(buffer_test, requests_past_the_end_fail_before_the_driver) {
    open_image(64 * 1024, true);
    page_record* p = pages_alloc(alloc_kernel, 0);
    block_request* r = blockreq_alloc(alloc_kernel, 1);
    r->device = dev;
    // 64 KiB is 128 sectors, 0 to 127. Two sectors starting at 127 would need sector 128, so the
    // request is one sector too long.
    r->sector = 127;
    ASSERT_EQ(blockreq_add_page(r, p, 1024, 0), 1024u);
    block_sync_wait w{1, 0};
    r->completion = block_sync_wait_done;
    r->private_data = &w;
    // The error arrives through the completion like a disk error would; only the unchanged
    // dispatch count proves that the driver was not reached.
    u64 before = dev->queue->requests_dispatched;
    submit_block_io(0, r);
    EXPECT_EQ(block_sync_wait_for(&w), -eio);
    EXPECT_EQ(dev->queue->requests_dispatched, before);
    // block_sync_wait_done leaves the request to its submitter, so it is put here, after the wait.
    blockreq_put(r);
    page_ref_drop(p);
}

TEST_F(buffer_test, flush_fua_and_discard_are_ordered_in_the_write_log) {
    open_image(1 << 20, true);
    block_buffer* b = buffer_get(dev, 2, 1024);
    bb_set(b, bb_up_to_date);
    buffer_mark_dirty(b);
    EXPECT_EQ(buffer_sync_dirty_with_mode(b, blk_mode_write | blk_mode_flush | blk_mode_fua), 0);
    EXPECT_EQ(block_flush_cache(dev, alloc_kernel, nullptr), 0);
    EXPECT_EQ(block_discard(dev, 100, 8, alloc_kernel), 0);
    using e = file_block_log_entry;
    // Three calls make five entries: the first write gives flush, write, flush, then come one
    // flush and one discard.
    ASSERT_EQ(disk->log.size(), 5u);
    EXPECT_EQ(disk->log[0].kind, e::flush);   // before the data
    EXPECT_EQ(disk->log[1].kind, e::write);
    // Block 2 starts at byte 2048, which is sector 4.
    EXPECT_EQ(disk->log[1].sector, 4u);
    EXPECT_EQ(disk->log[2].kind, e::flush);   // forced unit access
    EXPECT_EQ(disk->log[3].kind, e::flush);
    EXPECT_EQ(disk->log[4].kind, e::discard);
    disk->queue.features &= ~blk_queue_discard;
    EXPECT_EQ(block_discard(dev, 100, 8, alloc_kernel), -eopnotsupp);
    disk->queue.features &= ~blk_queue_write_cache;
    EXPECT_EQ(block_flush_cache(dev, alloc_kernel, nullptr), -eopnotsupp);
    buffer_release(b);
}

TEST_F(buffer_test, plugged_requests_complete_in_submission_order) {
    open_image(1 << 20, true);
    // The completion is a plain function pointer and cannot capture a local, so the list is static
    // and is cleared for each run.
    static std::vector<u64> order;
    order.clear();
    page_record* p = pages_alloc(alloc_kernel, 0);
    io_plug plug;
    io_plug_start(&plug);
    // The sectors are neither sorted nor adjacent, so reordering or joining the requests would
    // change the recorded order.
    for (u64 s : {40, 8, 24}) {
        block_request* r = blockreq_alloc(alloc_kernel, 1);
        r->device = dev;
        r->sector = s;
        blockreq_add_page(r, p, 512, 0);
        r->completion = [](block_request* rq, int err) {
            EXPECT_EQ(err, 0);
            EXPECT_TRUE(in_hardirq());
            order.push_back(rq->sector);
            // This drops the submitter's only reference, so the sector is read first and the
            // submitting loop must not touch r once it is submitted.
            blockreq_put(rq);
        };
        submit_block_io(0, r);
    }
    EXPECT_EQ(dev->queue->requests_dispatched, 0u);  // held by the plug
    io_plug_finish(&plug);
    block_completions_run();
    EXPECT_EQ(order, (std::vector<u64>{40, 8, 24}));
    page_ref_drop(p);
}

TEST_F(buffer_test, plug_is_the_tasks_and_goes_out_when_it_sleeps) {
    open_image(1 << 20, true);
    static std::vector<u64> order;
    order.clear();
    page_record* p = pages_alloc(alloc_kernel, 0);
    auto submit_at = [&](u64 s) {
        block_request* r = blockreq_alloc(alloc_kernel, 1);
        r->device = dev;
        r->sector = s;
        blockreq_add_page(r, p, 512, 0);
        r->completion = [](block_request* rq, int) {
            order.push_back(rq->sector);
            blockreq_put(rq);
        };
        submit_block_io(0, r);
    };
    // Plugs belong to the running task, so the test switches tasks by changing this pointer and
    // must put the old one back at the end.
    task_record* saved = this_cpu(running_task);
    static task_record sleeper, other;
    sleeper = {};
    other = {};
    this_cpu(running_task) = &sleeper;
    io_plug outer, inner;
    io_plug_start(&outer);
    submit_at(8);
    io_plug_start(&inner);
    submit_at(16);
    // The sleeper is off the CPU; what runs there now is not plugged.
    this_cpu(running_task) = &other;
    // Sector 24 goes straight out although two plugs are open, because they are the sleeper's and
    // not this task's.
    submit_at(24);
    block_completions_run();
    EXPECT_EQ(order, (std::vector<u64>{24}));
    // Going to sleep sends what its plugs hold, oldest first; the plugs stay for later.
    io_plug_task_sleeps(&sleeper);
    block_completions_run();
    EXPECT_EQ(order, (std::vector<u64>{24, 8, 16}));
    this_cpu(running_task) = &sleeper;
    submit_at(32);
    block_completions_run();
    // Sector 32 was held, not sent: the plugs still work after the sleep emptied them.
    EXPECT_EQ(order.size(), 3u);
    io_plug_finish(&inner);
    io_plug_finish(&outer);
    block_completions_run();
    EXPECT_EQ(order, (std::vector<u64>{24, 8, 16, 32}));
    EXPECT_EQ(sleeper.block_plug, nullptr);
    this_cpu(running_task) = saved;
    page_ref_drop(p);
}

// With every page taken a lookup of an uncached block gives up (null, the callers' I/O error)
// instead of waiting in the kernel for memory nothing will free; cached blocks are still found.
TEST_F(buffer_test, a_lookup_fails_while_no_page_can_be_had) {
    open_image(1 << 20, true);
    ASSERT_EQ(block_device_set_block_size(dev, 1024), 0);
    block_buffer* cached = buffer_get(dev, 3, 1024);
    ASSERT_NE(cached, nullptr);
    std::vector<page_record*> taken;
    // Each set of flags is used until it yields nothing, because different flags may reach
    // different zones or reserves.
    for (allocation_flags f : {allocation_flags(alloc_kernel_high | alloc_movable), alloc_kernel, alloc_atomic,
                               allocation_flags(alloc_atomic | alloc_dma)})
        while (page_record* p = pages_alloc(f | alloc_no_warn | alloc_no_retry, 0))
            taken.push_back(p);
    ASSERT_FALSE(taken.empty());
    // Block 100 is in page 25, which is not cached and needs a new page. Block 3 is in page 0,
    // which the held buffer keeps in place.
    EXPECT_EQ(buffer_get(dev, 100, 1024), nullptr);
    block_buffer* again = buffer_get(dev, 3, 1024);
    EXPECT_EQ(again, cached);
    if (again)
        buffer_release(again);
    for (page_record* p : taken)
        pages_free_block(p, 0);
    block_buffer* b = buffer_get(dev, 100, 1024);
    EXPECT_NE(b, nullptr);
    if (b)
        buffer_release(b);
    buffer_release(cached);
}

// Releasing a device page asks the file system mounted on the device first (it may still need
// the buffers); without one the buffers simply go when nothing uses them.
int release_asks;
// Returning 0 refuses the release. The counter lets the test tell a refusal by the file system
// from one made without asking it.
int refuse_release(superblock_record*, void*, u32) {
    ++release_asks;
    return 0;
}
TEST_F(buffer_test, releasing_a_device_page_asks_the_mounted_file_system) {
    open_image(1 << 20, true);
    ASSERT_EQ(block_device_set_block_size(dev, 1024), 0);
    block_buffer* b = buffer_get(dev, 3, 1024);
    ASSERT_NE(b, nullptr);
    page_record* page = b->page;
    // The test's own reference keeps the page record valid after its buffer is released and later
    // detached.
    page_ref_get(page);
    buffer_release(b);
    // The lookup cache may still hold a reference to the buffer, which would keep the page busy
    // whatever the file system answered.
    buffer_lookup_caches_invalidate();
    static const superblock_ops ops = {.release_block_page = refuse_release};
    superblock_record sb{};
    sb.ops = &ops;
    sb.count = 1;  // the mount's
    rw_sem_init(&sb.umount_sem);
    dev->mounted_superblock = &sb;
    release_asks = 0;
    page_lock(page);
    EXPECT_EQ(page_release_private(page, 0), 0);
    EXPECT_EQ(release_asks, 1);
    EXPECT_TRUE(page_has_buffers(page));
    // While an unmount (or remount) holds the superblock, the page stays and nobody waits.
    rw_sem_write(&sb.umount_sem);
    EXPECT_EQ(page_release_private(page, 0), 0);
    EXPECT_EQ(release_asks, 1);
    EXPECT_TRUE(page_has_buffers(page));
    rw_sem_release_write(&sb.umount_sem);
    // Any reference taken on the superblock in order to ask it has been given back.
    EXPECT_EQ(sb.count, 1);
    dev->mounted_superblock = nullptr;
    EXPECT_EQ(page_release_private(page, 0), 1);
    EXPECT_FALSE(page_has_buffers(page));
    EXPECT_EQ(release_asks, 1);
    page_unlock_and_wake(page);
    page_ref_drop(page);
}

// Neighbouring buffers written under a plug go to the disk in one write of up to 64 of them
// (their request takes each next one), yet each buffer's I/O ends on its own, once, with the
// request's result: a waiter on one buffer (an ordered commit on its data) sees just that one.
// 1 KB buffers, so the ends find buffers inside a page as well as at its start.
struct buffer_end_record {
    std::vector<std::pair<u64, int>> seen;  // (block, result) in end order
};
// A buffer completion gets only the buffer and the result, so the running test publishes its
// record through this pointer.
buffer_end_record* buffer_ends;

void buffer_end_record_done(block_buffer* b, int ok) {
    EXPECT_TRUE(bb_test(b, bb_locked));
    // The result is recorded before the unlock, because unlocking lets a waiter go on.
    buffer_ends->seen.push_back({b->block_number, ok});
    buffer_unlock(b);
}

TEST_F(buffer_test, neighbours_under_a_plug_share_a_write_and_end_one_by_one) {
    open_image(1 << 20, true);
    buffer_end_record ends;
    buffer_ends = &ends;
    struct run_case {
        const char* name;
        std::vector<u64> blocks;
        bool fail;
        std::vector<std::pair<u64, u32>> writes;  // (sector, sectors) in the write log
    };
    std::vector<u64> seventy;
    for (u64 b = 100; b < 170; ++b)
        seventy.push_back(b);
    // Each block is two sectors. Blocks 4 to 11 become 16 sectors at 8. Of the seventy, 100 to 163
    // fill one write of 128 sectors at 200, and the six from 164 make 12 sectors at 328. The
    // failing case expects an empty log, so a failed write is not logged.
    const run_case cases[] = {
        {"two pages and a gap", {4, 5, 6, 7, 8, 9, 10, 11, 20}, false, {{8, 16}, {40, 2}}},
        {"starting inside a page", {6, 7, 8, 30, 31}, false, {{12, 6}, {60, 4}}},
        {"out of order: no join backwards", {9, 8}, false, {{18, 2}, {16, 2}}},
        {"past one request's room", seventy, false, {{200, 128}, {328, 12}}},
        {"a failed write fails each buffer", {4, 5, 6, 7, 8}, true, {}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        ends.seen.clear();
        disk->log.clear();
        disk->fault = c.fail ? file_block_device::fail : file_block_device::none;
        disk->writes_ok = 0;
        std::vector<block_buffer*> bufs;
        for (u64 n : c.blocks) {
            block_buffer* b = buffer_get(dev, n, 1024);
            ASSERT_NE(b, nullptr);
            std::memset(buffer_address(b), int(n & 0xff), 1024);
            bb_set(b, bb_up_to_date);
            // The buffer is locked and its completion set before it is submitted; the completion
            // checks that lock and releases it.
            buffer_lock(b);
            b->completion = buffer_end_record_done;
            bufs.push_back(b);
        }
        u64 before = dev->queue->requests_dispatched;
        io_plug plug;
        io_plug_start(&plug);
        for (block_buffer* b : bufs)
            EXPECT_EQ(buffer_submit(blk_mode_write, b), 0);
        EXPECT_EQ(dev->queue->requests_dispatched, before);  // held
        io_plug_finish(&plug);
        block_completions_run();
        std::vector<std::pair<u64, int>> want;
        for (u64 n : c.blocks)
            want.push_back({n, c.fail ? 0 : 1});
        // Comparing the whole list catches an end that is missing, doubled or out of order, even
        // where several buffers shared a request.
        EXPECT_EQ(ends.seen, want);
        std::vector<std::pair<u64, u32>> writes;
        for (const file_block_log_entry& e : disk->log)
            writes.push_back({e.sector, e.sectors});
        EXPECT_EQ(writes, c.writes);
        for (block_buffer* b : bufs) {
            EXPECT_FALSE(bb_test(b, bb_locked));
            if (!c.fail) {
                // The image file is read directly, bypassing the cache. Every block was filled
                // with its own number, so blocks swapped inside a joined write would be noticed.
                EXPECT_EQ(image_file_bytes(image, b->block_number * 1024, 1024),
                          std::vector<u8>(1024, u8(b->block_number & 0xff)))
                    << "block " << b->block_number;
            }
            buffer_release(b);
        }
    }
    disk->fault = file_block_device::none;
}

}  // namespace
}  // namespace kern
