// ext3 block mapping and truncation under the journal. Lookups are ext2's (the chain walk
// and its check work on either inode); allocation builds the missing branch top-down inside
// the handle, each new block of pointers with create access, and splices it in last.
// Truncation is ext2's tree walk with journalled steps: a subtree is freed before the pointer
// to it is cleared, blocks of pointers are revoked, and the handle is renewed when its
// credits run low (the inode stays on the orphan list with its new size meanwhile).
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext2/e2_alloc_map.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_block_map.h"
#include "extfs/ext2/e2_ops.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_trace.h"
#include "irq_time/time/timekeeping.h"
#include "memory/cache/truncate.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_page_io.h"

namespace kern {

namespace {

constexpr s32 direct_io_credits = 25;
constexpr u32 direct_io_max_blocks = 4096;
constexpr s32 low_credits = 12;

void map_result(e3_fs_info* fs, block_buffer* result, u32 block, u32 count, u32 boundary) {
    result->device = fs->e2.device;
    result->block_number = block;
    result->size = fs->e2.block_size;
    bb_set(result, bb_mapped);
    if (count > boundary)
        bb_set(result, bb_boundary);
}

void free_new_blocks(journal1_handle* h, inode_record* inode, const u32* fresh, u32 indirect, u32 data_first,
                     u32 data_count) {
    for (u32 i = 0; i < indirect; ++i)
        if (fresh[i])
            e3_blocks_free(h, inode, fresh[i], 1);
    if (data_count)
        e3_blocks_free(h, inode, data_first, data_count);
}

// A write's blocks mapped ahead in one call: at most this many (the walk stops at the end of
// a block of pointers anyway).
constexpr u32 ahead_max_blocks = 1024;

// After a mapping inside a file write: a run allocated past the caller's want stays mapped
// ahead (the inode goes on the orphan list first, in this handle); a block met inside the run
// mapped ahead is new to the caller (nothing was written in it), and leaves the run. The
// count the caller asked for, or an error.
int ahead_account(journal1_handle* h, inode_record* inode, u64 block, u32 n, u32 want, block_buffer* result) {
    e3_inode_mem* ei = e3_i(inode);
    u32 b = u32(block);
    if (bb_test(result, bb_fresh)) {
        if (n <= want)
            return int(n);
        // The run's blocks past the want are past the size until their pages are written.
        if (!e3_state_test(ei, e3_state_ahead_orphan) && list_empty(&ei->orphan_link) && inode->link_count) {
            if (int err = e3_orphan_list_insert(h, inode))
                return err;  // the caller's failure path gives the whole run back
            e3_state_set(ei, e3_state_ahead_orphan);
        }
        ei->ahead_first = b + want;
        ei->ahead_end = b + n;
        ei->ahead_device_first = u32(result->block_number) + want;
        result->size = want << inode->block_bits;
        return int(want);
    }
    return int(n > want ? want : n);
}

// A block inside the run mapped ahead: new to the caller, where the run put it (the map does
// not move under the inode's mutex, so no walk is needed), and it leaves the run. The write
// begins its pages in order, and one starting elsewhere gives the run back first, so the
// block is the run's first.
int ahead_take(inode_record* inode, u32 block, u32 want, block_buffer* result) {
    e3_inode_mem* ei = e3_i(inode);
    e3_fs_info* fs = e3_sb(inode->sb);
    u32 n = ei->ahead_end - block;
    if (n > want)
        n = want;
    u32 device_block = ei->ahead_device_first + (block - ei->ahead_first);
    map_result(fs, result, device_block, n, n);
    bb_set(result, bb_fresh);
    result->size = n << inode->block_bits;
    ei->ahead_device_first = device_block + n;
    ei->ahead_first = block + n;
    if (ei->ahead_first == ei->ahead_end) {
        // All begun: nothing for a sync or close to give back.
        __atomic_store_n(&ei->ahead_end, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&ei->ahead_first, 0, __ATOMIC_RELAXED);
    }
    return 0;
}

}  // namespace

void e3_ahead_drop(inode_record* inode) {
    e3_inode_mem* ei = e3_i(inode);
    if (e3_ahead_pending(ei))
        e3_write_failed_truncate(inode);
}

s32 e3_truncate_credits(inode_record* inode) {
    u64 blocks = inode->blocks >> (inode->sb->block_bits - 9);
    return s32(12 + (blocks < 2 ? 2 : blocks > 64 ? 64 : blocks));
}

int e3_truncate_allowed(inode_record* inode) {
    u16 m = inode->mode;
    if (mode_is_regular(m) || mode_is_dir(m))
        return 1;
    if (mode_is_link(m))
        return inode->ops != &e3_fast_symlink_inode_ops;
    return 0;
}

namespace {

int map_blocks(journal1_handle* h, inode_record* inode, u64 block, u32 max, block_buffer* result, int create) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    KERN_ASSERT(!create || h);
    // A lookup is ext2's.
    if (!create)
        return e2_map_blocks(inode, block, max, result, 0);
    u32 offsets[4], boundary = 0;
    u32 depth = e2_block_path_compute(inode, s64(block), offsets, &boundary);
    if (depth == 0)
        return -eio;
    e2_chain_link chain[4] = {};
    int err = 0;
    // One walk without the mutex: a mapped block is done with it; a hole keeps the chain read
    // for the allocation, which walks again only when the chain changed meanwhile.
    e2_chain_link* partial = e2_ind_branch_get(inode, depth, offsets, chain, &err);
    if (!partial) {
        if (int count = e2_mapped_run(inode, chain, depth, max, boundary, result))
            return count;
        err = -eagain;
        partial = chain + depth - 1;
    }
    if (err == -eio) {
        e2_chain_release(chain, chain + depth - 1);
        return err;
    }
    mutex_acquire(&ei->e2.truncate_mutex);
    if (err || !e2_chain_verified(&ei->e2, chain, partial)) {
        e2_chain_release(chain, chain + depth - 1);
        partial = e2_ind_branch_get(inode, depth, offsets, chain, &err);
    }
    auto unlock_out = [&](int e) {
        mutex_release(&ei->e2.truncate_mutex);
        e2_chain_release(chain, chain + depth - 1);
        return e;
    };
    if (err)
        return unlock_out(err);
    if (!partial) {
        // Mapped meanwhile.
        u32 first = chain[depth - 1].key;
        bb_clear(result, bb_fresh);
        map_result(fs, result, first, 1, boundary);
        return unlock_out(1);
    }
    // The shared allocator works inside this handle through the journal's hooks.
    if (!e3_blocks_available(fs, e3_i(inode)->e2.flags & 0x20))
        return unlock_out(-enospc);
    e2_branch_blocks nb{};
    err = e2_branch_blocks_new(inode, block, chain, depth, partial, max, boundary, &nb);
    if (err) {
        if (err != -enospc)
            e3_error_std(fs, "e3_map_blocks", err);
        return unlock_out(err);
    }
    u32 missing = nb.missing, data_first = nb.data_first, data_count = nb.data_count;
    u32* fresh = nb.fresh;
    // The new blocks of pointers, top-down, each zeroed with its one slot filled (the last
    // one with the whole data run).
    block_buffer* built[4] = {};
    for (u32 i = 0; i < missing && !err; ++i) {
        block_buffer* b = buffer_get(fs->e2.device, fresh[i], fs->e2.block_size);
        if (!b) {
            err = -eio;
            break;
        }
        built[i] = b;
        buffer_lock(b);
        err = e3_jnl_create_access("e3_map_blocks", h, b);
        if (err) {
            buffer_unlock(b);
            break;
        }
        u32* words = static_cast<u32*>(buffer_address(b));
        memset(words, 0, fs->e2.block_size);
        u32 level = u32(partial - chain) + 1 + i;
        words[offsets[level]] = fresh[i + 1];
        if (i + 1 == missing)
            for (u32 k = 1; k < data_count; ++k)
                words[offsets[level] + k] = data_first + k;
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        err = e3_jnl_dirty_metadata("e3_map_blocks", h, b);
    }
    if (!err && partial->buffer)
        err = e3_jnl_write_access("e3_map_blocks", h, partial->buffer);
    if (err) {
        for (u32 i = 0; i < missing; ++i)
            if (built[i]) {
                e3_jnl_forget("e3_map_blocks", h, built[i]);
                built[i] = nullptr;
            }
        free_new_blocks(h, inode, fresh, missing, data_first, data_count);
        return unlock_out(err);
    }
    for (u32 i = 0; i < missing; ++i)
        buffer_release(built[i]);
    {
        rwlock_write_acquire(&ei->e2.map_lock);
        __atomic_store_n(partial->slot, fresh[0], __ATOMIC_RELEASE);
        if (missing == 0)
            for (u32 k = 1; k < data_count; ++k)
                partial->slot[k] = data_first + k;
        rwlock_write_release(&ei->e2.map_lock);
    }
    if (ei->e2.alloc) {
        ei->e2.alloc->last_logical = u32(block) + data_count - 1;
        ei->e2.alloc->last_physical = data_first + data_count - 1;
    }
    inode->change_time = {wall_seconds(), 0};
    if (h->transaction)
        ei->datasync_tid = h->transaction->tid;
    if (partial->buffer)
        err = e3_jnl_dirty_metadata("e3_map_blocks", h, partial->buffer);
    else
        err = e3_inode_mark_dirty(h, inode);
    mutex_release(&ei->e2.truncate_mutex);
    e2_chain_release(chain, chain + depth - 1);
    if (err)
        return err;
    bb_set(result, bb_fresh);
    map_result(fs, result, data_first, data_count, boundary);
    return int(data_count);
}

}  // namespace

