// The in-memory file system's instances: mount, options, limits, statistics, remount, and its
// inodes with their slots.
#include "extfs/shared/memfs_acl.h"
#include "vfs/writeback/backing_device.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/credentials.h"
#include "memory/space/commit.h"
#include "memory/ramstore/ramstore.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// When nonzero, stands in for the machine's page count in the default limits and in percentage
// sizes, and makes high memory count as none.
u32 ramstore_ram_pages_override = 0;

namespace {

u32 ram_pages() { return ramstore_ram_pages_override ? ramstore_ram_pages_override : ram_pages_total; }
u32 high_pages() { return ramstore_ram_pages_override ? 0 : memory_node.zones[zone_highmem].present_pages; }
u32 default_max_pages() { return ram_pages() / 2; }
// The smaller of half of RAM and the pages outside high memory: with 1000 pages of which 700 are
// high, half is 500 and low is 300, so the default is 300 inodes.
u32 default_max_inodes() {
    u32 half = ram_pages() / 2, low = ram_pages() - high_pages();
    return half < low ? half : low;
}

// Frees the whole ramstore_inode, in which the generic inode is embedded; the callback head lies
// inside that same memory, so nothing may touch it afterwards.
void rcu_free_inode(rcu_callback_head* head) {
    inode_record* inode = container_of(head, inode_record, rcu);
    object_free(ramstore_of(inode));
}

}  // namespace

list_node ramstore_swap_list = KERN_LIST_HEAD_INIT(ramstore_swap_list);

// Options: name=value pairs split at commas, but a comma followed by a digit belongs to the
// value before it (a list of numbers).
int ramstore_option_parse(char* text, ramstore_instance* in, bool remount) {
    // The text is cut up in place, so the caller's buffer must be writable and is changed even
    // when parsing fails.
    char* p = text;
    while (p && *p) {
        char* opt = p;
        char* next = p;
        // In "a=1,2,b=3" the comma before 2 is stepped over and the one before b ends the option,
        // leaving "a=1,2".
        for (;;) {
            next = strchr(next, ',');
            if (!next || !(next[1] >= '0' && next[1] <= '9'))
                break;
            ++next;
        }
        if (next)
            *next++ = '\0';
        p = next;
        if (!*opt)
            continue;
        char* value = strchr(opt, '=');
        if (!value) {
            log_printf(KERN_ERR "ramstore: no value for mount option '%s'\n", opt);
            return 1;
        }
        *value++ = '\0';
        const char* rest = nullptr;
        u64 n = 0;
        bool bad = false;
        // With 1000 RAM pages, "50%" becomes 50 x 4096 x 1000 / 100 = 2048000 bytes, which is 500
        // pages. Anything left after the number, its suffix or the percent sign makes the value
        // bad.
        if (!strcmp(opt, "size")) {
            bad = parse_size_suffix(value, &n, &rest) != 0;
            if (!bad && *rest == '%') {
                // value x 4096 x RAM pages / 100, refused when the product leaves 64 bits.
                u64 product;
                bad = __builtin_mul_overflow(n, u64(page_size) * ram_pages(), &product);
                n = product / 100;
                ++rest;
            }
            // Rounded up to pages without n + 4095, which could wrap.
            u64 pages = n / page_size + (n % page_size != 0);
            bad = bad || *rest || pages > 0xffffffffull;
            if (!bad)
                in->max_pages = u32(pages);
        } else if (!strcmp(opt, "pages") || !strcmp(opt, "inodes")) {
            // Zero is accepted and means no limit, which is how the code that reads max_pages and
            // max_inodes treats it.
            bad = parse_size_suffix(value, &n, &rest) != 0 || *rest || n > 0xffffffffull;
            if (!bad)
                (opt[0] == 'p' ? in->max_pages : in->max_inodes) = u32(n);
        } else if (!strcmp(opt, "mode")) {
            u32 m;
            bad = parse_uint32(value, 8, &m) != 0;
            // On remount, mode, uid and gid are still checked for syntax but their values are
            // ignored; they describe the root directory as it was made at mount time.
            if (!bad && !remount)
                in->mode = u16(m & 07777);
        } else if (!strcmp(opt, "uid") || !strcmp(opt, "gid")) {
            u32 id;
            bad = parse_uint32(value, 0, &id) != 0;
            if (!bad && !remount)
                (opt[0] == 'u' ? in->owner : in->group) = id;
        } else if (!strcmp(opt, "policy")) {
            bad = true;  // no memory policies in this system
        } else {
            log_printf(KERN_ERR "ramstore: bad mount option %s\n", opt);
            return 1;
        }
        // Options ahead of the bad one have already been stored in the instance. Both callers
        // allow for that: remount parses into a copy, and the first mount throws the instance
        // away.
        if (bad) {
            log_printf(KERN_ERR "ramstore: bad value '%s' for mount option '%s'\n", value, opt);
            return 1;
        }
    }
    return 0;
}

