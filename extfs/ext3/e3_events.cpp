// ext3's trace events: the layouts shared with ext4, then ext3's own (pages, write ends, the
// drop decision, block mapping, direct transfers, the allocator and its windows, bitmaps, the
// inode table and journal dirtying).
#include "extfs/ext3/e3_trace.h"

#include "extfs/shared/ext_event_layouts.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"

namespace kern {

// Gives ext3's tracepoints their records and their text. An event joins a tracepoint, a family
// built from a layout through event_class, and a format string; the layouts sit here or come from
// the shared ext code. When an event is recorded, values hands over the numbers unnamed and in
// field order, and print later takes them back out by byte offset. The field table, values, print
// and the format string therefore have to change together, since many mismatches between them
// still compile. Events of the same shape share a family and differ by tracepoint.
KERN_EXT_SHARED_EVENTS(e3, "ext3");

namespace e3_events {
using ext_events::device_of;
using ext_events::device_print;
using ext_events::truncate_layout;
using ext_events::write_end_layout;
using ext_events::direct_io_begin_layout, ext_events::direct_io_end_layout, ext_events::group_layout;
using ext_events::sb_device;
using ext_events::page_invalidate_layout, ext_events::inode_drop_layout, ext_events::page_owner;


// Serves five events: page release, page read and the three kinds of page write. The record holds
// plain numbers and no pointers, so its text can be made after the page or its inode is gone.
struct page_layout {
    // An entry gives the type name, the field name, the byte offset and the size. The first field
    // starts at byte 12 in the layouts of this file; the bytes before it are not described by
    // these tables.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "index", 20, 4}};
    // The end of the last field: index starts at byte 20 and takes 4, which makes 24. A field
    // added at the end has to raise this number too.
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const page_record* page) {
        // A page may have no owner. Inode number 0 is then recorded, and device_of receives the
        // same null pointer, so it has to go on accepting one.
        const inode_record* owner = page_owner(page);
        f(device_of(owner), owner ? owner->number : 0u, page->index);
    }
    // The && leaves out the rest of the line when device_print returns zero, so the result is 1
    // only if both parts reported success.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u page_index %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20));
    }
};
// An inode-table block is read from the disk for the inode.
struct inode_load_layout {
    // The inode number comes before the device here, the reverse of page_layout. Offsets copied
    // from one layout to the other would swap the two without a compile error, as both are u32.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}};
    static constexpr u32 fixed_size = 20;
    // Takes the superblock and a bare inode number, so the event can be raised without an
    // inode_record.
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 ino) {
        f(ino, sb_device(sb));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u\n", event_record_word<u32>(r, 12));
    }
};
// Block mapping ends: where the file block went and how many followed it on disk.
struct map_end_layout {
    // Six 4-byte fields fill bytes 12 to 35. The 1 that closes the ret entry is found on the
    // signed int fields of these tables and is left out for the u32 ones.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},  {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u32", "pblk", 24, 4}, {"u32", "len", 28, 4}, {"int", "ret", 32, 4, 1}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 block, u32 device_block, u32 count, s32 result) {
        // Nothing is cleared when result is an error: device_block and count go into the record
        // just as the caller passed them, so ret has to be read before pblk and len are relied on.
        f(inode->number, device_of(inode), block, device_block, count, result);
    }
    // ret is read back as s32 to suit %d. A stored 0xFFFFFFFB prints as -5, where a u32 with %u
    // would show 4294967291.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u pblk %u len %u ret %d\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<u32>(r, 28), event_record_word<s32>(r, 32));
    }
};
// Agrees with map_end_layout up to byte 20 and then parts from it: byte 24 holds the length here
// and the device block there. The two events therefore cannot share a family or a print method.
struct map_begin_layout {
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "lblk", 20, 4},
                                             {"u32", "len", 24, 4}, {"int", "create", 28, 4, 1}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 block, u32 max, s32 create) {
        // max is stored under the name len. It is the limit handed in at the start, while len in
        // the end event is the count handed in with the result, so the two may differ for one
        // mapping.
        f(inode->number, device_of(inode), block, max, create);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u lblk %u len %u create %d\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<s32>(r, 28));
    }
};
// A freed block's buffer leaves the journal: forgotten, or revoked when it held metadata.
struct buffer_forget_layout {
    // mode takes only bytes 20 and 21. Bytes 22 and 23 stay unused so that is_metadata starts at
    // 24, a multiple of its size.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},  {"u32", "ino", 16, 4}, {"u16", "mode", 20, 2},
                                             {"int", "is_metadata", 24, 4, 1}, {"u32", "block", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 metadata, u32 block) {
        // The cast narrows mode to the two bytes that its field has in the record.
        f(device_of(inode), inode->number, u16(inode->mode), metadata, block);
    }
    // The 0 written before %o marks the number as octal. A mode of 0x81A4 prints as 0100644, a
    // regular file with permissions rw-r--r--.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u mode 0%o is_metadata %d block %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u16>(r, 20), event_record_word<s32>(r, 24),
                                event_record_word<u32>(r, 28));
    }
};
// A new window holds a free block: that block and the window.
struct reserved_layout {
    // The device comes last, at byte 24, although it opens the printed line.
    static constexpr event_field fields[] = {{"u32", "block", 12, 4}, {"u32", "start", 16, 4}, {"u32", "end", 20, 4},
                                             {"u32", "dev", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 block, u32 start, u32 end) {
        // The superblock is the first argument but its device is the last value, because f matches
        // values to fields by position.
        f(block, start, end, sb_device(sb));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 24)) &&
               tracetext_printf(b, "block %u start %u end %u\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 16), event_record_word<u32>(r, 20));
    }
};
// Holds the goal block alone. The bounds of a window are in the record of reserved_layout, which
// in turn has no goal, so the two events have to be read together to see both.
struct reservation_new_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "goal", 16, 4}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 goal) {
        f(sb_device(sb), goal);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "goal %u\n", event_record_word<u32>(r, 16));
    }
};
// The inode number and the device follow the bounds in the record, although both are taken from
// the first argument.
struct reservation_discard_layout {
    static constexpr event_field fields[] = {{"u32", "start", 12, 4}, {"u32", "end", 16, 4}, {"u32", "ino", 20, 4},
                                             {"u32", "dev", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 start, u32 end) {
        f(start, end, inode->number, device_of(inode));
    }
    // The text does not follow the storage order: the inode number is fetched from byte 20 and
    // printed ahead of the bounds at 12 and 16. Inode 12 with the window 100 to 107 gives "ino 12
    // start 100 end 107" after the device.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 24)) &&
               tracetext_printf(b, "ino %u start %u end %u\n", event_record_word<u32>(r, 20),
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 16));
    }
};
// Starts like reservation_discard_layout, but byte 20 holds the device here and the inode number
// there. It is raised with a superblock, so the record cannot tell which inode a window belongs
// to.
struct window_add_layout {
    static constexpr event_field fields[] = {{"u32", "start", 12, 4}, {"u32", "end", 16, 4}, {"u32", "dev", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 start, u32 end) {
        f(start, end, sb_device(sb));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 20)) &&
               tracetext_printf(b, "start %u end %u\n", event_record_word<u32>(r, 12), event_record_word<u32>(r, 16));
    }
};
struct blocks_free_layout {
    // Has the same two unused bytes after mode as buffer_forget_layout. The offset of block has to
    // stay at 24 even though mode ends at 22.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "ino", 16, 4}, {"u16", "mode", 20, 2},
                                             {"u32", "block", 24, 4}, {"u32", "count", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 block, u32 count) {
        f(device_of(inode), inode->number, u16(inode->mode), block, count);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u mode 0%o block %u count %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u16>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<u32>(r, 28));
    }
};
// Allocation succeeded: text order device, inode, count, goal, first block.
struct blocks_allocated_layout {
    // goal is stored before count, while the text shows count before goal. That is why print reads
    // byte 24 ahead of byte 20.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "ino", 16, 4}, {"u32", "goal", 20, 4},
                                             {"u32", "count", 24, 4}, {"u32", "block", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 goal, u32 count, u32 first) {
        // goal, count and first are all u32, so a swap here would compile and mislabel the
        // numbers. For goal 500, count 8 and first block 512 the line ends in "count 8 goal 500
        // block 512".
        f(device_of(inode), inode->number, goal, count, first);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u count %u goal %u block %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 24), event_record_word<u32>(r, 20),
                                event_record_word<u32>(r, 28));
    }
};
// The request side of blocks_allocated_layout, without a resulting block.
struct blocks_request_layout {
    // count is at byte 20 and goal at 24, the opposite of blocks_allocated_layout. The parameters
    // of values are swapped in the same way, so a call written for one event does not suit the
    // other.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "count", 20, 4},
                                             {"u32", "goal", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 count, u32 goal) {
        f(device_of(inode), inode->number, count, goal);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u count %u goal %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24));
    }
};
// Works from the superblock and records no inode, unlike blocks_free_layout.
struct blocks_discard_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "block", 16, 4}, {"u32", "count", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 first, u32 count) {
        // first is recorded under the field name block.
        f(sb_device(sb), first, count);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "block %u count %u\n", event_record_word<u32>(r, 16), event_record_word<u32>(r, 20));
    }
};
// The caller is a code address, shown in hexadecimal.
struct inode_mark_dirty_layout {
    // The field is named ip, while the printed text calls it caller. Its type is given as unsigned
    // long with a size of 4, which fits a target where that type is 32 bits wide.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4},
                                             {"unsigned long", "ip", 20, 4, 0, false, true}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 caller) {
        f(device_of(inode), inode->number, caller);
    }
    // Uses %x because the value is fetched as a u32. The format string for the same event has %lx,
    // in keeping with the unsigned long of the field table.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u caller 0x%x\n", event_record_word<u32>(r, 16), event_record_word<u32>(r, 20));
    }
};