int e3_map_blocks(journal1_handle* h, inode_record* inode, u64 block, u32 max, block_buffer* result, int create) {
    const inode_record* traced = inode;
    tracepoint_fire(tracepoint_e3_ev_map_begin, traced, u32(block), max, s32(create));
    int n = map_blocks(h, inode, block, max, result, create);
    tracepoint_fire(tracepoint_e3_ev_map_end, traced, u32(block), n > 0 ? u32(result->block_number) : 0u,
                    n > 0 ? u32(n) : 0u, s32(n));
    return n;
}

int e3_block_map_cb(inode_record* inode, u64 block, block_buffer* result, int create) {
    u32 max = result->size >> inode->block_bits;
    if (max == 0)
        max = 1;
    journal1_handle* h = e3_current_handle();
    journal1_handle* started = nullptr;
    if (create && !h) {
        // Direct writes map outside any handle: each call has its own.
        if (max > direct_io_max_blocks)
            max = direct_io_max_blocks;
        started = e3_handle_start(inode->sb, direct_io_credits);
        if (is_err(started))
            return int(ptr_err(started));
        h = started;
    }
    u32 want = max;
    e3_inode_mem* ei = e3_i(inode);
    // Only the write that mapped the run ahead (under the inode's mutex) meets it; the others
    // (write-out, faults) work inside the size, below the run.
    bool writer = create && !started && __atomic_load_n(&ei->write_handle, __ATOMIC_RELAXED) == h;
    if (writer && block >= ei->ahead_first && block < ei->ahead_end)
        return ahead_take(inode, u32(block), want, result);
    if (writer && ei->write_end_block > block + max) {
        u32 more = ei->write_end_block - u32(block);
        max = more < ahead_max_blocks ? more : ahead_max_blocks;
    }
    int n = e3_map_blocks(h, inode, block, max, result, create);
    if (n > 0 && writer)
        n = ahead_account(h, inode, block, u32(n), want, result);
    int err = n < 0 ? n : 0;
    if (n > 0)
        result->size = u32(n) << inode->block_bits;
    if (started) {
        int e = e3_handle_stop("e3_block_map_cb", started);
        if (!err)
            err = e;
    }
    return err;
}

