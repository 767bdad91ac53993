#pragma once
// The attribute areas both journalled formats share, as bytes in memory: the entry table and
// value space of an inode's area or of an attribute block, their checks, lookup, editing and
// hashes. No I/O, no locking: the callers hold the buffers and their own locks.
//
//   block: [ header 32 | entries (sorted) ... 0 ... | values packed from the end ]
//   inode: [ 128 + extra | magic | entries ... 0 ... | values up to the inode's end ]
#include "base/types.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

// An area: values at offsets from `values`, `size` bytes; entries from `first`.
struct ext_xattr_area {
    u8* values;
    u32 size;
    u8* first;
    bool sorted;
};

constexpr u32 ext_xattr_header_size = sizeof(e4_xattr_block_header);
constexpr u32 ext_xattr_value_len(u32 size) { return (size + 3) & ~3u; }
inline bool ext_xattr_is_last(const u8* p) { return !(p[0] | p[1] | p[2] | p[3]); }
inline e4_xattr_entry* ext_xattr_entry_at(u8* p) { return reinterpret_cast<e4_xattr_entry*>(p); }
inline u8* ext_xattr_next(u8* p) { return p + ext_xattr_entry_len(ext_xattr_entry_at(p)->name_len); }

inline ext_xattr_area ext_xattr_block_area(u8* block, u32 block_size) {
    return {block, block_size, block + ext_xattr_header_size, true};
}

// The whole area checked: entries end inside it before the values, every value (padded)
// inside and above the table, no value blocks. 0 or -5.
int ext_xattr_area_check(const ext_xattr_area& a);
// A block: magic, blocks field 1, a reference count, then its area. 0 or -5.
int ext_xattr_block_check(const u8* block, u32 block_size);
// 0 with *here the entry, or -61 with *here the insertion place. The area must be checked.
int ext_xattr_area_find(const ext_xattr_area& a, u8 index, const char* name, u32 len, u8** here);
// Sets (value) or removes (null value) the entry at `here` (from the find): 0, -28 when it
// does not fit, -5 when the area fails its check (then nothing is changed).
int ext_xattr_area_set(const ext_xattr_area& a, u8 index, const char* name, u32 len, const void* value, u32 size,
                       u8* here, bool found);
// The terminating word of a checked area.
u8* ext_xattr_area_end(const ext_xattr_area& a);
// Free bytes between the table (and its terminator) and the lowest value.
s64 ext_xattr_area_free(const ext_xattr_area& a);

// The entry hash (the name's bytes as signed values, then the value's words) and the block
// hash over all entries (0: never shared); `changed` (or null) gets its entry hash first.
u32 ext_xattr_entry_hash(const e4_xattr_entry* e, const u8* value_base);
void ext_xattr_block_rehash(u8* block, u8* changed);
// Whether two checked blocks hold the same entries and values.
bool ext_xattr_blocks_equal(const u8* a, const u8* b);

}  // namespace kern
