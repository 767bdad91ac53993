// ext4's delayed-allocation events: multi-page write-back (its start, each submitted run and
// its result), forcing an inode's delayed blocks out, the reservation made for a delayed
// block, settled after allocation and released on invalidation, and the cluster helpers'
// searches for delayed buffers and counts of reserved clusters.
#include "ext4/inode/e4_trace.h"

#include "ext4/inode/e4_inode.h"
#include "extfs/shared/ext_event_layouts.h"

namespace kern {

namespace e4_events {
using ext_events::device_of;
using ext_events::device_print;

// The reservation counts are read as they stand: a probe outside the reservation lock sees
// a value some moment held.
inline u32 reservation_read(const u32& count) { return __atomic_load_n(&count, __ATOMIC_RELAXED); }
// The const comes off only to suit e4_i's parameter. The layouts below just load counts through
// the result; keep it so, because a probe is handed its inode as const and its caller expects no
// write.
inline e4_inode_mem* mem_of(const inode_record* inode) { return e4_i(const_cast<inode_record*>(inode)); }

// Multi-page write-back starts: the caller's request as it came.
struct delalloc_writepages_layout {
    // An entry gives type, name, byte offset and byte size, with a trailing 1 on the signed types.
    // Offsets begin at 12, so the first 12 bytes of a record lie outside the layout's own fields.
    // The 64-bit range_start sits at 28, a multiple of 4 but not of 8: do not assume natural
    // alignment for it. Bytes 50 and 51 are a gap between range_cyclic and writeback_index.
    static constexpr event_field fields[] = {
        {"u32", "dev", 12, 4},          {"u32", "ino", 16, 4},          {"int", "nr_to_write", 20, 4, 1},
        {"int", "pages_skipped", 24, 4, 1}, {"s64", "range_start", 28, 8, 1}, {"s64", "range_end", 36, 8, 1},
        {"int", "sync_mode", 44, 4, 1},  {"s8", "periodic", 48, 1, 1},  {"s8", "range_cyclic", 49, 1, 1},
        {"u32", "writeback_index", 52, 4}};
    // The end of the last field, 52 + 4 = 56. It is written by hand, so a field added or resized
    // here also means new offsets, a new argument in values, new reads in print and a new format
    // string.
    static constexpr u32 fixed_size = 56;
    // The values go to f as bare arguments without names, so their order alone ties them to the
    // entries of fields. Swapping two of the same type would still compile and put numbers under
    // the wrong names.
    template <typename F>
    static void values(F f, const inode_record* inode, const writeout_request* wbc) {
        // The two flags are reduced to 0 or 1 before they are narrowed to one byte. Cast directly,
        // a flag bit above bit 7, say 0x100, would become 0 and read as unset. The cursor comes
        // from the inode's mapping, not from the request.
        f(device_of(inode), inode->number, wbc->pages_to_write, wbc->pages_skipped, wbc->range_start, wbc->range_end,
          s32(wbc->sync_mode), s8(wbc->flags & writeout_flag_periodic ? 1 : 0),
          s8(wbc->flags & writeout_flag_cyclic ? 1 : 0), inode->data.writeback_cursor);
    }
    // The text is made from the record's bytes alone, with no look at the inode or the request, so
    // it does not depend on either still existing. The offsets repeat those in fields and must
    // move with them.
    static int print(tracetext_buffer* b, const u8* r) {
        // When device_print yields 0 the rest of the line is not attempted. Because of the && the
        // result is 0 or 1, not a length.
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b,
                                "ino %u nr_to_write %d pages_skipped %d range_start %lld range_end %lld sync_mode %d "
                                "periodic %d range_cyclic %d writeback_index %u\n",
                                event_record_word<u32>(r, 16), event_record_word<s32>(r, 20),
                                event_record_word<s32>(r, 24), static_cast<long long>(event_record_word<s64>(r, 28)),
                                static_cast<long long>(event_record_word<s64>(r, 36)), event_record_word<s32>(r, 44),
                                int(event_record_word<s8>(r, 48)), int(event_record_word<s8>(r, 49)),
                                event_record_word<u32>(r, 52));
    }
};
// One run of write-back was collected and submitted: its first block, bytes and buffer
// state, its first page, whether I/O was done and how many pages went.
struct delalloc_write_pages_layout {
    // Eight 4-byte fields and one 8-byte field follow byte 12 without a gap: 12 + 32 + 8 = 52, the
    // fixed size. The block number takes bytes 20 to 27, which is why size starts at 28.
    static constexpr event_field fields[] = {
        {"u32", "dev", 12, 4},      {"u32", "ino", 16, 4},        {"u64", "block", 20, 8},
        {"u32", "size", 28, 4},     {"u32", "state", 32, 4},      {"u32", "first_page", 36, 4},
        {"int", "io_done", 40, 4, 1}, {"int", "pages_written", 44, 4, 1}, {"int", "sync_mode", 48, 4, 1}};
    static constexpr u32 fixed_size = 52;
    // The request comes second in the parameters but supplies only sync_mode, the last field. The
    // run itself arrives as plain numbers, so this layout needs no knowledge of the structure that
    // write-back collects runs in. The parameter types must agree with the list given to
    // event_class further down.
    template <typename F>
    static void values(F f, const inode_record* inode, const writeout_request* wbc, u64 block, u32 size, u32 state,
                       u32 first_page, s32 io_done, s32 pages_written) {
        f(device_of(inode), inode->number, block, size, state, first_page, io_done, pages_written, s32(wbc->sync_mode));
    }
    // The buffer state is a set of bits and so is shown in hex: 0x21 reads at once as bits 0 and
    // 5, where 33 would not.
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b,
                                "ino %u block %llu size %u state 0x%x first_page %u io_done %d pages_written %d "
                                "sync_mode %d\n",
                                event_record_word<u32>(r, 16),
                                static_cast<unsigned long long>(event_record_word<u64>(r, 20)),
                                event_record_word<u32>(r, 28), event_record_word<u32>(r, 32),
                                event_record_word<u32>(r, 36), event_record_word<s32>(r, 40),
                                event_record_word<s32>(r, 44), event_record_word<s32>(r, 48));
    }
};
// Multi-page write-back ends: its result and the pages its runs wrote.
struct delalloc_writepages_result_layout {
    // The result is stored signed so that a negative error code stays readable: -5 prints as -5,
    // where an unsigned field would show 4294967291.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},           {"u32", "ino", 16, 4},
                                             {"int", "ret", 20, 4, 1},         {"int", "pages_written", 24, 4, 1},
                                             {"int", "pages_skipped", 28, 4, 1}, {"int", "sync_mode", 32, 4, 1},
                                             {"u32", "writeback_index", 36, 4}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode, const writeout_request* wbc, s32 result, s32 pages_written) {
        // The skipped pages and the cursor are read again here, at the end. The start event
        // records the same two, so comparing both records shows what happened between them: a
        // cursor of 100 at the start and 356 here has moved by 256. The pages written are passed
        // in separately and have no counterpart in the start record.
        f(device_of(inode), inode->number, result, pages_written, wbc->pages_skipped, s32(wbc->sync_mode),
          inode->data.writeback_cursor);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u ret %d pages_written %d pages_skipped %d sync_mode %d writeback_index %u\n",
                                event_record_word<u32>(r, 16), event_record_word<s32>(r, 20),
                                event_record_word<s32>(r, 24), event_record_word<s32>(r, 28),
                                event_record_word<s32>(r, 32), event_record_word<u32>(r, 36));
    }
};
// An inode's delayed blocks are forced out: what it holds reserved.
struct delalloc_flush_layout {
    // Here the counts are unsigned and printed with %u, while the three reservation events below
    // store the same counters as signed int. A tool reading both kinds of record has to go by the
    // type in each table.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4},
                                             {"u32", "reserved_data", 20, 4}, {"u32", "reserved_meta", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        e4_inode_mem* ei = mem_of(inode);
        // The two counts are separate relaxed loads in an order the language leaves open, so they
        // need not belong together. If a reservation moves them from 4 and 2 to 5 and 3 in
        // between, the record may hold 4 and 3 or 5 and 2.
        f(device_of(inode), inode->number, reservation_read(ei->reserved_data), reservation_read(ei->reserved_meta));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u reserved_data %u reserved_meta %u\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24));
    }
};