using page_class = event_class<page_layout, const page_record*>;
using ext_events::page_invalidate_class;
using write_end_class = event_class<write_end_layout, const inode_record*, s64, u32, u32>;
using ext_events::inode_drop_class;
using inode_load_class = event_class<inode_load_layout, const superblock_record*, u32>;
using map_end_class = event_class<map_end_layout, const inode_record*, u32, u32, u32, s32>;
using map_begin_class = event_class<map_begin_layout, const inode_record*, u32, u32, s32>;
using truncate_class = event_class<truncate_layout, const inode_record*>;
using direct_io_end_class = event_class<direct_io_end_layout, const inode_record*, s64, u32, s32, s32>;
using direct_io_begin_class = event_class<direct_io_begin_layout, const inode_record*, s64, u32, s32>;
using block_bitmap_read_class = event_class<group_layout, const superblock_record*, u32>;
using buffer_forget_class = event_class<buffer_forget_layout, const inode_record*, s32, u32>;
using reserved_class = event_class<reserved_layout, const superblock_record*, u32, u32, u32>;
using reservation_new_class = event_class<reservation_new_layout, const superblock_record*, u32>;
using reservation_discard_class = event_class<reservation_discard_layout, const inode_record*, u32, u32>;
using window_add_class = event_class<window_add_layout, const superblock_record*, u32, u32>;
using blocks_free_class = event_class<blocks_free_layout, const inode_record*, u32, u32>;
using blocks_allocated_class = event_class<blocks_allocated_layout, const inode_record*, u32, u32, u32>;
using blocks_request_class = event_class<blocks_request_layout, const inode_record*, u32, u32>;
using blocks_discard_class = event_class<blocks_discard_layout, const superblock_record*, u32, u32>;
using inode_mark_dirty_class = event_class<inode_mark_dirty_layout, const inode_record*, u32>;

