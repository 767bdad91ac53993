// The inode-level ends of the ext2 allocators: blocks charged to and uncharged from an
// inode, its allocation cursor, and new inodes with their group, number, owner and flags.
#include "base/log.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_ialloc.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext3/e3_trace.h"
#include "extfs/shared/ext_export.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/names/attr_change.h"
#include "vfs/block/block_buffer.h"

namespace kern {

namespace {
// An inode's block count is in 512-byte units.
u64 sectors_of(e2_fs_info* fs, u32 blocks) { return u64(blocks) << (fs->block_bits - 9); }

void charge(inode_record* inode, e2_fs_info* fs, u32 blocks) {
    spinlock_guard guard(&inode->lock);
    inode->blocks += sectors_of(fs, blocks);
}
void uncharge(inode_record* inode, e2_fs_info* fs, u32 blocks) {
    spinlock_guard guard(&inode->lock);
    u64 s = sectors_of(fs, blocks);
    inode->blocks = inode->blocks > s ? inode->blocks - s : 0;
}
}  // namespace

u32 e2_blocks_new(inode_record* inode, u32 goal, u32* count, int* err) {
    e2_fs_info* fs = e2_sb(inode->sb);
    u32 want = *count;
    // The inode is charged first and uncharged by what was not had, failures included.
    charge(inode, fs, want);
    inode_mark_dirty(inode, inode_dirty_all);
    const inode_record* traced = inode;
    e3_shared_fire(tracepoint_e3_ev_blocks_request, fs, traced, want, goal);
    u32 first = e2_blocks_new_core(fs, e2_i(inode)->alloc, goal, count, err);
    if (*err) {
        uncharge(inode, fs, want);
        inode_mark_dirty(inode, inode_dirty_all);
        return 0;
    }
    if (*count < want) {
        uncharge(inode, fs, want - *count);
        inode_mark_dirty(inode, inode_dirty_all);
    }
    e3_shared_fire(tracepoint_e3_ev_blocks_allocated, fs, traced, goal, *count, first);
    return first;
}

u32 e2_block_new(inode_record* inode, u32 goal, int* err) {
    u32 count = 1;
    return e2_blocks_new(inode, goal, &count, err);
}

void e2_blocks_free(inode_record* inode, u32 block, u32 count) {
    e2_fs_info* fs = e2_sb(inode->sb);
    e3_shared_fire(tracepoint_e3_ev_blocks_free, fs, static_cast<const inode_record*>(inode), block, count);
    u32 freed = e2_blocks_free_core(fs, block, count);
    uncharge(inode, fs, freed);
}

void e2_alloc_cursor_init(inode_record* inode) {
    e2_mem_inode* ei = e2_i(inode);
    auto* c = static_cast<e2_alloc_cursor*>(sized_alloc(sizeof(e2_alloc_cursor), alloc_may_io | alloc_may_sleep));
    if (!c)
        return;  // the inode allocates without a window
    e2_alloc_cursor_setup(e2_sb(inode->sb), c);
    ei->alloc = c;
}

void e2_reservation_discard(inode_record* inode) { e2_window_discard(e2_sb(inode->sb), e2_i(inode)->alloc); }

inode_record* e2_inode_new(inode_record* dir, u16 mode) {
    superblock_record* sb = dir->sb;
    e2_fs_info* fs = e2_sb(sb);
    e2_mem_inode* parent = e2_i(dir);
    inode_record* inode = inode_new(sb);
    if (!inode)
        return err_ptr<inode_record>(-enomem);
    e2_mem_inode* ei = e2_i(inode);
    bool is_dir = mode_is_dir(mode);
    // The record never reached the inode table, so it is not new there; without links it ends
    // as a removal, counted as one.
    auto fail = [&](long err) {
        inode_link_clear(inode);
        bad_inode_make(inode);
        inode_put(inode);
        return err_ptr<inode_record>(err);
    };
    bool top = dir->number == ext_root_inode || (parent->flags & ext_iflag_top_dir);
    int group = e2_inode_group_choose(fs, mode, parent->block_group, dir->number, top);
    if (group < 0)
        return fail(group);
    u32 got = 0;
    s64 ino = e2_inode_number_take(fs, u32(group), is_dir, &got);
    if (ino < 0)
        return fail(long(ino));
    if (fs->options & e2_opt_grpid) {
        inode->mode = mode;
        inode->owner = current_creds()->fs_uid;
        inode->group = dir->group;
    } else {
        inode_owner_init(inode, dir, mode);
    }
    inode->number = u32(ino);
    inode->blocks = 0;
    inode->block_bits = u8(fs->block_bits);
    time_spec now = {wall_seconds(), 0};
    inode->access_time = inode->modify_time = inode->change_time = now;
    for (u32 i = 0; i < ext_block_map_words; ++i)
        ei->block_map[i] = 0;
    u32 mask = is_dir ? e2_iflags_dir_inherit : mode_is_regular(mode) ? e2_iflags_reg_inherit : e2_iflags_other_inherit;
    ei->flags = parent->flags & mask;
    ei->fragment_address = ei->fragment_number = ei->fragment_size = 0;
    ei->file_acl = ei->dir_acl = ei->delete_time = 0;
    ei->block_group = got;
    ei->alloc = nullptr;
    ei->dir_lookup_start = 0;
    ei->state = e2_state_new;
    e2_inode_flags_to_vfs(ei);
    {
        spinlock_guard guard(&fs->generation_lock);
        inode->generation = fs->next_generation++;
    }
    if (inode_insert_locked(inode) < 0) {
        e2_fs_error(fs, "e2_inode_new", "inode number already in use - inode=%u", inode->number);
        return fail(-eio);
    }
    inode_mark_dirty(inode, inode_dirty_all);
    // Its table block is wanted soon: start reading it.
    u32 table = e2_group_desc_get(fs, got, nullptr)->inode_table_lo;
    buffer_read_ahead(fs->device,
                      table + u64((inode->number - 1) % fs->inodes_per_group) * fs->inode_size / fs->block_size,
                      fs->block_size);
    return inode;
}

inode_record* e2_export_inode_get(superblock_record* sb, u64 ino, u32 generation) {
    e2_fs_info* fs = e2_sb(sb);
    return ext_export_inode_get(sb, ino, generation, fs->first_inode, fs->disk->inodes_count, e2_inode_get);
}

}  // namespace kern
