// ext4's extent-tree and block-mapping trace events, one layout per class. An extent is
// recorded as the tree holds it: its first logical block, its 48-bit start widened to 64
// bits, and its actual length (the unwritten mark taken off the stored length).
#include "ext4/extents/e4_extent_trace.h"

#include "ext4/extents/e4_extent.h"
#include "ext4/inode/e4_inode.h"
#include "extfs/shared/ext_event_layouts.h"

namespace kern {

namespace e4_extent_events {
using ext_events::device_of;
using ext_events::device_print;
using ext_events::sb_device;

// Removal may name an empty leaf: no extent, zero fields.
inline u32 first_of(const e4_extent_leaf* e) { return e ? e->first_block : 0; }
// The start is the 48-bit value of both halves: start_hi 1 with start_lo 5 gives 4294967301, so
// the record needs a 64-bit field for it. A null extent gives 0 here and in the two neighbours,
// which keeps the layouts below free of null tests.
inline u64 start_of(const e4_extent_leaf* e) { return e ? e4_ext_start(e) : 0; }
// Stored lengths 10 and 32778 both come out as 10, because the unwritten mark is worth 32768. A
// record therefore shows how many blocks an extent covers but not whether they are unwritten. As
// block 0 is a legal first block, a length of 0 is the clearer sign that no extent was given.
inline u32 length_of(const e4_extent_leaf* e) { return e ? e4_ext_length(e) : 0; }

// The %llu conversions below take exactly unsigned long long, while a 64-bit typedef may be
// unsigned long on some targets. A u64 passed through a variadic call goes through this cast
// first.
inline unsigned long long ull(u64 v) { return static_cast<unsigned long long>(v); }
// Reads one field of a raw record. The offset counts from the start of the record, not from the
// first field, and T has to agree with the width and signedness given in fields[]: nothing here
// compares the two.
template <typename T>
inline T w(const u8* r, u32 offset) {
    return event_record_word<T>(r, offset);
}

// Conversion of an unwritten extent starts: the request and the extent it falls in.
struct unwritten_convert_layout {
    // Each entry gives type, name, offset and size. The offsets appear again as bare numbers in
    // print, and the names again in the format string further down, so moving or renaming a field
    // means changing all of them together. The fields of every layout here start at byte 12 and
    // leave the bytes before it alone.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},     {"u32", "dev", 16, 4},
                                             {"u32", "lblk", 20, 4},    {"u32", "len", 24, 4},
                                             {"u32", "ext_lblk", 28, 4}, {"u32", "ext_len", 32, 4},
                                             {"u64", "ext_pblk", 36, 8}};
    // The last field starts at 36 and takes 8 bytes, which gives 44. The 64-bit field sits on a
    // multiple of 4 but not of 8, directly behind its neighbour; aligning it to 8 would move it
    // and change the record's size.
    static constexpr u32 fixed_size = 44;
    // Hands the values to f in the order of fields[], here and in each layout below. Several
    // neighbours share the type u32, so two swapped arguments would still compile and simply land
    // under each other's names.
    template <typename F>
    static void values(F f, const inode_record* inode, const e4_map_request* map, const e4_extent_leaf* ex) {
        f(inode->number, device_of(inode), map->logical, map->length, first_of(ex), length_of(ex), start_of(ex));
    }
    // Works from the record's bytes alone, with no inode or extent at hand, so whatever the text
    // needs must have been stored by values. The device comes first although it is the second
    // field.
    static int print(tracetext_buffer* b, const u8* r) {
        // When device_print returns 0 the && stops there, the rest of the line is not written and
        // the result is 0. Otherwise the result is 1 or 0, depending on whether tracetext_printf
        // returned nonzero. The other layouts' print functions follow the same rule.
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u len %u ext_lblk %u ext_len %u ext_pblk %llu\n", w<u32>(r, 12),
                                w<u32>(r, 20), w<u32>(r, 24), w<u32>(r, 28), w<u32>(r, 32), ull(w<u64>(r, 36)));
    }
};

