// ext3 extended attributes in the inode area and in the shared attribute block (fewer than
// 1024 holders). The lookups, listings and block changes are the shared layer's
// (extfs/ext_xattr_io.*); this file says where ext3 keeps the area and the block, how its
// journal takes block changes, and writes the inode after a set.
#include "extfs/ext3/e3_xattr.h"

#include "extfs/ext3/e3_acl.h"

#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/identity/capability.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/shared/ext_disk.h"
#include "extfs/shared/ext_xattr_area.h"
#include "extfs/shared/ext_xattr_handlers.h"
#include "extfs/shared/ext_xattr_io.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/shared/metacache.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

// Stores ext3 extended attributes by plugging ext3's inode area, attribute block and journal into
// the shared attribute layer. Reads go through e3_io, whose callbacks locate the area or the
// block; sets go through e3_xattr_value_set, which opens a handle, and
// e3_xattr_value_set_in_handle, which finds where the name lives now, lets the shared layer place
// the value and then writes the inode. The inode's xattr_mutex guards a set from the lookup to the
// inode write, and this guard class releases it on each return path. Attribute blocks are also
// entered in one cache, which unmount purges by device.
class mutex_guard {
public:
    explicit mutex_guard(sleeping_mutex* m) : m_(m) { mutex_acquire(m_); }
    ~mutex_guard() { mutex_release(m_); }
    // Copying is ruled out because two guards on one mutex would release it twice.
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    sleeping_mutex* m_;
};

// Journal credits requested for each attempt in e3_xattr_value_set. A change that makes a set
// touch more blocks has to be weighed against this number.
constexpr s32 set_credits = 12;

// One cache serves all ext3 volumes, which is why e3_xattr_device_purge has to pick out entries by
// device.
ext_xattr_cache block_cache = {"e3_xattr", nullptr, {}};

using region = ext_xattr_area;

bool is_last(const u8* p) { return ext_xattr_is_last(p); }
u32 le32(const u8* p) { return le32_get(p); }
int region_check(const region& r) { return ext_xattr_area_check(r); }
// Returns 0 when the name is found, so callers negate the result. `here` receives the position
// that region_set then works from.
int region_find(const region& r, u8 index, const char* name, u32 len, u8** here) {
    return ext_xattr_area_find(r, index, name, len, here);
}
int region_set(const region& r, u8 index, const char* name, u32 len, const void* value, u32 size, u8* here,
               bool found) {
    return ext_xattr_area_set(r, index, name, len, value, size, here, found);
}

region block_region(u8* block, u32 bs) { return ext_xattr_block_area(block, bs); }

// The shared check returns nonzero for a bad block, hence the negation.
bool block_valid(const u8* block, u32 bs) { return !ext_xattr_block_check(block, bs); }

// The inode area inside the located on-disk inode (size 0 when the inode has none).
region inode_region(inode_record* inode, const e3_inode_location& loc) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    // With a base size of 128, extra_isize 28 and 256-byte inodes, start is 156: the magic takes
    // bytes 156 to 159, the entries begin at 160, and the area is 256 - 156 - 4 = 96 bytes long.
    u32 start = ext_inode_base_size + ei->extra_isize;
    // At least 8 bytes must remain, 4 for the magic and 4 for the entries. An inode that fails
    // this gets the empty region, whose null `first` must not be followed.
    if (!ei->extra_isize || start + 8 > fs->e2.inode_size)
        return {nullptr, 0, nullptr, false};
    u8* raw = static_cast<u8*>(buffer_address(loc.buffer)) + loc.offset;
    u8* first = raw + start + 4;
    return {first, fs->e2.inode_size - start - 4, first, false};
}

// The magic sits in the 4 bytes just before the first entry. Call this only for a region with a
// nonzero size, since the empty one has no address to step back from.
u8* area_magic(const region& r) { return r.first - 4; }

