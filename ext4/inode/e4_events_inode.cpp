// ext4's inode, journal, direct-transfer and preallocation events: the drop decision and page
// invalidation (layouts shared with ext3), marking an inode dirty, reading its table block,
// starting a handle, forgetting a freed block's buffer, and the begin and end of direct
// transfers and of space preallocation.
#include "ext4/inode/e4_trace.h"

#include "extfs/shared/ext_event_layouts.h"

namespace kern {

namespace e4_events {
using ext_events::device_of;
using ext_events::device_print;
using ext_events::sb_device;
using ext_events::direct_io_begin_layout, ext_events::direct_io_end_layout;

// An inode is logged: who asked.
struct inode_mark_dirty_layout {
    // The caller is kept as a 32-bit number and printed in hex, without being turned into a symbol
    // name. The three fields run on from 12 without a gap to 24.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "caller", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 caller) {
        f(device_of(inode), inode->number, caller);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u caller 0x%x\n", event_record_word<u32>(r, 16), event_record_word<u32>(r, 20));
    }
};
// The inode's table block is read from the disk.
struct inode_load_layout {
    // The inode number is stored before the device here, unlike in inode_mark_dirty_layout, so
    // print takes the device from 16 and the inode number from 12.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        f(inode->number, device_of(inode));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u\n", event_record_word<u32>(r, 12));
    }
};
// A handle is started: the credits asked and who asked.
struct journal_start_layout {
    // There is no inode field, so credits takes offset 16, where the layout for marking an inode
    // dirty has its inode number. Credits are signed and print as a negative number if the caller
    // passes one.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"int", "credits", 16, 4, 1},
                                             {"u32", "caller", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const superblock_record* sb, s32 credits, u32 caller) {
        // The device is taken from the superblock, since the event is given no inode.
        f(sb_device(sb), credits, caller);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "credits %d caller 0x%x\n", event_record_word<s32>(r, 16),
                                event_record_word<u32>(r, 20));
    }
};
// A freed block's buffer is forgotten or revoked. Blocks freed for no inode show inode 0 on
// device 0.
struct buffer_forget_layout {
    // Bytes 22 and 23 are a gap after the 16-bit mode. The block number starts at 28, which is not
    // a multiple of 8, and ends at 36, the fixed size.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u16", "mode", 20, 2},
                                             {"int", "is_metadata", 24, 4, 1}, {"u64", "block", 28, 8}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 is_metadata, u64 block) {
        // The inode may be null here, so its number and mode are read only after a test; the other
        // layouts defined in this file that take an inode read its number without one. Without an
        // inode the line shows ino 0 and mode 00, the second 0 being the prefix in the format.
        f(device_of(inode), inode ? inode->number : 0u, u16(inode ? inode->mode : 0), is_metadata, block);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u mode 0%o is_metadata %d block %llu\n", event_record_word<u32>(r, 16),
                                event_record_word<u16>(r, 20), event_record_word<s32>(r, 24),
                                static_cast<unsigned long long>(event_record_word<u64>(r, 28)));
    }
};
// Space preallocation starts (the byte range and mode), then ends (the range's blocks and
// the result).
struct preallocate_begin_layout {
    // The mode here is the one given for the preallocation, not the file's permissions, and is
    // therefore a signed int shown in decimal, unlike the octal mode in buffer_forget_layout.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"s64", "offset", 20, 8, 1},
                                             {"s64", "len", 28, 8, 1}, {"int", "mode", 36, 4, 1}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 offset, s64 len, s32 mode) {
        f(inode->number, device_of(inode), offset, len, mode);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u offset %lld len %lld mode %d\n", event_record_word<u32>(r, 12),
                                static_cast<long long>(event_record_word<s64>(r, 20)),
                                static_cast<long long>(event_record_word<s64>(r, 28)), event_record_word<s32>(r, 36));
    }
};
// Repeats the inode, device and offset of the begin record at the same places, so the two can be
// matched on them. After that they part: a 4-byte block count stands where the 8-byte length was,
// which moves the next field from 36 to 32.
struct preallocate_end_layout {
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"s64", "offset", 20, 8, 1},
                                             {"u32", "blocks", 28, 4}, {"int", "ret", 32, 4, 1}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 offset, u32 blocks, s32 result) {
        f(inode->number, device_of(inode), offset, blocks, result);
    }
    // The result is printed signed, so an error shows as a negative number.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u offset %lld blocks %u ret %d\n", event_record_word<u32>(r, 12),
                                static_cast<long long>(event_record_word<s64>(r, 20)), event_record_word<u32>(r, 28),
                                event_record_word<s32>(r, 32));
    }
};

using inode_mark_dirty_class = event_class<inode_mark_dirty_layout, const inode_record*, u32>;
using inode_load_class = event_class<inode_load_layout, const inode_record*>;
using journal_start_class = event_class<journal_start_layout, const superblock_record*, s32, u32>;
using buffer_forget_class = event_class<buffer_forget_layout, const inode_record*, s32, u64>;
using direct_io_begin_class = event_class<direct_io_begin_layout, const inode_record*, s64, u32, s32>;
using direct_io_end_class = event_class<direct_io_end_layout, const inode_record*, s64, u32, s32, s32>;
using preallocate_begin_class = event_class<preallocate_begin_layout, const inode_record*, s64, s64, s32>;
using preallocate_end_class = event_class<preallocate_end_layout, const inode_record*, s64, u32, s32>;

// Opens the quoted part of the format with an escaped quote; the string that follows has to supply
// the closing one.
#define KERN_E4_DEV "\"dev %d,%d "
// Splits the device number at bit 20: 0xfd00002 gives 253 and 2. The piece ends without a comma,
// so the next one begins with it.
#define KERN_E4_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
inline constexpr const char inode_mark_dirty_format[] =
    KERN_E4_DEV "ino %u caller 0x%x\", " KERN_E4_DEV_ARGS ", REC->ino, REC->caller";
