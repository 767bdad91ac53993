// ext4 extended attributes in the inode area and in the shared attribute block (at most 1023
// holders). The lookups, listings and block changes are the shared layer's
// (extfs/ext_xattr_io.*); this file says where ext4 keeps the area and the block, how its
// journal takes block changes, writes the inode after a set, and grows the extra fields.
#include "ext4/xattr/e4_xattr.h"

#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "ext4/mount/e4_error.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "extfs/shared/ext_acl.h"
#include "extfs/shared/ext_xattr_area.h"
#include "extfs/shared/ext_xattr_io.h"
#include "extfs/shared/metacache.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

// An entry stores its name length in one byte, so 255 is the longest name; e4_xattr_isize_expand
// sizes its name buffer from this plus a terminator.
constexpr u32 name_max = 255;

class sem_read_guard {
public:
    explicit sem_read_guard(rw_semaphore_record* s) : s_(s) { rw_sem_read(s_); }
    ~sem_read_guard() { rw_sem_release_read(s_); }
    sem_read_guard(const sem_read_guard&) = delete;
    sem_read_guard& operator=(const sem_read_guard&) = delete;

private:
    rw_semaphore_record* s_;
};

// Holds the semaphore for writing until the scope ends, which covers the early returns and jumps
// in the set and expand paths. Copying is deleted because a second owner would release it twice.
class sem_write_guard {
public:
    explicit sem_write_guard(rw_semaphore_record* s) : s_(s) { rw_sem_write(s_); }
    ~sem_write_guard() { rw_sem_release_write(s_); }
    sem_write_guard(const sem_write_guard&) = delete;
    sem_write_guard& operator=(const sem_write_guard&) = delete;

private:
    rw_semaphore_record* s_;
};

// One cache serves every ext4 volume, through e4_io. It outlives a mount, so a volume's entries
// have to be purged by device.
ext_xattr_cache block_cache = {"e4_xattr", nullptr, {}};

e4_xattr_entry* entry(u8* p) { return ext_xattr_entry_at(p); }
u8* block_data(block_buffer* b) { return static_cast<u8*>(buffer_address(b)); }

// The in-inode area of the on-disk inode (size 0 when it has none).
ext_xattr_area inode_area(e4_fs_info* fs, e4_inode_mem* ei, e4_disk_inode* raw) {
    u32 start = ext_inode_base_size + ei->extra_isize;
    // There must be room for at least the magic and the 4-byte terminator.
    if (!ei->extra_isize || start + 8 > fs->inode_size)
        return {nullptr, 0, nullptr, false};
    u8* first = reinterpret_cast<u8*>(raw) + start + 4;
    return {first, fs->inode_size - start - 4, first, false};
}

// Valid only for an area with a nonzero size, since an empty one has a null first pointer.
u8* area_magic(const ext_xattr_area& a) { return a.first - 4; }

// Both the in-memory flag and the on-disk magic must agree. The size test comes first because it
// keeps area_magic away from a null pointer. When this is false the bytes count as free space.
bool inode_area_live(e4_inode_mem* ei, const ext_xattr_area& a) {
    return a.size && e4_state_test(ei, e4_state_xattr) && le32_get(area_magic(a)) == ext_xattr_magic;
}

// The inode's attribute block, read and checked (null with *err 0 when it has none). The
// number is checked against the data area before anything is read.
block_buffer* attr_block_read(inode_record* inode, int* err) {
    e4_fs_info* fs = e4_sb(inode->sb);
    u64 blk = e4_i(inode)->xattr_block;
    *err = 0;
    if (!blk)
        return nullptr;
    if (!e4_data_range_valid(fs, blk, 1)) {
        E4_INODE_ERROR(inode, blk, "attribute block %llu outside the data area", static_cast<unsigned long long>(blk));
        *err = -eio;
        return nullptr;
    }
    block_buffer* b = buffer_read_block(fs->device, blk, fs->block_size);
    if (!b) {
        E4_INODE_ERROR(inode, blk, "unable to read attribute block %llu", static_cast<unsigned long long>(blk));
        *err = -eio;
        return nullptr;
    }
    if (ext_xattr_block_check(block_data(b), fs->block_size)) {
        E4_INODE_ERROR(inode, blk, "bad attribute block %llu", static_cast<unsigned long long>(blk));
        buffer_release(b);
        *err = -eio;
        return nullptr;
    }
    return b;
}