// Parses into a copy, so a refused remount leaves the live limits as they were. Of the copy, the
// two limits alone are carried back.
int ramstore_remount(superblock_record* sb, u32*, char* options) {
    ramstore_instance* in = ramstore_instance_of(sb);
    ramstore_instance next = *in;
    if (options && ramstore_option_parse(options, &next, true))
        return -einval;
    // Slot reservation and release take the same lock, so the count in use cannot move between the
    // checks and the new free count.
    spinlock_guard g(&in->stat_lock);
    u32 in_use = in->max_inodes - in->free_inodes;
    if (batched_counter_compare(&in->used_pages, s64(next.max_pages), batched_counter_batch) > 0 && next.max_pages)
        return -einval;
    if (next.max_inodes && next.max_inodes < in_use)
        return -einval;
    // An unlimited instance cannot be given a limit later: inode slots are not counted while
    // max_inodes is 0, so there would be no number in use to start from.
    if ((!in->max_pages && next.max_pages) || (!in->max_inodes && next.max_inodes))
        return -einval;
    in->max_pages = next.max_pages;
    in->max_inodes = next.max_inodes;
    // Keeps the inodes in use constant: with 2048 slots and 2000 free, 48 are in use, and a new
    // limit of 1024 leaves 976 free.
    in->free_inodes = next.max_inodes - in_use;
    return 0;
}

// Prints what differs from the defaults, in a form the option parser takes back. Sizes are in KiB,
// so 1000 pages show as size=4000k.
int ramstore_show_options(text_iterator* it, direntry* root) {
    ramstore_instance* in = ramstore_instance_of(root->sb);
    if (in->max_pages != default_max_pages())
        text_printf(it, ",size=%uk", in->max_pages * (page_size / 1024));
    if (in->max_inodes != default_max_inodes())
        text_printf(it, ",inodes=%u", in->max_inodes);
    if (in->mode != ramstore_default_mode)
        text_printf(it, ",mode=%03o", in->mode);
    if (in->owner)
        text_printf(it, ",uid=%u", in->owner);
    if (in->group)
        text_printf(it, ",gid=%u", in->group);
    return 0;
}

int ramstore_statfs(direntry* entry, void* out) {
    ramstore_instance* in = ramstore_instance_of(entry->sb);
    auto* st = static_cast<fs_stats_record*>(out);
    st->type = ramstore_magic;
    st->block_size = s32(page_size);
    st->name_length = ramstore_name_max;
    // Without a limit there is no total to report, so the block fields are left as the caller set
    // them; the file counts below follow the same rule.
    if (in->max_pages) {
        s64 used = batched_counter_sum(&in->used_pages);
        st->blocks = in->max_pages;
        st->free_blocks = st->available_blocks = used < s64(in->max_pages) ? u64(in->max_pages - used) : 0;
    }
    if (in->max_inodes) {
        st->files = in->max_inodes;
        st->free_files = in->free_inodes;
    }
    return 0;
}

void ramstore_inode_init_once(void* object) {
    auto* ri = static_cast<ramstore_inode*>(object);
    inode_init_once_fields(&ri->vfs_inode);
}

// Returns the generic inode inside a zeroed ramstore_inode. The one-time field setup runs on every
// allocation, because the memory comes from the general allocator and not from a cache of prepared
// objects.
inode_record* ramstore_inode_alloc(superblock_record*) {
    auto* ri = static_cast<ramstore_inode*>(sized_alloc(sizeof(ramstore_inode), alloc_kernel | alloc_zero));
    if (!ri)
        return nullptr;
    ramstore_inode_init_once(ri);
    return &ri->vfs_inode;
}

// The memory is released after a grace period, since lookups under RCU may still be reading the
// inode.
void ramstore_inode_destroy(inode_record* inode) {
    rcu_defer_call(&inode->rcu, rcu_free_inode);
}

// Serves both as put_super and as the cleanup of a failed mount. Clearing private_data makes a
// second call do nothing.
void ramstore_info_free(superblock_record* sb) {
    ramstore_instance* in = ramstore_instance_of(sb);
    if (!in)
        return;
    batched_counter_destroy(&in->used_pages);
    object_free(in);
    sb->private_data = nullptr;
}

// Takes one inode slot, or returns -enospc when none is left. An unlimited instance succeeds
// without counting; each counted slot must go back once through ramstore_inode_slot_free.
int ramstore_inode_slot_reserve(superblock_record* sb) {
    ramstore_instance* in = ramstore_instance_of(sb);
    if (!in->max_inodes)
        return 0;
    spinlock_guard g(&in->stat_lock);
    if (!in->free_inodes)
        return -enospc;
    in->free_inodes--;
    return 0;
}

void ramstore_inode_slot_free(superblock_record* sb) {
    ramstore_instance* in = ramstore_instance_of(sb);
    if (!in->max_inodes)
        return;
    spinlock_guard g(&in->stat_lock);
    in->free_inodes++;
}

