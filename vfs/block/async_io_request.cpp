// Asynchronous-I/O requests: submission, attempts and retries, completion into the ring,
// reference drops with the deferred file release, event reading and cancel.
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "core/process/time_convert.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/remote_access.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/async_io.h"
#include "vfs/block/async_io_internal.h"
#include "vfs/events/event_counter.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Carries a control block from submission to its event in the ring. Submission checks the block,
// takes a request from a batch that has reserved room in the ring, and makes the first attempt; a
// method that asks for a retry is run again from the run list once it is kicked. A request starts
// with two users, the submitter and the completion, and is freed when both are gone, by way of a
// work item if it holds the last reference to its file. Completion writes the event and wakes a
// reader, while reading, cancelling and waiting for idle work on the same context. The context
// lock guards requests, lists and the active count; the ring lock nests inside it.
constexpr u32 mode_type_mask = 0xf000, mode_fifo = 0x1000, mode_socket = 0xc000;

// Requests whose final file release waits for process context.
spinlock deferred_lock = SPINLOCK_INIT("async_io_deferred");
// Linked through deferred_next under deferred_lock. A request here still counts in its context's
// active number, so a kill waits for it and its share of the ring stays reserved.
async_io_request* deferred_list;

// The context lock must be held, as the active count changes here. The context is read first
// because the request is gone by the time the count drops, and the drop to zero wakes a kill that
// waits for it.
void request_free(async_io_request* r) {
    async_io_context* c = r->context;
    if (r->event_counter)
        event_counter_context_put(r->event_counter);
    if (r->destructor)
        r->destructor(r);
    if (r->segments && r->segments != &r->inline_segment)
        object_free(r->segments);
    object_free(r);
    if (--c->active == 0 && c->dead)
        wait_queue_wake(&c->wait, wake_mode_normal, 0, nullptr);
}

void deferred_put_run(work_item*) {
    u32 irq = spinlock_acquire_irqsave(&deferred_lock);
    // The whole list is taken in one step, so the file releases below run with no lock held and
    // interrupts as the caller had them.
    async_io_request* list = deferred_list;
    deferred_list = nullptr;
    spinlock_release_irqrestore(&deferred_lock, irq);
    while (list) {
        async_io_request* r = list;
        // The link is read before request_free, which frees the request that holds it.
        list = r->deferred_next;
        file_put(r->file);
        async_io_context* c = r->context;
        irq = spinlock_acquire_irqsave(&c->lock);
        request_free(r);
        spinlock_release_irqrestore(&c->lock, irq);
    }
}

work_item deferred_work = WORK_ITEM_INIT(deferred_put_run);