// Null has two meanings: with *err 0 the inode has no attribute block, with -eio the block could
// not be read or failed its check. A returned buffer has been checked and is the caller's to
// release.
block_buffer* attr_block_read(inode_record* inode, int* err) {
    e3_fs_info* fs = e3_sb(inode->sb);
    u32 blk = e3_i(inode)->e2.file_acl;
    *err = 0;
    if (!blk)
        return nullptr;
    block_buffer* b = buffer_read_block(fs->e2.device, blk, fs->e2.block_size);
    if (!b) {
        e3_fs_error(fs, "e3_xattr", "inode %u: cannot read attribute block %u", inode->number, blk);
        *err = -eio;
        return nullptr;
    }
    if (!block_valid(static_cast<u8*>(buffer_address(b)), fs->e2.block_size)) {
        e3_fs_error(fs, "e3_xattr", "inode %u: bad attribute block %u", inode->number, blk);
        buffer_release(b);
        *err = -eio;
        return nullptr;
    }
    return b;
}

void cache_add(block_buffer* b) { ext_xattr_cache_add(&block_cache, b); }

block_buffer* cached_block_read(inode_record* inode, u64 block) {
    e3_fs_info* fs = e3_sb(inode->sb);
    return buffer_read_block(fs->e2.device, block, fs->e2.block_size);
}

// The shared layer passes the journal handle around as void*, and the callbacks turn it back into
// ext3's type here.
journal1_handle* jh(void* h) { return static_cast<journal1_handle*>(h); }
// Either flag bit, the volume's or the inode's, is enough to mark the whole handle synchronous.
void sync_if_needed(journal1_handle* h, inode_record* inode) {
    if ((inode->sb->flags & 0x10) || (inode->flags & 0x1))
        h->flags |= j1_handle_sync;
}

block_device_record* device_of(inode_record* inode) { return e3_sb(inode->sb)->e2.device; }
u64 block_get(inode_record* inode) { return e3_i(inode)->e2.file_acl; }
void block_set(inode_record* inode, u64 block) { e3_i(inode)->e2.file_acl = u32(block); }
int write_access(void* h, block_buffer* b) { return e3_jnl_write_access("e3_xattr", jh(h), b); }
int metadata_dirty(void* h, inode_record*, block_buffer* b) { return e3_jnl_dirty_metadata("e3_xattr", jh(h), b); }
void access_drop(void* h, block_buffer* b) { journal1_access_cancel(jh(h), b); }

// Allocates a block, fills it from `copy` and journals it. Returns its number, or 0 with *err set.
// The new block is not linked to the inode here; that is left to block_set.
u64 block_new(void* hv, inode_record* inode, const u8* copy, int* err) {
    journal1_handle* h = jh(hv);
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    u32 bs = fs->e2.block_size;
    // The goal is the first block of the inode's own group, to keep the two close on disk: with
    // first_data_block 1 and 8192 blocks per group, group 3 gives 1 + 3 * 8192 = 24577.
    u32 goal = fs->e2.disk->first_data_block + ei->e2.block_group * fs->e2.disk->blocks_per_group;
    // Held around the allocation alone, so that allocations for one inode that take this mutex do
    // not overlap.
    mutex_acquire(&ei->e2.truncate_mutex);
    u32 blk = e3_block_new(h, inode, goal, err);
    mutex_release(&ei->e2.truncate_mutex);
    if (*err)
        return 0;
    // The old contents are about to be overwritten in full, so the buffer is obtained without
    // reading the block.
    block_buffer* nb = buffer_get(fs->e2.device, blk, bs);
    if (!nb) {
        e3_blocks_free(h, inode, blk, 1);
        *err = -eio;
        return 0;
    }
    buffer_lock(nb);
    // Create access has to come before the copy, so that the journal knows of the buffer before
    // its contents change. On failure the buffer and the block are both given back.
    if (journal1_access_for_create(h, nb)) {
        buffer_unlock(nb);
        buffer_release(nb);
        e3_blocks_free(h, inode, blk, 1);
        *err = -eio;
        return 0;
    }
    memcpy(buffer_address(nb), copy, bs);
    // Marked up to date while still locked and only after the copy, so a reader that waits for the
    // lock sees the finished contents.
    bb_set(nb, bb_up_to_date);
    buffer_unlock(nb);
    cache_add(nb);
    *err = e3_jnl_dirty_metadata("e3_xattr", h, nb);
    buffer_release(nb);
    return *err ? 0 : blk;
}