// The three reservation events start alike: inode, mode and sector count, then the change
// and the counts before it.
#define KERN_E4_RESERVE_HEAD {"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u16", "mode", 20, 2}, {"u64", "blocks", 24, 8}
// Reads the four head fields at fixed offsets, so it fits only layouts whose table opens with
// KERN_E4_RESERVE_HEAD. The text ends in a space and no newline: the caller's own print finishes
// the line.
inline int reserve_head_print(tracetext_buffer* b, const u8* r) {
    return device_print(b, event_record_word<u32>(r, 12)) &&
           tracetext_printf(b, "ino %u mode 0%o blocks %llu ", event_record_word<u32>(r, 16),
                            event_record_word<u16>(r, 20),
                            static_cast<unsigned long long>(event_record_word<u64>(r, 24)));
}

// Reservations are settled once write-back allocated: clusters used, the quota claim.
struct delalloc_reserve_update_layout {
    // The head ends at 24 + 8 = 32, where the event's own fields begin. Its mode fills only bytes
    // 20 and 21, leaving 22 and 23 as a gap before the sector count.
    static constexpr event_field fields[] = {KERN_E4_RESERVE_HEAD,
                                             {"int", "used", 32, 4, 1},
                                             {"int", "reserved_data", 36, 4, 1},
                                             {"int", "reserved_meta", 40, 4, 1},
                                             {"int", "allocated_meta", 44, 4, 1},
                                             {"int", "quota_claim", 48, 4, 1}};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 used, s32 quota_claim) {
        e4_inode_mem* ei = mem_of(inode);
        // The mode is cut to the 16 bits its field has; a regular file with permissions 0644
        // prints as mode 0100644. The unsigned counts are cast to match the signed fields, so one
        // above 2147483647 would show as negative.
        f(device_of(inode), inode->number, u16(inode->mode), inode->blocks, used,
          s32(reservation_read(ei->reserved_data)), s32(reservation_read(ei->reserved_meta)),
          s32(reservation_read(ei->allocated_meta)), quota_claim);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The head comes first and leaves the line open. If it yields 0, the second part is
        // skipped and the record's text stays without its newline.
        return reserve_head_print(b, r) &&
               tracetext_printf(b, "used %d reserved_data %d reserved_meta %d allocated_meta %d quota_claim %d\n",
                                event_record_word<s32>(r, 32), event_record_word<s32>(r, 36),
                                event_record_word<s32>(r, 40), event_record_word<s32>(r, 44),
                                event_record_word<s32>(r, 48));
    }
};
// A delayed block reserves its cluster and the metadata its allocation may need.
struct delalloc_reserve_layout {
    // The amount of the change is at 32 and the two reserved counts are at 36 and 40 in all three
    // reservation records, whatever the first is called. This one has no allocated_meta, so it
    // ends at 44.
    static constexpr event_field fields[] = {KERN_E4_RESERVE_HEAD, {"int", "meta_needed", 32, 4, 1},
                                             {"int", "reserved_data", 36, 4, 1}, {"int", "reserved_meta", 40, 4, 1}};
    static constexpr u32 fixed_size = 44;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 meta_needed) {
        e4_inode_mem* ei = mem_of(inode);
        f(device_of(inode), inode->number, u16(inode->mode), inode->blocks, meta_needed,
          s32(reservation_read(ei->reserved_data)), s32(reservation_read(ei->reserved_meta)));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return reserve_head_print(b, r) &&
               tracetext_printf(b, "meta_needed %d reserved_data %d reserved_meta %d\n", event_record_word<s32>(r, 32),
                                event_record_word<s32>(r, 36), event_record_word<s32>(r, 40));
    }
};
// Reservations of delayed blocks that will never be allocated go back.
struct delalloc_release_layout {
    // The same offsets as the settling event up to allocated_meta, but without quota_claim, hence
    // 44 + 4 = 48 bytes.
    static constexpr event_field fields[] = {KERN_E4_RESERVE_HEAD,
                                             {"int", "released", 32, 4, 1},
                                             {"int", "reserved_data", 36, 4, 1},
                                             {"int", "reserved_meta", 40, 4, 1},
                                             {"int", "allocated_meta", 44, 4, 1}};
    static constexpr u32 fixed_size = 48;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 released) {
        e4_inode_mem* ei = mem_of(inode);
        // Three independent loads again: the counts may stem from slightly different moments and
        // should not be added up as if they were one snapshot.
        f(device_of(inode), inode->number, u16(inode->mode), inode->blocks, released,
          s32(reservation_read(ei->reserved_data)), s32(reservation_read(ei->reserved_meta)),
          s32(reservation_read(ei->allocated_meta)));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return reserve_head_print(b, r) &&
               tracetext_printf(b, "released %d reserved_data %d reserved_meta %d allocated_meta %d\n",
                                event_record_word<s32>(r, 32), event_record_word<s32>(r, 36),
                                event_record_word<s32>(r, 40), event_record_word<s32>(r, 44));
    }
};
#undef KERN_E4_RESERVE_HEAD

