// ext3 extended attributes in the inode area and in the shared attribute block. Every area
// is checked whole before it is used; a change builds the new block contents in a private
// copy unless the inode alone holds its block, then shares an equal cached block when one
// exists (fewer than 1024 holders) or writes a new one.
#include "extfs/ext3/e3_xattr.h"

#include "extfs/ext3/e3_acl.h"

#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/identity/capability.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/ext_disk.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/metacache.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

class mutex_guard {
public:
    explicit mutex_guard(sleeping_mutex* m) : m_(m) { mutex_acquire(m_); }
    ~mutex_guard() { mutex_release(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    sleeping_mutex* m_;
};

constexpr u32 header_size = sizeof(e4_xattr_block_header);
constexpr u32 name_max = 255;
constexpr s32 set_credits = 12;

metacache* block_cache;

metacache* cache() {
    metacache* c = __atomic_load_n(&block_cache, __ATOMIC_ACQUIRE);
    if (c)
        return c;
    metacache* fresh = metacache_setup("e3_xattr", 6);
    if (!fresh)
        return nullptr;
    metacache* expected = nullptr;
    if (!__atomic_compare_exchange_n(&block_cache, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        metacache_teardown(fresh);
        return expected;
    }
    return fresh;
}

u32 value_len(u32 size) { return (size + 3) & ~3u; }
bool is_last(const u8* p) { return !(p[0] | p[1] | p[2] | p[3]); }
e4_xattr_entry* entry(u8* p) { return reinterpret_cast<e4_xattr_entry*>(p); }
u8* next(u8* p) { return p + ext_xattr_entry_len(entry(p)->name_len); }
u32 le32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

// An area of entries: values at offsets from `values`, `size` bytes long; entries from `first`.
struct region {
    u8* values;
    u32 size;
    u8* first;
    bool sorted;
};

// Checks the whole area: entries end inside it before the values, every value inside and
// clear of the entries, no value blocks. 0 or -5.
int region_check(const region& r) {
    u8* end = r.values + r.size;
    u8* p = r.first;
    while (p + 4 <= end && !is_last(p)) {
        if (p + sizeof(e4_xattr_entry) > end || next(p) + 4 > end)
            return -eio;
        p = next(p);
    }
    if (p + 4 > end)
        return -eio;
    u32 entries_end = u32(p + 4 - r.values);
    for (u8* q = r.first; !is_last(q); q = next(q)) {
        e4_xattr_entry* e = entry(q);
        if (e->value_block)
            return -eio;
        if (e->value_size && (e->value_offset < entries_end || u64(e->value_offset) + e->value_size > r.size))
            return -eio;
    }
    return 0;
}

int compare(const e4_xattr_entry* e, u8 index, const char* name, u32 len) {
    if (index != e->name_index)
        return index < e->name_index ? -1 : 1;
    if (len != e->name_len)
        return len < e->name_len ? -1 : 1;
    return memcmp(name, e->name, len);
}

// 0 with *here the entry, or -61 with *here the insertion place.
int region_find(const region& r, u8 index, const char* name, u32 len, u8** here) {
    u8* p = r.first;
    for (; !is_last(p); p = next(p)) {
        int c = compare(entry(p), index, name, len);
        if (!c) {
            *here = p;
            return 0;
        }
        if (r.sorted && c < 0)
            break;
    }
    *here = p;
    return -enodata;
}

u8* region_end(const region& r) {
    u8* p = r.first;
    while (!is_last(p))
        p = next(p);
    return p;
}

// Sets (value) or removes (null value) the entry; `here` from region_find.
int region_set(const region& r, u8 index, const char* name, u32 len, const void* value, u32 size, u8* here,
               bool found) {
    u32 floor = r.size;
    for (u8* p = r.first; !is_last(p); p = next(p))
        if (entry(p)->value_size && entry(p)->value_offset < floor)
            floor = entry(p)->value_offset;
    u8* last = region_end(r);
    s64 free = s64(floor) - s64(last - r.values) - 4;
    if (found) {
        if (entry(here)->value_size)
            free += value_len(entry(here)->value_size);
        free += ext_xattr_entry_len(len);
    }
    if (value && (free < s64(value_len(size)) || free < s64(ext_xattr_entry_len(len) + value_len(size))))
        return -enospc;
    if (!found) {
        if (!value)
            return 0;
        u32 elen = ext_xattr_entry_len(len);
        memmove(here + elen, here, u32(last - here) + 4);
        memset(here, 0, elen);
        entry(here)->name_index = index;
        entry(here)->name_len = u8(len);
        memcpy(entry(here)->name, name, len);
    } else {
        e4_xattr_entry* e = entry(here);
        if (e->value_size) {
            u32 offs = e->value_offset, old = value_len(e->value_size);
            if (value && old == value_len(size) && size) {
                memset(r.values + offs + old - 4, 0, 4);
                memcpy(r.values + offs, value, size);
                e->value_size = size;
                return 0;
            }
            // Cut the old value out: the values below it move up by its length.
            memmove(r.values + floor + old, r.values + floor, offs - floor);
            memset(r.values + floor, 0, old);
            for (u8* p = r.first; !is_last(p); p = next(p))
                if (entry(p)->value_size && entry(p)->value_offset < offs)
                    entry(p)->value_offset = u16(entry(p)->value_offset + old);
            floor += old;
            e->value_size = 0;
            e->value_offset = 0;
        }
        if (!value) {
            u32 elen = ext_xattr_entry_len(len);
            memmove(here, here + elen, u32(last - here - elen) + 4);
            memset(last - elen + 4, 0, elen);
            return 0;
        }
    }
    e4_xattr_entry* e = entry(here);
    e->value_size = size;
    e->value_offset = 0;
    if (size) {
        u32 vl = value_len(size);
        e->value_offset = u16(floor - vl);
        memset(r.values + floor - 4, 0, 4);
        memcpy(r.values + floor - vl, value, size);
    }
    return 0;
}

void block_rehash(u8* block, u8* changed) {
    auto* hdr = reinterpret_cast<e4_xattr_block_header*>(block);
    if (changed)
        entry(changed)->hash = e3_xattr_entry_hash(entry(changed), block);
    u32 h = 0;
    for (u8* p = block + header_size; !is_last(p); p = next(p)) {
        if (!entry(p)->hash) {
            h = 0;
            break;
        }
        h = (h << 16) ^ (h >> 16) ^ entry(p)->hash;
    }
    hdr->hash = h;
}

region block_region(u8* block, u32 bs) { return {block, bs, block + header_size, true}; }

bool block_valid(const u8* block, u32 bs) {
    auto* hdr = reinterpret_cast<const e4_xattr_block_header*>(block);
    return hdr->magic == ext_xattr_magic && hdr->blocks == 1 && hdr->refcount &&
           !region_check(block_region(const_cast<u8*>(block), bs));
}

// The inode area inside the located on-disk inode (size 0 when the inode has none).
region inode_region(inode_record* inode, const e3_inode_location& loc) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    u32 start = ext_inode_base_size + ei->extra_isize;
    if (!ei->extra_isize || start + 8 > fs->e2.inode_size)
        return {nullptr, 0, nullptr, false};
    u8* raw = static_cast<u8*>(buffer_address(loc.buffer)) + loc.offset;
    u8* first = raw + start + 4;
    return {first, fs->e2.inode_size - start - 4, first, false};
}

u8* area_magic(const region& r) { return r.first - 4; }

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

void cache_add(block_buffer* b) {
    metacache* c = cache();
    if (!c)
        return;
    metacache_slot* s = metacache_slot_new(c, alloc_kernel);
    if (!s)
        return;
    auto* hdr = static_cast<e4_xattr_block_header*>(buffer_address(b));
    if (metacache_slot_add(s, b->device, b->block_number, hdr->hash))
        metacache_slot_discard(s);
    else
        metacache_slot_unhold(s);
}

// Whether two blocks hold the same entries and values.
bool blocks_equal(const u8* a, const u8* b) {
    const u8* p = a + header_size;
    const u8* q = b + header_size;
    for (; !is_last(p); p = next(const_cast<u8*>(p)), q = next(const_cast<u8*>(q))) {
        if (is_last(q))
            return false;
        auto* x = reinterpret_cast<const e4_xattr_entry*>(p);
        auto* y = reinterpret_cast<const e4_xattr_entry*>(q);
        if (x->hash != y->hash || x->name_len != y->name_len || x->name_index != y->name_index ||
            x->value_size != y->value_size || x->value_block || y->value_block ||
            memcmp(x->name, y->name, x->name_len) || memcmp(a + x->value_offset, b + y->value_offset, x->value_size))
            return false;
    }
    return is_last(q);
}

// An equal cached block another inode may share, referenced and held, or null.
block_buffer* shared_find(inode_record* inode, const u8* copy, metacache_slot** slot) {
    e3_fs_info* fs = e3_sb(inode->sb);
    metacache* c = cache();
    u32 hash = reinterpret_cast<const e4_xattr_block_header*>(copy)->hash;
    if (!c || !hash)
        return nullptr;
    metacache_slot* s = metacache_key_first(c, fs->e2.device, hash);
    while (s) {
        if (is_err(s)) {
            s = metacache_key_first(c, fs->e2.device, hash);  // it went while we waited: again
            continue;
        }
        block_buffer* b = buffer_read_block(fs->e2.device, s->block, fs->e2.block_size);
        if (b) {
            auto* hdr = static_cast<const e4_xattr_block_header*>(buffer_address(b));
            if (hdr->refcount < e3_xattr_share_max && blocks_equal(static_cast<u8*>(buffer_address(b)), copy)) {
                *slot = s;
                return b;
            }
            buffer_release(b);
        }
        s = metacache_key_next(s, fs->e2.device, hash);
    }
    return nullptr;
}

void inode_charge(inode_record* inode, s64 blocks) {
    e3_fs_info* fs = e3_sb(inode->sb);
    s64 sectors = blocks << (fs->e2.block_bits - 9);
    spinlock_guard g(&inode->lock);
    inode->blocks = u64(s64(inode->blocks) + sectors);
}

void sync_if_needed(journal1_handle* h, inode_record* inode) {
    if ((inode->sb->flags & 0x10) || (inode->flags & 0x1))
        h->flags |= j1_handle_sync;
}

// Lets go of the inode's hold on the block: freed with its last holder.
void block_release(journal1_handle* h, inode_record* inode, block_buffer* b) {
    e3_fs_info* fs = e3_sb(inode->sb);
    metacache* c = cache();
    metacache_slot* s = c ? metacache_slot_acquire(c, b->device, b->block_number) : nullptr;
    int err = e3_jnl_write_access("e3_xattr_block_release", h, b);
    if (err) {
        if (s)
            metacache_slot_unhold(s);
        e3_error_std(fs, "e3_xattr_block_release", err);
        return;
    }
    buffer_lock(b);
    auto* hdr = static_cast<e4_xattr_block_header*>(buffer_address(b));
    if (hdr->refcount == 1) {
        buffer_unlock(b);
        if (s)
            metacache_slot_discard(s);
        u32 blk = u32(b->block_number);
        e3_blocks_free(h, inode, blk, 1);
        buffer_hold(b);
        e3_block_forget(h, 1, inode, b, blk);
        return;
    }
    --hdr->refcount;
    buffer_unlock(b);
    err = e3_jnl_dirty_metadata("e3_xattr_block_release", h, b);
    sync_if_needed(h, inode);
    inode_charge(inode, -1);
    e3_inode_mark_dirty(h, inode);
    if (s)
        metacache_slot_unhold(s);
    if (err)
        e3_error_std(fs, "e3_xattr_block_release", err);
}

// Stores the change in the attribute block: in place when the inode alone holds it, else on a
// copy that is shared with an equal block or written to a new one.
int block_store(journal1_handle* h, inode_record* inode, u8 index, const char* name, u32 len, const void* value,
                u32 size) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    u32 bs = fs->e2.block_size;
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
    if (old) {
        metacache* c = cache();
        metacache_slot* s = c ? metacache_slot_acquire(c, old->device, old->block_number) : nullptr;
        err = e3_jnl_write_access("e3_xattr_block_store", h, old);
        if (err) {
            if (s)
                metacache_slot_unhold(s);
            goto out;
        }
        buffer_lock(old);
        u8* data = static_cast<u8*>(buffer_address(old));
        if (reinterpret_cast<e4_xattr_block_header*>(data)->refcount == 1) {
            // Alone on it: change it where it is.
            if (s)
                metacache_slot_discard(s);
            region r = block_region(data, bs);
            u8* here = nullptr;
            bool found = !region_find(r, index, name, len, &here);
            err = region_set(r, index, name, len, value, size, here, found);
            if (!err && !is_last(data + header_size))
                block_rehash(data, value && found ? here : (value ? here : nullptr));
            buffer_unlock(old);
            if (err)
                goto out;
            if (!is_last(data + header_size))
                cache_add(old);
            err = e3_jnl_dirty_metadata("e3_xattr_block_store", h, old);
            in_place = true;
            memcpy(copy, data, bs);
        } else {
            memcpy(copy, data, bs);
            buffer_unlock(old);
            journal1_access_cancel(h, old);
            if (s)
                metacache_slot_unhold(s);
            reinterpret_cast<e4_xattr_block_header*>(copy)->refcount = 1;
        }
    } else {
        auto* hdr = reinterpret_cast<e4_xattr_block_header*>(copy);
        hdr->magic = ext_xattr_magic;
        hdr->blocks = 1;
        hdr->refcount = 1;
    }
    if (!in_place) {
        region r = block_region(copy, bs);
        u8* here = nullptr;
        bool found = !region_find(r, index, name, len, &here);
        err = region_set(r, index, name, len, value, size, here, found);
        if (err == -eio)
            e3_fs_error(fs, "e3_xattr_block_store", "inode %u: bad attribute block", inode->number);
        if (err)
            goto out;
        if (!is_last(copy + header_size))
            block_rehash(copy, value ? here : nullptr);
    }
    {
        u32 chosen = 0;
        u32 old_block = ei->e2.file_acl;
        if (!is_last(copy + header_size)) {
            metacache_slot* s = nullptr;
            block_buffer* shared = shared_find(inode, copy, &s);
            if (shared && shared->block_number == old_block) {
                chosen = old_block;  // already ours
                metacache_slot_unhold(s);
                buffer_release(shared);
            } else if (shared) {
                inode_charge(inode, 1);
                err = e3_jnl_write_access("e3_xattr_block_store", h, shared);
                if (!err) {
                    buffer_lock(shared);
                    ++static_cast<e4_xattr_block_header*>(buffer_address(shared))->refcount;
                    buffer_unlock(shared);
                    err = e3_jnl_dirty_metadata("e3_xattr_block_store", h, shared);
                }
                metacache_slot_unhold(s);
                if (err)
                    inode_charge(inode, -1);
                else
                    chosen = u32(shared->block_number);
                buffer_release(shared);
                if (err)
                    goto out;
                e3_inode_mark_dirty(h, inode);
            } else if (in_place) {
                chosen = old_block;
            } else {
                u32 goal = fs->e2.disk->first_data_block + ei->e2.block_group * fs->e2.disk->blocks_per_group;
                mutex_acquire(&ei->e2.truncate_mutex);
                u32 blk = e3_block_new(h, inode, goal, &err);
                mutex_release(&ei->e2.truncate_mutex);
                if (err)
                    goto out;
                block_buffer* nb = buffer_get(fs->e2.device, blk, bs);
                if (!nb) {
                    e3_blocks_free(h, inode, blk, 1);
                    err = -eio;
                    goto out;
                }
                buffer_lock(nb);
                err = journal1_access_for_create(h, nb);
                if (err) {
                    buffer_unlock(nb);
                    buffer_release(nb);
                    e3_blocks_free(h, inode, blk, 1);
                    err = -eio;
                    goto out;
                }
                memcpy(buffer_address(nb), copy, bs);
                bb_set(nb, bb_up_to_date);
                buffer_unlock(nb);
                cache_add(nb);
                err = e3_jnl_dirty_metadata("e3_xattr_block_store", h, nb);
                buffer_release(nb);
                chosen = blk;
            }
        }
        ei->e2.file_acl = chosen;
        if (old && chosen != old_block)
            block_release(h, inode, old);
    }
out:
    object_free(copy);
    if (old)
        buffer_release(old);
    return err;
}

int inode_area_set(region& r, u8 index, const char* name, u32 len, const void* value, u32 size, inode_record* inode) {
    if (!r.size)
        return -enospc;
    u8* magic = area_magic(r);
    if (le32(magic) != ext_xattr_magic) {
        memset(r.first, 0, r.size);  // a fresh area: no entries yet
    }
    u8* here = nullptr;
    bool found = !region_find(r, index, name, len, &here);
    int err = region_set(r, index, name, len, value, size, here, found);
    if (err)
        return err;
    bool any = !is_last(r.first);
    u32 m = any ? ext_xattr_magic : 0;
    memcpy(magic, &m, 4);
    if (any)
        e3_state_set(e3_i(inode), e3_state_xattr);
    else
        e3_state_clear(e3_i(inode), e3_state_xattr);
    return 0;
}

bool inode_area_live(inode_record* inode, const region& r) {
    return r.size && e3_state_test(e3_i(inode), e3_state_xattr) && le32(area_magic(r)) == ext_xattr_magic;
}

}  // namespace