void cache_add(block_buffer* b) { ext_xattr_cache_add(&block_cache, b); }

// A block number from the cache, checked against the data area before it is read.
block_buffer* cached_block_read(inode_record* inode, u64 block) {
    e4_fs_info* fs = e4_sb(inode->sb);
    block_buffer* b = nullptr;
    if (e4_data_range_valid(fs, block, 1))
        b = buffer_read_block(fs->device, block, fs->block_size);
    if (!b)
        E4_INODE_ERROR(inode, block, "unable to read attribute block %llu", static_cast<unsigned long long>(block));
    return b;
}

// An inode that must be written synchronously makes the whole handle synchronous, so its changes
// are on disk when the handle stops.
void sync_if_needed(journal2_handle* h, inode_record* inode) {
    if (inode_sync_required(inode))
        e4_env_handle_sync(h);
}

// A new block holding `copy`, or 0 with *err.
u64 block_write_new(journal2_handle* h, inode_record* inode, const u8* copy, int* err) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    u64 goal = e4_group_first_block(fs, ei->block_group);
    // Inodes without extents store 32-bit block numbers, so the search goal is cut to the low 32
    // bits: 0x100008000 becomes 0x8000.
    if (!e4_has_extents(ei))
        goal &= 0xFFFFFFFFull;
    u32 count = 1;
    // The set and expand paths already hold xattr_sem here, so the lock order is xattr_sem, then
    // data_sem.
    rw_sem_read(&ei->data_sem);
    u64 blk = e4_env_meta_blocks_new(h, inode, goal, &count, err);
    rw_sem_release_read(&ei->data_sem);
    if (*err)
        return 0;
    block_buffer* nb = buffer_get(fs->device, blk, fs->block_size);
    if (!nb) {
        e4_env_blocks_free(h, inode, blk, 1, e4_free_metadata);
        *err = -eio;
        return 0;
    }
    buffer_lock(nb);
    // The journal must have the buffer before its contents change, so access comes before the
    // copy.
    if (E4_JNL_CREATE_ACCESS(h, nb)) {
        buffer_unlock(nb);
        buffer_release(nb);
        e4_env_blocks_free(h, inode, blk, 1, e4_free_metadata);
        *err = -eio;
        return 0;
    }
    // The copy fills the whole block, so the old contents are never read; the buffer is marked up
    // to date only once the new bytes are in.
    memcpy(buffer_address(nb), copy, fs->block_size);
    bb_set(nb, bb_up_to_date);
    buffer_unlock(nb);
    cache_add(nb);
    *err = E4_JNL_DIRTY_METADATA(h, inode, nb);
    buffer_release(nb);
    return *err ? 0 : blk;
}

// The shared layer carries the handle as void*. The small callbacks below turn it back into a
// journal handle and forward to the ext4 calls.
journal2_handle* jh(void* h) { return static_cast<journal2_handle*>(h); }
block_device_record* device_of(inode_record* inode) { return e4_sb(inode->sb)->device; }
u64 block_get(inode_record* inode) { return e4_i(inode)->xattr_block; }
void block_set(inode_record* inode, u64 block) { e4_i(inode)->xattr_block = block; }
int write_access(void* h, block_buffer* b) { return E4_JNL_WRITE_ACCESS(jh(h), b); }
int metadata_dirty(void* h, inode_record* inode, block_buffer* b) { return E4_JNL_DIRTY_METADATA(jh(h), inode, b); }
// Write access is given back only when the handle really belongs to a journal; otherwise there is
// nothing to undo.
void access_drop(void* h, block_buffer* b) {
    if (journal2_is_handle(jh(h)))
        journal2_release_buffer(jh(h), b);
}
u64 block_new(void* h, inode_record* inode, const u8* copy, int* err) { return block_write_new(jh(h), inode, copy, err); }
// The forget flag makes the journal give up its copy of the block, so that a later replay does not
// put old attributes over whatever reuses the number.
void block_free(void* h, inode_record* inode, block_buffer* b) {
    e4_env_blocks_free(jh(h), inode, b->block_number, 1, e4_free_metadata | e4_free_forget);
}
void sync_cb(void* h, inode_record* inode) { sync_if_needed(jh(h), inode); }
void error_cb(inode_record* inode, int err) { E4_ERROR_STD(inode->sb, err); }
void damaged_block_report(inode_record* inode, u64 block) {
    E4_INODE_ERROR(inode, block, "bad attribute block %llu", static_cast<unsigned long long>(block));
}

