// Pipe buffers and the pipe record: the generic buffer operations, the pipe lock (the inode's
// mutex), sleeping on the pipe's queue, and allocating and freeing the record with its ring.
#include "base/assertion.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "memory/space/high_map.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "x86/paging/fixmap.h"

namespace kern {

// Provides the operations that pipe slots call through their table, and manages the lifetime of
// the pipe record that holds the ring. Pages are reference counted: a slot owns one reference,
// which release either drops or hands to the pipe as its spare page. The inode's mutex serves as
// the pipe lock, and pipe_wait gives it up while sleeping and takes it back before returning.
// Anonymous and packet buffers share the same functions and differ only in whether writes may
// merge.
void (*pipe_wait_hook)(pipe_record* pipe);

void* pipe_buffer_map(pipe_record*, pipe_buffer_slot* slot, int atomic) {
    if (atomic) {
        // The flag records which kind of mapping was made, because pipe_buffer_unmap gets no such
        // argument and must undo the matching one.
        slot->flags |= pipe_slot_mapped_atomic;
        return temp_map_atomic(slot->page);
    }
    return page_is_high(slot->page) ? high_page_map(slot->page) : page_address(slot->page);
}

void pipe_buffer_unmap(pipe_record*, pipe_buffer_slot* slot, void* address) {
    if (slot->flags & pipe_slot_mapped_atomic) {
        slot->flags &= ~pipe_slot_mapped_atomic;
        temp_map_atomic_release(address);
    } else if (page_is_high(slot->page)) {
        high_page_unmap(slot->page);
    }
}

int pipe_buffer_confirm_noop(pipe_record*, pipe_buffer_slot*) { return 0; }

void pipe_buffer_anon_release(pipe_record* pipe, pipe_buffer_slot* slot) {
    page_record* page = slot->page;
    // An unshared page is kept for the next write: most pipes cycle through one page.
    if (page_ref_count(page) == 1 && !pipe->spare_page)
        pipe->spare_page = page;
    else
        page_ref_drop(page);
}

void pipe_buffer_release(pipe_record*, pipe_buffer_slot* slot) { page_ref_drop(slot->page); }

int pipe_buffer_steal(pipe_record*, pipe_buffer_slot* slot) {
    page_record* page = slot->page;
    // Only a page with a single reference can be taken over. On 0 the page is returned locked, and
    // on 1 it is left untouched.
    if (page_ref_count(page) != 1) return 1;
    page_lock(page);
    return 0;
}

void pipe_buffer_get(pipe_record*, pipe_buffer_slot* slot) { page_ref_get(slot->page); }

const pipe_buffer_ops pipe_anon_buffer_ops = {
    .can_merge = 1,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = pipe_buffer_confirm_noop,
    .release = pipe_buffer_anon_release,
    .steal = pipe_buffer_steal,
    .get = pipe_buffer_get,
};

// Packet buffers never merge: each write stays one record for the reader.
const pipe_buffer_ops pipe_packet_buffer_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = pipe_buffer_confirm_noop,
    .release = pipe_buffer_anon_release,
    .steal = pipe_buffer_steal,
    .get = pipe_buffer_get,
};

void pipe_lock(pipe_record* pipe) {
    if (pipe->inode) mutex_acquire(&pipe->inode->mutex);
}

void pipe_unlock(pipe_record* pipe) {
    if (pipe->inode) mutex_release(&pipe->inode->mutex);
}

void pipe_lock_pair(pipe_record* a, pipe_record* b) {
    KERN_ASSERT(a != b);
    // Both locks are taken in address order, so two callers naming the same pair in opposite order
    // cannot deadlock.
    if (a > b) {
        pipe_record* t = a;
        a = b;
        b = t;
    }
    pipe_lock(a);
    pipe_lock(b);
}

// Must be entered with the pipe lock held. It waits once and tests no condition, so the caller has
// to check its own condition again afterwards, as fifo_partner_wait does in its loop.
void pipe_wait(pipe_record* pipe) {
    if (pipe_wait_hook) {
        pipe_unlock(pipe);
        pipe_wait_hook(pipe);
        pipe_lock(pipe);
        return;
    }
    wait_entry_record w;
    wait_entry_init(&w, current_task(), wait_entry_default_wake);
    // The entry is queued before the lock is released. A partner that takes the lock and wakes the
    // queue right away then finds this task; in the other order that wake-up would be lost.
    wait_entry_prepare(&pipe->wait, &w, task_interruptible);
    pipe_unlock(pipe);
    run_scheduler();
    wait_entry_finish(&pipe->wait, &w);
    pipe_lock(pipe);
}

pipe_record* pipe_record_alloc(inode_record* inode) {
    auto* pipe = static_cast<pipe_record*>(sized_alloc(sizeof(pipe_record), alloc_kernel));
    if (!pipe) return nullptr;
    *pipe = {};
    pipe->slots = static_cast<pipe_buffer_slot*>(sized_alloc(pipe_default_slots * sizeof(pipe_buffer_slot), alloc_kernel));
    if (!pipe->slots) {
        object_free(pipe);
        return nullptr;
    }
    for (u32 i = 0; i < pipe_default_slots; i++) pipe->slots[i] = {};
    wait_head_init(&pipe->wait);
    // Starting at 1 makes both counters differ from the version 0 that newly opened files are
    // given.
    pipe->reader_counter = pipe->writer_counter = 1;
    pipe->count = pipe_default_slots;
    pipe->inode = inode;
    return pipe;
}

void pipe_record_free(pipe_record* pipe) {
    for (u32 i = 0; i < pipe->count; i++) {
        pipe_buffer_slot* s = &pipe->slots[i];
        if (s->ops) s->ops->release(pipe, s);
    }
    // The spare goes after the slots, because releasing an anonymous slot in the loop above may
    // have just put its page there.
    if (pipe->spare_page) page_ref_drop(pipe->spare_page);
    object_free(pipe->slots);
    object_free(pipe);
}

void pipe_record_free_locked(inode_record* inode) {
    auto* pipe = static_cast<pipe_record*>(inode->special);
    // The pointer is cleared before the record is freed so that the inode does not keep a dangling
    // one. named_pipe_open calls this with the inode's mutex held.
    inode->special = nullptr;
    pipe_record_free(pipe);
}

pipe_record* pipe_of_file(open_file* file) {
    inode_record* inode = file->inode;
    if (!inode || (inode->mode & inode_mode_type_mask) != inode_mode_fifo) return nullptr;
    return static_cast<pipe_record*>(inode->special);
}

}  // namespace kern
