// ext2 in-memory inodes: allocation, reading from and writing to the inode table, eviction.
#include "base/log.h"
#include "core/identity/identity_calls.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_ialloc.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/e2_inode_raw.h"
#include "extfs/ext2/e2_ops.h"
#include "memory/objects/sized_alloc.h"
#include "memory/cache/truncate.h"
#include "sched/rcu/rcu.h"
#include "vfs/names/attr_change.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {

// Inodes move here between their table entry on disk and the in-memory record, from first lookup
// to eviction. e2_inode_get fills a new record while it is locked and unlocks it last, and
// e2_inode_write_core carries the fields back. Eviction of a deleted inode runs that write twice,
// around the freeing of its blocks, before the number is given back. The core inode is embedded in
// the ext2 record, so functions pass inode_record pointers and e2_i finds the enclosing record.
// The pairs below drive the flag conversion in both directions.
struct flag_pair {
    u32 ext2;
    u32 vfs;
};
constexpr flag_pair flag_pairs[] = {
    {ext_iflag_sync, inode_flag_sync},       {ext_iflag_append, inode_flag_append},
    {ext_iflag_immutable, inode_flag_immutable}, {ext_iflag_no_atime, inode_flag_no_atime},
    {ext_iflag_dir_sync, inode_flag_dir_sync},
};

// The allocation begins at the enclosing ext2 record, so that pointer has to be freed, not the
// embedded inode's.
void e2_inode_rcu_free(rcu_callback_head* head) {
    inode_record* inode = container_of(head, inode_record, rcu);
    object_free(e2_i(inode));
}

}  // namespace

// Clears every paired bit before setting those in force, so a flag dropped on the ext2 side
// disappears here too. Core flags without a pair are kept.
void e2_inode_flags_to_vfs(e2_mem_inode* ei) {
    u32 f = ei->vfs.flags;
    for (const flag_pair& p : flag_pairs)
        f &= ~p.vfs;
    for (const flag_pair& p : flag_pairs)
        if (ei->flags & p.ext2)
            f |= p.vfs;
    ei->vfs.flags = f;
}

// The reverse copy, run before each write to disk. Ext2 flags without a pair survive unchanged.
void e2_inode_flags_from_vfs(e2_mem_inode* ei) {
    u32 f = ei->flags;
    for (const flag_pair& p : flag_pairs)
        f &= ~p.ext2;
    for (const flag_pair& p : flag_pairs)
        if (ei->vfs.flags & p.vfs)
            f |= p.ext2;
    ei->flags = f;
}

// The caller gets the embedded core inode, or null when memory runs out. Memory is zeroed, but the
// locks still need their own setup.
inode_record* e2_inode_alloc(superblock_record*) {
    auto* ei = static_cast<e2_mem_inode*>(sized_alloc(sizeof(e2_mem_inode), alloc_kernel | alloc_zero));
    if (!ei)
        return nullptr;
    rwlock_init_named(&ei->map_lock, "e2_map_lock", nullptr);
    mutex_init_named(&ei->truncate_mutex, "e2_truncate_mutex", nullptr);
    inode_init_once_fields(&ei->vfs);
    ei->alloc = nullptr;
    ei->vfs.version = 1;
    return &ei->vfs;
}

// Freeing waits for an RCU grace period, since lockless readers may still hold a pointer to the
// record.
void e2_inode_destroy(inode_record* inode) { rcu_defer_call(&inode->rcu, e2_inode_rcu_free); }

namespace {
// A directory has no holes: its size fits in the sectors it owns (less an attribute block), and
// in the volume.
bool e2_dir_size_plausible(e2_fs_info* fs, inode_record* inode) {
    u64 size = u64(inode_size_read(inode));
    // Block counts are in 512-byte sectors, so a 4096-byte attribute block counts as 8. A
    // directory with 24 sectors and such a block may be up to 16 * 512 = 8192 bytes long.
    u64 acl_units = e2_i(inode)->file_acl ? fs->block_size >> 9 : 0;
    // Guards the unsigned subtraction: fewer sectors than the attribute block takes means no room
    // for data, not a huge number.
    u64 units = inode->blocks > acl_units ? inode->blocks - acl_units : 0;
    return size <= units * 512 && size <= u64(fs->disk->blocks_count_lo) * fs->block_size;
}
}  // namespace