block_buffer* e3_block_get(journal1_handle* h, inode_record* inode, u64 block, int create, int* err) {
    e3_fs_info* fs = e3_sb(inode->sb);
    block_buffer scratch{};
    scratch.block_number = u64(-1000);
    scratch.size = fs->e2.block_size;
    int n = e3_map_blocks(h, inode, block, 1, &scratch, create);
    *err = n < 0 ? n : 0;
    if (n <= 0)
        return nullptr;
    block_buffer* b = buffer_get(fs->e2.device, scratch.block_number, fs->e2.block_size);
    if (!b) {
        *err = -eio;
        return nullptr;
    }
    if (bb_test(&scratch, bb_fresh)) {
        KERN_ASSERT(h);
        buffer_lock(b);
        *err = e3_jnl_create_access("e3_block_get", h, b);
        if (!*err && !bb_test(b, bb_up_to_date)) {
            memset(buffer_address(b), 0, fs->e2.block_size);
            bb_set(b, bb_up_to_date);
        }
        buffer_unlock(b);
        if (!*err)
            *err = e3_jnl_dirty_metadata("e3_block_get", h, b);
        if (*err) {
            buffer_release(b);
            return nullptr;
        }
    }
    return b;
}

block_buffer* e3_block_read(journal1_handle* h, inode_record* inode, u64 block, int create, int* err) {
    block_buffer* b = e3_block_get(h, inode, block, create, err);
    if (!b || bb_test(b, bb_up_to_date))
        return b;
    // The read wants the buffer locked (it unlocks it when another reader got there first).
    buffer_lock(b);
    if (!buffer_read_submit_wait(b))
        return b;
    buffer_release(b);
    *err = -eio;
    return nullptr;
}

