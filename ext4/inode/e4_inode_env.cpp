// The volume and journal services the inode code uses, over the mount record, the
// allocator and the journal layer.
#include "ext4/inode/e4_inode_env.h"

#include "base/lib/format.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_error.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Null on a volume without a journal, so each caller tests the result before using it.
journal2_journal* journal_of(inode_record* inode) {
    return e4_sb(inode->sb)->journal;
}

}  // namespace

e4_fs_geometry e4_env_geometry(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    return {fs->device, fs->block_size, fs->block_bits};
}

bool e4_env_data_range_valid(inode_record* inode, u64 first, u32 count) {
    return e4_data_range_valid(e4_sb(inode->sb), first, count);
}

int e4_env_blockref_check(inode_record* inode, const char* function, const u32* blocks, u32 count) {
    return e4_blockref_check(function, 0, inode, blocks, count);
}

// The message is built in a 160-byte stack buffer, and vsnprintf cuts longer text at 159
// characters. The finished text goes on as an argument of "%s", so a percent sign inside it is not
// read as a format again.
void e4_env_inode_error(inode_record* inode, const char* function, u64 block, const char* fmt, ...) {
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    e4_inode_error(inode, function, 0, block, "%s", text);
}

void e4_env_error_std(inode_record* inode, const char* function, int err) {
    e4_error_std(inode->sb, function, 0, err);
}

void e4_env_warning(inode_record* inode, const char* function, const char* fmt, ...) {
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The report call takes only the superblock, so the inode number is put into the text here.
    e4_fs_warning(inode->sb, function, 0, "inode #%u: %s", inode->number, text);
}

bool e4_env_bigalloc(inode_record* inode) { return e4_has_ro_compat(e4_sb(inode->sb), ext_ro_compat_bigalloc); }
bool e4_env_has_extents_feature(inode_record* inode) {
    return e4_has_incompat(e4_sb(inode->sb), ext_incompat_extents);
}
bool e4_env_has_journal(inode_record* inode) { return e4_sb(inode->sb)->journal != nullptr; }
s64 e4_env_max_bitmap_size(inode_record* inode) { return e4_sb(inode->sb)->max_indirect_file_size; }

u64 e4_env_inode_goal(inode_record* inode) { return e4_inode_goal_block(inode); }

void e4_env_prealloc_discard(inode_record* inode) { e4_discard_inode_prealloc(inode); }

namespace {

// The blocks an inode owns are counted in 512-byte units.
void charge(inode_record* inode, u32 count, bool add) {
    // The shift turns blocks into 512-byte units: with 4096-byte blocks (12 bits) it is 3, so 5
    // blocks are 40 units. Widening to u64 first keeps a large count from overflowing.
    u64 units = u64(count) << (inode->sb->block_bits - 9);
    spinlock_guard guard(&inode->lock);
    // The count is unsigned, so a subtraction larger than what is recorded stops at 0 instead of
    // wrapping to a huge value.
    inode->blocks = add ? inode->blocks + units : (inode->blocks > units ? inode->blocks - units : 0);
}

// The blocks of the whole clusters [block, block + count) touches, less a partial first or
// last one the flags keep: a file owns, and is charged for, whole clusters.
u32 cluster_blocks(inode_record* inode, u64 block, u32 count, u32 flags) {
    u32 r = e4_sb(inode->sb)->cluster_ratio;
    // With one block per cluster no rounding is needed, and an empty range touches no cluster.
    if (r == 1 || !count)
        return count;
    // The span call adjusts the local copies of block and count. With 16 blocks per cluster, 3
    // blocks inside one cluster count as 16; a false result means no whole cluster is left to
    // charge.
    return e4_cluster_span(r, &block, &count, flags) ? count : 0;
}

// On entry *count is the length wanted, on return the length obtained, which may be smaller: a
// request for 8 that finds 5 leaves 5. Success is judged by *err alone, and on failure both the
// result and *count are 0.
u64 blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 logical, u32 flags, u32* count, int* err,
               const e4_env_neighbours* near = nullptr) {
    e4_alloc_request r{};
    r.inode = inode;
    r.goal = goal;
    r.length = *count;
    r.flags = flags;
    r.logical = logical;
    // Without neighbours the fields stay zero from the initialiser, and physical 0 means no
    // neighbour on that side.
    if (near) {
        r.left_logical = near->left_logical;
        r.left_physical = near->left_physical;
        r.right_logical = near->right_logical;
        r.right_physical = near->right_physical;
    }
    u64 first = e4_alloc_blocks(h, &r, err);
    *count = *err ? 0 : r.length;
    // Charged only after success, with no keep flags, so partly used clusters at either end count
    // in full.
    if (!*err)
        charge(inode, cluster_blocks(inode, first, *count, 0), true);
    return *err ? 0 : first;
}

}  // namespace

u64 e4_env_meta_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32* count, int* err) {
    // Pointer blocks and tree nodes have no position in the file, so the logical block is passed
    // as 0.
    return blocks_new(h, inode, goal, 0, e4_alloc_metadata, count, err);
}

