// The block allocator's trace events: one layout per class, the device shown as major and
// minor. Extents print as group/start/length, with @logical where they map file blocks.
#include "ext4/alloc/e4_alloc_trace.h"

#include "ext4/alloc/e4_mb.h"
#include "extfs/shared/ext_event_layouts.h"

namespace kern {

namespace e4_alloc_events {
using ext_events::device_of;
using ext_events::device_print;
using ext_events::group_layout, ext_events::sb_device;

// A null inode is recorded as number 0 instead of being read, so an event can describe work that
// names no inode. Layouts below that read inode->number directly lack this check and need a real
// inode.
inline u32 number_of(const inode_record* inode) { return inode ? inode->number : 0; }
// The %llu conversions take unsigned long long, and u64 may be another type of the same width, so
// 64-bit values go through this cast before they are printed.
inline unsigned long long ull(u64 v) { return static_cast<unsigned long long>(v); }

// A run of blocks goes to the device as a discard.
struct blocks_discard_layout {
    // An entry gives type, name, byte offset and size; signed int entries in the later layouts
    // carry a further 1. The layouts defined here start their own fields at byte 12. Offsets are
    // written by hand, and print() reads by the same numbers, so moving a field means changing
    // both places.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u64", "blk", 16, 8}, {"u64", "count", 24, 8}};
    // The end of the last field: count starts at 24 and takes 8 bytes, giving 32. It has to grow
    // with the field table.
    static constexpr u32 fixed_size = 32;
    // The values reach f in the order of the field table, with no names attached, so position
    // alone ties a value to its field. Block and count are both u64: swapping them would still
    // compile but would record each under the other's name.
    template <typename F>
    static void values(F f, const superblock_record* sb, u64 block, u64 count) {
        f(sb_device(sb), block, count);
    }
    // The pieces of the line are joined by &&, so the first one that reports failure stops the
    // rest and print() returns false. The device word at 12 is printed first, and the fields
    // specific to the event follow.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "blk %llu count %llu\n", ull(event_record_word<u64>(r, 16)),
                                ull(event_record_word<u64>(r, 24)));
    }
};

// A preallocation is made: where it lies on disk, how long, the file block it starts at.
struct prealloc_new_layout {
    // The u64 pa_pstart follows ino directly at 20, which is not a multiple of 8. A plain C struct
    // would normally pad it to 24, so the record cannot be described by such a struct; readers
    // have to go by these offsets.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},    {"u32", "ino", 16, 4},
                                             {"u64", "pa_pstart", 20, 8}, {"u32", "pa_len", 28, 4},
                                             {"u64", "pa_lstart", 32, 8}};
    // The last field, pa_lstart, starts at 32 and takes 8 bytes, so the record ends at 40.
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const e4_mb_context* ac, const e4_mb_prealloc* pa) {
        // Device and inode come from the allocation context, not from the preallocation, so the
        // event names the inode the request was for. The casts bring length and logical block to
        // the u32 and u64 widths that the field table declares.
        f(device_of(ac->inode), number_of(ac->inode), pa->physical, u32(pa->len), u64(pa->logical));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u pstart %llu len %u lstart %llu\n", event_record_word<u32>(r, 16),
                                ull(event_record_word<u64>(r, 20)), event_record_word<u32>(r, 28),
                                ull(event_record_word<u64>(r, 32)));
    }
};

// A free run of an inode's preallocation goes back.
struct inode_prealloc_release_layout {
    // The 8-byte block sits at 20, straight after ino, and count fills 28 to 31, so the 32 bytes
    // hold no gap after the device.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u64", "block", 20, 8},
                                             {"u32", "count", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const e4_mb_prealloc* pa, u64 block, u32 count) {
        // Here the owner is read from the preallocation itself, since no allocation context is
        // passed. The block and count are arguments because the run going back may be only a part
        // of what the preallocation covers.
        f(device_of(pa->inode), number_of(pa->inode), block, count);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u block %llu count %u\n", event_record_word<u32>(r, 16),
                                ull(event_record_word<u64>(r, 20)), event_record_word<u32>(r, 28));
    }
};