// The shortest of these formats: joined, it reads "dev %d,%d ino %u", REC->dev >> 20, REC->dev &
// 0xfffff, REC->ino.
inline constexpr const char inode_load_format[] = KERN_E4_DEV "ino %u\", " KERN_E4_DEV_ARGS ", REC->ino";
inline constexpr const char journal_start_format[] =
    KERN_E4_DEV "credits %d caller 0x%x\", " KERN_E4_DEV_ARGS ", REC->credits, REC->caller";
// Five values after the device, in the order of the conversions. The mode keeps its octal form and
// the block its %llu, as in the layout's print.
inline constexpr const char buffer_forget_format[] = KERN_E4_DEV "ino %u mode 0%o is_metadata %d block %llu\", " KERN_E4_DEV_ARGS
                                                     ", REC->ino, REC->mode, REC->is_metadata, REC->block";
// The layout is the shared one from ext_events but the text is built here, so pos, len and rw have
// to remain field names of that shared layout.
inline constexpr const char direct_io_begin_format[] =
    KERN_E4_DEV "ino %u pos %lld len %u rw %d\", " KERN_E4_DEV_ARGS ", REC->ino, REC->pos, REC->len, REC->rw";
// The same as the begin format with ret added at the end, so both lines can be compared column by
// column.
inline constexpr const char direct_io_end_format[] = KERN_E4_DEV "ino %u pos %lld len %u rw %d ret %d\", " KERN_E4_DEV_ARGS
                                                     ", REC->ino, REC->pos, REC->len, REC->rw, REC->ret";
inline constexpr const char preallocate_begin_format[] =
    KERN_E4_DEV "ino %u offset %lld len %lld mode %d\", " KERN_E4_DEV_ARGS ", REC->ino, REC->offset, REC->len, REC->mode";
inline constexpr const char preallocate_end_format[] =
    KERN_E4_DEV "ino %u offset %lld blocks %u ret %d\", " KERN_E4_DEV_ARGS ", REC->ino, REC->offset, REC->blocks, REC->ret";
#undef KERN_E4_DEV
#undef KERN_E4_DEV_ARGS

// The layouts of this event and the next are shared, yet ext4 makes its own family objects from
// them under the name "ext4".
constinit trace_event_family inode_drop_family = ext_events::inode_drop_class::family("ext4");
constinit trace_event_family page_invalidate_family = ext_events::page_invalidate_class::family("ext4");
constinit trace_event_family inode_mark_dirty_family = inode_mark_dirty_class::family("ext4");
constinit trace_event_family inode_load_family = inode_load_class::family("ext4");
constinit trace_event_family journal_start_family = journal_start_class::family("ext4");
constinit trace_event_family buffer_forget_family = buffer_forget_class::family("ext4");
constinit trace_event_family direct_io_begin_family = direct_io_begin_class::family("ext4");
constinit trace_event_family direct_io_end_family = direct_io_end_class::family("ext4");
constinit trace_event_family preallocate_begin_family = preallocate_begin_class::family("ext4");
constinit trace_event_family preallocate_end_family = preallocate_end_class::family("ext4");
}  // namespace e4_events

// Every name defined here needs its KERN_TRACE_EVENT line below and a family above; a new event
// means adding to all three groups.
KERN_TRACEPOINT_DEFINE(e4_ev_inode_drop);
KERN_TRACEPOINT_DEFINE(e4_ev_page_invalidate);
KERN_TRACEPOINT_DEFINE(e4_ev_inode_mark_dirty);
KERN_TRACEPOINT_DEFINE(e4_ev_inode_load);
KERN_TRACEPOINT_DEFINE(e4_ev_journal_start);
KERN_TRACEPOINT_DEFINE(e4_ev_buffer_forget);
KERN_TRACEPOINT_DEFINE(e4_ev_direct_io_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_direct_io_end);
KERN_TRACEPOINT_DEFINE(e4_ev_preallocate_begin);
KERN_TRACEPOINT_DEFINE(e4_ev_preallocate_end);

// The format comes from ext_events together with the class, so a change to it there also changes
// this event's text. The same holds for the next line.
KERN_TRACE_EVENT(e4_events::inode_drop_family, e4_ev_inode_drop, ext_events::inode_drop_format);
KERN_TRACE_EVENT(e4_events::page_invalidate_family, e4_ev_page_invalidate, ext_events::page_invalidate_format);
KERN_TRACE_EVENT(e4_events::inode_mark_dirty_family, e4_ev_inode_mark_dirty, e4_events::inode_mark_dirty_format);
KERN_TRACE_EVENT(e4_events::inode_load_family, e4_ev_inode_load, e4_events::inode_load_format);
KERN_TRACE_EVENT(e4_events::journal_start_family, e4_ev_journal_start, e4_events::journal_start_format);
KERN_TRACE_EVENT(e4_events::buffer_forget_family, e4_ev_buffer_forget, e4_events::buffer_forget_format);
// Family and format are ext4's own here although the layout is shared; only the two events above
// take their format from ext_events.
KERN_TRACE_EVENT(e4_events::direct_io_begin_family, e4_ev_direct_io_begin, e4_events::direct_io_begin_format);
KERN_TRACE_EVENT(e4_events::direct_io_end_family, e4_ev_direct_io_end, e4_events::direct_io_end_format);
KERN_TRACE_EVENT(e4_events::preallocate_begin_family, e4_ev_preallocate_begin, e4_events::preallocate_begin_format);
KERN_TRACE_EVENT(e4_events::preallocate_end_family, e4_ev_preallocate_end, e4_events::preallocate_end_format);

}  // namespace kern