// constinit makes the compiler refuse a family that would need a constructor at run time, so these
// objects are complete before any start-up code runs. The name "ext3" is the one also given to
// KERN_EXT_SHARED_EVENTS, which keeps both sets of events under one name.
constinit trace_event_family page_family = page_class::family("ext3");
// The class comes ready-made from the shared code; only the family object is ext3's own.
constinit trace_event_family page_invalidate_family = page_invalidate_class::family("ext3");
// The layout is shared, but the class is built here from it. The argument types listed after the
// layout in event_class have to agree with what its values method takes after f.
constinit trace_event_family write_end_family = write_end_class::family("ext3");
constinit trace_event_family inode_drop_family = inode_drop_class::family("ext3");
constinit trace_event_family inode_load_family = inode_load_class::family("ext3");
constinit trace_event_family map_end_family = map_end_class::family("ext3");
constinit trace_event_family map_begin_family = map_begin_class::family("ext3");
// One family covers the beginning and the end of a truncation, so the two records look alike and
// only the event itself tells which one it is.
constinit trace_event_family truncate_family = truncate_class::family("ext3");
constinit trace_event_family direct_io_end_family = direct_io_end_class::family("ext3");
constinit trace_event_family direct_io_begin_family = direct_io_begin_class::family("ext3");
// Built on the shared group_layout: the record names a block group of the volume, not an inode.
constinit trace_event_family block_bitmap_read_family = block_bitmap_read_class::family("ext3");
constinit trace_event_family buffer_forget_family = buffer_forget_class::family("ext3");
constinit trace_event_family reserved_family = reserved_class::family("ext3");
constinit trace_event_family reservation_new_family = reservation_new_class::family("ext3");
constinit trace_event_family reservation_discard_family = reservation_discard_class::family("ext3");
constinit trace_event_family window_add_family = window_add_class::family("ext3");
constinit trace_event_family blocks_free_family = blocks_free_class::family("ext3");
constinit trace_event_family blocks_allocated_family = blocks_allocated_class::family("ext3");
constinit trace_event_family blocks_request_family = blocks_request_class::family("ext3");
constinit trace_event_family blocks_discard_family = blocks_discard_class::family("ext3");
constinit trace_event_family inode_mark_dirty_family = inode_mark_dirty_class::family("ext3");

