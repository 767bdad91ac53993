// The shared attribute-call flow (see ext_xattr_io.h).
#include "extfs/shared/ext_xattr_io.h"

#include "base/lib/string.h"
#include "extfs/shared/metacache.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Reads and changes extended attributes for file systems that lend their locking, reading and
// transaction calls through an ext_xattr_io table. A read holds the lent shared lock and looks in
// the inode's area, then in its attribute block, entering that block in the cache on the way. A
// change is steered by ext_xattr_place_value, through callbacks, to the area or the block. Several
// inodes may hold one block, so ext_xattr_block_store goes by the refcount in its header: it edits
// a block held once in place and otherwise works on a private copy, then asks the cache for an
// equal block to join.
long ext_xattr_name_check(const char* name) {
    if (!name)
        return -einval;
    u32 len = u32(strlen(name));
    // An empty name passes with length 0, so callers test for a negative result, not for zero.
    return len > ext_xattr_name_max ? -erange : long(len);
}

namespace {

// Ties the lent shared lock to a scope, so the early returns of the get and list calls let it go
// too.
class shared_guard {
public:
    shared_guard(const ext_xattr_io* io, inode_record* inode) : io_(io), inode_(inode) { io_->lock_shared(inode_); }
    ~shared_guard() { io_->unlock_shared(inode_); }
    shared_guard(const shared_guard&) = delete;
    shared_guard& operator=(const shared_guard&) = delete;

private:
    const ext_xattr_io* io_;
    inode_record* inode_;
};

// The inode's area, checked: 0 with *a (size 0 without one), or -5 reported.
int area_read_checked(const ext_xattr_io* io, inode_record* inode, ext_xattr_area* a, block_buffer** held) {
    int err = io->inode_area_read(inode, a, held);
    if (err)
        return err;
    // Size 0 means the inode has no area, so there is nothing to check. After a failed check *held
    // may still be set, so callers release it on errors as well.
    if (a->size && ext_xattr_area_check(*a)) {
        io->damaged_area_report(inode);
        return -eio;
    }
    return 0;
}

}  // namespace

long ext_xattr_get(const ext_xattr_io* io, inode_record* inode, u8 index, const char* name, void* buffer, u32 size) {
    long len = ext_xattr_name_check(name);
    if (len < 0)
        return len;
    shared_guard g(io, inode);
    ext_xattr_area a{};
    block_buffer* held = nullptr;
    int err = area_read_checked(io, inode, &a, &held);
    u8* here = nullptr;
    long n = err ? err : -enodata;
    if (!err && a.size && !ext_xattr_area_find(a, index, name, u32(len), &here))
        n = ext_xattr_value_copy(ext_xattr_entry_at(here), a.values, buffer, size);
    if (held)
        buffer_release(held);
    // Only -enodata leads on to the block. A size, a too small buffer or a read error from the
    // area is already the answer.
    if (n != -enodata)
        return n;
    block_buffer* b = io->block_read(inode, &err);
    if (!b)
        return err ? err : -enodata;
    // Blocks met while reading are entered too, which lets a later store find them and share them.
    ext_xattr_cache_add(io->cache, b);
    u8* data = static_cast<u8*>(buffer_address(b));
    ext_xattr_area ba = ext_xattr_block_area(data, inode->sb->block_size);
    // When the search fails, n still holds the -enodata from the area and is returned as it is.
    if (!ext_xattr_area_find(ba, index, name, u32(len), &here))
        n = ext_xattr_value_copy(ext_xattr_entry_at(here), data, buffer, size);
    buffer_release(b);
    return n;
}

// `used` runs on through both places, so the block's names follow the area's in the buffer and
// count against the same size. With 14 bytes of names in the area and 20 in the block, the result
// is 34.
long ext_xattr_list(const ext_xattr_io* io, direntry* d, char* buffer, u32 size) {
    inode_record* inode = d->inode;
    shared_guard g(io, inode);
    u32 used = 0;
    ext_xattr_area a{};
    block_buffer* held = nullptr;
    long n = area_read_checked(io, inode, &a, &held);
    if (!n && a.size)
        n = ext_xattr_area_names(d, a, buffer, size, &used);
    if (held)
        buffer_release(held);
    if (n)
        return n;
    int err = 0;
    block_buffer* b = io->block_read(inode, &err);
    if (err)
        return err;
    if (b) {
        ext_xattr_cache_add(io->cache, b);
        n = ext_xattr_area_names(d, ext_xattr_block_area(static_cast<u8*>(buffer_address(b)), inode->sb->block_size),
                                 buffer, size, &used);
        buffer_release(b);
        if (n)
            return n;
    }
    return used;
}