// A locality group's preallocation goes back: it belongs to no inode.
struct group_prealloc_release_layout {
    // With no inode field, the 64-bit start moves up to 16, where it is naturally aligned. The
    // record ends right after pa_len, at 24 + 4 = 28, without being rounded up to a multiple of 8.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u64", "pa_pstart", 16, 8},
                                             {"u32", "pa_len", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const superblock_record* sb, const e4_mb_prealloc* pa) {
        // The device is taken from the superblock because there is no inode to take it from. The
        // length is cast to the u32 that the table declares.
        f(sb_device(sb), pa->physical, u32(pa->len));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "pstart %llu len %u\n", ull(event_record_word<u64>(r, 16)),
                                event_record_word<u32>(r, 24));
    }
};

// An inode's preallocations are discarded as a whole: the record carries only the device and inode
// number, with no block run.
struct inode_prealloc_discard_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        // The number is read without number_of(), so the event must be given a non-null inode.
        f(device_of(inode), inode->number);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u\n", event_record_word<u32>(r, 16));
    }
};

// Preallocations are discarded to gain space; the event belongs to the whole volume, so it records
// the superblock's device and the amount needed, and no inode.
struct prealloc_discard_for_space_layout {
    // The amount is a signed int, matching the s32 argument of values() and the %d used to print
    // it.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"int", "needed", 16, 4, 1}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const superblock_record* sb, s32 needed) {
        f(sb_device(sb), needed);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "needed %d\n", event_record_word<s32>(r, 16));
    }
};

// A request as the caller made it: the goal and the nearest mapped neighbours.
struct blocks_request_layout {
    // The seven u32 fields, dev included, fill bytes 12 to 39, so the three u64 fields start at 40
    // and are aligned to 8 without padding. This is why goal comes after the logical neighbours in
    // the record, although the text shows it before them.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},    {"u32", "ino", 16, 4},   {"u32", "flags", 20, 4},
                                             {"u32", "len", 24, 4},    {"u32", "logical", 28, 4},
                                             {"u32", "lleft", 32, 4},  {"u32", "lright", 36, 4},
                                             {"u64", "goal", 40, 8},   {"u64", "pleft", 48, 8},
                                             {"u64", "pright", 56, 8}};
    static constexpr u32 fixed_size = 64;
    template <typename F>
    static void values(F f, const e4_alloc_request* q) {
        // The argument order is that of the record, not that of e4_alloc_request: flags go before
        // length, and both logical neighbours before the goal. Several adjacent values share a
        // type, so the compiler would not notice a swap.
        f(device_of(q->inode), number_of(q->inode), q->flags, q->length, q->logical, q->left_logical,
          q->right_logical, q->goal, q->left_physical, q->right_physical);
    }
    // The text order differs from the record order: goal is read from 40 before lleft at 32 and
    // lright at 36. The argument list has to follow the format string, not rising offsets.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b,
                                "ino %u flags 0x%x len %u lblk %u goal %llu lleft %u lright %u pleft %llu "
                                "pright %llu\n",
                                event_record_word<u32>(r, 16), event_record_word<u32>(r, 20),
                                event_record_word<u32>(r, 24), event_record_word<u32>(r, 28),
                                ull(event_record_word<u64>(r, 40)), event_record_word<u32>(r, 32),
                                event_record_word<u32>(r, 36), ull(event_record_word<u64>(r, 48)),
                                ull(event_record_word<u64>(r, 56)));
    }
};

