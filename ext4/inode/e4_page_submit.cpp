// Multi-block write-out: the buffers of consecutive pages become one block request per run
// of contiguous blocks instead of one request per buffer. Each request carries a completion
// record naming the pages it covers; a page stays under write-back until every request
// holding it has completed. A page of one buffer is held by its one request alone.
//
//   page 7: [b100 b101 b102 b103]  page 8: [b104 b105 | unmapped b0 b0]  page 9: [b300 ...]
//           └────────── request 1: blocks 100-105 ──────────┘            └ request 2 ...
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_io.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_request.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

ratelimit_state write_error_limit = KERN_RATELIMIT_INIT(500, 10);

// Takes over the caller's reference on the page.
e4_io_page* io_page_alloc(page_record* page) {
    auto* p = static_cast<e4_io_page*>(sized_alloc(sizeof(e4_io_page), alloc_atomic));
    if (!p)
        return nullptr;
    p->page = page;
    p->count = 1;
    return p;
}

// Starts a request at the buffer's block: 0 or -12.
int request_start(e4_io_submit* st, page_record* page, block_buffer* b, u32 offset) {
    e4_io_end* io = e4_io_end_alloc(page_mapping(page)->owner);
    if (!io)
        return -enomem;
    u32 vectors = blockreq_max_vectors(b->device);
    if (vectors > 256)
        vectors = 256;
    block_request* r = blockreq_alloc(alloc_atomic, vectors ? vectors : 1);
    if (!r) {
        e4_io_end_free(io);
        return -enomem;
    }
    r->device = b->device;
    r->sector = b->block_number * (b->size >> 9);
    r->completion = e4_write_request_done;
    r->private_data = io;
    io->offset = (s64(page->index) << page_shift) + offset;
    st->request = r;
    st->io = io;
    st->next_block = b->block_number;
    return 0;
}

// Adds one mapped buffer of the page (held by `hold`) to the request being built: 0 or -12.
// `state`: the buffer's state as the caller last read it.
int buffer_add(e4_io_submit* st, page_record* page, e4_io_hold hold, block_buffer* b, u32 offset, u32 state) {
    if (st->request &&
        (b->block_number != st->next_block || page->index != st->next_index || offset != st->next_page_offset))
        e4_io_request_send(st);
    for (;;) {
        if (!st->request)
            if (int err = request_start(st, page, b, offset))
                return err;
        e4_io_end* io = st->io;
        // A page of one buffer joins a request once.
        bool page_is_last = !e4_io_hold_sole(hold) && io->page_count && io->pages[io->page_count - 1] == hold;
        if (io->page_count == e4_io_max_pages && !page_is_last) {
            e4_io_request_send(st);
            continue;
        }
        if (blockreq_add_page(st->request, page, b->size, offset) != b->size) {
            KERN_ASSERT(st->request->size);  // a fresh request takes one buffer
            e4_io_request_send(st);
            continue;
        }
        // Seldom set: tested before the locked clear.
        if ((state & (1u << e4_bb_uninit)) && bb_test_clear(b, e4_bb_uninit))
            e4_io_unwritten_mark(io);
        io->size += b->size;
        st->next_block = b->block_number + 1;
        // Buffers divide their page: one ends inside it or at its end.
        u32 end = offset + b->size;
        st->next_index = end == page_size ? page->index + 1 : page->index;
        st->next_page_offset = end == page_size ? 0 : end;
        if (!page_is_last) {
            if (!e4_io_hold_sole(hold))
                e4_io_hold_shared(hold)->count++;
            io->pages[io->page_count++] = hold;
        }
        return 0;
    }
}

}  // namespace

page_record* e4_io_hold_target(e4_io_hold h) {
    return e4_io_hold_sole(h) ? e4_io_hold_page(h) : e4_io_hold_shared(h)->page;
}

page_record* e4_io_hold_release(e4_io_hold h) {
    if (e4_io_hold_sole(h))
        return e4_io_hold_page(h);
    e4_io_page* p = e4_io_hold_shared(h);
    if (__atomic_sub_fetch(&p->count, 1, __ATOMIC_ACQ_REL))
        return nullptr;
    page_record* page = p->page;
    object_free(p);
    return page;
}

void e4_io_hold_put(e4_io_hold h) {
    if (page_record* page = e4_io_hold_release(h)) {
        page_writeback_finish(page);
        page_ref_drop(page);
    }
}