void ext_xattr_charge(inode_record* inode, s64 blocks) {
    // With 4096-byte blocks block_bits is 12, so one block is 1 << 3 = 8 units, and -1 takes 8
    // away.
    s64 units = blocks << (inode->sb->block_bits - 9);
    spinlock_guard g(&inode->lock);
    inode->blocks = u64(s64(inode->blocks) + units);
}

namespace {

e4_xattr_block_header* header(u8* block) { return reinterpret_cast<e4_xattr_block_header*>(block); }
u8* block_data(block_buffer* b) { return static_cast<u8*>(buffer_address(b)); }
bool block_empty(const u8* block) { return ext_xattr_is_last(block + ext_xattr_header_size); }

// Returns the block's slot held exclusively, or null without a cache or an entry. It may sleep
// until other holders are gone, so it is called before the buffer is locked. The caller must
// unhold or discard the slot.
metacache_slot* slot_of(const ext_xattr_io* io, block_buffer* b) {
    metacache* c = ext_xattr_cache_get(io->cache);
    return c ? metacache_slot_acquire(c, b->device, b->block_number) : nullptr;
}

// The change made on `block` (the old one, or the private copy): -5 reported.
int block_edit(const ext_xattr_io* io, inode_record* inode, u8* block, u64 number, u8 index, const char* name,
               u32 len, const void* value, u32 size) {
    ext_xattr_area a = ext_xattr_block_area(block, inode->sb->block_size);
    u8* here = nullptr;
    bool found = !ext_xattr_area_find(a, index, name, len, &here);
    int err = ext_xattr_area_set(a, index, name, len, value, size, here, found);
    // `here` is the entry found, if any. An emptied block gets no new hash, since the store is
    // about to let it go.
    if (!err && !block_empty(block))
        ext_xattr_block_rehash(block, value ? here : nullptr);
    if (err == -eio)
        io->damaged_block_report(inode, number);
    return err;
}

// Takes another hold on the equal block `shared` (its slot held): 0 or the error.
int share(const ext_xattr_io* io, void* h, inode_record* inode, block_buffer* shared, metacache_slot* s) {
    // Charged up front and given back on failure. The slot stays held until the count is raised,
    // because ext_xattr_block_release needs the same slot exclusively and so cannot free the block
    // in between.
    ext_xattr_charge(inode, 1);
    int err = io->write_access(h, shared);
    if (!err) {
        buffer_lock(shared);
        ++header(block_data(shared))->refcount;
        buffer_unlock(shared);
        err = io->metadata_dirty(h, inode, shared);
    }
    metacache_slot_unhold(s);
    if (err)
        ext_xattr_charge(inode, -1);
    else if (io->hold_moved)
        io->hold_moved(h, inode);
    return err;
}

}  // namespace

void ext_xattr_block_release(const ext_xattr_io* io, void* h, inode_record* inode, block_buffer* b) {
    metacache_slot* s = slot_of(io, b);
    int err = io->write_access(h, b);
    if (err) {
        if (s)
            metacache_slot_unhold(s);
        io->error(inode, err);
        return;
    }
    buffer_lock(b);
    e4_xattr_block_header* hdr = header(block_data(b));
    // For the last holder the slot is discarded before the block is freed, so a search by hash
    // cannot hand out a block that is going away.
    if (hdr->refcount == 1) {
        buffer_unlock(b);
        if (s)
            metacache_slot_discard(s);
        io->block_free(h, inode, b);
        return;
    }
    --hdr->refcount;
    buffer_unlock(b);
    if (s)
        metacache_slot_unhold(s);
    err = io->metadata_dirty(h, inode, b);
    io->sync_if_needed(h, inode);
    ext_xattr_charge(inode, -1);
    if (io->hold_moved)
        io->hold_moved(h, inode);
    if (err)
        io->error(inode, err);
}

