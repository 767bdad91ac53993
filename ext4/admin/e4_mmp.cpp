// Multi-mount protection. Every read of the block goes to the device (another node writes it,
// not this cache); every write is flushed with forced unit access, so the other node's read
// sees it. A clean block is watched as long as a live one before it is claimed: two nodes
// claiming it at once then see each other's sequence.
#include "ext4/admin/e4_mmp.h"

#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/host_identity.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "ext4/mount/e4_error.h"
#include "ext4/mount/e4_fs.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

u64 kernel_ticks() { return tick_count_read(); }
u32 kernel_wall() {
    s32 s = wall_seconds();
    return s > 0 ? u32(s) : 0;
}
// The thread may end on its own: it is held from before its wake until after its halt.
task_record* kernel_spawn(int (*fn)(void*), void* data, const char* name) {
    task_record* t = system_thread_spawn(fn, data, -1, "mmpw-%.10s", name);
    if (t && !is_err(t)) {
        task_record_get(t);
        task_wake(t);
    }
    return t;
}
int kernel_halt(task_record* t) {
    int r = system_thread_halt(t);
    task_record_put(t);
    return r;
}
bool kernel_stop_requested() { return system_thread_stop_requested(); }

struct mmp_thread_data {
    block_buffer* buffer;
    superblock_record* sb;
};

e4_mmp_env& env() { return *e4_mmp_current_env; }

const char* device_text(superblock_record* sb) { return sb->id[0] ? sb->id : "?"; }

e4_mmp_block* mmp_of(block_buffer* b) { return static_cast<e4_mmp_block*>(buffer_address(b)); }

// A warning with the block's last writer.
void e4_mmp_message(superblock_record* sb, const e4_mmp_block* mmp, const char* where, u32 line, const char* msg) {
    e4_fs_warning(sb, where, line, "%s", msg);
    char node[65], dev[33];
    memcpy(node, mmp->node_name, 64);
    node[64] = 0;
    memcpy(dev, mmp->device_name, 32);
    dev[32] = 0;
    e4_fs_warning(sb, where, line, "protection block last written at %llu by node %s, device %s",
                  static_cast<unsigned long long>(mmp->time), node, dev);
}

void node_name_copy(char out[64]) {
    memset(out, 0, 64);
    rw_sem_read(&host_identity_rwsem);
    strncpy(out, initial_host_identity.name.node_name, 64);
    rw_sem_release_read(&host_identity_rwsem);
}

// Sleeps `seconds` interruptibly: false when woken early.
bool wait_seconds(u32 seconds) {
    long left = env().sleep(long(seconds) * 100);
    return left <= 0;
}

}  // namespace

e4_mmp_env e4_mmp_kernel_env = {
    .ticks = kernel_ticks,
    .wall_seconds = kernel_wall,
    .random = random_u32,
    .sleep = sleep_timeout_interruptible,
    .spawn = kernel_spawn,
    .halt = kernel_halt,
    .stop_requested = kernel_stop_requested,
};
e4_mmp_env* e4_mmp_current_env = &e4_mmp_kernel_env;

int e4_mmp_block_read(superblock_record* sb, block_buffer** buffer, u64 block) {
    e4_fs_info* fs = e4_sb(sb);
    if (*buffer)
        bb_clear(*buffer, bb_up_to_date);  // what the other node wrote, not our copy
    else
        *buffer = buffer_get(fs->device, block, fs->block_size);
    block_buffer* b = *buffer;
    if (b) {
        buffer_lock(b);
        bb_clear(b, bb_up_to_date);
        buffer_read_submit_wait(b);
    }
    if (!b || !bb_test(b, bb_up_to_date)) {
        if (b)
            buffer_release(b);
        *buffer = nullptr;
        e4_fs_warning(sb, "e4_mmp_block_read", __LINE__, "cannot read protection block %llu",
                      static_cast<unsigned long long>(block));
        return -eio;
    }
    return mmp_of(b)->magic == e4_mmp_magic ? 0 : -einval;
}

int e4_mmp_block_write(block_buffer* b) {
    buffer_mark_dirty(b);
    return buffer_sync_dirty_with_mode(b, e4_mmp_write_mode) ? 1 : 0;
}

