// ext4 extended attributes in the inode area and in the shared attribute block. Every area is
// checked whole before it is read or edited. A change to a block builds its new contents in a
// private copy unless the inode alone holds the block, then shares an equal cached block when
// one has room for another holder, or writes a new one. The callers write the inode itself.
#include "ext4/e4_xattr.h"

#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "ext4/e4_error.h"
#include "ext4/e4_fs.h"
#include "ext4/e4_handle.h"
#include "ext4/e4_inode.h"
#include "ext4/e4_inode_env.h"
#include "extfs/ext_xattr_area.h"
#include "extfs/metacache.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

// Looks attributes up, lists, sets, removes and relocates them, trying the inode's own area first
// and its attribute block second. Reads and listings hold the inode's xattr_sem shared, while sets
// and extra-field growth hold it exclusively. A set runs inside a journal handle and goes through
// inode_area_set and block_store; the latter leaves the resulting block number in the in-memory
// inode. Blocks are shared between inodes by a reference count in the block header, and one cache,
// created on first use, finds equal blocks by device and hash. The handlers at the end map the
// "user." and "trusted." prefixes to on-disk index numbers.
constexpr u32 name_max = 255;

// Holds the semaphore shared for the guard's lifetime, so the early returns in the readers need no
// release of their own. Copying is deleted because a second guard on the same semaphore would
// release it twice.
class sem_read_guard {
public:
    explicit sem_read_guard(rw_semaphore_record* s) : s_(s) { rw_sem_read(s_); }
    ~sem_read_guard() { rw_sem_release_read(s_); }
    sem_read_guard(const sem_read_guard&) = delete;
    sem_read_guard& operator=(const sem_read_guard&) = delete;

private:
    rw_semaphore_record* s_;
};

// The exclusive counterpart, held by the paths that move or change entries. It lasts until the
// function returns, so code after an out label still runs under it.
class sem_write_guard {
public:
    explicit sem_write_guard(rw_semaphore_record* s) : s_(s) { rw_sem_write(s_); }
    ~sem_write_guard() { rw_sem_release_write(s_); }
    sem_write_guard(const sem_write_guard&) = delete;
    sem_write_guard& operator=(const sem_write_guard&) = delete;

private:
    rw_semaphore_record* s_;
};

// Shared by all volumes; slots are told apart by device and block number. Read and replaced with
// atomics alone, because its first use may come from several threads at once.
metacache* block_cache;