u32 e3_xattr_entry_hash(const e4_xattr_entry* e, const u8* value_base) {
    u32 h = 0;
    for (u32 i = 0; i < e->name_len; ++i)
        h = (h << 5) ^ (h >> 27) ^ u32(s32(s8(e->name[i])));
    if (!e->value_block && e->value_size) {
        const u8* v = value_base + e->value_offset;
        for (u32 n = value_len(e->value_size) / 4; n--; v += 4)
            h = (h << 16) ^ (h >> 16) ^ le32(v);
    }
    return h;
}

long e3_xattr_value_get(inode_record* inode, u8 index, const char* name, void* buffer, u32 size) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    if (!name)
        return -einval;
    u32 len = u32(strlen(name));
    if (len > name_max)
        return -erange;
    mutex_guard g(&ei->xattr_mutex);
    if (e3_state_test(ei, e3_state_xattr)) {
        e3_inode_location loc{};
        int err = e3_inode_location_get(inode, &loc);
        if (err)
            return err;
        region r = inode_region(inode, loc);
        if (inode_area_live(inode, r)) {
            if (region_check(r)) {
                buffer_release(loc.buffer);
                e3_fs_error(fs, "e3_xattr_value_get", "inode %u: bad attribute area", inode->number);
                return -eio;
            }
            u8* here = nullptr;
            if (!region_find(r, index, name, len, &here)) {
                e4_xattr_entry* e = entry(here);
                long n = e->value_size;
                if (buffer) {
                    if (size < e->value_size)
                        n = -erange;
                    else
                        memcpy(buffer, r.values + e->value_offset, e->value_size);
                }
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
    cache_add(b);
    u8* data = static_cast<u8*>(buffer_address(b));
    region r = block_region(data, fs->e2.block_size);
    u8* here = nullptr;
    long n = -enodata;
    if (!region_find(r, index, name, len, &here)) {
        e4_xattr_entry* e = entry(here);
        n = e->value_size;
        if (buffer) {
            if (size < e->value_size)
                n = -erange;
            else
                memcpy(buffer, data + e->value_offset, e->value_size);
        }
    }
    buffer_release(b);
    return n;
}

namespace {

const xattr_handler* handler_of(u8 index);

long names_of(direntry* d, const region& r, char* buffer, u32 size, u32* used) {
    for (u8* p = r.first; !is_last(p); p = next(p)) {
        e4_xattr_entry* e = entry(p);
        const xattr_handler* hd = handler_of(e->name_index);
        if (!hd)
            continue;
        char* at = buffer ? buffer + *used : nullptr;
        u32 left = buffer ? size - *used : 0;
        long n = hd->list(d, at, left, e->name, e->name_len, hd->flags);
        if (n < 0)
            return n;
        if (buffer && u32(n) > left)
            return -erange;
        *used += u32(n);
    }
    return 0;
}

}  // namespace

long e3_xattr_names_list(direntry* d, char* buffer, u32 size) {
    inode_record* inode = d->inode;
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    mutex_guard g(&ei->xattr_mutex);
    u32 used = 0;
    if (e3_state_test(ei, e3_state_xattr)) {
        e3_inode_location loc{};
        int err = e3_inode_location_get(inode, &loc);
        if (err)
            return err;
        region r = inode_region(inode, loc);
        long n = 0;
        if (inode_area_live(inode, r))
            n = region_check(r) ? -eio : names_of(d, r, buffer, size, &used);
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
        region r = block_region(static_cast<u8*>(buffer_address(b)), fs->e2.block_size);
        long n = names_of(d, r, buffer, size, &used);
        buffer_release(b);
        if (n)
            return n;
    }
    return used;
}

int e3_xattr_value_set_in_handle(journal1_handle* h, inode_record* inode, u8 index, const char* name,
                                 const void* value, u32 size, int flags) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    if (!name)
        return -einval;
    u32 len = u32(strlen(name));
    if (len > name_max)
        return -erange;
    mutex_guard g(&ei->xattr_mutex);
    e3_inode_location loc{};
    int err = e3_inode_write_prepare(h, inode, &loc);
    if (err)
        return err;
    // A new inode's slot is cleared once, here, so that a later write keeps the area.
    if (e3_state_test_clear(ei, e3_state_new) || (ei->e2.state & e2_state_new)) {
        ei->e2.state &= u16(~e2_state_new);
        memset(static_cast<u8*>(buffer_address(loc.buffer)) + loc.offset, 0, fs->e2.inode_size);
    }
    region r = inode_region(inode, loc);
    bool in_inode = false, in_block = false;
    if (inode_area_live(inode, r)) {
        if (region_check(r)) {
            e3_fs_error(fs, "e3_xattr_set", "inode %u: bad attribute area", inode->number);
            buffer_release(loc.buffer);
            return -eio;
        }
        u8* here = nullptr;
        in_inode = !region_find(r, index, name, len, &here);
    }
    if (!in_inode && ei->e2.file_acl) {
        block_buffer* b = attr_block_read(inode, &err);
        if (!b) {
            buffer_release(loc.buffer);
            return err;
        }
        region br = block_region(static_cast<u8*>(buffer_address(b)), fs->e2.block_size);
        u8* here = nullptr;
        in_block = !region_find(br, index, name, len, &here);
        buffer_release(b);
    }
    bool found = in_inode || in_block;
    if (!found && (flags & e3_xattr_replace))
        err = -enodata;
    else if (found && (flags & e3_xattr_create))
        err = -eexist;
    else if (!found && !value)
        err = 0;
    else if (!value)
        err = in_inode ? inode_area_set(r, index, name, len, nullptr, 0, inode)
                       : block_store(h, inode, index, name, len, nullptr, 0);
    else {
        err = inode_area_set(r, index, name, len, value, size, inode);
        if (!err && in_block)
            err = block_store(h, inode, index, name, len, nullptr, 0);
        else if (err == -enospc) {
            err = block_store(h, inode, index, name, len, value, size);
            if (!err && in_inode)
                err = inode_area_set(r, index, name, len, nullptr, 0, inode);
        }
    }
    if (!err) {
        if (!(fs->e2.disk->compat_features & ext_compat_xattr)) {
            block_buffer* sbb = fs->e2.sb_buffer;
            if (sbb && !e3_jnl_write_access("e3_xattr_set", h, sbb)) {
                fs->e2.disk->compat_features |= ext_compat_xattr;
                e3_jnl_dirty_metadata("e3_xattr_set", h, sbb);
            }
        }
        inode->change_time = inode_time_now(inode);
        err = e3_inode_to_disk(h, inode, &loc);
        sync_if_needed(h, inode);
    }
    buffer_release(loc.buffer);
    return err;
}

int e3_xattr_value_set(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags) {
    int retries = 0, err;
    do {
        journal1_handle* h = e3_handle_start(inode->sb, set_credits);
        if (is_err(h))
            return int(ptr_err(h));
        err = e3_xattr_value_set_in_handle(h, inode, index, name, value, size, flags);
        int e = e3_handle_stop("e3_xattr_value_set", h);
        err = err ? err : e;
    } while (err == -enospc && e3_retry_alloc_check(inode->sb, &retries));
    return err;
}

void e3_xattr_inode_delete(journal1_handle* h, inode_record* inode) {
    e3_inode_mem* ei = e3_i(inode);
    if (!ei->e2.file_acl)
        return;
    int err = 0;
    block_buffer* b = attr_block_read(inode, &err);
    if (!b)
        return;
    block_release(h, inode, b);
    ei->e2.file_acl = 0;
    buffer_release(b);
}

void e3_xattr_device_purge(superblock_record* sb) { metacache_device_purge(e3_sb(sb)->e2.device); }

void e3_xattr_exit() {
    metacache* c = __atomic_exchange_n(&block_cache, nullptr, __ATOMIC_ACQ_REL);
    if (c)
        metacache_teardown(c);
}

// Handlers of the user, trusted and security names.
namespace {

long prefixed_list(const char* prefix, char* buffer, u32 size, const char* name, u32 len) {
    u32 pl = u32(strlen(prefix)), need = pl + len + 1;
    if (buffer && size >= need) {
        memcpy(buffer, prefix, pl);
        memcpy(buffer + pl, name, len);
        buffer[pl + len] = 0;
    }
    return need;
}

bool user_enabled(direntry* d) { return e3_sb(d->inode->sb)->options & e3_opt_user_xattr; }

long user_list(direntry* d, char* buffer, u32 size, const char* name, u32 len, u32) {
    return user_enabled(d) ? prefixed_list("user.", buffer, size, name, len) : 0;
}
long user_get(direntry* d, const char* name, void* buffer, u32 size, u32) {
    if (!*name)
        return -einval;
    if (!user_enabled(d))
        return -eopnotsupp;
    return e3_xattr_value_get(d->inode, e3_xattr_index_user, name, buffer, size);
}
int user_set(direntry* d, const char* name, const void* value, u32 size, int flags, u32) {
    if (!*name)
        return -einval;
    if (!user_enabled(d))
        return -eopnotsupp;
    return e3_xattr_value_set(d->inode, e3_xattr_index_user, name, value, size, flags);
}
long trusted_list(direntry*, char* buffer, u32 size, const char* name, u32 len, u32) {
    return capability_check(capability_sys_admin) ? prefixed_list("trusted.", buffer, size, name, len) : 0;
}
long indexed_get(direntry* d, const char* name, void* buffer, u32 size, u32 index) {
    if (!*name)
        return -einval;
    return e3_xattr_value_get(d->inode, u8(index), name, buffer, size);
}
int indexed_set(direntry* d, const char* name, const void* value, u32 size, int flags, u32 index) {
    if (!*name)
        return -einval;
    return e3_xattr_value_set(d->inode, u8(index), name, value, size, flags);
}
long security_list(direntry*, char* buffer, u32 size, const char* name, u32 len, u32) {
    return prefixed_list("security.", buffer, size, name, len);
}

const xattr_handler user_handler = {"user.", e3_xattr_index_user, user_list, user_get, user_set};
const xattr_handler trusted_handler = {"trusted.", e3_xattr_index_trusted, trusted_list, indexed_get, indexed_set};
const xattr_handler security_handler = {"security.", e3_xattr_index_security, security_list, indexed_get,
                                        indexed_set};

}  // namespace

namespace {
const xattr_handler* handler_of(u8 index) {
    switch (index) {
    case e3_xattr_index_user:
        return &user_handler;
    case e3_xattr_index_acl_access:
        return &e3_acl_access_handler;
    case e3_xattr_index_acl_default:
        return &e3_acl_default_handler;
    case e3_xattr_index_trusted:
        return &trusted_handler;
    case e3_xattr_index_security:
        return &security_handler;
    default:
        return nullptr;
    }
}
}  // namespace

const xattr_handler* const e3_xattr_handlers[] = {&user_handler,     &trusted_handler,        &e3_acl_access_handler,
                                                  &e3_acl_default_handler, &security_handler, nullptr};

}  // namespace kern