// inode->number must be set beforehand, as the block group is derived from it. Nothing is
// validated here; e2_inode_get does that around the call.
void e2_inode_fields_from_disk(e2_fs_info* fs, inode_record* inode, const e4_disk_inode* raw, bool uid16) {
    e2_mem_inode* ei = e2_i(inode);
    inode->mode = raw->mode;
    inode->owner = raw->uid_lo;
    inode->group = raw->gid_lo;
    if (!uid16) {
        // Low half 4464 and high half 1 make owner 70000. With uid16 the high halves are ignored.
        inode->owner |= u32(raw->uid_hi) << 16;
        inode->group |= u32(raw->gid_hi) << 16;
    }
    inode->link_count = raw->links_count;
    inode_size_write(inode, raw->size_lo);
    // Disk times are read as signed 32-bit seconds, so 0xffffffff is one second before 1970.
    inode->access_time = {s32(raw->access_time), 0};
    inode->change_time = {s32(raw->change_time), 0};
    inode->modify_time = {s32(raw->modify_time), 0};
    ei->delete_time = raw->delete_time;
    inode->blocks = raw->blocks_lo;
    ei->flags = raw->flags;
    ei->fragment_address = raw->fragment_address;
    ei->fragment_number = raw->fragment_number;
    ei->fragment_size = raw->fragment_size;
    ei->file_acl = raw->file_acl_lo;
    // One disk word has two meanings: the upper half of a regular file's size, or the
    // directory-ACL word for other types. With a high word of 1 and a low word of 0, a regular
    // file is 4 GiB long.
    if (mode_is_regular(inode->mode))
        inode_size_write(inode, s64(lo_hi_64(raw->size_lo, raw->size_high)));
    else
        ei->dir_acl = raw->size_high;
    inode->generation = raw->generation;
    ei->block_group = (inode->number - 1) / fs->inodes_per_group;
    for (u32 i = 0; i < ext_block_map_words; ++i)
        ei->block_map[i] = raw->block[i];
    inode->block_bits = u8(fs->block_bits);
}

void e2_inode_fields_to_disk(e2_fs_info*, inode_record* inode, e4_disk_inode* raw, bool uid16, s64 size) {
    e2_mem_inode* ei = e2_i(inode);
    raw->mode = inode->mode;
    if (uid16) {
        // Ids that do not fit become the overflow id. Plain truncation would turn owner 65536 into
        // 0, which is root.
        raw->uid_lo = u16(inode->owner > 0xffff ? overflow_uid : inode->owner);
        raw->gid_lo = u16(inode->group > 0xffff ? overflow_gid : inode->group);
        raw->uid_hi = raw->gid_hi = 0;
    } else {
        raw->uid_lo = u16(inode->owner);
        raw->gid_lo = u16(inode->group);
        // A deleted inode keeps no high halves: older readers would see a live owner.
        raw->uid_hi = ei->delete_time ? 0 : u16(inode->owner >> 16);
        raw->gid_hi = ei->delete_time ? 0 : u16(inode->group >> 16);
    }
    raw->links_count = u16(inode->link_count);
    raw->size_lo = u32(size);
    raw->access_time = u32(inode->access_time.seconds);
    raw->change_time = u32(inode->change_time.seconds);
    raw->modify_time = u32(inode->modify_time.seconds);
    raw->blocks_lo = u32(inode->blocks);
    raw->delete_time = ei->delete_time;
    raw->flags = ei->flags;
    raw->fragment_address = ei->fragment_address;
    raw->fragment_number = ei->fragment_number;
    raw->fragment_size = ei->fragment_size;
    raw->file_acl_lo = ei->file_acl;
    raw->size_high = mode_is_regular(inode->mode) ? u32(u64(size) >> 32) : ei->dir_acl;
    raw->generation = inode->generation;
    u16 type = inode->mode & inode_mode_type_mask;
    if (type == inode_mode_char_device || type == inode_mode_block_device) {
        u32 major = device_major(inode->device_number), minor = device_minor(inode->device_number);
        // A device keeps its number in the map words: the old form in word 0, the new one in word
        // 1. The other of the two is zeroed, so that just one form is present.
        if (ext_dev_old_form_fits(major, minor)) {
            raw->block[0] = ext_dev_old_encode(major, minor);
            raw->block[1] = 0;
        } else {
            raw->block[0] = 0;
            raw->block[1] = ext_dev_new_encode(major, minor);
            raw->block[2] = 0;
        }
    } else {
        // For a fast link these words are its text, copied through unchanged.
        for (u32 i = 0; i < ext_block_map_words; ++i)
            raw->block[i] = ei->block_map[i];
    }
}