// The written head of an unwritten extent goes to its initialised neighbour.
struct unwritten_convert_fast_layout {
    // Two extents are stored side by side, each as first block, length and start. The first group
    // takes bytes 28 to 43 and the second 44 to 59, so the same field of the second extent lies 16
    // bytes further on.
    static constexpr event_field fields[] = {
        {"u32", "ino", 12, 4},         {"u32", "dev", 16, 4},          {"u32", "lblk", 20, 4},
        {"u32", "len", 24, 4},         {"u32", "first_lblk", 28, 4},   {"u32", "first_len", 32, 4},
        {"u64", "first_pblk", 36, 8},  {"u32", "second_lblk", 44, 4},  {"u32", "second_len", 48, 4},
        {"u64", "second_pblk", 52, 8}};
    // 52 + 8: the second extent's start is the last field.
    static constexpr u32 fixed_size = 60;
    template <typename F>
    static void values(F f, const inode_record* inode, const e4_map_request* map, const e4_extent_leaf* first,
                       const e4_extent_leaf* second) {
        // Both extents are read when the event fires. Fired after the tree has been changed, the
        // record would show the changed lengths and starts. Either extent may be null and then
        // leaves three zeroes.
        f(inode->number, device_of(inode), map->logical, map->length, first_of(first), length_of(first),
          start_of(first), first_of(second), length_of(second), start_of(second));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b,
                                "ino %u lblk %u len %u first_lblk %u first_len %u first_pblk %llu "
                                "second_lblk %u second_len %u second_pblk %llu\n",
                                w<u32>(r, 12), w<u32>(r, 20), w<u32>(r, 24), w<u32>(r, 28), w<u32>(r, 32),
                                ull(w<u64>(r, 36)), w<u32>(r, 44), w<u32>(r, 48), ull(w<u64>(r, 52)));
    }
};

// A mapping through either tree starts.
struct map_begin_layout {
    // Only numbers are stored, and nothing in them is particular to an extent tree. That is why
    // two events, one for each kind of block map, can share this layout.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u32", "len", 24, 4}, {"u32", "flags", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 logical, u32 length, u32 flags) {
        // The range comes as plain numbers, not as a request, so the event can also be fired where
        // no e4_map_request exists.
        f(inode->number, device_of(inode), logical, length, flags);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The flags are printed in decimal: e4_get_convert | e4_get_punch, 0x10 | 0x20, appears as
        // 48.
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u len %u flags %u\n", w<u32>(r, 12), w<u32>(r, 20), w<u32>(r, 24),
                                w<u32>(r, 28));
    }
};

// A mapping ends: what the request was answered with.
struct map_end_layout {
    // The fifth value, 1, is given for the int fields and left out for the unsigned ones, in this
    // layout and the others. It belongs with the s32 read and the %d in print, which let a
    // negative error such as -28 appear as such.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},  {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u64", "pblk", 24, 8}, {"u32", "len", 32, 4}, {"int", "ret", 36, 4, 1}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode, const e4_map_request* map, s32 result) {
        // Physical block and length are taken from the request as it stands at this moment, so
        // they show the answer only if the event fires after the mapping has filled them in.
        f(inode->number, device_of(inode), map->logical, map->physical, map->length, result);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u pblk %llu len %u ret %d\n", w<u32>(r, 12), w<u32>(r, 20),
                                ull(w<u64>(r, 24)), w<u32>(r, 32), w<s32>(r, 36));
    }
};

// A tree node is read on the way to a logical block.
struct extent_load_layout {
    // The pblk here is the tree node's own block, not a data block of the file. Records for the
    // same lblk with different pblk values thus trace the way down the tree.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u64", "pblk", 24, 8}};
    // The node's block starts at 24 and takes 8 bytes, so the size is 32 without padding.
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 logical, u64 node) {
        f(inode->number, device_of(inode), logical, node);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u pblk %llu\n", w<u32>(r, 12), w<u32>(r, 20), ull(w<u64>(r, 24)));
    }
};