// Sets or removes in the in-inode area: -28 without one (or without room), -5 when damaged.
int inode_area_set(ext_xattr_area& a, u8 index, const char* name, u32 len, const void* value, u32 size,
                   inode_record* inode) {
    if (!a.size)
        return -enospc;
    e4_inode_mem* ei = e4_i(inode);
    if (!inode_area_live(ei, a))
        memset(area_magic(a), 0, a.size + 4);  // no entries yet, whatever the bytes say
    u8* here = nullptr;
    // The lookup returns 0 for a hit, hence the negation, and leaves the entry's position in here
    // for the set that follows.
    bool found = !ext_xattr_area_find(a, index, name, len, &here);
    int err = ext_xattr_area_set(a, index, name, len, value, size, here, found);
    if (err)
        return err;
    // The magic and the state flag change together: both present while an entry remains, both gone
    // after the last is removed. A mismatch would make inode_area_live treat stored attributes as
    // free space.
    bool any = !ext_xattr_is_last(a.first);
    u32 m = any ? ext_xattr_magic : 0;
    memcpy(area_magic(a), &m, 4);
    if (any)
        e4_state_set(ei, e4_state_xattr);
    else
        e4_state_clear(ei, e4_state_xattr);
    return 0;
}

// Without the flag the result is an empty area and the inode is not read. Otherwise *held receives
// the buffer the area points into, even if the area is not live, so it must stay held while the
// area is in use.
int area_read(inode_record* inode, ext_xattr_area* a, block_buffer** held) {
    e4_inode_mem* ei = e4_i(inode);
    *a = {};
    *held = nullptr;
    if (!e4_state_test(ei, e4_state_xattr))
        return 0;
    e4_inode_location loc{};
    int err = e4_inode_location_get(inode, &loc);
    if (err)
        return err;
    ext_xattr_area r = inode_area(e4_sb(inode->sb), ei, e4_location_raw(&loc));
    if (inode_area_live(ei, r))
        *a = r;
    *held = loc.buffer;
    return 0;
}
void damaged_area_report(inode_record* inode) { E4_INODE_ERROR(inode, 0, "bad attribute area in the inode"); }
void lock_shared(inode_record* inode) { rw_sem_read(&e4_i(inode)->xattr_sem); }
void unlock_shared(inode_record* inode) { rw_sem_release_read(&e4_i(inode)->xattr_sem); }

// Tells the shared layer how ext4 does each step. It offers shared locking only, since the set and
// expand paths take xattr_sem for writing before they call in.
const ext_xattr_io e4_io = {
    .inode_area_read = area_read,
    .block_read = attr_block_read,
    .damaged_area_report = damaged_area_report,
    .lock_shared = lock_shared,
    .unlock_shared = unlock_shared,
    .cache = &block_cache,
    .device = device_of,
    .share_max = e4_xattr_share_max,
    .cached_read = cached_block_read,
    .block_get = block_get,
    .block_set = block_set,
    .write_access = write_access,
    .metadata_dirty = metadata_dirty,
    .access_drop = access_drop,
    .block_new = block_new,
    .block_free = block_free,
    .hold_moved = nullptr,
    .sync_if_needed = sync_cb,
    .error = error_cb,
    .damaged_block_report = damaged_block_report,
};

int block_store(journal2_handle* h, inode_record* inode, u8 index, const char* name, u32 len, const void* value,
                u32 size) {
    return ext_xattr_block_store(&e4_io, h, inode, index, name, len, value, size);
}

int place_block_store(void* h, inode_record* inode, u8 index, const char* name, u32 len, const void* value, u32 size) {
    return ext_xattr_block_store(&e4_io, h, inode, index, name, len, value, size);
}
// The two places a value can go, given to ext_xattr_place_value with the results of both lookups.
const ext_xattr_place e4_place = {inode_area_set, place_block_store};

}  // namespace

// No lock is taken here: the shared layer gets xattr_sem through the lock callbacks in e4_io.
long e4_xattr_value_get(inode_record* inode, u8 index, const char* name, void* buffer, u32 size) {
    return ext_xattr_get(&e4_io, inode, index, name, buffer, size);
}

long e4_xattr_names_list(direntry* d, char* buffer, u32 size) { return ext_xattr_list(&e4_io, d, buffer, size); }

namespace {

// A set may allocate a block and free another: the extent tree's share is larger.
s32 set_credits(inode_record* inode) { return e4_has_incompat(e4_sb(inode->sb), ext_incompat_extents) ? 31 : 12; }

}  // namespace

