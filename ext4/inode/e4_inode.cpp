// ext4 in-memory inodes: their records, finding and reading the table block, reading an inode
// (every field a later step relies on is checked first: the extra size, the attribute block,
// the block map), writing it back inside a handle, dirtying, write-out and attributes.
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/identity_calls.h"
#include "core/process/task_record.h"
#include "ext4/mount/e4_error.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_trace.h"
#include "ext4/xattr/e4_xattr.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/block_buffer.h"
#include "memory/reclaim/reclaim.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

// One flag in its on-disk form and its in-memory form. Both conversions walk the pairs, clearing
// the target bit and then setting it if the source has it, so bits outside the table pass through
// unchanged.
struct flag_pair {
    u32 disk;
    u32 vfs;
};
constexpr flag_pair flag_pairs[] = {
    {ext_iflag_sync, inode_flag_sync},           {ext_iflag_append, inode_flag_append},
    {ext_iflag_immutable, inode_flag_immutable}, {ext_iflag_no_atime, inode_flag_no_atime},
    {ext_iflag_dir_sync, inode_flag_dir_sync},
};

// The records' cache. Start-up makes it with the type; a first allocation without it (a test
// world, a benchmark) makes it then.
slab_cache_record* inode_cache;
// Serialises making and removing the cache, so two first allocations at once can't each create
// one. Readers skip it and load the pointer with acquire.
sleeping_mutex inode_cache_mutex = SLEEPING_MUTEX_INIT(inode_cache_mutex);

// The extra fields' ends, from the start of the inode.
constexpr u32 change_extra_end = 0x88;
// With a 128-byte base, an extra size of 12 reaches byte 140 (0x8C): the change and modify extras
// are present, the access extra is not.
constexpr u32 modify_extra_end = 0x8C;
constexpr u32 access_extra_end = 0x90;
constexpr u32 create_end = 0x94;
constexpr u32 create_extra_end = 0x98;
constexpr u32 version_hi_end = 0x9C;

// Judges by the extra size held in memory, so that size must be checked and set before any extra
// field is read or written.
bool has_field(const e4_inode_mem* ei, u32 end) { return e4_inode_has_extra_field(ei->extra_isize, end); }

// The nanoseconds sit above the two low bits: 500 is stored as 2000. The 30 bits left are enough,
// as 999,999,999 is below 2^30.
u32 ns_from_extra(u32 extra) { return extra >> 2; }
u32 extra_from_ns(u32 ns) { return ns << 2; }

}  // namespace

// Points straight into the buffer's data, so the result is good only while the location's buffer
// is held.
e4_disk_inode* e4_location_raw(const e4_inode_location* loc) {
    return reinterpret_cast<e4_disk_inode*>(static_cast<u8*>(buffer_address(loc->buffer)) + loc->offset);
}

// The slab runs this when it builds an object, not at each allocation. Whatever is set up here
// must be back in its initial state when a record is freed, since e4_inode_mem_init leaves it
// alone.
void e4_inode_cache_ctor(void* object) {
    auto* ei = static_cast<e4_inode_mem*>(object);
    list_init(&ei->orphan_link);
    rw_sem_init(&ei->data_sem);
    rw_sem_init(&ei->xattr_sem);
    inode_init_once_fields(&ei->vfs);
}

// May be called repeatedly and from several tasks: whoever gets the mutex second finds the cache
// made and returns 0. After a failure the pointer stays null, so a later call tries again.
int e4_inode_cache_init() {
    mutex_acquire(&inode_cache_mutex);
    slab_cache_record* c = __atomic_load_n(&inode_cache, __ATOMIC_ACQUIRE);
    if (!c) {
        c = slab_cache_create("e4_inode_cache", sizeof(e4_inode_mem), 0, 0, e4_inode_cache_ctor);
        // Release pairs with the acquire in e4_inode_cache_get: who sees the pointer also sees a
        // finished cache.
        __atomic_store_n(&inode_cache, c, __ATOMIC_RELEASE);
    }
    mutex_release(&inode_cache_mutex);
    return c ? 0 : -enomem;
}

// The pointer is cleared under the mutex and the cache destroyed after it is dropped.
// e4_inode_rcu_free finds the cache through the same pointer, so the deferred frees must have run
// before this is called.
void e4_inode_cache_exit() {
    mutex_acquire(&inode_cache_mutex);
    slab_cache_record* c = __atomic_exchange_n(&inode_cache, nullptr, __ATOMIC_ACQ_REL);
    mutex_release(&inode_cache_mutex);
    if (c)
        slab_cache_destroy(c);
}