// The same request once it is served, with the first block it got (0: none).
struct blocks_allocated_layout {
    // This is the request record with the 8-byte block inserted at 20, after ino. The fields from
    // flags onward therefore lie 8 bytes further on than in blocks_request_layout: flags moves
    // from 20 to 28, goal from 40 to 48 and pright from 56 to 64.
    static constexpr event_field fields[] = {
        {"u32", "dev", 12, 4},  {"u32", "ino", 16, 4},     {"u64", "block", 20, 8}, {"u32", "flags", 28, 4},
        {"u32", "len", 32, 4},  {"u32", "logical", 36, 4}, {"u32", "lleft", 40, 4}, {"u32", "lright", 44, 4},
        {"u64", "goal", 48, 8}, {"u64", "pleft", 56, 8},   {"u64", "pright", 64, 8}};
    static constexpr u32 fixed_size = 72;
    template <typename F>
    static void values(F f, const e4_alloc_request* q, u64 block) {
        // The length is read from the same request, where the allocator leaves the number of
        // blocks it allocated. So len here is the outcome, 0 after a failure, while len in the
        // request event is what was wanted.
        f(device_of(q->inode), number_of(q->inode), block, q->flags, q->length, q->logical, q->left_logical,
          q->right_logical, q->goal, q->left_physical, q->right_physical);
    }
    // The first block is printed after len although it is stored before flags, so its offset, 20,
    // appears third in the argument list. These offsets cannot be shared with the request layout's
    // print().
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b,
                                "ino %u flags 0x%x len %u block %llu lblk %u goal %llu lleft %u lright %u pleft %llu "
                                "pright %llu\n",
                                event_record_word<u32>(r, 16), event_record_word<u32>(r, 28),
                                event_record_word<u32>(r, 32), ull(event_record_word<u64>(r, 20)),
                                event_record_word<u32>(r, 36), ull(event_record_word<u64>(r, 48)),
                                event_record_word<u32>(r, 40), event_record_word<u32>(r, 44),
                                ull(event_record_word<u64>(r, 56)), ull(event_record_word<u64>(r, 64)));
    }
};

// Blocks of an inode are freed: the record keeps the inode's mode beside its number, so a trace
// reader can tell a directory from a regular file without looking the inode up.
struct blocks_free_layout {
    // Mode takes only bytes 20 and 21; 22 and 23 are left unused so that the 64-bit block starts
    // at 24, a multiple of 8.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "ino", 16, 4},
                                             {"u16", "mode", 20, 2},  {"u64", "block", 24, 8},
                                             {"u32", "count", 32, 4}, {"int", "flags", 36, 4, 1}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode, u64 block, u32 count, s32 flags) {
        // The inode is dereferenced for both number and mode, so it must not be null. The cast
        // fits the mode to its two-byte field.
        f(device_of(inode), inode->number, u16(inode->mode), block, count, flags);
    }
    // Mode is printed in octal, as file modes usually are, but flags in decimal, unlike the
    // request events. Flags of 0x30, which keep both partial end clusters, show as 48.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u mode 0%o block %llu count %u flags %d\n", event_record_word<u32>(r, 16),
                                event_record_word<u16>(r, 20), ull(event_record_word<u64>(r, 24)),
                                event_record_word<u32>(r, 32), event_record_word<s32>(r, 36));
    }
};

// An extent of the allocator (logical, start, group, length) at `offset`, printed as
// group/start/length@logical.
#define KERN_E4_EXTENT_FIELDS(prefix, offset)                                                       \
    {"u32", prefix "_logical", (offset), 4}, {"int", prefix "_start", (offset) + 4, 4, 1},          \
        {"u32", prefix "_group", (offset) + 8, 4}, {"int", prefix "_len", (offset) + 12, 4, 1}
// Reads back the four words KERN_E4_EXTENT_FIELDS lays down from `offset`: logical at +0, start at
// +4, group at +8 and length at +12. The leading space lets calls be chained after the inode.
// Group 2, start 5, length 8 and logical 100 under the name orig give " orig 2/5/8@100".
inline int extent_print(tracetext_buffer* b, const char* name, const u8* r, u32 offset) {
    return tracetext_printf(b, " %s %u/%d/%d@%u", name, event_record_word<u32>(r, offset + 8),
                            event_record_word<s32>(r, offset + 4), event_record_word<s32>(r, offset + 12),
                            event_record_word<u32>(r, offset));
}