int e3_block_forget(journal1_handle* h, int is_metadata, inode_record* inode, block_buffer* b, u32 block) {
    tracepoint_fire(tracepoint_e3_ev_buffer_forget, static_cast<const inode_record*>(inode), s32(is_metadata), block);
    e3_fs_info* fs = e3_sb(inode->sb);
    bool data_not_journalled = !is_metadata && !e3_inode_journals_data(inode);
    if (e3_data_mode(fs) == e3_opt_data_journal || data_not_journalled) {
        // No log copy of it can be replayed over a later owner: forgetting is enough.
        return b ? e3_jnl_forget("e3_block_forget", h, b) : 0;
    }
    int err = e3_jnl_revoke("e3_block_forget", h, block, b);
    if (err)
        e3_fs_abort(fs, "e3_block_forget", "error %d when attempting revoke", err);
    return err;
}

namespace {

// The journalled steps of the shared truncation walk.
struct e3_truncate_state {
    inode_record* inode;
    journal1_handle* h;
};

bool aborted(void* c) { return journal1_handle_is_aborted(static_cast<e3_truncate_state*>(c)->h); }

// Keeps enough credits for the next step: more in this transaction, or a new one. Called
// only between steps, where every freed block's pointer is already cleared and dirtied.
void credits_ensure(e3_truncate_state* st) {
    if (st->h->credits > low_credits)
        return;
    s32 want = e3_truncate_credits(st->inode);
    if (journal1_credits_add(st->h, want) == 0)
        return;
    // The block map as far as it went goes with the old transaction.
    e3_inode_mark_dirty(st->h, st->inode);
    journal1_handle_renew(st->h, want);
}

void e3_free_run(void* c, u32 start, u32 count) {
    auto* st = static_cast<e3_truncate_state*>(c);
    e3_fs_info* fs = e3_sb(st->inode->sb);
    for (u32 i = 0; i < count; ++i) {
        block_buffer* cached = buffer_find_cached(fs->e2.device, start + i, fs->e2.block_size);
        if (cached || e3_inode_journals_data(st->inode)) {
            credits_ensure(st);
            e3_block_forget(st->h, 0, st->inode, cached, start + i);
        }
    }
    // From here to the clearing of the run's pointers, one transaction.
    credits_ensure(st);
    e3_blocks_free(st->h, st->inode, start, count);
}

void e3_free_indirect(void* c, block_buffer* bb, u32 block) {
    auto* st = static_cast<e3_truncate_state*>(c);
    // Forgotten and freed in one transaction, with the pointer to it cleared after.
    credits_ensure(st);
    e3_block_forget(st->h, 1, st->inode, bb, block);
    e3_blocks_free(st->h, st->inode, block, 1);
}

// Clearing a pointer finishes the step that freed what it named: it stays in that step's
// transaction (a step leaves more than low_credits unused; extend only if that ran out).
bool e3_slot_access(void* c, block_buffer* holder) {
    auto* st = static_cast<e3_truncate_state*>(c);
    if (st->h->credits < 2)
        (void)journal1_credits_add(st->h, e3_truncate_credits(st->inode));
    return !holder || e3_jnl_write_access("e3_truncate", st->h, holder) == 0;
}

void e3_slot_dirty(void* c, block_buffer* holder) {
    auto* st = static_cast<e3_truncate_state*>(c);
    if (!holder)
        return;
    // A block of pointers freed while still held (it named itself) has left the journal.
    if (!buffer_tracked(holder)) {
        e3_fs_error(e3_sb(st->inode->sb), "e3_truncate", "circular indirect block detected, inode=%u, block=%llu",
                    st->inode->number, static_cast<unsigned long long>(holder->block_number));
        return;
    }
    e3_jnl_dirty_metadata("e3_truncate", st->h, holder);
}

}  // namespace

