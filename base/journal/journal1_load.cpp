// Opening a log, its superblock, recovery at load, erase, creation in a fresh inode, the format
// update, features, the stored error, abort and the journal's end.
#include <cstdarg>

#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/journal/journal1_internal.h"
#include "base/journal/log_recovery.h"
#include "base/lib/format.h"
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "extfs/journal/journal1_handle.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_buffer.h"

namespace kern {

namespace {

// Copes with a null journal or a device without a disk, so a message can be logged from a journal
// that is only partly set up.
const char* journal_name(const journal1_journal* j) {
    return j && j->device && j->device->disk ? j->device->disk->name : "?";
}

void journal_log(const journal1_journal* j, const char* level, const char* fmt, ...) {
    // Text past 199 characters is cut by vsnprintf rather than overrunning the array.
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char format[32];
    // The level is pasted into the format itself and the doubled percent signs survive as %s,
    // giving "<level>journal (%s): %s". The caller's finished text then goes in as an argument, so
    // a percent sign inside it is not interpreted a second time.
    snprintf(format, sizeof format, "%sjournal (%%s): %%s\n", level);
    log_printf(format, journal_name(j), text);
}

// Runs in the timer soft interrupt: only the thread is told, it takes the locks.
void commit_timer_fired(u32 data) {
    journal1_journal* j = reinterpret_cast<journal1_journal*>(uptr(data));
    // The flag is stored before the wake, so a thread woken by it finds the reason already there.
    __atomic_store_n(&j->timer_fired, 1, __ATOMIC_RELEASE);
    j1_commit_wake(j);
}

journal1_journal* journal_alloc(block_device_record* device, block_device_record* fs_device, u32 length,
                                u32 block_size) {
    // The last test accepts powers of two only: 4096 & 4095 is 0, while 3072 & 3071 is 2048 and is
    // refused. A block must also fit in one page.
    if (!device || !fs_device || length < 2 || block_size < 1024 || block_size > page_size ||
        (block_size & (block_size - 1)))
        return nullptr;
    auto* j = static_cast<journal1_journal*>(sized_alloc(sizeof(journal1_journal), alloc_kernel | alloc_zero));
    if (!j)
        return nullptr;
    rwlock_init_named(&j->state_lock, "journal state", nullptr);
    spinlock_init(&j->list_lock, "journal lists");
    wait_head_init(&j->start_queue);
    wait_head_init(&j->updates_queue);
    wait_head_init(&j->commit_wait);
    wait_head_init(&j->done_commit);
    wait_head_init(&j->space_wait);
    mutex_init(&j->checkpoint_mutex);
    wheel_timer_init(&j->commit_timer);
    j->commit_timer.callback = commit_timer_fired;
    // The timer carries its argument as a u32, so the journal's address has to fit in 32 bits;
    // commit_timer_fired turns it back into the pointer.
    j->commit_timer.data = u32(uptr(j));
    j->device = device;
    j->fs_device = fs_device;
    j->block_size = block_size;
    j->map_length = length;
    // Provisional bounds. superblock_load replaces them with what the log superblock says, and
    // journal1_create_in_inode sets them again for a new log.
    j->first = 1;
    j->last = length;
    j->commit_period = j1_default_commit_ticks;
    // One count sizes both batch arrays, so an index valid in one is valid in the other: 128
    // entries for 1024-byte blocks, 512 for 4096-byte ones.
    j->data_batch_size = block_size / 8;
    j->data_batch = static_cast<block_buffer**>(sized_alloc(sizeof(block_buffer*) * j->data_batch_size, alloc_kernel));
    j->log_batch = static_cast<j1_log_entry*>(sized_alloc(sizeof(j1_log_entry) * j->data_batch_size, alloc_kernel));
    j->control_block = journal1_buffer_copy_alloc(block_size);
    // The journal was allocated zeroed, so whatever was not reached is still null and the cleanup
    // can tell what exists.
    if (!j->data_batch || !j->log_batch || !j->control_block || j1_revoke_tables_create(j)) {
        if (j->data_batch)
            object_free(j->data_batch);
        if (j->log_batch)
            object_free(j->log_batch);
        cold_journal1_free_buffer_copy(j->control_block, block_size);
        j1_revoke_tables_destroy(j);
        object_free(j);
        return nullptr;
    }
    return j;
}

bool journal_super_get(journal1_journal* j) {
    // This gets the buffer without reading it; superblock_load does the read. super_data points
    // into the buffer, so it stays good only while the reference taken here is held, which is
    // until journal_free.
    j->super_buffer = buffer_get(j->device, j->super_at, j->block_size);
    if (!j->super_buffer)
        return false;
    j->super_data = buffer_address(j->super_buffer);
    return true;
}

// Also the way out for the open functions when they fail halfway, hence the null tests. The map
// sizes are computed from map_length, which therefore must not change after journal_alloc.
void journal_free(journal1_journal* j) {
    if (j->super_buffer)
        buffer_release(j->super_buffer);
    if (j->block_map)
        pages_free_exact(j->block_map, sizeof(u64) * j->map_length);
    if (j->sorted_map)
        pages_free_exact(j->sorted_map, sizeof(u64) * j->map_length);
    object_free(j->map_blocks);
    j1_revoke_tables_destroy(j);
    object_free(j->data_batch);
    object_free(j->log_batch);
    cold_journal1_free_buffer_copy(j->control_block, j->block_size);
    object_free(j);
}

// Reads and checks the log superblock into the journal's fields.
int superblock_load(journal1_journal* j, log_superblock_info* info) {
    block_buffer* b = j->super_buffer;
    // A buffer that is already up to date is not read again, so changes made to the superblock in
    // memory are kept when this is called a second time, as the format update does before a load.
    if (!bb_test(b, bb_up_to_date)) {
        buffer_lock(b);
        if (buffer_read_submit_wait(b)) {
            journal_log(j, KERN_ERR, "cannot read the log superblock");
            return -5;
        }
    }
    if (log_superblock_decode(j->super_data, j->block_size, j->map_length, info)) {
        journal_log(j, KERN_ERR, "log superblock is corrupt or of an unknown kind");
        return -22;
    }
    // A shorter log cannot hold one transaction of the size handles are promised.
    if (info->length < j1_min_log_blocks) {
        journal_log(j, KERN_ERR, "a log of %u blocks is too small", info->length);
        return -22;
    }
    // From here on last is one past the final log block. With first 1 and last 1024, j1_log_next
    // takes block 1023 back to block 1, and block 0 is not part of the circle.
    j->format_version = info->type == log_superblock_v2 ? 2 : 1;
    j->first = info->first;
    j->last = info->length;
    j->error = info->error;
    j->tail_sequence = info->sequence;
    j->tail = info->start;
    // Points into the superblock buffer rather than at a copy, so it lives as long as that buffer
    // is held.
    j->uuid = j1_sb(j) + log_sb_uuid;
    return 0;
}

// What the recovery callbacks get as their context. It lies on log_walk's stack and is gone when
// the walk returns.
struct replay_context {
    journal1_journal* j;
    journal1_preview_fn preview;  // set: the blocks go to it, nothing is written
    void* preview_context;
};

int replay_read(void* context, u32 log_block, void* out) {
    return j1_read_log_block(static_cast<replay_context*>(context)->j, log_block, out);
}

int replay_write(void* context, u64 block, const void* data) {
    auto* ctx = static_cast<replay_context*>(context);
    journal1_journal* j = ctx->j;
    // In a preview the callback takes the place of the write, and its return value goes back to
    // the recovery as the write's result.
    if (ctx->preview)
        return ctx->preview(ctx->preview_context, block, data);
    // The old content is not read, because the whole block is overwritten.
    block_buffer* b = buffer_get(j->fs_device, block, j->block_size);
    if (!b)
        return -12;
    buffer_lock(b);
    memcpy(buffer_address(b), data, j->block_size);
    // Set while the buffer is still locked, so that nobody finds it stale and reads the old block
    // over the replayed data. The write to the device comes later, with the sync in log_walk.
    bb_set(b, bb_up_to_date);
    buffer_unlock(b);
    buffer_mark_dirty(b);
    buffer_release(b);
    return 0;
}

void* scratch_alloc(u32 bytes) { return sized_alloc(bytes, alloc_kernel); }
void scratch_release(void* p) { object_free(p); }

// A binary search for the first value not below block; v must be in ascending order. With {3, 7,
// 9} and 7, hi drops to 1, lo rises to 1, and v[1] matches. With n at 0 the array is not touched,
// so a null list with a zero count is fine.
bool sorted_has(const u64* v, u32 n, u64 block) {
    u32 lo = 0, hi = n;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (v[mid] < block)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && v[lo] == block;
}

// Whether a home block is one of the log's own or of its map (the log shares the device with
// the volume).
bool replay_inside_log(void* context, u64 block) {
    journal1_journal* j = static_cast<replay_context*>(context)->j;
    // With the log on a device of its own, equal block numbers mean different blocks, so no home
    // block can hit the log.
    if (j->device != j->fs_device)
        return false;
    // Without a map the log is one run from map_base. The lower bound is tested first, since the
    // unsigned subtraction would wrap for a smaller block.
    if (!j->sorted_map)
        return block >= j->map_base && block - j->map_base < j->map_length;
    return sorted_has(j->sorted_map, j->map_length, block) || sorted_has(j->map_blocks, j->map_blocks_count, block);
}

// Walks (and replays when asked) the log from the loaded superblock; a preview hands the
// blocks a replay would write to its callback instead.
int log_walk(journal1_journal* j, const log_superblock_info* info, bool replay, log_recovery_result* result,
             journal1_preview_fn preview = nullptr, void* preview_context = nullptr) {
    replay_context ctx{j, preview, preview_context};
    // Home blocks are bounded by the device's end, or by home_limit when that is set and lower: a
    // device of 1000 blocks with a home_limit of 800 gives 800. Zero means no further limit.
    u64 limit = block_device_max_block(j->fs_device);
    if (j->home_limit && j->home_limit < limit)
        limit = j->home_limit;
    // A walk without replay gets no write callback; it serves to find where the log ends.
    log_source src{&ctx,          replay_read,     replay ? replay_write : nullptr, limit,
                   scratch_alloc, scratch_release, replay_inside_log};
    int err = log_recover(&src, info, replay, result);
    if (replay && !preview) {
        // What was replayed is home before the log forgets it.
        int sync = block_device_sync(j->fs_device);
        if (!err)
            err = sync;
        if (!err && (j->flags & j1_flag_barrier))
            (void)block_flush_cache(j->fs_device, alloc_kernel, nullptr);
    }
    return err;
}

int compare_blocks(const void* a, const void* b) {
    // Compared rather than subtracted, because the difference of two 64-bit block numbers does not
    // fit the int a comparison returns.
    u64 x = *static_cast<const u64*>(a), y = *static_cast<const u64*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// An empty log from the head on, the superblock written.
int log_reset(journal1_journal* j, u32 sequence) {
    // A tail of 0 stands for an empty log, as block 0 is the superblock and no transaction can
    // start there. With first 1 and last 1024, 1023 blocks are free. For sequence 1 the next
    // transaction is 1 and the commit counters stand at 0, so nothing appears to be waiting for a
    // commit.
    j->head = j->first;
    j->tail = 0;
    j->free = j->last - j->first;
    j->tail_sequence = sequence;
    j->next_tid = sequence;
    j->commit_sequence = sequence - 1;
    j->commit_request = sequence - 1;
    // A quarter of the log per transaction, less what its control blocks take.
    u32 len = j->last - j->first;
    j->max_credits = len / 4;
    return journal1_superblock_update(j, 1);
}

}  // namespace

void journal1_log(const journal1_journal* j, const char* level, const char* fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    journal_log(j, level, "%s", text);
}

int j1_read_log_block(journal1_journal* j, u32 log_block, void* out) {
    // The number can come from what the log itself says, so it is checked before it indexes
    // block_map.
    if (log_block >= j->map_length)
        return -5;
    block_buffer* b = buffer_read_block(j->device, j1_device_block(j, log_block), j->block_size);
    if (!b)
        return -5;
    memcpy(out, buffer_address(b), j->block_size);
    buffer_release(b);
    return 0;
}

block_buffer* j1_log_buffer(journal1_journal* j, u32 log_block) {
    return buffer_get(j->device, j1_device_block(j, log_block), j->block_size);
}

int j1_write_wait(block_buffer* b, u32 mode) {
    // The caller's data is the newest copy, so the buffer counts as up to date and no longer dirty
    // before it is sent. Expects the buffer locked and returns with the write finished and the
    // lock let go.
    bb_set(b, bb_up_to_date);
    bb_clear(b, bb_dirty);
    // A reference for the write itself, which is why the caller's own is still there afterwards.
    buffer_hold(b);
    b->completion = buffer_write_done_sync;
    buffer_submit(mode | blk_mode_write, b);
    buffer_wait_unlocked(b);
    // The failure mark is cleared as it is read, so that it does not fail the next write too. Up
    // to date is then set again: memory still holds the right content, and a reader must not
    // replace it with what the device has.
    if (bb_test_clear(b, bb_write_failed) || !bb_test(b, bb_up_to_date)) {
        bb_set(b, bb_up_to_date);
        return -5;
    }
    return 0;
}

journal1_journal* journal1_open_external(block_device_record* journal_device, block_device_record* fs_device,
                                         u64 first, u32 length, u32 block_size) {
    // A journal device numbers its log blocks from the device's start; the log superblock sits
    // at `first`, the log itself after it.
    if (length <= first + 1 || first > 0xffffffffull)
        return nullptr;
    journal1_journal* j = journal_alloc(journal_device, fs_device, length, block_size);
    if (!j)
        return nullptr;
    // With no map and a base of 0, j1_device_block returns the log block number unchanged.
    j->map_base = 0;
    j->super_at = first;
    if (!journal_super_get(j)) {
        journal_free(j);
        return nullptr;
    }
    return j;
}

journal1_journal* journal1_open_mapped(block_device_record* device, u32 length, u32 block_size,
                                       journal1_block_map_fn map, void* context) {
    journal1_journal* j = journal_alloc(device, device, length, block_size);
    if (!j)
        return nullptr;
    j->block_map = static_cast<u64*>(pages_alloc_exact(sizeof(u64) * length, alloc_kernel));
    bool ok = j->block_map != nullptr;
    u64 limit = block_device_max_block(device);
    for (u32 i = 0; ok && i < length; ++i) {
        // A 0 from the callback means a hole, so block 0 cannot belong to the log. The loop stops
        // at the first bad block and the journal is given up.
        u64 b = map(context, i);
        ok = b != 0 && b < limit;
        if (ok)
            j->block_map[i] = b;
    }
    if (!ok) {
        journal_log(j, KERN_ERR, "the log has a hole or a block outside the device");
        journal_free(j);
        return nullptr;
    }
    // The blocks in order: a block the log names twice would hold two log blocks at once, and
    // the replay looks them up to skip tags that name the log itself.
    j->sorted_map = static_cast<u64*>(pages_alloc_exact(sizeof(u64) * length, alloc_kernel));
    if (!j->sorted_map) {
        journal_free(j);
        return nullptr;
    }
    // block_map has to stay in log order because it is indexed by log block, so the sorting is
    // done on a copy.
    memcpy(j->sorted_map, j->block_map, sizeof(u64) * length);
    sort_array(j->sorted_map, length, sizeof(u64), compare_blocks, nullptr);
    // Sorting has put equal numbers next to each other, so comparing neighbours finds every
    // repeat.
    for (u32 i = 1; i < length; ++i) {
        if (j->sorted_map[i] == j->sorted_map[i - 1]) {
            journal_log(j, KERN_ERR, "the log holds device block %llu twice", j->sorted_map[i]);
            journal_free(j);
            return nullptr;
        }
    }
    // Log block 0 holds the superblock; in a mapped log it lies wherever the inode's first block
    // is.
    j->super_at = j->block_map[0];
    if (!journal_super_get(j)) {
        journal_free(j);
        return nullptr;
    }
    return j;
}

int journal1_map_blocks_set(journal1_journal* j, const u64* blocks, u32 count) {
    // Room for at least one entry is asked for even with a count of 0, so a null result can only
    // mean that memory ran out.
    u64* v = static_cast<u64*>(sized_alloc(sizeof(u64) * (count ? count : 1), alloc_kernel | alloc_no_warn));
    if (!v)
        return -12;
    memcpy(v, blocks, sizeof(u64) * count);
    // The order serves both the neighbour test below and the binary search in replay_inside_log.
    // The old list is replaced only after the new one passes, so a refused call leaves the journal
    // as it was.
    sort_array(v, count, sizeof(u64), compare_blocks, nullptr);
    for (u32 i = 0; i < count; ++i) {
        bool twice = i && v[i] == v[i - 1];
        if (twice || (j->sorted_map && sorted_has(j->sorted_map, j->map_length, v[i]))) {
            journal_log(j, KERN_ERR, "the log's map block %llu is %s", v[i], twice ? "named twice" : "also a log block");
            object_free(v);
            return -22;
        }
    }
    object_free(j->map_blocks);
    j->map_blocks = v;
    j->map_blocks_count = count;
    return 0;
}

int journal1_features_available(journal1_journal* j, u32 compat, u32 ro_compat, u32 incompat) {
    // Asking for nothing succeeds even on version 1, whose superblock has no feature words.
    if (!compat && !ro_compat && !incompat)
        return 1;
    if (j->format_version < 2)
        return 0;
    return (compat & ~0u) == compat && ro_compat == 0 && (incompat & ~log_known_incompat) == 0;
}

// Sets features in a version 2 superblock (revoke records once the first is written).
int j1_features_set(journal1_journal* j, u32 incompat) {
    if (!journal1_features_available(j, 0, 0, incompat))
        return 0;
    u8* sb = j1_sb(j);
    u32 have = be32_load(sb + log_sb_incompat);
    // Changes the superblock in memory only; the new bit reaches the device with the next
    // superblock write.
    if ((have & incompat) != incompat)
        be32_store(sb + log_sb_incompat, have | incompat);
    return 1;
}

int journal1_features_change(journal1_journal* j, u32 compat, u32 ro_compat, u32 incompat, bool set) {
    // Only setting is checked against what is supported. On version 1 a clear reports success,
    // since there is nothing to clear.
    if (set && !journal1_features_available(j, compat, ro_compat, incompat))
        return 0;
    if (j->format_version < 2)
        return set ? 0 : 1;
    u8* sb = j1_sb(j);
    const u32 at[3] = {log_sb_compat, log_sb_ro_compat, log_sb_incompat};
    const u32 bits[3] = {compat, ro_compat, incompat};
    buffer_lock(j->super_buffer);
    for (int i = 0; i < 3; ++i) {
        u32 have = be32_load(sb + at[i]);
        be32_store(sb + at[i], set ? have | bits[i] : have & ~bits[i]);
    }
    // Must be let go here, because journal1_superblock_update takes the same buffer lock.
    buffer_unlock(j->super_buffer);
    return journal1_superblock_update(j, 1) == 0;
}

int journal1_features_present(journal1_journal* j, u32 compat, u32 ro_compat, u32 incompat) {
    if (!compat && !ro_compat && !incompat)
        return 1;
    if (j->format_version < 2)
        return 0;
    const u8* sb = j1_sb(j);
    return (be32_load(sb + log_sb_compat) & compat) == compat && (be32_load(sb + log_sb_ro_compat) & ro_compat) == ro_compat &&
           (be32_load(sb + log_sb_incompat) & incompat) == incompat;
}

int journal1_format_update(journal1_journal* j) {
    log_superblock_info info;
    if (int err = superblock_load(j, &info))
        return err;
    if (j->format_version == 2)
        return 0;
    journal_log(j, KERN_INFO, "updating the log superblock to version 2");
    u8* sb = j1_sb(j);
    buffer_lock(j->super_buffer);
    // A version 1 superblock gives no meaning to the bytes from the feature words on, so they are
    // zeroed before the type is changed; otherwise leftovers would be read as features.
    memset(sb + log_sb_compat, 0, j->block_size - log_sb_compat);
    be32_store(sb + log_header_type, log_superblock_v2);
    j->format_version = 2;
    return j1_write_wait(j->super_buffer, blk_mode_sync);
}

int journal1_log_erase(journal1_journal* j, int write) {
    log_superblock_info info;
    if (int err = superblock_load(j, &info))
        return err;
    // A start of 0 means the log is already empty.
    if (!info.start)
        return 0;
    journal_log(j, KERN_WARNING, "%s the log without replaying it", write ? "clearing" : "ignoring");
    log_recovery_result result;
    // Nothing is written home here. The walk is needed for the last sequence number in the log, so
    // that new transactions are numbered after it.
    int err = log_walk(j, &info, false, &result);
    if (err)
        return err;
    j->tail = 0;
    j->tail_sequence = result.end_sequence + 1;
    j->next_tid = j->tail_sequence;
    // Without write the log is forgotten in memory only, and the superblock on the device still
    // names the old start.
    if (write)
        return journal1_superblock_update(j, 1);
    return 0;
}

int journal1_replay_and_load(journal1_journal* j) {
    log_superblock_info info;
    if (int err = superblock_load(j, &info))
        return err;
    log_recovery_result result{};
    u32 sequence = info.sequence;
    j->recovery_flags = 0;
    if (info.start) {
        int err = log_walk(j, &info, true, &result);
        // -74 (EBADMSG) is the checksum failure handled below; other errors stop the load with the
        // log left as it is.
        if (err && err != -74) {
            journal_log(j, KERN_ERR, "recovery failed (%d)", err);
            return err;
        }
        // A checksummed log that fails its checks is still emptied, as the checker does: what
        // could be trusted was written home and the volume is marked for a check. The next
        // transaction's id goes past everything the log may still hold, so that none of it
        // can pass for a later transaction's records.
        if (result.bad_commit)
            j->recovery_flags |= j1_recovery_failed_commit;
        if (result.bad_blocks)
            j->recovery_flags |= j1_recovery_bad_blocks;
        if (err) {
            j->recovery_flags |= j1_recovery_not_replayed;
            // Each transaction takes at least one log block, so the log cannot hold more ids than
            // it has blocks. With sequence 10 and length 1024 this gives 1034, and the next
            // transaction becomes 1035.
            result.end_sequence = info.sequence + info.length;
        }
        if (err || result.bad_blocks)
            journal_log(j, KERN_ERR, "log checksums failed: %s", err ? "nothing replayed" : "some blocks left out");
        else
            journal_log(j, KERN_INFO, "recovered %u transactions, %u blocks written, %u revoked",
                        result.transactions, result.replayed, result.revoked);
        sequence = result.end_sequence + 1;
    }
    // Comes after log_walk has synced the home device: this writes a superblock that calls the log
    // empty, and from then on the replayed blocks exist only at home.
    if (int err = log_reset(j, sequence))
        return err;
    // journal1_destroy commits and checkpoints, and journal1_abort writes the superblock, only
    // when this flag is set. A journal that was opened but not loaded is simply freed.
    j->flags |= j1_flag_loaded;
    // The load succeeds with or without the thread, which is why journal1_destroy tests
    // commit_task before waiting for its end.
    if (thread_creator_task)
        (void)journal1_commit_thread_start(j);
    return 0;
}

int journal1_replay_preview(journal1_journal* j, journal1_preview_fn fn, void* context) {
    log_superblock_info info;
    if (int err = superblock_load(j, &info))
        return err;
    if (!info.start)
        return 0;
    log_recovery_result result{};
    // Asks for a replay so that revoked blocks and the like are treated as in a real one, but the
    // callback gets the blocks, and log_walk skips the sync. The log is not reset, so a later load
    // still finds it.
    int err = log_walk(j, &info, true, &result, fn, context);
    // A checksummed log whose control blocks fail replays nothing (see the load).
    return err == -74 ? 0 : err;
}

int journal1_create_in_inode(journal1_journal* j) {
    if (!j->block_map)
        return -22;  // only a journal inode is made here
    if (j->map_length < j1_min_log_blocks) {
        journal_log(j, KERN_ERR, "a log of %u blocks is too small", j->map_length);
        return -22;
    }
    // Every block is cleared first, so that nothing left there can pass for a record.
    for (u32 i = 0; i < j->map_length; ++i) {
        // Block 0 goes first and shares its buffer with the superblock. If a later write fails,
        // the device is left without a log superblock rather than with one describing a
        // half-cleared log.
        block_buffer* b = j1_log_buffer(j, i);
        if (!b)
            return -12;
        buffer_lock(b);
        memset(buffer_address(b), 0, j->block_size);
        int err = j1_write_wait(b, 0);
        buffer_release(b);
        if (err)
            return err;
    }
    u8* sb = j1_sb(j);
    buffer_lock(j->super_buffer);
    memset(sb, 0, j->block_size);
    log_header_fill(sb, log_superblock_v2, 1);
    be32_store(sb + log_sb_block_size, j->block_size);
    be32_store(sb + log_sb_length, j->map_length);
    be32_store(sb + log_sb_first, 1);
    be32_store(sb + log_sb_sequence, 1);
    be32_store(sb + log_sb_users_count, 1);
    // Unlocked without being written: log_reset below sends it out, once the other blocks are
    // clear on the device.
    buffer_unlock(j->super_buffer);
    j->format_version = 2;
    j->first = 1;
    j->last = j->map_length;
    j->uuid = sb + log_sb_uuid;
    if (int err = log_reset(j, 1))
        return err;
    j->flags |= j1_flag_loaded;
    if (thread_creator_task)
        (void)journal1_commit_thread_start(j);
    return 0;
}

int journal1_error_read(journal1_journal* j) {
    rwlock_read_acquire(&j->state_lock);
    // A stored error comes first; an abort without one reads as -30 (EROFS).
    int err = j->error;
    if (!err && (j->flags & j1_flag_aborted))
        err = -30;
    rwlock_read_release(&j->state_lock);
    return err;
}

void journal1_error_reset(journal1_journal* j) {
    rwlock_write_acquire(&j->state_lock);
    // After an abort the error stays, so it cannot be cleared while the journal is unusable.
    if (!(j->flags & j1_flag_aborted))
        j->error = 0;
    rwlock_write_release(&j->state_lock);
}

void journal1_abort(journal1_journal* j, int error) {
    rwlock_write_acquire(&j->state_lock);
    // The first abort does the work and later ones return at once. The flag is tested and set
    // under the same write lock, so two callers cannot both get through.
    if (j->flags & j1_flag_aborted) {
        rwlock_write_release(&j->state_lock);
        return;
    }
    // An earlier error is kept. It goes into the superblock below, and superblock_load brings it
    // back into this field at the next load.
    if (!j->error)
        j->error = error;
    j->flags |= j1_flag_aborted;
    u32 tid = j->running ? j->running->tid : 0;
    bool running = j->running != nullptr;
    // Released before the commit is started and the superblock written, because
    // journal1_superblock_update takes this lock itself.
    rwlock_write_release(&j->state_lock);
    journal_log(j, KERN_ERR, "aborted (%d)", error);
    if (running)
        journal1_start_commit(j, tid);
    // The error is kept in the superblock for the next mount to see.
    if (error && (j->flags & j1_flag_loaded))
        (void)journal1_superblock_update(j, 1);
    // Those waiting for a transaction to start or for log space would otherwise sleep on, so they
    // are woken to see the abort.
    wait_queue_wake(&j->start_queue, wake_mode_normal, 0, nullptr);
    wait_queue_wake(&j->space_wait, wake_mode_normal, 0, nullptr);
}

int journal1_destroy(journal1_journal* j) {
    if (!j)
        return 0;
    int err = 0;
    if (j->flags & j1_flag_loaded) {
        // Whatever runs is committed, then everything is written home and the log left empty.
        for (;;) {
            rwlock_write_acquire(&j->state_lock);
            // The running transaction is taken first, then one that is still committing. One is
            // waited for in each pass, and the loop ends when neither is left. The id is copied
            // under the lock, since the transaction may be gone once it is released.
            journal1_transaction* t = j->running ? j->running : j->committing;
            u32 tid = t ? t->tid : 0;
            rwlock_write_release(&j->state_lock);
            if (!t)
                break;
            journal1_start_commit(j, tid);
            journal1_wait_commit(j, tid);
        }
        // The stop is set before the wake, so the thread sees it when it looks.
        j->commit_thread_stop = 1;
        if (j->commit_task) {
            // The thread ends on its own once it sees the stop; its end says so.
            j1_commit_wake(j);
            completion_wait(&j->commit_thread_done);
            j->commit_task = nullptr;
        }
        // The callback uses the journal, so it must be finished and unable to run again before
        // journal_free.
        if (j->commit_timer.base_ref)
            timer_cancel_sync(&j->commit_timer);
        mutex_acquire(&j->checkpoint_mutex);
        while (j->checkpoint_ring && !(j->flags & j1_flag_aborted)) {
            if (j1_checkpoint_oldest(j))
                break;
        }
        mutex_release(&j->checkpoint_mutex);
        if (!(j->flags & j1_flag_aborted)) {
            if (j->flags & j1_flag_barrier)
                (void)block_flush_cache(j->fs_device, alloc_kernel, nullptr);
            j->tail = 0;
            j->tail_sequence = j->next_tid;
            err = journal1_superblock_update(j, 1);
        } else {
            err = -5;
        }
        // Checkpoint lists that abort left behind.
        j1_checkpoint_drop_all(j);
    }
    journal_free(j);
    return err;
}

int journal1_superblock_update(journal1_journal* j, int wait) {
    u8* sb = j1_sb(j);
    // The buffer lock is taken before the state lock. Callers must hold neither.
    buffer_lock(j->super_buffer);
    rwlock_write_acquire(&j->state_lock);
    u32 start = j->tail;
    // With a log in use the sequence belongs to the transaction at the tail. With an empty one it
    // is the id the next commit will carry: the running transaction's, or next_tid when none runs.
    u32 sequence = j->tail ? j->tail_sequence : (j->running ? j->running->tid : j->next_tid);
    be32_store(sb + log_sb_sequence, sequence);
    be32_store(sb + log_sb_start, start);
    be32_store(sb + log_sb_error, u32(j->error));
    rwlock_write_release(&j->state_lock);
    // A checksummed log's superblock is checked by every reader: keep its checksum right.
    if (j1_incompat(j) & log_incompat_csum)
        be32_store(sb + log_sb_checksum, log_superblock_csum(sb));
    u32 mode = blk_mode_sync;
    if (j->flags & j1_flag_barrier)
        mode |= blk_mode_fua;
    (void)wait;  // the superblock always goes out before the caller goes on
    int err = j1_write_wait(j->super_buffer, mode);
    if (err)
        journal_log(j, KERN_ERR, "cannot write the log superblock");
    return err;
}

}  // namespace kern
