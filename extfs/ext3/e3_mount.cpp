// The ext3 mount: the shared load of superblock and descriptors with ext3's defaults and
// options, then the journal (in an inode or on its own device, replayed when it needs
// recovery), the data mode, the root, the mount checks and orphan recovery; remount.
#include "base/block/block_layer.h"
#include "base/init_calls.h"
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/journal/journal1.h"
#include "base/log.h"
#include "extfs/ext2/e2_inode_raw.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/ext3/e3_dir.h"
#include "extfs/shared/ext_xattr_handlers.h"
#include "extfs/ext3/e3_resize.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/block/device_number.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"

namespace kern {

namespace {

// Turns a block device into a mounted ext3 volume and later switches that mount between read-only
// and read-write. e3_fs_mount passes e3_fill_superblock to the block-device mount helper, and that
// runs e3_fill_pass at most twice, because a journal replay can rewrite the blocks the in-memory
// record was built from. Within a pass the order matters: the record is loaded through e3_kind,
// the journal is opened and replayed, and only then are the counters, root and orphan chain read,
// so they reflect the replayed state. The steps share e3_fs_info, which holds the option word,
// owns the journal and its device, and reaches the on-disk superblock through e2.disk. A failed
// pass gives these up through e3_fs_info_free.
constexpr u32 journal_open_mode = 0x83;  // read, write, exclusive

// Defaults from the superblock, then the options (the mount's fourth step).
int e3_defaults_and_options(e2_fs_info* base, const char* rest) {
    // Runs from the loader through e3_kind, before the journal is opened. The superblock's
    // defaults go in first so that the option string, parsed after them, has the last word.
    e3_fs_info* fs = e3_of(base);
    const e4_disk_superblock* d = base->disk;
    u32 defm = d->default_mount_options;
    if (defm & ext_defm_debug)
        fs->options |= e3_opt_debug;
    if (defm & ext_defm_bsd_groups)
        fs->options |= e3_opt_grpid;
    if (defm & ext_defm_uid16)
        fs->options |= e3_opt_uid16;
    if (defm & ext_defm_user_xattr)
        fs->options |= e3_opt_user_xattr;
    if (defm & ext_defm_acl)
        fs->options |= e3_opt_posix_acl;
    // With none of the three values no data mode is set here. Unless the options name one,
    // e3_fill_pass picks it once the journal is open, since the choice depends on whether the
    // journal can revoke.
    switch (defm & ext_defm_jmode_mask) {
    case 0x20:
        fs->options |= e3_opt_data_journal;
        break;
    case 0x40:
        fs->options |= e3_opt_data_ordered;
        break;
    case 0x60:
        fs->options |= e3_opt_data_writeback;
        break;
    }
    // A value that is neither panic nor continue, zero included, ends up as remount read-only.
    if (d->errors == ext_errors_panic)
        fs->options |= e3_opt_errors_panic;
    else if (d->errors == ext_errors_continue)
        fs->options |= e3_opt_errors_cont;
    else
        fs->options |= e3_opt_errors_ro;
    fs->options |= e3_opt_reservation | e3_opt_barrier;
    base->reserved_uid = d->default_reserved_uid;
    base->reserved_gid = d->default_reserved_gid;
    e3_parsed_options parsed{};
    // The final false marks a first mount; e3_fs_remount passes true to the same parser.
    if (!e3_options_parse(fs, rest, &parsed, false))
        return -einval;
    // Kept in the record because `parsed` ends with this call, while journal_load and e3_fill_pass
    // need the journal numbers later. Zero means the option was not given.
    fs->journal_inode_option = parsed.journal_inode;
    fs->journal_device_option = parsed.journal_device;
    fs->data_mode_given = parsed.data_mode_given;
    if (fs->options & e3_opt_posix_acl)
        e2_flags(base) |= sb_posix_acl;
    else
        e2_flags(base) &= ~sb_posix_acl;
    // Must follow the parse: it derives the ext2 option word from the finished ext3 one.
    e3_options_share(fs);
    return 0;
}

// What the shared loader is given for an ext3 volume. The size is that of the whole ext3 record,
// because e3_of later goes from the e2_fs_info base back to the record around it.
const e2_volume_kind e3_kind = {sizeof(e3_fs_info), &e3_hooks, e3_incompat_supported, e3_ro_compat_supported,
                                e3_defaults_and_options};

// The journal inode's log blocks, looked up through its block map once at open.
struct inode_log_map {
    // Both pointers are borrowed from cold_e3_journal_by_inode, which holds the inode until the
    // open and the map check are finished.
    e2_fs_info* fs;
    const u32* block_map;
};
u64 inode_log_block(void* context, u32 log_block) {
    // Zero stands for failure: a hole, a failed lookup and a block outside the data area all come
    // back the same way.
    auto* m = static_cast<inode_log_map*>(context);
    u32 first = 0;
    int n = e2_map_lookup(m->fs, m->block_map, log_block, 1, &first);
    if (n <= 0 || !e2_data_range_valid(m->fs, first, 1))
        return 0;
    return first;
}

// Every block of the log and of its map must be marked in use in its group's block bitmap: a
// log on free blocks would be handed out to files while the log writes over them. (The
// journal layer already refused a block named twice.) `blocks` ascending.
bool blocks_in_use(e2_fs_info* fs, const u64* blocks, u32 count) {
    // No real group has this number, so the first block always fetches a bitmap. With a count of
    // zero the loop is skipped and the answer is true.
    u32 group = ~0u;
    block_buffer* bitmap = nullptr;
    bool ok = true;
    for (u32 i = 0; ok && i < count; ++i) {
        u64 b = blocks[i];  // ascending: each group's bitmap is read once
        // Groups are counted from first_data_block, not from block 0. With first_data_block 1 and
        // 8192 blocks per group, block 8192 is group 0, bit 8191, and block 8193 is group 1, bit
        // 0.
        u32 g = u32((b - fs->disk->first_data_block) / fs->blocks_per_group);
        if (g != group) {
            if (bitmap)
                buffer_release(bitmap);
            bitmap = nullptr;
            group = g;
            e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
            if (d)
                bitmap = buffer_read_block(fs->device, d->block_bitmap_lo, fs->block_size);
            if (!bitmap || !bb_test(bitmap, bb_up_to_date)) {
                e2_log_message(fs, KERN_ERR, "cannot read the block bitmap of group %u", g);
                ok = false;
                break;
            }
        }
        u32 bit = u32(b - fs->disk->first_data_block) % fs->blocks_per_group;
        if (!bit_test(bit, static_cast<const u32*>(buffer_address(bitmap)))) {
            e2_log_message(fs, KERN_ERR, "journal block %llu is free in its group's bitmap", b);
            ok = false;
        }
    }
    // Drops the last bitmap held, also after a break: a buffer that was returned but is not up to
    // date is still referenced and is released here.
    if (bitmap)
        buffer_release(bitmap);
    return ok;
}

// The indirect block `b` of `level` (1 single, 2 double, 3 triple) and those under it that
// map the first `left` of the blocks it covers, appended to out (at most cap): false when one
// is outside the data area, unreadable or too many.
bool map_blocks_collect(e2_fs_info* fs, u32 b, u32 level, u64 left, u64* out, u32* n, u32 cap) {
    // A zero pointer fails as well, since a journal may have no holes. The cap is tested before
    // the store, so a corrupt map cannot run past the end of `out`.
    if (!b || !e2_data_range_valid(fs, b, 1) || *n == cap)
        return false;
    out[(*n)++] = b;
    // The pointers in a single indirect block name log blocks, which inode_log_block has already
    // looked up, so the block is recorded without being read.
    if (level == 1)
        return true;
    block_buffer* buf = buffer_read_block(fs->device, b, fs->block_size);
    if (!buf || !bb_test(buf, bb_up_to_date)) {
        if (buf)
            buffer_release(buf);
        return false;
    }
    u32 per_block = fs->block_size / 4;
    // Log blocks covered by one child. With 1 KiB blocks there are 256 pointers per block, so a
    // child covers 256 at level 2 and 65536 at level 3. For level 2 with left = 300, the first
    // child takes 256, the second 44, and the loop stops without looking at the remaining
    // pointers.
    u64 per = level == 2 ? per_block : u64(per_block) * per_block;
    const u32* ptr = static_cast<const u32*>(buffer_address(buf));
    bool ok = true;
    for (u32 i = 0; ok && i < per_block && left; ++i) {
        u64 take = left < per ? left : per;
        ok = map_blocks_collect(fs, ptr[i], level - 1, take, out, n, cap);
        left -= take;
    }
    buffer_release(buf);
    return ok;
}

// The journal inode's indirect blocks go to the journal (its replay skips them), and with its
// log blocks must be in use: 0 or -22.
int journal_map_check(e2_fs_info* fs, journal1_journal* j, const u32* map) {
    // The first 12 log blocks are mapped directly and need no indirect block. For 8192 log blocks
    // of 1 KiB, 8180 remain: the single indirect block covers 256, and the double one covers 7924
    // through 31 children, 33 map blocks in total. The cap works out as 32 + 0 + 8 = 40, the 8
    // leaving room for partly filled blocks and the upper levels.
    u32 per_block = fs->block_size / 4;
    u64 left = j->map_length > 12 ? j->map_length - 12 : 0;
    u32 cap = u32(j->map_length / per_block + j->map_length / (u64(per_block) * per_block) + 8);
    auto* blocks = static_cast<u64*>(sized_alloc(sizeof(u64) * cap, alloc_kernel | alloc_no_warn));
    if (!blocks)
        return -enomem;
    u32 n = 0;
    bool ok = true;
    u64 span = per_block;
    for (u32 level = 1; ok && level <= 3 && left; ++level, span *= per_block) {
        u64 take = left < span ? left : span;
        // Levels 1, 2 and 3 sit in slots 12, 13 and 14 of the inode's block map, straight after
        // the direct pointers.
        ok = map_blocks_collect(fs, map[11 + level], level, take, blocks, &n, cap);
        left -= take;
    }
    int err = ok ? journal1_map_blocks_set(j, blocks, n) : -einval;
    object_free(blocks);
    if (!ok)
        e2_log_message(fs, KERN_ERR, "the journal inode's map is unreadable or outside the data area");
    // Uses the journal's own arrays rather than `blocks`, which is in tree order with each parent
    // before its children; blocks_in_use wants ascending numbers. It runs only after the map
    // blocks have been handed over, because map_blocks is read here.
    if (!err && !(blocks_in_use(fs, j->sorted_map, j->map_length) && blocks_in_use(fs, j->map_blocks, j->map_blocks_count)))
        err = -einval;
    return err;
}

// Device numbers on disk are in the user encoding: mke2fs records the journal device's stat
// number there.
u32 disk_device_number(u32 v) { return device_decode_new(v); }

// On success the device stays open and belongs to fs->journal_device; on failure it has been
// closed again and that field is untouched, so the caller has nothing to undo. The volume's
// identity is checked before a journal object is created on the device.
journal1_journal* journal_open_device(e3_fs_info* fs, u32 number) {
    superblock_record* sb = e3_vfs_sb(fs);
    // A number no disk answers to gets no device record (one would outlive the mount).
    u32 partition = 0;
    block_device_record* dev = block_disk_lookup(disk_device_number(number), &partition)
                                   ? block_device_get_by_number(disk_device_number(number))
                                   : nullptr;
    // A failed open lets go of the record itself.
    if (!dev || block_device_open_mode(dev, journal_open_mode, sb) < 0) {
        e2_log_message(&fs->e2, KERN_ERR, "failed to open journal device %x", number);
        return nullptr;
    }
    // For use only once the device is open. After journal1_open_external has succeeded, the
    // journal must be destroyed before this closes the device under it.
    auto fail = [&](const char* why) {
        e2_log_message(&fs->e2, KERN_ERR, "external journal: %s", why);
        block_device_close(dev, journal_open_mode);
        return static_cast<journal1_journal*>(nullptr);
    };
    u32 logical = dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
    // The journal device is read in units of the filesystem's block size, which cannot be smaller
    // than the device's sector. 512 is assumed when the queue states no size.
    if (fs->e2.block_size < logical)
        return fail("blocksize too small for journal device");
    if (block_device_set_block_size(dev, fs->e2.block_size) != 0)
        return fail("cannot set the journal device's block size");
    // The ext superblock starts at byte 1024. With 1 KiB blocks that is block 1, offset 0; with 4
    // KiB blocks it is block 0, offset 1024.
    u32 at = 1024 / fs->e2.block_size;
    u32 offset = 1024 % fs->e2.block_size;
    block_buffer* b = buffer_read_block(dev, at, fs->e2.block_size);
    if (!b || !bb_test(b, bb_up_to_date)) {
        if (b)
            buffer_release(b);
        return fail("couldn't read superblock of external journal");
    }
    const auto* js = reinterpret_cast<const e4_disk_superblock*>(static_cast<u8*>(buffer_address(b)) + offset);
    bool ok_magic = js->magic == ext_super_magic && (js->incompat_features & ext_incompat_journal_dev);
    bool ok_id = ok_magic && memcmp(js->volume_id, fs->e2.disk->journal_volume_id, 16) == 0;
    // Copied out now because `js` points into the buffer released next; the tests that follow use
    // only the saved values.
    u32 length = js->blocks_count_lo;
    buffer_release(b);
    if (!ok_magic)
        return fail("external journal has bad superblock");
    if (!ok_id)
        return fail("journal UUID does not match");
    // The journal begins in the block after the ext superblock: block 2 with 1 KiB blocks, block 1
    // with 4 KiB blocks.
    journal1_journal* j = journal1_open_external(dev, fs->e2.device, at + 1, length, fs->e2.block_size);
    if (!j)
        return fail("failed to create device journal");
    j->owner = sb;
    if (!bb_test(j->super_buffer, bb_up_to_date)) {
        buffer_lock(j->super_buffer);  // the read goes out under the buffer's lock
        buffer_read_submit_wait(j->super_buffer);
        if (!bb_test(j->super_buffer, bb_up_to_date)) {
            journal1_destroy(j);
            return fail("I/O error on journal device");
        }
    }
    const u8* raw = static_cast<const u8*>(j->super_data);
    // The journal superblock is big-endian, unlike the ext one, so the count is put together byte
    // by byte: 00 00 00 01 gives 1. Only a log used by exactly one filesystem is accepted; zero is
    // refused too.
    u32 users = u32(raw[0x40]) << 24 | u32(raw[0x41]) << 16 | u32(raw[0x42]) << 8 | raw[0x43];
    if (users != 1) {
        e2_log_message(&fs->e2, KERN_ERR, "External journal has more than one user (unsupported) - %u", users);
        journal1_destroy(j);
        block_device_close(dev, journal_open_mode);
        return nullptr;
    }
    // Set only when nothing can fail any more. From here journal_load's failure path or
    // e3_fs_info_free closes the device.
    fs->journal_device = dev;
    e3_journal_params_set(fs, j);
    return j;
}

// Loads the journal (the mount's seventeenth step): 0 or -22. *reload: the replay rewrote the
// superblock or descriptors the record was filled from.
int journal_load(e3_fs_info* fs, bool* reload) {
    *reload = false;
    e4_disk_superblock* d = fs->e2.disk;
    u32 ino = d->journal_inode;
    u32 dev = d->journal_device;
    // The option wins over the number on disk, which helps when the device has been renumbered. It
    // also counts in the test for two journals below: a volume with a journal inode is refused
    // when this option is given.
    if (fs->journal_device_option && fs->journal_device_option != dev) {
        e2_log_message(&fs->e2, KERN_INFO, "external journal device major/minor numbers have changed");
        dev = fs->journal_device_option;
    }
    // This block layer has no read-only devices.
    bool read_only_device = false;
    if (d->incompat_features & ext_incompat_recover) {
        if (e3_read_only(fs)) {
            e2_log_message(&fs->e2, KERN_INFO, "INFO: recovery required on readonly filesystem.");
            if (read_only_device) {
                e2_log_message(&fs->e2, KERN_ERR, "write access unavailable, cannot proceed.");
                return -einval;
            }
            e2_log_message(&fs->e2, KERN_INFO, "write access will be enabled during recovery.");
        }
    }
    if (ino && dev) {
        e2_log_message(&fs->e2, KERN_ERR, "filesystem has both journal and inode journals!");
        return -einval;
    }
    if (!ino && !dev) {
        e2_log_message(&fs->e2, KERN_ERR, "the journal feature names no journal");
        return -einval;
    }
    journal1_journal* j = nullptr;
    if (ino) {
        j = cold_e3_journal_by_inode(e3_vfs_sb(fs), ino);
        if (!j)
            return -einval;
    } else {
        j = journal_open_device(fs, dev);
        if (!j)
            return -einval;
    }
    if (!(j->flags & j1_flag_barrier))
        e2_log_message(&fs->e2, KERN_INFO, "barriers not enabled");
    // For use after the journal is open and before fs->journal is set, so e3_fs_info_free will not
    // destroy it a second time. The device field is cleared for the same reason, because
    // e3_fill_pass calls that function after this failure. For a journal in an inode the field is
    // null and only the journal goes.
    auto fail = [&](const char* why) {
        e2_log_message(&fs->e2, KERN_ERR, "%s", why);
        journal1_destroy(j);
        if (fs->journal_device) {
            block_device_close(fs->journal_device, journal_open_mode);
            fs->journal_device = nullptr;
        }
        return -einval;
    };
    if (!read_only_device && (fs->options & e3_opt_update_journal) && journal1_format_update(j) != 0)
        return fail("error updating journal");
    // Without the recover flag the log holds nothing that must be applied, so it is erased before
    // the load and old transactions are not replayed.
    if (!(d->incompat_features & ext_incompat_recover) && journal1_log_erase(j, !read_only_device) != 0)
        return fail("error loading journal");
    // Has to look at the log before the replay consumes it: this call decides whether the record
    // must be loaded again.
    if (e3_replay_check(fs, j, reload) != 0)
        return fail("error loading journal");
    if (journal1_replay_and_load(j) != 0)
        return fail("error loading journal");
    // The record owns the journal from here on, so the `fail` above must not be used past this
    // point.
    fs->journal = j;
    if (*reload)
        return 0;  // the load that follows sees the stored error
    e3_journal_error_clear(fs);
    // Stores the new device number on disk, so that later mounts find the journal without the
    // option.
    if (!read_only_device && fs->journal_device_option && fs->journal_device_option != d->journal_device) {
        d->journal_device = fs->journal_device_option;
        e3_superblock_commit(fs);
    }
    return 0;
}

// Makes a journal in the inode the options name (the mount's sixteenth step).
int journal_create(e3_fs_info* fs, u32 ino) {
    // Refused on a read-only mount because making a journal writes both the log and the
    // superblock.
    if (e3_read_only(fs)) {
        e2_log_message(&fs->e2, KERN_ERR, "readonly filesystem when trying to create journal");
        return -einval;
    }
    // The inode must already exist as a regular file with its blocks allocated: this writes a
    // journal into it and does not make the file grow.
    journal1_journal* j = cold_e3_journal_by_inode(e3_vfs_sb(fs), ino);
    if (!j)
        return -einval;
    e2_log_message(&fs->e2, KERN_INFO, "creating new journal on inode %u", ino);
    if (journal1_create_in_inode(j) != 0) {
        e2_log_message(&fs->e2, KERN_ERR, "error creating journal");
        journal1_destroy(j);
        return -einval;
    }
    fs->journal = j;
    // Feature bits have a meaning only in a dynamic-revision superblock, so the revision is raised
    // before they are set.
    e2_dynamic_rev_upgrade(&fs->e2);
    fs->e2.disk->incompat_features |= ext_incompat_recover;
    fs->e2.disk->compat_features |= ext_compat_journal;
    fs->e2.disk->journal_inode = ino;
    // One commit stores the feature bits and the inode number together, and only after the journal
    // itself has been created, so the superblock does not name a journal whose creation failed.
    e3_superblock_commit(fs);
    return 0;
}

// Whatever is neither journal nor ordered reads as writeback, a mode of 0 included, so
// e3_fill_pass calls this only after it has settled the mode.
const char* data_mode_text(u32 mode) {
    return mode == e3_opt_data_journal ? "journal" : mode == e3_opt_data_ordered ? "ordered" : "writeback";
}

}  // namespace

// Builds the ext2 word from nothing instead of patching it, so an option that a remount turned off
// disappears there too. Call it again after a change to an option it carries, as the restore path
// of e3_fs_remount does. Reservation and uid16 are translated to their ext2 names; the others are
// passed on as they are.
void e3_options_share(e3_fs_info* fs) {
    u32 o = fs->options;
    u32 shared = o & (e3_opt_grpid | e3_opt_debug | e3_opt_errors_mask | e3_opt_minix_df);
    if (o & e3_opt_reservation)
        shared |= e2_opt_reservation;
    if (o & e3_opt_uid16)
        shared |= e2_opt_uid16;
    fs->e2.options = shared;
}

// Returns null after logging the reason. The inode is held only for the duration of the call: the
// journal keeps the inode's number, not a reference to it.
journal1_journal* cold_e3_journal_by_inode(superblock_record* sb, u32 ino) {
    e3_fs_info* fs = e3_sb(sb);
    inode_record* inode = e3_inode_get(sb, ino);
    if (is_err(inode)) {
        e2_log_message(&fs->e2, KERN_ERR, "no journal found");
        return nullptr;
    }
    journal1_journal* j = nullptr;
    s64 size = inode_size_read(inode);
    // A journal needs a linked regular file of at least two blocks: with 4 KiB blocks 8191 bytes
    // are refused and 8192 pass. The upper bound keeps the block count below within 32 bits. A
    // partial last block is dropped by the shift, so 10000 bytes give 2 blocks.
    if (!inode->link_count || !mode_is_regular(inode->mode) || size < s64(fs->e2.block_size) * 2 ||
        size > s64(0xffffffffull) * fs->e2.block_size) {
        e2_log_message(&fs->e2, KERN_ERR, "invalid journal inode");
    } else {
        inode_log_map map{&fs->e2, e3_i(inode)->e2.block_map};
        j = journal1_open_mapped(fs->e2.device, u32(size >> fs->e2.block_bits), fs->e2.block_size, inode_log_block, &map);
        if (j && journal_map_check(&fs->e2, j, e3_i(inode)->e2.block_map) != 0) {
            journal1_destroy(j);
            j = nullptr;
        }
        if (!j)
            e2_log_message(&fs->e2, KERN_ERR, "could not load journal inode");
        else {
            j->owner = sb;
            j->inode_number = s32(ino);
            e3_journal_params_set(fs, j);
        }
    }
    inode_put(inode);
    return j;
}

// Also works on a record that is only partly set up, since e3_fill_pass calls it from its failure
// path. The journal goes before the device it may lie on, and the shared ext2 part goes last. The
// caller must not use `fs` afterwards.
void e3_fs_info_free(e3_fs_info* fs) {
    if (fs->journal) {
        journal1_destroy(fs->journal);
        fs->journal = nullptr;
    }
    if (fs->journal_device) {
        block_device_close(fs->journal_device, journal_open_mode);
        fs->journal_device = nullptr;
    }
    if (fs->retired_desc_buffers) {
        object_free(fs->retired_desc_buffers);
        fs->retired_desc_buffers = nullptr;
    }
    object_free(fs->retired_debts);
    fs->retired_debts = nullptr;
    e2_fs_info_discard(&fs->e2);
}

namespace {

// One attempt at the whole mount. A return of 0 with *reload set does not mean mounted: the pass
// stopped right after the replay with the record still attached to `sb`, and e3_fill_superblock
// has to detach and free it.
int e3_fill_pass(superblock_record* sb, void* options, int silent, bool* reload) {
    e2_fs_info* base = nullptr;
    int err = e2_fs_info_load(sb->block_device, static_cast<const char*>(options), sb->flags, silent, &base, &e3_kind);
    if (err)
        return err == -einval || err == -enomem ? err : -einval;
    e3_fs_info* fs = e3_of(base);
    // The loader and the option step may have changed the flags, so the record's copy replaces the
    // ones the mount came in with.
    sb->flags = base->own_flags;
    base->sb = sb;
    sb->private_data = fs;
    sb->magic = ext_super_magic;
    sb->block_size = base->block_size;
    sb->block_bits = u8(base->block_bits);
    sb->max_file_size = base->max_file_size;
    sb->max_links = e2_max_links;
    sb->ops = &e3_superblock_ops;
    sb->xattr_handlers = e3_xattr_table.handlers;
    sb->export_ops = e3_export_ops;
    memcpy(sb->identifier, base->disk->volume_id, 16);
    fs->desc_capacity = base->desc_blocks;
    fs->debts_capacity = base->groups;
    list_init(&fs->orphans);
    mutex_init_named(&fs->orphan_mutex, "e3_orphan_mutex", nullptr);
    mutex_init_named(&fs->resize_mutex, "e3_resize_mutex", nullptr);
    // sb_location counts 1 KiB units. Location 1 is block 1 with 1 KiB blocks and block 0 with 4
    // KiB blocks; 131072 is block 32768 with 4 KiB blocks. The product is taken in 64 bits because
    // it passes 32 bits from location 4194304 on.
    fs->sb_block = u32(u64(base->sb_location) * 1024 / base->block_size);
    e4_disk_superblock* d = base->disk;
    for (int i = 0; i < 4; ++i)
        fs->hash_seed[i] = d->hash_seed[i];
    fs->default_hash_version = d->default_hash_version;
    // Detaches the record from `sb` before freeing it, so that nothing reaches freed memory
    // through private_data or the operations table.
    auto fail = [&](int e) {
        sb->private_data = nullptr;
        sb->ops = nullptr;
        e3_fs_info_free(fs);
        return e;
    };

    // Read before anything changes it: orphan recovery zeroes last_orphan, and e3_mount_checks
    // sets the recover flag on a read-write mount, so a test at the end would no longer tell
    // whether there was work to recover.
    bool recovery_pending = d->last_orphan || (d->incompat_features & ext_incompat_recover);
    // Without a journal to load, the mount succeeds only if the options name an inode to create
    // one in. That goes for noload as well, even when the volume has a journal.
    if ((fs->options & e3_opt_noload) || !(d->compat_features & ext_compat_journal)) {
        if (!fs->journal_inode_option) {
            if (!silent)
                e2_log_message(&fs->e2, KERN_ERR, "no journal found. mounting ext3 over ext2?");
            return fail(-einval);
        }
        if (journal_create(fs, fs->journal_inode_option))
            return fail(-einval);
    } else if (journal_load(fs, reload)) {
        return fail(-einval);
    } else if (*reload) {
        return 0;
    }
    // With neither flag set, the volume is marked as using signed hashes, so that directory hashes
    // keep being computed one way. Nothing is written here; on a read-write mount the commit in
    // e3_mount_checks carries the flag to disk.
    if (d->flags & ext_flags_unsigned_hash)
        fs->unsigned_hash = 3;
    else if (!(d->flags & ext_flags_signed_hash))
        d->flags |= ext_flags_signed_hash;
    e3_dir_volume_init(fs);

    // The replay may have changed descriptors: the counters start from them now.
    batched_counter_set(&base->free_blocks, e2_free_blocks_total(base));
    batched_counter_set(&base->free_inodes, e2_free_inodes_total(base));
    batched_counter_set(&base->dirs, e2_dirs_total(base));

    // Without a stated mode: ordered data (write-back would show other files' old blocks
    // after a crash); journalled when the journal cannot revoke.
    u32 mode = e3_data_mode(fs);
    bool can_revoke = journal1_features_available(fs->journal, 0, 0, 1);
    // The mode may come from the superblock's defaults as well as from the options; in both cases
    // a journal that cannot revoke fails the mount instead of changing the mode quietly. Full data
    // journalling passes without the test.
    if (mode == e3_opt_data_ordered || mode == e3_opt_data_writeback) {
        if (!can_revoke) {
            e2_log_message(&fs->e2, KERN_ERR, "Journal does not support requested data journaling mode");
            return fail(-einval);
        }
    } else if (mode == 0) {
        fs->options |= can_revoke ? e3_opt_data_ordered : e3_opt_data_journal;
    }

    inode_record* root = e3_inode_get(sb, ext_root_inode);
    if (is_err(root)) {
        e2_log_message(&fs->e2, KERN_ERR, "get root inode failed");
        return fail(int(ptr_err(root)));
    }
    if (!mode_is_dir(root->mode) || !root->blocks || !inode_size_read(root)) {
        inode_put(root);
        e2_log_message(&fs->e2, KERN_ERR, "corrupt root inode, run e2fsck");
        return fail(-einval);
    }
    // The last step that can fail. Nothing after it calls `fail`, which has no code to give back a
    // root entry.
    sb->root = direntry_make_root(root);
    if (!sb->root) {
        e2_log_message(&fs->e2, KERN_ERR, "no root directory entry");
        return fail(-enomem);
    }
    // Comes before orphan recovery: on a read-write mount it puts the recover flag on disk, so a
    // crash during the recovery leads to a replay at the next mount.
    if (e3_mount_checks(fs, d, sb->flags & sb_read_only))
        sb->flags |= sb_read_only;
    base->mount_state |= e3_state_orphan_recovery;
    e3_orphans_recover(fs);
    // The bit must not outlast the recovery, because a later remount to read-only may copy
    // mount_state into the on-disk state.
    base->mount_state &= u16(~e3_state_orphan_recovery);
    if (recovery_pending) {
        e3_recovery_done(fs);
        e2_log_message(&fs->e2, KERN_INFO, "recovery complete");
    }
    e2_log_message(&fs->e2, KERN_INFO, "mounted filesystem with %s data mode", data_mode_text(e3_data_mode(fs)));
    return 0;
}

}  // namespace

// Each pass starts from the caller's flags, since e3_fill_pass overwrites them. If the second pass
// asks for a reload too, its record is freed and the mount fails with -einval instead of going
// round again.
int e3_fill_superblock(superblock_record* sb, void* options, int silent) {
    u32 flags = sb->flags;
    int err = -einval;
    for (int pass = 0; pass < 2; ++pass) {
        sb->flags = flags;
        bool reload = false;
        err = e3_fill_pass(sb, options, silent, &reload);
        if (err || !reload)
            break;
        // The replay rewrote the superblock or descriptors the record came from: load it
        // again from what the disk holds now (the log is empty, so nothing replays twice).
        e3_fs_info* fs = e3_sb(sb);
        sb->private_data = nullptr;
        sb->ops = nullptr;
        e3_fs_info_free(fs);
        err = -einval;
    }
    return err;
}

// Returns 1 when the volume must be read-only and leaves it to the caller to set the flag. With
// `read_only` set it changes nothing on disk. The journal must already be open, because the
// superblock is committed and the journal's place is logged.
int e3_mount_checks(e3_fs_info* fs, e4_disk_superblock* d, int read_only) {
    int res = 0;
    if (d->rev_level > ext_rev_dynamic) {
        e2_log_message(&fs->e2, KERN_ERR, "revision level too high, forcing read-only mode");
        res = 1;
    }
    if (read_only)
        return res;
    u32 now = u32(wall_seconds());
    u16 state = fs->e2.mount_state;
    // Only the first condition that holds is reported, and none of them stops the mount. The mount
    // count limit is signed: zero or a negative value switches that test off.
    if (!(state & ext_state_clean))
        e2_log_message(&fs->e2, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
    else if (state & ext_state_errors)
        e2_log_message(&fs->e2, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
    else if (d->max_mount_count > 0 && d->mount_count >= u16(d->max_mount_count))
        e2_log_message(&fs->e2, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
    else if (d->check_interval && u64(d->last_check) + d->check_interval <= now)
        e2_log_message(&fs->e2, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
    if (d->max_mount_count == 0)
        d->max_mount_count = 20;
    d->mount_count = u16(d->mount_count + 1);
    d->mount_time = now;
    e2_dynamic_rev_upgrade(&fs->e2);
    // Stays on disk while the volume is in use. Without it, the mount after a crash would find no
    // recover flag, and journal_load would erase the log instead of replaying it.
    d->incompat_features |= ext_incompat_recover;
    e3_superblock_commit(fs);
    if (fs->options & e3_opt_debug)
        e2_log_message(&fs->e2, KERN_INFO, "[bs=%u, gc=%u, bpg=%u, ipg=%u, mo=%04x]", fs->e2.block_size, fs->e2.groups,
                       fs->e2.blocks_per_group, fs->e2.inodes_per_group, fs->options);
    if (fs->journal_device)
        e2_log_message(&fs->e2, KERN_INFO, "using external journal on %s",
                       fs->journal_device->disk ? fs->journal_device->disk->name : "?");
    else
        e2_log_message(&fs->e2, KERN_INFO, "using internal journal");
    return res;
}

// Finishes deletions and truncations that a crash cut short. The loop keeps no next pointer: it
// takes the inode at the head, d->last_orphan, and relies on the truncation or eviction to move
// the head along.
void e3_orphans_recover(e3_fs_info* fs) {
    e4_disk_superblock* d = fs->e2.disk;
    superblock_record* sb = e3_vfs_sb(fs);
    if (!d->last_orphan)
        return;
    // Features outside the three low bits may forbid writing, so the chain is left as it is. While
    // it remains, e3_fs_remount refuses to go read-write.
    if (d->ro_compat_features & ~0x7u) {
        e2_log_message(&fs->e2, KERN_WARNING, "Skipping orphan recovery on fs with unknown ro-compat features");
        return;
    }
    // With errors recorded the chain itself may be damaged, so it is dropped rather than followed.
    if (fs->e2.mount_state & ext_state_errors) {
        if (d->last_orphan)
            e2_log_message(&fs->e2, KERN_INFO, "Errors on filesystem, clearing orphan list.");
        d->last_orphan = 0;
        return;
    }
    // Truncating and deleting need a writable volume, so the read-only flag is lifted for the
    // loop. The loop is left only by its condition or by break, so the restore at the end is
    // reached.
    u32 saved_flags = sb->flags;
    if (sb->flags & sb_read_only) {
        e2_log_message(&fs->e2, KERN_INFO, "orphan cleanup on readonly fs");
        sb->flags &= ~sb_read_only;
    }
    u32 deleted = 0, truncated = 0;
    // A chain that comes back to an inode already seen, or runs longer than there are
    // inodes, is corrupt: stop there rather than loop.
    // The on-disk count may claim more inodes than the groups hold: the groups bound it.
    u64 held = u64(fs->e2.groups) * fs->e2.inodes_per_group;
    // For example, 2 groups of 8192 inodes hold 16384, so a claimed count of 1000000 is cut to
    // 16384. This bounds both the bitmap and the number of steps.
    u32 inodes = d->inodes_count < held ? d->inodes_count : u32(held);
    u32 steps = 0;
    // One bit per inode number, which start at 1; the extra word makes room for the highest. With
    // 64 inodes there are 3 words, and inode 64 is bit 0 of word 2. If the allocation fails the
    // walk goes on, and the step count alone ends a loop.
    u32* seen = static_cast<u32*>(sized_alloc((inodes / 32 + 1) * 4, alloc_kernel | alloc_zero | alloc_no_warn));
    while (d->last_orphan) {
        u32 ino = d->last_orphan;
        bool repeat = seen && ino <= inodes && (seen[ino / 32] & (1u << (ino % 32)));
        if (++steps > inodes || repeat) {
            e3_fs_error(fs, "e3_orphans_recover", "orphan chain loops at inode %u", ino);
            d->last_orphan = 0;
            break;
        }
        if (seen && ino <= inodes)
            seen[ino / 32] |= 1u << (ino % 32);
        inode_record* inode = e3_orphan_inode_fetch(sb, ino);
        // The next link is reached through this inode, so without it the rest of the chain is
        // given up.
        if (is_err(inode)) {
            d->last_orphan = 0;
            break;
        }
        // Every inode dropped here leaves the chain (its eviction or truncation takes it off):
        // one that does not would be met again.
        list_add(&e3_i(inode)->orphan_link, &fs->orphans);
        if (inode->link_count) {
            e2_log_message(&fs->e2, KERN_DEBUG, "truncating inode %u to %lld bytes", inode->number,
                           inode_size_read(inode));
            e3_size_truncate(inode);
            ++truncated;
        } else {
            e2_log_message(&fs->e2, KERN_DEBUG, "deleting unreferenced inode %u", inode->number);
            ++deleted;
        }
        // For an inode without links this is the actual deletion: dropping the reference evicts
        // it, which also takes it off the chain.
        inode_put(inode);
        if (d->last_orphan == ino) {
            e3_fs_error(fs, "e3_orphans_recover", "orphan inode %u stayed on the chain", ino);
            d->last_orphan = 0;
            break;
        }
    }
    object_free(seen);
    if (deleted)
        e2_log_message(&fs->e2, KERN_INFO, "%u orphan inode%s deleted", deleted, deleted == 1 ? "" : "s");
    if (truncated)
        e2_log_message(&fs->e2, KERN_INFO, "%u truncate%s cleaned up", truncated, truncated == 1 ? "" : "s");
    sb->flags = saved_flags;
}

// Applies the new options first, then decides about the mode. Each way out releases private_mutex
// once, either in `restore` or directly, so a new error path after the lock should go through
// `restore`.
int e3_fs_remount(superblock_record* sb, u32* flags, char* data) {
    e3_fs_info* fs = e3_sb(sb);
    mutex_acquire(&sb->private_mutex);
    u32 old_flags = sb->flags, old_options = fs->options, old_uid = fs->e2.reserved_uid;
    u32 old_gid = fs->e2.reserved_gid, old_commit = fs->commit_interval;
    auto restore = [&](int e) {
        sb->flags = old_flags;
        fs->options = old_options;
        fs->e2.reserved_uid = old_uid;
        fs->e2.reserved_gid = old_gid;
        fs->commit_interval = old_commit;
        e3_options_share(fs);
        mutex_release(&sb->private_mutex);
        return e;
    };
    e3_parsed_options parsed{};
    if (!e3_options_parse(fs, data, &parsed, true))
        return restore(-einval);
    e3_options_share(fs);
    if (fs->options & e3_opt_abort)
        e3_fs_abort(fs, "e3_fs_remount", "Abort forced by user");
    if (fs->options & e3_opt_posix_acl)
        sb->flags |= sb_posix_acl;
    else
        sb->flags &= ~sb_posix_acl;
    e3_journal_params_set(fs, fs->journal);
    e4_disk_superblock* d = fs->e2.disk;
    bool want_ro = *flags & sb_read_only;
    bool is_ro = sb->flags & sb_read_only;
    // Nothing more to do when the mode stays and no growth is asked for; an absent size is 0 and
    // passes the comparison. A read-write mount that is asked to grow goes on through the
    // read-write steps below, mount checks included.
    if (want_ro == is_ro && parsed.new_blocks_count <= d->blocks_count_lo) {
        mutex_release(&sb->private_mutex);
        return 0;
    }
    if (fs->options & e3_opt_abort)
        return restore(-erofs);
    if (want_ro) {
        sb->flags |= sb_read_only;
        // Puts back the state found at mount time, but only if the volume was clean then; one that
        // was unclean when mounted is not made to look clean by going read-only.
        if (!(d->state & ext_state_clean) && (fs->e2.mount_state & ext_state_clean))
            d->state = fs->e2.mount_state;
        mutex_release(&sb->private_mutex);
        e3_recovery_done(fs);
        return 0;
    }
    if (d->ro_compat_features & ~e3_ro_compat_supported) {
        e2_log_message(&fs->e2, KERN_WARNING, "couldn't remount RDWR because of unsupported optional features (%x).",
                       d->ro_compat_features & ~e3_ro_compat_supported);
        return restore(-erofs);
    }
    // The chain is worked off only in e3_fill_pass, so it takes a fresh mount, not a remount, to
    // clear it.
    if (d->last_orphan) {
        e2_log_message(&fs->e2, KERN_WARNING, "Couldn't remount RDWR because of unprocessed orphan inode list. Please umount/remount instead.");
        return restore(-einval);
    }
    e3_journal_error_clear(fs);
    // Taken afresh so that the mount checks below, and a later switch back to read-only, work from
    // the present state and not from the one at first mount.
    fs->e2.mount_state = d->state;
    // Called on a switch to read-write even when no size was given, with a count of 0. The
    // read-only flag is still set at this point if the mount was read-only, and an error leaves it
    // so through `restore`.
    if (int err = e3_resize_group_extend(sb, d, parsed.new_blocks_count))
        return restore(err);
    // If the checks insist on read-only, the remount still returns 0, and the caller learns of it
    // through *flags.
    if (!e3_mount_checks(fs, d, 0))
        sb->flags &= ~sb_read_only;
    else
        *flags |= sb_read_only;
    mutex_release(&sb->private_mutex);
    return 0;
}

// `data` is the option string, which arrives in e3_fill_superblock as `options`.
direntry* e3_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data) {
    return sb_mount_block_device(type, flags, device_name, data, e3_fill_superblock);
}

// Must stay at a fixed address: the `superblocks` list head starts out pointing at itself, which
// is how an empty list looks.
fs_type_record e3_fs_type = {
    .name = "ext3",
    .flags = fstype_needs_device,
    .mount = e3_fs_mount,
    .kill_sb = sb_kill_block_device,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(e3_fs_type.superblocks),
};

}  // namespace kern