// A search ended: what was asked, what normalisation made of it, what was found, and how.
struct allocator_result_layout {
    // Five u16 counters fill 20 to 29 and cr takes byte 30; byte 31 is unused, so the extents
    // start on a 4-byte boundary. Each extent takes 16 bytes, which puts them at 32, 48 and 64 and
    // ends the record at 80.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "ino", 16, 4},  {"u16", "found", 20, 2},
                                             {"u16", "groups", 22, 2}, {"u16", "buddy", 24, 2}, {"u16", "flags", 26, 2},
                                             {"u16", "tail", 28, 2},  {"u8", "cr", 30, 1},
                                             KERN_E4_EXTENT_FIELDS("orig", 32), KERN_E4_EXTENT_FIELDS("goal", 48),
                                             KERN_E4_EXTENT_FIELDS("result", 64)};
    static constexpr u32 fixed_size = 80;
    template <typename F>
    static void values(F f, const e4_mb_context* ac) {
        // The context's names differ from the record's: requested is stored as orig and best as
        // result, while goal keeps its name.
        const e4_mb_extent &q = ac->requested, &g = ac->goal, &x = ac->best;
        // Flags are cut to 16 bits. The request hint bits named in e4_alloc.h go up to 0x1000 and
        // survive; a bit from 0x10000 up would not show in the trace. The field called buddy
        // receives split_order, an order and not a block count. Each extent is passed as logical,
        // start, group, length, the order the macro declares.
        f(device_of(ac->inode), number_of(ac->inode), ac->found, ac->groups_scanned, ac->split_order, u16(ac->flags),
          ac->tail, ac->criterion, q.logical, q.start, q.group, q.len, g.logical, g.start, g.group, g.len, x.logical,
          x.start, x.group, x.len);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The record holds an order, but the line shows the size it stands for: order 3 prints as
        // 8. Order 0 prints as 0, not 1, so a zero in the line also covers the case with no split
        // order.
        u16 order = event_record_word<u16>(r, 24);
        // An order past the counter's width shows as 0 rather than shifting out of range.
        u32 buddy = order && order < 32 ? 1u << order : 0;
        // The line is assembled in five steps after the device, with the three extents between the
        // inode and the counters. The counters are not printed in record order: cr at 30 comes
        // before flags at 26 and tail at 28.
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u", event_record_word<u32>(r, 16)) && extent_print(b, "orig", r, 32) &&
               extent_print(b, "goal", r, 48) && extent_print(b, "result", r, 64) &&
               tracetext_printf(b, " blks %u grps %u cr %u flags 0x%04x tail %u buddy %u\n",
                                event_record_word<u16>(r, 20), event_record_word<u16>(r, 22),
                                event_record_word<u8>(r, 30), event_record_word<u16>(r, 26),
                                event_record_word<u16>(r, 28), buddy);
    }
};

// A request served from a preallocation: what was asked and the part taken.
struct allocator_prealloc_result_layout {
    // Only two extents are kept, without the goal, and none of the search counters. They follow
    // ino directly, at 20 and 36, so the record ends at 36 + 16 = 52.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4},
                                             KERN_E4_EXTENT_FIELDS("orig", 20), KERN_E4_EXTENT_FIELDS("result", 36)};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const e4_mb_context* ac) {
        // As in the search result, requested becomes orig and best becomes result; here best is
        // the part taken from the preallocation.
        const e4_mb_extent &q = ac->requested, &x = ac->best;
        f(device_of(ac->inode), number_of(ac->inode), q.logical, q.start, q.group, q.len, x.logical, x.start, x.group,
          x.len);
    }
    // The last printf adds only the newline, because extent_print() never ends a line.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u", event_record_word<u32>(r, 16)) && extent_print(b, "orig", r, 20) &&
               extent_print(b, "result", r, 36) && tracetext_printf(b, "\n");
    }
};
#undef KERN_E4_EXTENT_FIELDS

// A run of a group goes back to its buddy; the inode is 0 when the operation names none.
struct allocator_run_layout {
    // Start is stored before group, the same order as inside an extent, though there is no logical
    // block here because the run maps no file block.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"int", "start", 20, 4, 1},
                                             {"u32", "group", 24, 4}, {"int", "len", 28, 4, 1}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const superblock_record* sb, const inode_record* inode, u32 group, s32 start, s32 len) {
        // The parameters arrive as group, start, length, but the record wants start before group,
        // so the two change places here. Group is u32 and start s32, which convert to each other
        // silently, so a mix-up would go unreported. The device comes from the superblock because
        // the inode may be null.
        f(sb_device(sb), number_of(inode), start, group, len);
    }
    // The text returns to group first by reading 24 before 20: start 100, group 3, length 16
    // prints as "extent 3/100/16".
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u extent %u/%d/%d\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 24), event_record_word<s32>(r, 20),
                                event_record_word<s32>(r, 28));
    }
};