// Creates the cache on first use without a lock and returns null when that fails. Callers treat
// null as no sharing, not as an error.
metacache* cache() {
    metacache* c = __atomic_load_n(&block_cache, __ATOMIC_ACQUIRE);
    if (c)
        return c;
    metacache* fresh = metacache_setup("e4_xattr", 6);
    if (!fresh)
        return nullptr;
    metacache* expected = nullptr;
    // Two threads may both build a cache. The loser's exchange fails and puts the winner's pointer
    // in expected, so it tears down its own and returns that one.
    if (!__atomic_compare_exchange_n(&block_cache, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        metacache_teardown(fresh);
        return expected;
    }
    return fresh;
}

e4_xattr_entry* entry(u8* p) { return ext_xattr_entry_at(p); }
u8* block_data(block_buffer* b) { return static_cast<u8*>(buffer_address(b)); }
e4_xattr_block_header* header(u8* block) { return reinterpret_cast<e4_xattr_block_header*>(block); }
bool block_empty(u8* block) { return ext_xattr_is_last(block + ext_xattr_header_size); }

// The in-inode area of the on-disk inode (size 0 when it has none).
ext_xattr_area inode_area(e4_fs_info* fs, e4_inode_mem* ei, e4_disk_inode* raw) {
    // With a 128-byte base, extra_isize 32 and 256-byte inodes, start is 160: the magic takes
    // bytes 160 to 163, entries begin at 164 and the size is 92. The test asks for 8 bytes, enough
    // for the magic and a terminator.
    u32 start = ext_inode_base_size + ei->extra_isize;
    if (!ei->extra_isize || start + 8 > fs->inode_size)
        return {nullptr, 0, nullptr, false};
    u8* first = reinterpret_cast<u8*>(raw) + start + 4;
    return {first, fs->inode_size - start - 4, first, false};
}

// Valid only for an area with a nonzero size; the empty area has a null first pointer.
u8* area_magic(const ext_xattr_area& a) { return a.first - 4; }

// Tells whether the area's bytes may be read as entries: it must exist, the in-memory flag must be
// set and the magic must be on disk. The size is tested first because area_magic needs a real
// pointer.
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
    // A block number taken from the inode is not used for a read until it is known to lie among
    // data blocks, so a damaged one cannot pull in metadata as attributes.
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

// Offers a block for sharing under its header hash. Failures are ignored, since a block missing
// from the cache merely isn't found by shared_find. A slot the cache refuses is discarded, while
// an accepted one is just unheld and stays for lookups.
void cache_add(block_buffer* b) {
    metacache* c = cache();
    if (!c)
        return;
    metacache_slot* s = metacache_slot_new(c, alloc_kernel);
    if (!s)
        return;
    if (metacache_slot_add(s, b->device, b->block_number, header(block_data(b))->hash))
        metacache_slot_discard(s);
    else
        metacache_slot_unhold(s);
}

// An equal cached block with room for another holder, read and its slot held, or null.
block_buffer* shared_find(inode_record* inode, const u8* copy, metacache_slot** slot) {
    e4_fs_info* fs = e4_sb(inode->sb);
    metacache* c = cache();
    u32 hash = reinterpret_cast<const e4_xattr_block_header*>(copy)->hash;
    // A zero hash marks contents that are not to be shared, so no lookup is made.
    if (!c || !hash)
        return nullptr;
    metacache_slot* s = metacache_key_first(c, fs->device, hash);
    while (s) {
        // The walk cannot continue from an error result because there is no slot to step from, so
        // it restarts at the first slot for this hash.
        if (is_err(s)) {
            s = metacache_key_first(c, fs->device, hash);  // it went while we waited: again
            continue;
        }
        block_buffer* b = nullptr;
        if (e4_data_range_valid(fs, s->block, 1))
            b = buffer_read_block(fs->device, s->block, fs->block_size);
        if (!b) {
            E4_INODE_ERROR(inode, s->block, "unable to read attribute block %llu",
                           static_cast<unsigned long long>(s->block));
        } else {
            u8* d = block_data(b);
            // The hash only narrows the search. A candidate must also pass the block check, have a
            // reference count below the limit and match the copy in full, since different contents
            // can have the same hash.
            if (!ext_xattr_block_check(d, fs->block_size) && header(d)->refcount < e4_xattr_share_max &&
                ext_xattr_blocks_equal(d, copy)) {
                *slot = s;
                // The caller now owns two holds, the buffer and the slot, and must give both back.
                return b;
            }
            buffer_release(b);
        }
        s = metacache_key_next(s, fs->device, hash);
    }
    return nullptr;
}

// Adjusts the inode's usage, which is counted in 512-byte units. With 4096-byte blocks block_bits
// is 12, so one block is 1 << 3 = 8 units, and -1 takes 8 away. The lock keeps the read and the
// write of the counter together.
void charge(inode_record* inode, s64 blocks) {
    s64 units = blocks << (inode->sb->block_bits - 9);
    spinlock_guard g(&inode->lock);
    inode->blocks = u64(s64(inode->blocks) + units);
}

void sync_if_needed(journal2_handle* h, inode_record* inode) {
    if (inode_sync_required(inode))
        e4_env_handle_sync(h);
}

// Lets go of the inode's hold on the block: freed with its last holder.
void block_release(journal2_handle* h, inode_record* inode, block_buffer* b) {
    metacache* c = cache();
    // The slot is looked up before the count is examined, and each path below has to unhold or
    // discard it.
    metacache_slot* s = c ? metacache_slot_acquire(c, b->device, b->block_number) : nullptr;
    int err = E4_JNL_WRITE_ACCESS(h, b);
    if (err) {
        if (s)
            metacache_slot_unhold(s);
        E4_ERROR_STD(inode->sb, err);
        return;
    }
    buffer_lock(b);
    e4_xattr_block_header* hdr = header(block_data(b));
    if (hdr->refcount == 1) {
        buffer_unlock(b);
        // The slot is discarded before the block is freed, so a later lookup cannot offer a block
        // that may already hold something else.
        if (s)
            metacache_slot_discard(s);
        e4_env_blocks_free(h, inode, b->block_number, 1, e4_free_metadata | e4_free_forget);
        return;
    }
    // Other inodes still use the block, so it stays allocated and cached; this inode drops one
    // reference and gives back its charge for one block.
    --hdr->refcount;
    buffer_unlock(b);
    if (s)
        metacache_slot_unhold(s);
    err = E4_JNL_DIRTY_METADATA(h, inode, b);
    sync_if_needed(h, inode);
    charge(inode, -1);
    if (err)
        E4_ERROR_STD(inode->sb, err);
}

// A new block holding `copy`, or 0 with *err.
u64 block_write_new(journal2_handle* h, inode_record* inode, const u8* copy, int* err) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    u64 goal = e4_group_first_block(fs, ei->block_group);
    // Inodes without extents store 32-bit block numbers, so the allocation goal is cut to that
    // range.
    if (!e4_has_extents(ei))
        goal &= 0xFFFFFFFFull;
    u32 count = 1;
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
    // The buffer was obtained without reading the disk, as its whole contents are about to be
    // replaced. If the journal refuses it, the block just allocated is freed again, so the failure
    // leaves nothing behind.
    if (E4_JNL_CREATE_ACCESS(h, nb)) {
        buffer_unlock(nb);
        buffer_release(nb);
        e4_env_blocks_free(h, inode, blk, 1, e4_free_metadata);
        *err = -eio;
        return 0;
    }
    memcpy(buffer_address(nb), copy, fs->block_size);
    // Set by hand because no read filled this buffer; the copy above covered the full block, so
    // its contents are complete.
    bb_set(nb, bb_up_to_date);
    buffer_unlock(nb);
    cache_add(nb);
    *err = E4_JNL_DIRTY_METADATA(h, inode, nb);
    buffer_release(nb);
    return *err ? 0 : blk;
}