// A block range is searched for delayed buffers: the direction, and the block found.
struct delalloc_range_find_layout {
    // In this table the inode number comes before the device, the reverse of the layouts above. A
    // print copied from one of those would show the inode number as the device.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},           {"u32", "dev", 16, 4},
                                             {"u32", "from", 20, 4},          {"u32", "to", 24, 4},
                                             {"int", "backwards", 28, 4, 1},   {"int", "found", 32, 4, 1},
                                             {"u32", "found_block", 36, 4}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 from, u32 to, s32 backwards, s32 found, u32 found_block) {
        // The inode number goes first to match the table. Both found and found_block are stored as
        // handed over; nothing here blanks the block when found is 0, so read the two together.
        f(inode->number, device_of(inode), from, to, backwards, found, found_block);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u from %u to %u backwards %d found %d found_block %u\n",
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 20),
                                event_record_word<u32>(r, 24), event_record_word<s32>(r, 28),
                                event_record_word<s32>(r, 32), event_record_word<u32>(r, 36));
    }
};
// The reserved clusters of a block range are counted.
struct reserved_clusters_layout {
    // The inode number again precedes the device. The record holds the range asked about and not
    // the resulting count.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u32", "block", 20, 4},
                                             {"u32", "len", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode, u32 block, u32 len) {
        f(inode->number, device_of(inode), block, len);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u block %u len %u\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24));
    }
};

