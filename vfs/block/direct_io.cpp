// Direct I/O engine. One state per call; the submitter holds one reference and every request
// in flight one more. Completions push requests onto the state's completed list, and the
// submitter reaps them (releasing their pages) until only its own reference is left.
#include "vfs/block/direct_io.h"

#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"
#include "memory/space/pagetable.h"
#include "sched/waits/wait.h"
#include "vfs/block/async_io.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"
#include "core/process/task_record.h"
#include "x86/paging/fixmap.h"

namespace kern {

direct_io_pin_fn direct_io_pin = user_pages_pin_fast;

namespace {

[[noreturn]] void dio_fatal(const char* what) { panic_halt("direct I/O: %s\n", what); }

struct direct_io_state {
    u32 flags;
    u32 mode;
    inode_record* inode;
    s64 size_at_submission;
    spinlock lock;
    s32 page_error;
    s32 io_error;
    u32 references;
    block_request* completed;
    u32 waiting;  // bit 0: the submitter sleeps until a completion clears it
    async_request* request;
    s64 result;
    bool asynchronous;  // the last completion finishes the call
    s64 offset;
    direct_io_done_fn done;  // when set, ends the call in the file system's place
    void* private_word;      // the request's private pointer at the start, for `done`
};

struct direct_io_cursor {
    direct_io_state* state;
    block_device_record* device;
    get_block_fn get_block;
    direct_io_submit_fn submit;
    u32 io_bits;        // bits of the I/O unit
    u32 factor;         // file-system block bits minus I/O bits
    u64 block;          // block in file, I/O units
    u64 final_block;    // end of the current segment
    u64 available;      // mapped blocks not yet used
    u64 next_device_block;
    bool fresh;         // the current mapping was just allocated
    bool boundary;
    bool at_end;        // a read reached the end of the file
    u32 reap_counter;
    u32 pages_in_io;    // estimate of the pages still to go into requests
    block_request* open;
    u64 open_next_block;  // device block after the open request's last
    s64 open_logical_end;
    // Pinned pages not yet consumed.
    page_record* pages[direct_io_pin_batch];
    u32 head, tail;
    uptr user_address;  // next page to pin
    u32 pages_left;     // pages of the segment still to pin
};

bool is_write(const direct_io_state* s) { return s->mode & blk_mode_write; }

void release_pinned(direct_io_cursor* c) {
    while (c->head < c->tail)
        page_ref_drop(c->pages[c->head++]);
    c->head = c->tail = 0;
}

// Ends one request: its pages are released (dirtied first for a read into them).
int request_finish(direct_io_state* s, block_request* r) {
    int err = 0;
    if (!blockreq_flag(r, br_up_to_date)) {
        s->io_error = -eio;
        err = -eio;
    }
    if (s->asynchronous && !is_write(s)) {
        // Dirtied at submission; one cleaned meanwhile is dirtied again from process context.
        blockreq_pages_check_dirty(r);
        return err;
    }
    // Pages a read filled are dirtied as the asynchronous road does it, through their mapping:
    // a file page given as the buffer is then counted and written like any other.
    if (!is_write(s)) blockreq_pages_mark_dirty(r);
    for (u32 i = 0; i < r->vector_count; ++i) page_ref_drop(r->vectors[i].page);
    blockreq_put(r);
    return err;
}

long call_complete(direct_io_state* s, s64 offset, int error, bool asynchronous);
void call_finish_async(direct_io_state* s);

// A request of an asynchronous call: ended here, and the last one finishes the call.
void async_request_done(block_request* r, int) {
    direct_io_state* s = static_cast<direct_io_state*>(r->private_data);
    int err = request_finish(s, r);
    u32 irq = spinlock_acquire_irqsave(&s->lock);
    if (err && !s->io_error)
        s->io_error = err;
    u32 left = --s->references;
    bool wake = left == 1 && s->waiting;
    if (wake)
        s->waiting = 0;
    spinlock_release_irqrestore(&s->lock, irq);
    if (wake) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the release is a plain store
        bit_waiters_wake(&s->waiting, 0);
    }
    if (left == 0)
        call_finish_async(s);
}

void sync_request_done(block_request* r, int) {
    direct_io_state* s = static_cast<direct_io_state*>(r->private_data);
    u32 irq = spinlock_acquire_irqsave(&s->lock);
    r->next = s->completed;
    s->completed = r;
    s->references--;
    bool wake = s->waiting;
    s->waiting = 0;
    spinlock_release_irqrestore(&s->lock, irq);
    if (wake) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the release is a plain store
        bit_waiters_wake(&s->waiting, 0);
    }
}

