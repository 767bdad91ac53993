// Lazy inode-table zeroing: one thread shared by every mounted volume walks the requests and
// zeroes one group's unused inode-table blocks per request and pass, pausing each volume
// for (its last zeroing's time x its multiplier) so the zeroing takes a small share of the
// device. A crash before a group's zeroed flag is set only means the work is done again.
#include "base/assertion.h"
#include "base/lib/list.h"
#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/block/block_layer.h"
#include "core/kernel/system_thread.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_vol_report.h"
#include "irq_time/time/tick.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"

namespace kern {

// Registration queues a volume's request on a shared list and starts the worker thread if none is
// running. The thread passes over the list, giving each due request a turn that zeroes one group
// under a journal handle. A request leaves the list when its groups are done, on a failure, or at
// unregistration, and a thread that finds the list empty frees the shared state and exits. Where
// both mutexes are held, registration_mutex is taken before list_mutex.
struct e4_lazyinit_request {
    superblock_record* sb;
    e4_fs_info* fs;
    u32 next_group;
    list_node link;
    u32 next_run;  // ticks
    u32 timeout;   // ticks; 0 until measured
};

namespace {

constexpr u32 li_quit_when_empty = 0x1;
constexpr u32 li_thread_running = 0x2;

struct e4_lazyinit_state {
    u32 state;
    list_node requests;
    // Guards the list and is held for a whole pass, device writes included, so a request cannot be
    // freed during its turn.
    sleeping_mutex list_mutex;
};

sleeping_mutex registration_mutex = SLEEPING_MUTEX_INIT(registration_mutex);
// Whenever registration_mutex is free, a non-null value means the thread is running: a
// registration that ends without a thread frees the state and nulls this again.
e4_lazyinit_state* li_state;

u32 now_ticks() { return u32(tick_count_read()); }
// The signed difference survives counter wrap: with when = 0xFFFFFFF0 and now = 0x10 it is 32, so
// the time is reached. Holds while the two are less than 2^31 ticks apart.
bool tick_reached(u32 now, u32 when) { return s32(now - when) >= 0; }

// Zeroes [first, first + count) through the device's buffers and writes them.
int zero_blocks(e4_fs_info* fs, u64 first, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        block_buffer* b = buffer_get(fs->device, first + i, fs->block_size);
        if (!b)
            return -enomem;
        buffer_lock(b);
        memset(buffer_address(b), 0, fs->block_size);
        // The whole block was just overwritten, so its contents are valid without reading the old
        // ones from the device.
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        buffer_mark_dirty(b);
        // Written out here, outside the journal, so a write error is known before the caller sets
        // the group's flag.
        int err = buffer_sync_dirty(b);
        buffer_release(b);
        if (err)
            return err;
    }
    return 0;
}

// The caller holds list_mutex. Null is accepted because unregistering passes fs->lazyinit, which
// is null for a volume with no request.
void request_remove(e4_lazyinit_request* r) {
    if (!r)
        return;
    list_del(&r->link);
    r->fs->lazyinit = nullptr;
    object_free(r);
}

// One request's turn: 0 to keep it, 1 when done or failed.
int request_run(e4_lazyinit_request* r) {
    e4_fs_info* fs = r->fs;
    u32 g = r->next_group;
    // Groups already flagged are skipped without using up the turn.
    for (; g < fs->groups; ++g) {
        e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
        if (!d)
            return 1;
        if (!(d->flags & ext_bg_inode_zeroed))
            break;
    }
    if (g >= fs->groups)
        return 1;
    u32 start = now_ticks();
    // The barrier is requested only while the timeout is unmeasured, so the measured time includes
    // the cache flush.
    int err = e4_inode_table_zero(r->sb, g, r->timeout == 0);
    if (r->timeout == 0) {
        // For example, 3 ticks with a multiplier of 10 give a pause of 30. A zeroing shorter than
        // one tick gives 0, so the next turn measures again.
        r->timeout = (now_ticks() - start) * fs->lazyinit_multiplier;
    }
    r->next_run = now_ticks() + r->timeout;
    r->next_group = g + 1;
    return err ? 1 : 0;
}

void table_init_thread(void*) {
    for (;;) {
        u32 next_wakeup = 0x3FFFFFFE;
        bool found = false;
        mutex_acquire(&li_state->list_mutex);
        if (list_empty(&li_state->requests)) {
            mutex_release(&li_state->list_mutex);
        } else {
            for (list_node* l = li_state->requests.next; l != &li_state->requests;) {
                // Read before the turn, because request_remove frees the node.
                list_node* next = l->next;
                e4_lazyinit_request* r = container_of(l, e4_lazyinit_request, link);
                if (tick_reached(now_ticks(), r->next_run) && request_run(r)) {
                    request_remove(r);
                } else {
                    u32 wait = r->next_run - now_ticks();
                    // The clock may have moved past next_run since the test above: 100 - 103 wraps
                    // to a huge unsigned wait, which would become a very long sleep, so it counts
                    // as due now.
                    if (s32(wait) < 0)
                        wait = 0;
                    if (!found || wait < next_wakeup)
                        next_wakeup = wait;
                    found = true;
                }
                l = next;
            }
            mutex_release(&li_state->list_mutex);
            // Either no request is left, and the next pass reaches the exit check, or one is
            // already due; neither case should sleep.
            if (!found || next_wakeup == 0) {
                voluntary_resched();
                continue;
            }
            sleep_timeout_interruptible(long(next_wakeup));
            if (!system_thread_stop_requested())
                continue;
            e4_lazyinit_list_clear();
        }
        // The exit check: a volume may have registered meanwhile.
        mutex_acquire(&registration_mutex);
        mutex_acquire(&li_state->list_mutex);
        if (!list_empty(&li_state->requests)) {
            mutex_release(&li_state->list_mutex);
            mutex_release(&registration_mutex);
            continue;
        }
        mutex_release(&li_state->list_mutex);
        // Freed with registration_mutex still held, so a registering volume either queued its
        // request before the check above or finds null and builds new state. list_mutex is
        // released first because it lives inside this object.
        object_free(li_state);
        li_state = nullptr;
        mutex_release(&registration_mutex);
        return;
    }
}

}  // namespace