// A mapping meets an unwritten extent.
struct unwritten_handle_layout {
    // There are two physical blocks in one record: pblk at 24 comes from the request, newblk at 44
    // from the caller's own argument. They need not agree.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},       {"u32", "dev", 16, 4},
                                             {"u32", "lblk", 20, 4},      {"u64", "pblk", 24, 8},
                                             {"u32", "len", 32, 4},       {"int", "flags", 36, 4, 1},
                                             {"u32", "allocated", 40, 4}, {"u64", "newblk", 44, 8}};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const inode_record* inode, const e4_map_request* map, u32 flags, u32 allocated,
                       u64 newblock) {
        // The flags arrive unsigned but their field is an int, hence the cast. A set top bit would
        // print as a negative number, unlike in map_begin_layout, where the flags stay unsigned.
        f(inode->number, device_of(inode), map->logical, map->physical, map->length, s32(flags), allocated, newblock);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u pblk %llu len %u flags %d allocated %u newblk %llu\n",
                                w<u32>(r, 12), w<u32>(r, 20), ull(w<u64>(r, 24)), w<u32>(r, 32), w<s32>(r, 36),
                                w<u32>(r, 40), ull(w<u64>(r, 44)));
    }
};

// Whether a neighbour's cluster took the request: the request as answered, and the answer.
struct cluster_reuse_layout {
    // This event has a superblock and no inode, so there is no ino field and the device takes its
    // place at 12. The fields behind it lie 4 bytes earlier than in the inode events: lblk is at
    // 16, not at 20.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "lblk", 16, 4}, {"u64", "pblk", 20, 8},
                                             {"u32", "len", 28, 4},   {"u32", "flags", 32, 4},
                                             {"int", "ret", 36, 4, 1}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const superblock_record* sb, const e4_map_request* map, s32 result) {
        // The flags are the request's own, read from the map after the decision, and not a
        // separate argument as in unwritten_handle_layout.
        f(sb_device(sb), map->logical, map->physical, map->length, map->flags, result);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The device word is read at 12 here, where the other layouts read it at 16. Copying the
        // call from one of them would print the logical block as a device.
        return device_print(b, w<u32>(r, 12)) &&
               tracetext_printf(b, "lblk %u pblk %llu len %u flags %u ret %d\n", w<u32>(r, 16), ull(w<u64>(r, 20)),
                                w<u32>(r, 28), w<u32>(r, 32), w<s32>(r, 36));
    }
};

// A range goes into the one-extent cache (start 0: a hole).
struct cache_put_layout {
    // The length comes before the start here, the reverse of the extent records below, so pblk is
    // at 28 and not at 24. There is no field for the gap that e4_ext_cache_put can also take.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u32", "len", 24, 4}, {"u64", "pblk", 28, 8}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 first, u32 length, u64 start) {
        f(inode->number, device_of(inode), first, length, start);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u len %u pblk %llu\n", w<u32>(r, 12), w<u32>(r, 20), w<u32>(r, 24),
                                ull(w<u64>(r, 28)));
    }
};

// The one-extent cache is asked for a block.
struct cache_lookup_layout {
    // Only the block asked for and the answer are kept. The range the cache held is not part of
    // the record; an earlier cache_put record is the place to look for it.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"int", "ret", 24, 4, 1}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 logical, s32 found) {
        // The answer is an s32 to match the int field and its %d.
        f(inode->number, device_of(inode), logical, found);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u ret %d\n", w<u32>(r, 12), w<u32>(r, 20), w<s32>(r, 24));
    }
};

// The extent that answers a mapping.
struct extent_show_layout {
    // The length takes 16 bits: the longest actual length, 32768, still fits in an unsigned field.
    // The field ends at 34, and the size below rounds that up to 36.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u64", "pblk", 24, 8}, {"u16", "len", 32, 2}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, const e4_extent_leaf* ex) {
        // The narrowing to u16 loses nothing because length_of has already removed the unwritten
        // mark: a stored 65535 becomes 32767.
        f(inode->number, device_of(inode), first_of(ex), start_of(ex), u16(length_of(ex)));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u pblk %llu len %u\n", w<u32>(r, 12), w<u32>(r, 20),
                                ull(w<u64>(r, 24)), unsigned(w<u16>(r, 32)));
    }
};

