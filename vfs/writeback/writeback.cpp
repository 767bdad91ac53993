// Inode write-back: the lists of each backing device, the selection of expired inodes, the
// writing of one inode, work items and the flusher threads (started by the forker thread).
#include "vfs/writeback/writeback.h"
#include "vfs/writeback/writeback_events.h"

#include "memory/cache/dirty_limits.h"
#include "memory/cache/dirty_throttle.h"

#include "base/assertion.h"
#include "base/init_calls.h"
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/waits/rwsem.h"
#include "sched/waits/wait.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "services/freezer.h"

namespace kern {

// Centiseconds: 500 is 5 s. Zero turns the periodic pass off in writeback_work_run, and an idle
// flusher then sleeps until it is woken, not for an interval.
u32 writeback_interval_cs = 500;
// Centiseconds an inode must have been dirty before the periodic pass takes it: 3000 is 30 s.
// Background and explicit work do not use it.
u32 dirty_expire_cs = 3000;
// Reporting starts at 2: inode_mark_dirty tests for values above 1.
u32 inode_dirty_debug_level = 0;

namespace {

u32 now() { return u32(tick_count_read()); }
// a after b, wrap-safe.
bool tick_after(u32 a, u32 b) { return s32(b - a) < 0; }

// Null until flusher_threads_start has spawned the thread. run_or_queue_and_wait reads null as
// "nobody will take a queued item" and runs the work itself.
task_record* forker_task;

inode_record* inode_of_link(list_node* l) { return list_entry(l, inode_record, writeback_link); }

void list_lock_held(writeback_state* wb) { KERN_ASSERT(spinlock_is_held(&wb->list_lock)); }

void inode_dirty_report(inode_record* inode) {
    log_printf(KERN_INFO "writeback: inode %u of %s dirtied by %s\n", inode->number,
             inode->sb && inode->sb->type ? inode->sb->type->name : "?", current_task() ? current_task()->command_name : "?");
}

// The caller holds d->writeback_lock. The forker and flusher_stop clear flusher_task under that
// lock, so the task woken here cannot be on its way out. Without a flusher the forker is woken,
// finds the device has work and starts one.
void wake_flusher_or_forker_locked(backing_device_record* d) {
    if (d->wb.flusher_task)
        task_wake(d->wb.flusher_task);
    else if (forker_task)
        task_wake(forker_task);
}

}  // namespace

// Inodes without a superblock, and those of the "bdev" type, take the device from their own
// mapping, the rest from their superblock. A null device falls back to the default one, so callers
// need no null test.
backing_device_record* inode_backing_device(inode_record* inode) {
    superblock_record* sb = inode->sb;
    bool block_device_fs = !sb || (sb->type && sb->type->name && !strcmp(sb->type->name, "bdev"));
    backing_device_record* d = block_device_fs ? inode->data.backing_device : sb->backing_device;
    return d ? d : &default_backing_device;
}

// Sets the bits and, on the change from clean to dirty, puts the inode at the head of its device's
// dirty list. Later bits leave its place and dirtied_time alone, so the list stays ordered by the
// time dirt first appeared, which the expiry scan relies on.
void inode_mark_dirty(inode_record* inode, u32 bits) {
    // The default device is the fallback of inode_backing_device, so it must be set up before the
    // first inode is dirtied, however early that is.
    if (kern_unlikely(!default_backing_device.wb.device))
        backing_devices_init();
    superblock_record* sb = inode->sb;
    // Called with no lock held and before the bits are tested, so the file system hears of
    // repeated dirtying too.
    if ((bits & (inode_dirty_sync | inode_dirty_datasync)) && sb && sb->ops && sb->ops->dirty_inode)
        sb->ops->dirty_inode(inode, bits);
    // Orders the caller's changes to the inode before the unlocked look at its state. If the bits
    // are seen still set, the writer has yet to clear them and the early return loses nothing.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if ((__atomic_load_n(&inode->state, __ATOMIC_RELAXED) & bits) == bits)
        return;
    if (inode_dirty_debug_level > 1)
        inode_dirty_report(inode);
    spinlock_acquire(&inode->lock);
    // Tested again under the lock, since another thread may have set the same bits after the
    // unlocked look.
    if ((inode->state & bits) == bits) {
        spinlock_release(&inode->lock);
        return;
    }
    // Taken before the new bits go in: an inode that was already dirty keeps its place on its
    // list.
    u32 was_dirty = inode->state & inode_dirty_all;
    inode->state |= bits;
    // Being written: the writer re-queues it. Unhashed inodes (but for the block layer's
    // device inodes, which belong to no superblock) and freeing ones stay off the lists.
    bool device_inode = !sb && (inode->mode & inode_mode_type_mask) == inode_mode_block_device;
    if ((inode->state & (inode_state_writeback | inode_state_freeing)) || (!inode->hash_back && !device_inode) ||
        (!sb && !device_inode) || was_dirty) {
        spinlock_release(&inode->lock);
        return;
    }
    backing_device_record* d = inode_backing_device(inode);
    bool wakeup = false;
    if (backing_device_writes_back(d)) {
        if (!backing_device_state_test(d, backing_state_registered))
            KERN_WARN_ONCE_IF_FMT(true, "writeback: inode dirtied on unregistered device %s\n", d->name ? d->name : "?");
        // Read before this inode is listed, so it is true for the first dirty inode of an idle
        // device. Later ones find the delayed wake-up already asked for.
        wakeup = !backing_device_has_dirty_io(d);
    } else {
        spinlock_release(&inode->lock);
        return;
    }
    // The inode's lock is dropped before the list lock is taken because the order elsewhere is
    // list lock first, then inode lock. Nesting them here the other way round could deadlock with
    // inode_writeback_one.
    spinlock_release(&inode->lock);
    {
        spinlock_guard g(&d->wb.list_lock);
        // Checked again under the list lock: eviction may have begun meanwhile.
        if (!(__atomic_load_n(&inode->state, __ATOMIC_ACQUIRE) & inode_state_freeing)) {
            inode->dirtied_time = now();
            list_move(&inode->writeback_link, &d->wb.dirty);
        }
    }
    if (wakeup)
        backing_device_wakeup_delayed(d);
}

// Takes the list lock itself, so the caller must not hold it. The link is left initialised, which
// lets list_empty on it tell that the inode is unlisted.
void inode_writeback_list_remove(inode_record* inode) {
    backing_device_record* d = inode_backing_device(inode);
    spinlock_guard g(&d->wb.list_lock);
    list_del_init(&inode->writeback_link);
}

// Moves the inode to the new end of the dirty list without breaking its time order. With the
// newest entry at 110, an inode dirtied at 100 would be out of order and gets the present time;
// one dirtied at 115 keeps its time.
void inode_redirty_tail(inode_record* inode, writeback_state* wb) {
    list_lock_held(wb);
    if (!list_empty(&wb->dirty)) {
        inode_record* newest = inode_of_link(wb->dirty.next);
        if (tick_after(newest->dirtied_time, inode->dirtied_time))
            inode->dirtied_time = now();
    }
    list_move(&inode->writeback_link, &wb->dirty);
}

// Parks an inode that needs another turn soon. Its dirtied_time stays, and it returns to the I/O
// list at the next writeback_queue_expired, so the inodes already waiting there go first.
void inode_requeue_io(inode_record* inode, writeback_state* wb) {
    list_lock_held(wb);
    list_move(&inode->writeback_link, &wb->more_io);
}

namespace {

// The inodes taken for a pass: the pass's oldest time (0 without one) and its age in ms.
void selected_trace(writeback_state* wb, const writeback_work* work, u32 now_ticks, u32 moved) {
    if (kern_likely(__atomic_load_n(&tracepoint_writeback_inodes_selected.enabled, __ATOMIC_RELAXED) == 0)) return;
    u32 oldest = work->oldest_time ? *work->oldest_time : 0;
    // A tick is 10 ms, so an oldest time 3000 ticks back gives an age of 30000. A pass without an
    // age limit shows -1.
    s32 age = work->oldest_time ? s32(now_ticks - oldest) * 10 : -1;   // 100 ticks a second
    tracepoint_fire(tracepoint_writeback_inodes_selected, static_cast<const backing_device_record*>(wb->device),
                    oldest, age, s32(moved), s32(work->reason));
}

}  // namespace

// Refills the I/O list, which is consumed from its tail. Parked inodes are spliced in at its head
// and the newly expired ones behind them, so the order of writing is old I/O entries, parked ones,
// new ones. The count returned leaves the parked ones out.
u32 writeback_queue_expired(writeback_state* wb, writeback_work* work) {
    list_lock_held(wb);
    list_splice_init(&wb->more_io, &wb->io);
    list_node taken = KERN_LIST_HEAD_INIT(taken);
    u32 moved = 0;
    bool several = false;
    superblock_record* first_sb = nullptr;
    u32 t = now();
    while (!list_empty(&wb->dirty)) {
        inode_record* i = inode_of_link(wb->dirty.prev);
        // Without an oldest time, as in writeback_inodes_direct, the whole dirty list is taken
        // whatever its age.
        if (work->oldest_time) {
            u32 oldest = *work->oldest_time;
            // With oldest 700 and now 1000, inodes dirtied at 650 or 700 are taken and one at 701
            // stays. One at 1001 lies in the future, which means the tick count has wrapped, so it
            // is taken as very old.
            bool expired = !tick_after(i->dirtied_time, oldest) || tick_after(i->dirtied_time, t);
            // The tail is the oldest entry, so once one is too young those nearer the head are as
            // well.
            if (!expired)
                break;
        }
        if (!first_sb)
            first_sb = i->sb;
        else if (i->sb != first_sb)
            several = true;
        list_move(&i->writeback_link, &taken);
        ++moved;
    }
    // With one superblock there is nothing to group, and the list is moved in a single splice.
    if (!several) {
        list_splice_init(&taken, &wb->io);
        selected_trace(wb, work, t, moved);
        return moved;
    }
    // Inodes of one superblock end up together, the oldest superblock's at the tail.
    while (!list_empty(&taken)) {
        // Each round takes the superblock of the oldest inode left and sweeps out its inodes: x1,
        // y1, x2, y2 becomes x1, x2, y1, y2. Grouping matters because writeback_inodes_all_sb pins
        // and drops a superblock for each run of its inodes.
        superblock_record* sb = inode_of_link(taken.prev)->sb;
        for (list_node* l = taken.prev; l != &taken;) {
            // Saved first, because list_move relinks l into the I/O list and its prev would then
            // lead there.
            list_node* prev = l->prev;
            if (inode_of_link(l)->sb == sb)
                list_move(l, &wb->io);
            l = prev;
        }
    }
    selected_trace(wb, work, t, moved);
    return moved;
}

namespace {

// Writes one inode; the list lock and the inode's lock held on entry and on return.
int inode_writeback_one(inode_record* inode, writeback_state* wb, writeout_request* request) {
    // Both locks are dropped and retaken inside, so the caller must look at the lists afresh
    // afterwards and must keep the inode alive by other means.
    list_lock_held(wb);
    KERN_ASSERT(spinlock_is_held(&inode->lock));
    // Kept for the trace events, since pages_to_write is counted down as pages go out.
    s32 budget = request->pages_to_write;
    auto* device = static_cast<const backing_device_record*>(wb->device);
    if (inode->state & inode_state_writeback) {
        // A pass that does not wait leaves an inode another thread is writing for a later turn and
        // reports no error.
        if (request->sync_mode == writeout_none) {
            inode_requeue_io(inode, wb);
            tracepoint_fire(tracepoint_writeback_inode_requeued, device, static_cast<const inode_record*>(inode), budget,
                            budget);
            return 0;
        }
        // Sleeping needs both locks dropped. The state is tested again once they are back, because
        // another writer may have claimed the inode in between. The bit number waited on must
        // match the one woken at the end of this function.
        while (inode->state & inode_state_writeback) {
            spinlock_release(&inode->lock);
            spinlock_release(&wb->list_lock);
            io_wait_bit_clear(&inode->state, 7);
            spinlock_acquire(&wb->list_lock);
            spinlock_acquire(&inode->lock);
        }
    }
    // The pages bit is cleared before the write, so a page dirtied meanwhile sets it again and is
    // noticed afterwards. The write-back bit keeps other writers out and tells inode_mark_dirty to
    // leave the listing to this function.
    inode->state = (inode->state & ~inode_dirty_pages) | inode_state_writeback;
    spinlock_release(&inode->lock);
    spinlock_release(&wb->list_lock);

    file_mapping_record* m = inode->mapping;
    int result = 0;
    if (m) {
        result = m->ops && m->ops->write_pages ? m->ops->write_pages(m, request) : mapping_writepages_generic(m, request);
        if (request->sync_mode == writeout_all) {
            // A sync waits for the file's pages but leaves their error to the file's own
            // fsync: taking it here would hand the writer's error to whoever synced.
            if (request->flags & writeout_flag_keep_error) {
                mapping_wait_writeback_keep(m);
            } else {
                int e = mapping_wait_writeback(m);
                if (!result)
                    result = e;
            }
        }
    }
    spinlock_acquire(&inode->lock);
    // The bits for the inode's own fields are collected after the pages are written, since writing
    // data can itself dirty the inode. They are cleared before write_inode, so a change made
    // during that call marks the inode dirty again.
    u32 dirty = inode->state & (inode_dirty_sync | inode_dirty_datasync);
    inode->state &= ~(inode_dirty_sync | inode_dirty_datasync);
    spinlock_release(&inode->lock);
    superblock_record* sb = inode->sb;
    if (dirty && sb && sb->ops->write_inode && !bad_inode_test(inode)) {
        // The second argument asks the file system to wait for the write. Its error is kept only
        // if the data write gave none: the first error is the one returned.
        int e = sb->ops->write_inode(inode, request->sync_mode == writeout_all);
        if (!result)
            result = e;
    }

    spinlock_acquire(&wb->list_lock);
    spinlock_acquire(&inode->lock);
    inode->state &= ~inode_state_writeback;
    // An inode being freed is not put back on a list; whoever frees it takes it off.
    if (!(inode->state & inode_state_freeing)) {
        // Dirtied again while a sync (or a tag-first pass) wrote it: the pass under way, whose
        // oldest time lies before now, does not take it once more.
        if ((inode->state & inode_dirty_all) &&
            (request->sync_mode == writeout_all || (request->flags & writeout_flag_tag_pages)))
            inode->dirtied_time = now();
        // Pages are still dirty although the bit was cleared above, so it is set again. A used-up
        // budget means there was more to write, and the inode is parked for the next refill. With
        // budget left something else held the pages back, and it goes to the dirty list instead of
        // being retried at once.
        if (m && mapping_has_tag(m, page_tag_dirty)) {
            inode->state |= inode_dirty_pages;
            if (request->pages_to_write <= 0)
                inode_requeue_io(inode, wb);
            else
                inode_redirty_tail(inode, wb);
        } else if (inode->state & inode_dirty_all) {
            inode_redirty_tail(inode, wb);
        } else {
            list_del_init(&inode->writeback_link);
        }
    }
    tracepoint_fire(tracepoint_writeback_inode_written, device, static_cast<const inode_record*>(inode), budget,
                    request->pages_to_write);
    // Makes the cleared bit visible before the search for waiters, so a thread about to sleep
    // either sees it clear or is woken.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bit_waiters_wake(&inode->state, 7);
    return result;
}

// The write-out request's flags for a work item's.
u32 writeout_flags_of(u8 work_flags) {
    u32 f = 0;
    if (work_flags & work_periodic)
        f |= writeout_flag_periodic;
    if (work_flags & work_background)
        f |= writeout_flag_background;
    if (work_flags & work_tag_first)
        f |= writeout_flag_tag_pages;
    if (work_flags & work_cyclic)
        f |= writeout_flag_cyclic;
    return f;
}

// Builds a request over the whole file: the range ends at the largest signed 64-bit offset. Only
// the page budget differs between the inodes of one work item.
writeout_request request_of(const writeback_work* work, s32 pages) {
    writeout_request r{};
    r.sync_mode = work->mode;
    r.pages_to_write = pages;
    r.pages_skipped = 0;
    r.range_start = 0;
    r.range_end = 0x7fffffffffffffffll;
    // Work items are never a file's own sync.
    r.flags = writeout_flags_of(work->flags) | writeout_flag_keep_error;
    return r;
}

// True once more than a tenth of a second has passed or the budget is used up. At 100 ticks a
// second a start of 1000 still goes on at 1010 and stops at 1011. The callers ask only after
// something was written, so a slow start cannot end a pass with nothing done.
bool time_to_stop(u32 start, const writeback_work* work) {
    return tick_after(now(), start + ticks_per_second / 10) || work->pages <= 0;
}

// Writes the I/O list's inodes of one superblock (or of the tail's superblock): progress.
long sb_inodes_writeback(superblock_record* sb, writeback_state* wb, writeback_work* work) {
    u32 start = now();
    long wrote = 0;
    // The list lock is held on entry and on return but dropped around each inode, so the tail is
    // read anew every turn.
    while (!list_empty(&wb->io)) {
        inode_record* inode = inode_of_link(wb->io.prev);
        // Work for one superblock returns the others' inodes to the dirty list and carries on.
        // Unrestricted work stops here, so that the caller can pin the next superblock before its
        // inodes are touched.
        if (inode->sb != sb) {
            if (work->sb) {
                inode_redirty_tail(inode, wb);
                continue;
            }
            break;
        }
        spinlock_acquire(&inode->lock);
        // Such an inode must not be written or held now. Moving it off the tail keeps the loop
        // from meeting it again at once.
        if (inode->state & (inode_state_new | inode_state_will_free | inode_state_freeing)) {
            spinlock_release(&inode->lock);
            inode_redirty_tail(inode, wb);
            continue;
        }
        // A device inode lives as long as its block-device record, which takes it off the
        // lists before it goes; other inodes are held while written.
        bool held = inode->sb != nullptr;
        // Taken under the inode's lock, after the test for freeing, so the inode stays while
        // inode_writeback_one has the locks dropped.
        if (held)
            inode_count_raise(inode);
        s32 chunk = 0x7fffffff;
        // A waiting or tag-first pass must cover the whole file in one go, so its chunk has no
        // limit.
        if (work->mode != writeout_all && !(work->flags & work_tag_first)) {
            // One large file does not starve the rest: about half a second of the device's
            // writes, or an eighth of the dirty limit, at least 1024 pages.
            u32 c = wb->device->average_write_bandwidth / 2;
            // For a bandwidth of 20000 pages a second, a dirty limit of 40000 and 3000 pages of
            // work left, c goes from 10000 to 5000 to 3000, and the rounding below makes the chunk
            // 3072.
            if (c > dirty_limit_smoothed_pages / 8)
                c = dirty_limit_smoothed_pages / 8;
            if (s64(work->pages) < s64(c))
                c = work->pages > 0 ? u32(work->pages) : 0;
            // Leaves room for the 1024 added next, so the sum still fits a signed 32-bit number.
            if (c > 0x7fffffff - 1024)
                c = 0x7fffffff - 1024;
            // Gives a multiple of 1024 and at least 1024 even for c of 0. The chunk can exceed
            // what the work item has left, so work->pages may fall below zero; the tests on it use
            // <= 0.
            chunk = s32((c + 1024) & ~1023u);
        }
        writeout_request r = request_of(work, chunk);
        inode_writeback_one(inode, wb, &r);
        s32 written = chunk - r.pages_to_write;
        work->pages -= written;
        wrote += written;
        // An inode that came out clean counts as one more, so writing just an inode's fields is
        // progress too. The result is therefore a measure of progress, not a page count.
        if (!(inode->state & inode_dirty_all))
            ++wrote;
        // Skipped pages could not be written now. The inode goes to the dirty list wherever it was
        // put before, so that this pass does not retry it straight away.
        if (r.pages_skipped)
            inode_redirty_tail(inode, wb);
        spinlock_release(&inode->lock);
        // The list lock goes before inode_put, which may drop the last reference: taking an inode
        // off its list needs this same lock.
        spinlock_release(&wb->list_lock);
        if (held)
            inode_put(inode);
        voluntary_resched();
        spinlock_acquire(&wb->list_lock);
        if (wrote && time_to_stop(start, work))
            break;
    }
    return wrote;
}

long writeback_inodes_all_sb(writeback_state* wb, writeback_work* work) {
    u32 start = now();
    long wrote = 0;
    while (!list_empty(&wb->io)) {
        inode_record* inode = inode_of_link(wb->io.prev);
        superblock_record* sb = inode->sb;
        // Device inodes have no superblock to pin, so their run is written directly.
        if (!sb) {
            wrote += sb_inodes_writeback(nullptr, wb, work);
            if (wrote && time_to_stop(start, work))
                break;
            continue;
        }
        // The superblock is pinned with the list lock dropped, and the pin keeps it from being
        // unmounted while its inodes are written.
        spinlock_release(&wb->list_lock);
        bool pinned = sb_grab_passive(sb);
        spinlock_acquire(&wb->list_lock);
        // The inode is compared by address first, since it may have gone while the lock was off.
        // Found at the tail it is still listed and can be moved, which stops the loop from
        // spinning on a superblock it cannot pin.
        if (!pinned) {
            // The tail may have changed meanwhile; a busy superblock's inode goes back.
            if (!list_empty(&wb->io) && inode_of_link(wb->io.prev) == inode)
                inode_redirty_tail(inode, wb);
            continue;
        }
        wrote += sb_inodes_writeback(sb, wb, work);
        spinlock_release(&wb->list_lock);
        sb_drop(sb);
        spinlock_acquire(&wb->list_lock);
        if (wrote && time_to_stop(start, work))
            break;
    }
    return wrote;
}

}  // namespace

// Writes one inode whether it is listed or not, and leaves it on the list its state then calls
// for. The caller must hold neither lock and must keep the inode alive throughout.
int inode_writeback_single(inode_record* inode, writeout_request* request) {
    backing_device_record* d = inode_backing_device(inode);
    spinlock_acquire(&d->wb.list_lock);
    spinlock_acquire(&inode->lock);
    int r = inode_writeback_one(inode, &d->wb, request);
    spinlock_release(&inode->lock);
    spinlock_release(&d->wb.list_lock);
    return r;
}

// The page budget of zero asks for the inode's fields alone. With wait set, pages already on their
// way are still waited for, and their error is returned because keep_error is not set.
int inode_sync_metadata(inode_record* inode, int wait) {
    writeout_request r{};
    r.sync_mode = wait ? writeout_all : writeout_none;
    r.pages_to_write = 0;
    r.range_end = 0x7fffffffffffffffll;
    return inode_writeback_single(inode, &r);
}

// Writes the inode and its pages on the caller's behalf. A device that does not write back gets a
// budget of zero, leaving the inode's fields. With sync set, an error recorded on the mapping is
// taken and returned.
int inode_write_now(inode_record* inode, int sync) {
    writeout_request r{};
    r.sync_mode = sync ? writeout_all : writeout_none;
    r.pages_to_write = backing_device_writes_back(inode_backing_device(inode)) ? 0x7fffffff : 0;
    r.range_end = 0x7fffffffffffffffll;
    return inode_writeback_single(inode, &r);
}

// Runs one work item in rounds: refill the I/O list when empty, write from it, repeat while there
// is progress. It ends when the budget is used up, when nothing moves, or when periodic or
// background work has to give way. Returns the pages written.
long writeback_run_work(writeback_state* wb, writeback_work* work) {
    u32 start = now();
    // The expiry scan reads this variable through work->oldest_time, so updates in the loop reach
    // it. For explicit work it stays at the start time: inodes dirtied later are not taken, and
    // the work ends even on a busy device. The pointer is cleared before returning because the
    // variable goes away.
    u32 oldest = start;
    work->oldest_time = &oldest;
    s32 pages = work->pages;
    spinlock_acquire(&wb->list_lock);
    for (;;) {
        if (work->pages <= 0)
            break;
        // Periodic and background passes have no set end, so they yield to queued items, which
        // somebody may be waiting for.
        if ((work->flags & (work_periodic | work_background)) && !list_empty(&wb->device->work_list))
            break;
        if ((work->flags & work_background) && !background_threshold_exceeded(wb->device))
            break;
        // Recomputed each round, so inodes that reach the age during a long pass are included. At
        // tick 3100 with the default 30 s, those dirtied at tick 100 or before are taken.
        if (work->flags & work_periodic)
            oldest = now() - centiseconds_to_ticks(dirty_expire_cs);
        else if (work->flags & work_background)
            oldest = now();
        if (list_empty(&wb->io))
            writeback_queue_expired(wb, work);
        long progress = work->sb ? sb_inodes_writeback(work->sb, wb, work) : writeback_inodes_all_sb(wb, work);
        backing_device_bandwidth_update(wb->device, 0, 0, 0, 0, 0, start);
        // Progress includes inodes that only became clean, so another round may find more even if
        // no page was written.
        if (progress)
            continue;
        if (list_empty(&wb->more_io))
            break;
        // What remains is parked, perhaps because another thread is writing it. Waiting for the
        // oldest one lets that write finish before this work ends.
        inode_record* inode = inode_of_link(wb->more_io.prev);
        spinlock_acquire(&inode->lock);
        while (inode->state & inode_state_writeback) {
            spinlock_release(&inode->lock);
            spinlock_release(&wb->list_lock);
            io_wait_bit_clear(&inode->state, 7);
            spinlock_acquire(&wb->list_lock);
            spinlock_acquire(&inode->lock);
        }
        spinlock_release(&inode->lock);
        // Nothing written and nothing under write-back: more rounds would spin.
        break;
    }
    spinlock_release(&wb->list_lock);
    work->oldest_time = nullptr;
    return pages - work->pages;
}

bool background_threshold_exceeded(backing_device_record* d) {
    u32 background, hard;
    dirty_thresholds_global(&background, &hard);
    // Too much dirt in total counts for every device, even one with little of its own.
    if (dirty_pages_reclaimable() > background)
        return true;
    // The device alone over its share of the background limit: its pages are written although
    // the others keep the sum low. A small share is judged on the exact count, which the
    // CPUs' unfolded parts could otherwise hide or make up.
    u32 share = backing_device_dirty_share(d, background);
    // The cheap read may be off by backing_counter_error. With a share of 500 and an error of 64,
    // a reading up to 436 answers no at once and a higher one brings the exact sum. With a share
    // of 50 the bound is 0, so a reading above zero is summed.
    if (backing_device_counter_read(d, backing_reclaimable) <= (share > backing_counter_error ? share - backing_counter_error : 0))
        return false;
    return backing_device_counter_sum(d, backing_reclaimable) > share;
}

u32 dirty_pages_count() {
    // The dirty pages, and one for each dirty inode whose only dirt is its own fields.
    u32 n = dirty_pages_reclaimable();
    spinlock_guard g(&backing_device_list_lock);
    list_for_each_entry(d, &backing_device_list, backing_device_record, list_link) {
        spinlock_guard l(&d->wb.list_lock);
        // Listed inodes with dirty pages are counted as well, so the result errs on the high side.
        // It serves as a page budget.
        n += u32(list_count(&d->wb.dirty) + list_count(&d->wb.io) + list_count(&d->wb.more_io));
    }
    return n;
}

// One pass of a flusher: first the queued items, then the periodic pass if it is due, then
// background writing if the device is over its threshold. With force_wait the queued items are
// turned into waiting writes, as a stopping flusher needs.
long writeback_work_run(writeback_state* wb, int force_wait) {
    backing_device_record* d = wb->device;
    // flusher_busy_test reads this bit. It is changed atomically because other threads set and
    // clear other bits in the same word.
    __atomic_fetch_or(&d->state, 1u << backing_state_writeback_running, __ATOMIC_ACQ_REL);
    long written = 0;
    for (;;) {
        writeback_work* work = nullptr;
        {
            // The lock covers just the unlinking, so new items can be queued while this one is
            // written.
            spinlock_bh_guard g(&d->writeback_lock);
            if (!list_empty(&d->work_list)) {
                work = list_first_entry(&d->work_list, writeback_work, link);
                list_del_init(&work->link);
            }
        }
        if (!work)
            break;
        if (force_wait)
            work->mode = writeout_all;
        written += writeback_run_work(wb, work);
        // An item with a completion belongs to its waiter, usually on that thread's stack, and
        // must not be touched after the signal. One without was allocated by flusher_queue_work
        // and is freed here.
        if (work->done)
            completion_signal(work->done);
        else
            object_free(work);
    }
    if (writeback_interval_cs) {
        u32 t = now();
        // With an interval of 500 ticks and a last pass at 1000, the next is due from 1500 on. The
        // time is stored even if nothing is dirty, so an idle device is not counted over and over.
        if (!tick_after(wb->last_periodic_flush + centiseconds_to_ticks(writeback_interval_cs), t)) {
            wb->last_periodic_flush = t;
            u32 n = dirty_pages_count();
            if (n) {
                writeback_work w{};
                w.pages = s32(n > 0x7fffffff ? 0x7fffffff : n) + 1024;
                w.flags = work_periodic | work_cyclic;
                w.reason = wb_reason_periodic;
                list_init(&w.link);
                written += writeback_run_work(wb, &w);
            }
        }
    }
    if (background_threshold_exceeded(d)) {
        writeback_work w{};
        w.pages = 0x7fffffff;
        w.flags = work_background | work_cyclic;
        w.reason = wb_reason_background;
        list_init(&w.link);
        written += writeback_run_work(wb, &w);
    }
    __atomic_fetch_and(&d->state, ~(1u << backing_state_writeback_running), __ATOMIC_ACQ_REL);
    return written;
}

// Writes in the caller's thread, without a flusher. No oldest time is set, so dirty inodes of any
// age are taken, in a single round. The forker uses it when it cannot start a thread.
long writeback_inodes_direct(writeback_state* wb, s32 pages, u32 reason) {
    writeback_work w{};
    w.pages = pages;
    w.flags = work_cyclic;
    w.reason = reason;
    list_init(&w.link);
    spinlock_acquire(&wb->list_lock);
    if (list_empty(&wb->io))
        writeback_queue_expired(wb, &w);
    writeback_inodes_all_sb(wb, &w);
    spinlock_release(&wb->list_lock);
    return pages - w.pages;
}

// The item is added and the thread woken under the lock that the flusher holds when it looks for
// work before sleeping. An item without a completion passes to the flusher, which frees it, so it
// must come from the allocator.
void writeback_work_enqueue(backing_device_record* d, writeback_work* work) {
    spinlock_bh_guard g(&d->writeback_lock);
    list_add_tail(&work->link, &d->work_list);
    wake_flusher_or_forker_locked(d);
}

void flusher_queue_work(backing_device_record* d, s32 pages, int cyclic, u32 reason) {
    // Must not sleep: flusher_wake_all calls this with a spinlock held. Zeroed memory leaves sb
    // and done null, so the item covers all superblocks and is freed once run.
    auto* w = static_cast<writeback_work*>(sized_alloc(sizeof(writeback_work), alloc_atomic | alloc_zero));
    // Without memory the flusher is woken with no item. It still does its periodic and background
    // checks, so some writing can follow.
    if (!w) {
        tracepoint_fire(tracepoint_writeback_no_work_item, static_cast<const backing_device_record*>(d));
        spinlock_bh_guard g(&d->writeback_lock);
        if (d->wb.flusher_task)
            task_wake(d->wb.flusher_task);
        return;
    }
    w->pages = pages;
    w->flags = (cyclic & 1) ? work_cyclic : 0;
    w->reason = reason;
    list_init(&w->link);
    writeback_work_enqueue(d, w);
}

// No item is needed: once awake, writeback_work_run tests the background threshold itself.
void flusher_wake_background(backing_device_record* d) {
    tracepoint_fire(tracepoint_writeback_wake_background, static_cast<const backing_device_record*>(d));
    spinlock_bh_guard g(&d->writeback_lock);
    wake_flusher_or_forker_locked(d);
}

void flusher_wake_from_timer(backing_device_record* d) {
    spinlock_bh_guard g(&d->writeback_lock);
    const backing_device_record* cd = d;
    if (d->wb.flusher_task) {
        tracepoint_fire(tracepoint_writeback_wake_flusher, cd);
        task_wake(d->wb.flusher_task);
    } else if (forker_task) {
        tracepoint_fire(tracepoint_writeback_wake_forker, cd);
        task_wake(forker_task);
    }
}

void flusher_wake_all(s32 pages, u32 reason) {
    // Zero asks for everything. The count comes before the device list lock because
    // dirty_pages_count takes that lock itself. The added 0x100000 pages leave room for dirt that
    // arrives meanwhile, and the cap keeps the sum within a signed 32-bit number.
    if (pages == 0) {
        u32 n = dirty_pages_count();
        pages = s32(n > 0x7fffffff - 0x100000 ? 0x7fffffff : n + 0x100000);  // every page of each
    }
    spinlock_guard g(&backing_device_list_lock);
    list_for_each_entry(d, &backing_device_list, backing_device_record, list_link) {
        if (backing_device_writes_back(d) && backing_device_has_dirty_io(d))
            flusher_queue_work(d, pages, 0, reason);
    }
}

int flusher_busy_test(backing_device_record* d) { return backing_device_state_test(d, backing_state_writeback_running); }

namespace {

int flusher_thread(void* data) {
    auto* wb = static_cast<writeback_state*>(data);
    backing_device_record* d = wb->device;
    task_make_freezable();
    wb->last_active = now();
    tracepoint_fire(tracepoint_writeback_flusher_start, static_cast<const backing_device_record*>(d));
    while (!system_thread_stop_or_freeze_check(nullptr)) {
        // This pass does what the delayed wake-up was set for, so the timer would only wake the
        // thread again for nothing.
        if (backing_timer_usable(&wb->wakeup_timer))
            timer_cancel(&wb->wakeup_timer);
        long written = writeback_work_run(wb, 0);
        tracepoint_fire(tracepoint_writeback_pass_done, s32(written));
        if (written)
            wb->last_active = now();
        // Deliver the writes that finished: their pages' write-back ends, reclaim may take them.
        block_completions_run();
        // Set before the work list is looked at. An item queued after that look comes with a wake
        // that makes the thread runnable again, so the sleep below returns at once instead of
        // missing it.
        __atomic_exchange_n(&current_task()->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        bool work;
        {
            spinlock_bh_guard g(&d->writeback_lock);
            work = !list_empty(&d->work_list);
        }
        if (work || system_thread_stop_requested()) {
            __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
            continue;
        }
        // With dirty inodes the thread must come back by itself for the periodic pass. Otherwise
        // it sleeps for the longest time and depends on being woken.
        if (backing_device_has_dirty_io(d) && writeback_interval_cs)
            sleep_timeout(long(centiseconds_to_ticks(writeback_interval_cs)));
        else
            sleep_timeout(0x7fffffff);
    }
    // Items may have been queued just before the stop. They are run now, since a thread waiting on
    // one would otherwise sleep for good.
    bool left;
    {
        spinlock_bh_guard g(&d->writeback_lock);
        left = !list_empty(&d->work_list);
    }
    if (left)
        writeback_work_run(wb, 1);
    tracepoint_fire(tracepoint_writeback_flusher_stop, static_cast<const backing_device_record*>(d));
    return 0;
}

// Starts a flusher for each device with work and none yet; runs the default device's own.
int forker_thread(void*) {
    task_make_freezable();
    for (;;) {
        // The forker is the default device's flusher, so it does that device's pass before it
        // looks after the others.
        if (backing_device_has_dirty_io(&default_backing_device) || !list_empty(&default_backing_device.work_list)) {
            if (backing_timer_usable(&default_backing_device.wb.wakeup_timer))
                timer_cancel(&default_backing_device.wb.wakeup_timer);
            writeback_work_run(&default_backing_device.wb, 0);
        }
        backing_device_record* start = nullptr;
        backing_device_record* stop = nullptr;
        task_record* idle = nullptr;
        // An idle flusher is kept for at least five minutes: the default interval gives 500 ticks,
        // which is raised to 30000.
        u32 longest_inactivity = centiseconds_to_ticks(writeback_interval_cs);
        if (longest_inactivity < 5 * 60 * ticks_per_second)
            longest_inactivity = 5 * 60 * ticks_per_second;
        // Set before the scan, so that a wake arriving during it cancels the sleep at the end of
        // the loop.
        __atomic_store_n(&current_task()->run_state, s32(task_state_interruptible), __ATOMIC_SEQ_CST);
        {
            spinlock_guard g(&backing_device_list_lock);
            list_for_each_entry(d, &backing_device_list, backing_device_record, list_link) {
                if (d == &default_backing_device || !backing_device_writes_back(d))
                    continue;
                if (backing_device_state_test(d, backing_state_pending))
                    continue;
                bool has_work = !list_empty(&d->work_list) || backing_device_has_dirty_io(d);
                if (has_work && !d->wb.flusher_task) {
                    // Marks a start or stop under way. flusher_stop waits for this bit to clear,
                    // so the device stays usable here after the list lock is dropped.
                    __atomic_fetch_or(&d->state, 1u << backing_state_pending, __ATOMIC_ACQ_REL);
                    start = d;
                    // One device a round: a thread cannot be spawned under the spinlock, and the
                    // list may change once that is dropped. The loop scans again for the rest.
                    break;
                }
                if (!has_work && d->wb.flusher_task && tick_after(now(), d->wb.last_active + longest_inactivity)) {
                    // Idle for long: its thread goes, the next work brings a new one.
                    spinlock_bh_guard w(&d->writeback_lock);
                    // Cleared under writeback_lock so that wakers turn to the forker and not to a
                    // thread about to end.
                    idle = d->wb.flusher_task;
                    d->wb.flusher_task = nullptr;
                    __atomic_fetch_or(&d->state, 1u << backing_state_pending, __ATOMIC_ACQ_REL);
                    stop = d;
                    break;
                }
            }
        }
        if (stop) {
            __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
            // Waits for the thread to end, which it does after running leftover items, so no
            // spinlock may be held. The pending bit is cleared after that, once the device may get
            // a new flusher.
            system_thread_halt(idle);
            backing_device_pending_clear(stop);
            continue;
        }
        {
            // An item for the default device may have been queued after the pass above. Going back
            // to running makes the sleep return at once.
            spinlock_bh_guard g(&default_backing_device.writeback_lock);
            if (!list_empty(&default_backing_device.work_list))
                __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
        }
        if (start) {
            __atomic_store_n(&current_task()->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
            task_record* t = system_thread_spawn(flusher_thread, &start->wb, -1, "flush-%s", start->name ? start->name : "?");
            // With no thread to be had, 1024 pages are written here so that the device still gets
            // on. The next round tries to start a flusher again.
            if (is_err(t)) {
                writeback_inodes_direct(&start->wb, 1024, wb_reason_forker_thread);
            } else {
                {
                    spinlock_bh_guard g(&start->writeback_lock);
                    // Published before the first wake, under the lock that wakers take, so work
                    // queued from now on goes to the new thread.
                    start->wb.flusher_task = t;
                }
                task_wake(t);
            }
            backing_device_pending_clear(start);
            continue;
        }
        u32 interval = writeback_interval_cs;
        // With the default device clean, or no periodic pass, the sleep is 30000 ticks, five
        // minutes; queued work and timers wake the thread sooner.
        if (!backing_device_has_dirty_io(&default_backing_device) || !interval)
            sleep_timeout(30000);
        else
            sleep_timeout(long(centiseconds_to_ticks(interval)));
        task_freezing_check();
    }
    return 0;
}

}  // namespace

// If the thread cannot be spawned its error is returned and forker_task stays null, so work items
// go on running in their callers' threads. Both pointers are set before the thread first runs.
int flusher_threads_start() {
    task_record* t = system_thread_spawn(forker_thread, nullptr, -1, "flush-forker");
    if (is_err(t))
        return int(ptr_err(t));
    {
        spinlock_bh_guard g(&default_backing_device.writeback_lock);
        default_backing_device.wb.flusher_task = t;
        forker_task = t;
    }
    task_wake(t);
    return 0;
}

namespace {
// Without a forker (host tests, early start-up) a work item runs in the caller's thread.
void run_or_queue_and_wait(backing_device_record* d, writeback_work* work) {
    // This record and the caller's work item live on the stack, so the function must not return
    // before the flusher has signalled that it is finished with them.
    completion_record done;
    completion_init(&done);
    work->done = &done;
    list_init(&work->link);
    if (!forker_task) {
        writeback_run_work(&d->wb, work);
        return;
    }
    writeback_work_enqueue(d, work);
    completion_wait(&done);
}
}  // namespace

// Waits until the item has been run, but with writeout_none not for the pages it sent. The
// tag-first flag lifts the chunk limit, so each file is written in one go, and renews the time of
// files dirtied again meanwhile.
void sb_writeback_start_count(superblock_record* sb, s32 pages, u32 reason) {
    backing_device_record* d = sb->backing_device;
    if (!d || !backing_device_writes_back(d))
        return;
    writeback_work w{};
    w.pages = pages;
    w.sb = sb;
    w.mode = writeout_none;
    w.flags = work_tag_first;
    w.reason = reason;
    run_or_queue_and_wait(d, &w);
}

void sb_writeback_start(superblock_record* sb, u32 reason) {
    u32 n = dirty_pages_count();
    sb_writeback_start_count(sb, s32(n > 0x7fffffff - 0x100000 ? 0x7fffffff : n + 0x100000), reason);
}

// Returns 0 if there is no device or its flusher is in a pass, and 1 otherwise. The semaphore is
// held until the item has run, so the superblock cannot be unmounted under it.
int sb_writeback_start_count_if_idle(superblock_record* sb, s32 pages, u32 reason) {
    if (!sb->backing_device || flusher_busy_test(sb->backing_device))
        return 0;
    rw_sem_read(&sb->umount_sem);
    sb_writeback_start_count(sb, pages, reason);
    rw_sem_release_read(&sb->umount_sem);
    return 1;
}

int sb_writeback_start_if_idle(superblock_record* sb, u32 reason) {
    u32 n = dirty_pages_count();
    return sb_writeback_start_count_if_idle(sb, s32(n > 0x7fffffff - 0x100000 ? 0x7fffffff : n + 0x100000), reason);
}

// Works in two steps: a waiting work item writes the bulk through the flusher, then a walk over
// the superblock's inodes catches those it missed and waits for writes begun earlier. The first
// error of the walk is returned, and the walk goes on after it.
int sb_sync_inodes(superblock_record* sb) {
    backing_device_record* d = sb->backing_device;
    if (d && backing_device_writes_back(d)) {
        writeback_work w{};
        w.pages = 0x7fffffff;
        w.sb = sb;
        w.mode = writeout_all;
        w.reason = wb_reason_sync;
        run_or_queue_and_wait(d, &w);
    }
    // Then every inode of the superblock, listed or not: written if still dirty, waited for.
    int err = 0;
    inode_record* previous = nullptr;
    spinlock_acquire(&inode_sb_list_lock);
    list_for_each_entry(i, &sb->inodes, inode_record, sb_link) {
        spinlock_acquire(&i->lock);
        // A clean inode with cached pages is not skipped, since some of them may still be under
        // write-back.
        bool skip = (i->state & (inode_state_new | inode_state_freeing | inode_state_will_free)) ||
                    (!(i->state & inode_dirty_all) && (!i->mapping || i->mapping->page_count == 0));
        if (skip) {
            spinlock_release(&i->lock);
            continue;
        }
        // Taken under the inode's lock, after the test for freeing, so eviction cannot start while
        // the locks are dropped for the write.
        __atomic_fetch_add(&i->use_count, 1, __ATOMIC_ACQ_REL);
        spinlock_release(&i->lock);
        spinlock_release(&inode_sb_list_lock);
        // The reference keeps i on the list; the one before may go now.
        inode_put(previous);
        previous = i;
        writeout_request r{};
        r.sync_mode = writeout_all;
        r.pages_to_write = backing_device_writes_back(inode_backing_device(i)) ? 0x7fffffff : 0;
        r.range_end = 0x7fffffffffffffffll;
        // A file's recorded error is left for its own fsync, as with work items.
        r.flags = writeout_flag_keep_error;
        int e = inode_writeback_single(i, &r);
        if (!err)
            err = e;
        voluntary_resched();
        spinlock_acquire(&inode_sb_list_lock);
    }
    spinlock_release(&inode_sb_list_lock);
    // The walk drops each reference one step late, so the last one is still held here.
    inode_put(previous);
    return err;
}

void flusher_stop(backing_device_record* d) {
    if (d == &default_backing_device || !backing_device_writes_back(d))
        return;
    // Lets a start or stop by the forker finish first. Otherwise a thread just spawned could be
    // published after flusher_task was read here, and would be left running.
    io_wait_bit_clear(&d->state, backing_state_pending);
    task_record* t;
    {
        spinlock_bh_guard g(&d->writeback_lock);
        t = d->wb.flusher_task;
        // Taken and cleared in one locked step, so no waker still uses the task and it is halted
        // once. The halt comes after the lock is dropped because the ending thread takes the same
        // lock to look for leftover items.
        d->wb.flusher_task = nullptr;
    }
    if (t)
        system_thread_halt(t);
}

}  // namespace kern
