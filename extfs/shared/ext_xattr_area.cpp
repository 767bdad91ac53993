// Attribute areas in memory: every edit checks the whole area first, so that no offset read
// from the disk moves bytes outside it.
#include "extfs/shared/ext_xattr_area.h"

#include "base/lib/string.h"

namespace kern {

namespace {

// Orders the sought key against an entry by index, then name length, then bytes, so "zz" sorts
// before "abc" under one index. A negative result means the key belongs before the entry.
int compare(const e4_xattr_entry* e, u8 index, const char* name, u32 len) {
    if (index != e->name_index)
        return index < e->name_index ? -1 : 1;
    if (len != e->name_len)
        return len < e->name_len ? -1 : 1;
    return memcmp(name, e->name, len);
}

}  // namespace

int ext_xattr_area_check(const ext_xattr_area& a) {
    u8* end = a.values + a.size;
    u8* p = a.first;
    // The entry's fixed part must lie inside the area before its name length is used, and each
    // step must leave four bytes for the next terminator test.
    while (p + 4 <= end && !ext_xattr_is_last(p)) {
        if (p + sizeof(e4_xattr_entry) > end || ext_xattr_next(p) + 4 > end)
            return -eio;
        p = ext_xattr_next(p);
    }
    if (p + 4 > end)
        return -eio;
    u32 entries_end = u32(p + 4 - a.values);
    // This pass needs no bounds tests because the first one reached a terminator. Only now is
    // entries_end known, the lowest offset at which a value may begin.
    for (u8* q = a.first; !ext_xattr_is_last(q); q = ext_xattr_next(q)) {
        e4_xattr_entry* e = ext_xattr_entry_at(q);
        if (e->value_block)
            return -eio;
        if (e->value_size &&
            (e->value_offset < entries_end || u64(e->value_offset) + ext_xattr_value_len(e->value_size) > a.size))
            return -eio;
    }
    return 0;
}

int ext_xattr_block_check(const u8* block, u32 block_size) {
    auto* hdr = reinterpret_cast<const e4_xattr_block_header*>(block);
    if (hdr->magic != ext_xattr_magic || hdr->blocks != 1 || !hdr->refcount)
        return -eio;
    return ext_xattr_area_check(ext_xattr_block_area(const_cast<u8*>(block), block_size));
}

int ext_xattr_area_find(const ext_xattr_area& a, u8 index, const char* name, u32 len, u8** here) {
    u8* p = a.first;
    for (; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
        int c = compare(ext_xattr_entry_at(p), index, name, len);
        if (!c) {
            *here = p;
            return 0;
        }
        // In a sorted area the first entry that sorts after the key ends the search, and inserting
        // there keeps the order. An unsorted area is walked to its terminator, so new entries go
        // last.
        if (a.sorted && c < 0)
            break;
    }
    *here = p;
    return -enodata;
}

u8* ext_xattr_area_end(const ext_xattr_area& a) {
    u8* p = a.first;
    while (!ext_xattr_is_last(p))
        p = ext_xattr_next(p);
    return p;
}

namespace {

// Without values the result is the area's size, so the first value is placed at the very end.
// Empty values are skipped, since their offset of 0 would pass for the lowest.
u32 lowest_value(const ext_xattr_area& a) {
    u32 floor = a.size;
    for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
        e4_xattr_entry* e = ext_xattr_entry_at(p);
        if (e->value_size && e->value_offset < floor)
            floor = e->value_offset;
    }
    return floor;
}

}  // namespace

// With the lowest value at 4000 and the terminator at 100, 4000 - 100 - 4 leaves 3896 bytes.
s64 ext_xattr_area_free(const ext_xattr_area& a) {
    return s64(lowest_value(a)) - s64(ext_xattr_area_end(a) - a.values) - 4;
}