// Stores the change in the attribute block: in place when the inode alone holds it, else on a
// copy that is shared with an equal block or written to a new one.
int block_store(journal2_handle* h, inode_record* inode, u8 index, const char* name, u32 len, const void* value,
                u32 size) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    u32 bs = fs->block_size;
    // A value larger than a block can never fit, so it is refused before anything is read or
    // allocated. A null value means removal and skips the test.
    if (value && size > bs)
        return -enospc;
    int err = 0;
    block_buffer* old = attr_block_read(inode, &err);
    if (err)
        return err;
    u8* copy = static_cast<u8*>(sized_alloc(bs, alloc_kernel | alloc_zero));
    if (!copy) {
        if (old)
            buffer_release(old);
        return -enomem;
    }
    bool in_place = false;
    // Zero stands for no old block, so the comparisons with old_block further down also hold for
    // an inode that had none.
    u64 old_block = old ? old->block_number : 0;
    if (old) {
        metacache* c = cache();
        metacache_slot* s = c ? metacache_slot_acquire(c, old->device, old->block_number) : nullptr;
        err = E4_JNL_WRITE_ACCESS(h, old);
        if (err) {
            if (s)
                metacache_slot_unhold(s);
            goto out;
        }
        buffer_lock(old);
        u8* data = block_data(old);
        // The count is read under the buffer lock and decides the route: with one holder the edit
        // is made in the buffer, with more the other inodes must keep seeing the old contents.
        if (header(data)->refcount == 1) {
            // Alone on it: change it where it is.
            if (s)
                metacache_slot_discard(s);
            ext_xattr_area a = ext_xattr_block_area(data, bs);
            u8* here = nullptr;
            bool found = !ext_xattr_area_find(a, index, name, len, &here);
            err = ext_xattr_area_set(a, index, name, len, value, size, here, found);
            // The hash must follow the contents or sharing would miss this block. A removed entry
            // has no place to pass, hence the null. An emptied block is not hashed, because it is
            // released further down.
            if (!err && !block_empty(data))
                ext_xattr_block_rehash(data, value ? here : nullptr);
            buffer_unlock(old);
            if (err == -eio)
                E4_INODE_ERROR(inode, old_block, "bad attribute block %llu", static_cast<unsigned long long>(old_block));
            if (err)
                goto out;
            if (!block_empty(data))
                cache_add(old);
            err = E4_JNL_DIRTY_METADATA(h, inode, old);
            if (err)
                goto out;
            in_place = true;
            // The sharing step below compares against copy, so the edited contents are brought
            // over even though the edit was made in place.
            memcpy(copy, data, bs);
        } else {
            memcpy(copy, data, bs);
            buffer_unlock(old);
            // Write access was requested before the count was known. The shared block is not
            // changed here, so it is handed back, which applies only to a real journal handle.
            if (journal2_is_handle(h))
                journal2_release_buffer(h, old);
            if (s)
                metacache_slot_unhold(s);
            // The copy inherited the old count, say 3, but a block written from it would start
            // with this inode as its one holder.
            header(copy)->refcount = 1;
        }
    } else {
        e4_xattr_block_header* hdr = header(copy);
        hdr->magic = ext_xattr_magic;
        hdr->blocks = 1;
        hdr->refcount = 1;
    }
    // Reached with a copy of a shared block or with a fresh empty one. The edit happens in private
    // memory, so failing here leaves the inode's block and its number as they were.
    if (!in_place) {
        ext_xattr_area a = ext_xattr_block_area(copy, bs);
        u8* here = nullptr;
        bool found = !ext_xattr_area_find(a, index, name, len, &here);
        err = ext_xattr_area_set(a, index, name, len, value, size, here, found);
        if (err == -eio)
            E4_INODE_ERROR(inode, old_block, "bad attribute block %llu", static_cast<unsigned long long>(old_block));
        if (err)
            goto out;
        if (!block_empty(copy))
            ext_xattr_block_rehash(copy, value ? here : nullptr);
    }
    {
        u64 chosen = 0;
        // When the last entry is gone, chosen stays 0: the inode ends up without an attribute
        // block and the old one is released below.
        if (!block_empty(copy)) {
            metacache_slot* s = nullptr;
            block_buffer* shared = shared_find(inode, copy, &s);
            // The search can return the inode's own block: an in-place edit has just cached it
            // again, and setting an attribute to the value it already has on a shared block yields
            // equal contents. Its count already includes this inode, so it is not raised.
            if (shared && shared->block_number == old_block) {
                chosen = old_block;  // already ours
                metacache_slot_unhold(s);
                buffer_release(shared);
            } else if (shared) {
                // Joining another block counts against this inode as if it owned it. The charge is
                // made first and undone if the journal refuses the count change. block_release
                // takes it back when the inode leaves.
                charge(inode, 1);
                err = E4_JNL_WRITE_ACCESS(h, shared);
                if (!err) {
                    buffer_lock(shared);
                    ++header(block_data(shared))->refcount;
                    buffer_unlock(shared);
                    err = E4_JNL_DIRTY_METADATA(h, inode, shared);
                }
                metacache_slot_unhold(s);
                if (err)
                    charge(inode, -1);
                else
                    chosen = shared->block_number;
                buffer_release(shared);
                if (err)
                    goto out;
            } else if (in_place) {
                chosen = old_block;
            } else {
                chosen = block_write_new(h, inode, copy, &err);
                if (err)
                    goto out;
            }
        }
        // Done once the new block is secured: every failure above jumps past this, so the inode
        // keeps naming its old block. The old one is let go afterwards, and only if the inode
        // really moved away from it.
        ei->xattr_block = chosen;
        if (old && chosen != old_block)
            block_release(h, inode, old);
    }
