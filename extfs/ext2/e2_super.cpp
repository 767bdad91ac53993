// ext2 mount work on the per-mount record: reading and checking the superblock and the group
// descriptors, the mount checks, remount's option changes, the statistics' overhead, the
// error report and the write-back of the on-disk superblock.
#include <cstdarg>

#include "base/block/block_layer.h"
#include "base/lib/format.h"
#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext2/e2_fs.h"
#include "extfs/ext2/e2_inode.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Loads, checks and maintains the per-mount record and the on-disk superblock it points into.
// e2_fs_info_load reads the superblock, applies defaults and options, settles the block size and
// then reads and checks the group descriptors; any failure goes through free_record. Later changes
// are made in the buffer copy under sb_lock, and e2_superblock_sync marks that buffer dirty. It
// takes sb_lock itself, so callers must drop the lock first. While a writable volume is in use its
// clean bit is off on disk, and release or a read-only remount puts the saved state back.
const char* device_name(e2_fs_info* fs) {
    return fs && fs->device && fs->device->disk ? fs->device->disk->name : "?";
}

// A new soft block size for the device: what is cached at the old size goes first.
int device_block_size_set(block_device_record* dev, u32 size) {
    // The early return keeps the cache when the size is unchanged. Otherwise dirty data is written
    // first, because the next step drops only clean pages.
    if (dev->block_size == size)
        return 0;
    block_device_sync(dev);
    mapping_drop_clean_pages(dev->inode->mapping);
    return block_device_set_block_size(dev, size);
}

// Works on a half-loaded record: the record and its descriptor array are allocated zeroed, so
// buffers not yet read are null and are skipped. Nothing is written here.
void free_record(e2_fs_info* fs) {
    if (fs->desc_buffers) {
        for (u32 i = 0; i < fs->desc_blocks; ++i)
            if (fs->desc_buffers[i])
                buffer_release(fs->desc_buffers[i]);
        object_free(fs->desc_buffers);
    }
    object_free(fs->debts);
    if (fs->counters_ready) {
        batched_counter_destroy(&fs->free_blocks);
        batched_counter_destroy(&fs->free_inodes);
        batched_counter_destroy(&fs->dirs);
    }
    if (fs->sb_buffer)
        buffer_release(fs->sb_buffer);
    object_free(fs->group_locks);
    object_free(fs);
}

}  // namespace

// The flag word lives in own_flags until the record is attached to a superblock record, and there
// afterwards. The load runs before that, so code in this part goes through this function to get
// the right word.
u32& e2_flags(e2_fs_info* fs) { return fs->sb ? fs->sb->flags : fs->own_flags; }
void e2_sb_dirty_set(e2_fs_info* fs, bool dirty) {
    if (fs->sb)
        fs->sb->dirty = dirty;
    else
        fs->own_dirty = dirty;
}
bool e2_sb_dirty(e2_fs_info* fs) { return fs->sb ? fs->sb->dirty : fs->own_dirty; }

void e2_fs_info_discard(e2_fs_info* fs) { free_record(fs); }

// The message is cut to 255 characters before it is printed.
void e2_log_message(e2_fs_info* fs, const char* level, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The level goes into the format itself: the printer reads a level only there, never from
    // an argument (a name or text on disk could otherwise forge one).
    char format[24];
    // The doubled percent signs come out single, so the result is the level followed by "%s (%s):
    // %s" and a newline. That tail takes 12 characters, which leaves room for a level of up to 11.
    snprintf(format, sizeof format, "%s%%s (%%s): %%s\n", level);
    log_printf(format, e2_fs_name(fs), device_name(fs), text);
}

// Atomic because e2_fs_error gets here without holding sb_lock.
void e2_mount_make_read_only(e2_fs_info* fs) { __atomic_fetch_or(&e2_flags(fs), e2_sb_read_only, __ATOMIC_RELAXED); }