// Looks in the inode area, then in the block, lets the shared layer place or remove the value, and
// writes the inode back. The caller owns the handle and its credits; a null value means removal.
int e4_xattr_value_set_in_handle(journal2_handle* h, inode_record* inode, u8 index, const char* name,
                                 const void* value, u32 size, int flags) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    long len = ext_xattr_name_check(name);
    if (len < 0)
        return int(len);
    sem_write_guard g(&ei->xattr_sem);
    // Marking the inode dirty meanwhile must not move attributes under us.
    bool no_expand = e4_state_test(ei, e4_state_no_expand);
    e4_state_set(ei, e4_state_no_expand);
    e4_inode_location loc{};
    // From here on the inode's buffer is held and may be modified under this handle.
    int err = e4_inode_write_prepare(h, inode, &loc);
    if (err) {
        if (!no_expand)
            e4_state_clear(ei, e4_state_no_expand);
        return err;
    }
    e4_disk_inode* raw = e4_location_raw(&loc);
    // A new inode's slot is cleared once, here, so that its first write keeps the area.
    if (e4_state_test(ei, e4_state_new)) {
        // Left for later, this clearing would wipe attributes already stored in the slot. Dropping
        // the flag makes it happen once.
        memset(raw, 0, fs->inode_size);
        e4_state_clear(ei, e4_state_new);
    }
    ext_xattr_area a = inode_area(fs, ei, raw);
    bool in_inode = false, in_block = false;
    if (inode_area_live(ei, a)) {
        // Checked before the search, since walking damaged entries could run past the area.
        if (ext_xattr_area_check(a)) {
            E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
            err = -eio;
            goto out;
        }
        u8* here = nullptr;
        in_inode = !ext_xattr_area_find(a, index, name, u32(len), &here);
    }
    // An attribute lives in one place, so the block is read only when the inode area did not have
    // it. With a block number set, a null buffer always comes with an error in err.
    if (!in_inode && ei->xattr_block) {
        block_buffer* b = attr_block_read(inode, &err);
        if (!b)
            goto out;
        u8* here = nullptr;
        in_block = !ext_xattr_area_find(ext_xattr_block_area(block_data(b), fs->block_size), index, name, u32(len), &here);
        buffer_release(b);
    }
    {
        err = ext_xattr_place_value(&e4_place, h, inode, a, in_inode, in_block, index, name, u32(len), value, size,
                                    flags);
        if (err == 1) {
            err = 0;  // an absent name removed: nothing to write
            goto out;
        }
        if (err == -eio && in_inode)
            E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
        if (err)
            goto out;
        // The first attribute on a volume also sets the superblock's feature bit. If the journal
        // refuses access, the bit is skipped and the set itself still succeeds.
        if (!e4_has_compat(fs, ext_compat_xattr) && !E4_JNL_WRITE_ACCESS(h, fs->super_buffer)) {
            fs->disk->compat_features |= ext_compat_xattr;
            E4_JNL_DIRTY_SUPER(h, inode->sb);
        }
        inode->change_time = inode_time_now(inode);
        if (!value)
            no_expand = false;  // there may be room to grow the extra fields now
        // The in-inode area shares the buffer with the inode, so this write carries the area, a
        // changed block number and the new change time together.
        err = e4_inode_to_disk(h, inode, &loc);
        sync_if_needed(h, inode);
    }
// Every path after a successful prepare ends here. The no-expand flag is cleared unless it was set
// on entry, and a successful removal clears it even then.
out:
    buffer_release(loc.buffer);
    if (!no_expand)
        e4_state_clear(ei, e4_state_no_expand);
    return err;
}

// Each attempt runs in its own handle. The handle is stopped before the retry check, which may
// wait for a commit to free blocks, and a commit cannot finish while this handle is open.
int e4_xattr_value_set(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags) {
    int retries = 0, err;
    do {
        journal2_handle* h = e4_handle_start_inode(inode, set_credits(inode));
        if (is_err(h))
            return int(ptr_err(h));
        err = e4_xattr_value_set_in_handle(h, inode, index, name, value, size, flags);
        int e = E4_HANDLE_STOP(h);
        // The set's own error wins; a failure to stop the handle shows only when the set
        // succeeded.
        err = err ? err : e;
    } while (err == -enospc && e4_retry_alloc_check(inode->sb, &retries));
    return err;
}

