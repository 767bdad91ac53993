// The huge-page file system: files whose pages are huge pages of a pool, kept in the page
// cache by huge index, read with read(2) and mapped with huge entries. Each mount may limit its
// pages through a sub-pool; one internal mount holds the unlinked files behind anonymous huge
// mappings. Directories live in the entry cache as in the in-memory file system.
#include "base/init_calls.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/file_index.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/writeback/backing_device.h"
#include "x86/paging/fixmap.h"

namespace kern {

// Hands a mount's limits to every inode made on it: the fill step turns option text into a
// huge_fs_info on the super-block, and inode creation, eviction and the pool lookups read it back
// from there. Mapping a file reserves its huge pages and may grow its size, while reading copies
// from whatever the page cache already holds. Truncation and eviction share one routine that
// empties the cache and returns reservations. Two units of index are in play: regions count base
// pages, while the page cache and reservations count huge pages, so shifts by the pool order mark
// each crossing. The inode counter is guarded by stat_lock and the sub-pool figures by the
// sub-pool's own lock.
long huge_unmapped_area(open_file* file, uptr address, u32 length, u32 page_offset, u32 flags);

namespace {

constexpr u16 default_mode = 0755;

struct huge_inode {
    inode_record vfs_inode;
};

// The cast holds because vfs_inode is the first member of huge_inode; a field placed before it
// would make this and the free path use a wrong address.
huge_inode* huge_of(inode_record* inode) { return reinterpret_cast<huge_inode*>(inode); }

void rcu_free_inode(rcu_callback_head* head) { object_free(huge_of(container_of(head, inode_record, rcu))); }

inode_record* inode_alloc(superblock_record*) {
    auto* hi = static_cast<huge_inode*>(sized_alloc(sizeof(huge_inode), alloc_kernel | alloc_zero));
    if (!hi) return nullptr;
    inode_init_once_fields(&hi->vfs_inode);
    return &hi->vfs_inode;
}

// Freeing waits for an RCU grace period, so a lookup that still holds the inode pointer under RCU
// does not touch freed memory.
void inode_destroy(inode_record* inode) { rcu_defer_call(&inode->rcu, rcu_free_inode); }

// Takes one inode from the mount's allowance. A max_inodes of 0 means no limit, and then nothing
// is counted here or in inode_slot_give, so the two must keep the same test to stay balanced.
int inode_slot_take(superblock_record* sb) {
    huge_fs_info* info = huge_fs_info_of(sb);
    if (!info->max_inodes) return 0;
    spinlock_guard g(info->stat_lock);
    if (!info->free_inodes) return -enospc;
    info->free_inodes--;
    return 0;
}

void inode_slot_give(superblock_record* sb) {
    huge_fs_info* info = huge_fs_info_of(sb);
    if (!info->max_inodes) return;
    spinlock_guard g(info->stat_lock);
    info->free_inodes++;
}

// Pages at and after huge index `start` leave the page cache (their mappings already gone);
// their promises are released with them.
void pages_truncate(inode_record* inode, u32 start) {
    file_mapping_record* m = &inode->data;
    page_record* batch[16];
    s32 freed = 0;
    u32 next = start;
    for (;;) {
        u32 n = page_cache_find_batch(m, next, 16, batch);
        if (!n) break;
        for (u32 i = 0; i < n; i++) {
            page_record* page = batch[i];
            // The next search begins after the highest index seen, so a page that was skipped
            // below is not found again and the loop moves forward.
            if (page->index + 1 > next) next = page->index + 1;
            page_lock(page);
            // The page was found without its lock, so it may have left this file in the meantime;
            // then it is neither deleted nor counted in `freed`.
            if (page_mapping(page) == m) {
                page_flag_clear(page, pg_dirty);
                page_flag_clear(page, pg_uptodate);
                page_cache_delete(page);
                freed++;
            }
            page_unlock_and_wake(page);
            page_ref_drop(page);
        }
        if (next == 0) break;
    }
    // Called even when no page was cached, because a range can be promised by mmap and never
    // faulted in. `freed` tells how many of the promises past `start` had become real pages.
    huge_unreserve_pages(inode, s32(start), freed);
}

void evict(inode_record* inode) {
    if (mode_is_regular(inode->mode)) pages_truncate(inode, 0);
    // Pairs with the slot taken in inode_make, for inodes of any type, not just regular files.
    inode_slot_give(inode->sb);
    inode_clear_for_evict(inode);
}

int statfs(direntry* entry, void* out) {
    huge_fs_info* info = huge_fs_info_of(entry->sb);
    auto* st = static_cast<fs_stats_record*>(out);
    st->type = huge_fs_magic;
    st->block_size = s32(huge_pool_size(info->pool));
    st->name_length = memfs_name_max;
    // Block and inode figures are filled in only for a mount with the matching limit; otherwise
    // those fields stay as the caller passed them.
    if (info->spool && info->spool->max_pages != -1) {
        spinlock_guard g(info->spool->lock);
        st->blocks = u32(info->spool->max_pages);
        st->free_blocks = st->available_blocks = u32(info->spool->max_pages - info->spool->used_pages);
    }
    if (info->max_inodes) {
        spinlock_guard g(info->stat_lock);
        st->files = info->max_inodes;
        st->free_files = info->free_inodes;
    }
    return 0;
}

// Clearing private_data first makes a repeated call harmless: fill_super calls this itself when
// the root cannot be made, and a later call returns at the null check. The sub-pool must go before
// the info that points to it.
void put_super(superblock_record* sb) {
    huge_fs_info* info = huge_fs_info_of(sb);
    if (!info) return;
    sb->private_data = nullptr;
    if (info->spool) huge_subpool_put(info->spool);
    object_free(info);
}

int show_options(text_iterator* it, direntry* root) {
    huge_fs_info* info = huge_fs_info_of(root->sb);
    // The limit is kept in huge pages and shown in kilobytes: with 2 MB pages, 4 pages print as
    // size=8192k.
    if (info->spool && info->spool->max_pages != -1)
        text_printf(it, ",size=%uk", u32(info->spool->max_pages) * (huge_pool_size(info->pool) / 1024));
    if (info->max_inodes) text_printf(it, ",nr_inodes=%u", info->max_inodes);
    return 0;
}

const superblock_ops super_ops = {
    .alloc_inode = inode_alloc,
    .destroy_inode = inode_destroy,
    .drop_inode = inode_delete_always,
    .evict_inode = evict,
    .put_super = put_super,
    .statfs = statfs,
    .show_options = show_options,
};

// Reads whole huge pages out of the page cache; holes read as zeros. No write: the file's
// pages come only from faults.
long file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    inode_record* inode = huge_file_inode(file);
    huge_pool* pool = huge_inode_pool(inode);
    u32 size = huge_pool_size(pool);
    s64 pos = *position;
    if (pos < 0) return -einval;
    long done = 0;
    static const u8 zeros[256] = {};
    while (count) {
        // The size is read again each round because a truncation may shrink the file during a long
        // read.
        s64 end = inode_size_read(inode);
        if (pos >= end) break;
        u32 in_page = u32(pos & (size - 1));
        u32 n = size - in_page;
        if (n > count) n = count;
        if (s64(n) > end - pos) n = u32(end - pos);
        page_record* page = page_cache_find(&inode->data, u32(pos >> (pool->order + page_shift)));
        u32 left = n, off = in_page;
        bool fault = false;
        while (left && !fault) {
            // Stops the chunk at the next base page boundary, since base pages are mapped one at a
            // time: an offset of 0x1100 gives a chunk of 0xf00.
            u32 chunk = page_size - (off & (page_size - 1));
            if (chunk > left) chunk = left;
            char* dst = user_buffer + done + (n - left);
            if (page) {
                void* a = temp_map_atomic(page + (off >> page_shift));
                // The copy may fault on the user side: copied into a bounce first.
                char bounce[512];
                u32 c = 0;
                while (c < chunk && !fault) {
                    u32 k = chunk - c < sizeof bounce ? chunk - c : u32(sizeof bounce);
                    memcpy(bounce, static_cast<char*>(a) + (off & (page_size - 1)) + c, k);
                    // The atomic mapping must not be held across the user copy, which can fault
                    // and sleep. It is dropped here and taken again after the copy, also on the
                    // last round or after a fault, so the release behind the loop always has a
                    // mapping to undo.
                    temp_map_atomic_release(a);
                    fault = copy_to_user_space(dst + c, bounce, k) != 0;
                    a = temp_map_atomic(page + (off >> page_shift));
                    c += k;
                }
                temp_map_atomic_release(a);
            } else {
                for (u32 c = 0; c < chunk && !fault; c += sizeof zeros) {
                    u32 k = chunk - c < sizeof zeros ? chunk - c : u32(sizeof zeros);
                    fault = copy_to_user_space(dst + c, zeros, k) != 0;
                }
            }
            if (!fault) {
                left -= chunk;
                off += chunk;
            }
        }
        if (page) page_ref_drop(page);
        // `left` shrinks only by whole chunks, so bytes of the chunk that faulted are not counted
        // even if some reached the user.
        u32 copied = n - left;
        done += copied;
        pos += copied;
        count -= copied;
        // A fault after some progress gives a short read; -efault is returned only when nothing
        // was counted.
        if (fault) {
            if (!done) return -efault;
            break;
        }
    }
    *position = pos;
    return done;
}

int file_mmap(open_file* file, region_record* r) {
    inode_record* inode = huge_file_inode(file);
    huge_pool* pool = huge_inode_pool(inode);
    // The file offset must fall on a huge page boundary. With order 9 the mask is 511, so offset
    // 512 passes and 100 is refused.
    if (r->page_offset & ((1u << pool->order) - 1)) return -einval;
    r->flags |= rf_huge | rf_reserved;
    r->ops = &huge_region_ops;
    // This is the file offset where the mapping ends, not the mapping's own length. A 4 MB mapping
    // at page offset 512 gives 6 MB, so huge indexes 1 and 2 are reserved, as the range [1, 3).
    u64 length = u64(r->end - r->start) + (u64(r->page_offset) << page_shift);
    u32 shift = pool->order + page_shift;
    // The inode mutex is held over both the reservation and the size update, so two mappings made
    // at once cannot interleave between the size test and the write.
    mutex_acquire(&inode->mutex);
    int err = huge_reserve_pages(inode, s32(r->page_offset >> pool->order), s32(length >> shift), r, r->flags);
    // A writable mapping past the end grows the file, as there is no write call to do it; a
    // read-only mapping leaves the size alone.
    if (!err && (r->flags & rf_write) && inode_size_read(inode) < s64(length)) inode_size_write(inode, s64(length));
    mutex_release(&inode->mutex);
    return err;
}

int file_setattr(direntry* entry, attr_change_request* req) {
    inode_record* inode = entry->inode;
    if (int err = attr_change_allowed(inode, req)) return err;
    // Truncation runs before the other attributes are copied, so a refused size leaves mode, owner
    // and times untouched.
    if (req->valid & attr_size) {
        if (int err = huge_file_truncate(inode, req->size)) return err;
    }
    // The size bit is masked in a copy, because huge_file_truncate has already set the size and
    // the caller's request should stay as it was.
    attr_change_request rest = *req;
    rest.valid &= ~attr_size;
    attr_copy_to_inode(inode, &rest);
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

int set_page_dirty(page_record* page) {
    // Nothing writes huge pages back: the bit only says the page was written.
    page_flag_set(page, pg_dirty);
    return 0;
}

int sync_none(open_file*, s64, s64, int) { return 0; }

const file_mapping_operation_table mapping_ops = {.set_page_dirty = set_page_dirty};

const file_ops huge_file_ops = {
    .seek = seek_generic,
    .read = file_read,
    .mmap = file_mmap,
    .fsync = sync_none,
    .get_unmapped_area = huge_unmapped_area,
};

const inode_ops file_inode_ops = {.setattr = file_setattr};

// Declared ahead to break a circle: dir_inode_ops names fs_mknod, which calls inode_make, which in
// turn stores dir_inode_ops.
inode_record* inode_make(superblock_record* sb, const inode_record* dir, u16 mode, u32 device);

int fs_mknod(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    inode_record* inode = inode_make(dir->sb, dir, mode, device);
    // inode_make returns null both for a used-up inode limit and for a failed allocation, so
    // callers see -enospc in either case.
    if (!inode) return -enospc;
    dir->change_time = dir->modify_time = wall_time_coarse();
    direntry_instantiate(entry, inode);
    direntry_hold(entry);  // the name keeps its entry (the entry cache is the directory)
    return 0;
}

int fs_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    return fs_mknod(dir, entry, u16((mode & ~inode_mode_type_mask) | inode_mode_regular), 0);
}

int fs_mkdir(inode_record* dir, direntry* entry, u16 mode) {
    int err = fs_mknod(dir, entry, u16((mode & ~inode_mode_type_mask) | inode_mode_directory), 0);
    // The child's ".." entry counts as a link to the parent, so the parent's count rises only once
    // the child exists.
    if (!err) inode_link_inc(dir);
    return err;
}

int fs_rmdir(inode_record* dir, direntry* entry) {
    if (!memfs_dir_empty(entry)) return -enotempty;
    return memfs_rmdir(dir, entry);
}

int fs_rename(inode_record* od, direntry* oe, inode_record* nd, direntry* ne) {
    // Checked before memfs_rename replaces the target, so a directory that still has entries is
    // never displaced.
    if (ne->inode && !memfs_dir_empty(ne)) return -enotempty;
    return memfs_rename(od, oe, nd, ne);
}

const inode_ops dir_inode_ops = {
    .lookup = memfs_lookup,
    .create = fs_create,
    .link = memfs_link,
    .unlink = memfs_unlink,
    .mkdir = fs_mkdir,
    .rmdir = fs_rmdir,
    .mknod = fs_mknod,
    .rename = fs_rename,
};

const inode_ops special_inode_ops = {.setattr = memfs_setattr};

inode_record* inode_make(superblock_record* sb, const inode_record* dir, u16 mode, u32 device) {
    // The slot is taken before the inode is allocated and handed back by hand if that fails; from
    // then on eviction returns it.
    if (inode_slot_take(sb)) return nullptr;
    inode_record* inode = inode_new(sb);
    if (!inode) {
        inode_slot_give(sb);
        return nullptr;
    }
    inode->number = inode_number_next();
    inode_owner_init(inode, dir, mode);
    inode->blocks = 0;
    inode->data.backing_device = &noop_backing_device;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    switch (mode & inode_mode_type_mask) {
    case inode_mode_regular:
        inode->data.ops = &mapping_ops;
        inode->ops = &file_inode_ops;
        inode->default_file_ops = &huge_file_ops;
        break;
    case inode_mode_directory:
        // The extra link stands for the directory's own "." entry.
        inode_link_inc(inode);
        inode->ops = &dir_inode_ops;
        inode->default_file_ops = &plain_dir_file_ops;
        break;
    default:
        inode->ops = &special_inode_ops;
        inode_special_init(inode, mode, device);
        break;
    }
    return inode;
}

int fill_super(superblock_record* sb, void* data, int) {
    // The initialiser is positional and must follow the field order of huge_fs_options: no byte
    // limit, no percentage, unlimited inodes, then mode, owner and group. Owner and group default
    // to the mounting task's file system ids and may be overridden by the options.
    huge_fs_options o = {-1, -1, 0, default_mode, 0, 0};
    const credentials* c = current_creds();
    o.owner = c->fs_uid;
    o.group = c->fs_gid;
    if (data && huge_fs_options_parse(static_cast<char*>(data), &o)) return -einval;
    auto* info = static_cast<huge_fs_info*>(sized_alloc(sizeof(huge_fs_info), alloc_kernel | alloc_zero));
    if (!info) return -enomem;
    spinlock_init(&info->stat_lock, "huge_fs_stat");
    info->pool = huge_default_pool();
    s64 pages = -1;
    // A percentage, when present, wins over a byte size; with neither, pages stays -1 and no
    // sub-pool is made. Both forms round down: size=5M gives 2 pages of 2 MB, while size=1M gives
    // 0 and is refused below.
    if (o.size_percent >= 0) pages = s64(info->pool->max_pages) * o.size_percent / 100;
    else if (o.size_bytes >= 0) pages = o.size_bytes >> (info->pool->order + page_shift);
    if (pages == 0 || pages > 0x7fffffff) {
        object_free(info);
        return -einval;  // a limit that allows no page, or more than can be counted
    }
    if (pages > 0) {
        info->spool = huge_subpool_new(s32(pages));
        if (!info->spool) {
            object_free(info);
            return -enomem;
        }
    }
    // The root directory takes a slot too, so nr_inodes=10 leaves 9 for everything else.
    info->max_inodes = info->free_inodes = o.max_inodes;
    // Must be set before inode_make, which reads the info through the super-block. From here the
    // super-block owns the info, so later failures go through put_super instead of freeing it
    // directly.
    sb->private_data = info;
    sb->max_file_size = 0x7fffffffffffll;
    sb->block_size = huge_pool_size(info->pool);
    sb->block_bits = u8(info->pool->order + page_shift);
    sb->magic = huge_fs_magic;
    sb->ops = &super_ops;
    sb->time_granularity = 1;
    inode_record* root = inode_make(sb, nullptr, u16(inode_mode_directory | o.mode), 0);
    if (root) {
        root->owner = o.owner;
        root->group = o.group;
        sb->root = direntry_make_root(root);
    }
    if (!sb->root) {
        put_super(sb);
        return -enomem;
    }
    return 0;
}

direntry* fs_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_without_device(type, flags, data, fill_super);
}