u64 e4_env_data_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 logical, u32* count, int* err) {
    return e4_env_data_blocks_near(h, inode, goal, logical, nullptr, count, err);
}

u64 e4_env_data_blocks_near(journal2_handle* h, inode_record* inode, u64 goal, u32 logical,
                            const e4_env_neighbours* near, u32* count, int* err) {
    // Only a regular file's blocks are file data to the allocator (windows, preallocations).
    return blocks_new(h, inode, goal, logical, mode_is_regular(inode->mode) ? u32(mb_data) : 0, count, err, near);
}

int e4_env_blocks_free(journal2_handle* h, inode_record* inode, u64 block, u32 count, u32 flags) {
    // No copy of a freed block may be written over its next owner: with the forget flag the
    // free drops the cached buffers (and revokes their log copies) once the range passed its
    // checks.
    u32 keep = flags & (e4_free_keep_first_cluster | e4_free_keep_last_cluster);
    int err = e4_blocks_free(h, inode, block, count, flags & (keep | e4_free_forget | e4_free_metadata));
    // A failed free leaves the charge alone. The same keep flags go to the free and to the count,
    // so a cluster kept at either end stays charged to the inode.
    if (err == 0)
        charge(inode, cluster_blocks(inode, block, count, keep), false);
    return err;
}

journal2_handle* e4_env_handle_start(inode_record* inode, s32 credits) {
    return e4_handle_start_inode(inode, credits);
}

int e4_env_handle_stop(journal2_handle* h, const char* function) { return e4_handle_stop(function, 0, h); }

// False for null as well as for the no-journal placeholder. The wrappers below ask this before
// reading any handle field.
bool e4_env_real_handle(journal2_handle* h) { return h && journal2_is_handle(h); }

// Without a real handle the answer is the largest s32, so a caller comparing it with the credits
// it needs finds enough.
s32 e4_env_handle_credits(journal2_handle* h) { return e4_env_real_handle(h) ? h->credits : 0x7FFFFFFF; }

int e4_env_handle_extend(journal2_handle* h, s32 credits) {
    if (!e4_env_real_handle(h))
        return 0;
    // Any nonzero result, a refusal or an error, becomes 1, so the caller learns only that the
    // handle was not extended.
    return journal2_extend(h, credits) == 0 ? 0 : 1;
}

int e4_env_handle_restart(journal2_handle* h, s32 credits) {
    if (!e4_env_real_handle(h))
        return 0;
    return journal2_restart(h, credits);
}

bool e4_env_handle_aborted(journal2_handle* h) {
    return e4_env_real_handle(h) && journal1_handle_is_aborted(h);
}

void e4_env_handle_sync(journal2_handle* h) {
    // Only marks the handle; nothing is written or waited for here.
    if (e4_env_real_handle(h))
        h->flags |= j1_handle_sync;
}

u32 e4_env_handle_tid(journal2_handle* h, u32 fallback) {
    if (e4_env_real_handle(h) && h->transaction)
        return h->transaction->tid;
    return fallback;
}

u32 e4_env_current_tid(inode_record* inode) {
    journal2_journal* j = journal_of(inode);
    if (!j)
        return 0;
    // Held across both tests, so the running and committing transactions are seen as one state.
    // The running one is newer and goes first: with 12 running and 11 committing the result is 12.
    // With neither, the journal's commit sequence stands in.
    rwlock_read_guard guard(&j->state_lock);
    if (j->running)
        return j->running->tid;
    if (j->committing)
        return j->committing->tid;
    return j->commit_sequence;
}

int e4_env_write_access(journal2_handle* h, block_buffer* b) { return e4_jnl_write_access("e4_inode", 0, h, b); }
int e4_env_create_access(journal2_handle* h, block_buffer* b) { return e4_jnl_create_access("e4_inode", 0, h, b); }
int e4_env_dirty_metadata(journal2_handle* h, inode_record* inode, block_buffer* b) {
    return e4_jnl_dirty_metadata("e4_inode", 0, h, inode, b);
}
int e4_env_dirty_super(journal2_handle* h, inode_record* inode) {
    return e4_jnl_dirty_super("e4_inode", 0, h, inode->sb);
}
bool e4_env_buffer_tracked(block_buffer* b) { return buffer_tracked(b); }

int e4_env_ordered_truncate(inode_record* inode, s64 size) {
    e4_inode_mem* ei = e4_i(inode);
    journal2_journal* j = journal_of(inode);
    // The tracking record is attached at the first write open, so without one there is no ordered
    // data to handle and the result is success.
    if (!j || !ei->jinode)
        return 0;
    return journal2_ordered_truncate_prepare(j, ei->jinode, size);
}

void e4_env_commit_wait(inode_record* inode, u32 tid) {
    journal2_journal* j = journal_of(inode);
    if (!j)
        return;
    // The commit is requested before the wait, so the wait does not depend on some other task
    // starting it.
    journal2_start_commit(j, tid);
    journal2_wait_commit(j, tid);
}

void e4_env_inode_free(journal2_handle* h, inode_record* inode) { e4_inode_free(h, inode); }

}  // namespace kern