out:
    object_free(copy);
    if (old)
        buffer_release(old);
    return err;
}

// Sets or removes in the in-inode area: -28 without one (or without room), -5 when damaged.
int inode_area_set(ext_xattr_area& a, u8 index, const char* name, u32 len, const void* value, u32 size,
                   inode_record* inode) {
    if (!a.size)
        return -enospc;
    e4_inode_mem* ei = e4_i(inode);
    // An area that is not live may hold leftover bytes. Zeroing it, magic included, gives the
    // search an immediate terminator, so the first attribute goes into an empty list.
    if (!inode_area_live(ei, a))
        memset(area_magic(a), 0, a.size + 4);  // no entries yet, whatever the bytes say
    u8* here = nullptr;
    bool found = !ext_xattr_area_find(a, index, name, len, &here);
    int err = ext_xattr_area_set(a, index, name, len, value, size, here, found);
    if (err)
        return err;
    // Magic and flag are kept in step with the contents: both are set while an entry remains and
    // both cleared once the last one goes, so inode_area_live gives the right answer next time.
    bool any = !ext_xattr_is_last(a.first);
    u32 m = any ? ext_xattr_magic : 0;
    memcpy(area_magic(a), &m, 4);
    if (any)
        e4_state_set(ei, e4_state_xattr);
    else
        e4_state_clear(ei, e4_state_xattr);
    return 0;
}