// Drops a file reference that is not the last; false when it is (nothing dropped).
bool file_put_unless_last(open_file* f) {
    s32 n = __atomic_load_n(&f->use_count, __ATOMIC_RELAXED);
    // A failed exchange reloads n, so the loop tests the fresh count. A count of 2 becomes 1 and
    // returns true; a count of 1 is left alone for the caller to release where it may sleep.
    while (n > 1)
        if (__atomic_compare_exchange_n(&f->use_count, &n, n - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

bool opcode_reads(u16 op) { return op == async_op_read || op == async_op_read_vector; }

// Calls the file's operation over the segments left until it stops moving bytes.
long vector_rw(async_io_request* r) {
    bool reads = opcode_reads(r->opcode);
    auto fn = reads ? r->file->ops->aio_read : r->file->ops->aio_write;
    if (r->position < 0)
        return -einval;
    inode_record* inode = r->file->path.entry ? r->file->path.entry->inode : r->file->inode;
    u32 type = inode ? inode->mode & mode_type_mask : 0;
    long res = 0;
    do {
        s64 before = r->position;
        // Position, current segment and remaining bytes live in the request, so an attempt after a
        // retry goes on where this one stopped.
        res = fn(r, r->segments + r->segment_current, r->segment_count - r->segment_current, r->position);
        if (res <= 0)
            break;
        if (u32(res) > r->remaining)
            res = long(r->remaining);
        // The position is set from the value before the call, so it comes out the same whether or
        // not the method moved it.
        r->position = before + res;
        r->remaining -= u32(res);
        u32 left = u32(res);
        // Steps over the bytes just moved. With segments of 100 and 200 bytes and 150 moved, the
        // first is passed and the second starts 50 bytes further on with 150 left.
        while (left && r->segment_current < r->segment_count) {
            io_segment* s = &r->segments[r->segment_current];
            if (s->length <= left) {
                left -= s->length;
                r->segment_current++;
            } else {
                s->base += left;
                s->length -= left;
                left = 0;
            }
        }
    } while (r->remaining && !(reads && (type == mode_fifo || type == mode_socket)));
    long moved = long(r->total - r->remaining);
    // A result of zero ends the transfer, so a read that meets the end of the file after 300 bytes
    // reports 300.
    if (res == 0 || r->remaining == 0)
        return moved;
    // A write that failed part way reports what reached the file; a read reports the error.
    if (!reads && res < 0 && res != async_queued && res != async_retry && moved)
        return moved;
    return res;
}

long sync_method(async_io_request* r) {
    // A sync has no segments or position; the method's return value goes straight back to
    // request_attempt.
    if (!r->file->ops->aio_fsync)
        return -einval;
    return r->file->ops->aio_fsync(r, r->opcode == async_op_data_sync);
}

// The context lock is held. retry_used makes context_release cancel the work before the context
// goes. The delay is 1 tick when a reader is waiting on the context and 10 otherwise.
void work_queue_for(async_io_context* c) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    c->retry_used = true;
    system_work_enqueue_delayed(&c->retry_work, wait_head_has_waiters(&c->wait) ? 1 : 10);
}

// One attempt; the context lock is held on entry and exit and released around the method.
void request_attempt(async_io_request* r, u32* irq) {
    async_io_context* c = r->context;
    // Cleared before the method runs, so a kick that arrives during the attempt is seen as new and
    // not lost.
    r->flags &= ~async_flag_kicked;
    list_del_init(&r->run_link);
    spinlock_release_irqrestore(&c->lock, *irq);
    long res;
    if (!r->retry) {
        log_printf("<3>async I/O: a request without a method\n");
        res = 0;
    } else if (r->flags & async_flag_cancelled) {
        res = -eintr;
    } else {
        res = r->retry(r);
    }
    // A queued request is completed later by whoever finishes the I/O, and a retry waits for a
    // kick; any other result, errors included, completes the request now.
    if (res != async_retry && res != async_queued) {
        if (res == -512 || res == -513 || res == -514 || res == -516)
            res = -eintr;
        async_io_complete(r, res, 0);
    }
    *irq = spinlock_acquire_irqsave(&c->lock);
    // A kick during the attempt may already have put the request on the run list, and linking it a
    // second time would corrupt the list.
    if (res == async_retry && (r->flags & async_flag_kicked) && list_empty(&r->run_link)) {
        list_add_tail(&r->run_link, &c->run_list);
        work_queue_for(c);
    }
}

// Context lock held: every request on the run list gets an attempt.
void run_list_drain(async_io_context* c, u32* irq) {
    while (!list_empty(&c->run_list)) {
        auto* r = container_of(c->run_list.next, async_io_request, run_link);
        // Holds the request through the attempt, which may complete it; the put afterwards may
        // then free it.
        r->users++;
        request_attempt(r, irq);
        async_io_request_put_locked(r);
    }
}

}  // namespace

void async_io_retry_work(work_item* w) {
    auto* c = container_of(w, async_io_context, retry_work.work);
    thread_record* t = current_thread();
    u32 saved = t->user_address_limit;
    // The methods copy to and from the submitter's memory, so the worker takes on that space and
    // the user address limit for the run, and restores its own limit afterwards.
    address_space_adopt(c->space);
    t->user_address_limit = user_space_end - 1;
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    run_list_drain(c, &irq);
    bool more = !list_empty(&c->run_list);
    spinlock_release_irqrestore(&c->lock, irq);
    address_space_release_adopted(c->space);
    t->user_address_limit = saved;
    if (more)
        system_work_enqueue_delayed(&c->retry_work, 0);
}

namespace {

// Requests from used up to count are on the active list but not yet handed out; batch_free_unused
// returns them.
struct request_batch {
    async_io_request* requests[async_batch_max];
    u32 count, used;
};

// Free ring slots, never negative: a program may write any head into its ring.
s32 ring_space(async_io_context* c) {
    u32 head = async_ring_head(c);
    u32 n = c->slots;
    // One slot stays empty so that a full ring differs from an empty one, and each active request
    // has a slot set aside. With 127 slots, head 5 and tail 3, the remainder is 1; with one
    // request active the room is 0.
    s32 room = s32((head + n - 1 - c->tail) % n) - c->active;
    return room < 0 ? 0 : room;
}

int batch_refill(async_io_context* c, request_batch* b, u32 wanted) {
    b->count = b->used = 0;
    u32 n = wanted < async_batch_max ? wanted : async_batch_max;
    for (u32 i = 0; i < n; ++i) {
        auto* r = static_cast<async_io_request*>(sized_alloc(sizeof(async_io_request), alloc_kernel | alloc_zero));
        if (!r)
            break;
        // One user is for the submitter and one for the completion.
        r->users = 2;
        r->context = c;
        list_init(&r->active_link);
        list_init(&r->run_link);
        b->requests[b->count++] = r;
    }
    if (!b->count)
        return -eagain;
    bool flushed = false;
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    s32 room = ring_space(c);
    if (room == 0 && !flushed) {
        spinlock_release_irqrestore(&c->lock, irq);
        // Requests waiting for their file release still count as active though their events are in
        // the ring. Releasing them here, with the context lock dropped, can make room at once.
        deferred_put_run(nullptr);
        flushed = true;
        irq = spinlock_acquire_irqsave(&c->lock);
        room = ring_space(c);
    }
    // Completion writes at the tail without looking for room, so requests beyond the room are
    // freed and not linked. With 32 allocated and room for 10, the batch holds 10.
    u32 keep = u32(room) < b->count ? u32(room) : b->count;
    for (u32 i = 0; i < keep; ++i) {
        list_add_tail(&b->requests[i]->active_link, &c->active_list);
        c->active++;
    }
    spinlock_release_irqrestore(&c->lock, irq);
    for (u32 i = keep; i < b->count; ++i)
        object_free(b->requests[i]);
    b->count = keep;
    return keep ? 0 : -eagain;
}

// These requests have no file or method yet, so they are freed directly. They counted as active,
// so a kill that waits for idle must be woken here too.
void batch_free_unused(async_io_context* c, request_batch* b) {
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    for (u32 i = b->used; i < b->count; ++i) {
        list_del_init(&b->requests[i]->active_link);
        object_free(b->requests[i]);
        if (--c->active == 0 && c->dead)
            wait_queue_wake(&c->wait, wake_mode_normal, 0, nullptr);
    }
    spinlock_release_irqrestore(&c->lock, irq);
    b->count = b->used = 0;
}

int prepare(async_io_request* r, const async_io_block* block) {
    open_file* f = r->file;
    const file_ops* ops = f->ops;
    switch (r->opcode) {
    case async_op_read:
    case async_op_write:
    case async_op_read_vector:
    case async_op_write_vector: {
        bool reads = opcode_reads(r->opcode);
        // Checked before any segment is read: the descriptor must have been opened for the
        // direction of the transfer.
        if (!(f->mode & (reads ? file_mode_read : file_mode_write)))
            return -ebadf;
        int direction = reads ? rw_read : rw_write;
        u32 total;
        if (r->opcode == async_op_read || r->opcode == async_op_write) {
            if (!user_range_ok(r->buffer, u32(block->count), current_thread()->user_address_limit))
                return -efault;
            // A plain transfer becomes a list of one segment, so vector_rw serves both kinds.
            // request_free compares against this inline segment before it frees an array.
            r->inline_segment = {u32(r->buffer), u32(block->count)};
            r->segments = &r->inline_segment;
            r->segment_count = 1;
            total = u32(block->count);
        } else {
            io_segment* array = nullptr;
            long t = iovec_copy_from_user(direction, reinterpret_cast<const io_segment*>(r->buffer), u32(block->count),
                                          1, &r->inline_segment, &array, true);
            r->segments = array;
            if (t < 0)
                return int(t);
            // For the vector opcodes count is a number of segments, not bytes; the byte total
            // comes from the copied array.
            r->segment_count = u32(block->count);
            total = u32(t);
        }
        long checked = rw_area_check(direction, f, &r->position, total);
        if (checked < 0)
            return int(checked);
        // The area check may allow fewer bytes than asked. The segments are cut to match, so that
        // the method isn't offered more than the request accounts for.
        if (u32(checked) < total)
            r->segment_count = iovec_trim(r->segments, r->segment_count, u32(checked));
        r->total = r->remaining = u32(checked);
        if (!ops || !(reads ? ops->aio_read : ops->aio_write))
            return -einval;
        r->retry = vector_rw;
        return 0;
    }
    case async_op_sync:
    case async_op_data_sync:
        if (!ops || !ops->aio_fsync)
            return -einval;
        r->retry = sync_method;
        return 0;
    default:
        return -einval;
    }
}

int submit_one(async_io_context* c, async_io_block* user_block, const async_io_block* block, request_batch* batch,
               u32 left) {
    if (int err = async_io_block_check(block))
        return err;
    open_file* f = file_from_descriptor(block->descriptor);
    if (!f)
        return -ebadf;
    if (batch->used == batch->count)
        if (int err = batch_refill(c, batch, left)) {
            // The file isn't attached to a request yet, so its reference is dropped here. After
            // the next step the request owns it and the error path releases both.
            file_put(f);
            return err;
        }
    async_io_request* r = batch->requests[batch->used++];
    r->file = f;
    int err = 0;
    if (block->flags & async_block_flag_event_counter) {
        event_counter_context* e = event_counter_context_get(int(block->event_descriptor));
        if (is_err(e))
            err = int(long(e));
        else
            r->event_counter = e;
    }
    // Cancel reads this word back and compares it with the request's key, next to the address of
    // the block.
    if (!err && user_write_4(&user_block->key, 0))
        err = -efault;
    if (!err) {
        r->object = uptr(user_block);
        r->user_data = block->user_data;
        r->position = block->offset;
        r->buffer = uptr(block->buffer);
        r->total = r->remaining = u32(block->count);
        r->opcode = block->opcode;
        err = prepare(r, block);
    }
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    // Tested under the lock that the kill holds when it sets the flag, so a request isn't started
    // on a context already marked dead.
    if (!err && c->dead)
        err = -einval;
    if (err) {
        // Nothing will complete a request that was never attempted, so the completion's user is
        // dropped along with the submitter's.
        async_io_request_put_locked(r);
        async_io_request_put_locked(r);
        spinlock_release_irqrestore(&c->lock, irq);
        return err;
    }
    request_attempt(r, &irq);
    // Requests that were kicked meanwhile get their attempt here, without waiting for the worker.
    run_list_drain(c, &irq);
    // The submitter's user goes last; a request already completed is freed by this put.
    async_io_request_put_locked(r);
    spinlock_release_irqrestore(&c->lock, irq);
    return 0;
}

// Takes the event at the head: 1 when one was taken.
int ring_event_take(async_io_context* c, async_io_event* e) {
    int taken = 0;
    u32 irq = spinlock_acquire_irqsave(&c->ring_lock);
    u32 head = async_ring_head(c);
    u32 tail = __atomic_load_n(&c->tail, __ATOMIC_ACQUIRE);
    if (head != tail) {
        // The event is copied out before the head moves, since moving it gives the slot back to
        // completions, which may overwrite it. The tail compared above is the kernel's copy, not
        // the one in the ring.
        async_ring_slot_access(c, head, e, false);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        c->head = (head + 1) % c->slots;
        async_ring_word_write(c, 8, c->head);
        taken = 1;
    }
    spinlock_release_irqrestore(&c->ring_lock, irq);
    return taken;
}

bool ring_has_event(async_io_context* c) {
    return async_ring_head(c) != __atomic_load_n(&c->tail, __ATOMIC_ACQUIRE);
}

// Works in two stages: first it takes what is there, running pending retries at most once, and
// then it sleeps until the minimum is reached, the time runs out, a signal comes or the context
// dies.
long events_read(async_io_context* c, s32 minimum, s32 maximum, async_io_event* user_events, const void* user_timeout) {
    s32 copied = 0;
    bool drained = false;
    async_io_event e;
    for (;;) {
        bool faulted = false;
        while (copied < maximum && ring_event_take(c, &e)) {
            if (copy_to_user_space(user_events + copied, &e, sizeof e)) {
                faulted = true;
                break;
            }
            copied++;
        }
        // A minimum of 0 ends the call here, so it polls without sleeping and never looks at the
        // timeout.
        if (copied >= minimum)
            return copied;
        if (faulted)
            return -efault;
        u32 irq = spinlock_acquire_irqsave(&c->lock);
        bool pending = !list_empty(&c->run_list);
        if (pending && !drained)
            run_list_drain(c, &irq);
        spinlock_release_irqrestore(&c->lock, irq);
        if (!pending || drained)
            break;
        drained = true;
    }
    bool timed = false, timed_out = false;
    long ticks = sleep_no_limit;
    if (user_timeout) {
        time_spec t;
        if (copy_from_user_space(&t, user_timeout, sizeof t))
            return copied ? copied : -efault;
        // The unsigned comparison also refuses negative nanoseconds: -1 becomes 4294967295. Events
        // already copied win over a bad timeout, as they have left the ring.
        if (t.seconds < 0 || u32(t.nanoseconds) >= 1000000000u)
            return copied ? copied : -einval;
        timed = true;
        ticks = long(timespec_to_ticks(&t));
        if (ticks == 0)
            timed_out = true;
    }
    long result = 0;
    task_record* self = current_task();
    while (copied < maximum && !timed_out) {
        wait_entry_record w;
        wait_entry_init(&w, self, wait_entry_default_wake);
        // The entry is queued before the ring is tested; a completion that lands between the test
        // and the sleep then finds a waiter and wakes it.
        if (!event_sleep_hook)
            wait_entry_prepare_exclusive(&c->wait, &w, task_interruptible);
        bool ready = ring_has_event(c);
        // The dead flag and signals count only when the ring is empty, so events that are present
        // are still delivered.
        if (!ready && c->dead)
            result = -einval;
        else if (!ready && event_signal_pending())
            result = -eintr;
        else if (!ready) {
            if (event_sleep_hook) {
                event_sleep_hook(&c->wait);
                if (timed)
                    timed_out = true;
            } else if (timed) {
                // The ticks left carry over to the next round, so repeated wakeups don't stretch
                // the wait past the timeout.
                ticks = sleep_timeout(ticks);
                if (ticks == 0)
                    timed_out = true;
            } else {
                run_scheduler();
            }
        }
        if (!event_sleep_hook)
            wait_entry_finish(&c->wait, &w);
        if (result)
            break;
        // Runs even when the time has just run out, so an event that came in at the last moment is
        // returned.
        while (copied < maximum && ring_event_take(c, &e)) {
            if (copy_to_user_space(user_events + copied, &e, sizeof e))
                return copied ? copied : -efault;
            copied++;
        }
        if (copied >= minimum)
            break;
    }
    return copied ? copied : result;
}

}  // namespace

int async_io_block_check(const async_io_block* b) {
    if (b->reserved1 || b->reserved2)
        return -einval;
    // Addresses and sizes are 32 bits wide here, so nothing may be set in the upper halves, and a
    // count must stay below 2^31 to fit a signed result.
    if ((b->buffer >> 32) || (b->count >> 32) || u32(b->count) >= 0x80000000u)
        return -einval;
    // Opcodes 0 to 3, 7 and 8 pass; 4 to 6 and everything above 8 are refused.
    if (b->opcode > async_op_write_vector || (b->opcode >= 4 && b->opcode <= 6))
        return -einval;
    if (b->flags & ~async_block_flag_event_counter)
        return -einval;
    return 0;
}

void (*async_io_complete_unlocked_hook)(async_io_context* context);

int async_io_request_put_locked(async_io_request* r) {
    // The context lock is held, so a plain decrement is enough.
    if (--r->users < 0)
        panic_halt("async I/O: request users below zero\n");
    if (r->users)
        return 0;
    // A kill may have unlinked the request already, and then the link is empty.
    if (!list_empty(&r->active_link))
        list_del_init(&r->active_link);
    r->cancel = nullptr;
    r->retry = nullptr;
    // The last release of a file can't run under the context lock with interrupts off, so that
    // request goes to the work item. A request from a refused submission still has its file and
    // takes the same path.
    if (!r->file || file_put_unless_last(r->file)) {
        request_free(r);
        return 1;
    }
    // deferred_lock nests inside the context lock. deferred_put_run takes the two one after the
    // other, never nested the other way.
    u32 irq = spinlock_acquire_irqsave(&deferred_lock);
    r->deferred_next = deferred_list;
    deferred_list = r;
    spinlock_release_irqrestore(&deferred_lock, irq);
    system_work_enqueue(&deferred_work);
    return 1;
}

void async_io_request_put(async_io_request* r) {
    async_io_context* c = r->context;
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    async_io_request_put_locked(r);
    spinlock_release_irqrestore(&c->lock, irq);
}

int async_io_complete(async_io_request* r, long result, long result2) {
    if (r->key == async_key_sync) {
        // A synchronous request has no context and no ring; its one user is the task in
        // async_io_sync_wait.
        if (r->users != 1)
            panic_halt("async I/O: a synchronous request completed with %d users\n", r->users);
        r->user_data = u64(s64(result));
        // The owner is read before users drops to zero: from then on the waiter may return and the
        // request may be gone. The release store also makes the result visible to the waiter
        // first.
        task_record* t = r->owner;
        __atomic_store_n(&r->users, 0, __ATOMIC_RELEASE);
        task_wake(t);
        return 1;
    }
    async_io_context* c = r->context;
    // Once the request is dropped nothing holds the context but this read section.
    rcu_reader_enter();
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    // A completed request must not get another attempt from the run list.
    if (!list_empty(&r->run_link))
        list_del_init(&r->run_link);
    // A cancelled request leaves no event in the ring, as the cancel call hands its event to the
    // program directly.
    if (!(r->flags & async_flag_cancelled)) {
        async_io_event e = {r->user_data, u64(r->object), s64(result), s64(result2)};
        u32 ring_irq = spinlock_acquire_irqsave(&c->ring_lock);
        // The event is written before the tail moves past it; in the other order a reader could
        // copy a slot not yet filled. In a ring of 127 slots a tail of 126 wraps to 0.
        async_ring_slot_access(c, c->tail, &e, true);
        u32 tail = (c->tail + 1) % c->slots;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        __atomic_store_n(&c->tail, tail, __ATOMIC_RELEASE);
        async_ring_word_write(c, 12, tail);
        spinlock_release_irqrestore(&c->ring_lock, ring_irq);
        // Signalled after the tail has moved, so a program woken by the counter finds the event in
        // the ring.
        if (r->event_counter)
            event_counter_signal(r->event_counter, 1);
    }
    int freed = async_io_request_put_locked(r);
    // The readers are woken before the lock goes: once it is free a destroyer may find the
    // context idle and release it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (wait_head_has_waiters(&c->wait))
        wait_queue_wake(&c->wait, wake_mode_normal, 1, nullptr);
    spinlock_release_irqrestore(&c->lock, irq);
    if (kern_unlikely(async_io_complete_unlocked_hook != nullptr))
        async_io_complete_unlocked_hook(c);
    rcu_reader_exit();
    return freed;
}

long async_io_sync_wait(async_io_request* r) {
    task_record* self = current_task();
    for (;;) {
        // The state is set before the test: a wake that comes in between sets the task running
        // again, so the sleep isn't entered for good. A kick wakes the task as well, hence the
        // loop.
        __atomic_store_n(&self->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&r->users, __ATOMIC_ACQUIRE) == 0)
            break;
        run_scheduler();
    }
    __atomic_store_n(&self->run_state, s32(task_running), __ATOMIC_SEQ_CST);
    return long(s64(r->user_data));
}

