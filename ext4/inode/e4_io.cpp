// Completion records of writes into unwritten extents and their conversion. Completions run
// in interrupt context: they only queue records; conversion needs a handle and the data
// semaphore, and runs in the work queue or in fsync.
#include "ext4/inode/e4_io.h"

#include "base/assertion.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "core/process/task_record.h"
#include "vfs/block/async_io.h"
#include "vfs/block/async_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/files/open_file.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

e4_io_end* io_of_work(work_item* w) {
    return reinterpret_cast<e4_io_end*>(reinterpret_cast<char*>(w) - offsetof(e4_io_end, work));
}

void in_flight_drop(inode_record* inode) {
    __atomic_fetch_sub(&e4_i(inode)->unwritten_in_flight, 1, __ATOMIC_ACQ_REL);
}

void e4_io_end_work(work_item* w) {
    e4_io_end* io = io_of_work(w);
    inode_record* inode = io->inode;
    e4_inode_mem* ei = e4_i(inode);
    u32 f = spinlock_acquire_irqsave(&ei->completed_io_lock);
    if (io->flags & e4_io_fsync) {
        spinlock_release_irqrestore(&ei->completed_io_lock, f);
        system_work_enqueue(w);
        return;
    }
    if (list_empty(&io->link)) {
        // fsync converted it: only the freeing is left.
        spinlock_release_irqrestore(&ei->completed_io_lock, f);
        e4_io_end_free(io);
        return;
    }
    // fsync holds the inode mutex while it waits for this queue: never sleep on it here.
    if (!mutex_try_acquire(&inode->mutex)) {
        bool again = io->flags & e4_io_requeued;
        io->flags |= e4_io_requeued;
        spinlock_release_irqrestore(&ei->completed_io_lock, f);
        system_work_enqueue(w);
        if (again)
            yield_cpu();
        return;
    }
    list_del_init(&io->link);
    spinlock_release_irqrestore(&ei->completed_io_lock, f);
    e4_io_end_convert(io);
    mutex_release(&inode->mutex);
    e4_io_end_free(io);
}

}  // namespace

// Appends a completed record to its inode's list and has the work queue convert it; before
// the work queue runs (early boot) fsync or eviction converts it.
void e4_io_end_queue(e4_io_end* io) {
    e4_inode_mem* ei = e4_i(io->inode);
    bool worked = system_work_queue_ready();
    u32 f = spinlock_acquire_irqsave(&ei->completed_io_lock);
    if (worked)
        io->flags |= e4_io_worked;
    list_add_tail(&io->link, &ei->completed_io);
    spinlock_release_irqrestore(&ei->completed_io_lock, f);
    if (worked)
        system_work_enqueue(&io->work);
}

void e4_io_unwritten_mark(e4_io_end* io) {
    if (!(io->flags & e4_io_unwritten)) {
        io->flags |= e4_io_unwritten;
        __atomic_fetch_add(&e4_i(io->inode)->unwritten_in_flight, 1, __ATOMIC_ACQ_REL);
    }
}

// A record that will convert nothing goes without its conversion counted.
void e4_io_end_drop(e4_io_end* io) {
    if (io->flags & e4_io_unwritten)
        in_flight_drop(io->inode);
    e4_io_end_free(io);
}


e4_io_end* e4_io_end_alloc(inode_record* inode) {
    auto* io = static_cast<e4_io_end*>(sized_alloc(sizeof(e4_io_end), alloc_atomic | alloc_zero));
    if (!io)
        return nullptr;
    list_init(&io->link);
    io->inode = inode;
    work_item_init(&io->work, e4_io_end_work);
    __atomic_fetch_add(&e4_i(inode)->live_io, 1, __ATOMIC_ACQ_REL);
    return io;
}

void e4_io_end_free(e4_io_end* io) {
    KERN_ASSERT(io);
    inode_record* inode = io->inode;
    for (u32 i = 0; i < io->page_count; ++i)
        e4_io_hold_put(io->pages[i]);
    object_free(io);
    __atomic_fetch_sub(&e4_i(inode)->live_io, 1, __ATOMIC_ACQ_REL);
}

void e4_io_pending_wait(inode_record* inode) {
    while (__atomic_load_n(&e4_i(inode)->live_io, __ATOMIC_ACQUIRE))
        yield_cpu();
}