// Trimming keeps the device as its two numbers, in record order.
struct trim_layout {
    // The device fills two signed words, so group moves to 20 and the other layouts'
    // device_print(), which expects one packed word at 12, does not fit this record.
    static constexpr event_field fields[] = {{"int", "dev_major", 12, 4, 1}, {"int", "dev_minor", 16, 4, 1},
                                             {"u32", "group", 20, 4},        {"int", "start", 24, 4, 1},
                                             {"int", "len", 28, 4, 1}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 group, s32 start, s32 len) {
        u32 dev = sb_device(sb);
        // The packed device has the minor number in its low 20 bits and the major above them. A
        // device of 0x800001 is split into major 8 and minor 1.
        f(s32(dev >> 20), s32(dev & 0xfffff), group, start, len);
    }
    // Major and minor are printed straight from the record, since they were split when it was
    // written. The resulting "dev 8,1 " prefix has the same form as in the format strings of the
    // other events.
    static int print(tracetext_buffer* b, const u8* r) {
        return tracetext_printf(b, "dev %d,%d group %u start %d len %d\n", event_record_word<s32>(r, 12),
                                event_record_word<s32>(r, 16), event_record_word<u32>(r, 20),
                                event_record_word<s32>(r, 24), event_record_word<s32>(r, 28));
    }
};

using blocks_discard_class = event_class<blocks_discard_layout, const superblock_record*, u64, u64>;
using prealloc_new_class = event_class<prealloc_new_layout, const e4_mb_context*, const e4_mb_prealloc*>;
using inode_prealloc_release_class = event_class<inode_prealloc_release_layout, const e4_mb_prealloc*, u64, u32>;
using group_prealloc_release_class =
    event_class<group_prealloc_release_layout, const superblock_record*, const e4_mb_prealloc*>;
using inode_prealloc_discard_class = event_class<inode_prealloc_discard_layout, const inode_record*>;
using prealloc_discard_for_space_class = event_class<prealloc_discard_for_space_layout, const superblock_record*, s32>;
using blocks_request_class = event_class<blocks_request_layout, const e4_alloc_request*>;
using blocks_allocated_class = event_class<blocks_allocated_layout, const e4_alloc_request*, u64>;
using blocks_free_class = event_class<blocks_free_layout, const inode_record*, u64, u32, s32>;
using allocator_result_class = event_class<allocator_result_layout, const e4_mb_context*>;
using allocator_prealloc_result_class = event_class<allocator_prealloc_result_layout, const e4_mb_context*>;
using allocator_run_class =
    event_class<allocator_run_layout, const superblock_record*, const inode_record*, u32, s32, s32>;
using group_class = event_class<group_layout, const superblock_record*, u32>;
using trim_class = event_class<trim_layout, const superblock_record*, u32, s32, s32>;

// The print formats the format files show.
#define KERN_E4_DEV "\"dev %d,%d "
// The packed device is split in the format's own argument expressions, with the same 20-bit
// boundary that trim_layout uses when recording. KERN_E4_DEV opens an escaped quote that each
// format using it has to close before these arguments.
#define KERN_E4_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
// The conversion order is group, start, length, logical, as in extent_print(), and the argument
// macro below must keep to it.
#define KERN_E4_EXTENT(name) " " name " %u/%d/%d@%u"
// It begins with a comma so it can be appended after any earlier argument. The prefix is pasted
// into the names by string concatenation: "orig" gives REC->orig_group, REC->orig_start and so on,
// which must match the names made by KERN_E4_EXTENT_FIELDS.
#define KERN_E4_EXTENT_ARGS(p) ", REC->" p "_group, REC->" p "_start, REC->" p "_len, REC->" p "_logical"
// These strings describe the same line as the layout's print(), but without its newline, and name
// fields by their table names. They are plain text, so the compiler does not notice a renamed
// field or a changed print(); the table, print() and format have to be edited together.
inline constexpr const char blocks_discard_format[] =
    KERN_E4_DEV "blk %llu count %llu\", " KERN_E4_DEV_ARGS ", REC->blk, REC->count";
