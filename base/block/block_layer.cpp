// The block layer: disk registry, submission with plugging, flush and forced-unit-access
// ordering, discard, and the deferred delivery of completions.
#include "base/block/block_layer.h"
#include "base/block/block_trace_points.h"
#include "base/block/disk_files.h"

#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/bounce.h"
#include "sched/waits/wait.h"
#include "services/delay_accounting.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {

namespace {

spinlock disks_lock = SPINLOCK_INIT("block_disks");
list_node disks = {&disks, &disks};

// Finished requests wait here for delivery, oldest first. The error travels in the
// back-segment word, which the layer owns once the request is submitted.
spinlock done_lock = SPINLOCK_INIT("block_done");
block_request* done_head;
block_request** done_tail = &done_head;

// A waiter runs the list before it sleeps, but a request may end just after that, with nobody
// left to deliver it: the first request on an empty list also has the list run as deferred
// work, so a sleeper is always woken.
void completions_job_run(u32) { block_completions_run(); }
deferred_job completions_job = {nullptr, 0, 0, completions_job_run, 0};

// The plug belongs to the task that started it (its record's plug slot), so that requests of
// whatever runs while it sleeps, or on whichever CPU it moves to, never land in it.
io_plug*& task_plug(task_record* t) { return *reinterpret_cast<io_plug**>(&t->block_plug); }

// Before the first task record exists (and in host tests that set none), a per-CPU slot stands
// in for the task's.
KERN_PERCPU(io_plug*, early_plug);
io_plug*& current_plug_slot() {
    task_record* t = current_task();
    return t ? task_plug(t) : this_cpu(early_plug);
}

void finish_now(block_request* r, int error) { block_request_finish(r, error); }

void plug_chain_dispatch(io_plug* plug);

// Joined requests: a carrier request holds the members' vectors end to end and lists the
// members (private data, linked through their next fields); its completion completes each of
// them with its own result.
//
//   plug: [A] -> [carrier: vectors of B C D] -> ...      carrier->private_data: B -> C -> D
constexpr u32 carrier_vector_limit = 64;

void carrier_done(block_request* c, int error) {
    block_request* m = static_cast<block_request*>(c->private_data);
    c->private_data = nullptr;
    while (m) {
        block_request* next = m->next;
        m->next = nullptr;
        blockreq_complete(m, error);
        m = next;
    }
    blockreq_put(c);
}

bool is_carrier(const block_request* r) { return r->completion == carrier_done; }

u32 vectors_of(const block_request* r) { return u32(r->vector_count) - r->vector_index; }

void vectors_append(block_request* c, const block_request* r) {
    for (u32 i = r->vector_index; i < r->vector_count; ++i)
        c->vectors[c->vector_count++] = r->vectors[i];
    c->size += r->size;
}

// Whether `bytes` of `device` in `mode`, from `sector` (counted from the disk's start), may
// follow `last` in one request: the same device and mode, the next sector, no ordering or
// special semantics, and the joined size within the queue's limit.
bool follows_within_limits(const block_request* last, const block_device_record* device, u32 mode, u64 sector,
                           u64 bytes, const block_queue* q) {
    constexpr u32 alone = blk_mode_flush | blk_mode_fua | blk_mode_discard;
    if (last->device != device || last->mode != mode || (mode & alone))
        return false;
    if (!last->size || !bytes || last->sector + last->size / 512 != sector)
        return false;
    return q && !q->merge_check && (u64(last->size) + bytes) / 512 <= q->max_sectors;
}

// Whether r may follow `last` in one request: as above, with room for r's vectors.
bool joinable(const block_request* last, const block_request* r) {
    const block_queue* q = blockreq_queue(r);
    if (!follows_within_limits(last, r->device, r->mode, r->sector, r->size, q))
        return false;
    u32 room = is_carrier(last) ? last->max_vectors : carrier_vector_limit;
    if (room > q->max_segments)
        room = q->max_segments;
    return vectors_of(last) + vectors_of(r) <= room;
}

// Joins r to the last request held; false when it cannot (including when no carrier can be
// had without sleeping: the request is then simply held on its own).
bool plug_join(io_plug* plug, block_request* r) {
    if (!plug->last)
        return false;
    block_request* last = *plug->last;
    if (!joinable(last, r))
        return false;
    if (!is_carrier(last)) {
        block_request* c = blockreq_alloc_plain(alloc_no_warn, carrier_vector_limit);
        if (!c)
            return false;
        c->device = last->device;
        c->sector = last->sector;
        c->mode = last->mode;
        vectors_append(c, last);
        c->completion = carrier_done;
        c->private_data = last;
        c->next = last->next;  // null: last is the tail
        last->next = nullptr;
        *plug->last = c;
        if (plug->tail == &last->next)
            plug->tail = &c->next;
        last = c;
    }
    block_request* m = static_cast<block_request*>(last->private_data);
    while (m->next)
        m = m->next;
    m->next = r;
    r->next = nullptr;
    vectors_append(last, r);
    return true;
}

void plug_hold(io_plug* plug, block_request* r) {
    block_queue* q = blockreq_queue(r);
    if (!plug->head)
        tracepoint_fire(tracepoint_block_plug, q);
    if (plug_join(plug, r)) {
        tracepoint_fire(tracepoint_block_bio_backmerge, q, r);
        return;
    }
    tracepoint_fire(tracepoint_block_rq_insert, q, r);
    plug->last = plug->tail;
    *plug->tail = r;
    plug->tail = &r->next;
    if (++plug->count >= io_plug_request_limit)
        plug_chain_dispatch(plug);
}

void dispatch(block_request* r) {
    block_queue* q = blockreq_queue(r);
    tracepoint_fire(tracepoint_block_rq_issue, q, r);
    q->requests_dispatched++;
    if ((r->mode & blk_mode_flush) && (q->features & blk_queue_write_cache)) {
        q->flushes_sent++;
        int err = q->ops->flush ? q->ops->flush(q) : 0;
        if (err) {
            finish_now(r, err);
            return;
        }
    }
    if (r->mode & blk_mode_discard) {
        if (!(q->features & blk_queue_discard) || !q->ops->discard) {
            blockreq_flag_set(r, br_not_supported);
            finish_now(r, -eopnotsupp);
            return;
        }
        finish_now(r, q->ops->discard(q, r->sector, r->size / 512));
        return;
    }
    if (r->size == 0) {  // a bare flush
        finish_now(r, 0);
        return;
    }
    q->ops->transfer(q, r);
}

}  // namespace