// Takes every completed request off the list and ends it: the first error.
int reap(direct_io_state* s) {
    u32 irq = spinlock_acquire_irqsave(&s->lock);
    block_request* list = s->completed;
    s->completed = nullptr;
    spinlock_release_irqrestore(&s->lock, irq);
    int first = 0;
    while (list) {
        block_request* r = list;
        list = r->next;
        r->next = nullptr;
        int err = request_finish(s, r);
        if (err && !first)
            first = err;
    }
    return first;
}

void request_send(direct_io_cursor* c) {
    block_request* r = c->open;
    if (!r)
        return;
    direct_io_state* s = c->state;
    r->private_data = s;
    r->completion = s->asynchronous ? async_request_done : sync_request_done;
    {
        u32 irq = spinlock_acquire_irqsave(&s->lock);
        s->references++;
        spinlock_release_irqrestore(&s->lock, irq);
    }
    if (s->asynchronous && !is_write(s))
        blockreq_pages_mark_dirty(r);
    if (c->submit)
        c->submit(s->mode, r, s->inode, c->open_logical_end - s64(r->size));
    else
        submit_block_io(s->mode, r);
    c->open = nullptr;
    c->boundary = false;
}

int request_start(direct_io_cursor* c, u64 device_block) {
    if (c->reap_counter++ >= direct_io_reap_every) {
        c->reap_counter = 0;
        if (int err = reap(c->state))
            return err;
    }
    u32 vectors = c->pages_in_io ? c->pages_in_io : 1;
    u32 max = blockreq_max_vectors(c->device);
    if (vectors > max)
        vectors = max;
    if (vectors > blockreq_set_max_vectors)
        vectors = blockreq_set_max_vectors;
    if (vectors == 0)
        dio_fatal("no vectors");
    block_request* r = blockreq_alloc(alloc_kernel, vectors);
    if (!r)
        return -enomem;
    r->device = c->device;
    r->sector = device_block << (c->io_bits - 9);
    c->open = r;
    return 0;
}

// One section of a page at a device block: joins the open request when it continues it in
// the file and on the device, else starts a new one.
int direct_io_submit_page(direct_io_cursor* c, page_record* page, u32 offset, u32 length, u64 device_block, s64 file_offset) {
    if (c->open && (c->open_next_block != device_block || c->open_logical_end != file_offset || c->boundary))
        request_send(c);
    for (int attempt = 0;; ++attempt) {
        if (!c->open)
            if (int err = request_start(c, device_block))
                return err;
        u32 before = c->open->vector_count;
        if (blockreq_add_page(c->open, page, length, offset) == length) {
            if (c->open->vector_count != before) {
                page_ref_take(page);
                if (c->pages_in_io > 1)
                    c->pages_in_io--;
            }
            break;
        }
        if (attempt)
            dio_fatal("a fresh request refused a section");
        request_send(c);
    }
    if (is_write(c->state))
        if (task_record* t = current_task())
            t->io_accounting[io_storage_written] += length;
    c->open_next_block = device_block + (length >> c->io_bits);
    c->open_logical_end = file_offset + length;
    return 0;
}

// Zeroes `count` I/O blocks of a fresh file-system block on the device from the zero page.
int zero_blocks(direct_io_cursor* c, u64 count, s64 file_offset) {
    for (u64 i = 0; i < count; ++i) {
        if (int err = direct_io_submit_page(c, zero_page, 0, 1u << c->io_bits, c->next_device_block, file_offset))
            return err;
        c->next_device_block++;
        file_offset += s64(1) << c->io_bits;
    }
    return 0;
}

s64 file_offset_of(const direct_io_cursor* c) { return s64(c->block << c->io_bits); }