void block_free(void* h, inode_record* inode, block_buffer* b) {
    u32 blk = u32(b->block_number);
    e3_blocks_free(jh(h), inode, blk, 1);
    // e3_block_forget uses up a reference, while the caller still holds and later releases its
    // own; the extra hold pays for the first.
    buffer_hold(b);
    e3_block_forget(jh(h), 1, inode, b, blk);
}
void hold_moved(void* h, inode_record* inode) { e3_inode_mark_dirty(jh(h), inode); }
void sync_cb(void* h, inode_record* inode) { sync_if_needed(jh(h), inode); }
void error_cb(inode_record* inode, int err) { e3_error_std(e3_sb(inode->sb), "e3_xattr", err); }
void damaged_block_report(inode_record* inode, u64 block) {
    e3_fs_error(e3_sb(inode->sb), "e3_xattr", "inode %u: bad attribute block %u", inode->number, u32(block));
}

// Sets or removes one attribute in the inode area, and keeps the magic and the e3_state_xattr bit
// in step with whether the area holds entries. An inode without an area answers -enospc, the same
// as one that is full.
int inode_area_set(region& r, u8 index, const char* name, u32 len, const void* value, u32 size, inode_record* inode) {
    if (!r.size)
        return -enospc;
    u8* magic = area_magic(r);
    // Without the magic the bytes are not entries, and region_find would walk through garbage;
    // zeroing makes the list empty first.
    if (le32(magic) != ext_xattr_magic) {
        memset(r.first, 0, r.size);  // a fresh area: no entries yet
    }
    u8* here = nullptr;
    bool found = !region_find(r, index, name, len, &here);
    int err = region_set(r, index, name, len, value, size, here, found);
    // Leaving here keeps the magic and the state bit as they were, so an area that was only just
    // zeroed still does not count as live.
    if (err)
        return err;
    // Removing the last entry writes 0 over the magic and clears the state bit, after which
    // inode_area_live is false and the next set starts with a zeroed area.
    bool any = !is_last(r.first);
    u32 m = any ? ext_xattr_magic : 0;
    memcpy(magic, &m, 4);
    if (any)
        e3_state_set(e3_i(inode), e3_state_xattr);
    else
        e3_state_clear(e3_i(inode), e3_state_xattr);
    return 0;
}

// The size test must come first: area_magic on an empty region would compute an address from null.
bool inode_area_live(inode_record* inode, const region& r) {
    return r.size && e3_state_test(e3_i(inode), e3_state_xattr) && le32(area_magic(r)) == ext_xattr_magic;
}

// On success *a points into *held, so the area may be used only until the caller releases that
// buffer. The buffer is handed over even when the area turns out not to be live, and stays null
// when the state bit is clear.
int area_read(inode_record* inode, ext_xattr_area* a, block_buffer** held) {
    *a = {};
    *held = nullptr;
    // Tested first so that an inode without attributes in its area costs no lookup of its
    // inode-table block.
    if (!e3_state_test(e3_i(inode), e3_state_xattr))
        return 0;
    e3_inode_location loc{};
    int err = e3_inode_location_get(inode, &loc);
    if (err)
        return err;
    region r = inode_region(inode, loc);
    if (inode_area_live(inode, r))
        *a = r;
    *held = loc.buffer;
    return 0;
}
void damaged_area_report(inode_record* inode) {
    e3_fs_error(e3_sb(inode->sb), "e3_xattr", "inode %u: bad attribute area", inode->number);
}
// Despite the name this is the plain mutex that a set holds, so readers exclude one another as
// well as writers.
void lock_shared(inode_record* inode) { mutex_acquire(&e3_i(inode)->xattr_mutex); }
void unlock_shared(inode_record* inode) { mutex_release(&e3_i(inode)->xattr_mutex); }