void block_queue_init(block_queue* q, const block_driver_ops* ops, void* driver_data) {
    q->logical_block_size = 512;
    q->max_sectors = 1024;
    q->max_hw_sectors = 1024;
    q->max_segments = 128;
    q->dma_alignment = 511;
    q->features = 0;
    q->merge_check = nullptr;
    q->ops = ops;
    q->driver_data = driver_data;
    q->requests_dispatched = 0;
    q->flushes_sent = 0;
    q->trace_state = nullptr;
    // Drivers copy through the CPU's mappings unless they say otherwise: every page is reachable.
    q->bounce_flags = alloc_may_sleep;
    q->bounce_limit_pfn = ~0u;
    q->backing = backing_device_record{};
    q->backing.readahead_pages = 32;
    backing_device_init(&q->backing);
    wheel_timer_init(&q->backing.idle_timer);
    q->backing.idle_timer.callback = idle_writeback_timer_fired;
    q->backing.idle_timer.data = u32(uptr(q));
}

int block_disk_register(block_disk* disk) {
    if (!disk || !disk->queue || disk->minors == 0)
        return -einval;
    {
        spinlock_guard g(&disks_lock);
        for (list_node* l = disks.next; l != &disks; l = l->next) {
            block_disk* d = reinterpret_cast<block_disk*>(reinterpret_cast<char*>(l) - offsetof(block_disk, link));
            if (disk->device_number < d->device_number + d->minors && d->device_number < disk->device_number + disk->minors)
                return -eexist;
    }
        list_add_tail(&disk->link, &disks);
        disk->flags |= disk_flag_up;
    }
    block_disk_files_add(disk);
    // Several disks may share a queue: the first registration stands.
    return backing_device_register_dev(&disk->queue->backing, disk->device_number);
}