using delalloc_writepages_class = event_class<delalloc_writepages_layout, const inode_record*, const writeout_request*>;
using delalloc_write_pages_class = event_class<delalloc_write_pages_layout, const inode_record*,
                                               const writeout_request*, u64, u32, u32, u32, s32, s32>;
using delalloc_writepages_result_class =
    event_class<delalloc_writepages_result_layout, const inode_record*, const writeout_request*, s32, s32>;
using delalloc_flush_class = event_class<delalloc_flush_layout, const inode_record*>;
using delalloc_reserve_update_class = event_class<delalloc_reserve_update_layout, const inode_record*, s32, s32>;
using delalloc_reserve_class = event_class<delalloc_reserve_layout, const inode_record*, s32>;
using delalloc_release_class = event_class<delalloc_release_layout, const inode_record*, s32>;
using delalloc_range_find_class =
    event_class<delalloc_range_find_layout, const inode_record*, u32, u32, s32, s32, u32>;
using reserved_clusters_class = event_class<reserved_clusters_layout, const inode_record*, u32, u32>;

// The format text carries its own quotation marks: this piece opens the quoted part with an
// escaped quote, and the string that uses it must close it with another before the argument list.
#define KERN_E4_DEV "\"dev %d,%d "
// Splits the device number into major and minor as Linux packs them, with the minor in the low 20
// bits: 0x800001 gives 8 and 1.
#define KERN_E4_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
#define KERN_E4_RESERVE_HEAD_TEXT KERN_E4_DEV "ino %u mode 0%o blocks %llu "
// These arguments must keep the order of the conversions in the head text. The piece ends without
// a comma, so whatever follows has to start with one.
#define KERN_E4_RESERVE_HEAD_ARGS KERN_E4_DEV_ARGS ", REC->ino, REC->mode, REC->blocks"
// Eleven conversions, two of them for the device, need eleven arguments. The text repeats what the
// layout's print produces, and the REC names are those in its fields table, so a renamed field has
// to be renamed here too.
inline constexpr const char delalloc_writepages_format[] =
    KERN_E4_DEV "ino %u nr_to_write %d pages_skipped %d range_start %lld range_end %lld sync_mode %d periodic %d "
                "range_cyclic %d writeback_index %u\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->nr_to_write, REC->pages_skipped, REC->range_start, REC->range_end, REC->sync_mode, "
                "REC->periodic, REC->range_cyclic, REC->writeback_index";