// A null buffer asks for the length alone. A 10-byte value with an 8-byte buffer gives -erange and
// copies nothing. The offset counts from values, which callers set to the first entry for the
// inode area and to the block start for a block.
long value_copy(e4_xattr_entry* e, const u8* values, void* buffer, u32 size) {
    if (!buffer)
        return e->value_size;
    if (size < e->value_size)
        return -erange;
    memcpy(buffer, values + e->value_offset, e->value_size);
    return e->value_size;
}

}  // namespace

long e4_xattr_value_get(inode_record* inode, u8 index, const char* name, void* buffer, u32 size) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (!name)
        return -einval;
    u32 len = u32(strlen(name));
    if (len > name_max)
        return -erange;
    sem_read_guard g(&ei->xattr_sem);
    // Without the flag there is nothing to find in the inode, so locating its on-disk copy is
    // skipped and the block is searched directly.
    if (e4_state_test(ei, e4_state_xattr)) {
        e4_inode_location loc{};
        int err = e4_inode_location_get(inode, &loc);
        if (err)
            return err;
        ext_xattr_area a = inode_area(fs, ei, e4_location_raw(&loc));
        if (inode_area_live(ei, a)) {
            // The entry walk relies on lengths and offsets stored on disk, so a damaged area ends
            // the call here instead of falling through to the block.
            if (ext_xattr_area_check(a)) {
                buffer_release(loc.buffer);
                E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
                return -eio;
            }
            u8* here = nullptr;
            if (!ext_xattr_area_find(a, index, name, len, &here)) {
                long n = value_copy(entry(here), a.values, buffer, size);
                buffer_release(loc.buffer);
                return n;
            }
        }
        buffer_release(loc.buffer);
    }
    int err = 0;
    block_buffer* b = attr_block_read(inode, &err);
    if (!b)
        return err ? err : -enodata;
    // Blocks that are merely read are entered too, so a later store on another inode can find and
    // share them.
    cache_add(b);
    u8* data = block_data(b);
    ext_xattr_area a = ext_xattr_block_area(data, fs->block_size);
    u8* here = nullptr;
    long n = -enodata;
    if (!ext_xattr_area_find(a, index, name, len, &here))
        n = value_copy(entry(here), data, buffer, size);
    buffer_release(b);
    return n;
}

namespace {

// Declared ahead because names_of needs the handlers defined near the end.
const xattr_handler* handler_of(u8 index);

// Adds one area's names after the *used bytes already written. With a null buffer it just sums the
// lengths. Names whose index has no handler are skipped, and a handler may return 0 to hide a
// name.
long names_of(direntry* d, const ext_xattr_area& a, char* buffer, u32 size, u32* used) {
    for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
        e4_xattr_entry* e = entry(p);
        const xattr_handler* hd = handler_of(e->name_index);
        if (!hd)
            continue;
        char* at = buffer ? buffer + *used : nullptr;
        u32 left = buffer ? size - *used : 0;
        long n = hd->list(d, at, left, e->name, e->name_len, hd->flags);
        if (n < 0)
            return n;
        // Handlers return the length they need even when they wrote nothing, so a name that did
        // not fit shows up here.
        if (buffer && u32(n) > left)
            return -erange;
        *used += u32(n);
    }
    return 0;
}

}  // namespace

long e4_xattr_names_list(direntry* d, char* buffer, u32 size) {
    inode_record* inode = d->inode;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    sem_read_guard g(&ei->xattr_sem);
    // Carried across both areas, so the block's names follow the inode's in the buffer and the
    // result is the total length.
    u32 used = 0;
    if (e4_state_test(ei, e4_state_xattr)) {
        e4_inode_location loc{};
        int err = e4_inode_location_get(inode, &loc);
        if (err)
            return err;
        ext_xattr_area a = inode_area(fs, ei, e4_location_raw(&loc));
        long n = 0;
        if (inode_area_live(ei, a)) {
            if (ext_xattr_area_check(a)) {
                E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
                n = -eio;
            } else {
                n = names_of(d, a, buffer, size, &used);
            }
        }
        buffer_release(loc.buffer);
        if (n)
            return n;
    }
    int err = 0;
    block_buffer* b = attr_block_read(inode, &err);
    if (err)
        return err;
    if (b) {
        cache_add(b);
        long n = names_of(d, ext_xattr_block_area(block_data(b), fs->block_size), buffer, size, &used);
        buffer_release(b);
        if (n)
            return n;
    }
    return used;
}