void disk_events_block(block_disk* disk) { __atomic_fetch_add(&disk->events_blocked, 1, __ATOMIC_ACQ_REL); }

void disk_events_unblock(block_disk* disk) {
    if (__atomic_sub_fetch(&disk->events_blocked, 1, __ATOMIC_ACQ_REL) < 0)
        panic_halt("disk %s: events unblocked more often than blocked\n", disk->name);
}

void disk_events_flush(block_disk*, u32) {}

u32 disk_events_clear(block_disk* disk, u32 mask) {
    return disk->ops && disk->ops->events_take ? disk->ops->events_take(disk, mask) : 0;
}

void block_disk_unregister(block_disk* disk) {
    block_disk_files_remove(disk);
    {
        spinlock_guard g(&disks_lock);
        list_del_init(&disk->link);
        disk->flags &= ~disk_flag_up;
    }
    if (disk->queue)
        backing_device_unregister(&disk->queue->backing);
}

block_disk* block_disk_lookup(u32 number, u32* partition) {
    spinlock_guard g(&disks_lock);
    for (list_node* l = disks.next; l != &disks; l = l->next) {
        block_disk* d = reinterpret_cast<block_disk*>(reinterpret_cast<char*>(l) - offsetof(block_disk, link));
        if (number >= d->device_number && number - d->device_number < d->minors) {
            if (partition)
                *partition = number - d->device_number;
            return d;
        }
    }
    return nullptr;
}

block_disk* block_disk_find_by_name(const char* name) {
    spinlock_guard g(&disks_lock);
    for (list_node* l = disks.next; l != &disks; l = l->next) {
        block_disk* d = reinterpret_cast<block_disk*>(reinterpret_cast<char*>(l) - offsetof(block_disk, link));
        if (strcmp(d->name, name) == 0)
            return d;
    }
    return nullptr;
}

u32 disk_lookup_by_name(const char* name, u32 partition) {
    block_disk* d = block_disk_find_by_name(name);
    return d && partition < d->minors ? d->device_number + partition : 0;
}

u32 disk_partition_get(u32 device, u32 partition) {
    block_disk* d = block_disk_lookup(device, nullptr);
    return d && partition < d->minors ? d->device_number + partition : 0;
}

u32 block_disks_copy(block_disk_ident* out, u32 max) {
    u32 n = 0;
    spinlock_guard g(&disks_lock);
    for (list_node* l = disks.next; l != &disks && n < max; l = l->next) {
        block_disk* d = reinterpret_cast<block_disk*>(reinterpret_cast<char*>(l) - offsetof(block_disk, link));
        out[n].device_number = d->device_number;
        memcpy(out[n].name, d->name, sizeof out[n].name);
        out[n].name[sizeof out[n].name - 1] = 0;
        n++;
    }
    return n;
}

u32 block_partitions_copy(block_partition_ident* out, u32 max) {
    u32 n = 0;
    spinlock_guard g(&disks_lock);
    for (list_node* l = disks.next; l != &disks && n < max; l = l->next) {
        block_disk* d = reinterpret_cast<block_disk*>(reinterpret_cast<char*>(l) - offsetof(block_disk, link));
        out[n] = {d->device_number, d->capacity, {}};
        strlcpy(out[n].name, d->name, sizeof out[n].name);
        n++;
        for (u32 i = 0; i < d->partition_count && n < max; i++) {
            const disk_partition_record& p = d->partitions[i];
            out[n] = {d->device_number + p.number, p.count, {}};
            partition_name(d->name, p.number, out[n].name, sizeof out[n].name);
            n++;
        }
    }
    return n;
}