void e2_inode_special_init(inode_record* inode, const e4_disk_inode* raw) {
    u16 type = inode->mode & inode_mode_type_mask;
    if (type == inode_mode_char_device || type == inode_mode_block_device || type == inode_mode_fifo ||
        type == inode_mode_socket) {
        u32 major = 0, minor = 0;
        ext_dev_decode(raw->block, &major, &minor);
        inode_special_init(inode, inode->mode, device_number_of(major, minor));
    }
}

void e2_fast_link_terminate(inode_record* inode) {
    // The map words hold at most 59 bytes and the terminator, whatever the size says.
    s64 size = inode_size_read(inode);
    // A size of 10 puts the terminator at byte 10; 59, 500 or a negative size put it at byte 59,
    // the last of the 60 bytes.
    reinterpret_cast<char*>(e2_i(inode)->block_map)[size >= 0 && size < 59 ? size : 59] = 0;
}

inode_record* e2_inode_get(superblock_record* sb, u32 ino) {
    inode_record* inode = inode_get_locked(sb, ino);
    if (!inode)
        return err_ptr<inode_record>(-enomem);
    // Already filled by an earlier lookup, so the table is not read again.
    if (!(inode->state & inode_state_new))
        return inode;
    e2_fs_info* fs = e2_sb(sb);
    e2_mem_inode* ei = e2_i(inode);
    block_buffer* b = nullptr;
    e4_disk_inode* raw = e2_inode_raw_get(fs, ino, &b);
    long err = 0;
    if (is_err(raw)) {
        err = ptr_err(raw);
        inode_get_failed(inode);
        return err_ptr<inode_record>(err);
    }
    // A deleted inode is no longer there for anyone. Without links it is deleted even with no
    // deletion time (this format keeps no list of unlinked open files to come back to): a name
    // that still leads to it is corrupt, and taking the inode would let link changes start from
    // 0. Judged before the record takes the count, so that its end is that of a live inode.
    if (raw->links_count == 0) {
        buffer_release(b);
        inode_get_failed(inode);
        return err_ptr<inode_record>(-estale);
    }
    e2_inode_fields_from_disk(fs, inode, raw, fs->options & e2_opt_uid16);
    // The check reads size, sectors and attribute block from the record, so it has to follow the
    // copy from disk.
    if (mode_is_dir(inode->mode) && !e2_dir_size_plausible(fs, inode)) {
        // A size its blocks cannot hold would have lookups walk pages the directory never had.
        e2_fs_error(fs, "e2_inode_get", "directory #%u: size %lld exceeds its %llu sectors or the volume", ino,
                    inode_size_read(inode), static_cast<unsigned long long>(inode->blocks));
        buffer_release(b);
        inode_get_failed(inode);
        return err_ptr<inode_record>(-eio);
    }
    // An inode with links is alive, so a deletion time left on disk is dropped. Kept, it would
    // make the next write clear the high halves of the owner and group.
    ei->delete_time = 0;
    ei->state = 0;
    ei->dir_lookup_start = 0;
    e2_inode_special_init(inode, raw);
    // The operations must be set before the comparison below can recognise a fast link.
    e2_inode_ops_set(inode);
    if (inode->ops == &e2_fast_symlink_inode_ops)
        e2_fast_link_terminate(inode);
    buffer_release(b);
    e2_inode_flags_to_vfs(ei);
    // Comes last: other lookups of this number may wait on the lock and must find a complete
    // inode.
    inode_new_unlock(inode);
    return inode;
}