// The escaped quote opens a quoted format inside the string. Each format below closes it with its
// own escaped quote and then lists the arguments, so the constant holds a whole argument list as
// text.
#define E3_DEV "\"dev %d,%d "
// Splits the device number into a major part above bit 20 and a minor part in the low 20 bits. For
// 0x00800011 the shift gives 8 and the mask gives 17, shown as "dev 8,17".
#define E3_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
// REC->index has to use the name from the field table; page_index is merely the label in the text.
// A renamed field needs its new name here as well, and no compiler check ties the two together.
inline constexpr const char page_format[] = E3_DEV "ino %u page_index %u\", " E3_DEV_ARGS ", REC->ino, REC->index";
// ino, pos, len and copied are field names of the shared write_end_layout, so a renaming there has
// to be repeated here. pos is 64 bits wide and needs %lld.
inline constexpr const char write_end_format[] =
    E3_DEV "ino %u pos %lld len %u copied %u\", " E3_DEV_ARGS ", REC->ino, REC->pos, REC->len, REC->copied";
inline constexpr const char inode_load_format[] = E3_DEV "ino %u\", " E3_DEV_ARGS ", REC->ino";
// Conversions and arguments pair up by position: two for the device and then five for the fields,
// seven on each side.
inline constexpr const char map_end_format[] = E3_DEV "ino %u lblk %u pblk %u len %u ret %d\", " E3_DEV_ARGS
                                               ", REC->ino, REC->lblk, REC->pblk, REC->len, REC->ret";
// create is signed in the field table, hence %d beside the %u of the other fields.
inline constexpr const char map_begin_format[] =
    E3_DEV "ino %u lblk %u len %u create %d\", " E3_DEV_ARGS ", REC->ino, REC->lblk, REC->len, REC->create";
inline constexpr const char truncate_format[] = E3_DEV "ino %u blocks %llu\", " E3_DEV_ARGS ", REC->ino, REC->blocks";
// Differs from the begin format below by the added ret, which is signed so that an error shows as
// a negative number.
inline constexpr const char direct_io_end_format[] = E3_DEV "ino %u pos %lld len %u rw %d ret %d\", " E3_DEV_ARGS
                                                     ", REC->ino, REC->pos, REC->len, REC->rw, REC->ret";
inline constexpr const char direct_io_begin_format[] =
    E3_DEV "ino %u pos %lld len %u rw %d\", " E3_DEV_ARGS ", REC->ino, REC->pos, REC->len, REC->rw";
inline constexpr const char block_bitmap_read_format[] = E3_DEV "group %u\", " E3_DEV_ARGS ", REC->group";
// Spells the same line as buffer_forget_layout::print, with the same 0 before %o. A change of
// wording in one has to be made in the other, or the two forms of the event would disagree.
inline constexpr const char buffer_forget_format[] = E3_DEV "ino %u mode 0%o is_metadata %d block %u\", " E3_DEV_ARGS
                                                     ", REC->ino, REC->mode, REC->is_metadata, REC->block";
