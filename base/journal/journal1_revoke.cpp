// Revoke records: a freed block's logged copies must not be replayed over its next use. The
// running transaction's records sit in one table, the committing one's in the other; the
// commit writes them to the log before its metadata.
#include "base/assertion.h"
#include "base/journal/journal1_internal.h"
#include "base/block/block_layer.h"
#include "base/lib/list.h"
#include "vfs/block/block_device.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/journal/journal1_handle.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// Keeps freed block numbers in two hash tables and turns one of them into log blocks at commit.
// journal1_revoke adds a block to the table j->revoke points at, and journal1_cancel_revoke takes
// it out again. j1_revoke_switch then points j->revoke at the other table, and j1_revoke_write
// drains the one left behind. That drain has to finish before the next switch, which asserts that
// the table it turns to is empty.
constexpr u32 revoke_buckets = 256;

struct journal1_revoke_record {
    journal1_revoke_record* next;
    u64 block;
    u32 tid;
};

struct journal1_revoke_table {
    spinlock lock;
    u32 count;
    journal1_revoke_record* buckets[revoke_buckets];
};

namespace {

// Bits 8 to 15 of the product pick the bucket: block 1 gives 0x9E3779B1 and bucket 0x79 (121),
// block 2 gives 0x13C6EF362 and bucket 0xF3 (243).
u32 bucket_of(u64 block) { return u32((block * 0x9E3779B1u) >> 8) % revoke_buckets; }

// Returns the link that points at the block's record, or the null link ending its chain, so
// callers insert and unlink through it with no special case for the bucket head. The table lock
// must stay held while the result is in use.
journal1_revoke_record** find_slot(journal1_revoke_table* t, u64 block) {
    journal1_revoke_record** at = &t->buckets[bucket_of(block)];
    while (*at && (*at)->block != block)
        at = &(*at)->next;
    return at;
}

}  // namespace

int j1_revoke_tables_create(journal1_journal* j) {
    for (int i = 0; i < 2; ++i) {
        auto* t = static_cast<journal1_revoke_table*>(sized_alloc(sizeof(journal1_revoke_table), alloc_kernel | alloc_zero));
        // If the second allocation fails, the first table stays in revoke_tables[0], where
        // j1_revoke_tables_destroy finds it.
        if (!t)
            return -12;
        spinlock_init(&t->lock, "journal revokes");
        j->revoke_tables[i] = t;
    }
    j->revoke = j->revoke_tables[0];
    return 0;
}

void j1_revoke_tables_destroy(journal1_journal* j) {
    for (int i = 0; i < 2; ++i) {
        journal1_revoke_table* t = j->revoke_tables[i];
        if (!t)
            continue;
        for (u32 k = 0; k < revoke_buckets; ++k) {
            while (journal1_revoke_record* r = t->buckets[k]) {
                t->buckets[k] = r->next;
                object_free(r);
            }
        }
        object_free(t);
        j->revoke_tables[i] = nullptr;
    }
}

// Takes no lock itself: journal1_revoke counts on state_lock to keep this swap out, so the caller
// has to hold it.
void j1_revoke_switch(journal1_journal* j) {
    journal1_revoke_table* other = j->revoke == j->revoke_tables[0] ? j->revoke_tables[1] : j->revoke_tables[0];
    KERN_ASSERT(other->count == 0);
    j->revoke = other;
}

u32 j1_revoke_count(journal1_journal* j, int which) {
    journal1_revoke_table* t = j->revoke;
    if (which)
        t = t == j->revoke_tables[0] ? j->revoke_tables[1] : j->revoke_tables[0];
    return __atomic_load_n(&t->count, __ATOMIC_RELAXED);
}