// Blocks [from, to] of one extent are freed; `partial` is the cluster still waiting (0: none).
struct blocks_remove_layout {
    // The 16-bit length ends at 34 and the next field starts at 36, so bytes 34 and 35 belong to
    // no field. The offsets are written by hand, and the gap keeps the 32-bit fields on multiples
    // of 4.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},   {"u32", "dev", 16, 4},
                                             {"u32", "lblk", 20, 4},  {"u64", "pblk", 24, 8},
                                             {"u16", "len", 32, 2},   {"u32", "from", 36, 4},
                                             {"u32", "to", 40, 4},    {"u64", "partial", 44, 8}};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const inode_record* inode, const e4_extent_leaf* ex, u32 from, u32 to, u64 partial) {
        // The extent is recorded whole, next to the part of it that goes. Both ends of that part
        // are included: from 100 to 109 means ten blocks.
        f(inode->number, device_of(inode), first_of(ex), start_of(ex), u16(length_of(ex)), from, to, partial);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u pblk %llu len %u from %u to %u partial %llu\n", w<u32>(r, 12),
                                w<u32>(r, 20), ull(w<u64>(r, 24)), unsigned(w<u16>(r, 32)), w<u32>(r, 36),
                                w<u32>(r, 40), ull(w<u64>(r, 44)));
    }
};

// A leaf is trimmed from its last extent backwards. The actual length reaches 32768 (an
// initialised extent's longest), which a signed 16-bit field would show as negative: unsigned.
struct leaf_remove_layout {
    // The extent's first block is at 24 here because the walk's own start comes before it at 20.
    // Bytes 38 and 39 are unused, which puts the 64-bit partial at 40.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},  {"u32", "dev", 16, 4},
                                             {"u32", "start", 20, 4}, {"u32", "lblk", 24, 4},
                                             {"u64", "pblk", 28, 8}, {"u16", "len", 36, 2},
                                             {"u64", "partial", 40, 8}};
    static constexpr u32 fixed_size = 48;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 start, const e4_extent_leaf* last, u64 partial) {
        // A null last extent gives zeroes for lblk, pblk and len, while start and partial are
        // still recorded as passed.
        f(inode->number, device_of(inode), start, first_of(last), start_of(last), u16(length_of(last)), partial);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u start %u lblk %u pblk %llu len %u partial %llu\n", w<u32>(r, 12),
                                w<u32>(r, 20), w<u32>(r, 24), ull(w<u64>(r, 28)), unsigned(w<u16>(r, 36)),
                                ull(w<u64>(r, 40)));
    }
};

// An index entry goes, with the node block it led to.
struct index_remove_layout {
    // No logical block is stored, only the node's. Without an lblk at 20 the 64-bit block moves up
    // to that place, and the record ends at 28.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u64", "pblk", 20, 8}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, u64 node) {
        f(inode->number, device_of(inode), node);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u pblk %llu\n", w<u32>(r, 12), ull(w<u64>(r, 20)));
    }
};

// A walk removing a range from the tree starts.
struct space_remove_layout {
    // The depth is a signed int, read back as s32 and printed with %d, in this record and in the
    // one for the walk's end. Both keep ino, dev, start and depth at the same offsets, so a begin
    // and an end can be matched field by field.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "start", 20, 4},
                                             {"int", "depth", 24, 4, 1}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 start, s32 depth) {
        f(inode->number, device_of(inode), start, depth);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u start %u depth %d\n", w<u32>(r, 12), w<u32>(r, 20), w<s32>(r, 24));
    }
};

// The walk ends: the cluster still pending and what is left in the root.
struct space_removed_layout {
    // The partial is 32 bits wide here, whereas blocks_remove_layout and leaf_remove_layout hold
    // 64. Its read and its %u follow that width; widening it would also move entries and change
    // the size.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},     {"u32", "dev", 16, 4},
                                             {"u32", "start", 20, 4},   {"int", "depth", 24, 4, 1},
                                             {"u32", "partial", 28, 4}, {"u16", "entries", 32, 2}};
    // The entry count ends at 34; the record is rounded up to 36.
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 start, s32 depth, u32 partial, u16 entries) {
        f(inode->number, device_of(inode), start, depth, partial, entries);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, w<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u start %u depth %d partial %u entries %u\n", w<u32>(r, 12), w<u32>(r, 20),
                                w<s32>(r, 24), w<u32>(r, 28), unsigned(w<u16>(r, 32)));
    }
};

using unwritten_convert_class =
    event_class<unwritten_convert_layout, const inode_record*, const e4_map_request*, const e4_extent_leaf*>;