// Sets, replaces or, with a null value, removes an attribute within the caller's handle. It finds
// where the name is now, applies the create and replace flags, changes the areas and then writes
// the inode. The name is kept in one place: the inode when it fits, otherwise the block.
int e4_xattr_value_set_in_handle(journal2_handle* h, inode_record* inode, u8 index, const char* name,
                                 const void* value, u32 size, int flags) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (!name)
        return -einval;
    u32 len = u32(strlen(name));
    if (len > name_max)
        return -erange;
    sem_write_guard g(&ei->xattr_sem);
    // Marking the inode dirty meanwhile must not move attributes under us.
    bool no_expand = e4_state_test(ei, e4_state_no_expand);
    e4_state_set(ei, e4_state_no_expand);
    e4_inode_location loc{};
    int err = e4_inode_write_prepare(h, inode, &loc);
    if (err) {
        if (!no_expand)
            e4_state_clear(ei, e4_state_no_expand);
        return err;
    }
    e4_disk_inode* raw = e4_location_raw(&loc);
    // A new inode's slot is cleared once, here, so that its first write keeps the area.
    if (e4_state_test(ei, e4_state_new)) {
        memset(raw, 0, fs->inode_size);
        e4_state_clear(ei, e4_state_new);
    }
    ext_xattr_area a = inode_area(fs, ei, raw);
    bool in_inode = false, in_block = false;
    // An area that is not live is left alone here; inode_area_set clears it if something is stored
    // there.
    if (inode_area_live(ei, a)) {
        if (ext_xattr_area_check(a)) {
            E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
            err = -eio;
            goto out;
        }
        u8* here = nullptr;
        in_inode = !ext_xattr_area_find(a, index, name, len, &here);
    }
    // The block is searched only when the inode lacks the name. A null result without an error
    // cannot occur here, as the block number is nonzero.
    if (!in_inode && ei->xattr_block) {
        block_buffer* b = attr_block_read(inode, &err);
        if (!b)
            goto out;
        u8* here = nullptr;
        in_block = !ext_xattr_area_find(ext_xattr_block_area(block_data(b), fs->block_size), index, name, len, &here);
        buffer_release(b);
    }
    {
        bool found = in_inode || in_block;
        // The flags are judged before the no-op case: removing a missing name gives -enodata with
        // the replace flag, and without it 0 with no change to the inode.
        if (!found && (flags & e4_xattr_replace))
            err = -enodata;
        else if (found && (flags & e4_xattr_create))
            err = -eexist;
        else if (!found && !value)
            goto out;
        else if (!value)
            err = in_inode ? inode_area_set(a, index, name, len, nullptr, 0, inode)
                           : block_store(h, inode, index, name, len, nullptr, 0);
        else {
            // The inode is tried first. If that works and the block had the name, the block's
            // entry is removed; lookups try the inode first, so a leftover would go unnoticed
            // until the inode's entry was removed and then reappear with its old value.
            err = inode_area_set(a, index, name, len, value, size, inode);
            if (!err && in_block)
                err = block_store(h, inode, index, name, len, nullptr, 0);
            else if (err == -enospc) {
                // With no room in the inode the new value goes to the block, and the inode's old
                // entry is removed only after that succeeds. Left there, it would hide the new
                // value from lookups.
                err = block_store(h, inode, index, name, len, value, size);
                if (!err && in_inode)
                    err = inode_area_set(a, index, name, len, nullptr, 0, inode);
            }
        }
        if (err == -eio && in_inode)
            E4_INODE_ERROR(inode, 0, "bad attribute area in the inode");
        if (err)
            goto out;
        // The first attribute stored on a volume marks the feature in the superblock. If the
        // journal refuses access, the mark is skipped and the attribute change still goes through.
        if (!e4_has_compat(fs, ext_compat_xattr) && !E4_JNL_WRITE_ACCESS(h, fs->super_buffer)) {
            fs->disk->compat_features |= ext_compat_xattr;
            E4_JNL_DIRTY_SUPER(h, inode->sb);
        }
        inode->change_time = inode_time_now(inode);
        if (!value)
            no_expand = false;  // there may be room to grow the extra fields now
        err = e4_inode_to_disk(h, inode, &loc);
        sync_if_needed(h, inode);
    }