inline constexpr const char delalloc_write_pages_format[] =
    KERN_E4_DEV "ino %u block %llu size %u state 0x%x first_page %u io_done %d pages_written %d sync_mode %d\", "
    KERN_E4_DEV_ARGS ", REC->ino, REC->block, REC->size, REC->state, REC->first_page, REC->io_done, "
                     "REC->pages_written, REC->sync_mode";
inline constexpr const char delalloc_writepages_result_format[] =
    KERN_E4_DEV "ino %u ret %d pages_written %d pages_skipped %d sync_mode %d writeback_index %u\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->ret, REC->pages_written, REC->pages_skipped, REC->sync_mode, REC->writeback_index";
// Joined, this reads "dev %d,%d ino %u reserved_data %u reserved_meta %u", REC->dev >> 20,
// REC->dev & 0xfffff, REC->ino, REC->reserved_data, REC->reserved_meta. The other formats are put
// together the same way.
inline constexpr const char delalloc_flush_format[] =
    KERN_E4_DEV "ino %u reserved_data %u reserved_meta %u\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->reserved_data, REC->reserved_meta";
// The head brings five conversions with five arguments and the event adds five more. Because the
// two halves are separate macros, a change to one needs the matching change in the other.
inline constexpr const char delalloc_reserve_update_format[] =
    KERN_E4_RESERVE_HEAD_TEXT "used %d reserved_data %d reserved_meta %d allocated_meta %d quota_claim %d\", "
    KERN_E4_RESERVE_HEAD_ARGS ", REC->used, REC->reserved_data, REC->reserved_meta, REC->allocated_meta, REC->quota_claim";
inline constexpr const char delalloc_reserve_format[] =
    KERN_E4_RESERVE_HEAD_TEXT "meta_needed %d reserved_data %d reserved_meta %d\", " KERN_E4_RESERVE_HEAD_ARGS
                              ", REC->meta_needed, REC->reserved_data, REC->reserved_meta";
inline constexpr const char delalloc_release_format[] =
    KERN_E4_RESERVE_HEAD_TEXT "released %d reserved_data %d reserved_meta %d allocated_meta %d\", "
    KERN_E4_RESERVE_HEAD_ARGS ", REC->released, REC->reserved_data, REC->reserved_meta, REC->allocated_meta";