slab_cache_record* e4_inode_cache_get() { return __atomic_load_n(&inode_cache, __ATOMIC_ACQUIRE); }

// Must run on each record taken from the slab before it is handed out. It doesn't touch the orphan
// link, the two semaphores or the embedded inode's once-only fields.
void e4_inode_mem_init(e4_inode_mem* ei) {
    // A record handed out again keeps what the constructor built (its semaphores, the orphan
    // link and the embedded inode's once-only parts); everything of its last use goes here.
    memset(ei->block_map, 0, sizeof ei->block_map);
    ei->delete_time = 0;
    ei->xattr_block = 0;
    ei->block_group = 0;
    ei->dir_lookup_start = 0;
    ei->state = 0;
    ei->flags = 0;
    ei->disk_size = 0;
    ei->jinode = nullptr;
    ei->create_time = ei->create_time_ns = 0;
    // -1 stands for no group yet, since 0 is a real group number.
    ei->last_alloc_group = -1;
    ei->reserved_data = ei->reserved_meta = ei->allocated_meta = 0;
    ei->meta_estimate_last = ei->meta_estimate_len = 0;
    ei->reserve_stock = 0;
    ei->extra_isize = 0;
    ei->live_io = 0;
    ei->current_aio = nullptr;
    ei->unwritten_in_flight = 0;
    memset(&ei->ext_cache, 0, sizeof ei->ext_cache);
    ei->sync_tid = ei->datasync_tid = 0;
    spinlock_init_named(&ei->reservation_lock, "e4_reservation_lock", nullptr);
    spinlock_init_named(&ei->completed_io_lock, "e4_completed_io_lock", nullptr);
    spinlock_init_named(&ei->prealloc_lock, "e4_prealloc_lock", nullptr);
    list_init(&ei->completed_io);
    list_init(&ei->prealloc_list);
    ei->vfs.version = 1;
    ei->vfs.data.writeback_cursor = 0;
}

// Hands out the embedded generic inode; e4_i leads back to the record around it. Null means that
// either the cache or the record could not be had.
inode_record* e4_inode_alloc(superblock_record*) {
    slab_cache_record* c = e4_inode_cache_get();
    if (!c) {
        if (e4_inode_cache_init())
            return nullptr;
        c = e4_inode_cache_get();
    }
    auto* ei = static_cast<e4_inode_mem*>(slab_cache_alloc_plain(c, alloc_may_sleep | alloc_may_io));
    if (!ei)
        return nullptr;
    e4_inode_mem_init(ei);
    return &ei->vfs;
}

// Runs after a grace period, so RCU readers that still hold the inode never see its memory reused.
// What goes back to the slab is the enclosing record, not the inode inside it.
void e4_inode_rcu_free(rcu_callback_head* head) {
    inode_record* inode = container_of(head, inode_record, rcu);
    cache_object_free(e4_inode_cache_get(), e4_i(inode));
}

void e4_inode_destroy(inode_record* inode) {
    e4_inode_track_drop(inode);
    // The link has to be empty by now, as e4_inode_mem_init will not reset it for the record's
    // next user.
    if (!list_empty(&e4_i(inode)->orphan_link))
        log_printf(KERN_ERR "ext4: inode %u destroyed while on the orphan list\n", inode->number);
    rcu_defer_call(&inode->rcu, e4_inode_rcu_free);
}

int e4_inode_drop_check(inode_record* inode) {
    // An inode without links is going away, and one that is not hashed can't be found by a later
    // lookup, so neither is worth keeping cached.
    int drop = inode->link_count == 0 || !inode->hash_back;
    tracepoint_fire(tracepoint_e4_ev_inode_drop, static_cast<const inode_record*>(inode), s32(drop));
    return drop;
}

// The disk flags decide here: a generic flag whose disk flag is off is cleared, even if it was set
// before.
void e4_inode_flags_to_vfs(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    u32 f = inode->flags;
    for (const flag_pair& p : flag_pairs) {
        f &= ~p.vfs;
        if (ei->flags & p.disk)
            f |= p.vfs;
    }
    inode->flags = f;
}