using unwritten_convert_fast_class = event_class<unwritten_convert_fast_layout, const inode_record*,
                                                 const e4_map_request*, const e4_extent_leaf*, const e4_extent_leaf*>;
using map_begin_class = event_class<map_begin_layout, const inode_record*, u32, u32, u32>;
using map_end_class = event_class<map_end_layout, const inode_record*, const e4_map_request*, s32>;
using extent_load_class = event_class<extent_load_layout, const inode_record*, u32, u64>;
using unwritten_handle_class =
    event_class<unwritten_handle_layout, const inode_record*, const e4_map_request*, u32, u32, u64>;
using cluster_reuse_class = event_class<cluster_reuse_layout, const superblock_record*, const e4_map_request*, s32>;
using cache_put_class = event_class<cache_put_layout, const inode_record*, u32, u32, u64>;
using cache_lookup_class = event_class<cache_lookup_layout, const inode_record*, u32, s32>;
using extent_show_class = event_class<extent_show_layout, const inode_record*, const e4_extent_leaf*>;
using blocks_remove_class = event_class<blocks_remove_layout, const inode_record*, const e4_extent_leaf*, u32, u32, u64>;
using leaf_remove_class = event_class<leaf_remove_layout, const inode_record*, u32, const e4_extent_leaf*, u64>;
using index_remove_class = event_class<index_remove_layout, const inode_record*, u64>;
using space_remove_class = event_class<space_remove_layout, const inode_record*, u32, s32>;
using space_removed_class = event_class<space_removed_layout, const inode_record*, u32, s32, u32, u16>;

// The print formats the format files show.
#define KERN_E4_DEV "\"dev %d,%d "
// Splits the device word into major and minor, the low 20 bits being the minor: 0x800001 gives
// 8,1. The macro supplies the arguments for the two %d that KERN_E4_DEV opens the string with, so
// a format needs both macros or neither.
#define KERN_E4_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
// The array holds source text: a quoted format, then the arguments as expressions on REC. The
// quote opened inside KERN_E4_DEV is closed by the escaped quote before the comma. The wording
// repeats what print writes, and nothing ties the two together, so a changed line has to be
// changed in both places.
inline constexpr const char unwritten_convert_format[] =
    KERN_E4_DEV "ino %u lblk %u len %u ext_lblk %u ext_len %u ext_pblk %llu\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->lblk, REC->len, REC->ext_lblk, REC->ext_len, REC->ext_pblk";
// Ten fields follow the device's two numbers in layout order with ino first, less dev itself: nine
// conversions here for nine REC expressions. A missing one would shift all the later values by one
// place.
inline constexpr const char unwritten_convert_fast_format[] =
    KERN_E4_DEV "ino %u lblk %u len %u first_lblk %u first_len %u first_pblk %llu second_lblk %u second_len %u "
                "second_pblk %llu\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->lblk, REC->len, REC->first_lblk, REC->first_len, REC->first_pblk, "
                "REC->second_lblk, REC->second_len, REC->second_pblk";
inline constexpr const char map_begin_format[] =
    KERN_E4_DEV "ino %u lblk %u len %u flags %u\", " KERN_E4_DEV_ARGS ", REC->ino, REC->lblk, REC->len, REC->flags";
inline constexpr const char map_end_format[] = KERN_E4_DEV "ino %u lblk %u pblk %llu len %u ret %d\", " KERN_E4_DEV_ARGS
                                               ", REC->ino, REC->lblk, REC->pblk, REC->len, REC->ret";
inline constexpr const char extent_load_format[] =
    KERN_E4_DEV "ino %u lblk %u pblk %llu\", " KERN_E4_DEV_ARGS ", REC->ino, REC->lblk, REC->pblk";
// The flags use %d, as the field is an int, while map_begin_format shows its unsigned flags with
// %u.
inline constexpr const char unwritten_handle_format[] =
    KERN_E4_DEV "ino %u lblk %u pblk %llu len %u flags %d allocated %u newblk %llu\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->lblk, REC->pblk, REC->len, REC->flags, REC->allocated, REC->newblk";
// There is no REC->ino here, since the record has no such field.
inline constexpr const char cluster_reuse_format[] = KERN_E4_DEV "lblk %u pblk %llu len %u flags %u ret %d\", " KERN_E4_DEV_ARGS
                                                     ", REC->lblk, REC->pblk, REC->len, REC->flags, REC->ret";