inline constexpr const char prealloc_new_format[] =
    KERN_E4_DEV "ino %u pstart %llu len %u lstart %llu\", " KERN_E4_DEV_ARGS
    ", REC->ino, REC->pa_pstart, REC->pa_len, REC->pa_lstart";
inline constexpr const char inode_prealloc_release_format[] =
    KERN_E4_DEV "ino %u block %llu count %u\", " KERN_E4_DEV_ARGS ", REC->ino, REC->block, REC->count";
inline constexpr const char group_prealloc_release_format[] =
    KERN_E4_DEV "pstart %llu len %u\", " KERN_E4_DEV_ARGS ", REC->pa_pstart, REC->pa_len";
inline constexpr const char inode_prealloc_discard_format[] = KERN_E4_DEV "ino %u\", " KERN_E4_DEV_ARGS ", REC->ino";
inline constexpr const char prealloc_discard_for_space_format[] =
    KERN_E4_DEV "needed %d\", " KERN_E4_DEV_ARGS ", REC->needed";
// The arguments follow the text, not the record: goal precedes lleft and lright, as in
// blocks_request_layout::print().
inline constexpr const char blocks_request_format[] =
    KERN_E4_DEV "ino %u flags 0x%x len %u lblk %u goal %llu lleft %u lright %u pleft %llu pright %llu\", "
    KERN_E4_DEV_ARGS
    ", REC->ino, REC->flags, REC->len, REC->logical, REC->goal, REC->lleft, REC->lright, REC->pleft, REC->pright";
// Block comes after len in both the text and the arguments, although its field is stored before
// flags.
inline constexpr const char blocks_allocated_format[] =
    KERN_E4_DEV "ino %u flags 0x%x len %u block %llu lblk %u goal %llu lleft %u lright %u pleft %llu pright %llu\", "
    KERN_E4_DEV_ARGS
    ", REC->ino, REC->flags, REC->len, REC->block, REC->logical, REC->goal, REC->lleft, REC->lright, REC->pleft, "
    "REC->pright";
inline constexpr const char blocks_free_format[] =
    KERN_E4_DEV "ino %u mode 0%o block %llu count %u flags %d\", " KERN_E4_DEV_ARGS
    ", REC->ino, REC->mode, REC->block, REC->count, REC->flags";
// REC->buddy is the stored order, so the expression does the shift itself: order 3 yields 8 and
// order 0 yields 0, as in print(). The other arguments appear in the order blks, grps, cr, flags,
// tail.
inline constexpr const char allocator_result_format[] =
    KERN_E4_DEV "ino %u" KERN_E4_EXTENT("orig") KERN_E4_EXTENT("goal") KERN_E4_EXTENT("result")
    " blks %u grps %u cr %u flags 0x%04x tail %u buddy %u\", " KERN_E4_DEV_ARGS
    ", REC->ino" KERN_E4_EXTENT_ARGS("orig") KERN_E4_EXTENT_ARGS("goal") KERN_E4_EXTENT_ARGS("result")
    ", REC->found, REC->groups, REC->cr, REC->flags, REC->tail, REC->buddy ? 1 << REC->buddy : 0";
inline constexpr const char allocator_prealloc_result_format[] =
    KERN_E4_DEV "ino %u" KERN_E4_EXTENT("orig") KERN_E4_EXTENT("result") "\", " KERN_E4_DEV_ARGS
    ", REC->ino" KERN_E4_EXTENT_ARGS("orig") KERN_E4_EXTENT_ARGS("result");