u32 block_partition_find(int (*match)(u32 device, const void* data), const void* data) {
    // The match looks the disk up itself: it runs without the list's lock, over a copy.
    struct range {
        u32 first, minors;
    } ranges[16];
    u32 n = 0;
    {
        spinlock_guard g(&disks_lock);
        for (list_node* l = disks.next; l != &disks && n < 16; l = l->next) {
            block_disk* d = reinterpret_cast<block_disk*>(reinterpret_cast<char*>(l) - offsetof(block_disk, link));
            ranges[n++] = {d->device_number, d->minors};
        }
    }
    for (u32 i = 0; i < n; ++i)
        for (u32 p = 1; p < ranges[i].minors; ++p)
            if (match(ranges[i].first + p, data))
                return ranges[i].first + p;
    return 0;
}

block_queue* blockreq_queue(const block_request* r) {
    return r->device ? r->device->queue : nullptr;
}

void submit_block_io(u32 mode, block_request* r) {
    r->mode = mode;
    r->next = nullptr;
    block_device_record* dev = r->device;
    // Refused before the driver sees it: no device, or sectors past the end of the disk.
    if (!dev || !dev->disk || !dev->queue) {
        finish_now(r, -eio);
        return;
    }
    // A partition's sectors are counted from its start and end at its size.
    const auto* part = static_cast<const disk_partition_record*>(dev->partition);
    u64 sectors = r->size / 512;
    u64 cap = part ? part->count : dev->disk->capacity;
    // A partition's record that is not open has no extent: no data may reach the disk for it
    // (a bare cache flush names no sectors and goes).
    bool unplaced = !part && dev->device_number != dev->disk->device_number && r->size;
    if (unplaced || r->sector > cap || sectors > cap - r->sector || (r->size % 512)) {
        finish_now(r, -eio);
        return;
    }
    if (part) {
        u64 from = r->sector;
        r->sector += part->start;
        tracepoint_fire(tracepoint_block_remap, dev->queue, r, dev->device_number, from);
    }
    tracepoint_fire(tracepoint_block_bio_queue, dev->queue, r);
    // Activity on the disk: its idle write-back waits a whole delay more.
    if (idle_writeback_on())
        idle_writeback_postpone(&dev->queue->backing);
    preempt_disable();
    memory_event_add((mode & blk_mode_write) ? ev_sectors_out : ev_sectors_in, u32(sectors));
    preempt_enable();
    // Pages the device cannot reach are swapped for low ones here, in the submitter's context
    // (the copy may sleep for a pool page), never when a plug is emptied.
    block_request* submitted = r;
    if (int err = bounce_block_request(dev->queue, &r)) {
        finish_now(r, err);
        return;
    }
    if (r != submitted)
        tracepoint_fire(tracepoint_block_bio_bounce, dev->queue, r);
    if (io_plug* plug = current_plug_slot()) {
        plug_hold(plug, r);
        return;
    }
    tracepoint_fire(tracepoint_block_rq_insert, dev->queue, r);
    dispatch(r);
}

void block_request_finish(block_request* r, int error) {
    block_queue* q = blockreq_queue(r);
    // Forced unit access on a device without it: the data is stable once the cache is flushed
    // after the write.
    if (!error && q && (r->mode & blk_mode_fua) && (q->features & blk_queue_write_cache) &&
        !(q->features & blk_queue_fua) && q->ops->flush) {
        q->flushes_sent++;
        error = q->ops->flush(q);
    }
    if (error)
        blockreq_flag_clear(r, br_up_to_date);
    r->back_segment_size = u32(error);
    r->next = nullptr;
    u32 irq = spinlock_acquire_irqsave(&done_lock);
    bool first = !done_head;
    *done_tail = r;
    done_tail = &r->next;
    spinlock_release_irqrestore(&done_lock, irq);
    if (first)
        deferred_job_schedule(&completions_job);
}