int e4_inode_table_zero(superblock_record* sb, u32 group, int barrier) {
    e4_fs_info* fs = e4_sb(sb);
    // A positive result, not an errno; request_run treats it like a failure and drops the request.
    if (sb->flags & sb_read_only)
        return 1;
    block_buffer* db = nullptr;
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, &db);
    if (!d || (d->flags & ext_bg_inode_zeroed))
        return 0;
    // One credit is enough because only the descriptor block is journaled.
    journal2_handle* h = e4_handle_start(sb, 1);
    if (is_err(h))
        return int(ptr_err(h));
    rw_semaphore_record* sem = e4_group_alloc_sem(fs, group);
    KERN_ASSERT(sem);
    // Held from reading the unused count until the flag is set, so other holders of this semaphore
    // cannot start using an inode block that is about to be zeroed.
    rw_sem_write(sem);
    int ret = 0;
    u32 used_blocks = 0;
    // A group whose inodes are uninitialised keeps used_blocks at 0, so its whole table is zeroed.
    if (!(d->flags & ext_bg_inode_uninit)) {
        u32 unused = e4_gd_itable_unused(fs, d);
        // Checked first because the subtraction below would wrap.
        if (unused > fs->inodes_per_group) {
            e4v_error(fs, "e4_inode_table_zero", __LINE__,
                      "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u", group,
                      -1, unused);
            ret = 1;
        } else {
            // Rounded up so that a partly used block is kept: 8192 inodes with 7999 unused and 16
            // per block give (193 + 15) / 16 = 13 blocks.
            used_blocks = (fs->inodes_per_group - unused + fs->inodes_per_block - 1) / fs->inodes_per_block;
        }
    }
    if (!ret && used_blocks > fs->itable_blocks_per_group) {
        e4v_error(fs, "e4_inode_table_zero", __LINE__,
                  "Something is wrong with group %u: used itable blocks: %u; itable unused count: %u", group, used_blocks,
                  e4_gd_itable_unused(fs, d));
        ret = 1;
    }
    if (!ret) {
        u64 first = e4_gd_inode_table(fs, d) + used_blocks;
        u32 count = fs->itable_blocks_per_group - used_blocks;
        ret = E4_JNL_WRITE_ACCESS(h, db);
        // With count 0 every table block is in use; nothing is written, but the group is still
        // flagged so later passes skip it.
        if (!ret && count)
            ret = zero_blocks(fs, first, count);
        if (!ret && count && barrier)
            block_flush_cache(fs->device, alloc_kernel, nullptr);
        if (!ret) {
            e4_group_lock(fs, group);
            d->flags |= ext_bg_inode_zeroed;
            // The checksum covers the flags, so it is recomputed after the change and under the
            // same lock.
            e4_group_desc_csum_set(fs, group, d);
            e4_group_unlock(fs, group);
            ret = E4_JNL_DIRTY_METADATA(h, nullptr, db);
        }
    }
    rw_sem_release_write(sem);
    int stop = E4_HANDLE_STOP(h);
    // The handle is stopped on failure too; the first error wins over the one from stopping.
    return ret ? ret : stop;
}