mount_public* internal_mount = nullptr;
sleeping_mutex internal_mutex = SLEEPING_MUTEX_INIT(internal_mutex);

int internal_init() {
    mutex_acquire(&internal_mutex);
    // Mounted on first use under the mutex, so concurrent callers end up with one mount. The null
    // data pointer skips option parsing, which leaves this mount without page or inode limits.
    if (!internal_mount) {
        internal_mount = fstype_mount_into(&huge_fs_type, ms_internal | sb_no_user_mount, huge_fs_type.name, nullptr);
        if (is_err(internal_mount)) log_printf(KERN_ERR "huge pages: no internal mount (%ld)\n", ptr_err(internal_mount));
    }
    int err = is_err(internal_mount) ? int(ptr_err(internal_mount)) : 0;
    // The error pointer is replaced by null so that the next call tries the mount again instead of
    // using it.
    if (err) internal_mount = nullptr;
    mutex_release(&internal_mutex);
    return err;
}

}  // namespace

void huge_internal_forget() {
    if (internal_mount) mount_release(internal_mount);
    internal_mount = nullptr;
}

fs_type_record huge_fs_type = {
    .name = "hugepagefs",
    .flags = 0,
    .mount = fs_mount,
    .kill_sb = sb_kill_with_entries,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(huge_fs_type.superblocks),
};