// The shared layer reaches ext3 through this table. Its block changes go through the write_access,
// metadata_dirty and access_drop callbacks, which keeps them inside the caller's transaction.
const ext_xattr_io e3_io = {
    .inode_area_read = area_read,
    .block_read = attr_block_read,
    .damaged_area_report = damaged_area_report,
    .lock_shared = lock_shared,
    .unlock_shared = unlock_shared,
    .cache = &block_cache,
    .device = device_of,
    .share_max = e3_xattr_share_max,
    .cached_read = cached_block_read,
    .block_get = block_get,
    .block_set = block_set,
    .write_access = write_access,
    .metadata_dirty = metadata_dirty,
    .access_drop = access_drop,
    .block_new = block_new,
    .block_free = block_free,
    .hold_moved = hold_moved,
    .sync_if_needed = sync_cb,
    .error = error_cb,
    .damaged_block_report = damaged_block_report,
};


int place_block_store(void* h, inode_record* inode, u8 index, const char* name, u32 len, const void* value, u32 size) {
    return ext_xattr_block_store(&e3_io, h, inode, index, name, len, value, size);
}
// Positional: first the routine for the inode area, then the one for the attribute block.
const ext_xattr_place e3_place = {inode_area_set, place_block_store};

}  // namespace

u32 e3_xattr_entry_hash(const e4_xattr_entry* e, const u8* value_base) {
    return ext_xattr_entry_hash(e, value_base);
}

long e3_xattr_value_get(inode_record* inode, u8 index, const char* name, void* buffer, u32 size) {
    return ext_xattr_get(&e3_io, inode, index, name, buffer, size);
}

long e3_xattr_names_list(direntry* d, char* buffer, u32 size) { return ext_xattr_list(&e3_io, d, buffer, size); }

// Works inside a handle the caller has opened, and which the caller must also stop. Callers
// already in a transaction can thus set an attribute together with their other changes; -enospc is
// returned to them without a retry.
int e3_xattr_value_set_in_handle(journal1_handle* h, inode_record* inode, u8 index, const char* name,
                                 const void* value, u32 size, int flags) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    long len = ext_xattr_name_check(name);
    if (len < 0)
        return int(len);
    mutex_guard g(&ei->xattr_mutex);
    e3_inode_location loc{};
    int err = e3_inode_write_prepare(h, inode, &loc);
    if (err)
        return err;
    // A new inode's slot is cleared once, here, so that a later write keeps the area.
    if (e3_state_test_clear(ei, e3_state_new) || (ei->e2.state & e2_state_new)) {
        ei->e2.state &= u16(~e2_state_new);
        // A reused slot may still hold an earlier inode's magic and entries. inode_area_set trusts
        // the magic, so leftovers would come back as attributes of the new inode.
        memset(static_cast<u8*>(buffer_address(loc.buffer)) + loc.offset, 0, fs->e2.inode_size);
    }
    region r = inode_region(inode, loc);
    bool in_inode = false, in_block = false;
    // A damaged area stops the set before anything is changed in it. When the area is not live,
    // in_inode stays false and the block is looked at next.
    if (inode_area_live(inode, r)) {
        if (region_check(r)) {
            e3_fs_error(fs, "e3_xattr_set", "inode %u: bad attribute area", inode->number);
            buffer_release(loc.buffer);
            return -eio;
        }
        u8* here = nullptr;
        in_inode = !region_find(r, index, name, u32(len), &here);
    }
    // The block is read only if the name was not found in the inode. file_acl is nonzero here, so
    // a null buffer means an error and err is already set.
    if (!in_inode && ei->e2.file_acl) {
        block_buffer* b = attr_block_read(inode, &err);
        if (!b) {
            buffer_release(loc.buffer);
            return err;
        }
        region br = block_region(static_cast<u8*>(buffer_address(b)), fs->e2.block_size);
        u8* here = nullptr;
        in_block = !region_find(br, index, name, u32(len), &here);
        buffer_release(b);
    }
    err = ext_xattr_place_value(&e3_place, h, inode, r, in_inode, in_block, index, name, u32(len), value, size, flags);
    if (err == 1)
        err = 0;  // an absent name removed: the inode is written all the same
    if (!err) {
        // The first attribute on a volume records the feature in the superblock, under the same
        // handle. Later sets find the bit and leave the superblock buffer alone. If write access
        // is refused, the set goes on without the bit.
        if (!(fs->e2.disk->compat_features & ext_compat_xattr)) {
            block_buffer* sbb = fs->e2.sb_buffer;
            if (sbb && !e3_jnl_write_access("e3_xattr_set", h, sbb)) {
                fs->e2.disk->compat_features |= ext_compat_xattr;
                e3_jnl_dirty_metadata("e3_xattr_set", h, sbb);
            }
        }
        // The time is changed before e3_inode_to_disk so that one inode write carries it along
        // with any new area contents or block number.
        inode->change_time = inode_time_now(inode);
        err = e3_inode_to_disk(h, inode, &loc);
        sync_if_needed(h, inode);
    }
    buffer_release(loc.buffer);
    return err;
}