namespace {

// The buffers of a locked page under write-back go into requests; the page is let go. A page
// of one buffer (no `iop`) passes its write-back and reference to the request taking the
// buffer, or ends its write-back here when none does.
int page_buffers_submit(e4_io_submit* st, page_record* page, e4_io_page* iop, u32 len, u32 settled,
                        writeout_request* wbc) {
    e4_io_hold hold = iop ? e4_io_hold_of(iop) : e4_io_hold_of(page);
    bool taken = false;
    // Locked and not under write-back yet: no completion can set the error meanwhile.
    if (page_flag_test(page, pg_error))
        page_flag_clear(page, pg_error);
    int err = 0;
    block_buffer* head = page_first_buffer(page);
    block_buffer* b = head;
    u32 offset = 0;
    do {
        if (offset >= len) {
            // Past the end of file: nothing for the device.
            memset(static_cast<char*>(page_address(page)) + offset, 0, b->size);
            bb_clear(b, bb_dirty);
            bb_set(b, bb_up_to_date);
        } else {
            // Dirty and fresh cleared in one update, each tested (the caller's update, when it
            // took them already).
            constexpr u32 both = (1u << bb_dirty) | (1u << bb_fresh);
            u32 was = settled != e4_buffer_untaken ? settled : __atomic_fetch_and(&b->state, ~both, __ATOMIC_ACQ_REL);
            bool dirty = was & (1u << bb_dirty);
            if (was & (1u << bb_fresh))
                buffer_alias_unmap(b->device, b->block_number);
            u32 now = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
            constexpr u32 ready = (1u << bb_mapped) | (1u << bb_up_to_date);
            if ((now & (ready | (1u << bb_delayed))) != ready || !dirty) {
                // Nothing to write here, and what follows does not continue the request.
                e4_io_request_send(st);
            } else if ((err = buffer_add(st, page, hold, b, offset, now))) {
                bb_set(b, bb_dirty);
                break;
            } else {
                taken = true;
            }
        }
        offset += b->size;
        b = b->next_in_page;
    } while (b != head);
    if (err)
        page_dirty_again_for_writeback(wbc, page);
    page_unlock_and_wake(page);
    // The request holding a page of one buffer is sent no sooner than the next page's buffer
    // is added, after this unlock.
    if (iop || !taken)
        e4_io_hold_put(hold);
    return err;
}

}  // namespace

int e4_page_batch_add(e4_io_submit* st, e4_page_batch* batch, page_record* page, u32 len, writeout_request* wbc,
                      u32 taken) {
    KERN_ASSERT(page_flag_test(page, pg_locked) && !page_flag_test(page, pg_writeback));
    block_buffer* head = page_first_buffer(page);
    bool one = head->next_in_page == head;
    KERN_ASSERT(taken == e4_buffer_untaken || one);
    e4_io_page* iop = nullptr;
    if (!one && !(iop = io_page_alloc(page))) {
        // Its dirty state was not cleared yet: it only counts as passed over.
        page_dirty_again_for_writeback(wbc, page);
        page_unlock_and_wake(page);
        page_ref_drop(page);
        return -enomem;
    }
    if (batch->count == e4_page_batch_max)
        e4_page_batch_submit(st, batch, wbc);
    e4_page_batch_put(batch, page, iop, len, taken);
    return 0;
}

void e4_page_batch_submit(e4_io_submit* st, e4_page_batch* batch, writeout_request* wbc) {
    page_writeback_begin_run(batch->pages, batch->count);
    for (u32 i = 0; i < batch->count; ++i) {
        if (int err = page_buffers_submit(st, batch->pages[i], batch->iops[i], batch->lens[i], batch->taken[i], wbc)) {
            if (!batch->first_err)
                batch->first_err = err;
        } else {
            batch->written++;
        }
    }
    batch->count = 0;
}

void e4_io_request_send(e4_io_submit* st) {
    block_request* r = st->request;
    st->request = nullptr;
    st->io = nullptr;
    if (!r)
        return;
    blockreq_get(r);
    submit_block_io(st->kind, r);
    KERN_ASSERT(!blockreq_flag(r, br_not_supported));
    blockreq_put(r);
}

void e4_write_request_done(block_request* r, int) {
    auto* io = static_cast<e4_io_end*>(r->private_data);
    KERN_ASSERT(io);
    bool failed = !blockreq_flag(r, br_up_to_date);
    u64 first = r->sector;
    r->private_data = nullptr;
    blockreq_put(r);
    inode_record* inode = io->inode;
    u32 bits = inode->sb->block_bits;
    // The pages whose last request this was end their write-back together.
    page_record* ended[e4_io_max_pages];
    u32 count = 0;
    for (u32 i = 0; i < io->page_count; ++i) {
        e4_io_hold h = io->pages[i];
        page_record* page = e4_io_hold_target(h);
        if (failed) {
            page_flag_set(page, pg_error);
            // Under write-back the page stays in its file.
            if (file_mapping_record* m = page_mapping(page))
                mapping_set_error(m, -eio);
        }
        if (e4_io_hold_release(h))
            ended[count++] = page;
    }
    io->page_count = 0;
    page_writeback_finish_run(ended, count);
    for (u32 i = 0; i < count; ++i)
        page_ref_drop(ended[i]);
    if (failed) {
        io->flags |= e4_io_error;
        if (ratelimit_allow(&write_error_limit, "e4_write_request_done"))
            log_printf(KERN_WARNING "ext4: inode %u: write of %lld+%u (first block %llu) failed\n", inode->number,
                       static_cast<long long>(io->offset), io->size,
                       static_cast<unsigned long long>(first >> (bits - 9)));
    }
    // The blocks of a failed write do not hold the data: unwritten ones stay so.
    if (failed || !(io->flags & e4_io_unwritten))
        e4_io_end_drop(io);
    else
        e4_io_end_queue(io);
}

}  // namespace kern