huge_fs_info* huge_fs_info_of(superblock_record* sb) { return static_cast<huge_fs_info*>(sb->private_data); }
// Falls back to the default pool for a null inode or a super-block whose info is not set, so
// callers get a pool in either case.
huge_pool* huge_inode_pool(inode_record* inode) {
    huge_fs_info* info = inode ? huge_fs_info_of(inode->sb) : nullptr;
    return info ? info->pool : huge_default_pool();
}
// Null also means a mount without a size limit, since fill_super creates a sub-pool only when one
// was asked for.
huge_subpool* huge_inode_subpool(inode_record* inode) {
    huge_fs_info* info = inode ? huge_fs_info_of(inode->sb) : nullptr;
    return info ? info->spool : nullptr;
}
// The address of the operations table is the mark of a huge file; it matches files opened by name
// and those from huge_file_setup, as both use this table.
bool huge_file_is(const open_file* file) { return file && file->ops == &huge_file_ops; }
inode_record* huge_file_inode(const open_file* file) {
    return file->path.entry ? file->path.entry->inode : file->inode;
}

// Options: size=<bytes>[KMG] or size=<percent of the pool>%, nr_inodes=, mode= (octal), uid=,
// gid=, pagesize=<bytes>[KMG] (the pool's size only). Anything else is refused.
int huge_fs_options_parse(char* text, huge_fs_options* o) {
    // The text is cut up in place, with commas and equals signs becoming terminators, so the
    // buffer must be writable and is spent afterwards. For "size=50%,mode=700" the first pass sees
    // "size" and "50%", the second "mode" and "700".
    for (char* p = text; p && *p;) {
        char* opt = p;
        p = strchr(p, ',');
        if (p) *p++ = '\0';
        // Empty options, as from a doubled or trailing comma, are skipped without error.
        if (!*opt) continue;
        char* value = strchr(opt, '=');
        if (!value || !value[1]) {
            log_printf(KERN_ERR "hugepagefs: bad mount option '%s'\n", opt);
            return -einval;
        }
        *value++ = '\0';
        const char* rest = nullptr;
        u64 n = 0;
        u32 v = 0;
        bool bad;
        if (!strcmp(opt, "size")) {
            bad = parse_size_suffix(value, &n, &rest) != 0;
            if (!bad && *rest == '%') {
                // The percent sign must end the value and the number may not pass 100. The field
                // is stored before `bad` is looked at, so the options are meaningful only when the
                // parse returns 0.
                bad = rest[1] != '\0' || n > 100;
                o->size_percent = s32(n);
            } else {
                bad = bad || *rest || n > u64(0x7fffffffffffffffll);
                o->size_bytes = s64(n);
            }
        } else if (!strcmp(opt, "nr_inodes")) {
            bad = parse_size_suffix(value, &n, &rest) != 0 || *rest || n > 0xffffffffull;
            o->max_inodes = u32(n);
        } else if (!strcmp(opt, "mode")) {
            // Read as octal, so mode=700 gives 0700; the bound admits the permission bits plus
            // set-id and sticky bits.
            bad = parse_uint32(value, 8, &v) != 0 || v > 07777;
            o->mode = u16(v);
        } else if (!strcmp(opt, "uid") || !strcmp(opt, "gid")) {
            bad = parse_uint32(value, 10, &v) != 0;
            (opt[0] == 'u' ? o->owner : o->group) = v;
        } else if (!strcmp(opt, "pagesize")) {
            // The value is only checked against the existing pools and not stored; the mount uses
            // the default pool.
            bad = parse_size_suffix(value, &n, &rest) != 0 || *rest || !huge_pool_for_size(u32(n)) ||
                  n > 0xffffffffull;
        } else {
            log_printf(KERN_ERR "hugepagefs: unknown mount option '%s'\n", opt);
            return -einval;
        }
        if (bad) {
            log_printf(KERN_ERR "hugepagefs: bad value '%s' for mount option '%s'\n", value, opt);
            return -einval;
        }
    }
    return 0;
}