inline constexpr const char reserved_format[] =
    E3_DEV "block %u start %u end %u\", " E3_DEV_ARGS ", REC->block, REC->start, REC->end";
inline constexpr const char reservation_new_format[] = E3_DEV "goal %u\", " E3_DEV_ARGS ", REC->goal";
// Fields are fetched by name here, so ino can come first without regard to its place behind start
// and end in the record.
inline constexpr const char reservation_discard_format[] =
    E3_DEV "ino %u start %u end %u\", " E3_DEV_ARGS ", REC->ino, REC->start, REC->end";
inline constexpr const char window_add_format[] = E3_DEV "start %u end %u\", " E3_DEV_ARGS ", REC->start, REC->end";
inline constexpr const char blocks_free_format[] =
    E3_DEV "ino %u mode 0%o block %u count %u\", " E3_DEV_ARGS ", REC->ino, REC->mode, REC->block, REC->count";
// Keeps the text order count, goal, block. Swapping the two names after REC->ino to follow the
// storage order would print the goal as the count.
inline constexpr const char blocks_allocated_format[] =
    E3_DEV "ino %u count %u goal %u block %u\", " E3_DEV_ARGS ", REC->ino, REC->count, REC->goal, REC->block";
inline constexpr const char blocks_request_format[] =
    E3_DEV "ino %u count %u goal %u\", " E3_DEV_ARGS ", REC->ino, REC->count, REC->goal";
inline constexpr const char blocks_discard_format[] = E3_DEV "block %u count %u\", " E3_DEV_ARGS ", REC->block, REC->count";
// The l in %lx belongs to the unsigned long declared for ip.
inline constexpr const char inode_mark_dirty_format[] = E3_DEV "ino %u caller 0x%lx\", " E3_DEV_ARGS ", REC->ino, REC->ip";
#undef E3_DEV
#undef E3_DEV_ARGS
}  // namespace e3_events

// The tracepoints of the page and write events come first as a group; the event lines after them
// pair each one with its family and format.
KERN_TRACEPOINT_DEFINE(e3_ev_page_release);
KERN_TRACEPOINT_DEFINE(e3_ev_page_read);
KERN_TRACEPOINT_DEFINE(e3_ev_journalled_page_write);
KERN_TRACEPOINT_DEFINE(e3_ev_writeback_page_write);
KERN_TRACEPOINT_DEFINE(e3_ev_ordered_page_write);
KERN_TRACEPOINT_DEFINE(e3_ev_page_invalidate);
KERN_TRACEPOINT_DEFINE(e3_ev_journalled_write_end);
KERN_TRACEPOINT_DEFINE(e3_ev_writeback_write_end);
KERN_TRACEPOINT_DEFINE(e3_ev_ordered_write_end);
KERN_TRACEPOINT_DEFINE(e3_ev_inode_drop);

// Five events share page_family and page_format, so a change to page_layout alters the records of
// all five.
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_page_release, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_page_read, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_journalled_page_write, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_writeback_page_write, e3_events::page_format);
KERN_TRACE_EVENT(e3_events::page_family, e3_ev_ordered_page_write, e3_events::page_format);
// Both the layout and the format are the shared ones, so ext3 has no text of its own to keep in
// step for this event.
KERN_TRACE_EVENT(e3_events::page_invalidate_family, e3_ev_page_invalidate, ext_events::page_invalidate_format);
// The three write-end events have identical records. The kind of write, journalled, writeback or
// ordered, can be told only from the event and not from a field.
KERN_TRACE_EVENT(e3_events::write_end_family, e3_ev_journalled_write_end, e3_events::write_end_format);
KERN_TRACE_EVENT(e3_events::write_end_family, e3_ev_writeback_write_end, e3_events::write_end_format);
KERN_TRACE_EVENT(e3_events::write_end_family, e3_ev_ordered_write_end, e3_events::write_end_format);
// Takes its format from the shared code, as the page invalidate event does.
KERN_TRACE_EVENT(e3_events::inode_drop_family, e3_ev_inode_drop, ext_events::inode_drop_format);