// Copies the record into its table buffer and marks that dirty. Without `sync` the result says
// nothing about the later disk write; with it, an I/O error comes back as -eio.
int e2_inode_write_core(inode_record* inode, int sync) {
    e2_fs_info* fs = e2_sb(inode->sb);
    e2_mem_inode* ei = e2_i(inode);
    block_buffer* b = nullptr;
    e4_disk_inode* raw = e2_inode_raw_get(fs, inode->number, &b);
    if (is_err(raw))
        return -eio;
    // The entry may hold bytes of an earlier inode. The full inode_size is cleared, including any
    // part beyond the fields written below.
    if (ei->state & e2_state_new) {
        u8* bytes = reinterpret_cast<u8*>(raw);
        for (u32 i = 0; i < fs->inode_size; ++i)
            bytes[i] = 0;
    }
    // Has to precede the copy to disk, which takes the flags from ei->flags.
    e2_inode_flags_from_vfs(ei);
    s64 size = inode_size_read(inode);
    e2_inode_fields_to_disk(fs, inode, raw, fs->options & e2_opt_uid16, size);
    // A regular file of 4 GiB or more needs the large-file feature set in the superblock. Revision
    // 0 has no feature fields, hence the upgrade first, under the same lock.
    if (mode_is_regular(inode->mode) && raw->size_high &&
        (!e2_has_ro_compat(fs, ext_ro_compat_large_file) || fs->disk->rev_level == 0)) {
        {
            spinlock_guard guard(&fs->sb_lock);
            e2_dynamic_rev_upgrade(fs);
            fs->disk->ro_compat_features |= ext_ro_compat_large_file;
        }
        e2_super_mark_dirty(fs);
    }
    int err = 0;
    buffer_mark_dirty(b);
    if (sync) {
        buffer_sync_dirty(b);
        if (bb_test(b, bb_write_failed) || !bb_test(b, bb_up_to_date)) {
            e2_log_message(fs, KERN_ERR, "IO error syncing ext2 inode [%s:%08x]", inode->sb->id, inode->number);
            err = -eio;
        }
    }
    // Later writes must not clear the entry again, so that bytes outside the copied fields are
    // kept.
    ei->state &= u16(~e2_state_new);
    buffer_release(b);
    return err;
}

int e2_inode_write(inode_record* inode, int sync) { return e2_inode_write_core(inode, sync); }

void e2_blocks_free_all(inode_record* inode) {
    // A fast link's map words hold its text, not block numbers.
    if (mode_is_link(inode->mode) && inode->ops == &e2_fast_symlink_inode_ops)
        return;
    e2_blocks_truncate_core(inode, 0);
}

void e2_inode_evict(inode_record* inode) {
    e2_fs_info* fs = e2_sb(inode->sb);
    e2_mem_inode* ei = e2_i(inode);
    // A bad inode may show no links just because it could not be read; nothing on disk is freed
    // for it.
    bool deleted = inode->link_count == 0 && !bad_inode_test(inode);
    if (deleted) {
        mapping_truncate_from(&inode->data, 0);
        ei->delete_time = u32(wall_seconds());
        // The deletion time reaches the table buffer before the blocks are freed, and the disk as
        // well for synchronous inodes or mounts.
        e2_inode_write_core(inode, (inode->flags & inode_flag_sync) || (e2_flags(fs) & e2_sb_synchronous));
        inode_size_write(inode, 0);
        if (inode->blocks)
            e2_blocks_free_all(inode);
    } else {
        mapping_truncate_from(&inode->data, 0);
    }
    inode_buffers_detach(inode);
    inode_clear_for_evict(inode);
    // The reservation window belongs to the in-memory inode, so it is given up for live inodes
    // too.
    if (ei->alloc) {
        e2_window_discard(fs, ei->alloc);
        object_free(ei->alloc);
        ei->alloc = nullptr;
    }
    if (deleted) {
        // Stores the size of 0 and the map as it stands after the freeing. It must come before the
        // number is released, since a new inode could then take the same table entry and be
        // overwritten.
        e2_inode_write_core(inode, 0);
        e2_inode_number_free(fs, inode->number, mode_is_dir(inode->mode));
    }
}

}  // namespace kern