int huge_file_truncate(inode_record* inode, s64 size) {
    huge_pool* pool = huge_inode_pool(inode);
    u32 hsize = huge_pool_size(pool);
    // A file ends on a huge page boundary: with 2 MB pages a size of 4 MB is accepted and 3 MB is
    // refused.
    if (size < 0 || (size & (hsize - 1))) return -einval;
    u32 shift = pool->order + page_shift;
    // Huge indexes are passed to the reservation code as signed 32-bit numbers, so a larger one
    // would turn negative.
    if ((size >> shift) > 0x7fffffff) return -efbig;
    u32 index = u32(size >> page_shift);  // in base pages, as the region index counts
    // The order matters: the new size stops reads from going past it, then the mappings are
    // removed, and last the pages leave the cache, as pages_truncate expects no mappings to be
    // left.
    inode_size_write(inode, size);
    file_mapping_record* m = &inode->data;
    mutex_acquire(&m->region_mutex);
    for (region_record* r = nullptr; (r = mapping_index_next(&m->region_index, r, index, ~0u));) {
        uptr from = r->start;
        // For a region that starts before the cut, only the tail goes. Truncating to 4 MB gives
        // index 1024; a region at page offset 512 is unmapped from 512 base pages, or 2 MB, after
        // its start. A region wholly past the cut is unmapped from its start.
        if (index > r->page_offset) from = r->start + uptr(index - r->page_offset) * user_page;
        if (from < r->end) huge_range_unmap_locked(r, from, r->end, nullptr);
    }
    mutex_release(&m->region_mutex);
    pages_truncate(inode, u32(size >> shift));
    return 0;
}