inline constexpr const char cache_put_format[] =
    KERN_E4_DEV "ino %u lblk %u len %u pblk %llu\", " KERN_E4_DEV_ARGS ", REC->ino, REC->lblk, REC->len, REC->pblk";
inline constexpr const char cache_lookup_format[] =
    KERN_E4_DEV "ino %u lblk %u ret %d\", " KERN_E4_DEV_ARGS ", REC->ino, REC->lblk, REC->ret";
inline constexpr const char extent_show_format[] =
    KERN_E4_DEV "ino %u lblk %u pblk %llu len %u\", " KERN_E4_DEV_ARGS ", REC->ino, REC->lblk, REC->pblk, REC->len";
inline constexpr const char blocks_remove_format[] =
    KERN_E4_DEV "ino %u lblk %u pblk %llu len %u from %u to %u partial %llu\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->lblk, REC->pblk, REC->len, REC->from, REC->to, REC->partial";
inline constexpr const char leaf_remove_format[] =
    KERN_E4_DEV "ino %u start %u lblk %u pblk %llu len %u partial %llu\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->start, REC->lblk, REC->pblk, REC->len, REC->partial";
inline constexpr const char index_remove_format[] =
    KERN_E4_DEV "ino %u pblk %llu\", " KERN_E4_DEV_ARGS ", REC->ino, REC->pblk";
inline constexpr const char space_remove_format[] =
    KERN_E4_DEV "ino %u start %u depth %d\", " KERN_E4_DEV_ARGS ", REC->ino, REC->start, REC->depth";
// Both partial and entries use %u although they differ in width: the 16-bit count is promoted when
// it is passed as a variadic argument.
inline constexpr const char space_removed_format[] =
    KERN_E4_DEV "ino %u start %u depth %d partial %u entries %u\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->start, REC->depth, REC->partial, REC->entries";
#undef KERN_E4_DEV
#undef KERN_E4_DEV_ARGS

// constinit makes the compiler reject a family that would need code to run at startup, so these
// objects are ready before any dynamic initialiser. They are not const and can still be changed at
// run time. There is one for each layout, not one for each event.
constinit trace_event_family unwritten_convert_family = unwritten_convert_class::family("ext4");
constinit trace_event_family unwritten_convert_fast_family = unwritten_convert_fast_class::family("ext4");
constinit trace_event_family map_begin_family = map_begin_class::family("ext4");
constinit trace_event_family map_end_family = map_end_class::family("ext4");
constinit trace_event_family extent_load_family = extent_load_class::family("ext4");
constinit trace_event_family unwritten_handle_family = unwritten_handle_class::family("ext4");
constinit trace_event_family cluster_reuse_family = cluster_reuse_class::family("ext4");
constinit trace_event_family cache_put_family = cache_put_class::family("ext4");
constinit trace_event_family cache_lookup_family = cache_lookup_class::family("ext4");
constinit trace_event_family extent_show_family = extent_show_class::family("ext4");
constinit trace_event_family blocks_remove_family = blocks_remove_class::family("ext4");
constinit trace_event_family leaf_remove_family = leaf_remove_class::family("ext4");
constinit trace_event_family index_remove_family = index_remove_class::family("ext4");
constinit trace_event_family space_remove_family = space_remove_class::family("ext4");
constinit trace_event_family space_removed_family = space_removed_class::family("ext4");
}  // namespace e4_extent_events

// An event takes two steps: the tracepoint is defined, then KERN_TRACE_EVENT joins it to a family
// and a format by the same name. The family decides how the record is laid out and printed, the
// format is only the matching text, so the two must come from the same layout.
KERN_TRACEPOINT_DEFINE(e4_ev_unwritten_convert);
KERN_TRACE_EVENT(e4_extent_events::unwritten_convert_family, e4_ev_unwritten_convert,
                 e4_extent_events::unwritten_convert_format);
KERN_TRACEPOINT_DEFINE(e4_ev_unwritten_convert_fast);
KERN_TRACE_EVENT(e4_extent_events::unwritten_convert_fast_family, e4_ev_unwritten_convert_fast,
                 e4_extent_events::unwritten_convert_fast_format);