// Without hooks there is no journal to ask, and 0 means go ahead.
int e2_meta_access(e2_fs_info* fs, block_buffer* b) {
    return fs->hooks ? fs->hooks->meta_access(fs, b) : 0;
}
int e2_bitmap_access(e2_fs_info* fs, block_buffer* b) {
    return fs->hooks ? fs->hooks->bitmap_access(fs, b) : 0;
}
// With hooks the buffer is left to them and isn't marked dirty here. Without hooks it is marked
// for later writing, or written at once on a synchronous mount.
int e2_meta_dirty(e2_fs_info* fs, block_buffer* b) {
    if (fs->hooks)
        return fs->hooks->meta_dirty(fs, b);
    buffer_mark_dirty(b);
    if (e2_flags(fs) & e2_sb_synchronous)
        buffer_sync_dirty(b);
    return 0;
}
void e2_access_release(e2_fs_info* fs, block_buffer* b) {
    if (fs->hooks)
        fs->hooks->access_release(fs, b);
}

// Records the error on disk, reports it and then applies the errors= policy. With hooks, the
// report is followed by their policy and nothing else. With errors=continue the function simply
// returns, so callers must still handle the failure themselves.
void e2_fs_error(e2_fs_info* fs, const char* function, const char* fmt, ...) {
    if (fs->hooks) {
        // A journalled volume's policy also ends its journal.
        char text[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        log_printf(KERN_CRIT "%s error (device %s): %s: %s\n", e2_fs_name(fs), device_name(fs), function, text);
        fs->hooks->error_policy(fs);
        return;
    }
    // The error bit goes into both states: unmount copies mount_state over the disk state, so a
    // bit set only on disk would be lost. The lock ends with the inner block because
    // e2_superblock_sync takes it again. This all comes before the panic, after which nothing more
    // could be written.
    if (!e2_read_only(fs)) {
        {
            spinlock_guard guard(&fs->sb_lock);
            fs->mount_state |= ext_state_errors;
            fs->disk->state |= ext_state_errors;
        }
        e2_superblock_sync(fs, fs->disk, 1);
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_printf(KERN_CRIT "ext2 error (device %s): %s: %s\n", device_name(fs), function, text);
    if (fs->options & e2_opt_errors_panic)
        panic_halt("ext2 (%s): panic forced after error", device_name(fs));
    if (fs->options & e2_opt_errors_ro) {
        log_printf(KERN_CRIT "ext2 (%s): error: remounting file system read-only\n", device_name(fs));
        e2_mount_make_read_only(fs);
    }
}

// The disk argument must point into sb_buffer, since marking that buffer dirty is what gets the
// fields written. With wait 0 the write is left for later; otherwise it is started here through
// buffer_sync_dirty.
void e2_superblock_sync(e2_fs_info* fs, e4_disk_superblock* disk, int wait) {
    block_buffer* b = fs->sb_buffer;
    if (bb_test(b, bb_write_failed)) {
        // An earlier write of the superblock failed: the copy in memory is the newest.
        e2_log_message(fs, KERN_ERR, "previous I/O error to superblock detected");
        bb_clear(b, bb_write_failed);
        bb_set(b, bb_up_to_date);
    }
    u32 free_blocks = e2_free_blocks_total(fs);
    u32 free_inodes = e2_free_inodes_total(fs);
    {
        spinlock_guard guard(&fs->sb_lock);
        disk->free_blocks_lo = free_blocks;
        disk->free_inodes = free_inodes;
        disk->write_time = u32(wall_seconds());
    }
    buffer_mark_dirty(b);
    if (wait)
        buffer_sync_dirty(b);
    e2_sb_dirty_set(fs, false);
}

// Clears the clean bit before writing, so a volume that loses power while mounted is found unclean
// at the next mount. The cast is needed because ~ widens the value to int.
int e2_fs_sync(e2_fs_info* fs, int wait) {
    {
        spinlock_guard guard(&fs->sb_lock);
        fs->disk->state &= u16(~ext_state_clean);
    }
    e2_superblock_sync(fs, fs->disk, wait);
    return 0;
}

// Despite the name, a writable volume is written immediately. A read-only one just has its dirty
// flag cleared, so no write follows from it.
void e2_super_mark_dirty(e2_fs_info* fs) {
    if (e2_read_only(fs)) {
        e2_sb_dirty_set(fs, false);
        return;
    }
    e2_fs_sync(fs, 1);
}

// Writes down the first inode and inode size that revision 0 implies, so the layout stays the same
// once the fields count. Only the buffer copy changes; the caller has to get it written. Later
// revisions are left alone.
void e2_dynamic_rev_upgrade(e2_fs_info* fs) {
    e4_disk_superblock* d = fs->disk;
    if (d->rev_level > ext_rev_fixed_inodes)
        return;
    e2_log_message(fs, KERN_WARNING, "updating to revision %u because of new feature flag", ext_rev_dynamic);
    d->first_inode = ext_rev0_first_inode;
    d->inode_size = ext_rev0_inode_size;
    d->rev_level = ext_rev_dynamic;
}

// Takes the smallest of three limits. With 1024-byte blocks a is 256, and the block map allows
// 16843020 blocks, or 17247252480 bytes, which is the result. With 4096-byte blocks the map would
// allow about 4 TiB, but the 32-bit sector count stops at 2194719883264 bytes.
s64 e2_max_file_size(u32 block_bits) {
    u64 bs = 1ull << block_bits;
    u64 a = bs / 4;
    // Twelve direct blocks, then one, two and three levels of indirection with a entries per
    // block.
    u64 by_map = (12 + a + a * a + a * a * a) * bs;
    // The inode's block count is in 512-byte units of 32 bits, and counts the map's blocks.
    u64 by_count = ((0xffffffffull >> (block_bits - 9)) - (3 + 2 * a + a * a)) * bs;
    u64 r = by_map < by_count ? by_map : by_count;
    u64 cap = (1ull << 43) - 1;
    return s64(r < cap ? r : cap);
}

// Returns 1 if the volume must stay read-only, else 0. For a writable mount it also logs at most
// one warning about the volume's condition and raises the mount count in memory, so the caller has
// to write the superblock afterwards.
int e2_mount_checks(e2_fs_info* fs, e4_disk_superblock* d, int read_only) {
    int res = 0;
    if (d->rev_level > ext_rev_dynamic) {
        e2_log_message(fs, KERN_ERR, "revision level too high, forcing read-only mode");
        res = 1;
    }
    // A read-only mount doesn't count as a mount and gets no check warnings.
    if (read_only)
        return res;
    u32 now = u32(wall_seconds());
    // Uses the state saved in mount_state, as the disk copy loses its clean bit at the first sync.
    // A negative max_mount_count turns the count test off, and the 64-bit sum keeps last_check
    // plus the interval from wrapping.
    if (!(fs->mount_state & ext_state_clean))
        e2_log_message(fs, KERN_WARNING, "mounting unchecked fs, running a check is recommended");
    else if (fs->mount_state & ext_state_errors)
        e2_log_message(fs, KERN_WARNING, "mounting fs with errors, running a check is recommended");
    else if (d->max_mount_count >= 0 && d->mount_count >= u16(d->max_mount_count))
        e2_log_message(fs, KERN_WARNING, "maximal mount count reached, running a check is recommended");
    else if (d->check_interval && u64(d->last_check) + d->check_interval <= now)
        e2_log_message(fs, KERN_WARNING, "checktime reached, running a check is recommended");
    // Comes after the test above, so a limit of 0 can still trigger the warning on this mount; the
    // new limit of 20 applies from the next one.
    if (d->max_mount_count == 0)
        d->max_mount_count = 20;
    d->mount_count = u16(d->mount_count + 1);
    if (fs->options & e2_opt_debug)
        e2_log_message(fs, KERN_INFO, "bs=%u, fs=%u, gc=%u, bpg=%u, ipg=%u, mo=%04x", fs->block_size,
                       fs->fragment_size, fs->groups, fs->blocks_per_group, fs->inodes_per_group, fs->options);
    return res;
}

namespace {
// Defaults must be in place before the string is parsed, so that the user's items override them.
// For example, a superblock default of grpid is undone by "nogrpid", and "noreservation" clears
// the bit set here.
int e2_defaults_and_options(e2_fs_info* fs, const char* rest) {
    const e4_disk_superblock* d = fs->disk;
    if (d->default_mount_options & ext_defm_debug)
        fs->options |= e2_opt_debug;
    if (d->default_mount_options & ext_defm_bsd_groups)
        fs->options |= e2_opt_grpid;
    if (d->default_mount_options & ext_defm_uid16)
        fs->options |= e2_opt_uid16;
    // Exactly one errors bit is set, and an unknown value on disk falls to read-only.
    if (d->errors == ext_errors_panic)
        fs->options |= e2_opt_errors_panic;
    else if (d->errors == ext_errors_continue)
        fs->options |= e2_opt_errors_cont;
    else
        fs->options |= e2_opt_errors_ro;
    fs->reserved_uid = d->default_reserved_uid;
    fs->reserved_gid = d->default_reserved_gid;
    fs->options |= e2_opt_reservation;
    if (!e2_options_parse(rest, fs))
        return -einval;
    // Access control lists aren't supported, so the flag is dropped whatever the caller passed.
    e2_flags(fs) &= ~e2_sb_posix_acl;
    return 0;
}
const e2_volume_kind e2_kind = {sizeof(e2_fs_info), nullptr, e2_incompat_supported, e2_ro_compat_supported,
                                e2_defaults_and_options};
}  // namespace

// On success *out holds a record the caller owns and must end with e2_fs_info_release or
// e2_fs_info_discard. On failure *out stays null and everything taken so far is freed. A null kind
// means plain ext2.
int e2_fs_info_load(block_device_record* dev, const char* options, u32 sb_flags, int silent, e2_fs_info** out,
                    const e2_volume_kind* kind) {
    if (!kind)
        kind = &e2_kind;
    *out = nullptr;
    bool malformed = false;
    const char* rest = options;
    u32 location = e2_sb_location_parse(options, &rest, &malformed);

    // The kind sets the size, so a larger record can be used as long as an e2_fs_info stands at
    // its start.
    auto* fs = static_cast<e2_fs_info*>(sized_alloc(kind->record_size, alloc_kernel | alloc_zero));
    if (!fs)
        return -einval;
    fs->hooks = kind->hooks;
    fs->device = dev;
    fs->own_flags = sb_flags;
    // Loading goes on with location 1; for plain ext2 the sb= item still in rest then makes the
    // option parsing fail.
    if (malformed)
        e2_log_message(fs, KERN_ERR, "invalid sb location: %s", options);
    fs->group_locks = static_cast<spinlock*>(sized_alloc(sizeof(spinlock) * e2_group_lock_count, alloc_kernel | alloc_zero));
    if (!fs->group_locks) {
        object_free(fs);
        return -einval;
    }
    fs->sb_location = location;
    // Needed this early because a bad group descriptor further down calls e2_fs_error, which takes
    // the lock.
    spinlock_init(&fs->sb_lock, "e2_sb_lock");
    auto fail = [&](int err) {
        free_record(fs);
        return err;
    };

    u32 logical = dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
    // The real block size is still unknown, so the first read uses 1024 bytes or the device's
    // logical block size if that is larger.
    u32 size = logical > 1024 ? logical : 1024;
    if (size > page_size || device_block_size_set(dev, size) != 0) {
        e2_log_message(fs, KERN_ERR, "unable to set blocksize");
        return fail(-einval);
    }
    // The location counts 1024-byte units whatever the read size. Location 1 is block 1, offset 0
    // with 1024-byte reads, and block 0, offset 1024 with 4096-byte reads.
    u64 at = u64(location) * 1024;
    u64 block = at / size;
    u32 offset = u32(at % size);
    fs->sb_buffer = buffer_read_block(dev, block, size);
    if (!fs->sb_buffer || !bb_test(fs->sb_buffer, bb_up_to_date)) {
        e2_log_message(fs, KERN_ERR, "unable to read superblock");
        return fail(-einval);
    }
    // This points into the buffer, so it is valid only while sb_buffer is held.
    fs->disk = reinterpret_cast<e4_disk_superblock*>(static_cast<u8*>(buffer_address(fs->sb_buffer)) + offset);
    e4_disk_superblock* d = fs->disk;
    if (d->magic != ext_super_magic) {
        if (!silent)
            e2_log_message(fs, KERN_ERR, "can't find an %s filesystem on dev %s", e2_fs_name(fs), device_name(fs));
        return fail(-einval);
    }

    // Defaults from the superblock, then the options.
    if (int err = kind->options(fs, rest))
        return fail(err);

    if (d->rev_level == ext_rev_fixed_inodes &&
        (d->compat_features || d->incompat_features || d->ro_compat_features))
        e2_log_message(fs, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");

    e2_geometry g{};
    u32 bits = 0;
    u64 device_blocks = block_device_max_block(dev);
    // All ones is passed on unchanged, as multiplying it would wrap to a meaningless size.
    u64 device_bytes = device_blocks == ~0ull ? ~0ull : device_blocks * size;
    e2_sb_defect defect = e2_superblock_check(d, e2_read_only(fs), &g, &bits, kind->incompat_supported,
                                              kind->ro_compat_supported, device_bytes);
    // These defects end the mount before log_block_size is used as a shift count below. Other
    // defects wait, because the check runs again if the superblock is read at another size.
    if (defect == e2_sb_incompat || defect == e2_sb_ro_compat || defect == e2_sb_block_size) {
        e2_log_message(fs, KERN_ERR, "couldn't mount: %s (%x)", e2_sb_defect_text(defect), bits);
        return fail(-einval);
    }
    // The real block size, read again when it differs from the first guess.
    {
        u32 bs = 1024u << d->log_block_size;
        // With log_block_size 2 and a first read of 1024 bytes, the size becomes 4096, and the
        // superblock at location 1 moves from block 1 to offset 1024 in block 0.
        if (bs != size) {
            buffer_release(fs->sb_buffer);
            // Cleared so that a failure before the next read doesn't release the buffer a second
            // time in free_record.
            fs->sb_buffer = nullptr;
            if (device_block_size_set(dev, bs) != 0) {
                e2_log_message(fs, KERN_ERR, "bad blocksize %u", bs);
                return fail(-einval);
            }
            size = bs;
            block = at / size;
            offset = u32(at % size);
            fs->sb_buffer = buffer_read_block(dev, block, size);
            if (!fs->sb_buffer || !bb_test(fs->sb_buffer, bb_up_to_date)) {
                e2_log_message(fs, KERN_ERR, "couldn't read superblock on 2nd try");
                return fail(-einval);
            }
            // Both pointers must move to the new buffer, since the old one has been released. The
            // magic and the geometry are then checked again on the bytes just read.
            fs->disk = d = reinterpret_cast<e4_disk_superblock*>(static_cast<u8*>(buffer_address(fs->sb_buffer)) + offset);
            if (d->magic != ext_super_magic) {
                e2_log_message(fs, KERN_ERR, "magic mismatch");
                return fail(-einval);
            }
            defect = e2_superblock_check(d, e2_read_only(fs), &g, &bits, kind->incompat_supported,
                                         kind->ro_compat_supported, device_bytes);
        }
    }
    if (defect != e2_sb_ok) {
        // A silent mount hides only the finding that this isn't ext2; other defects are still
        // logged.
        if (!silent || (defect != e2_sb_not_ext2))
            e2_log_message(fs, KERN_ERR, "couldn't mount: %s", e2_sb_defect_text(defect));
        return fail(-einval);
    }
    if (fs->sb_buffer->size != g.block_size) {
        if (!silent)
            e2_log_message(fs, KERN_ERR, "unsupported blocksize %u", g.block_size);
        return fail(-einval);
    }
    fs->block_size = g.block_size;
    fs->block_bits = g.block_bits;
    fs->max_file_size = e2_max_file_size(g.block_bits);
    fs->inode_size = g.inode_size;
    fs->first_inode = g.first_inode;
    fs->fragment_size = g.fragment_size;
    fs->fragments_per_block = 1;
    fs->blocks_per_group = d->blocks_per_group;
    fs->fragments_per_group = d->clusters_per_group;
    fs->inodes_per_group = d->inodes_per_group;
    fs->inodes_per_block = g.inodes_per_block;
    fs->itable_blocks_per_group = g.itable_blocks_per_group;
    fs->descs_per_block = g.descs_per_block;
    // Kept as found at mount, before any sync clears the clean bit, so unmount can put it back.
    fs->mount_state = d->state;
    fs->addr_per_block_bits = g.addr_per_block_bits;
    fs->descs_per_block_bits = g.descs_per_block_bits;
    fs->groups = g.groups;
    fs->desc_blocks = g.desc_blocks;

    fs->desc_buffers = static_cast<block_buffer**>(sized_alloc(sizeof(block_buffer*) * fs->desc_blocks, alloc_kernel | alloc_zero));
    if (!fs->desc_buffers) {
        e2_log_message(fs, KERN_ERR, "not enough memory");
        return fail(-einval);
    }
    for (u32 i = 0; i < e2_group_lock_count; ++i)
        spinlock_init(&fs->group_locks[i], "e2_group_lock");
    fs->debts = static_cast<u8*>(sized_alloc(fs->groups, alloc_kernel | alloc_zero));
    if (!fs->debts) {
        e2_log_message(fs, KERN_ERR, "not enough memory");
        return fail(-einval);
    }
    // The array starts out zeroed and desc_blocks is already set, so free_record can release just
    // the buffers read before a failure.
    for (u32 i = 0; i < fs->desc_blocks; ++i) {
        u64 where = e2_desc_block_at(d, &g, block, i);
        fs->desc_buffers[i] = buffer_read_block(dev, where, fs->block_size);
        if (!fs->desc_buffers[i] || !bb_test(fs->desc_buffers[i], bb_up_to_date)) {
            e2_log_message(fs, KERN_ERR, "unable to read group descriptors");
            return fail(-einval);
        }
    }
    for (u32 grp = 0; grp < fs->groups; ++grp) {
        const e4_disk_group_desc* gd = e2_group_desc_get(fs, grp, nullptr);
        // The result is 0 for a good descriptor, otherwise an index into the table of names below;
        // 4 stands for a descriptor that couldn't be found.
        int bad = gd ? e2_group_desc_check(d, &g, grp, gd) : 4;
        if (bad) {
            static const char* const what[] = {"", "Block bitmap", "Inode bitmap", "Inode table", "Descriptor"};
            // On a writable mount this also marks the volume as having errors, and errors=panic
            // takes effect even during the mount.
            e2_fs_error(fs, "e2_check_descriptors", "%s for group %u not in group (block %u)!", what[bad], grp,
                        !gd ? 0 : bad == 1 ? gd->block_bitmap_lo : bad == 2 ? gd->inode_bitmap_lo : gd->inode_table_lo);
            e2_log_message(fs, KERN_ERR, "group descriptors corrupted");
            return fail(-einval);
        }
    }
    random_bytes_fill(&fs->next_generation, sizeof fs->next_generation);
    spinlock_init(&fs->generation_lock, "e2_generation_lock");
    spinlock_init(&fs->window_lock, "e2_window_lock");
    fs->window_tree = KERN_RBTREE_ROOT;
    fs->window_head = {};
    e2_window_insert(fs, &fs->window_head);

    // The counters start from totals taken only after the descriptors have been read and checked.
    if (batched_counter_init(&fs->free_blocks, e2_free_blocks_total(fs)) ||
        batched_counter_init(&fs->free_inodes, e2_free_inodes_total(fs)) ||
        batched_counter_init(&fs->dirs, e2_dirs_total(fs))) {
        e2_log_message(fs, KERN_ERR, "insufficient memory");
        return fail(-einval);
    }
    fs->counters_ready = true;
    // No hooks means that the volume's journal isn't used by this mount.
    if (!fs->hooks && (d->compat_features & ext_compat_journal))
        e2_log_message(fs, KERN_WARNING, "mounting ext3 filesystem as ext2");
    *out = fs;
    return 0;
}

// The order matters: e2_super_mark_dirty clears the clean bit, so the saved state is written back
// after it. Errors recorded since the mount are kept, because e2_fs_error adds them to mount_state
// too. A read-only volume is freed without a write.
void e2_fs_info_release(e2_fs_info* fs) {
    if (e2_sb_dirty(fs))
        e2_super_mark_dirty(fs);
    if (!e2_read_only(fs)) {
        {
            spinlock_guard guard(&fs->sb_lock);
            fs->disk->state = fs->mount_state;
        }
        e2_superblock_sync(fs, fs->disk, 1);
    }
    free_record(fs);
}

// Applies new options and then any change between read-only and writable. Bad options or
// unsupported features bring back the old flags, options and ids, with an error returned.
int e2_fs_remount_options(e2_fs_info* fs, u32* sb_flags, const char* options) {
    spinlock_acquire(&fs->sb_lock);
    u32 old_flags = e2_flags(fs), old_options = fs->options, old_uid = fs->reserved_uid, old_gid = fs->reserved_gid;
    auto restore = [&]() {
        e2_flags(fs) = old_flags;
        fs->options = old_options;
        fs->reserved_uid = old_uid;
        fs->reserved_gid = old_gid;
    };
    // Options are parsed into the record; a failure puts the saved values back.
    spinlock_release(&fs->sb_lock);
    if (!e2_options_parse(options, fs)) {
        spinlock_guard guard(&fs->sb_lock);
        restore();
        return -einval;
    }
    spinlock_acquire(&fs->sb_lock);
    e2_flags(fs) &= ~e2_sb_posix_acl;
    bool want_ro = *sb_flags & e2_sb_read_only;
    // No change of mode, so the new options are all there is to do.
    if (want_ro == e2_read_only(fs)) {
        spinlock_release(&fs->sb_lock);
        return 0;
    }
    e4_disk_superblock* d = fs->disk;
    if (want_ro) {
        // Nothing needs writing if the disk copy is already marked clean, or if the volume wasn't
        // clean when it was mounted and so can't be called clean now.
        if ((d->state & ext_state_clean) || !(fs->mount_state & ext_state_clean)) {
            e2_flags(fs) |= e2_sb_read_only;
            spinlock_release(&fs->sb_lock);
            return 0;
        }
        // Puts back the clean bit that syncing removed. The write below calls e2_superblock_sync
        // directly, because e2_super_mark_dirty writes nothing once the read-only flag is set.
        d->state = fs->mount_state;
        d->mount_time = u32(wall_seconds());
        e2_flags(fs) |= e2_sb_read_only;
        spinlock_release(&fs->sb_lock);
        e2_superblock_sync(fs, d, 1);
        return 0;
    }
    // Features that allow reading but not writing are refused before the mode changes. The value
    // is kept in f so it can be logged after the lock is dropped.
    if (u32 f = d->ro_compat_features & ~e2_ro_compat_supported) {
        restore();
        spinlock_release(&fs->sb_lock);
        e2_log_message(fs, KERN_WARNING, "couldn't remount RDWR because of unsupported optional features (%x)", f);
        return -erofs;
    }
    // The state now in the superblock becomes the one that e2_mount_checks judges and a later
    // unmount writes back.
    fs->mount_state = d->state;
    spinlock_release(&fs->sb_lock);
    // A volume the checks refuse to write stays read-only, also in the flags handed back
    // (the caller applies those).
    if (!e2_mount_checks(fs, d, 0))
        __atomic_fetch_and(&e2_flags(fs), ~e2_sb_read_only, __ATOMIC_RELAXED);
    else
        *sb_flags |= e2_sb_read_only;
    // Follows the flag change, so a volume that became writable is written with its new mount
    // count, while one kept read-only isn't written.
    e2_super_mark_dirty(fs);
    return 0;
}

// Counts the blocks that can never hold file data. The result is kept until the volume's block
// count changes, and a cached 0 means it hasn't been worked out yet. With minixdf the overhead is
// reported as 0, so the statistics show the full block count.
u32 e2_stats_overhead(e2_fs_info* fs) {
    spinlock_guard guard(&fs->sb_lock);
    const e4_disk_superblock* d = fs->disk;
    if (fs->options & e2_opt_minix_df)
        return 0;
    if (fs->overhead_blocks_count == d->blocks_count_lo && fs->overhead_cached)
        return fs->overhead_cached;
    u64 overhead = d->first_data_block;
    for (u32 g = 0; g < fs->groups; ++g)
        overhead += u64(e2_group_has_superblock(fs, g)) + e2_group_desc_block_count(fs, g);
    // The 2 stands for each group's block and inode bitmaps. With 8 groups and 214 inode table
    // blocks each, this adds 8 * 216 = 1728.
    overhead += u64(fs->groups) * (fs->itable_blocks_per_group + 2);
    fs->overhead_cached = u32(overhead);
    fs->overhead_blocks_count = d->blocks_count_lo;
    return fs->overhead_cached;
}

int e2_fs_stats(direntry* entry, void* stats) {
    e2_fs_info* fs = e2_sb(entry->sb);
    auto* st = static_cast<fs_stats_record*>(stats);
    // Called before the guard below because it takes sb_lock itself.
    u32 overhead = e2_stats_overhead(fs);
    u32 free_blocks = e2_free_blocks_total(fs), free_inodes = e2_free_inodes_total(fs);
    spinlock_guard guard(&fs->sb_lock);
    e4_disk_superblock* d = fs->disk;
    st->type = ext_super_magic;
    st->block_size = s32(fs->block_size);
    st->blocks = d->blocks_count_lo - overhead;
    st->free_blocks = free_blocks;
    d->free_blocks_lo = free_blocks;
    // Prevents an unsigned wrap: with 100 blocks free and 250 reserved, 0 are available.
    st->available_blocks = free_blocks >= d->reserved_blocks_lo ? free_blocks - d->reserved_blocks_lo : 0;
    st->files = d->inodes_count;
    st->free_files = free_inodes;
    d->free_inodes = free_inodes;
    st->name_length = 255;
    e2_stats_identifier(d, st->id);
    return 0;
}

// Folds the 16-byte volume id into two words by combining its first half with its second by
// exclusive or. Bytes are joined lowest first, so 01 02 03 04 reads as 0x04030201 on any
// processor.
void e2_stats_identifier(const e4_disk_superblock* d, u32 id_out[2]) {
    const u8* id = d->volume_id;
    auto word = [id](u32 at) { return u32(id[at]) | u32(id[at + 1]) << 8 | u32(id[at + 2]) << 16 | u32(id[at + 3]) << 24; };
    id_out[0] = word(0) ^ word(8);
    id_out[1] = word(4) ^ word(12);
}

}  // namespace kern