// The second group follows the same pattern: eighteen tracepoints and then one event line for
// each.
KERN_TRACEPOINT_DEFINE(e3_ev_inode_load);
KERN_TRACEPOINT_DEFINE(e3_ev_map_end);
KERN_TRACEPOINT_DEFINE(e3_ev_map_begin);
KERN_TRACEPOINT_DEFINE(e3_ev_truncate_begin);
KERN_TRACEPOINT_DEFINE(e3_ev_truncate_end);
KERN_TRACEPOINT_DEFINE(e3_ev_direct_io_end);
KERN_TRACEPOINT_DEFINE(e3_ev_direct_io_begin);
KERN_TRACEPOINT_DEFINE(e3_ev_block_bitmap_read);
KERN_TRACEPOINT_DEFINE(e3_ev_buffer_forget);
KERN_TRACEPOINT_DEFINE(e3_ev_reserved);
KERN_TRACEPOINT_DEFINE(e3_ev_reservation_new);
KERN_TRACEPOINT_DEFINE(e3_ev_reservation_discard);
KERN_TRACEPOINT_DEFINE(e3_ev_window_add);
KERN_TRACEPOINT_DEFINE(e3_ev_blocks_free);
KERN_TRACEPOINT_DEFINE(e3_ev_blocks_allocated);
KERN_TRACEPOINT_DEFINE(e3_ev_blocks_request);
KERN_TRACEPOINT_DEFINE(e3_ev_blocks_discard);
KERN_TRACEPOINT_DEFINE(e3_ev_inode_mark_dirty);

// Family, tracepoint and format have to belong together on each of these lines. A format of
// another layout would name fields that the record does not have.
KERN_TRACE_EVENT(e3_events::inode_load_family, e3_ev_inode_load, e3_events::inode_load_format);
KERN_TRACE_EVENT(e3_events::map_end_family, e3_ev_map_end, e3_events::map_end_format);
KERN_TRACE_EVENT(e3_events::map_begin_family, e3_ev_map_begin, e3_events::map_begin_format);
// The begin and end events share the format too, so comparing blocks between the two records shows
// what the truncation changed in that number.
KERN_TRACE_EVENT(e3_events::truncate_family, e3_ev_truncate_begin, e3_events::truncate_format);
KERN_TRACE_EVENT(e3_events::truncate_family, e3_ev_truncate_end, e3_events::truncate_format);
// Direct transfers need two families, unlike truncation, because the end record has the extra ret
// field.
KERN_TRACE_EVENT(e3_events::direct_io_end_family, e3_ev_direct_io_end, e3_events::direct_io_end_format);
KERN_TRACE_EVENT(e3_events::direct_io_begin_family, e3_ev_direct_io_begin, e3_events::direct_io_begin_format);
KERN_TRACE_EVENT(e3_events::block_bitmap_read_family, e3_ev_block_bitmap_read, e3_events::block_bitmap_read_format);
KERN_TRACE_EVENT(e3_events::buffer_forget_family, e3_ev_buffer_forget, e3_events::buffer_forget_format);
KERN_TRACE_EVENT(e3_events::reserved_family, e3_ev_reserved, e3_events::reserved_format);
KERN_TRACE_EVENT(e3_events::reservation_new_family, e3_ev_reservation_new, e3_events::reservation_new_format);
KERN_TRACE_EVENT(e3_events::reservation_discard_family, e3_ev_reservation_discard,
                 e3_events::reservation_discard_format);
KERN_TRACE_EVENT(e3_events::window_add_family, e3_ev_window_add, e3_events::window_add_format);
KERN_TRACE_EVENT(e3_events::blocks_free_family, e3_ev_blocks_free, e3_events::blocks_free_format);
// Pairs with the request event below: both show count and goal under the same labels, and this one
// adds the block that was obtained.
KERN_TRACE_EVENT(e3_events::blocks_allocated_family, e3_ev_blocks_allocated, e3_events::blocks_allocated_format);
KERN_TRACE_EVENT(e3_events::blocks_request_family, e3_ev_blocks_request, e3_events::blocks_request_format);
KERN_TRACE_EVENT(e3_events::blocks_discard_family, e3_ev_blocks_discard, e3_events::blocks_discard_format);
KERN_TRACE_EVENT(e3_events::inode_mark_dirty_family, e3_ev_inode_mark_dirty, e3_events::inode_mark_dirty_format);

}  // namespace kern