int e4_mmp_protect(superblock_record* sb, u64 block) {
    e4_fs_info* fs = e4_sb(sb);
    e4_disk_superblock* d = fs->disk;
    block_buffer* b = nullptr;
    u32 interval = d->mmp_interval > e4_mmp_min_interval ? d->mmp_interval : e4_mmp_min_interval;
    u32 wait = 0, seq = 0;
    mmp_thread_data* data = nullptr;
    task_record* t = nullptr;
    if (block < d->first_data_block || block >= e4_blocks_count(fs) || !e4_data_range_valid(fs, block, 1)) {
        e4_fs_warning(sb, "e4_mmp_protect", __LINE__, "protection block %llu lies outside the data area", static_cast<unsigned long long>(block));
        goto refuse;
    }
    if (e4_mmp_block_read(sb, &b, block))
        goto refuse;
    if (mmp_of(b)->check_interval > interval)
        interval = mmp_of(b)->check_interval;  // the holder's interval may only lengthen the watch
    wait = e4_mmp_wait_seconds(interval);
    seq = mmp_of(b)->sequence;
    if (seq == e4_mmp_seq_fsck) {
        e4_mmp_message(sb, mmp_of(b), "e4_mmp_protect", __LINE__, "a checker holds the volume");
        goto refuse;
    }
    if (seq != e4_mmp_seq_clean) {
        if (wait > 20)
            e4_fs_warning(sb, "e4_mmp_protect", __LINE__, "long protection interval: the mount may wait up to %u seconds",
                          wait * 2);
        if (!wait_seconds(wait)) {
            e4_fs_warning(sb, "e4_mmp_protect", __LINE__, "watch of the protection block interrupted: mount refused");
            goto refuse;
        }
        if (e4_mmp_block_read(sb, &b, block))
            goto refuse;
        if (mmp_of(b)->sequence != seq) {
            e4_mmp_message(sb, mmp_of(b), "e4_mmp_protect", __LINE__, "the volume is in use on another node");
            goto refuse;
        }
    }
    do
        seq = env().random();
    while (seq > e4_mmp_seq_max);
    mmp_of(b)->sequence = seq;
    if (e4_mmp_block_write(b))
        goto refuse;
    // Watched as long as a live block would be, also after a clean one: a node claiming it at
    // the same moment shows up here.
    if (!wait_seconds(wait)) {
        e4_fs_warning(sb, "e4_mmp_protect", __LINE__, "watch of the protection block interrupted: mount refused");
        goto refuse;
    }
    if (e4_mmp_block_read(sb, &b, block))
        goto refuse;
    if (mmp_of(b)->sequence != seq) {
        e4_mmp_message(sb, mmp_of(b), "e4_mmp_protect", __LINE__, "the volume is in use on another node");
        goto refuse;
    }
    data = static_cast<mmp_thread_data*>(sized_alloc(sizeof *data, alloc_kernel | alloc_zero));
    if (!data) {
        e4_fs_warning(sb, "e4_mmp_protect", __LINE__, "no memory for the protection writer");
        goto refuse;
    }
    data->buffer = b;
    data->sb = sb;
    t = env().spawn(e4_mmp_thread, data, device_text(sb));
    if (!t || is_err(t)) {
        object_free(data);
        e4_fs_warning(sb, "e4_mmp_protect", __LINE__, "cannot start the protection writer for %s", device_text(sb));
        goto refuse;
    }
    fs->mmp_thread = t;
    fs->mmp_writer = data;
    return 0;
refuse:
    if (b)
        buffer_release(b);
    return 1;
}

void e4_mmp_stop(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    task_record* t = fs->mmp_thread;
    if (!t)
        return;
    auto* data = static_cast<mmp_thread_data*>(fs->mmp_writer);
    fs->mmp_thread = nullptr;
    fs->mmp_writer = nullptr;
    // A writer halted before it first ran never runs (the writer itself gives no -4): its end
    // is done here, or an unmount right after the mount would leave the block saying a node
    // holds the volume, and its block and record would never be given back.
    if (env().halt(t) != -eintr || !data)
        return;
    block_buffer* b = data->buffer;
    e4_mmp_block* mmp = mmp_of(b);
    mmp->sequence = e4_mmp_seq_clean;
    mmp->time = env().wall_seconds();
    if (int err = e4_mmp_block_write(b))
        e4_fs_error(sb, "e4_mmp_stop", __LINE__, "cannot write the protection block (%d)", err);
    object_free(data);
    buffer_release(b);
}