// The reverse direction, with the generic flags deciding. Other bits of the same word may change
// meanwhile, hence the compare-and-exchange: on failure it reloads old, and the new value is
// computed again from that.
void e4_inode_flags_from_vfs(e4_inode_mem* ei) {
    u32 old = __atomic_load_n(&ei->flags, __ATOMIC_RELAXED);
    for (;;) {
        u32 f = old;
        for (const flag_pair& p : flag_pairs) {
            f &= ~p.disk;
            if (ei->vfs.flags & p.vfs)
                f |= p.disk;
        }
        if (__atomic_compare_exchange_n(&ei->flags, &old, f, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return;
    }
}

namespace {

// Besides three fixed inodes, only numbers from the first ordinary one up to the volume's count
// pass. Refusing 0 also keeps the (ino - 1) in the caller from wrapping.
bool inode_number_valid(e4_fs_info* fs, u32 ino) {
    return ino == ext_root_inode || ino == ext_resize_inode || ino == ext_journal_inode ||
           (ino >= fs->first_inode && ino <= fs->disk->inodes_count);
}

}  // namespace

// On success loc holds a referenced, up-to-date buffer that the caller must release; on failure
// loc->buffer is null. A nonzero in_memory says the caller can rewrite the whole inode from
// memory, which lets the read be skipped when no other inode in the block is in use.
int e4_inode_location_read(inode_record* inode, e4_inode_location* loc, int in_memory) {
    e4_fs_info* fs = e4_sb(inode->sb);
    u32 ino = inode->number;
    loc->buffer = nullptr;
    if (!inode_number_valid(fs, ino))
        return -eio;
    // Inode numbers start at 1. With 8192 inodes per group, 16 per block and 256 bytes each, inode
    // 8200 is in group 1 at index 7: the table's first block, offset 1792.
    u32 group = (ino - 1) / fs->inodes_per_group;
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, nullptr);
    if (!d)
        return -eio;
    u32 index = (ino - 1) % fs->inodes_per_group;
    u64 table = e4_gd_inode_table(fs, d);
    u64 block = table + index / fs->inodes_per_block;
    loc->group = group;
    loc->offset = (index % fs->inodes_per_block) * fs->inode_size;
    // The table itself must lie in the volume: a descriptor that points elsewhere would have
    // inodes read from (and written to) whatever is there.
    if (table == 0 || block >= e4_blocks_count(fs)) {
        e4_inode_error(inode, "e4_inode_location_read", __LINE__, block, "inode table outside the volume");
        return -eio;
    }
    block_buffer* b = buffer_get(fs->device, block, fs->block_size);
    if (!b) {
        e4_inode_error(inode, "e4_inode_location_read", __LINE__, block, "unable to read itable block");
        return -eio;
    }
    loc->buffer = b;
    // The common case needs no lock. The bit is tested again under the lock below, because another
    // task may finish the read while this one waits.
    if (bb_test(b, bb_up_to_date))
        return 0;
    buffer_lock(b);
    // The copy in memory is newer than the disk's after a failed write.
    if (bb_test(b, bb_write_failed) && !bb_test(b, bb_up_to_date))
        bb_set(b, bb_up_to_date);
    if (bb_test(b, bb_up_to_date)) {
        buffer_unlock(b);
        return 0;
    }
    if (in_memory) {
        // No other inode of the block in use: nothing on disk is worth reading.
        block_buffer* bitmap = buffer_find_cached(fs->device, e4_gd_inode_bitmap(fs, d), fs->block_size);
        // Only a bitmap already cached and valid is used; reading it from disk would cost the very
        // read this is meant to save.
        if (bitmap && bb_test(bitmap, bb_up_to_date)) {
            // Index 21 with 16 inodes per block gives start 16, so bits 16 to 31 are looked at.
            // The inode's own bit is passed over, as it says nothing about its neighbours.
            u32 start = index - index % fs->inodes_per_block;
            const u8* bits = static_cast<const u8*>(buffer_address(bitmap));
            bool other = false;
            for (u32 i = start; i < start + fs->inodes_per_block && !other; ++i)
                other = i != index && (bits[i / 8] & (1u << (i % 8)));
            if (!other) {
                // The zeroed block counts as up to date from here on. That holds because the other
                // slots are free and the caller fills this one.
                memset(buffer_address(b), 0, fs->block_size);
                bb_set(b, bb_up_to_date);
                buffer_unlock(b);
                buffer_release(bitmap);
                return 0;
            }
        }
        if (bitmap)
            buffer_release(bitmap);
    }
    if (fs->inode_readahead_blocks) {
        u32 ra = fs->inode_readahead_blocks;
        // The mask rounds down to a multiple of the window, which works for powers of two only.
        // With a window of 32, block 1045 gives 1024; if the table starts at 1030, the window
        // starts there instead.
        u64 first = block & ~u64(ra - 1);
        if (first < table)
            first = table;
        u32 used = fs->inodes_per_group;
        // Inodes the descriptor counts as unused at the table's tail are not worth reading ahead.
        // The count is capped at the group size, so a larger one gives 0 and not a wrapped number.
        if (e4_has_ro_compat(fs, ext_ro_compat_gdt_csum))
            used -= e4_gd_itable_unused(fs, d) < used ? e4_gd_itable_unused(fs, d) : used;
        u64 end = table + used / fs->inodes_per_block;
        if (first + ra < end)
            end = first + ra;
        for (u64 r = first; r <= end; ++r)
            if (r != block)
                buffer_read_ahead(fs->device, r, fs->block_size);
    }
    tracepoint_fire(tracepoint_e4_ev_inode_load, static_cast<const inode_record*>(inode));
    // The buffer is still locked from above, as the read needs; this path has no unlock of its
    // own.
    if (buffer_read_submit_wait(b)) {
        e4_inode_error(inode, "e4_inode_location_read", __LINE__, block, "unable to read itable block");
        buffer_release(b);
        // Cleared together with the reference, so a caller that releases any non-null buffer on
        // failure doesn't release it twice.
        loc->buffer = nullptr;
        return -eio;
    }
    return 0;
}

// Attributes kept inside the inode live in the table block and have no copy in the record, so with
// them present the block must really be read.
int e4_inode_location_get(inode_record* inode, e4_inode_location* loc) {
    return e4_inode_location_read(inode, loc, !e4_state_test(e4_i(inode), e4_state_xattr));
}

namespace {

void inode_ops_choose(inode_record* inode) {
    e4_inode_ops_set(inode);
}

}  // namespace

// Returns a referenced inode or an error pointer, never null. A new inode comes locked and is
// filled here; other lookups of the same number wait until inode_new_unlock, so all fields, checks
// and operations must be in place before that call.
inode_record* e4_inode_get(superblock_record* sb, u32 ino) {
    inode_record* inode = inode_get_locked(sb, ino);
    if (!inode)
        return err_ptr<inode_record>(-enomem);
    // Not new means it was already read in; the values in memory may be newer than the disk's and
    // must not be overwritten.
    if (!(inode->state & inode_state_new))
        return inode;
    e4_fs_info* fs = e4_sb(sb);
    e4_inode_mem* ei = e4_i(inode);
    e4_inode_location loc{};
    // The one way out after an error from here on: it drops the table buffer, if there is one, and
    // gives up the half-filled inode.
    auto fail = [&](int err) {
        if (loc.buffer)
            buffer_release(loc.buffer);
        inode_get_failed(inode);
        return err_ptr<inode_record>(err);
    };
    // Passes 0 for in_memory because nothing is known yet and the disk holds the sole copy.
    int err = e4_inode_location_read(inode, &loc, 0);
    if (err)
        return fail(err);
    const e4_disk_inode* raw = e4_location_raw(&loc);
    inode->mode = raw->mode;
    inode->owner = raw->uid_lo;
    inode->group = raw->gid_lo;
    // Owner 70000 is stored as low half 4464 and high half 1. With the 16-bit option the high
    // halves are ignored.
    if (!(fs->mount_options & e4_opt_uid16)) {
        inode->owner |= u32(raw->uid_hi) << 16;
        inode->group |= u32(raw->gid_hi) << 16;
    }
    inode_link_set(inode, raw->links_count);
    ei->state = 0;
    ei->dir_lookup_start = 0;
    ei->delete_time = raw->delete_time;
    // Without links the inode is deleted, unless the orphan walk is finishing it.
    if (inode->link_count == 0 && !(inode->mode && (fs->mount_state & e4_state_orphan_fs)))
        return fail(-estale);
    ei->flags = raw->flags;
    u64 blocks = raw->blocks_lo;
    // The record counts 512-byte sectors. With the huge-file flag the disk counts file system
    // blocks: 10 blocks of 4096 bytes are shifted left by 3 to give 80 sectors.
    if (e4_has_ro_compat(fs, ext_ro_compat_huge_file)) {
        blocks |= u64(raw->blocks_hi) << 32;
        if (ei->flags & ext_iflag_huge_file)
            blocks <<= fs->block_bits - 9;
    }
    inode->blocks = blocks;
    ei->xattr_block = raw->file_acl_lo;
    if (e4_has_incompat(fs, ext_incompat_64bit))
        ei->xattr_block |= u64(raw->file_acl_hi) << 32;
    s64 size = raw->size_lo;
    // The high half counts for regular files alone; for other types it is ignored here, and
    // e4_inode_to_disk leaves it as it finds it.
    if (mode_is_regular(inode->mode))
        size = s64(lo_hi_64(raw->size_lo, raw->size_high));
    // A size that reads negative is no size a file can have.
    if (size < 0) {
        e4_inode_error(inode, "e4_inode_get", __LINE__, 0, "bad i_size value: %lld", size);
        return fail(-eio);
    }
    inode_size_write(inode, size);
    ei->disk_size = size;
    inode->generation = raw->generation;
    ei->last_alloc_group = -1;
    ei->block_group = loc.group;
    // Copied as raw bytes, since the area may hold block pointers, an extent root, a short link's
    // text or a device number. What it is gets settled further down.
    memcpy(ei->block_map, raw->block, sizeof(ei->block_map));
    list_init(&ei->orphan_link);
    inode->block_bits = u8(fs->block_bits);
    ei->sync_tid = ei->datasync_tid = e4_env_current_tid(inode);
    ei->extra_isize = 0;
    inode->access_time = {s32(raw->access_time), 0};
    inode->change_time = {s32(raw->change_time), 0};
    inode->modify_time = {s32(raw->modify_time), 0};
    ei->create_time = ei->create_time_ns = 0;
    inode->version = raw->version_lo;
    if (fs->inode_size > ext_inode_base_size) {
        // Checked before it goes into the record, because has_field trusts the value there. In a
        // 256-byte inode with a 128-byte base, 32 passes, 30 fails for not being a multiple of 4,
        // and 132 fails for running past the end.
        u32 extra = raw->extra_size;
        // The extra part holds whole 32-bit fields, inside the inode.
        if (ext_inode_base_size + extra > fs->inode_size || (extra & 3)) {
            e4_inode_error(inode, "e4_inode_get", __LINE__, 0, "bad extra_isize %u (inode size %u)", extra,
                           fs->inode_size);
            return fail(-eio);
        }
        if (extra == 0) {
            // The area is free: it is taken in full (and written so).
            extra = ext_inode_extra_known;
            if (ext_inode_base_size + extra > fs->inode_size)
                extra = fs->inode_size - ext_inode_base_size;
            ei->extra_isize = u16(extra);
        } else {
            ei->extra_isize = u16(extra);
            // The 4 bytes added make sure the magic word itself lies inside the inode before it is
            // read. The state bit then stops e4_inode_location_get from replacing the block with
            // zeros.
            if (ext_inode_base_size + extra + 4 <= fs->inode_size &&
                le32_get(reinterpret_cast<const u8*>(raw) + ext_inode_base_size + extra) == ext_xattr_magic)
                e4_state_set(ei, e4_state_xattr);
        }
        // A time whose extra field is not covered keeps the 0 nanoseconds set above.
        if (has_field(ei, change_extra_end))
            inode->change_time.nanoseconds = s32(ns_from_extra(raw->change_time_extra));
        if (has_field(ei, modify_extra_end))
            inode->modify_time.nanoseconds = s32(ns_from_extra(raw->modify_time_extra));
        if (has_field(ei, access_extra_end))
            inode->access_time.nanoseconds = s32(ns_from_extra(raw->access_time_extra));
        if (has_field(ei, create_end))
            ei->create_time = raw->create_time;
        if (has_field(ei, create_extra_end))
            ei->create_time_ns = ns_from_extra(raw->create_time_extra);
        if (has_field(ei, version_hi_end))
            inode->version |= u64(raw->version_hi) << 32;
    }
    // 0 means no attribute block and needs no check.
    if (ei->xattr_block && !e4_data_range_valid(fs, ei->xattr_block, 1)) {
        e4_inode_error(inode, "e4_inode_get", __LINE__, ei->xattr_block, "bad extended attribute block %llu",
                       static_cast<unsigned long long>(ei->xattr_block));
        return fail(-eio);
    }
    u16 m = inode->mode;
    // A link whose only sectors are those of its attribute block has no data block, so its target
    // is in the block map. With 4096-byte blocks that means a count of 8 with an attribute block,
    // or 0 without.
    u64 acl_sectors = ei->xattr_block ? fs->block_size >> 9 : 0;
    bool fast_link = mode_is_link(m) && inode->blocks == acl_sectors;
    // Short links and device nodes are left out, as their block map holds text or a number and
    // would fail a check for pointers.
    if (mode_is_regular(m) || mode_is_dir(m) || (mode_is_link(m) && !fast_link)) {
        if (ei->flags & ext_iflag_extents)
            err = e4_ext_inode_check(inode);
        else
            // Every pointer slot, the indirect ones too, must name data space.
            err = e4_blockref_check("e4_inode_get", __LINE__, inode, ei->block_map, ext_block_map_words);
        if (err)
            return fail(err);
    }
    u16 type = m & inode_mode_type_mask;
    if (type == inode_mode_char_device || type == inode_mode_block_device || type == inode_mode_fifo ||
        type == inode_mode_socket) {
        // Packed with 20 bits for the minor: major 8, minor 1 becomes 0x800001. e4_inode_to_disk
        // takes it apart the same way.
        u32 major = 0, minor = 0;
        ext_dev_decode(raw->block, &major, &minor);
        inode_special_init(inode, m, major << 20 | minor);
    } else if (!mode_is_regular(m) && !mode_is_dir(m) && !mode_is_link(m)) {
        e4_inode_error(inode, "e4_inode_get", __LINE__, 0, "bogus i_mode (%o)", m);
        return fail(-eio);
    }
    inode_ops_choose(inode);
    if (fast_link) {
        s64 n = inode_size_read(inode);
        // Ends the target, which is text from disk, so that string functions stop inside the map.
        // A size of 11 puts the zero at byte 11; a size out of range puts it at the limit.
        reinterpret_cast<char*>(ei->block_map)[n >= 0 && n < s64(ext_fast_symlink_max) ? n : ext_fast_symlink_max] = 0;
    }
    buffer_release(loc.buffer);
    e4_inode_flags_to_vfs(inode);
    inode_new_unlock(inode);
    return inode;
}

// Copies the record into its table slot and dirties the block. The caller must already have write
// access to loc->buffer, as e4_inode_write_prepare gets it, and keeps its own reference. The slot
// is filled under the buffer lock, while the journal calls come after the unlock. The first error
// is the one returned.
int e4_inode_to_disk(journal2_handle* h, inode_record* inode, e4_inode_location* loc) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    block_buffer* b = loc->buffer;
    int err = 0;
    bool size_changed = false;
    buffer_hold(b);
    buffer_lock(b);
    e4_disk_inode* raw = e4_location_raw(loc);
    // A newly allocated slot may still hold the fields of its last user. Zeroing it keeps these
    // from surviving where nothing is written below.
    if (e4_state_test(ei, e4_state_new))
        memset(raw, 0, fs->inode_size);
    e4_inode_flags_from_vfs(ei);
    raw->mode = inode->mode;
    // An id that doesn't fit becomes the overflow id. Cutting it would turn owner 70000 into 4464,
    // a different user.
    if (fs->mount_options & e4_opt_uid16) {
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
    raw->access_time = u32(inode->access_time.seconds);
    raw->change_time = u32(inode->change_time.seconds);
    raw->modify_time = u32(inode->modify_time.seconds);
    if (has_field(ei, change_extra_end))
        raw->change_time_extra = extra_from_ns(u32(inode->change_time.nanoseconds));
    if (has_field(ei, modify_extra_end))
        raw->modify_time_extra = extra_from_ns(u32(inode->modify_time.nanoseconds));
    if (has_field(ei, access_extra_end))
        raw->access_time_extra = extra_from_ns(u32(inode->access_time.nanoseconds));
    if (has_field(ei, create_end))
        raw->create_time = ei->create_time;
    if (has_field(ei, create_extra_end))
        raw->create_time_extra = extra_from_ns(ei->create_time_ns);
    // The block count: 32 bits, or 48 in sectors, or 48 in blocks with the huge-file flag.
    u64 blocks = inode->blocks;
    // 32 bits of sectors reach 2 TB. The huge-file flag is cleared here because e4_inode_get would
    // otherwise scale the count up.
    if (blocks <= 0xFFFFFFFFull) {
        raw->blocks_lo = u32(blocks);
        raw->blocks_hi = 0;
        ei->flags &= ~ext_iflag_huge_file;
    } else if (!e4_has_ro_compat(fs, ext_ro_compat_huge_file)) {
        err = -efbig;
    } else if (blocks <= 0xFFFFFFFFFFFFull) {
        raw->blocks_lo = u32(blocks);
        raw->blocks_hi = u16(blocks >> 32);
        ei->flags &= ~ext_iflag_huge_file;
    } else {
        ei->flags |= ext_iflag_huge_file;
        // The inverse of the shift on reading: with 4096-byte blocks, 80 sectors become 10.
        u64 fsblocks = blocks >> (fs->block_bits - 9);
        raw->blocks_lo = u32(fsblocks);
        raw->blocks_hi = u16(fsblocks >> 32);
    }
    if (err) {
        // Not storable: nothing is marked dirty.
        buffer_unlock(b);
        buffer_release(b);
        E4_ERROR_STD(inode->sb, err);
        return err;
    }
    raw->delete_time = ei->delete_time;
    // Stored after the block count, because choosing its format may have changed the huge-file
    // flag.
    raw->flags = ei->flags;
    raw->file_acl_lo = u32(ei->xattr_block);
    if (fs->disk->creator_os != 1)
        raw->file_acl_hi = u16(ei->xattr_block >> 32);
    u32 size_hi = mode_is_regular(inode->mode) ? u32(u64(ei->disk_size) >> 32) : raw->size_high;
    // Compared before storing, so that just a real change of size moves datasync_tid further down.
    if (raw->size_lo != u32(ei->disk_size) || raw->size_high != size_hi) {
        raw->size_lo = u32(ei->disk_size);
        raw->size_high = size_hi;
        size_changed = true;
    }
    raw->generation = inode->generation;
    u16 type = inode->mode & inode_mode_type_mask;
    if (type == inode_mode_char_device || type == inode_mode_block_device) {
        u32 major = inode->device_number >> 20, minor = inode->device_number & 0xFFFFF;
        // The old form goes in slot 0. The new form goes in slot 1 with slot 0 left zero, which
        // tells the two apart on reading.
        if (ext_dev_old_form_fits(major, minor)) {
            raw->block[0] = ext_dev_old_encode(major, minor);
            raw->block[1] = 0;
        } else {
            raw->block[0] = 0;
            raw->block[1] = ext_dev_new_encode(major, minor);
            raw->block[2] = 0;
        }
    } else {
        memcpy(raw->block, ei->block_map, sizeof(ei->block_map));
    }
    raw->version_lo = u32(inode->version);
    if (ei->extra_isize && fs->inode_size > ext_inode_base_size) {
        if (has_field(ei, version_hi_end))
            raw->version_hi = u32(inode->version >> 32);
        raw->extra_size = ei->extra_isize;
    }
    buffer_unlock(b);
    // A size of 2 GB or more needs the large-file feature, set in the same handle.
    bool large = mode_is_regular(inode->mode) && ei->disk_size > 0x7FFFFFFF;
    if (large && (!e4_has_ro_compat(fs, ext_ro_compat_large_file) || fs->disk->rev_level == 0)) {
        // The superblock is journalled as well, so access to it must be had before its first
        // change.
        err = E4_JNL_WRITE_ACCESS(h, fs->super_buffer);
        if (!err) {
            if (fs->disk->rev_level == ext_rev_fixed_inodes) {
                // A revision-0 volume becomes a dynamic one with the fixed geometry spelled out.
                fs->disk->first_inode = ext_rev0_first_inode;
                fs->disk->inode_size = ext_rev0_inode_size;
                fs->disk->rev_level = ext_rev_dynamic;
            }
            fs->disk->ro_compat_features |= ext_ro_compat_large_file;
            e4_env_handle_sync(h);
            err = E4_JNL_DIRTY_SUPER(h, inode->sb);
        }
    }
    // The inode's block is dirtied even if the superblock step failed, as its contents have
    // already changed.
    int e = E4_JNL_DIRTY_METADATA(h, nullptr, b);
    if (!err)
        err = e;
    e4_state_clear(ei, e4_state_new);
    // Without a journal there is no transaction to remember. A data sync needs to wait for this
    // one only if the size changed, so other updates leave datasync_tid as it was.
    if (e4_env_real_handle(h)) {
        ei->sync_tid = e4_env_handle_tid(h, ei->sync_tid);
        if (size_changed)
            ei->datasync_tid = ei->sync_tid;
    }
    buffer_release(b);
    if (err)
        E4_ERROR_STD(inode->sb, err);
    return err;
}

// Gets the table block and journal access to it, which has to come before any change to the block.
// On success the caller holds loc->buffer; on failure nothing is held.
int e4_inode_write_prepare(journal2_handle* h, inode_record* inode, e4_inode_location* loc) {
    int err = e4_inode_location_get(inode, loc);
    if (!err) {
        err = E4_JNL_WRITE_ACCESS(h, loc->buffer);
        if (err) {
            buffer_release(loc->buffer);
            loc->buffer = nullptr;
        }
    }
    if (err)
        E4_ERROR_STD(inode->sb, err);
    return err;
}

// Puts the inode's current fields into its table block within the caller's handle. Changes made to
// the record after this call need another one to reach the disk.
int e4_inode_mark_dirty(journal2_handle* h, inode_record* inode) {
    tracepoint_fire(tracepoint_e4_ev_inode_mark_dirty, static_cast<const inode_record*>(inode),
                    u32(uptr(__builtin_return_address(0))));
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    e4_inode_location loc{};
    int err = e4_inode_write_prepare(h, inode, &loc);
    if (err)
        return err;
    // Grow the extra part to the wanted size while nothing lives there.
    if (e4_env_real_handle(h) && ei->extra_isize < fs->want_extra_isize && !e4_state_test(ei, e4_state_no_expand) &&
        ext_inode_base_size + fs->want_extra_isize <= fs->inode_size) {
        s32 more = e4_has_incompat(fs, ext_incompat_extents) ? 31 : 12;
        // If the handle can't be extended, the inode is still written at its present extra size,
        // and a later call may try again.
        if (e4_env_handle_extend(h, more) == 0) {
            e4_disk_inode* raw = e4_location_raw(&loc);
            // The state bit alone is not enough: the magic must also stand right after the current
            // extra part, where attributes begin.
            bool attrs = e4_state_test(ei, e4_state_xattr) &&
                         le32_get(reinterpret_cast<const u8*>(raw) + ext_inode_base_size + ei->extra_isize) ==
                             ext_xattr_magic;
            if (!attrs) {
                // This also wipes extra fields already in use. They come back from memory in
                // e4_inode_to_disk, which is why extra_isize is raised before that call.
                memset(reinterpret_cast<u8*>(raw) + ext_inode_base_size, 0, fs->want_extra_isize);
                ei->extra_isize = u16(fs->want_extra_isize);
            } else if (e4_xattr_isize_expand(inode, fs->want_extra_isize, raw, h)) {
                // No room now: not tried again on every change of this inode.
                e4_state_set(ei, e4_state_no_expand);
            }
        }
    }
    err = e4_inode_to_disk(h, inode, &loc);
    buffer_release(loc.buffer);
    return err;
}

// For callers without a handle of their own: it opens a small one around the update. If none can
// be started there is nothing to stop, and it just returns.
void e4_inode_dirtied(inode_record* inode, u32) {
    journal2_handle* h = e4_env_handle_start(inode, 2);
    if (is_err(h))
        return;
    e4_inode_mark_dirty(h, inode);
    e4_env_handle_stop(h, "e4_inode_dirtied");
}

// With a journal, e4_inode_mark_dirty has already put the inode into a transaction, so a write-out
// has nothing to copy and at most forces a commit. Without one, the table block itself is flushed
// when sync is set.
int e4_inode_write(inode_record* inode, int sync) {
    task_record* t = current_task();
    // A task reclaiming memory must not wait for a commit, which may itself need memory.
    if (t && (t->task_flags & task_flag_reclaimer))
        return 0;
    if (e4_env_has_journal(inode)) {
        // Forcing a commit waits for open handles to finish, so a task holding one would wait for
        // itself.
        if (journal2_current_handle()) {
            log_printf(KERN_ERR "ext4: inode %u written back from inside a handle\n", inode->number);
            return -eio;
        }
        if (!sync)
            return 0;
        return e4_commit_force(inode->sb);
    }
    e4_inode_location loc{};
    int err = e4_inode_location_read(inode, &loc, 0);
    if (err)
        return err;
    if (sync) {
        buffer_sync_dirty(loc.buffer);
        // The flush result is not returned directly; a failed write shows in the buffer's state
        // bits afterwards.
        if (bb_test(loc.buffer, bb_write_failed) || !bb_test(loc.buffer, bb_up_to_date)) {
            e4_inode_error(inode, "e4_inode_write", __LINE__, loc.buffer->block_number, "IO error syncing inode");
            err = -eio;
        }
    }
    buffer_release(loc.buffer);
    return err;
}

}  // namespace kern