void async_io_request_kick(async_io_request* r) {
    if (r->key == async_key_sync) {
        // No context lock covers a synchronous request, so the flag is set atomically; for the
        // others the lock is enough.
        __atomic_fetch_or(&r->flags, async_flag_kicked, __ATOMIC_ACQ_REL);
        task_wake(r->owner);
        return;
    }
    async_io_context* c = r->context;
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    bool was = r->flags & async_flag_kicked;
    r->flags |= async_flag_kicked;
    // A request is linked and the work queued once, however many kicks arrive before its next
    // attempt.
    if (!was && list_empty(&r->run_link)) {
        list_add_tail(&r->run_link, &c->run_list);
        work_queue_for(c);
    }
    spinlock_release_irqrestore(&c->lock, irq);
}

void async_io_wait_idle(async_io_context* c) {
    task_record* self = current_task();
    for (;;) {
        u32 irq = spinlock_acquire_irqsave(&c->lock);
        bool idle = c->active == 0;
        spinlock_release_irqrestore(&c->lock, irq);
        if (idle)
            return;
        // Runs block completions that are waiting, since they may be the very ones this context
        // waits for; if some ran, the count is looked at again before sleeping.
        if (block_completions_run())
            continue;
        if (event_sleep_hook) {
            event_sleep_hook(&c->wait);
            continue;
        }
        wait_entry_record w;
        wait_entry_init(&w, self, wait_entry_default_wake);
        wait_entry_prepare(&c->wait, &w, task_uninterruptible);
        // The count is read again once the entry is queued, so a last request that finished after
        // the first look doesn't leave this task asleep.
        irq = spinlock_acquire_irqsave(&c->lock);
        idle = c->active == 0;
        spinlock_release_irqrestore(&c->lock, irq);
        if (!idle)
            sleep_timeout(10);  // deferred releases run from a work item: look again soon
        wait_entry_finish(&c->wait, &w);
    }
}