namespace {

void size_truncate(inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    if (!e3_truncate_allowed(inode)) {
        if (inode->link_count)
            e3_orphan_list_remove(nullptr, inode);
        return;
    }
    s64 size = inode_size_read(inode);
    if (size == 0 && mode_is_regular(inode->mode) && !e3_inode_journals_data(inode) &&
        e3_data_mode(fs) == e3_opt_data_writeback)
        e3_state_set(ei, e3_state_flush_on_close);
    journal1_handle* h = e3_handle_start(inode->sb, e3_truncate_credits(inode));
    if (is_err(h)) {
        if (inode->link_count)
            e3_orphan_list_remove(nullptr, inode);
        return;
    }
    u64 first = (u64(size) + fs->e2.block_size - 1) >> fs->e2.block_bits;
    u32 offsets[4];
    if (e2_block_path_compute(inode, s64(first), offsets, nullptr) == 0 && first != 0) {
        // Past what the map can hold: nothing to free.
        if (inode->link_count)
            e3_orphan_list_remove(h, inode);
        e3_handle_stop("e3_size_truncate", h);
        return;
    }
    // On the orphan list with the new disk size first: a crash in the middle finishes it.
    if (e3_orphan_list_insert(h, inode)) {
        e3_handle_stop("e3_size_truncate", h);
        return;
    }
    ei->disk_size = size;
    // Blocks mapped ahead lie past the size: they go below with the rest.
    ei->ahead_first = ei->ahead_end = 0;
    e3_state_clear(ei, e3_state_ahead_orphan);
    mutex_acquire(&ei->e2.truncate_mutex);
    e3_truncate_state st{inode, h};
    const e2_truncate_hooks hooks{&st, true, e3_free_run, e3_free_indirect, e3_slot_access, e3_slot_dirty, aborted};
    e2_tree_truncate(inode, first, &hooks);
    e3_reservation_discard(inode);
    mutex_release(&ei->e2.truncate_mutex);
    inode->modify_time = inode->change_time = {wall_seconds(), 0};
    e3_inode_mark_dirty(h, inode);
    if (inode_sync_required(inode))
        h->flags |= j1_handle_sync;
    if (inode->link_count)
        e3_orphan_list_remove(h, inode);
    e3_handle_stop("e3_size_truncate", h);
}

}  // namespace

// The end is reported on every way out, so that each begin has its end.
void e3_size_truncate(inode_record* inode) {
    tracepoint_fire(tracepoint_e3_ev_truncate_begin, static_cast<const inode_record*>(inode));
    size_truncate(inode);
    tracepoint_fire(tracepoint_e3_ev_truncate_end, static_cast<const inode_record*>(inode));
}

void e3_write_failed_truncate(inode_record* inode) {
    mapping_truncate_from(&inode->data, inode_size_read(inode));
    e3_size_truncate(inode);
}

}  // namespace kern

namespace kern {

int e3_truncate_page_tail(inode_record* inode, s64 offset) {
    e3_fs_info* fs = e3_sb(inode->sb);
    if ((offset & (fs->e2.block_size - 1)) == 0)
        return 0;
    // The tail of the block past the new size is zeroed in the page (which write-out or the
    // journal takes home); unless data is written back freely, inside a handle, so that an
    // ordered or journalled file's tail goes with the transaction that shrinks it.
    journal1_handle* h = nullptr;
    if (e3_data_mode(fs) != e3_opt_data_writeback || e3_inode_journals_data(inode)) {
        h = e3_handle_start(inode->sb, 1);
        if (is_err(h))
            return int(ptr_err(h));
    }
    int err = block_truncate_partial_page(&inode->data, offset, e3_block_map_cb);
    if (h) {
        int e = e3_handle_stop("e3_truncate_page_tail", h);
        if (!err)
            err = e;
    }
    return err;
}

}  // namespace kern