// Gives up this inode's hold on its block. The number is cleared only in memory and only after the
// release, so the caller still has to write or free the inode. After a failed read the number
// stays.
void e4_xattr_inode_delete(journal2_handle* h, inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    if (!ei->xattr_block)
        return;
    int err = 0;
    block_buffer* b = attr_block_read(inode, &err);
    if (!b)
        return;  // reported; the checker gets the block back
    ext_xattr_block_release(&e4_io, h, inode, b);
    ei->xattr_block = 0;
    buffer_release(b);
}

// Grows extra_isize towards wanted, moving attributes to the block when the inode lacks room.
// Returns 0, -1 when no room can be made, or another negative error. raw must be writable under h,
// and the caller writes the inode out.
int e4_xattr_isize_expand(inode_record* inode, u32 wanted, e4_disk_inode* raw, journal2_handle* h) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    u32 bs = fs->block_size;
    sem_write_guard g(&ei->xattr_sem);
    // Nothing below may come back here through the inode's dirtying.
    bool no_expand = e4_state_test(ei, e4_state_no_expand);
    e4_state_set(ei, e4_state_no_expand);
    u32 target = wanted;
    bool min_tried = false;
    int err = 0;
    u8* value = nullptr;
    u8* base = reinterpret_cast<u8*>(raw);
    // Moves the magic, entries and terminator `shift` bytes up into the free space; the values
    // stay where they are, so their offsets from the first entry drop by `shift`.
    auto shift_area = [&](u32 shift) {
        ext_xattr_area a = inode_area(fs, ei, raw);
        if (inode_area_live(ei, a)) {
            // Offsets are fixed before the move, while the entries are still where the walk
            // expects them; entries without a value have no offset to fix. For a shift of 4,
            // offset 40 from 160 becomes 36 from 164, and both give 200.
            for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p))
                if (entry(p)->value_size)
                    entry(p)->value_offset = u16(entry(p)->value_offset - shift);
            // The byte count runs from the magic through the 4-byte terminator. Source and target
            // overlap, so memmove is needed.
            u8* from = area_magic(a);
            u32 bytes = u32(ext_xattr_area_end(a) + 4 - from);
            memmove(from + shift, from, bytes);
        }
        // The gap becomes extra inode fields, which must read as zero. extra_isize changes last
        // because this address and the area above are worked out from the old value.
        memset(base + ext_inode_base_size + ei->extra_isize, 0, shift);
        ei->extra_isize = u16(ei->extra_isize + shift);
    };
    // Lowers the target once to the volume's minimum, and only if that is set and smaller. If the
    // inode already has that much, the loop then ends with success.
    auto fallback = [&]() -> bool {
        u32 min = fs->disk->min_extra_inode_size;
        if (min_tried || !min || min >= target)
            return false;
        min_tried = true;
        target = min;
        return true;
    };
