// The journal with its commit thread on the real scheduler, over a disk in memory: a
// synchronous close is committed by the thread, a plain one by the commit timer, and the
// journal's end stops the thread and leaves the log empty.
#include "base/block/block_layer.h"
#include "base/image_test.h"
#include "base/journal/journal1.h"
#include "base/journal/log_format.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/journal/journal1_handle.h"
#include "irq_time/time/tick.h"
#include "memory/cache/page_cache.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {
namespace {

constexpr u32 disk_blocks = 1400;
constexpr u32 log_length = 1100;
u8 disk_bytes[disk_blocks * 1024];

void memory_transfer(block_queue*, block_request* r) {
    u64 pos = r->sector * 512;
    bool write = r->mode & blk_mode_write;
    for (u32 i = r->vector_index; i < r->vector_count; ++i) {
        const block_vector* v = &r->vectors[i];
        u8* p = static_cast<u8*>(page_address(v->page)) + v->offset;
        if (pos + v->length <= sizeof disk_bytes) {
            if (write)
                memcpy(disk_bytes + pos, p, v->length);
            else
                memcpy(p, disk_bytes + pos, v->length);
        }
        pos += v->length;
    }
    block_request_finish(r, 0);
}
constexpr block_driver_ops memory_ops = {.transfer = memory_transfer};
block_queue memory_queue;
block_disk memory_disk;

block_device_record* memory_device() {
    static block_device_record* dev;
    if (dev)
        return dev;
    block_queue_init(&memory_queue, &memory_ops, nullptr);
    memory_disk.device_number = device_number_of(240, 9);
    memory_disk.minors = 1;
    memory_disk.capacity = sizeof disk_bytes / 512;
    memory_disk.queue = &memory_queue;
    memcpy(memory_disk.name, "jmem", 5);
    if (block_disk_register(&memory_disk))
        return nullptr;
    dev = block_device_get_by_number(memory_disk.device_number);
    if (dev && block_device_set_block_size(dev, 1024))
        dev = nullptr;
    return dev;
}

u8* disk_block(u32 b) { return disk_bytes + b * 1024; }

bool write_one(journal1_journal* j, block_device_record* dev, u64 block, u8 fill, bool sync) {
    journal1_handle* h = journal1_handle_open(j, 2);
    if (is_err(h))
        return false;
    block_buffer* b = buffer_get(dev, block, 1024);
    buffer_lock(b);
    bb_set(b, bb_up_to_date);
    buffer_unlock(b);
    bool ok = journal1_access_for_write(h, b) == 0;
    memset(buffer_address(b), fill, 1024);
    ok = ok && journal1_meta_mark(h, b) == 0;
    buffer_release(b);
    if (sync)
        h->flags |= j1_handle_sync;
    return journal1_handle_close(h) == 0 && ok;
}

}  // namespace

KERN_IMAGE_TEST(journal_commit_thread_and_timer) {
    block_device_record* dev = memory_device();
    image_expect(dev != nullptr);
    if (!dev)
        return;
    memset(disk_bytes, 0, sizeof disk_bytes);
    u8* sb = disk_block(0);
    log_header_fill(sb, log_superblock_v2, 1);
    be32_store(sb + log_sb_block_size, 1024);
    be32_store(sb + log_sb_length, log_length);
    be32_store(sb + log_sb_first, 1);
    be32_store(sb + log_sb_sequence, 1);
    journal1_journal* j = journal1_open_external(dev, dev, 0, log_length, 1024);
    image_expect(j != nullptr);
    if (!j)
        return;
    image_expect_eq(journal1_replay_and_load(j), 0);
    image_expect(j->commit_task != nullptr);

    // A synchronous close: the thread commits, the close comes back after it.
    image_expect(write_one(j, dev, 1200, 0x5a, true));
    image_expect_eq(j->commit_sequence, 1u);
    image_expect_eq(be32_load(disk_block(1) + log_header_type), u32(log_descriptor_block));
    image_expect_eq(be32_load(disk_block(1) + log_header_size), 1200u);
    image_expect_eq(disk_block(2)[100], 0x5a);
    image_expect(log_header_is(disk_block(3), log_commit_block, 1));

    // A plain close waits for the commit timer (a short period here).
    j->commit_period = 20;
    image_expect(write_one(j, dev, 1201, 0x33, false));
    u64 deadline = tick_count + 600;
    while (j->commit_sequence != 2 && tick_count < deadline)
        sleep_timeout_uninterruptible(5);
    image_expect_eq(j->commit_sequence, 2u);

    // The end: committed blocks home, the log empty, the thread gone.
    image_expect_eq(journal1_destroy(j), 0);
    block_device_sync(dev);
    image_expect_eq(disk_block(1200)[7], 0x5a);
    image_expect_eq(disk_block(1201)[7], 0x33);
    image_expect_eq(be32_load(disk_block(0) + log_sb_start), 0u);
}

}  // namespace kern