// Maps more blocks from the block in file: 0 (available set, or 0 for a hole) or an error.
int map_more(direct_io_cursor* c) {
    direct_io_state* s = c->state;
    if (s->page_error)
        return s->page_error;
    u64 fs_first = c->block >> c->factor;
    u64 fs_end = (c->final_block + (1ull << c->factor) - 1) >> c->factor;
    block_buffer map{};
    map.size = u32(fs_end - fs_first) << (c->io_bits + c->factor);
    map.block_number = block_unassigned;
    int create = is_write(s);
    if ((s->flags & direct_io_skip_holes) && file_offset_of(c) < inode_size_read(s->inode))
        create = 0;
    if (int err = c->get_block(s->inode, fs_first, &map, create))
        return err;
    c->available = 0;
    c->fresh = false;
    if (!bb_test(&map, bb_mapped))
        return 0;
    u64 fs_blocks = map.size >> (c->io_bits + c->factor);
    if (fs_blocks == 0)
        return 0;
    c->available = u64(map.size) >> c->io_bits;
    c->next_device_block = map.block_number << c->factor;
    c->boundary = bb_test(&map, bb_boundary);
    if (bb_test(&map, bb_fresh)) {
        c->fresh = true;
        for (u64 i = 0; i < fs_blocks; ++i)
            buffer_alias_unmap(map.device, map.block_number + i);
    }
    u64 rem = c->block & ((1ull << c->factor) - 1);
    if (rem) {
        c->available -= rem;
        if (is_write(s) && c->fresh) {
            // The head of a new block before the write would otherwise hold old disk data.
            if (int err = zero_blocks(c, rem, file_offset_of(c) - s64(rem << c->io_bits)))
                return err;
        } else {
            c->next_device_block += rem;
        }
    }
    return 0;
}

page_record* next_page(direct_io_cursor* c, int* error) {
    direct_io_state* s = c->state;
    if (c->head == c->tail) {
        long want = c->pages_left < direct_io_pin_batch ? c->pages_left : direct_io_pin_batch;
        long got = direct_io_pin(c->user_address, want, !is_write(s), c->pages);
        if (got <= 0) {
            int err = got < 0 ? int(got) : -efault;
            if (is_write(s) && c->available && c->fresh && !s->page_error) {
                // Blocks just allocated get zeros rather than old disk data; the error follows.
                // Blocks that held data are left as they were.
                s->page_error = err;
                page_ref_take(zero_page);
                c->pages[0] = zero_page;
                c->head = 0;
                c->tail = 1;
                c->pages_left = 0;
            } else {
                *error = err;
                return nullptr;
            }
        } else {
            c->head = 0;
            c->tail = u32(got);
            c->user_address += uptr(got) * page_size;
            c->pages_left -= u32(got);
        }
    }
    return c->pages[c->head++];
}

void page_zero_range(page_record* page, u32 offset, u32 length) {
    char* a = static_cast<char*>(temp_map_atomic(page));
    memset(a + offset, 0, length);
    temp_map_atomic_release(a);
}

// The mapping loop of one segment: 0 or an error (-15 for a hole under a write).
int direct_io_run(direct_io_cursor* c, uptr address) {
    direct_io_state* s = c->state;
    const u32 per_page = page_size >> c->io_bits;
    u32 in_page = u32(address % page_size) >> c->io_bits;
    u64 size_end = (u64(s->size_at_submission) + (1u << c->io_bits) - 1) >> c->io_bits;
    while (c->block < c->final_block) {
        int err = 0;
        page_record* page = next_page(c, &err);
        if (!page)
            return err;
        while (in_page < per_page && c->block < c->final_block) {
            if (c->available == 0) {
                if ((err = map_more(c))) {
                    page_ref_drop(page);
                    return err;
                }
                if (c->available == 0) {
                    if (is_write(s)) {
                        page_ref_drop(page);
                        return direct_io_hole;
                    }
                    if (c->block >= size_end) {
                        // Past the end of the file: the segment ends here.
                        page_ref_drop(page);
                        c->at_end = true;
                        return 0;
                    }
                    page_zero_range(page, in_page << c->io_bits, 1u << c->io_bits);
                    c->block++;
                    in_page++;
                    continue;
                }
            }
            u64 chunk = c->available;
            if (chunk > per_page - in_page)
                chunk = per_page - in_page;
            if (chunk > c->final_block - c->block)
                chunk = c->final_block - c->block;
            if (chunk == 0)
                dio_fatal("empty chunk");
            if ((err = direct_io_submit_page(c, page, in_page << c->io_bits, u32(chunk) << c->io_bits, c->next_device_block,
                                      file_offset_of(c)))) {
                page_ref_drop(page);
                return err;
            }
            c->next_device_block += chunk;
            c->block += chunk;
            in_page += u32(chunk);
            c->available -= chunk;
            if (c->block > c->final_block)
                dio_fatal("past the segment");
        }
        page_ref_drop(page);
        in_page = 0;
    }
    return 0;
}