u32 block_completions_run() {
    u32 ran = 0;
    for (;;) {
        u32 irq = spinlock_acquire_irqsave(&done_lock);
        block_request* list = done_head;
        done_head = nullptr;
        done_tail = &done_head;
        spinlock_release_irqrestore(&done_lock, irq);
        if (!list)
            return ran;
        while (list) {
            block_request* r = list;
            list = r->next;
            r->next = nullptr;
            int error = s32(r->back_segment_size);
            r->back_segment_size = 0;
            // As from the device's interrupt.
            u32 f = irq_save();
            preempt_add(hardirq_unit);
            tracepoint_fire(tracepoint_block_rq_complete, blockreq_queue(r), r, error);
            blockreq_complete(r, error);
            preempt_sub(hardirq_unit);
            irq_restore(f);
            ++ran;
        }
    }
}

namespace {
void plug_dispatch(io_plug* plug) {
    block_request* r = plug->head;
    if (r)
        tracepoint_fire(tracepoint_block_unplug_io, blockreq_queue(r), plug->count);
    plug->head = nullptr;
    plug->tail = &plug->head;
    plug->last = nullptr;
    plug->count = 0;
    while (r) {
        block_request* next = r->next;
        r->next = nullptr;
        dispatch(r);
        r = next;
    }
}

// Outer plugs hold the older requests: they go first.
void plug_chain_dispatch(io_plug* plug) {
    if (!plug)
        return;
    plug_chain_dispatch(plug->outer);
    plug_dispatch(plug);
}
}  // namespace

void io_plug_start(io_plug* plug) {
    plug->head = nullptr;
    plug->tail = &plug->head;
    plug->last = nullptr;
    plug->count = 0;
    io_plug*& slot = current_plug_slot();
    plug->outer = slot;
    slot = plug;
}

void io_plug_finish(io_plug* plug) {
    current_plug_slot() = plug->outer;
    plug_dispatch(plug);
}

bool io_plugged() { return current_plug_slot() != nullptr; }

bool io_plug_piece_append(block_device_record* dev, u32 mode, u64 sector, block_vector piece,
                          void (*done)(block_request*, int)) {
    io_plug* plug = current_plug_slot();
    if (!plug || !plug->last || !dev || !dev->disk || !dev->queue)
        return false;
    block_request* last = *plug->last;
    if (last->completion != done)
        return false;
    // The same bounds as a request of its own (the held one's sector already counts from
    // the disk's start).
    const auto* part = static_cast<const disk_partition_record*>(dev->partition);
    u64 sectors = piece.length / 512;
    u64 cap = part ? part->count : dev->disk->capacity;
    if (!sectors || (piece.length % 512) || sector > cap || sectors > cap - sector)
        return false;
    const block_queue* q = dev->queue;
    if (!follows_within_limits(last, dev, mode, sector + (part ? part->start : 0), piece.length, q))
        return false;
    if (last->vector_count >= last->max_vectors || last->vector_count >= q->max_segments)
        return false;
    if ((q->bounce_flags & alloc_dma) || page_to_pfn(piece.page) > q->bounce_limit_pfn)
        return false;
    preempt_disable();
    memory_event_add((mode & blk_mode_write) ? ev_sectors_out : ev_sectors_in, u32(sectors));
    preempt_enable();
    last->vectors[last->vector_count++] = piece;
    last->segment_count++;
    last->size += piece.length;
    return true;
}

void io_plug_task_sleeps(task_record* t) {
    // Whatever the task held back goes now: it may be what the task is about to wait for.
    // The plugs stay in place for what it submits once it runs again.
    if (io_plug* plug = task_plug(t))
        plug_chain_dispatch(plug);
}