// The device is printed first although it is stored second; that works because the arguments are
// picked by name and not by position.
inline constexpr const char delalloc_range_find_format[] =
    KERN_E4_DEV "ino %u from %u to %u backwards %d found %d found_block %u\", " KERN_E4_DEV_ARGS
                ", REC->ino, REC->from, REC->to, REC->backwards, REC->found, REC->found_block";
inline constexpr const char reserved_clusters_format[] =
    KERN_E4_DEV "ino %u block %u len %u\", " KERN_E4_DEV_ARGS ", REC->ino, REC->block, REC->len";
#undef KERN_E4_DEV
#undef KERN_E4_DEV_ARGS
#undef KERN_E4_RESERVE_HEAD_TEXT
#undef KERN_E4_RESERVE_HEAD_ARGS

// With constinit the build fails if a family cannot be initialized at compile time, so none of
// them depends on constructors having run before the first event.
constinit trace_event_family delalloc_writepages_family = delalloc_writepages_class::family("ext4");
constinit trace_event_family delalloc_write_pages_family = delalloc_write_pages_class::family("ext4");
constinit trace_event_family delalloc_writepages_result_family = delalloc_writepages_result_class::family("ext4");
constinit trace_event_family delalloc_flush_family = delalloc_flush_class::family("ext4");
constinit trace_event_family delalloc_reserve_update_family = delalloc_reserve_update_class::family("ext4");
constinit trace_event_family delalloc_reserve_family = delalloc_reserve_class::family("ext4");
constinit trace_event_family delalloc_release_family = delalloc_release_class::family("ext4");
constinit trace_event_family delalloc_range_find_family = delalloc_range_find_class::family("ext4");
constinit trace_event_family reserved_clusters_family = reserved_clusters_class::family("ext4");
}  // namespace e4_events

// These stand outside e4_events, directly in kern. Code that fires an event puts tracepoint_
// before the name, as e4_fsync does with tracepoint_e4_ev_fsync_begin.
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_writepages);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_write_pages);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_writepages_result);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_flush);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_reserve_update);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_reserve);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_release);
KERN_TRACEPOINT_DEFINE(e4_ev_delalloc_range_find);
KERN_TRACEPOINT_DEFINE(e4_ev_reserved_clusters);

// Ties together the family, the tracepoint and the format. Their names differ only by prefix and
// suffix, and two formats have the same type, so check by eye that all three belong to the same
// event.
KERN_TRACE_EVENT(e4_events::delalloc_writepages_family, e4_ev_delalloc_writepages, e4_events::delalloc_writepages_format);
KERN_TRACE_EVENT(e4_events::delalloc_write_pages_family, e4_ev_delalloc_write_pages,
                 e4_events::delalloc_write_pages_format);
KERN_TRACE_EVENT(e4_events::delalloc_writepages_result_family, e4_ev_delalloc_writepages_result,
                 e4_events::delalloc_writepages_result_format);
KERN_TRACE_EVENT(e4_events::delalloc_flush_family, e4_ev_delalloc_flush, e4_events::delalloc_flush_format);
KERN_TRACE_EVENT(e4_events::delalloc_reserve_update_family, e4_ev_delalloc_reserve_update,
                 e4_events::delalloc_reserve_update_format);
KERN_TRACE_EVENT(e4_events::delalloc_reserve_family, e4_ev_delalloc_reserve, e4_events::delalloc_reserve_format);
KERN_TRACE_EVENT(e4_events::delalloc_release_family, e4_ev_delalloc_release, e4_events::delalloc_release_format);
KERN_TRACE_EVENT(e4_events::delalloc_range_find_family, e4_ev_delalloc_range_find,
                 e4_events::delalloc_range_find_format);
KERN_TRACE_EVENT(e4_events::reserved_clusters_family, e4_ev_reserved_clusters, e4_events::reserved_clusters_format);

}  // namespace kern