u32 logical_block_size(block_device_record* dev) {
    if (dev && dev->queue && dev->queue->logical_block_size)
        return dev->queue->logical_block_size;
    return 512;
}

// The end of the call: the bytes of the mapped part, or the first error. A file system's
// completion is told of it (an asynchronous one then completes the request itself);
// without one the inode's direct I/O ends here.
long call_complete(direct_io_state* s, s64 offset, int error, bool asynchronous) {
    s64 transferred = s->result;
    // A read may not report bytes beyond the size it started with; at or past that size it
    // transferred nothing.
    if (!is_write(s) && offset + transferred > s->size_at_submission) {
        transferred = s->size_at_submission - offset;
        if (transferred < 0)
            transferred = 0;
    }
    long result = error ? error : s->page_error ? s->page_error : s->io_error ? s->io_error : long(transferred);
    if (s->done)
        s->done(s->request, offset, transferred, s->private_word, int(result), asynchronous);
    else
        inode_direct_io_done(s->inode);
    return result;
}

// The last completion of a queued call: the state goes and the request is answered.
void call_finish_async(direct_io_state* s) {
    async_request* request = s->request;
    bool by_done = s->done;
    long result = call_complete(s, s->offset, 0, true);
    object_free(s);
    if (!by_done)
        async_io_complete(request, result, 0);
}

}  // namespace