// Each attempt runs in its own handle, which is stopped before e3_retry_alloc_check is asked;
// space freed by a commit may let the next round succeed, and waiting for a commit with the handle
// open could block on itself.
int e3_xattr_value_set(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags) {
    int retries = 0, err;
    do {
        journal1_handle* h = e3_handle_start(inode->sb, set_credits);
        if (is_err(h))
            return int(ptr_err(h));
        err = e3_xattr_value_set_in_handle(h, inode, index, name, value, size, flags);
        int e = e3_handle_stop("e3_xattr_value_set", h);
        // The error of the set wins over that of the stop, so -enospc is still seen by the loop
        // condition.
        err = err ? err : e;
    } while (err == -enospc && e3_retry_alloc_check(inode->sb, &retries));
    return err;
}

// Gives up the inode's hold on its attribute block, which other inodes may share. If the block
// cannot be read, file_acl is left as it is. The inode is not marked dirty here, so writing out
// the cleared file_acl is up to the caller.
void e3_xattr_inode_delete(journal1_handle* h, inode_record* inode) {
    e3_inode_mem* ei = e3_i(inode);
    if (!ei->e2.file_acl)
        return;
    int err = 0;
    block_buffer* b = attr_block_read(inode, &err);
    if (!b)
        return;
    ext_xattr_block_release(&e3_io, h, inode, b);
    ei->e2.file_acl = 0;
    buffer_release(b);
}

// Called at unmount, so that no cache entry outlives the volume whose device it names.
void e3_xattr_device_purge(superblock_record* sb) { metacache_device_purge(e3_sb(sb)->e2.device); }

void e3_xattr_exit() { ext_xattr_cache_exit(&block_cache); }

int e3_xattr_init() { return ext_xattr_cache_release_at_shutdown(&block_cache); }

namespace {

u32 options_of(superblock_record* sb) { return e3_sb(sb)->options; }
int set_in_handle(void* h, inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags) {
    return e3_xattr_value_set_in_handle(static_cast<journal1_handle*>(h), inode, index, name, value, size, flags);
}
int inode_dirty(void* h, inode_record* inode) { return e3_inode_mark_dirty(static_cast<journal1_handle*>(h), inode); }

// What the shared handlers need from ext3: the mount options with the two bits to test in them,
// and the ways to get and set a value, with or without a handle already open.
const ext_xattr_fs_ops e3_xattr_ops = {
    .options = options_of,
    .user_option = e3_opt_user_xattr,
    .acl_option = e3_opt_posix_acl,
    .value_get = e3_xattr_value_get,
    .value_set = e3_xattr_value_set,
    .value_set_in_handle = set_in_handle,
    .inode_dirty = inode_dirty,
    .acl_transact = e3_acl_transact,
};

}  // namespace

// The handler list ends at the null pointer, so a new handler must be added before it.
const ext_xattr_table e3_xattr_table = {{&ext_xattr_user_handler, &ext_xattr_trusted_handler, &ext_acl_access_handler,
                                         &ext_acl_default_handler, &ext_xattr_security_handler, nullptr},
                                        &e3_xattr_ops};

}  // namespace kern