again:
    while (ei->extra_isize < target) {
        u32 r = target - ei->extra_isize;
        if (ext_inode_base_size + target > fs->inode_size) {
            err = -1;
            break;
        }
        // Worked out anew on each pass, since an earlier shift may have moved the area.
        ext_xattr_area a = inode_area(fs, ei, raw);
        // With no attributes in the way, growing only zeroes the new fields.
        if (!inode_area_live(ei, a)) {
            shift_area(r);
            break;
        }
        if (ext_xattr_area_check(a)) {
            E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
            err = -eio;
            break;
        }
        if (ext_xattr_area_free(a) >= s64(r)) {
            shift_area(r);
            break;
        }
        // Room comes from moving attributes to the block: how much it has left.
        s64 block_free = s64(bs) - ext_xattr_header_size - 4;
        // An existing block limits the move to the space it has left; otherwise the starting value
        // is an empty block less its header and terminator.
        if (ei->xattr_block) {
            block_buffer* b = attr_block_read(inode, &err);
            if (!b)
                break;
            block_free = ext_xattr_area_free(ext_xattr_block_area(block_data(b), bs));
            buffer_release(b);
        }
        // The smallest entry freeing enough, else the last smaller one.
        u8* pick = nullptr;
        u32 pick_total = 0;
        u8* smaller = nullptr;
        // Entries too large for the block are passed over. With r = 20 and totals of 40, 24 and 16
        // that all fit, 24 is picked; with only 16 on offer, it is kept as the smaller choice.
        for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
            u32 total = ext_xattr_entry_len(entry(p)->name_len) + ext_xattr_value_len(entry(p)->value_size);
            if (s64(total) > block_free)
                continue;
            if (total >= r) {
                if (!pick || total < pick_total) {
                    pick = p;
                    pick_total = total;
                }
            } else {
                smaller = p;
            }
        }
        // A smaller entry frees part of the space, and the loop comes round for the rest.
        if (!pick && smaller) {
            pick = smaller;
            pick_total = ext_xattr_entry_len(entry(pick)->name_len) + ext_xattr_value_len(entry(pick)->value_size);
        }
        if (!pick) {
            if (fallback())
                goto again;
            err = -1;
            break;
        }
        e4_xattr_entry* e = entry(pick);
        u8 index = e->name_index;
        u32 len = e->name_len, size = e->value_size;
        char name[name_max + 1];
        // Name and value are copied out because removing the entry below overwrites the bytes pick
        // points at.
        memcpy(name, e->name, len);
        name[len] = 0;
        // An empty value still gets one byte, as a null pointer would mean removal to the store.
        value = static_cast<u8*>(sized_alloc(size ? size : 1, alloc_kernel));
        if (!value) {
            err = -enomem;
            break;
        }
        memcpy(value, a.values + e->value_offset, size);
        // Into the block first: a failure there leaves the attribute where it was.
        err = block_store(h, inode, index, name, len, value, size);
        // Removed from the inode only once the block has it.
        if (!err)
            err = inode_area_set(a, index, name, len, nullptr, 0, inode);
        object_free(value);
        value = nullptr;
        if (err)
            break;
        // Never shifts further than the entry just freed. With r = 28 and a 20-byte entry it
        // shifts 20, and the next pass needs only 8.
        shift_area(pick_total >= r ? r : pick_total);
    }
    if (!no_expand)
        e4_state_clear(ei, e4_state_no_expand);
    // An error does not undo earlier passes: extra_isize may have grown part of the way, with the
    // area consistent at that size.
    return err;
}

// Needed because block_cache outlives the mount and its entries name blocks on this device.
void e4_xattr_device_purge(superblock_record* sb) { metacache_device_purge(e4_sb(sb)->device); }

void e4_xattr_exit() { ext_xattr_cache_exit(&block_cache); }

// Sets up nothing but the cache's release at shutdown, and passes that call's result on.
int e4_xattr_init() { return ext_xattr_cache_release_at_shutdown(&block_cache); }

// Follows the same handle and retry pattern as e4_xattr_value_set, but hands the open handle to
// the shared ACL code so that its changes belong to one transaction.
int e4_acl_transact(inode_record* inode, u32 type, pacl_record* acl) {
    int retries = 0, err;
    do {
        journal2_handle* h = e4_handle_start_inode(inode, set_credits(inode));
        if (is_err(h))
            return int(ptr_err(h));
        err = ext_acl_set(h, inode, type, acl);
        int e = E4_HANDLE_STOP(h);
        err = err ? err : e;
    } while (err == -enospc && e4_retry_alloc_check(inode->sb, &retries));
    return err;
}

namespace {

u32 options_of(superblock_record* sb) { return e4_sb(sb)->mount_options; }
int set_in_handle(void* h, inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags) {
    return e4_xattr_value_set_in_handle(static_cast<journal2_handle*>(h), inode, index, name, value, size, flags);
}
int inode_dirty(void* h, inode_record* inode) { return e4_inode_mark_dirty(static_cast<journal2_handle*>(h), inode); }

// What the shared attribute handlers need from ext4. value_set opens its own handle, while
// value_set_in_handle and inode_dirty work inside one that is already open, as during
// e4_acl_transact.
const ext_xattr_fs_ops e4_xattr_ops = {
    .options = options_of,
    .user_option = e4_opt_user_xattr,
    .acl_option = e4_opt_posix_acl,
    .value_get = e4_xattr_value_get,
    .value_set = e4_xattr_value_set,
    .value_set_in_handle = set_in_handle,
    .inode_dirty = inode_dirty,
    .acl_transact = e4_acl_transact,
};

}  // namespace

// The null pointer ends the handler list, so a new handler has to go in front of it.
const ext_xattr_table e4_xattr_table = {{&ext_xattr_user_handler, &ext_xattr_trusted_handler, &ext_acl_access_handler,
                                         &ext_acl_default_handler, &ext_xattr_security_handler, nullptr},
                                        &e4_xattr_ops};

}  // namespace kern