// `here` and `found` must come from a find on this area with no edit in between. Entry hashes are
// not recomputed here; for a block, ext_xattr_block_rehash does that afterwards.
int ext_xattr_area_set(const ext_xattr_area& a, u8 index, const char* name, u32 len, const void* value, u32 size,
                       u8* here, bool found) {
    if (ext_xattr_area_check(a))
        return -eio;
    u32 floor = lowest_value(a);
    u8* last = ext_xattr_area_end(a);
    s64 free = s64(floor) - s64(last - a.values) - 4;
    u32 elen = ext_xattr_entry_len(len);
    // Space is counted as if the old entry and value were gone. With 20 bytes free, a 24-byte
    // entry and a 10-byte value (12 padded), 56 are available: a new value of 30 bytes needs 24 +
    // 32 and just fits.
    if (found) {
        if (ext_xattr_entry_at(here)->value_size)
            free += ext_xattr_value_len(ext_xattr_entry_at(here)->value_size);
        free += elen;
    }
    if (value && (free < s64(ext_xattr_value_len(size)) || free < s64(elen + ext_xattr_value_len(size))))
        return -enospc;
    if (!found) {
        if (!value)
            return 0;
        // The extra 4 bytes carry the terminator along with the later entries.
        memmove(here + elen, here, u32(last - here) + 4);
        memset(here, 0, elen);
        ext_xattr_entry_at(here)->name_index = index;
        ext_xattr_entry_at(here)->name_len = u8(len);
        memcpy(ext_xattr_entry_at(here)->name, name, len);
    } else {
        e4_xattr_entry* e = ext_xattr_entry_at(here);
        if (e->value_size) {
            u32 offs = e->value_offset, old = ext_xattr_value_len(e->value_size);
            // Values of equal padded length are replaced in place, as 5 and 8 bytes both take 8.
            // The last word is cleared first so that a shorter value leaves no old bytes in its
            // padding, which the entry hash reads.
            if (value && size && old == ext_xattr_value_len(size)) {
                memset(a.values + offs + old - 4, 0, 4);
                memcpy(a.values + offs, value, size);
                e->value_size = size;
                return 0;
            }
            // Cut the old value out: the values below it move up by its length.
            memmove(a.values + floor + old, a.values + floor, offs - floor);
            memset(a.values + floor, 0, old);
            // Offsets must follow the moved bytes. With floor 4000 and an 8-byte value cut at
            // 4040, bytes 4000 to 4039 now start at 4008, so offsets below 4040 grow by 8 and the
            // floor becomes 4008.
            for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
                e4_xattr_entry* o = ext_xattr_entry_at(p);
                if (o->value_size && o->value_offset < offs)
                    o->value_offset = u16(o->value_offset + old);
            }
            floor += old;
            e->value_size = 0;
            e->value_offset = 0;
        }
        if (!value) {
            // The later entries and the terminator close the gap, then the freed tail is zeroed so
            // the space between table and values stays clear.
            memmove(here, here + elen, u32(last - here - elen) + 4);
            memset(last - elen + 4, 0, elen);
            return 0;
        }
    }
    e4_xattr_entry* e = ext_xattr_entry_at(here);
    e->value_size = size;
    e->value_offset = 0;
    if (size) {
        u32 vl = ext_xattr_value_len(size);
        e->value_offset = u16(floor - vl);
        memset(a.values + floor - 4, 0, 4);
        memcpy(a.values + floor - vl, value, size);
    }
    return 0;
}

// Both loops rotate h before mixing, by 5 bits for the name and 16 for the value. The name "ab"
// gives 97, then 3104 ^ 98 = 3138.
u32 ext_xattr_entry_hash(const e4_xattr_entry* e, const u8* value_base) {
    u32 h = 0;
    for (u32 i = 0; i < e->name_len; ++i)
        h = (h << 5) ^ (h >> 27) ^ u32(s32(s8(e->name[i])));
    if (!e->value_block && e->value_size) {
        const u8* v = value_base + e->value_offset;
        for (u32 n = ext_xattr_value_len(e->value_size) / 4; n--; v += 4)
            h = (h << 16) ^ (h >> 16) ^ le32_get(v);
    }
    return h;
}

void ext_xattr_block_rehash(u8* block, u8* changed) {
    auto* hdr = reinterpret_cast<e4_xattr_block_header*>(block);
    if (changed)
        ext_xattr_entry_at(changed)->hash = ext_xattr_entry_hash(ext_xattr_entry_at(changed), block);
    u32 h = 0;
    for (u8* p = block + ext_xattr_header_size; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
        // One entry with hash 0 makes the whole block's hash 0, and ext_xattr_shared_find does not
        // look for such a block.
        if (!ext_xattr_entry_at(p)->hash) {
            h = 0;
            break;
        }
        h = (h << 16) ^ (h >> 16) ^ ext_xattr_entry_at(p)->hash;
    }
    hdr->hash = h;
}

// Walks both tables in step, so entries must be in the same order. Value offsets may differ,
// because only the bytes they lead to are compared.
bool ext_xattr_blocks_equal(const u8* a, const u8* b) {
    u8* p = const_cast<u8*>(a) + ext_xattr_header_size;
    u8* q = const_cast<u8*>(b) + ext_xattr_header_size;
    for (; !ext_xattr_is_last(p); p = ext_xattr_next(p), q = ext_xattr_next(q)) {
        if (ext_xattr_is_last(q))
            return false;
        auto* x = ext_xattr_entry_at(p);
        auto* y = ext_xattr_entry_at(q);
        if (x->hash != y->hash || x->name_len != y->name_len || x->name_index != y->name_index ||
            x->value_size != y->value_size || x->value_block || y->value_block ||
            memcmp(x->name, y->name, x->name_len) || memcmp(a + x->value_offset, b + y->value_offset, x->value_size))
            return false;
    }
    return ext_xattr_is_last(q);
}

}  // namespace kern
