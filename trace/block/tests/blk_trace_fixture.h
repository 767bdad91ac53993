#pragma once
// Host fixture for block-I/O tracing: a running root task, the debug file system mounted, an
// image file behind a file block device, one online CPU, and helpers that submit a read and
// take the records of CPU 0's channel buffer apart.
#include "trace/events/event_framework.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/pages/page_alloc.h"
#include "pseudofs/debug_fs.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "services/data_channel.h"
#include "trace/block/blk_trace.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "vfs/block/device_number.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {

struct parsed_record {
    blk_trace_record head;
    std::vector<u8> payload;
};

class blk_trace_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    std::string dir, image;
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    u32 number = 0;
    u32 saved_online = 0;
    static inline u32 next_minor = 40;

    void SetUp() override {
        vfs_test::SetUp();
        saved_online = cpu_online_word;
        cpu_online_word = 1;
        wheel_base_init(0);
        debug_fs_forget();
        blk_trace_forget();
        list_init(&debug_fs_type.superblocks);
        if (!fstype_find("debugfs")) {
            ASSERT_EQ(fstype_register(&debug_fs_type), 0);
        }
        mnt = fstype_mount_into(&debug_fs_type, 0, "none", nullptr);
        ASSERT_FALSE(is_err(mnt));
        current_thread()->user_address_limit = u32(uptr(user_bad) - 1);
        char tmpl[] = "/tmp/block_traceXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = dir + "/disk.img";
        number = device_number_of(7, next_minor++);
        disk = file_block_device_open(image, number, 1 << 20, true);
        ASSERT_NE(disk, nullptr);
        dev = block_device_get_by_number(number);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        if (dev && dev->queue) blk_trace_shutdown(dev->queue);
        block_completions_run();
        if (dev) block_device_evict(dev);
        file_block_device_close(disk);
        rcu_callbacks_run();
        if (mnt) mount_release(mnt);
        // Mounting the debug file system installed the built-in events on this node.
        trace_events_forget();
        debug_fs_forget();
        blk_trace_forget();
        (void)std::system(("rm -rf " + dir).c_str());
        wheel_base_init(0);
        cpu_online_word = saved_online;
        vfs_test::TearDown();
        // The fake tasks go with the fixture: later suites of this program walk the task list.
        list_init(&all_tasks);
    }

    // The set-up request at user address `at` of the good area.
    blk_trace_setup_request* user_request(u32 at = 0) { return reinterpret_cast<blk_trace_setup_request*>(user_good + at); }
    long control(u32 code, const void* arg = nullptr) { return blk_trace_control(dev, code, uptr(arg)); }
    long setup(u32 size = 4096, u32 count = 4, u16 mask = 0) {
        blk_trace_setup_request* r = user_request();
        memset(r, 0, sizeof *r);
        r->subbuf_size = size;
        r->subbuf_count = count;
        r->category_mask = mask;
        return control(blk_trace_cmd_setup, r);
    }

    // Reads `bytes` at `sector` through the block layer and waits.
    int read_sectors(u64 sector, u32 bytes, u32 mode = 0) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        block_request* r = blockreq_alloc(alloc_kernel, 1);
        r->device = dev;
        r->sector = sector;
        EXPECT_EQ(blockreq_add_page(r, p, bytes, 0), bytes);
        block_sync_wait w{1, 0};
        r->completion = block_sync_wait_done;
        r->private_data = &w;
        submit_block_io(mode, r);
        int err = block_sync_wait_for(&w);
        blockreq_put(r);
        page_ref_drop(p);
        return err;
    }

    blk_trace_state* state() { return dev->queue->trace_state; }

    // Every record of CPU 0's current sub-buffer.
    std::vector<parsed_record> records() {
        std::vector<parsed_record> out;
        data_channel_buffer* buf = state()->channel->buffers[0];
        const u8* p = static_cast<const u8*>(buf->data);
        for (u32 at = 0; at + sizeof(blk_trace_record) <= buf->offset;) {
            parsed_record r;
            memcpy(&r.head, p + at, sizeof r.head);
            r.payload.assign(p + at + sizeof r.head, p + at + sizeof r.head + r.head.payload_length);
            at += sizeof r.head + r.head.payload_length;
            out.push_back(r);
        }
        return out;
    }
    direntry* lookup(direntry* parent, const char* name) {
        mutex_acquire(&parent->inode->mutex);
        direntry* d = lookup_single_name(name, parent, int(strlen(name)));
        mutex_release(&parent->inode->mutex);
        if (is_err_or_null(d)) return nullptr;
        bool there = d->inode != nullptr;
        direntry_put(d);
        return there ? d : nullptr;
    }
};

}  // namespace kern