// First brings `copy` to the wanted contents, then picks the block to hold them: none when it is
// empty, else an equal cached block, the old block if it was edited in place, or a new one.
int ext_xattr_block_store(const ext_xattr_io* io, void* h, inode_record* inode, u8 index, const char* name, u32 len,
                          const void* value, u32 size) {
    u32 bs = inode->sb->block_size;
    if (value && size > bs)
        return -enospc;
    int err = 0;
    block_buffer* old = io->block_read(inode, &err);
    if (err)
        return err;
    // Zeroed, so a block built from nothing has an empty entry list behind its header.
    u8* copy = static_cast<u8*>(sized_alloc(bs, alloc_kernel | alloc_zero));
    if (!copy) {
        if (old)
            buffer_release(old);
        return -enomem;
    }
    bool in_place = false;
    u64 old_block = old ? old->block_number : 0;
    if (old) {
        metacache_slot* s = slot_of(io, old);
        err = io->write_access(h, old);
        if (err) {
            if (s)
                metacache_slot_unhold(s);
            goto out;
        }
        buffer_lock(old);
        u8* data = block_data(old);
        if (header(data)->refcount == 1) {
            // Alone on it: change it where it is.
            if (s)
                metacache_slot_discard(s);
            // The slot was discarded first because the edit changes the hash it was filed under.
            // The block is entered again below unless the edit emptied it.
            err = block_edit(io, inode, data, old_block, index, name, len, value, size);
            buffer_unlock(old);
            if (err)
                goto out;
            if (!block_empty(data))
                ext_xattr_cache_add(io->cache, old);
            err = io->metadata_dirty(h, inode, old);
            if (err)
                goto out;
            in_place = true;
            // The search for an equal block compares against `copy`, so the edited contents are
            // mirrored there.
            memcpy(copy, data, bs);
        } else {
            memcpy(copy, data, bs);
            buffer_unlock(old);
            io->access_drop(h, old);
            if (s)
                metacache_slot_unhold(s);
            // The original's count covers its other holders; the copy starts with this inode
            // alone.
            header(copy)->refcount = 1;
        }
    } else {
        e4_xattr_block_header* hdr = header(copy);
        hdr->magic = ext_xattr_magic;
        hdr->blocks = 1;
        hdr->refcount = 1;
    }
    if (!in_place) {
        err = block_edit(io, inode, copy, old_block, index, name, len, value, size);
        if (err)
            goto out;
    }
    {
        // Stays 0 when the last attribute was removed, which leaves the inode without a block.
        u64 chosen = 0;
        if (!block_empty(copy)) {
            metacache_slot* s = nullptr;
            block_buffer* shared = ext_xattr_shared_find(io->cache, io->device(inode), copy, bs,
                                                         io->share_max, io->cached_read, inode, &s);
            // The search can find the inode's own block, either just edited in place or shared and
            // left equal by the change. The inode already counts as a holder, so the refcount must
            // not rise again.
            if (shared && shared->block_number == old_block) {
                chosen = old_block;  // already ours
                metacache_slot_unhold(s);
                buffer_release(shared);
            } else if (shared) {
                err = share(io, h, inode, shared, s);
                chosen = shared->block_number;
                buffer_release(shared);
                if (err)
                    goto out;
            } else if (in_place) {
                chosen = old_block;
            } else {
                chosen = io->block_new(h, inode, copy, &err);
                if (err)
                    goto out;
            }
        }
        io->block_set(inode, chosen);
        // If block 500 had three holders and the copy went to block 620, the inode now points to
        // 620 and the count of 500 drops to 2.
        if (old && chosen != old_block)
            ext_xattr_block_release(io, h, inode, old);
    }
out:
    object_free(copy);
    if (old)
        buffer_release(old);
    return err;
}

int ext_xattr_place_value(const ext_xattr_place* p, void* h, inode_record* inode, ext_xattr_area& a, bool in_inode,
                          bool in_block, u8 index, const char* name, u32 len, const void* value, u32 size, int flags) {
    bool found = in_inode || in_block;
    if (!found && (flags & ext_xattr_replace))
        return -enodata;
    if (found && (flags & ext_xattr_create))
        return -eexist;
    if (!found && !value)
        return 1;
    if (!value)
        return in_inode ? p->area_set(a, index, name, len, nullptr, 0, inode)
                        : p->block_store(h, inode, index, name, len, nullptr, 0);
    // The block's old copy is removed only after the area has taken the value, so a failure here
    // leaves that copy in place.
    int err = p->area_set(a, index, name, len, value, size, inode);
    if (!err && in_block)
        return p->block_store(h, inode, index, name, len, nullptr, 0);
    if (err == -enospc) {
        // Into the block first: a failure there leaves the attribute where it was.
        err = p->block_store(h, inode, index, name, len, value, size);
        if (!err && in_inode)
            err = p->area_set(a, index, name, len, nullptr, 0, inode);
    }
    return err;
}

}  // namespace kern