int e4_lazyinit_register(superblock_record* sb, u32 first_not_zeroed) {
    e4_fs_info* fs = e4_sb(sb);
    mutex_acquire(&registration_mutex);
    if (fs->lazyinit) {
        fs->lazyinit->timeout = 0;
        mutex_release(&registration_mutex);
        return 0;
    }
    if (first_not_zeroed >= fs->groups || (sb->flags & sb_read_only) || !(fs->mount_options & e4_opt_init_inode_table)) {
        mutex_release(&registration_mutex);
        return 0;
    }
    auto* r = static_cast<e4_lazyinit_request*>(sized_alloc(sizeof(e4_lazyinit_request), alloc_kernel | alloc_zero));
    if (!r) {
        mutex_release(&registration_mutex);
        return -enomem;
    }
    r->sb = sb;
    r->fs = fs;
    r->next_group = first_not_zeroed;
    // A random delay of 0 to 499 ticks spreads out the first turns of volumes mounted together.
    r->next_run = now_ticks() + random_u32() % 500;
    if (!li_state) {
        li_state = static_cast<e4_lazyinit_state*>(sized_alloc(sizeof(e4_lazyinit_state), alloc_kernel | alloc_zero));
        if (!li_state) {
            object_free(r);
            mutex_release(&registration_mutex);
            return -enomem;
        }
        li_state->state = li_quit_when_empty;
        list_init(&li_state->requests);
        mutex_init_named(&li_state->list_mutex, "e4_lazyinit_list", nullptr);
    }
    mutex_acquire(&li_state->list_mutex);
    list_add(&r->link, &li_state->requests);
    fs->lazyinit = r;
    mutex_release(&li_state->list_mutex);
    int err = 0;
    // Without a thread the list holds just this request, as the state was created in this call.
    // Dropping both still returns 0, so the mount is not failed.
    if (!(li_state->state & li_thread_running) && !thread_creator_task) {
        // No kernel threads yet (or ever, under the host tests): the tables stay as they
        // are, which the format allows; the next mount tries again.
        mutex_acquire(&li_state->list_mutex);
        request_remove(r);
        mutex_release(&li_state->list_mutex);
        object_free(li_state);
        li_state = nullptr;
    } else if (!(li_state->state & li_thread_running)) {
        task_record* t = system_thread_run(table_init_thread, nullptr, "ext4lazyinit", -1);
        if (is_err(t)) {
            err = int(ptr_err(t));
            e4v_log(fs, KERN_CRIT, "failed to create the lazy inode-table thread (%d)", err);
            mutex_acquire(&li_state->list_mutex);
            while (!list_empty(&li_state->requests))
                request_remove(container_of(li_state->requests.next, e4_lazyinit_request, link));
            mutex_release(&li_state->list_mutex);
            object_free(li_state);
            li_state = nullptr;
        } else {
            // Set after the thread has started, which is fine because the thread needs
            // registration_mutex, held here, before it can free the state.
            li_state->state |= li_thread_running;
        }
    }
    mutex_release(&registration_mutex);
    return err;
}

void e4_lazyinit_unregister(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    mutex_acquire(&registration_mutex);
    if (li_state) {
        // Waits for a pass in progress to end, so once this returns the thread holds no pointer to
        // the volume.
        mutex_acquire(&li_state->list_mutex);
        request_remove(fs->lazyinit);
        mutex_release(&li_state->list_mutex);
    }
    mutex_release(&registration_mutex);
}

void e4_lazyinit_list_clear() {
    if (!li_state)
        return;
    mutex_acquire(&li_state->list_mutex);
    // Each removal unlinks the head, which is what ends the loop.
    while (!list_empty(&li_state->requests))
        request_remove(container_of(li_state->requests.next, e4_lazyinit_request, link));
    mutex_release(&li_state->list_mutex);
}

}  // namespace kern