out:
    buffer_release(loc.buffer);
    if (!no_expand)
        e4_state_clear(ei, e4_state_no_expand);
    return err;
}

// Runs the set in a handle of its own, with a larger journal reservation on volumes with extents.
// When space runs out, the handle is stopped before a retry is considered, and each attempt starts
// a new one.
int e4_xattr_value_set(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags) {
    e4_fs_info* fs = e4_sb(inode->sb);
    s32 credits = e4_has_incompat(fs, ext_incompat_extents) ? 31 : 12;
    int retries = 0, err;
    do {
        journal2_handle* h = e4_handle_start_inode(inode, credits);
        if (is_err(h))
            return int(ptr_err(h));
        err = e4_xattr_value_set_in_handle(h, inode, index, name, value, size, flags);
        int e = E4_HANDLE_STOP(h);
        // An error from stopping the handle counts only if the set itself succeeded; the earlier
        // error is the one reported.
        err = err ? err : e;
    } while (err == -enospc && e4_retry_alloc_check(inode->sb, &retries));
    return err;
}

// Drops the inode's hold on its block when the inode goes away. It does not take xattr_sem, so no
// other attribute call may be running on the inode.
void e4_xattr_inode_delete(journal2_handle* h, inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    if (!ei->xattr_block)
        return;
    int err = 0;
    block_buffer* b = attr_block_read(inode, &err);
    if (!b)
        return;  // reported; the checker gets the block back
    block_release(h, inode, b);
    ei->xattr_block = 0;
    buffer_release(b);
}

// Enlarges the inode's extra fields to wanted bytes by pushing the attribute area up, moving
// attributes to the block when the area is too full. It returns 0 or a negative error; growth made
// in earlier rounds stays even if a later round fails.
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
            // The offsets are adjusted before the entries move, while the walk still matches the
            // old layout. For a shift of 4, a value at offset 80 stays put and its offset becomes
            // 76.
            for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p))
                if (entry(p)->value_size)
                    entry(p)->value_offset = u16(entry(p)->value_offset - shift);
            u8* from = area_magic(a);
            u32 bytes = u32(ext_xattr_area_end(a) + 4 - from);
            memmove(from + shift, from, bytes);
        }
        // Clears the bytes that now belong to the extra fields, which would otherwise show old
        // magic and entry bytes. extra_isize is raised last, because the start of the gap is
        // worked out from its old value.
        memset(base + ext_inode_base_size + ei->extra_isize, 0, shift);
        ei->extra_isize = u16(ei->extra_isize + shift);
    };
    // Settles once for the volume's smaller minimum when the wanted size cannot be reached. It
    // refuses if there is no minimum or if that would not lower the target. When extra_isize
    // already meets the new target, the loop ends without an error.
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
        ext_xattr_area a = inode_area(fs, ei, raw);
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
        // An existing block offers just its remaining space, replacing the figure for an empty
        // one. As the block number is nonzero, a null buffer here means err is already set.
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
        for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
            // An entry's cost is its descriptor with the name plus its value, which is the room
            // the inode gains and the block must supply. Entries too big for the block are passed
            // over.
            u32 total = ext_xattr_entry_len(entry(p)->name_len) + ext_xattr_value_len(entry(p)->value_size);
            if (s64(total) > block_free)
                continue;
            // Needing 40 bytes with entries of 24, 60 and 48, the 48 is picked. Needing 80, none
            // suffices and the last one, 48, is taken; another round then looks for the remaining
            // 32.
            if (total >= r) {
                if (!pick || total < pick_total) {
                    pick = p;
                    pick_total = total;
                }
            } else {
                smaller = p;
            }
        }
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
        // Name and value are copied out because removing the entry rearranges the area they are
        // stored in.
        memcpy(name, e->name, len);
        name[len] = 0;
        // An empty value still needs a non-null pointer, since block_store takes null as a request
        // to remove.
        value = static_cast<u8*>(sized_alloc(size ? size : 1, alloc_kernel));
        if (!value) {
            err = -enomem;
            break;
        }
        memcpy(value, a.values + e->value_offset, size);
        // Into the block first: a failure there leaves the attribute where it was.
        err = block_store(h, inode, index, name, len, value, size);
        if (!err)
            err = inode_area_set(a, index, name, len, nullptr, 0, inode);
        object_free(value);
        value = nullptr;
        if (err)
            break;
        // Shifts by no more than this entry freed, and never past the target. If more is needed,
        // the loop measures the area again from its new start.
        shift_area(pick_total >= r ? r : pick_total);
    }
    if (!no_expand)
        e4_state_clear(ei, e4_state_no_expand);
    return err;
}

