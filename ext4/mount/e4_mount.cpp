// The ext4 mount: from the superblock through the options, the geometry, the descriptors and
// their checks, the counters and the journal (replayed when it needs recovery) to the root,
// the mount checks, the system zones, the allocator, lazy table zeroing and orphan recovery;
// the superblock commit, the metadata overhead count and the file-system type.
#include "base/block/block_layer.h"
#include "base/journal/journal1.h"
#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/dir/e4_export.h"
#include "ext4/mount/e4_tuning.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/admin/e4_mmp.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/dir/e4_namei.h"
#include "ext4/xattr/e4_xattr.h"
#include "ext4/mount/e4_vol_report.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/block/device_number.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/names/attr_change.h"

namespace kern {

namespace {

// Builds the in-memory record of a volume step by step, each step relying on fields that earlier
// steps have set and checked. The central routine reads the superblock, settles the options and
// the geometry, loads the descriptors and the journal, and then starts the services that need all
// of these. The record hangs on sb->private_data, and its disk pointer points into the buffer of
// the superblock's block, so an edit through it changes the cached block and reaches the device
// through e4_superblock_commit. A failed step unwinds through e4_fs_info_free, which copes with a
// half-filled record because the record starts out zeroed.
constexpr u32 journal_open_mode = 0x83;  // read, write, exclusive
constexpr u32 max_log_block_size = 6;    // 64 KiB, the largest the format describes

// A new soft block size for the device: what is cached at the old size goes first.
int device_block_size_set(block_device_record* dev, u32 size) {
    // An unchanged size returns before the flush, so the device's cache is kept. The mount calls
    // this once for the first read and again if the volume's block size differs.
    if (dev->block_size == size)
        return 0;
    // The write-out comes before the drop: pages still dirty at the old size must reach the device
    // first.
    block_device_sync(dev);
    mapping_drop_clean_pages(dev->inode->mapping);
    return block_device_set_block_size(dev, size);
}

// The superblock-location option at the start of the text: the location (1 when absent or
// malformed) and where the other options start.
u64 sb_location_parse(e4_fs_info* fs, const char* options, const char** rest) {
    *rest = options;
    // The null test comes first because strncmp may not be given a null pointer. Without the
    // option, the whole text is left for the options parser.
    if (!options || strncmp(options, "sb=", 3) != 0)
        return 1;
    const char* p = options + 3;
    u32 base = 10;
    // The base follows the C convention: "sb=0x2000" is 8192, "sb=010" is 8 and "sb=8193" is
    // decimal.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading 0 is not skipped, so "sb=0" still counts as having a digit and is then
        // refused for being zero.
        base = 8;
    }
    u64 v = 0;
    bool any = false;
    for (;; ++p) {
        u32 d;
        if (*p >= '0' && *p <= '9')
            d = u32(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = u32(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            d = u32(*p - 'A' + 10);
        else
            break;
        // With v at most 2^60 - 1, the largest step gives v * 16 + 15 = 2^64 - 1, so the next line
        // cannot wrap. A digit outside the base also ends the number: in "sb=81a" the scan stops
        // at the a, and the test after the loop refuses it.
        if (d >= base || v > (~u64(0) >> 4))
            break;
        v = v * base + d;
        any = true;
    }
    // The number must end at a comma or at the end of the text. On a refusal *rest still points at
    // the whole text, so the bad option is also handed to the options parser.
    if ((*p && *p != ',') || !any || v == 0) {
        e4v_log(fs, KERN_ERR, "bad superblock option: %s", options);
        return 1;
    }
    *rest = *p == ',' ? p + 1 : p;
    // For "sb=8193,noload" this returns 8193 with *rest at "noload".
    return v;
}

// Largest size of an extent-mapped file with 2^bits-byte blocks.
s64 max_size_extents(u32 bits, bool huge_files) {
    // A logical block number has 32 bits. With 4 KiB blocks this is 2^44 - 1 bytes, which the
    // cache limit below cuts to 2^43 - 1; with 1 KiB blocks it is 2^42 - 1 and stands.
    u64 upper = (u64(1) << 32 << bits) - 1;
    if (!huge_files) {
        // Without huge files the inode counts its space in 512-byte sectors in 32 bits. For bits =
        // 12 that is 0xFFFFFFFF >> 3 = 536870911 blocks, or 2^41 - 4096 bytes.
        u64 limit = ((u64(0xFFFFFFFF)) >> (bits - 9)) << bits;
        if (limit < upper)
            upper = limit;
    }
    u64 cache_limit = (u64(1) << 43) - 1;
    return s64(upper < cache_limit ? upper : cache_limit);
}

// Largest size of a block-mapped file.
s64 max_size_indirect(u32 bits, bool huge_files) {
    // A block pointer takes four bytes, hence the 2: a 4 KiB block gives p = 10, or 1024 pointers.
    u32 p = bits - 2;  // log2 of pointers per block
    // Twelve direct blocks plus the single, double and triple indirect trees. For p = 10 this is
    // 12 + 1024 + 1048576 + 1073741824 = 1074791436 blocks.
    u64 data = 12 + (u64(1) << p) + (u64(1) << (2 * p)) + (u64(1) << (3 * p));
    u64 l = huge_files ? (u64(1) << 48) - 1 : u64(0xFFFFFFFF) >> (bits - 9);
    // The pointer blocks of a full file: one for the single tree, 1 + 2^p for the double and 1 +
    // 2^p + 2^2p for the triple. For p = 10 the sum is 1050627.
    u64 meta = 3 + (u64(1) << p) * 2 + (u64(1) << (2 * p));
    // The inode's space count covers pointer blocks too, so they come off the limit before it is
    // compared with data. With 4 KiB blocks and no huge files, 536870911 - 1050627 leaves
    // 535820284 data blocks. Testing l > meta first keeps the subtraction from wrapping.
    if (l > meta && l - meta < data)
        data = l - meta;
    u64 bytes = data << bits;
    u64 cache_limit = (u64(1) << 43) - 1;
    return s64(bytes < cache_limit ? bytes : cache_limit);
}

// Used for the final mount message. The journal is tested first because a mount without one has
// its data mode bits cleared, and a mode of zero would otherwise read as "writeback".
const char* data_mode_text(e4_fs_info* fs) {
    if (!fs->journal)
        return "no journal";
    u32 m = e4_data_mode(fs);
    return m == e4_opt_data_journal ? "journalled" : m == e4_opt_data_ordered ? "ordered" : "writeback";
}

// Defaults from the superblock and the constants, applied before any option text.
void apply_defaults(e4_fs_info* fs) {
    // The option word starts at zero in a fresh record and this function only adds bits, so it
    // must run before the parser, which may then change them.
    const e4_disk_superblock* d = fs->disk;
    u32 defm = d->default_mount_options;
    u32& o = fs->mount_options;
    o |= e4_opt_init_inode_table;
    if (defm & ext_defm_debug)
        o |= e4_opt_debug;
    if (defm & ext_defm_bsd_groups)
        o |= e4_opt_grpid;
    if (defm & ext_defm_uid16)
        o |= e4_opt_uid16;
    // If no case matches, the data mode stays unset, and the mount picks one after the journal is
    // loaded, when it knows what the log can hold.
    switch (defm & ext_defm_jmode_mask) {
    case ext_defm_jmode_journal:
        o |= e4_opt_data_journal;
        break;
    case ext_defm_jmode_ordered:
        o |= e4_opt_data_ordered;
        break;
    case ext_defm_jmode_writeback:
        o |= e4_opt_data_writeback;
        break;
    }
    if (defm & ext_defm_block_validity)
        o |= e4_opt_block_validity;
    if (defm & ext_defm_discard)
        o |= e4_opt_discard;
    o |= e4_opt_user_xattr | e4_opt_mblk_io_submit;
    // A value that is neither panic nor continue falls to the read-only behaviour, so an unknown
    // number in the superblock does not let errors pass.
    if (d->errors == ext_errors_panic)
        o |= e4_opt_errors_panic;
    else if (d->errors == ext_errors_continue)
        o |= e4_opt_errors_cont;
    else
        o |= e4_opt_errors_ro;
    fs->reserved_uid = d->default_reserved_uid;
    fs->reserved_gid = d->default_reserved_gid;
    fs->commit_interval = e4_default_commit_interval;
    fs->min_batch_time = e4_default_min_batch_time;
    fs->max_batch_time = e4_default_max_batch_time;
    // This bit and the next one are stored as negatives: a clear bit in the superblock turns
    // barriers and delayed allocation on.
    if (!(defm & ext_defm_nobarrier))
        o |= e4_opt_barrier;
    if (!(defm & ext_defm_nodelalloc))
        o |= e4_opt_delalloc;
    fs->lazyinit_multiplier = e4_default_lazyinit_multiplier;
}

// The descriptors' checks: every bitmap and table inside its range; the checksum (refusing
// only writable mounts). 1 when they pass.
bool descriptors_check(e4_fs_info* fs, bool read_only) {
    u64 first_block = fs->disk->first_data_block;
    u64 last_fs_block = e4_blocks_count(fs) - 1;
    bool flex = e4_has_incompat(fs, ext_incompat_flex_bg);
    // The group count stands for "none found" until the loop meets the first group whose inode
    // table is not marked as zeroed. Lazy zeroing later starts from this value.
    fs->first_unzeroed_group = fs->groups;
    for (u32 g = 0; g < fs->groups; ++g) {
        e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
        if (!d)
            return false;
        // Without flexible groups the metadata must lie in its own group: with first data block 1
        // and 8192 blocks per group, group 1 spans 8193 to 16384. The last group may be short, so
        // it ends with the volume. With flexible groups the whole volume is the range.
        u64 last = (g == fs->groups - 1 || flex) ? last_fs_block : first_block + fs->blocks_per_group - 1;
        if (!flex)
            first_block = e4_group_first_block(fs, g);
        u64 lo = flex ? fs->disk->first_data_block : first_block;
        u64 bb = e4_gd_block_bitmap(fs, d), ib = e4_gd_inode_bitmap(fs, d), it = e4_gd_inode_table(fs, d);
        if (bb < lo || bb > last) {
            e4v_error(fs, "e4_check_descriptors", __LINE__, "Block bitmap for group %u not in group (block %llu)!", g,
                      static_cast<unsigned long long>(bb));
            return false;
        }
        if (ib < lo || ib > last) {
            e4v_error(fs, "e4_check_descriptors", __LINE__, "Inode bitmap for group %u not in group (block %llu)!", g,
                      static_cast<unsigned long long>(ib));
            return false;
        }
        // The table is a run of blocks, so its end is tested as well as its start. The last
        // condition catches a start so large that adding the length wraps to a small number.
        if (it < lo || it > last || it + fs->itable_blocks_per_group - 1 > last || it + fs->itable_blocks_per_group < it) {
            e4v_error(fs, "e4_check_descriptors", __LINE__, "Inode table for group %u not in group (block %llu)!", g,
                      static_cast<unsigned long long>(it));
            return false;
        }
        // Comparing with the group count first keeps the lowest such group; later ones do not
        // replace it.
        if (fs->first_unzeroed_group == fs->groups && !(d->flags & ext_bg_inode_zeroed))
            fs->first_unzeroed_group = g;
        // The test and the recomputed value shown in the message are taken under one hold of the
        // lock, so both describe the same state of the descriptor.
        e4_group_lock(fs, g);
        bool ok = e4_group_desc_checksum_ok(fs, g, d);
        u16 want = e4_group_desc_checksum(fs, g, d);
        e4_group_unlock(fs, g);
        if (!ok) {
            e4v_log(fs, KERN_ERR, "e4_check_descriptors: Checksum for group %u failed (%u!=%u)", g, want, d->checksum);
            // A read-only mount logs the mismatch and carries on with the next group; a writable
            // one is refused.
            if (!read_only)
                return false;
        }
        if (flex)
            continue;
        first_block += fs->blocks_per_group;
    }
    // The superblock's free counts are replaced by the descriptors' sums once every group has
    // passed. The sum is in clusters and the field in blocks: 100 clusters at a ratio of 16 become
    // 1600 blocks.
    e4_sb_free_blocks_set(fs->disk, e4_free_clusters_total(fs) * fs->cluster_ratio);
    fs->disk->free_inodes = e4_free_inodes_total(fs);
    return true;
}

// The journal inode's log blocks, looked up once each at open.
u64 inode_log_block(void* context, u32 log_block) {
    // Handed to the journal as a callback with the inode as its context. The null handle and zero
    // flags make this a plain lookup, and 0 is the answer for a hole, a failed lookup or a block
    // outside the valid data range.
    auto* inode = static_cast<inode_record*>(context);
    e4_map_request map{};
    map.logical = log_block;
    map.length = 1;
    if (e4_blocks_map(nullptr, inode, &map, 0) <= 0)
        return 0;
    if (!e4_data_range_valid(e4_sb(inode->sb), map.physical, 1))
        return 0;
    return map.physical;
}

// Returns null on every failure, after logging the reason; journal_load turns that into -einval.
journal2_journal* journal_by_inode(e4_fs_info* fs, u32 ino) {
    inode_record* inode = e4_inode_get(fs->sb, ino);
    if (is_err(inode)) {
        e4v_log(fs, KERN_ERR, "no journal found");
        return nullptr;
    }
    journal2_journal* j = nullptr;
    s64 size = inode_size_read(inode);
    // Three kinds of inode are refused: one without links, one that is not a regular file, and one
    // whose size is under two blocks or gives a block count beyond 32 bits. The last matters
    // because the log addresses its blocks with a u32.
    if (!inode->link_count) {
        bad_inode_make(inode);
        e4v_log(fs, KERN_ERR, "journal inode is deleted");
    } else if (!mode_is_regular(inode->mode) || size < s64(fs->block_size) * 2 ||
               u64(size) >> fs->block_bits > 0xFFFFFFFFull) {
        e4v_log(fs, KERN_ERR, "invalid journal inode");
    } else {
        j = journal2_open_inode(inode, inode_log_block, inode);
        if (!j)
            e4v_log(fs, KERN_ERR, "Could not load journal inode");
    }
    // The reference taken above is dropped on success as well, so the returned journal cannot
    // count on it.
    inode_put(inode);
    return j;
}

u32 disk_device_number(u32 v) { return device_decode_new(v); }

// On success the device stays open and fs->journal_device records it; whoever tears the journal
// down must close the device afterwards.
journal2_journal* journal_by_device(e4_fs_info* fs, u32 number) {
    u32 partition = 0;
    // The number is looked up first, so the device is requested only when a disk answers to it.
    block_device_record* dev = block_disk_lookup(disk_device_number(number), &partition)
                                   ? block_device_get_by_number(disk_device_number(number))
                                   : nullptr;
    if (!dev || block_device_open_mode(dev, journal_open_mode, fs->sb) < 0) {
        e4v_log(fs, KERN_ERR, "failed to open journal device %x", number);
        return nullptr;
    }
    // Used once the device is open, so each refusal below closes it again. It returns a typed
    // null, so callers can write "return fail(...)".
    auto fail = [&](const char* why) {
        e4v_log(fs, KERN_ERR, "external journal: %s", why);
        block_device_close(dev, journal_open_mode);
        return static_cast<journal2_journal*>(nullptr);
    };
    // A device without a queue or without a stated sector size is taken to have 512-byte sectors.
    u32 logical = dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
    if (fs->block_size < logical)
        return fail("blocksize too small for journal device");
    if (block_device_set_block_size(dev, fs->block_size) != 0)
        return fail("cannot set the journal device's block size");
    // The journal device's superblock starts at byte 1024. With 1 KiB blocks that is block 1,
    // offset 0; with 4 KiB blocks it is block 0, offset 1024.
    u32 at = 1024 / fs->block_size;
    u32 offset = 1024 % fs->block_size;
    block_buffer* b = buffer_read_block(dev, at, fs->block_size);
    if (!b)
        return fail("couldn't read superblock of external journal");
    // This points into the buffer, so the magic, the identifier match and the length are all
    // worked out before the buffer is released.
    const auto* js = reinterpret_cast<const e4_disk_superblock*>(static_cast<u8*>(buffer_address(b)) + offset);
    bool ok_magic = js->magic == ext_super_magic && (js->incompat_features & ext_incompat_journal_dev);
    // The identifier is compared only after the magic holds. It ties the log to this volume, so
    // another volume's log is not replayed here.
    bool ok_id = ok_magic && memcmp(js->volume_id, fs->disk->journal_volume_id, 16) == 0;
    u64 length = e4_sb_blocks_count64(js);
    buffer_release(b);
    if (!ok_magic)
        return fail("external journal has bad superblock");
    if (!ok_id)
        return fail("journal UUID does not match");
    // The log starts in the block after the superblock, so at least one block must follow it: with
    // 1 KiB blocks at is 1 and the length must be 3 or more. The upper bound protects the cast to
    // u32 below.
    if (length > 0xFFFFFFFFull || length <= at + 1)
        return fail("external journal has a bad length");
    journal2_journal* j = journal2_open_device(dev, fs->device, at + 1, u32(length), fs->block_size);
    if (!j)
        return fail("failed to create device journal");
    j->owner = fs->sb;
    // This refusal cannot use fail alone, because the journal now exists and has to be destroyed
    // before its device is closed.
    if (journal2_users(j) != 1) {
        e4v_log(fs, KERN_ERR, "External journal has more than one user (unsupported) - %u", journal2_users(j));
        journal2_destroy(j);
        block_device_close(dev, journal_open_mode);
        return nullptr;
    }
    fs->journal_device = dev;
    return j;
}

// Loads the journal: 0 or -22.
int journal_load(e4_fs_info* fs, u32 devnum_option) {
    e4_disk_superblock* d = fs->disk;
    u32 ino = d->journal_inode;
    u32 dev = d->journal_device;
    // The option replaces the stored number for this load. It is written to the superblock only at
    // the end, once a journal has loaded from the new device.
    if (devnum_option && devnum_option != dev) {
        e4v_log(fs, KERN_INFO, "external journal device major/minor numbers have changed");
        dev = devnum_option;
    }
    // This block layer has no read-only devices: recovery on a read-only mount may write.
    if ((d->incompat_features & ext_incompat_recover) && e4_read_only(fs)) {
        e4v_log(fs, KERN_INFO, "INFO: recovery required on readonly filesystem");
        e4v_log(fs, KERN_INFO, "write access will be enabled during recovery");
    }
    // Exactly one of the two places may be named; both or neither refuses the mount.
    if (ino && dev) {
        e4v_log(fs, KERN_ERR, "filesystem has both journal and inode journals!");
        return -einval;
    }
    if (!ino && !dev) {
        e4v_log(fs, KERN_ERR, "the journal feature names no journal");
        return -einval;
    }
    journal2_journal* j = ino ? journal_by_inode(fs, ino) : journal_by_device(fs, dev);
    if (!j)
        return -einval;
    j->owner = fs->sb;
    e4_journal_params_set(fs->sb, j);
    if (!(j->flags & j1_flag_barrier))
        e4v_log(fs, KERN_INFO, "barriers disabled");
    // fs->journal is still null while this can run, so the journal is destroyed here. Clearing
    // journal_device keeps e4_fs_info_free from closing the device a second time.
    auto fail = [&](const char* why) {
        e4v_log(fs, KERN_ERR, "%s", why);
        journal2_destroy(j);
        if (fs->journal_device) {
            block_device_close(fs->journal_device, journal_open_mode);
            fs->journal_device = nullptr;
        }
        return -einval;
    };
    // A volume not marked for recovery has nothing to replay, so its log is wiped before loading.
    // The order of the two conditions matters: with the mark set the wipe must not run, or the
    // transactions the replay needs would be lost.
    if (!(d->incompat_features & ext_incompat_recover) && journal2_wipe(j, 1) != 0)
        return fail("error loading journal");
    // A replay writes the superblock's block home: the error record of this mount stays.
    u8* saved = static_cast<u8*>(sized_alloc(ext_error_area_size, alloc_kernel));
    // A failed allocation is tolerated: the load goes on, and the error area is then whatever the
    // replay leaves.
    if (saved)
        memcpy(saved, reinterpret_cast<u8*>(d) + ext_error_area_offset, ext_error_area_size);
    int err = journal2_load(j);
    if (saved) {
        memcpy(reinterpret_cast<u8*>(d) + ext_error_area_offset, saved, ext_error_area_size);
        object_free(saved);
    }
    if (err)
        return fail("error loading journal");
    // From here the record owns the journal, and a later failure of the mount destroys it through
    // e4_fs_info_free.
    fs->journal = j;
    // The error moves from the log to the superblock in a fixed order: the superblock is written
    // synchronously first, and only then is the log's error cleared. A crash in between leaves the
    // error in the log, to be found by the next mount.
    if (int jerr = journal2_error_code(j)) {
        e4v_log(fs, KERN_WARNING, "Filesystem error recorded from previous mount: %d", jerr);
        e4v_log(fs, KERN_WARNING, "Marking fs in need of filesystem check.");
        fs->mount_state |= ext_state_errors;
        d->state |= ext_state_errors;
        e4_superblock_commit(fs->sb, 1);
        journal2_clear_error(j);
        journal2_store_error(j);
    }
    // This compares with the stored number again, since the local dev was already changed above.
    if (devnum_option && devnum_option != d->journal_device) {
        d->journal_device = devnum_option;
        e4_superblock_commit(fs->sb, 1);
    }
    return 0;
}

// These adapters let code that knows only the e4_fs_core base reach the mount's functions. The
// casts down to e4_fs_info hold because the mount installs this table on e4_fs_info records.
int core_super_commit(e4_fs_core* core, int sync) { return e4_superblock_commit(core->sb, sync); }
void core_group_lock(e4_fs_core* core, u32 group) { e4_group_lock(static_cast<e4_fs_info*>(core), group); }
void core_group_unlock(e4_fs_core* core, u32 group) { e4_group_unlock(static_cast<e4_fs_info*>(core), group); }
u32 core_inode_flags(inode_record* inode) { return e4_i(inode)->flags; }
// The entries are positional and must follow the field order of e4_core_ops. Lock and unlock have
// the same signature, so the compiler would not notice the two being swapped.
const e4_core_ops volume_core_ops = {core_super_commit, core_group_lock, core_group_unlock, core_inode_flags};

}  // namespace

// Memory from this function or from e4_big_zalloc goes back through e4_big_free.
void* e4_big_alloc(u32 size, u32 flags) { return sized_alloc(size, flags); }
void* e4_big_zalloc(u32 size, u32 flags) { return sized_alloc(size, flags | alloc_zero); }
void e4_big_free(void* p) { object_free(p); }

// Frees a record in any state, from a null pointer to a complete mount. Pointers not yet set are
// null and counters_ready is false, so steps that were not reached are passed over.
void e4_fs_info_free(e4_fs_info* fs) {
    if (!fs)
        return;
    // The journal goes before its device, since destroying it may still need the device open.
    if (fs->journal) {
        journal2_destroy(fs->journal);
        fs->journal = nullptr;
    }
    if (fs->journal_device) {
        block_device_close(fs->journal_device, journal_open_mode);
        fs->journal_device = nullptr;
    }
    // When a mount fails while reading descriptors, the entries not yet read are still null here,
    // because the array was zeroed when allocated.
    if (fs->desc_buffers) {
        for (u32 i = 0; i < fs->desc_blocks; ++i)
            e4_buffer_put_checked(fs->desc_buffers[i]);
        e4_big_free(fs->desc_buffers);
    }
    // The entries point into the descriptor buffers released above, so just the array itself is
    // freed.
    e4_big_free(fs->desc_data);
    e4_big_free(fs->flex_groups);
    if (fs->group_info) {
        // This runs to the capacity rather than to the blocks in use, so it also covers chunks
        // that a resize may have added.
        for (u32 i = 0; i < fs->desc_capacity; ++i)
            object_free(fs->group_info[i]);
        e4_big_free(fs->group_info);
    }
    // The flag is set after all four counters have been initialised, so none is destroyed
    // uninitialised.
    if (fs->counters_ready) {
        batched_counter_destroy(&fs->free_clusters);
        batched_counter_destroy(&fs->free_inodes);
        batched_counter_destroy(&fs->dirs);
        batched_counter_destroy(&fs->dirty_clusters);
    }
    e4_fs_core_destroy(fs);
    // fs->disk points into this buffer, so it is released late, after the steps that may still
    // look at the superblock.
    e4_buffer_put_checked(fs->super_buffer);
    object_free(fs->group_locks);
    object_free(fs);
}

// Refreshes the changing fields in the cached superblock and marks its buffer dirty. With sync
// zero it does not wait, so a failed write shows up at the next commit; with sync set it waits and
// returns the error.
int e4_superblock_commit(superblock_record* sb, int sync) {
    e4_fs_info* fs = e4_sb(sb);
    block_buffer* b = fs ? fs->super_buffer : nullptr;
    // Without a buffer there is nothing to write, as before the first read and while the mount
    // switches block sizes, so this counts as success.
    if (!b)
        return 0;
    e4_disk_superblock* d = fs->disk;
    // After a failed write the memory copy is still the newest one. The failure is logged and its
    // mark cleared, and the buffer is declared up to date so that it can be written again.
    if (bb_test(b, bb_write_failed)) {
        e4v_log(fs, KERN_ERR, "previous I/O error to superblock detected");
        bb_clear(b, bb_write_failed);
        bb_set(b, bb_up_to_date);
    }
    // A read-only mount keeps the stored write time, even where a commit happens during recovery.
    if (!(sb->flags & sb_read_only))
        d->write_time = u32(wall_seconds());
    e4_sb_kbytes_written_set(d, fs->kbytes_written);
    // Before the counters exist the free counts already in the block are kept. Afterwards the sums
    // replace them, with a negative sum stored as 0 and clusters converted to blocks.
    if (fs->counters_ready) {
        s64 free_clusters = batched_counter_sum(&fs->free_clusters);
        s64 free_inodes = batched_counter_sum(&fs->free_inodes);
        e4_sb_free_blocks_set(d, u64(free_clusters < 0 ? 0 : free_clusters) * fs->cluster_ratio);
        d->free_inodes = u32(free_inodes < 0 ? 0 : free_inodes);
    }
    sb->dirty = 0;
    buffer_mark_dirty(b);
    if (sync) {
        int err = buffer_sync_dirty(b);
        if (err || bb_test(b, bb_write_failed)) {
            e4v_log(fs, KERN_ERR, "I/O error while writing superblock");
            bb_clear(b, bb_write_failed);
            bb_set(b, bb_up_to_date);
            // The write can fail with a code or only by the buffer's mark; the second case is
            // reported as -eio.
            return err ? err : -eio;
        }
    }
    return 0;
}

// Turns a revision 0 superblock into a dynamic one by writing out the first inode and inode size
// that revision 0 implies, because the mount reads these fields from any later revision. It
// changes only the cached block; the caller has to commit it.
void e4_dynamic_rev_upgrade(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    e4_disk_superblock* d = fs->disk;
    if (d->rev_level > ext_rev_fixed_inodes)
        return;
    e4v_log(fs, KERN_WARNING, "updating to rev %d because of new feature flag, running e2fsck is recommended",
            ext_rev_dynamic);
    d->first_inode = ext_rev0_first_inode;
    d->inode_size = ext_rev0_inode_size;
    d->rev_level = ext_rev_dynamic;
}

// Returns 1 when the caller must make the mount read-only, else 0. A read-only request leaves
// before any field is changed. Otherwise the superblock is marked as in use and written
// synchronously.
int e4_mount_checks(superblock_record* sb, int read_only) {
    e4_fs_info* fs = e4_sb(sb);
    e4_disk_superblock* d = fs->disk;
    int res = 0;
    if (d->rev_level > ext_rev_dynamic) {
        e4v_log(fs, KERN_ERR, "revision level too high, forcing read-only mode");
        res = 1;
    }
    if (read_only)
        return res;
    u32 now = u32(wall_seconds());
    // The in-memory state is used because journal_load may have added the error flag to it.
    u16 state = fs->mount_state;
    // One message at most is logged, for the first condition that holds. A maximal mount count of
    // zero or below turns the mount-count test off, and the 64-bit sum keeps last_check plus the
    // interval from wrapping.
    if (!(state & ext_state_clean))
        e4v_log(fs, KERN_WARNING, "warning: mounting unchecked fs, running e2fsck is recommended");
    else if (state & ext_state_errors)
        e4v_log(fs, KERN_WARNING, "warning: mounting fs with errors, running e2fsck is recommended");
    else if (d->max_mount_count > 0 && d->mount_count >= u16(d->max_mount_count))
        e4v_log(fs, KERN_WARNING, "warning: maximal mount count reached, running e2fsck is recommended");
    else if (d->check_interval && u64(d->last_check) + d->check_interval <= now)
        e4v_log(fs, KERN_WARNING, "warning: checktime reached, running e2fsck is recommended");
    // Without a journal, the missing clean mark is what tells the next mount that this one did not
    // end properly. With a journal the recover flag set below does that job, so the clean mark is
    // left alone.
    if (!fs->journal)
        d->state &= u16(~ext_state_clean);
    if (d->max_mount_count == 0)
        d->max_mount_count = 20;
    d->mount_count = u16(d->mount_count + 1);
    d->mount_time = now;
    e4_dynamic_rev_upgrade(sb);
    if (fs->journal)
        d->incompat_features |= ext_incompat_recover;
    // The write is synchronous so that these marks are on the device before the mount goes on to
    // change anything else.
    e4_superblock_commit(sb, 1);
    if (fs->mount_options & e4_opt_debug)
        e4v_log(fs, KERN_INFO, "[bs=%u, gc=%u, bpg=%u, ipg=%u, mo=%04x, mo2=%04x]", fs->block_size, fs->groups,
                fs->blocks_per_group, fs->inodes_per_group, fs->mount_options, fs->e4_mount_opt2);
    return res;
}

// Counts the clusters taken by metadata and stores the total in fs->overhead. Returns -enomem if
// the scratch bitmap cannot be had. A group without a descriptor is left out of the sum.
int e4_overhead_count(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    // Blocks ahead of the first group belong to no group, so they are counted here.
    u64 overhead = fs->disk->first_data_block >> fs->cluster_bits;
    u8* scratch = nullptr;
    // The scratch bitmap exists only when clusters are larger than a block, and its presence
    // chooses the method in the loop below.
    if (fs->cluster_bits) {
        scratch = static_cast<u8*>(sized_alloc(4096, alloc_kernel | alloc_zero));
        if (!scratch)
            return -enomem;
    }
    for (u32 g = 0; g < fs->groups; ++g) {
        e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
        if (!d)
            continue;
        if (!scratch) {
            // With one block per cluster the sizes simply add up: a group with a superblock copy,
            // one descriptor block and a 512-block table costs 1 + 1 + 512 + 2 = 516, the 2 being
            // its bitmaps.
            overhead += (e4_group_has_superblock(fs, g) ? 1 : 0) + e4_group_desc_block_count(fs, g) +
                        fs->itable_blocks_per_group + 2;
        } else {
            // Clusters of this group's range that hold any group's bitmaps or table.
            u64 start = e4_group_first_block(fs, g);
            u64 end = start + fs->blocks_per_group;
            bool marked = false;
            // Sets the bit of the cluster that holds block b and ignores blocks outside this
            // group. Several blocks in one cluster set the same bit, so the cluster counts once.
            // With cluster_bits = 4, block start + 35 falls in cluster 2, which is bit 2 of byte
            // 0.
            auto mark = [&](u64 b) {
                if (b >= start && b < end) {
                    u32 c = u32((b - start) >> fs->cluster_bits);
                    if (c < fs->clusters_per_group) {
                        scratch[c >> 3] |= u8(1u << (c & 7));
                        marked = true;
                    }
                }
            };
            // All groups are searched for each group, because flexible groups may put one group's
            // bitmaps and table in another's range. The cost grows with the square of the group
            // count.
            for (u32 o = 0; o < fs->groups; ++o) {
                e4_disk_group_desc* od = e4_group_desc_get(fs, o, nullptr);
                if (!od)
                    continue;
                mark(e4_gd_block_bitmap(fs, od));
                mark(e4_gd_inode_bitmap(fs, od));
                u64 t = e4_gd_inode_table(fs, od);
                if (t >= start && t + fs->itable_blocks_per_group <= end)
                    for (u32 i = 0; i < fs->itable_blocks_per_group; ++i)
                        mark(t + i);
            }
            if (e4_group_has_superblock(fs, g)) {
                mark(start);
                for (u32 i = 0; i < e4_group_desc_block_count(fs, g); ++i)
                    mark(start + 1 + i);
            }
            if (marked) {
                u32 bytes = fs->clusters_per_group / 8;
                // The used clusters are the group's total less the clear bits. The bitmap is then
                // zeroed, or the next group would count these bits again.
                overhead += fs->clusters_per_group - e4_bitmap_zero_count(scratch, bytes);
                memset(scratch, 0, 4096);
            }
        }
        // On a large volume the nested loops run long, so the processor is offered to others after
        // each group.
        voluntary_resched();
    }
    object_free(scratch);
    fs->overhead = u32(overhead);
    return 0;
}

// Mounts the volume: 0, or a negative error with the record freed and the superblock's pointers
// cleared. data is the option text and may be null. silent holds back the messages that say no
// such filesystem was found, but not those about a damaged one.
int e4_fill_superblock(superblock_record* sb, void* data, int silent) {
    const char* options = static_cast<const char*>(data);
    // The zeroing is relied on later: e4_fs_info_free takes null pointers to mean that a step was
    // not reached.
    auto* fs = static_cast<e4_fs_info*>(sized_alloc(sizeof(e4_fs_info), alloc_kernel | alloc_zero));
    if (!fs)
        return -enomem;
    fs->group_locks =
        static_cast<e4_group_lock_slot*>(sized_alloc(sizeof(e4_group_lock_slot) * e4_group_lock_count, alloc_kernel | alloc_zero));
    // The core part has not been initialised yet, so the record is freed directly rather than
    // through e4_fs_info_free.
    if (!fs->group_locks) {
        object_free(fs);
        return -enomem;
    }
    block_device_record* dev = sb->block_device;
    e4_fs_core_init(fs, sb);
    fs->ops = &volume_core_ops;
    fs->device = dev;
    fs->inode_readahead_blocks = e4_default_inode_readahead;
    fs->journal_ioprio = e4_default_journal_ioprio;
    list_init(&fs->orphans);
    spinlock_init(&fs->md_lock, "e4_md_lock");
    for (u32 i = 0; i < e4_group_lock_count; ++i)
        spinlock_init(&fs->group_locks[i].lock, "e4_group_lock");
    const char* rest = options;
    fs->sb_location = sb_location_parse(fs, options, &rest);
    // The record is reachable from the superblock from here on (reports go through it).
    sb->private_data = fs;
    // The pointers are cleared before the record is freed, so that nothing can reach it through
    // the superblock afterwards.
    auto fail = [&](int err) {
        sb->private_data = nullptr;
        sb->ops = nullptr;
        sb->export_ops = nullptr;
        e4_fs_info_free(fs);
        return err;
    };

    u32 logical = dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
    // The volume's block size is not known yet, so the first read uses 1 KiB or the device's
    // sector size if that is larger.
    u32 size = logical > 1024 ? logical : 1024;
    if (size > page_size || device_block_size_set(dev, size) != 0) {
        e4v_log(fs, KERN_ERR, "unable to set blocksize");
        return fail(-einval);
    }
    // The location counts in units of 1 KiB. Location 1 is block 1, offset 0 at a size of 1024,
    // and block 0, offset 1024 at a size of 4096.
    u64 at = fs->sb_location * 1024;
    fs->super_buffer = buffer_read_block(dev, at / size, size);
    if (!fs->super_buffer) {
        e4v_log(fs, KERN_ERR, "unable to read superblock");
        return fail(-einval);
    }
    fs->disk = reinterpret_cast<e4_disk_superblock*>(static_cast<u8*>(buffer_address(fs->super_buffer)) + at % size);
    e4_disk_superblock* d = fs->disk;
    if (d->magic != ext_super_magic) {
        if (!silent)
            e4v_log(fs, KERN_ERR, "VFS: Can't find ext4 filesystem");
        return fail(-einval);
    }
    // The lifetime total is carried into the record because each commit writes the record's value
    // back.
    fs->kbytes_written = e4_sb_kbytes_written(d);
    apply_defaults(fs);

    // The options stored in the volume, then the caller's.
    e4_parsed_options parsed{};
    parsed.journal_ioprio = e4_default_journal_ioprio;
    {
        // The stored field may fill its whole width without a terminator, so the copy has one byte
        // more for it.
        char stored[sizeof d->mount_options + 1];
        memcpy(stored, d->mount_options, sizeof d->mount_options);
        stored[sizeof d->mount_options] = 0;
        // A bad option stored in the volume is only a warning, while a bad one from the caller
        // refuses the mount.
        if (stored[0] && !e4_options_parse(stored, fs, &parsed, false))
            e4v_log(fs, KERN_WARNING, "failed to parse options in superblock: %s", stored);
    }
    // Taken between the two parses, so that the defaults include the volume's own options but not
    // the caller's.
    fs->default_mount_opt = fs->mount_options;
    if (!e4_options_parse(rest, fs, &parsed, false))
        return fail(-einval);
    if (parsed.i_version)
        sb->flags |= e4_sb_flag_i_version;
    fs->journal_ioprio = parsed.journal_ioprio;

    if (e4_data_mode(fs) == e4_opt_data_journal) {
        e4v_log(fs, KERN_WARNING, "Warning: mounting with data=journal disables delayed allocation and O_DIRECT support!");
        // Delayed allocation is refused here only when it was asked for explicitly. As a default
        // it is quietly turned off a few lines below.
        if ((fs->e4_mount_opt2 & e4_opt2_explicit_delalloc) && (fs->mount_options & e4_opt_delalloc)) {
            e4v_log(fs, KERN_ERR, "can't mount with both data=journal and delalloc");
            return fail(-einval);
        }
        if (fs->mount_options & e4_opt_dioread_nolock) {
            e4v_log(fs, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
            return fail(-einval);
        }
        fs->mount_options &= ~e4_opt_delalloc;
    }
    if (fs->mount_options & e4_opt_posix_acl)
        sb->flags |= sb_posix_acl;
    else
        sb->flags &= ~sb_posix_acl;
    if (d->rev_level == ext_rev_fixed_inodes && (d->compat_features || d->incompat_features || d->ro_compat_features))
        e4v_log(fs, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");

    // Features: an unknown incompatible one refuses every mount, an unknown read-only-
    // compatible one a writable mount.
    bool read_only = sb->flags & sb_read_only;
    if (u32 bad = d->incompat_features & ~e4_feature_incompat_supported) {
        e4v_log(fs, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)", bad);
        return fail(-einval);
    }
    if (u32 bad = d->ro_compat_features & ~e4_feature_ro_compat_supported; bad && !read_only) {
        e4v_log(fs, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)", bad);
        return fail(-einval);
    }
    if ((d->ro_compat_features & ext_ro_compat_bigalloc) && !(d->incompat_features & ext_incompat_extents) && !read_only) {
        e4v_log(fs, KERN_ERR, "Can't support bigalloc feature without extents feature");
        return fail(-einval);
    }

    // The block size: the log is checked before it is shifted (a large one would wrap), and
    // blocks larger than a page cannot be cached here.
    if (d->log_block_size > max_log_block_size) {
        e4v_log(fs, KERN_ERR, "Invalid log block size: %u", d->log_block_size);
        return fail(-einval);
    }
    // A log of 2 gives 4096 bytes; the largest accepted above, 6, gives 65536.
    u32 block_size = 1024u << d->log_block_size;
    if (block_size > page_size) {
        e4v_log(fs, KERN_ERR, "Unsupported filesystem blocksize %u (larger than the page)", block_size);
        return fail(-einval);
    }
    if (block_size != size) {
        // The buffer belongs to the old block size, so it is released before the device changes.
        // The pointers are cleared because a failure here would otherwise release the buffer
        // again, and a commit would use it.
        buffer_release(fs->super_buffer);
        fs->super_buffer = nullptr;
        fs->disk = d = nullptr;
        if (device_block_size_set(dev, block_size) != 0) {
            e4v_log(fs, KERN_ERR, "bad block size %u", block_size);
            return fail(-einval);
        }
        size = block_size;
        fs->super_buffer = buffer_read_block(dev, at / size, size);
        if (!fs->super_buffer) {
            e4v_log(fs, KERN_ERR, "Can't read superblock on 2nd try");
            return fail(-einval);
        }
        fs->disk = d = reinterpret_cast<e4_disk_superblock*>(static_cast<u8*>(buffer_address(fs->super_buffer)) + at % size);
        // The second read must still show the same volume: for 4096-byte blocks the trailing-zero
        // count is 12, so the stored log has to be 2.
        if (d->magic != ext_super_magic || d->log_block_size != u32(__builtin_ctz(block_size) - 10)) {
            e4v_log(fs, KERN_ERR, "Magic mismatch, very weird!");
            return fail(-einval);
        }
    }
    fs->block_size = block_size;
    fs->block_bits = u32(__builtin_ctz(block_size));
    bool huge = d->ro_compat_features & ext_ro_compat_huge_file;
    sb->max_file_size = max_size_extents(fs->block_bits, huge);
    fs->max_indirect_file_size = max_size_indirect(fs->block_bits, huge);

    if (d->rev_level == ext_rev_fixed_inodes) {
        fs->inode_size = ext_rev0_inode_size;
        fs->first_inode = ext_rev0_first_inode;
    } else {
        fs->inode_size = d->inode_size;
        fs->first_inode = d->first_inode;
        // A power of two shares no bit with the number below it: 256 & 255 is 0, while 384 & 383
        // is 256 and is refused. The upper bound ensures that a block holds at least one inode.
        if (fs->inode_size < ext_inode_base_size || (fs->inode_size & (fs->inode_size - 1)) ||
            fs->inode_size > block_size) {
            e4v_log(fs, KERN_ERR, "unsupported inode size: %u", fs->inode_size);
            return fail(-einval);
        }
        if (fs->first_inode < ext_rev0_first_inode || fs->first_inode > d->inodes_count) {
            e4v_log(fs, KERN_ERR, "invalid first inode %u", fs->first_inode);
            return fail(-einval);
        }
        // Larger inodes have room for the finer part of their timestamps, so times are kept to one
        // nanosecond.
        if (fs->inode_size > ext_inode_base_size)
            sb->time_granularity = 1;
    }
    if (d->incompat_features & ext_incompat_64bit) {
        fs->desc_size = d->desc_size;
        if (fs->desc_size < ext_desc_size_64bit_min || fs->desc_size > ext_desc_size_max ||
            (fs->desc_size & (fs->desc_size - 1))) {
            e4v_log(fs, KERN_ERR, "unsupported descriptor size %u", fs->desc_size);
            return fail(-einval);
        }
    } else {
        fs->desc_size = ext_desc_size;
    }
    fs->blocks_per_group = d->blocks_per_group;
    fs->inodes_per_group = d->inodes_per_group;
    fs->inodes_per_block = block_size / fs->inode_size;
    // A zero inodes_per_block would make the division on the table size fail, so this test has to
    // stay ahead of it.
    if (fs->inodes_per_block == 0 || fs->inodes_per_group == 0) {
        if (!silent)
            e4v_log(fs, KERN_ERR, "VFS: Can't find ext4 filesystem");
        return fail(-einval);
    }
    // Rounded up: 8192 inodes at 16 per block take 512 blocks, and 8193 would take 513.
    fs->itable_blocks_per_group = (fs->inodes_per_group + fs->inodes_per_block - 1) / fs->inodes_per_block;
    fs->descs_per_block = block_size / fs->desc_size;
    fs->mount_state = d->state;
    fs->addr_per_block_bits = fs->block_bits - 2;
    // Block size and descriptor size are both powers of two, so this is the exact logarithm.
    fs->descs_per_block_bits = u32(__builtin_ctz(fs->descs_per_block));
    for (int i = 0; i < 4; ++i)
        fs->hash_seed[i] = d->hash_seed[i];
    fs->default_hash_version = d->default_hash_version;
    // If neither hash flag is set, the signed one is recorded in the cached superblock. Once a
    // commit writes it, later mounts make the same choice and hash names alike.
    if (d->flags & ext_flags_unsigned_hash)
        fs->unsigned_hash = 3;
    else if (!(d->flags & ext_flags_signed_hash))
        d->flags |= ext_flags_signed_hash;
    e4_dir_volume_init(fs);

    // Clusters.
    if (d->ro_compat_features & ext_ro_compat_bigalloc) {
        if (d->log_cluster_size > max_log_block_size + 16 || d->log_cluster_size < d->log_block_size) {
            e4v_log(fs, KERN_ERR, "cluster size (%u) smaller than block size (%u)", d->log_cluster_size, d->log_block_size);
            return fail(-einval);
        }
        // A cluster log of 6 with a block log of 2 gives 4, or 16 blocks per cluster. The order
        // tested above keeps this from going below zero.
        fs->cluster_bits = d->log_cluster_size - d->log_block_size;
        fs->clusters_per_group = d->clusters_per_group;
        // Each group's bitmap is one block, which limits the group to eight clusters per byte:
        // 32768 for 4 KiB blocks.
        if (fs->clusters_per_group == 0 || fs->clusters_per_group > block_size * 8) {
            e4v_log(fs, KERN_ERR, "#clusters per group too big: %u", fs->clusters_per_group);
            return fail(-einval);
        }
        // The comparison is made in 64 bits so that a large shift cannot wrap and match by
        // accident. With 32768 clusters of 16 blocks, a group must have 524288 blocks.
        if (u64(fs->blocks_per_group) != u64(fs->clusters_per_group) << fs->cluster_bits) {
            e4v_log(fs, KERN_ERR, "blocks per group (%u) and clusters per group (%u) inconsistent", fs->blocks_per_group,
                    fs->clusters_per_group);
            return fail(-einval);
        }
    } else {
        if (d->log_cluster_size != d->log_block_size)
            e4v_log(fs, KERN_WARNING, "fragment/cluster size (%u) != block size (%u)", d->log_cluster_size,
                    d->log_block_size);
        if (fs->blocks_per_group > block_size * 8) {
            e4v_log(fs, KERN_ERR, "#blocks per group too big: %u", fs->blocks_per_group);
            return fail(-einval);
        }
        fs->clusters_per_group = fs->blocks_per_group;
        fs->cluster_bits = 0;
    }
    fs->cluster_ratio = 1u << fs->cluster_bits;
    if (fs->inodes_per_group > block_size * 8) {
        e4v_log(fs, KERN_ERR, "#inodes per group too big: %u", fs->inodes_per_group);
        return fail(-einval);
    }
    u64 blocks = e4_blocks_count(fs);
    if (int err = block_count_addressable_check(fs->block_bits, blocks)) {
        e4v_log(fs, KERN_ERR, "filesystem too large to mount safely on this system");
        return fail(err == -efbig ? -efbig : -einval);
    }
    // The group count and the block-file limit below both divide by this value.
    if (fs->blocks_per_group == 0) {
        if (!silent)
            e4v_log(fs, KERN_ERR, "VFS: Can't find ext4 filesystem");
        return fail(-einval);
    }
    // A device that reports no size skips the comparison instead of failing every volume.
    u64 device_blocks = u64(inode_size_read(dev->inode)) >> fs->block_bits;
    if (device_blocks && blocks > device_blocks) {
        e4v_log(fs, KERN_ERR, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(device_blocks));
        return fail(-einval);
    }
    // Keeps the subtraction in the group count from wrapping.
    if (d->first_data_block >= blocks) {
        e4v_log(fs, KERN_ERR, "bad geometry: first data block %u is beyond end of filesystem (%llu)", d->first_data_block,
                static_cast<unsigned long long>(blocks));
        return fail(-einval);
    }
    if (d->inodes_count == 0) {
        e4v_log(fs, KERN_ERR, "bad geometry: no inodes");
        return fail(-einval);
    }
    // Rounded up, so a short last group counts: 100000 blocks from block 0 at 32768 per group give
    // 4 groups.
    u64 groups = (blocks - d->first_data_block + fs->blocks_per_group - 1) / fs->blocks_per_group;
    // The margin of descs_per_block keeps the rounding in the descriptor block count within 32
    // bits.
    if (groups > 0xFFFFFFFFull - fs->descs_per_block) {
        e4v_log(fs, KERN_WARNING, "groups count too large: %llu", static_cast<unsigned long long>(groups));
        return fail(-einval);
    }
    // The inode count and the groups must agree, or inode numbers would name slots past the
    // tables.
    if (u64(fs->inodes_per_group) * groups != d->inodes_count) {
        e4v_log(fs, KERN_ERR, "inodes count not valid: %u vs %llu", d->inodes_count,
                static_cast<unsigned long long>(u64(fs->inodes_per_group) * groups));
        return fail(-einval);
    }
    fs->groups = u32(groups);
    fs->blockfile_groups = fs->groups;
    // Block-mapped files store 32-bit block numbers, so only groups below that reach can serve
    // them: 131071 groups at 32768 blocks each.
    u32 max_bf = 0xFFFFFFFFu / fs->blocks_per_group;
    if (fs->blockfile_groups > max_bf)
        fs->blockfile_groups = max_bf;
    // Rounded up: 300 groups with 128 descriptors per block need 3 blocks.
    fs->desc_blocks = (fs->groups + fs->descs_per_block - 1) / fs->descs_per_block;
    if ((d->incompat_features & ext_incompat_meta_bg) && d->first_meta_group > fs->desc_blocks) {
        e4v_log(fs, KERN_ERR, "first meta block group too large: %u (group descriptor block count %u)",
                d->first_meta_group, fs->desc_blocks);
        return fail(-einval);
    }
    // Room for the reserved descriptor blocks an online resize may take.
    fs->desc_capacity = fs->desc_blocks;
    if ((d->compat_features & ext_compat_resize_inode) && !(d->incompat_features & ext_incompat_meta_bg))
        fs->desc_capacity += d->reserved_desc_blocks;
    fs->desc_buffers = static_cast<block_buffer**>(e4_big_zalloc(sizeof(block_buffer*) * fs->desc_capacity, alloc_kernel));
    fs->desc_data = static_cast<u8**>(e4_big_zalloc(sizeof(u8*) * fs->desc_capacity, alloc_kernel));
    fs->group_info = static_cast<e4_group_info**>(e4_big_zalloc(sizeof(e4_group_info*) * fs->desc_capacity, alloc_kernel));
    if (!fs->desc_buffers || !fs->desc_data || !fs->group_info) {
        e4v_log(fs, KERN_ERR, "not enough memory");
        return fail(-enomem);
    }
    for (u32 i = 0; i < fs->desc_blocks; ++i)
        if (e4_group_info_chunk_add(fs, i)) {
            e4v_log(fs, KERN_ERR, "not enough memory");
            return fail(-enomem);
        }

    // The superblock's own block number, in the final block size, is what the descriptor locations
    // are worked out from.
    u64 sb_block = at / size;
    for (u32 i = 0; i < fs->desc_blocks; ++i) {
        u64 where = e4_desc_block_location(fs, sb_block, i);
        // Tested before the read, since the location comes from values on the disk.
        if (where >= blocks) {
            e4v_log(fs, KERN_ERR, "group descriptor block %u lies past the end", i);
            return fail(-einval);
        }
        fs->desc_buffers[i] = buffer_read_block(dev, where, block_size);
        if (!fs->desc_buffers[i]) {
            e4v_log(fs, KERN_ERR, "can't read group descriptor %u", i);
            return fail(-einval);
        }
        fs->desc_data[i] = static_cast<u8*>(buffer_address(fs->desc_buffers[i]));
    }
    // Needs all descriptor blocks in place, because it looks up every group's descriptor. It must
    // also come before the counters, which add up the figures checked here.
    if (!descriptors_check(fs, read_only)) {
        e4v_log(fs, KERN_ERR, "group descriptors corrupted!");
        return fail(-einval);
    }

    // Flexible groups and their counts.
    fs->log_groups_per_flex = 0;
    // Outside 1 to 31 the log is ignored and flexible grouping stays off in the record; the range
    // also keeps the shift within 32 bits.
    if ((d->incompat_features & ext_incompat_flex_bg) && d->log_groups_per_flex >= 1 && d->log_groups_per_flex <= 31) {
        fs->log_groups_per_flex = d->log_groups_per_flex;
        u32 per = e4_flex_size(fs);
        // Counts the flexible groups of the present volume plus those that the reserved descriptor
        // blocks could add. With 100 groups, 16 per flexible group, 255 reserved blocks and 128
        // descriptors per block, this is (115 + 256 * 128) / 16 = 2055.
        u64 n = (u64(fs->groups) + per - 1 + (u64(d->reserved_desc_blocks + 1) << fs->descs_per_block_bits)) / per;
        fs->flex_groups_count = u32(n);
        fs->flex_groups = static_cast<e4_flex_group_counts*>(e4_big_zalloc(u32(n * sizeof(e4_flex_group_counts)), alloc_kernel));
        if (!fs->flex_groups) {
            e4v_log(fs, KERN_ERR, "not enough memory for %llu flex groups", static_cast<unsigned long long>(n));
            return fail(-enomem);
        }
        // Each group's counts are added to its flexible group, which starts at zero because the
        // array was zeroed.
        for (u32 g = 0; g < fs->groups; ++g) {
            e4_disk_group_desc* gd = e4_group_desc_get(fs, g, nullptr);
            e4_flex_group_counts* f = &fs->flex_groups[e4_flex_group(fs, g)];
            f->free_inodes += e4_gd_free_inodes(fs, gd);
            f->free_clusters += e4_gd_free_clusters(fs, gd);
            f->used_dirs += e4_gd_used_dirs(fs, gd);
        }
    }

    random_bytes_fill(&fs->next_generation, sizeof fs->next_generation);
    spinlock_init(&fs->generation_lock, "e4_generation_lock");
    if (batched_counter_init(&fs->free_clusters, s64(e4_free_clusters_total(fs))) ||
        batched_counter_init(&fs->free_inodes, e4_free_inodes_total(fs)) ||
        batched_counter_init(&fs->dirs, e4_dirs_total(fs)) || batched_counter_init(&fs->dirty_clusters, 0)) {
        e4v_log(fs, KERN_ERR, "insufficient memory");
        return fail(-enomem);
    }
    fs->counters_ready = true;

    u32 bpg = fs->blocks_per_group;
    // The first usable value wins: the mount option, then the stripe width, then the stride. A
    // value of zero or above the group size is passed over. A stripe of one block brings no
    // alignment, so it becomes 0.
    fs->stripe = fs->stripe && fs->stripe <= bpg ? fs->stripe
                 : d->raid_stripe_width && d->raid_stripe_width <= bpg ? d->raid_stripe_width
                 : d->raid_stride && d->raid_stride <= bpg ? d->raid_stride : 0;
    if (fs->stripe == 1)
        fs->stripe = 0;
    fs->bump_limit = e4_default_bump_limit;

    bool with_journal = (d->compat_features & ext_compat_journal) && !(fs->mount_options & e4_opt_noload);
    sb->ops = with_journal ? &e4_superblock_ops : &e4_superblock_ops_nojournal;
    sb->magic = ext_super_magic;
    sb->export_ops = &e4_export_ops;
    sb->block_size = block_size;
    sb->block_bits = u8(fs->block_bits);
    sb->max_links = 65000;
    sb->xattr_handlers = e4_xattr_table.handlers;
    memcpy(sb->identifier, d->volume_id, 16);
    mutex_init_named(&fs->orphan_mutex, "e4_orphan_mutex", nullptr);
    fs->resize_flags = 0;
    // Noted before the journal is loaded, since a replay can rewrite the superblock. The value
    // later steers the allocator's setup and the closing of recovery.
    fs->recovery_needed = d->last_orphan || (d->incompat_features & ext_incompat_recover);

    // The journal.
    if (fs->mount_options & e4_opt_noload) {
        // Skipping the journal is accepted on a volume that needs recovery only when the mount is
        // read-only.
        if (!read_only && (d->incompat_features & ext_incompat_recover)) {
            e4v_log(fs, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
            return fail(-einval);
        }
    } else if (d->compat_features & ext_compat_journal) {
        if (journal_load(fs, parsed.journal_devnum))
            return fail(-einval);
    } else {
        if (d->incompat_features & ext_incompat_recover) {
            e4v_log(fs, KERN_ERR, "needs recovery but has no journal");
            return fail(-einval);
        }
    }
    if (fs->journal) {
        // Block numbers beyond 32 bits do not fit the log's ordinary tags, so the mount fails if
        // the log cannot take the wider ones.
        if (blocks > 0xFFFFFFFFull && !journal2_set_features(fs->journal, 0, 0, journal2_incompat_64bit)) {
            e4v_log(fs, KERN_ERR, "Failed to set 64-bit journal feature");
            return fail(-einval);
        }
        // Asynchronous commit brings the checksum with it. The other branches clear what was not
        // asked for, because the log may still carry these features from an earlier mount.
        if (fs->mount_options & e4_opt_journal_async_commit) {
            journal2_set_features(fs->journal, journal2_compat_checksum, 0, journal2_incompat_async_commit);
        } else if (fs->mount_options & e4_opt_journal_checksum) {
            journal2_set_features(fs->journal, journal2_compat_checksum, 0, 0);
            journal2_clear_features(fs->journal, 0, 0, journal2_incompat_async_commit);
        } else {
            journal2_clear_features(fs->journal, journal2_compat_checksum, 0, journal2_incompat_async_commit);
        }
        u32 mode = e4_data_mode(fs);
        // Revocation is set in the log once first used: what matters is that the log can hold it.
        bool can_revoke = journal1_features_available(fs->journal, 0, 0, journal2_incompat_revoke);
        if (mode == 0) {
            // A mode the mount chose itself is a default: the option display leaves it out.
            u32 chosen = can_revoke ? e4_opt_data_ordered : e4_opt_data_journal;
            fs->mount_options |= chosen;
            fs->default_mount_opt = (fs->default_mount_opt & ~e4_opt_data_mask) | chosen;
        } else if ((mode == e4_opt_data_ordered || mode == e4_opt_data_writeback) && !can_revoke) {
            e4v_log(fs, KERN_ERR, "Journal does not support requested data journaling mode");
            return fail(-einval);
        }
        journal2_commit_callback_set(fs->journal, e4_commit_callback);
        // The replay may have changed descriptors: the counters start from them now.
        batched_counter_set(&fs->free_clusters, s64(e4_free_clusters_total(fs)));
        batched_counter_set(&fs->free_inodes, e4_free_inodes_total(fs));
        batched_counter_set(&fs->dirs, e4_dirs_total(fs));
        batched_counter_set(&fs->dirty_clusters, 0);
    } else {
        // The data modes describe how the journal is used, so they are dropped without one.
        // Orphans are then the only recovery work left.
        fs->mount_options &= ~e4_opt_data_mask;
        fs->recovery_needed = d->last_orphan != 0;
    }

    // A stored figure saves the walk over all groups; zero means that none is stored.
    if (d->overhead_clusters)
        fs->overhead = d->overhead_clusters;
    else if (int err = e4_overhead_count(sb))
        return fail(err);

    // Read after the replay, so that the root reflects what the journal has brought home.
    inode_record* root = e4_inode_get(sb, ext_root_inode);
    if (is_err(root)) {
        e4v_log(fs, KERN_ERR, "get root inode failed");
        return fail(int(ptr_err(root)));
    }
    if (!mode_is_dir(root->mode) || !root->blocks || !inode_size_read(root)) {
        inode_put(root);
        e4v_log(fs, KERN_ERR, "corrupt root inode, run e2fsck");
        return fail(-einval);
    }
    sb->root = direntry_make_root(root);
    if (!sb->root) {
        e4v_log(fs, KERN_ERR, "no entry for the root directory");
        return fail(-enomem);
    }
    // The root entry is dropped before fail runs, because letting go of its inode may still need
    // the operations and the record that fail takes away.
    auto fail_root = [&](int err) {
        direntry_put(sb->root);
        sb->root = nullptr;
        return fail(err);
    };
    if (e4_mount_checks(sb, read_only))
        sb->flags |= sb_read_only;
    // Read again because the checks may just have forced the mount to be read-only, and the steps
    // below depend on it.
    read_only = sb->flags & sb_read_only;

    fs->want_extra_isize = 0;
    if (fs->inode_size > ext_inode_base_size) {
        fs->want_extra_isize = ext_inode_extra_known;
        if (d->ro_compat_features & ext_ro_compat_extra_isize) {
            if (fs->want_extra_isize < d->want_extra_inode_size)
                fs->want_extra_isize = d->want_extra_inode_size;
            if (fs->want_extra_isize < d->min_extra_inode_size)
                fs->want_extra_isize = d->min_extra_inode_size;
        }
        // The extra fields must fit behind the base part of the inode. With a base of 128 bytes
        // and inodes of 256, a wish for 200 gives 328 and falls back to the size known here.
        if (ext_inode_base_size + fs->want_extra_isize > fs->inode_size) {
            fs->want_extra_isize = ext_inode_extra_known;
            e4v_log(fs, KERN_INFO, "required extra inode space not available");
        }
    }

    if (int err = e4_zone_setup(sb)) {
        e4v_log(fs, KERN_ERR, "failed to initialize system zone (%d)", err);
        return fail_root(err);
    }
    // A second host keeps off the volume while this one writes it.
    if ((d->incompat_features & ext_incompat_mmp) && !read_only &&
        e4_mmp_protect(sb, u64(d->mmp_block_lo) | u64(d->mmp_block_hi) << 32)) {
        e4_zone_release(sb);
        return fail_root(-einval);
    }
    if (int err = e4_allocator_setup(sb, fs->recovery_needed)) {
        e4v_log(fs, KERN_ERR, "failed to initialize the allocator (%d)", err);
        // The services are undone before the root and the record go, since they take their state
        // from the superblock. The stop is also called on volumes where the protection was not
        // started.
        e4_mmp_stop(sb);
        e4_zone_release(sb);
        return fail_root(err);
    }
    if (e4_lazyinit_register(sb, fs->first_unzeroed_group)) {
        e4_mmp_stop(sb);
        e4_allocator_release(sb);
        e4_zone_release(sb);
        return fail_root(-enomem);
    }

    // The flag is up only while orphans are processed, so that other code can tell this cleanup
    // from normal use.
    fs->mount_state |= e4_state_orphan_fs;
    e4_orphans_recover(fs);
    fs->mount_state &= u16(~e4_state_orphan_fs);
    if (fs->recovery_needed) {
        e4v_log(fs, KERN_INFO, "recovery complete");
        e4_recovery_done(sb);
    }
    // The volume works without its information files: a failure to publish them is reported.
    if (int err = e4_volume_files_publish(sb))
        e4v_log(fs, KERN_ERR, "could not publish the volume's information files (%d)", err);
    char shown[160];
    e4_options_format(fs, shown, sizeof shown, 0);
    // The first character of the formatted text is a separator and is skipped; an empty text is
    // printed as it is.
    e4v_log(fs, KERN_INFO, "mounted filesystem with %s data mode. Opts: %s", data_mode_text(fs), shown[0] ? shown + 1 : "");
    // The timer is started only when the superblock already holds recorded errors.
    if (d->error_count)
        timer_modify(&fs->error_timer, u32(tick_count_read()) + 30000);
    return 0;
}

// The block-device helper finds the device and the superblock, then calls e4_fill_superblock to
// fill it.
direntry* e4_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data) {
    return sb_mount_block_device(type, flags, device_name, data, e4_fill_superblock);
}

fs_type_record e4_fs_type = {
    .name = "ext4",
    .flags = fstype_needs_device,
    .mount = e4_fs_mount,
    .kill_sb = sb_kill_block_device,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(e4_fs_type.superblocks),
};

}  // namespace kern