int e4_io_end_convert(e4_io_end* io) {
    inode_record* inode = io->inode;
    u32 bits = inode->block_bits;
    u32 first = u32(io->offset >> bits);
    u32 left = u32(((io->offset + io->size + (1 << bits) - 1) >> bits) - first);
    int err = 0;
    while (left && !err) {
        journal2_handle* h = e4_handle_start_inode(inode, e4_chunk_credits(inode, left));
        if (is_err(h)) {
            err = int(ptr_err(h));
            break;
        }
        e4_map_request mr{0, first, left, 0};
        int n = e4_blocks_map(h, inode, &mr, e4_get_create | e4_get_unwritten_ext | e4_get_convert);
        int e = E4_HANDLE_STOP(h);
        if (n <= 0) {
            err = n < 0 ? n : -eio;
            break;
        }
        err = e;
        first += u32(n);
        left -= u32(n) < left ? u32(n) : left;
    }
    if (err)
        log_printf(KERN_EMERG "ext4: inode %u: converting %lld+%u failed (%d): data may be lost\n", inode->number,
                   static_cast<long long>(io->offset), io->size, err);
    if (io->request) {
        // A queued direct write: its answer waited for the conversion.
        async_io_complete(io->request, err ? err : io->result, 0);
        io->request = nullptr;
    }
    if (io->flags & e4_io_direct)
        inode_direct_io_done(inode);
    if (io->flags & e4_io_unwritten)
        in_flight_drop(inode);
    return err;
}

int e4_completed_io_run(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    int result = 0;
    u32 f = spinlock_acquire_irqsave(&ei->completed_io_lock);
    while (!list_empty(&ei->completed_io)) {
        auto* io = reinterpret_cast<e4_io_end*>(ei->completed_io.next);
        list_del_init(&io->link);
        io->flags |= e4_io_fsync;
        spinlock_release_irqrestore(&ei->completed_io_lock, f);
        int r = e4_io_end_convert(io);
        f = spinlock_acquire_irqsave(&ei->completed_io_lock);
        io->flags &= ~e4_io_fsync;
        bool mine = !(io->flags & e4_io_worked);
        if (r < 0)
            result = r;
        if (mine) {
            // No work item holds it.
            spinlock_release_irqrestore(&ei->completed_io_lock, f);
            e4_io_end_free(io);
            f = spinlock_acquire_irqsave(&ei->completed_io_lock);
        }
    }
    spinlock_release_irqrestore(&ei->completed_io_lock, f);
    return result;
}

void e4_buffer_io_end_setup(block_buffer* b, inode_record* inode) {
    e4_io_end* io;
    while (!(io = e4_io_end_alloc(inode))) {
        log_printf(KERN_WARNING "ext4: no memory for a completion record, retrying\n");
        yield_cpu();
    }
    io->offset = s64(b->page->index) << page_shift;
    io->size = b->size;
    buffer_init_callback(b, e4_buffer_write_done, io);
}

void e4_buffer_write_done(block_buffer* b, int ok) {
    auto* io = static_cast<e4_io_end*>(b->private_data);
    if (bb_test_clear(b, e4_bb_uninit) && io) {
        inode_record* inode = io->inode;
        if (!ok) {
            // The blocks do not hold the data: they stay unwritten and read as zeroes; the
            // buffer's failure marks the mapping for fsync.
            io->flags |= e4_io_error;
            e4_io_end_free(io);
        } else if (!(inode->sb->flags & sb_active)) {
            log_printf(KERN_INFO "ext4: inode %u: conversion after unmount discarded\n", inode->number);
            e4_io_end_free(io);
        } else {
            e4_io_unwritten_mark(io);
            e4_io_end_queue(io);
        }
        b->private_data = nullptr;
        b->completion = nullptr;
    }
    buffer_async_write_done(b, ok);
}

void e4_io_conversion_mark(inode_record* inode, e4_map_request* map) {
    e4_inode_mem* ei = e4_i(inode);
    auto* io = static_cast<e4_io_end*>(__atomic_load_n(&ei->current_aio, __ATOMIC_ACQUIRE));
    // Write-out may map the same inode meanwhile: only the direct write's own task marks its
    // record.
    if (io && io->submitter == current_task())
        e4_io_unwritten_mark(io);
    else
        e4_state_set(ei, e4_state_dio_unwritten);
    if (e4_sb(inode->sb)->mount_options & e4_opt_dioread_nolock)
        map->flags |= e4_map_uninit;
}

void e4_direct_io_done(async_request* request, s64 offset, s64 bytes, void* private_word, int result,
                       int asynchronous) {
    KERN_ASSERT(request);
    inode_record* inode = request->file->mapping->owner;
    auto* io = static_cast<e4_io_end*>(private_word);
    if (io) {
        request->private_data = nullptr;
        if (bytes > 0 && result >= 0 && (io->flags & e4_io_unwritten)) {
            if (asynchronous) {
                // Answered once the written range reads as data.
                io->offset = offset;
                io->size = u32(bytes);
                io->request = request;
                io->result = result;
                e4_io_end_queue(io);
                return;
            }
            // Answered in the caller's context, which converts before it returns.
            e4_state_set(e4_i(inode), e4_state_dio_unwritten);
        }
        // Nothing written, or the write failed: the blocks stay unwritten and read as zeroes.
        e4_io_end_drop(io);
    }
    if (asynchronous)
        async_io_complete(request, result, 0);
    inode_direct_io_done(inode);
}

}  // namespace kern