long async_io_submit(u32 id, s32 count, async_io_block** user_array) {
    if (count < 0)
        return -einval;
    // The cap keeps the size computed below within 32 bits: 0x1fffffff pointers of 4 bytes make
    // 0x7ffffffc.
    u32 n = u32(count) > async_submit_max ? async_submit_max : u32(count);
    if (!user_range_ok(uptr(user_array), n * u32(sizeof(void*)), current_thread()->user_address_limit))
        return -efault;
    async_io_context* c = async_io_context_lookup(id);
    if (!c)
        return -einval;
    if (n == 0) {
        async_io_context_put(c);
        return 0;
    }
    io_plug plug;
    io_plug_start(&plug);
    request_batch batch{};
    long err = 0;
    u32 i = 0;
    for (; i < n; ++i) {
        u32 pointer;
        if (user_read_4(user_array + i, &pointer)) {
            err = -efault;
            break;
        }
        async_io_block block;
        auto* user_block = reinterpret_cast<async_io_block*>(uptr(pointer));
        if (copy_from_user_space(&block, user_block, sizeof block)) {
            err = -efault;
            break;
        }
        // The number left, this block included, limits how many requests a refill allocates: 3
        // blocks left allocate at most 3, and 100 left allocate 32.
        if ((err = submit_one(c, user_block, &block, &batch, n - i)))
            break;
    }
    io_plug_finish(&plug);
    // Must come before the put, as it takes the context lock and gives back the reserved room.
    batch_free_unused(c, &batch);
    async_io_context_put(c);
    // An error is reported only when the first block fails. If the third of five is bad, the call
    // returns 2, and the program meets the error when it submits the rest.
    return i ? long(i) : err;
}