void block_sync_wait_done(block_request* r, int error) {
    block_sync_wait* w = static_cast<block_sync_wait*>(r->private_data);
    w->error = error;
    __atomic_store_n(&w->pending, 0u, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the store before the look at the waiters
    bit_waiters_wake(&w->pending, 0);
}

int block_sync_wait_for(block_sync_wait* w) {
    io_wait_bit_clear(&w->pending, 0);
    return w->error;
}

namespace {
int send_and_wait(block_device_record* dev, u32 mode, u64 sector, u32 size, allocation_flags flags) {
    block_request* r = blockreq_alloc(flags, 0);
    if (!r)
        return -enomem;
    block_sync_wait w{1, 0};
    r->device = dev;
    r->sector = sector;
    r->size = size;
    r->completion = block_sync_wait_done;
    r->private_data = &w;
    blockreq_get(r);
    submit_block_io(mode, r);
    int err = block_sync_wait_for(&w);
    if (blockreq_flag(r, br_not_supported))
        err = -eopnotsupp;
    blockreq_put(r);
    blockreq_put(r);
    return err;
}
}  // namespace

int block_flush_cache(block_device_record* dev, allocation_flags flags, u64* error_sector) {
    if (!dev || !dev->queue)
        return -enxio;
    if (!(dev->queue->features & blk_queue_write_cache))
        return -eopnotsupp;
    int err = send_and_wait(dev, blk_mode_write | blk_mode_flush | blk_mode_sync, 0, 0, flags);
    if (err && error_sector)
        *error_sector = 0;
    return err;
}

int block_discard(block_device_record* dev, u64 sector, u64 count, allocation_flags flags) {
    if (!dev || !dev->queue)
        return -enxio;
    int err = 0;
    while (count && !err) {
        u32 n = count > (1u << 22) ? (1u << 22) : u32(count);  // size is a 32-bit byte count
        err = send_and_wait(dev, blk_mode_write | blk_mode_discard, sector, n * 512, flags);
        sector += n;
        count -= n;
    }
    return err;
}

char* block_device_name(const block_device_record* dev, char* buffer) {
    if (!dev || !dev->disk) {
        snprintf(buffer, 32, "unknown-block(%u,%u)", dev ? device_major(dev->device_number) : 0,
                      dev ? device_minor(dev->device_number) : 0);
        return buffer;
    }
    u32 part = dev->device_number - dev->disk->device_number;
    if (part)
        partition_name(dev->disk->name, part, buffer, 32);
    else
        snprintf(buffer, 32, "%s", dev->disk->name);
    return buffer;
}

namespace {
// Before a waiter queues itself: what its plugs hold may be what it waits for, so they go out
// first and whatever finished at once is delivered (the wait then often ends without a sleep).
u32 plugs_sent_and_completions_run() {
    if (io_plug* plug = current_plug_slot())
        plug_chain_dispatch(plug);
    return block_completions_run();
}

int io_sleep(bit_wait_entry*) {
    // The request waited for may still be in this task's plug: send it, and deliver what
    // finished at once, before sleeping.
    if (task_record* t = current_task())
        io_plug_task_sleeps(t);
    if (block_completions_run() == 0) {
        delay_blkio_start();
        run_scheduler();
        delay_blkio_end();
    }
    return 0;
}
}  // namespace

namespace {
// A killable sleep ends when the task is being killed, before sleeping again (the scheduler
// wakes a killable sleeper for it); any other pending signal waits for the I/O, so a read of a
// cached page never fails with -4 because a handler is due.
int io_sleep_killable(bit_wait_entry* e) {
    task_record* t = current_task();
    if (t && fatal_signal_pending(t))
        return -eintr;
    return io_sleep(e);
}
}  // namespace

int io_wait_bit_clear_killable(u32* word, u32 bit) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) & (1u << bit)) {
        if (plugs_sent_and_completions_run())
            continue;
        if (int err = bit_wait_word(word, int(bit), io_sleep_killable, task_state_wakekill | task_state_uninterruptible))
            return err;
    }
    return 0;
}

int io_lock_bit_killable(u32* word, u32 bit) {
    while (__atomic_fetch_or(word, 1u << bit, __ATOMIC_ACQUIRE) & (1u << bit))
        if (int err = io_wait_bit_clear_killable(word, bit))
            return err;
    return 0;
}

void io_wait_bit_clear(u32* word, u32 bit) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) & (1u << bit)) {
        if (plugs_sent_and_completions_run())
            continue;
        bit_wait_word(word, int(bit), io_sleep, task_state_uninterruptible);
    }
}

void io_lock_bit(u32* word, u32 bit) {
    while (__atomic_fetch_or(word, 1u << bit, __ATOMIC_ACQUIRE) & (1u << bit))
        io_wait_bit_clear(word, bit);
}

}  // namespace kern