long direct_io_build(int rw, async_request* request, inode_record* inode, block_device_record* device,
                     const io_segment* segments, s64 offset, u32 count, get_block_fn get_block,
                     direct_io_done_fn done, direct_io_submit_fn submit, u32 flags) {
    u32 mode = rw ? (blk_mode_write | blk_mode_sync) : 0;
    u32 io_bits = inode->block_bits;
    u32 unit = 1u << io_bits;
    auto use_logical = [&]() -> bool {
        if (!device)
            return false;
        u32 lbs = logical_block_size(device);
        if (lbs >= unit)
            return false;
        unit = lbs;
        io_bits = u32(__builtin_ctz(lbs));
        return true;
    };
    if ((u64(offset) & (unit - 1)) && (!use_logical() || (u64(offset) & (unit - 1))))
        return -einval;
    s64 end = offset;
    for (u32 i = 0; i < count; ++i) {
        end += segments[i].length;
        if (((segments[i].base | segments[i].length) & (unit - 1)) &&
            (!use_logical() || ((segments[i].base | segments[i].length) & (unit - 1))))
            return -einval;
    }
    if (!rw && end == offset)
        return 0;
    auto* s = static_cast<direct_io_state*>(sized_alloc(sizeof(direct_io_state), alloc_kernel));
    if (!s)
        return -enomem;
    memset(s, 0, sizeof(*s));
    spinlock_init(&s->lock, "direct_io");
    s->flags = flags;
    bool locked = false;
    if ((flags & direct_io_locking) && !rw) {
        mutex_acquire(&inode->mutex);
        locked = true;
        if (int err = mapping_writeout_wait_range(&inode->data, offset, end - 1)) {
            mutex_release(&inode->mutex);
            object_free(s);
            return err;
        }
    }
    __atomic_fetch_add(&inode->direct_io_count, 1, __ATOMIC_ACQ_REL);
    s->inode = inode;
    s->mode = mode;
    s->request = request;
    s->size_at_submission = inode_size_read(inode);
    s->references = 1;
    s->offset = offset;
    s->done = done;
    s->private_word = request ? request->private_data : nullptr;
    // A write that extends the file runs synchronously: the size changes after it.
    s->asynchronous = request && request->key != async_key_sync && !(rw && end > s->size_at_submission);

    direct_io_cursor* c = static_cast<direct_io_cursor*>(sized_alloc(sizeof(direct_io_cursor), alloc_kernel));
    if (!c) {
        if (locked)
            mutex_release(&inode->mutex);
        inode_direct_io_done(inode);
        object_free(s);
        return -enomem;
    }
    memset(c, 0, sizeof(*c));
    c->state = s;
    c->device = device;
    c->get_block = get_block;
    c->submit = submit;
    c->io_bits = io_bits;
    c->factor = inode->block_bits - io_bits;
    c->block = u64(offset) >> io_bits;
    c->pages_in_io = c->factor ? 2 : 0;
    for (u32 i = 0; i < count; ++i) {
        uptr a = segments[i].base;
        u32 len = segments[i].length;
        if (len)
            c->pages_in_io += u32(((a + len - 1) / page_size) - a / page_size + 1);
    }
    int err = 0;
    for (u32 i = 0; i < count && !err; ++i) {
        uptr a = segments[i].base;
        u32 len = segments[i].length;
        if (len == 0)
            continue;
        c->final_block = c->block + (len >> io_bits);
        c->user_address = a & ~uptr(page_size - 1);
        c->pages_left = u32(((a + len - 1) / page_size) - a / page_size + 1);
        c->head = c->tail = 0;
        err = direct_io_run(c, a);
        s->result += s64(len) - s64((c->final_block - c->block) << io_bits);
        release_pinned(c);
        if (c->at_end)
            break;
    }
    if (err == direct_io_hole)
        err = 0;
    // A partial fresh file-system block at the end: its tail is zeroed on the device.
    u64 rem = c->block & ((1ull << c->factor) - 1);
    if (!err && rw && c->fresh && c->factor && rem)
        err = zero_blocks(c, (1ull << c->factor) - rem, file_offset_of(c));
    request_send(c);
    release_pinned(c);
    if (locked)
        mutex_release(&inode->mutex);
    object_free(c);
    if (s->asynchronous) {
        u32 irq = spinlock_acquire_irqsave(&s->lock);
        bool whole = !err && s->result && s->result == end - offset;
        u32 left = whole ? --s->references : s->references;
        spinlock_release_irqrestore(&s->lock, irq);
        if (whole) {
            // Queued: the last completion finishes the call (this may have been it).
            if (left == 0)
                call_finish_async(s);
            return async_queued;
        }
        // Anything else is waited for here and answered as a synchronous call would be.
        for (;;) {
            irq = spinlock_acquire_irqsave(&s->lock);
            bool more = s->references > 1;
            if (more)
                s->waiting = 1;
            spinlock_release_irqrestore(&s->lock, irq);
            if (!more)
                break;
            io_wait_bit_clear(&s->waiting, 0);
        }
        long result = call_complete(s, offset, err, false);
        object_free(s);
        return result;
    }
    // Wait until every request has come back: completions may arrive one at a time, so one
    // reap is not enough.
    for (;;) {
        u32 irq = spinlock_acquire_irqsave(&s->lock);
        bool more = s->references > 1 && !s->completed;
        if (more)
            s->waiting = 1;
        bool last = s->references == 1 && !s->completed;
        spinlock_release_irqrestore(&s->lock, irq);
        if (last)
            break;
        if (more)
            io_wait_bit_clear(&s->waiting, 0);
        int e = reap(s);
        if (e && !s->io_error)
            s->io_error = e;
    }
    long result = call_complete(s, offset, err, false);
    object_free(s);
    return result;
}

long direct_io_entry(int rw, async_request* request, inode_record* inode, block_device_record* device,
                     const io_segment* segments, s64 offset, u32 count, get_block_fn get_block,
                     direct_io_done_fn done, direct_io_submit_fn submit, u32 flags) {
    return direct_io_build(rw, request, inode, device, segments, offset, count, get_block, done, submit, flags);
}

void inode_direct_io_done(inode_record* inode) {
    if (__atomic_sub_fetch(&inode->direct_io_count, 1, __ATOMIC_SEQ_CST) == 0)
        bit_waiters_wake(&inode->state, inode_direct_io_bit);
}

void inode_direct_io_wait(inode_record* inode) {
    // Asynchronous calls end at their last completion: sleep on the inode's bit until then.
    while (__atomic_load_n(&inode->direct_io_count, __ATOMIC_ACQUIRE)) {
        if (block_completions_run())
            continue;
        bit_wait_entry e;
        bit_wait_entry_init(&e, &inode->state, inode_direct_io_bit);
        wait_head_record* q = bit_wait_queue_of(&inode->state, inode_direct_io_bit);
        wait_entry_prepare(q, &e.entry, task_uninterruptible);
        if (__atomic_load_n(&inode->direct_io_count, __ATOMIC_ACQUIRE))
            sleep_timeout(1);
        wait_entry_finish(q, &e.entry);
    }
}

}  // namespace kern