// Drops one device's slots from the cache that all volumes share, leaving those of other devices.
void e4_xattr_device_purge(superblock_record* sb) { metacache_device_purge(e4_sb(sb)->device); }

void e4_xattr_exit() {
    // Swapping in null first lets just one caller get the pointer and tear the cache down.
    metacache* c = __atomic_exchange_n(&block_cache, nullptr, __ATOMIC_ACQ_REL);
    if (c)
        metacache_teardown(c);
}

// The user and trusted namespaces.
namespace {

// Returns the space needed whether or not it wrote: "user." with a 4-letter name needs 5 + 4 + 1 =
// 10 bytes, the last for the terminating zero. This lets names_of total the lengths or detect a
// short buffer.
long prefixed_list(const char* prefix, char* buffer, u32 size, const char* name, u32 len) {
    u32 pl = u32(strlen(prefix)), need = pl + len + 1;
    if (buffer && size >= need) {
        memcpy(buffer, prefix, pl);
        memcpy(buffer + pl, name, len);
        buffer[pl + len] = 0;
    }
    return need;
}

bool user_enabled(direntry* d) { return e4_sb(d->inode->sb)->mount_options & e4_opt_user_xattr; }

// Returning 0 adds nothing to the list, so on a volume mounted without user attributes the names
// are left out and the listing still succeeds.
long e4_user_attr_names(direntry* d, char* buffer, u32 size, const char* name, u32 len, u32) {
    return user_enabled(d) ? prefixed_list("user.", buffer, size, name, len) : 0;
}
long e4_user_attr_get(direntry* d, const char* name, void* buffer, u32 size, u32) {
    // The name comes without its prefix, so an empty one means the caller gave the bare prefix.
    if (!*name)
        return -einval;
    if (!user_enabled(d))
        return -eopnotsupp;
    return e4_xattr_value_get(d->inode, e4_xattr_index_user, name, buffer, size);
}
int e4_user_attr_set(direntry* d, const char* name, const void* value, u32 size, int flags, u32) {
    if (!*name)
        return -einval;
    if (!user_enabled(d))
        return -eopnotsupp;
    return e4_xattr_value_set(d->inode, e4_xattr_index_user, name, value, size, flags);
}
// Without the administrator capability the names are left out of the listing instead of making it
// fail.
long e4_trusted_attr_names(direntry*, char* buffer, u32 size, const char* name, u32 len, u32) {
    return capability_check(capability_sys_admin) ? prefixed_list("trusted.", buffer, size, name, len) : 0;
}
long e4_trusted_attr_get(direntry* d, const char* name, void* buffer, u32 size, u32) {
    if (!*name)
        return -einval;
    return e4_xattr_value_get(d->inode, e4_xattr_index_trusted, name, buffer, size);
}
int e4_trusted_attr_set(direntry* d, const char* name, const void* value, u32 size, int flags, u32) {
    if (!*name)
        return -einval;
    return e4_xattr_value_set(d->inode, e4_xattr_index_trusted, name, value, size, flags);
}

const xattr_handler user_handler = {"user.", e4_xattr_index_user, e4_user_attr_names, e4_user_attr_get,
                                    e4_user_attr_set};
const xattr_handler trusted_handler = {"trusted.", e4_xattr_index_trusted, e4_trusted_attr_names,
                                       e4_trusted_attr_get, e4_trusted_attr_set};

// Chooses the handler for listing from the index stored in each entry. Attributes under other
// indexes remain reachable through e4_xattr_value_get and e4_xattr_value_set, which take the index
// directly.
const xattr_handler* handler_of(u8 index) {
    switch (index) {
    case e4_xattr_index_user:
        return &user_handler;
    case e4_xattr_index_trusted:
        return &trusted_handler;
    default:
        return nullptr;  // kept on disk, not shown
    }
}

}  // namespace

// The null entry ends the table, which carries no count.
const xattr_handler* const e4_xattr_handlers[] = {&user_handler, &trusted_handler, nullptr};

}  // namespace kern