// The reference passed in given is used up on every return path, errors included, so the caller
// must not touch the buffer through it afterwards.
int journal1_revoke(journal1_handle* h, u64 block, block_buffer* given) {
    journal1_journal* j = h->journal;
    if (journal1_handle_is_aborted(h)) {
        if (given)
            buffer_release(given);
        return -30;
    }
    if (!j1_features_set(j, log_incompat_revoke)) {
        if (given)
            buffer_release(given);
        return -22;
    }
    // Records thus hold block numbers that fit in 32 bits, even when the log uses 8-byte entries.
    if (block >= block_device_max_block(j->fs_device) || block > 0xffffffffull) {
        if (given)
            buffer_release(given);
        return -5;
    }
    // With no cached buffer there is nowhere to set the bits, and the table record alone carries
    // the revoke.
    block_buffer* b = given ? given : buffer_find_cached(j->fs_device, block, j->block_size);
    if (b) {
        if (bb_test(b, bb_journal_revoked)) {
            journal1_log(j, KERN_ERR, "block %llu revoked twice", static_cast<unsigned long long>(block));
            buffer_release(b);
            return -5;
        }
        bb_set(b, bb_journal_revoked);
        // The known bit says that the revoked bit can be believed without a table search.
        bb_set(b, bb_journal_revoke_known);
        if (given)
            journal1_buffer_drop(h, b);  // takes the caller's reference
        else
            buffer_release(b);
    }
    auto* r = static_cast<journal1_revoke_record*>(sized_alloc(sizeof(journal1_revoke_record), alloc_kernel));
    if (!r)
        return -12;
    rwlock_write_acquire(&j->state_lock);  // keeps the table from being switched under us
    journal1_revoke_table* t = j->revoke;
    spinlock_acquire(&t->lock);
    journal1_revoke_record** at = find_slot(t, block);
    // A block has at most one record per table: a second revoke renews its tid and leaves count
    // alone.
    if (*at) {
        (*at)->tid = h->transaction->tid;
        object_free(r);
    } else {
        *r = {nullptr, block, h->transaction->tid};
        *at = r;
        t->count++;
    }
    spinlock_release(&t->lock);
    rwlock_write_release(&j->state_lock);
    return 0;
}

int journal1_cancel_revoke(journal1_handle* h, journal1_buffer_tracker* tr) {
    block_buffer* b = tr->buffer;
    bool cancel;
    // If known was already set, the revoked bit decides. If not, say because block 500 was revoked
    // while uncached and got a new buffer later, the table has to be searched.
    if (bb_test_set(b, bb_journal_revoke_known))
        cancel = bb_test_clear(b, bb_journal_revoked);
    else {
        cancel = true;
        bb_clear(b, bb_journal_revoked);
    }
    if (!cancel)
        return 0;
    journal1_journal* j = h->journal;
    journal1_revoke_record* gone = nullptr;
    rwlock_write_acquire(&j->state_lock);
    // Just the running table is searched; records already switched to the committing side stay and
    // get written.
    journal1_revoke_table* t = j->revoke;
    spinlock_acquire(&t->lock);
    journal1_revoke_record** at = find_slot(t, b->block_number);
    if (*at) {
        gone = *at;
        *at = gone->next;
        t->count--;
    }
    spinlock_release(&t->lock);
    rwlock_write_release(&j->state_lock);
    if (gone)
        object_free(gone);
    return 0;
}

// Works without the table lock, on the table j->revoke does not point at. The records are freed
// even when the journal is aborted or a write fails, which leaves the table empty for the next
// switch; the return value reports the error.
int j1_revoke_write(journal1_journal* j, journal1_transaction* tr) {
    journal1_revoke_table* t = j->revoke == j->revoke_tables[0] ? j->revoke_tables[1] : j->revoke_tables[0];
    int err = 0;
    block_buffer* b = nullptr;
    u32 offset = 0;
    const u32 entry = j1_wide(j) ? 8 : 4;
    auto flush = [&]() {
        if (!b)
            return;
        // The stored count includes the 16 bytes before the entries: three 4-byte entries give 28.
        be32_store(static_cast<u8*>(buffer_address(b)) + log_revoke_count, offset);
        int e = j1_write_wait(b, blk_mode_sync);
        if (e && !err)
            err = e;
        buffer_release(b);
        b = nullptr;
    };
    for (u32 k = 0; k < revoke_buckets; ++k) {
        while (journal1_revoke_record* r = t->buckets[k]) {
            t->buckets[k] = r->next;
            t->count--;
            if (!(j->flags & j1_flag_aborted)) {
                // A 1024-byte block takes 252 four-byte entries: the last starts at 1020 and ends
                // exactly at the limit.
                if (b && offset + entry > j->block_size)
                    flush();
                if (!b) {
                    b = j1_log_buffer(j, j1_log_take_block(j));
                    if (!b) {
                        err = -12;
                    } else {
                        buffer_lock(b);
                        u8* p = static_cast<u8*>(buffer_address(b));
                        memset(p, 0, j->block_size);
                        log_header_fill(p, log_revoke_block, tr->tid);
                        offset = log_revoke_entries;
                    }
                }
                if (b) {
                    u8* p = static_cast<u8*>(buffer_address(b)) + offset;
                    if (entry == 8) {
                        be32_store(p, u32(r->block >> 32));
                        be32_store(p + 4, u32(r->block));
                    } else {
                        be32_store(p, u32(r->block));
                    }
                    offset += entry;
                }
            }
            object_free(r);
        }
    }
    flush();
    return err;
}

}  // namespace kern