KERN_TRACEPOINT_DEFINE(e4_ev_extent_map_begin);
// The indirect-map events have tracepoints of their own, so the two kinds of mapping remain
// separate events although their records are identical.
KERN_TRACEPOINT_DEFINE(e4_ev_indirect_map_begin);
KERN_TRACE_EVENT(e4_extent_events::map_begin_family, e4_ev_extent_map_begin, e4_extent_events::map_begin_format);
// Shares family and format with the extent event above. A change to map_begin_layout or its text
// therefore changes both events.
KERN_TRACE_EVENT(e4_extent_events::map_begin_family, e4_ev_indirect_map_begin, e4_extent_events::map_begin_format);
KERN_TRACEPOINT_DEFINE(e4_ev_extent_map_end);
KERN_TRACEPOINT_DEFINE(e4_ev_indirect_map_end);
KERN_TRACE_EVENT(e4_extent_events::map_end_family, e4_ev_extent_map_end, e4_extent_events::map_end_format);
// The end events are shared in the same way, through map_end_family.
KERN_TRACE_EVENT(e4_extent_events::map_end_family, e4_ev_indirect_map_end, e4_extent_events::map_end_format);

KERN_TRACEPOINT_DEFINE(e4_ev_extent_load);
KERN_TRACE_EVENT(e4_extent_events::extent_load_family, e4_ev_extent_load, e4_extent_events::extent_load_format);
KERN_TRACEPOINT_DEFINE(e4_ev_unwritten_handle);
KERN_TRACE_EVENT(e4_extent_events::unwritten_handle_family, e4_ev_unwritten_handle,
                 e4_extent_events::unwritten_handle_format);
KERN_TRACEPOINT_DEFINE(e4_ev_cluster_reuse);
KERN_TRACE_EVENT(e4_extent_events::cluster_reuse_family, e4_ev_cluster_reuse, e4_extent_events::cluster_reuse_format);
// The tracepoint's name has an extra "extent" that the family's lacks; the arguments of the macro
// make the link, not the spelling.
KERN_TRACEPOINT_DEFINE(e4_ev_extent_cache_put);
KERN_TRACE_EVENT(e4_extent_events::cache_put_family, e4_ev_extent_cache_put, e4_extent_events::cache_put_format);
KERN_TRACEPOINT_DEFINE(e4_ev_extent_cache_lookup);
KERN_TRACE_EVENT(e4_extent_events::cache_lookup_family, e4_ev_extent_cache_lookup,
                 e4_extent_events::cache_lookup_format);
KERN_TRACEPOINT_DEFINE(e4_ev_extent_show);
KERN_TRACE_EVENT(e4_extent_events::extent_show_family, e4_ev_extent_show, e4_extent_events::extent_show_format);

KERN_TRACEPOINT_DEFINE(e4_ev_extent_blocks_remove);
KERN_TRACE_EVENT(e4_extent_events::blocks_remove_family, e4_ev_extent_blocks_remove,
                 e4_extent_events::blocks_remove_format);
KERN_TRACEPOINT_DEFINE(e4_ev_extent_leaf_remove);
KERN_TRACE_EVENT(e4_extent_events::leaf_remove_family, e4_ev_extent_leaf_remove, e4_extent_events::leaf_remove_format);
KERN_TRACEPOINT_DEFINE(e4_ev_extent_index_remove);
KERN_TRACE_EVENT(e4_extent_events::index_remove_family, e4_ev_extent_index_remove,
                 e4_extent_events::index_remove_format);
KERN_TRACEPOINT_DEFINE(e4_ev_extent_space_remove);
KERN_TRACE_EVENT(e4_extent_events::space_remove_family, e4_ev_extent_space_remove,
                 e4_extent_events::space_remove_format);
// The names for the walk's start and its end differ by one letter, and so do their families and
// formats. The end record is 8 bytes longer, so mixing them up would print fields that the start
// record does not have.
KERN_TRACEPOINT_DEFINE(e4_ev_extent_space_removed);
KERN_TRACE_EVENT(e4_extent_events::space_removed_family, e4_ev_extent_space_removed,
                 e4_extent_events::space_removed_format);

}  // namespace kern