// The group is named before the start to give group/start/length, the reverse of their order in
// the record.
inline constexpr const char allocator_run_format[] =
    KERN_E4_DEV "ino %u extent %u/%d/%d\", " KERN_E4_DEV_ARGS ", REC->ino, REC->group, REC->start, REC->len";
// The matching fields and print() are those of group_layout, which comes from the shared ext event
// layouts and not from this namespace.
inline constexpr const char group_format[] = KERN_E4_DEV "group %u\", " KERN_E4_DEV_ARGS ", REC->group";
// KERN_E4_DEV cannot be used with its arguments here, as the record has no dev field to split; the
// string therefore opens its own quote and reads dev_major and dev_minor directly.
inline constexpr const char trim_format[] =
    "\"dev %d,%d group %u start %d len %d\", REC->dev_major, REC->dev_minor, REC->group, REC->start, REC->len";
#undef KERN_E4_DEV
#undef KERN_E4_DEV_ARGS
#undef KERN_E4_EXTENT
#undef KERN_E4_EXTENT_ARGS

// There is one family per record layout, not per event, and the events registered below refer to
// it by name, so it has to be defined first. constinit makes the compiler reject an initialiser
// that would need to run at start-up, so a family is ready before any dynamic initialisation.
constinit trace_event_family blocks_discard_family = blocks_discard_class::family("ext4");
constinit trace_event_family prealloc_new_family = prealloc_new_class::family("ext4");
constinit trace_event_family inode_prealloc_release_family = inode_prealloc_release_class::family("ext4");
constinit trace_event_family group_prealloc_release_family = group_prealloc_release_class::family("ext4");
constinit trace_event_family inode_prealloc_discard_family = inode_prealloc_discard_class::family("ext4");
constinit trace_event_family prealloc_discard_for_space_family = prealloc_discard_for_space_class::family("ext4");
constinit trace_event_family blocks_request_family = blocks_request_class::family("ext4");
constinit trace_event_family blocks_allocated_family = blocks_allocated_class::family("ext4");
constinit trace_event_family blocks_free_family = blocks_free_class::family("ext4");
constinit trace_event_family allocator_result_family = allocator_result_class::family("ext4");
constinit trace_event_family allocator_prealloc_result_family = allocator_prealloc_result_class::family("ext4");
constinit trace_event_family allocator_run_family = allocator_run_class::family("ext4");
// Shared by the four bitmap and buddy events below, whose records hold just a device and a group.
constinit trace_event_family group_family = group_class::family("ext4");
constinit trace_event_family trim_family = trim_class::family("ext4");
}  // namespace e4_alloc_events

// An event takes two steps: the tracepoint is defined, then tied to a family and a format string.
// The format must belong to the same layout as the family, since the pairing is made by hand here.
KERN_TRACEPOINT_DEFINE(e4_ev_blocks_discard);
KERN_TRACE_EVENT(e4_alloc_events::blocks_discard_family, e4_ev_blocks_discard, e4_alloc_events::blocks_discard_format);

// Both kinds of new preallocation share one family and one format, so their lines have the same
// text; only the event itself tells an inode's preallocation from a locality group's.
KERN_TRACEPOINT_DEFINE(e4_ev_inode_prealloc_new);
KERN_TRACEPOINT_DEFINE(e4_ev_group_prealloc_new);
KERN_TRACE_EVENT(e4_alloc_events::prealloc_new_family, e4_ev_inode_prealloc_new, e4_alloc_events::prealloc_new_format);
KERN_TRACE_EVENT(e4_alloc_events::prealloc_new_family, e4_ev_group_prealloc_new, e4_alloc_events::prealloc_new_format);

KERN_TRACEPOINT_DEFINE(e4_ev_inode_prealloc_release);
KERN_TRACE_EVENT(e4_alloc_events::inode_prealloc_release_family, e4_ev_inode_prealloc_release,
                 e4_alloc_events::inode_prealloc_release_format);

// This release has its own family, unlike the creation events above, because its record has no
// inode field.
KERN_TRACEPOINT_DEFINE(e4_ev_group_prealloc_release);
KERN_TRACE_EVENT(e4_alloc_events::group_prealloc_release_family, e4_ev_group_prealloc_release,
                 e4_alloc_events::group_prealloc_release_format);