long async_io_submit_call(u32 id, s32 count, async_io_block** user_array) {
    return async_io_submit(id, count, user_array);
}

long async_io_getevents_call(u32 id, s32 minimum, s32 maximum, async_io_event* user_events, const void* user_timeout) {
    async_io_context* c = async_io_context_lookup(id);
    if (!c)
        return -einval;
    long r = -einval;
    // The bounds also rule out a negative maximum, since it can't be below a minimum of at least
    // 0.
    if (minimum >= 0 && minimum <= maximum)
        r = events_read(c, minimum, maximum, user_events, user_timeout);
    async_io_context_put(c);
    return r;
}

long async_io_cancel_call(u32 id, async_io_block* user_block, async_io_event* user_result) {
    u32 key;
    if (user_read_4(&user_block->key, &key))
        return -efault;
    async_io_context* c = async_io_context_lookup(id);
    if (!c)
        return -einval;
    async_io_request* found = nullptr;
    async_cancel_fn cancel = nullptr;
    u32 irq = spinlock_acquire_irqsave(&c->lock);
    for (list_node* n = c->active_list.next; n != &c->active_list; n = n->next) {
        auto* r = container_of(n, async_io_request, active_link);
        // A request is known by the address of its control block together with the key in it.
        // Without a match, or without a cancel method, the result stays -EINVAL.
        if (r->object == uptr(user_block) && r->key == key) {
            if (r->cancel) {
                found = r;
                cancel = r->cancel;
                // The method runs without the lock, so this user keeps the request in memory even
                // if it completes meanwhile.
                r->users++;
                r->flags |= async_flag_cancelled;
            }
            break;
        }
    }
    spinlock_release_irqrestore(&c->lock, irq);
    long result = -einval;
    if (found) {
        async_io_event e = {found->user_data, u64(found->object), 0, 0};
        result = cancel(found, &e);
        if (result == 0 && copy_to_user_space(user_result, &e, sizeof e))
            result = -efault;
        // The reference taken for the call goes with it.
        async_io_request_put(found);
    }
    async_io_context_put(c);
    return result;
}

int file_aio_fsync(async_io_request* request, int data_only) {
    // The range runs from 0 to the largest signed 64-bit offset, so it covers the whole file. The
    // sync's result is returned directly and request_attempt completes the request with it.
    return file_sync_range(request->file, 0, s64(~u64(0) >> 1), data_only);
}

}  // namespace kern
