// The volume fuzz targets' device: the image file behind a file block device, and its end
// (kept apart from the targets' file-status use, whose device-number helpers clash with the
// block layer's); and the fake machine each input runs on.
#include "extfs/fuzz/e2_volume_device.h"

#include <sched.h>

#include <cstdio>
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/host/testing/linear_window.h"
#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "memory/host/testing/fake_node.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

#include "base/lib/radix_tree.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {
// Sets up the task, identity and mount state that a fuzz input runs on, and puts an image file
// behind a block device. The world has to be built before a device is opened, and the volume
// unmounted before the device is closed. Open, record and close share this one pointer, so they
// serve a single disk at a time.
block_device_record* volume_dev;

struct world {
    task_record task{};
    thread_record thread{};
};

void wait_pause() { sched_yield(); }
}  // namespace

void ext_fuzz_log_to_stderr(const char* text, size_t len) { fwrite(text, 1, len, stderr); }
void ext_fuzz_log_drop(const char*, size_t) {}

bool ext_fuzz_world_build(fs_type_record* type, const char* name) {
    if (!linear_window_map())
        return false;
    fake_cpus_setup();
    host_set_current_cpu(0);
    fake_node_build(true);
    if (identity_init() != 0)
        return false;
    list_init(&all_tasks);
    // Static because the task list and the running-task pointers still refer to it after the
    // return. Each call wipes it and resets the list heads, rather than unlinking what the
    // previous call left.
    static world w;
    w = world{};
    task_record* t = &w.task;
    t->stack = &w.thread;
    w.thread.owner_task = t;
    w.thread.user_address_limit = 0xbfffffff;
    t->leader_task = t;
    t->static_priority = t->priority = t->normal_priority = 120;
    t->fair.weight = 1024;
    list_init(&t->thread_group_link);
    credentials* c = creds_for_kernel_service(nullptr);
    __atomic_fetch_add(&c->user->process_count, 1, __ATOMIC_RELAXED);
    // Two pointers need two references: the one the credentials came with and the one taken here.
    t->real_credentials = t->active_credentials = creds_get(c);
    t->namespaces = nsset_get(&initial_namespace_set);
    process_id_record* rec = id_record_create(&initial_id_namespace);
    if (!rec)
        return false;
    rwlock_write_acquire_irq(&task_list_lock);
    // One id record serves as task, group and session, which makes the task leader of both.
    task_id_link(t, id_link_task, rec);
    task_id_link(t, id_link_group, rec);
    task_id_link(t, id_link_session, rec);
    list_add_tail(&t->all_tasks_link, &all_tasks);
    rwlock_write_release_irq(&task_list_lock);
    this_cpu(running_task) = t;
    host_current_thread = t->stack;

    anonymous_devices_init();
    mount_tables_init();
    list_init(&superblock_list);
    list_init(&type->superblocks);
    inode_wait_hook = wait_pause;
    // Registration outlives a call, so a later one finds the type by name and only its superblock
    // list starts afresh.
    if (!fstype_find(name) && fstype_register(type) != 0)
        return false;
    return true;
}

file_block_device* e2_volume_device_open(const char* path, u32 minor) {
    u32 number = device_number_of(7, minor);
    file_block_device* disk = file_block_device_open(path, number, 0, false);
    // The lookup goes by number, so the disk must exist first. If it fails, the disk is still
    // returned while the record stays null.
    volume_dev = disk ? block_device_get_by_number(number) : nullptr;
    return disk;
}

block_device_record* e2_volume_device_record() { return volume_dev; }

void e2_volume_device_close(file_block_device* disk) {
    // Pending completions run and cached buffer lookups are dropped before the eviction, since
    // both can still refer to the device's buffers. The disk closes after that, and the RCU
    // callbacks run last to carry out frees the teardown deferred.
    block_completions_run();
    buffer_lookup_caches_invalidate();
    if (volume_dev)
        block_device_evict(volume_dev);
    volume_dev = nullptr;
    file_block_device_close(disk);
    radix_preload_drain();
    rcu_callbacks_run();
}

size_t ext_fuzz_device_bytes(const uint8_t* data, size_t bytes, size_t most) {
    // Below 2048 bytes the superblock at offset 1024 is not whole, so its fields are not read.
    if (bytes < 2 * 1024)
        return bytes;
    uint32_t count, log_size;
    memcpy(&count, data + 1024 + 4, 4);
    memcpy(&log_size, data + 1024 + 24, 4);
    if (log_size > 2)
        return bytes;
    // The 64-bit product cannot overflow, as the shift is at most 12. A count of 300 with log_size
    // 0 claims 307200 bytes: a 102400-byte input gets that size if `most` allows it, a 400000-byte
    // one keeps its own.
    uint64_t claimed = uint64_t(count) << (10 + log_size);
    return claimed > bytes && claimed <= most ? size_t(claimed) : bytes;
}

}  // namespace kern