KERN_TRACEPOINT_DEFINE(e4_ev_inode_prealloc_discard);
KERN_TRACE_EVENT(e4_alloc_events::inode_prealloc_discard_family, e4_ev_inode_prealloc_discard,
                 e4_alloc_events::inode_prealloc_discard_format);

KERN_TRACEPOINT_DEFINE(e4_ev_prealloc_discard_for_space);
KERN_TRACE_EVENT(e4_alloc_events::prealloc_discard_for_space_family, e4_ev_prealloc_discard_for_space,
                 e4_alloc_events::prealloc_discard_for_space_format);

KERN_TRACEPOINT_DEFINE(e4_ev_blocks_request);
KERN_TRACE_EVENT(e4_alloc_events::blocks_request_family, e4_ev_blocks_request, e4_alloc_events::blocks_request_format);

KERN_TRACEPOINT_DEFINE(e4_ev_blocks_allocated);
KERN_TRACE_EVENT(e4_alloc_events::blocks_allocated_family, e4_ev_blocks_allocated,
                 e4_alloc_events::blocks_allocated_format);

KERN_TRACEPOINT_DEFINE(e4_ev_blocks_free);
KERN_TRACE_EVENT(e4_alloc_events::blocks_free_family, e4_ev_blocks_free, e4_alloc_events::blocks_free_format);

KERN_TRACEPOINT_DEFINE(e4_ev_allocator_result);
KERN_TRACE_EVENT(e4_alloc_events::allocator_result_family, e4_ev_allocator_result,
                 e4_alloc_events::allocator_result_format);

KERN_TRACEPOINT_DEFINE(e4_ev_allocator_prealloc_result);
KERN_TRACE_EVENT(e4_alloc_events::allocator_prealloc_result_family, e4_ev_allocator_prealloc_result,
                 e4_alloc_events::allocator_prealloc_result_format);

// Discard and free record the same run layout, so a change to allocator_run_layout alters both
// events.
KERN_TRACEPOINT_DEFINE(e4_ev_allocator_discard);
KERN_TRACEPOINT_DEFINE(e4_ev_allocator_free);
KERN_TRACE_EVENT(e4_alloc_events::allocator_run_family, e4_ev_allocator_discard, e4_alloc_events::allocator_run_format);
KERN_TRACE_EVENT(e4_alloc_events::allocator_run_family, e4_ev_allocator_free, e4_alloc_events::allocator_run_format);

// Four tracepoints with the same arguments, a superblock and a group number, share the group
// family; which bitmap or buddy was involved is told only by the event.
KERN_TRACEPOINT_DEFINE(e4_ev_allocator_bitmap_load);
KERN_TRACEPOINT_DEFINE(e4_ev_allocator_buddy_load);
KERN_TRACEPOINT_DEFINE(e4_ev_block_bitmap_read);
KERN_TRACEPOINT_DEFINE(e4_ev_inode_bitmap_load);
KERN_TRACE_EVENT(e4_alloc_events::group_family, e4_ev_allocator_bitmap_load, e4_alloc_events::group_format);
KERN_TRACE_EVENT(e4_alloc_events::group_family, e4_ev_allocator_buddy_load, e4_alloc_events::group_format);
KERN_TRACE_EVENT(e4_alloc_events::group_family, e4_ev_block_bitmap_read, e4_alloc_events::group_format);
KERN_TRACE_EVENT(e4_alloc_events::group_family, e4_ev_inode_bitmap_load, e4_alloc_events::group_format);

// The extent and group trim events use the same record of group, start and length, and the same
// split device numbers, so a tool reading one can read the other.
KERN_TRACEPOINT_DEFINE(e4_ev_trim_extent);
KERN_TRACEPOINT_DEFINE(e4_ev_trim_group);
KERN_TRACE_EVENT(e4_alloc_events::trim_family, e4_ev_trim_extent, e4_alloc_events::trim_format);
KERN_TRACE_EVENT(e4_alloc_events::trim_family, e4_ev_trim_group, e4_alloc_events::trim_format);

}  // namespace kern