int e4_mmp_thread(void* arg) {
    auto* data = static_cast<mmp_thread_data*>(arg);
    superblock_record* sb = data->sb;
    e4_fs_info* fs = e4_sb(sb);
    block_buffer* b = data->buffer;
    e4_mmp_block* mmp = mmp_of(b);
    u64 block = b->block_number;
    u32 update = fs->disk->mmp_interval;
    u32 check = 2 * update > e4_mmp_min_interval ? 2 * update : e4_mmp_min_interval;
    mmp->time = env().wall_seconds();
    mmp->check_interval = u16(check);
    memset(mmp->device_name, 0, sizeof mmp->device_name);
    strncpy(mmp->device_name, device_text(sb), sizeof mmp->device_name);
    char node[64];
    node_name_copy(node);
    memcpy(mmp->node_name, node, 64);
    u32 seq = 0, failures = 0;
    int result = 0;
    while (!env().stop_requested()) {
        seq = e4_mmp_seq_next(seq);
        mmp->sequence = seq;
        mmp->time = env().wall_seconds();
        u64 written = env().ticks();
        result = e4_mmp_block_write(b);
        if (result) {
            if (failures++ % 60 == 0)
                e4_fs_error(sb, "e4_mmp_thread", __LINE__, "cannot write the protection block");
        }
        // An interval of 0 would rewrite the block without pause: a second at least.
        u64 period = u64(update ? update : 1) * 100;
        u64 passed = env().ticks() - written;
        if (passed < period)
            env().sleep(long(period - passed));
        // Looked at after the sleep: a remount that is turning the volume writable clears
        // read-only only after it started this thread.
        if (!(fs->disk->incompat_features & ext_incompat_mmp)) {
            e4_fs_warning(sb, "e4_mmp_thread", __LINE__, "protection writer ends: the volume no longer asks for it");
            break;
        }
        if (sb->flags & sb_read_only) {
            e4_fs_warning(sb, "e4_mmp_thread", __LINE__, "protection writer ends: the volume is read-only");
            break;
        }
        passed = env().ticks() - written;
        // Long enough asleep that another node may have taken over: look.
        if (passed > u64(check) * 100) {
            block_buffer* other = nullptr;
            int err = e4_mmp_block_read(sb, &other, block);
            if (err) {
                e4_fs_error(sb, "e4_mmp_thread", __LINE__, "cannot read the protection block back (%d)", err);
                if (other)
                    buffer_release(other);
                result = err;
                break;
            }
            // The read may land in our own buffer (one cached buffer per block): compare
            // with what we wrote, kept aside.
            e4_mmp_block* seen = mmp_of(other);
            if (seen->sequence != seq || memcmp(seen->node_name, node, 64)) {
                e4_mmp_message(sb, seen, "e4_mmp_thread", __LINE__, "another node wrote the protection block: the volume is mounted twice");
                e4_fs_error(sb, "e4_mmp_thread", __LINE__, "protection lost");
                buffer_release(other);
                result = -ebusy;
                break;
            }
            buffer_release(other);
        }
        u64 next = 2 * passed / 100;
        check = u32(next > e4_mmp_max_interval ? e4_mmp_max_interval : next);
        if (check < e4_mmp_min_interval)
            check = e4_mmp_min_interval;
        mmp->check_interval = u16(check);
    }
    if (env().stop_requested() || !result) {
        // Unmount (or the writer's own end): the block says no node holds the volume.
        mmp->sequence = e4_mmp_seq_clean;
        mmp->time = env().wall_seconds();
        result = e4_mmp_block_write(b);
    }
    object_free(data);
    buffer_release(b);
    return result;
}

}  // namespace kern
