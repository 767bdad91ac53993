// Per-buffer trackers, the buffer state bit lock, block copies and the task's tagged handle word.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr allocation_flags copy_flags = 0x50;

unsigned copy_order(u32 block_size) {
    unsigned order = 0;
    while ((page_size << order) < block_size)
        ++order;
    return order;
}

bool tracker_unused(const journal1_buffer_tracker* t) {
    return t->refs == 0 && !t->transaction && !t->next_owner && !t->checkpoint_transaction;
}

// The buffer state lock is held; the tracker goes when nobody needs it. True when it went.
bool tracker_release_if_unused(block_buffer* b, journal1_buffer_tracker* t) {
    if (!tracker_unused(t))
        return false;
    KERN_ASSERT(t->kind == j1_list_none);
    if (t->frozen_copy)
        cold_journal1_free_buffer_copy(t->frozen_copy, b->size);
    if (t->committed_copy)
        cold_journal1_free_buffer_copy(t->committed_copy, b->size);
    b->private_data = nullptr;
    bb_clear(b, bb_journal_tracked);
    object_free(t);
    return true;
}

}  // namespace

void journal1_state_lock(block_buffer* b) {
    preempt_disable();
    while (bb_test_set(b, bb_journal_state_lock)) {
        while (bb_test(b, bb_journal_state_lock))
            __builtin_ia32_pause();
    }
}

bool journal1_state_trylock(block_buffer* b) {
    preempt_disable();
    if (!bb_test_set(b, bb_journal_state_lock))
        return true;
    preempt_enable();
    return false;
}

void journal1_state_unlock(block_buffer* b) {
    bb_clear(b, bb_journal_state_lock);
    preempt_enable();
}

journal1_buffer_tracker* journal1_tracker_attach_locked(block_buffer* b) {
    journal1_buffer_tracker* fresh = nullptr;
    // A buffer seen untracked (a new data block, most often) gets its tracker made before the
    // first hold of the lock, not after a hold that only finds it missing; the check under the
    // lock still decides.
    if (!buffer_tracked(b))
        fresh = static_cast<journal1_buffer_tracker*>(
            sized_alloc(sizeof(journal1_buffer_tracker), alloc_kernel | alloc_zero));
    for (;;) {
        journal1_state_lock(b);
        if (buffer_tracked(b)) {
            journal1_buffer_tracker* t = buffer_tracker(b);
            t->refs++;
            if (fresh) {
                journal1_state_unlock(b);
                object_free(fresh);
                journal1_state_lock(b);
            }
            return t;
        }
        if (fresh) {
            fresh->buffer = b;
            fresh->refs = 1;
            b->private_data = fresh;
            bb_set(b, bb_journal_tracked);
            buffer_hold(b);  // the tracker keeps its buffer
            return fresh;
        }
        journal1_state_unlock(b);
        // Trackers must exist for the journal to work at all: keep trying.
        while (!(fresh = static_cast<journal1_buffer_tracker*>(
                     sized_alloc(sizeof(journal1_buffer_tracker), alloc_kernel | alloc_zero))))
            ;
    }
}

journal1_buffer_tracker* journal1_tracker_attach(block_buffer* b) {
    journal1_buffer_tracker* t = journal1_tracker_attach_locked(b);
    journal1_state_unlock(b);
    return t;
}

journal1_buffer_tracker* journal1_tracker_get(block_buffer* b) {
    journal1_state_lock(b);
    journal1_buffer_tracker* t = nullptr;
    if (buffer_tracked(b)) {
        t = buffer_tracker(b);
        t->refs++;
    }
    journal1_state_unlock(b);
    return t;
}

void journal1_tracker_put(journal1_buffer_tracker* t) {
    block_buffer* b = t->buffer;
    journal1_state_lock(b);
    KERN_ASSERT(t->refs > 0);
    t->refs--;
    bool gone = tracker_release_if_unused(b, t);
    journal1_state_unlock(b);
    if (gone)
        buffer_release(b);
}

// With the state lock held: drop a reference taken under it, freeing the tracker when unused.
// The buffer reference the tracker held is then the caller's to release.
bool journal1_tracker_put_locked(journal1_buffer_tracker* t) {
    KERN_ASSERT(t->refs > 0);
    t->refs--;
    return tracker_release_if_unused(t->buffer, t);
}

void* journal1_buffer_copy_alloc(u32 block_size) {
    return pages_get_free_address(copy_flags, copy_order(block_size));
}

void cold_journal1_free_buffer_copy(void* copy, u32 block_size) {
    if (copy)
        pages_free_by_address(copy, copy_order(block_size));
}

u32 journal1_page_block_count(inode_record* inode) {
    u32 bits = inode->block_bits;
    return bits >= page_shift ? 1 : 1u << (page_shift - bits);
}

journal1_handle* journal1_current_handle() {
    task_record* t = current_task();
    if (!t)
        return nullptr;
    uptr w = reinterpret_cast<uptr>(t->journal_handle);
    if (w < 4096 || (w & journal_handle_tag_mask) != journal1_handle_tag)
        return nullptr;
    return reinterpret_cast<journal1_handle*>(w & ~journal_handle_tag_mask);
}

void journal1_current_handle_set(journal1_handle* h) {
    task_record* t = current_task();
    t->journal_handle = h ? reinterpret_cast<void*>(reinterpret_cast<uptr>(h) | journal1_handle_tag) : nullptr;
}

}  // namespace kern