open_file* huge_file_setup(const char* name, u32 size, u32 region_flags) {
    if (int err = internal_init()) return err_ptr<open_file>(err);
    huge_pool* pool = huge_default_pool();
    u32 hsize = huge_pool_size(pool);
    if (!size) return err_ptr<open_file>(-einval);
    // Rounds up to whole huge pages, so 5 MB becomes 6 MB, or 3 pages. The sum is done in 64 bits
    // because a size just under 4 GB would wrap in 32.
    u64 rounded = (u64(size) + hsize - 1) & ~u64(hsize - 1);
    superblock_record* sb = internal_mount->sb;
    name_record n = name_record_of(name);
    // A child of the internal root that is never hashed: an unlinked file.
    direntry* entry = direntry_alloc_child(internal_mount->root, &n);
    if (!entry) return err_ptr<open_file>(-enomem);
    inode_record* inode = inode_make(sb, nullptr, inode_mode_regular | 0600, 0);
    if (!inode) {
        direntry_put(entry);
        return err_ptr<open_file>(-enospc);
    }
    direntry_instantiate(entry, inode);
    inode_size_write(inode, s64(rounded));
    // With no links left, the inode lives only as long as the entry and the file that refer to it.
    inode_link_clear(inode);
    long err = 0;
    // Reserving now makes a shortage show up as an error here instead of at a later fault; a
    // caller passing rf_no_reserve gives up that promise.
    if (!(region_flags & rf_no_reserve)) err = huge_reserve_pages(inode, 0, s32(rounded >> (pool->order + page_shift)), nullptr, region_flags);
    if (!err) {
        // On success the file takes over both the mount hold and the entry reference. On failure
        // they are dropped separately: the mount here, the entry at the shared exit, which a
        // failed reservation also reaches before any mount hold was taken.
        path_pair path = {mount_hold(internal_mount), entry};
        open_file* f = file_alloc_for_path(&path, file_mode_read | file_mode_write, &huge_file_ops);
        if (f) return f;
        mount_release(path.mount);
        err = -enfile;
    }
    direntry_put(entry);
    return err_ptr<open_file>(err);
}

namespace {
int huge_fs_init() {
    // The pools must exist before the type is registered, because a mount reads the default pool
    // at once.
    huge_pools_init();
    return fstype_register(&huge_fs_type);
}
}  // namespace
KERN_INIT_CALL(huge_fs_init);

}  // namespace kern