// Reserves the slot before allocating, and gives it back if the allocation fails. Both failures
// return null, so a caller cannot tell a full instance from lack of memory; ramstore_file_setup
// reports -enospc for either.
inode_record* ramstore_inode_new(superblock_record* sb, inode_record* dir, u16 mode, u32 device, u32 flags) {
    if (ramstore_inode_slot_reserve(sb))
        return nullptr;
    inode_record* inode = inode_new(sb);
    if (!inode) {
        ramstore_inode_slot_free(sb);
        return nullptr;
    }
    inode->number = inode_number_next();
    inode_owner_init(inode, dir, mode);
    inode->blocks = 0;
    inode->data.backing_device = &noop_backing_device;  // never written anywhere
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    inode->generation = u32(wall_time_coarse().seconds);
    ramstore_inode* ri = ramstore_of(inode);
    spinlock_init(&ri->lock, "ramstore_inode");
    // Callers pass whole sets of region flags; the no-reserve bit is the one kept with the inode.
    ri->flags = flags & ramstore_no_reserve;
    ri->allocated = 0;
    ri->not_resident = 0;
    list_init(&ri->swap_link);
    list_init(&ri->xattrs);
    inode->access_list = inode->default_access_list = nullptr;
    switch (mode & inode_mode_type_mask) {
    case inode_mode_regular:
        inode->data.ops = &ramstore_mapping_ops;
        inode->ops = &ramstore_file_inode_ops;
        inode->default_file_ops = &ramstore_file_ops;
        break;
    case inode_mode_directory:
        // A directory has a second link for its own "." entry, so an empty one counts 2.
        inode_link_inc(inode);
        inode->size = ramstore_dir_empty_size;
        inode->ops = &ramstore_dir_inode_ops;
        inode->default_file_ops = &plain_dir_file_ops;
        break;
    case inode_mode_link:
        // This function is not given the link's target, so nothing specific to links is set up
        // here.
        break;
    default:
        inode->ops = &ramstore_special_inode_ops;
        inode_special_init(inode, mode, device);
        break;
    }
    return inode;
}

namespace {

// Inodes are deleted with their last reference instead of staying cached. A named file that nobody
// has open survives because its directory entry is kept referenced.
const superblock_ops ramstore_super_ops = {
    .alloc_inode = ramstore_inode_alloc,
    .destroy_inode = ramstore_inode_destroy,
    .drop_inode = inode_delete_always,
    .evict_inode = ramstore_evict,
    .put_super = ramstore_info_free,
    .statfs = ramstore_statfs,
    .remount_fs = ramstore_remount,
    .show_options = ramstore_show_options,
};

}  // namespace

extern const void* const ramstore_export_ops;

// Sets up the instance first, then the superblock fields, then the root directory, which needs
// both.
int ramstore_fill_super(superblock_record* sb, void* options, int) {
    auto* in = static_cast<ramstore_instance*>(sized_alloc(sizeof(ramstore_instance), alloc_kernel | alloc_zero));
    if (!in)
        return -enomem;
    const credentials* c = current_creds();
    in->mode = ramstore_default_mode;
    in->owner = c->fs_uid;
    in->group = c->fs_gid;
    spinlock_init(&in->stat_lock, "ramstore_stat");
    if (batched_counter_init(&in->used_pages, 0)) {
        object_free(in);
        return -enomem;
    }
    // Must be set before the options are parsed and the root is made: ramstore_info_free and the
    // slot functions find the instance through the superblock.
    sb->private_data = in;
    // The internal instance skips this block, so its limits stay 0 and it is unlimited.
    if (!(sb->flags & sb_no_user_mount)) {
        in->max_pages = default_max_pages();
        in->max_inodes = default_max_inodes();
        if (options && ramstore_option_parse(static_cast<char*>(options), in, false)) {
            ramstore_info_free(sb);
            return -einval;
        }
    }
    sb->export_ops = ramstore_export_ops;
    // Set after the options have settled the limit and before the root inode takes its slot: with
    // inodes=2048, 2047 are free once mounted.
    in->free_inodes = in->max_inodes;
    sb->flags |= sb_posix_acl;
    sb->xattr_handlers = memfs_acl_xattr_handlers;
    sb->max_file_size = ramstore_max_file_size;
    sb->block_size = page_size;
    sb->block_bits = page_shift;
    sb->magic = ramstore_magic;
    sb->ops = &ramstore_super_ops;
    sb->time_granularity = 1;
    inode_record* root = ramstore_inode_new(sb, nullptr, inode_mode_directory | in->mode, 0, ramstore_no_reserve);
    if (root) {
        // The uid and gid options may differ from the mounting task's credentials, so the root
        // gets the instance's values explicitly.
        root->owner = in->owner;
        root->group = in->group;
        sb->root = direntry_make_root(root);
    }
    // Covers a failed root inode and a failed root entry alike, as sb->root is null in both cases.
    if (!sb->root) {
        ramstore_info_free(sb);
        return -enomem;
    }
    return 0;
}

direntry* ramstore_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_without_device(type, flags, data, ramstore_fill_super);
}

// The entries hold extra references that keep files alive without a disk behind them, so
// unmounting needs the kill_sb variant that drops those too.
fs_type_record ramstore_type = {
    .name = "ramstore",
    .flags = 0,
    .mount = ramstore_mount,
    .kill_sb = sb_kill_with_entries,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(ramstore_type.superblocks),
};

}  // namespace kern
