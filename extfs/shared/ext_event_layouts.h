/*
 * Describes how a set of file-system events is stored in trace records and turned back into text.
 * A layout holds views of the same bytes that must agree: a field table with offsets, the record's
 * size, a values function that hands the fields to a callback in table order, and a print function
 * that reads them back by offset. The class aliases pair layouts with the argument types their
 * values functions take after the callback. KERN_EXT_SHARED_EVENTS then defines trace points,
 * builds families from those classes and joins both to the format strings. A changed field
 * therefore has to change in table, values, print and format alike.
 */
#pragma once
// The record layouts ext3 and ext4 share for the events they both publish (inode allocation,
// request, freeing, eviction and drop, write preparation and finish, truncation, page
// invalidation, unlink, file and file-system sync): the device is the volume's device
// number, shown as major and minor.
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "trace/events/event_class.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern::ext_events {

// A null inode, or one without a superblock, gives device 0, so page_invalidate_layout can pass on
// an owner that was not found. Only this lookup tolerates null: a layout that also reads
// inode->number needs a real inode.
inline u32 device_of(const inode_record* inode) { return inode && inode->sb ? inode->sb->device_number : 0; }
// Lets the layouts that take a superblock pass it on unchecked; a null one is recorded as device 0
// and prints as "dev 0,0".
inline u32 sb_device(const superblock_record* sb) { return sb ? sb->device_number : 0; }
// The upper 12 bits are the major number and the lower 20 the minor, so 0x800001 prints as "dev
// 8,1 ". The trailing space separates the prefix from the text that follows, and the result
// decides whether the caller prints the rest.
inline int device_print(tracetext_buffer* b, u32 device) { return tracetext_printf(b, "dev %u,%u ", device >> 20, device & 0xfffff); }

struct inode_allocated_layout {
    // An entry gives type name, field name, byte offset and size. In the other tables a fifth
    // value of 1 marks the signed types, int and s64. The first field sits at byte 12 here and in
    // the other layouts; the bytes before it are not described by these tables.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "dir", 20, 4},
                                             {"u16", "mode", 24, 2}};
    // The last field, mode, ends at byte 26; the size is 28, so the final two bytes hold no field
    // and the record stays a multiple of four.
    static constexpr u32 fixed_size = 28;
    // The callback gets its values by position, with nothing to name them, so their order must be
    // that of the fields table. Swapping two u32 values would still compile.
    template <typename F>
    static void values(F f, const inode_record* inode, const inode_record* dir) {
        // A null dir is recorded as 0, but inode is dereferenced and must be valid. The cast keeps
        // the low 16 bits of the mode, which is what the two-byte field can hold.
        f(device_of(inode), inode->number, dir ? dir->number : 0u, u16(inode->mode));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The && skips the rest of the line when the device prefix returns 0, and it turns the
        // result into 0 or 1 instead of a length. The offsets repeat the table by hand. A regular
        // file with permissions 644 shows as "mode 0100644", the leading 0 coming from the format
        // text.
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u dir %u mode 0%o\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<u16>(r, 24));
    }
};
struct inode_evict_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"int", "links", 20, 4, 1}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        // The link count is converted to s32 to fit the signed field, which print reads back as
        // s32 for %d.
        f(device_of(inode), inode->number, s32(inode->link_count));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u links %d\n", event_record_word<u32>(r, 16), event_record_word<s32>(r, 20));
    }
};
struct write_begin_layout {
    // pos takes eight bytes from offset 20, which is not a multiple of 8. A struct with natural
    // eight-byte alignment would move it to 24, so the record has to be reached through these
    // offsets and not by laying a plain struct over it.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},  {"u32", "ino", 16, 4}, {"s64", "pos", 20, 8, 1},
                                             {"u32", "len", 28, 4}, {"u32", "flags", 32, 4}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 pos, u32 len, u32 flags) {
        f(device_of(inode), inode->number, pos, len, flags);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // %lld expects exactly long long, while s64 may be another 64-bit type, hence the cast.
        // The same holds for the other 64-bit fields printed in these layouts.
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u pos %lld len %u flags %u\n", event_record_word<u32>(r, 16),
                                static_cast<long long>(event_record_word<s64>(r, 20)), event_record_word<u32>(r, 28),
                                event_record_word<u32>(r, 32));
    }
};
// Stored order and printed order differ: the parent comes first in the record and the device last,
// yet the text starts with the device and ends with the parent. Rewording the text leaves the
// record alone, but moving a field means new offsets in the table and in print, and a new order in
// values.
struct unlink_begin_layout {
    static constexpr event_field fields[] = {{"u32", "parent", 12, 4}, {"u32", "ino", 16, 4}, {"s64", "size", 20, 8, 1},
                                             {"u32", "dev", 28, 4}};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const inode_record* dir, const inode_record* inode) {
        // A null dir gives parent 0, while inode must be valid. The device is taken from the inode
        // and not from dir, so it is still recorded when dir is null.
        f(dir ? dir->number : 0u, inode->number, inode->size, device_of(inode));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 28)) &&
               tracetext_printf(b, "ino %u size %lld parent %u\n", event_record_word<u32>(r, 16),
                                static_cast<long long>(event_record_word<s64>(r, 20)), event_record_word<u32>(r, 12));
    }
};
// The inode number comes before the device here, the reverse of inode_evict_layout, although both
// records are 24 bytes long. Reading one with the offsets of the other would swap the two numbers
// with no difference in size to show it. ret is read as s32, so a result of -2 prints as "ret -2".
struct unlink_end_layout {
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"int", "ret", 20, 4, 1}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 result) {
        f(inode->number, device_of(inode), result);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u ret %d\n", event_record_word<u32>(r, 12), event_record_word<s32>(r, 20));
    }
};
// The event concerns a whole volume, so there is no inode to record and the device comes straight
// from the superblock. For device 8,1 and a wait of 1 the line reads "dev 8,1 wait 1".
struct fs_sync_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"int", "wait", 16, 4, 1}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const superblock_record* sb, s32 wait) {
        f(sb_device(sb), wait);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "wait %d\n", event_record_word<s32>(r, 16));
    }
};

struct inode_free_layout {
    // mode fills bytes 20 and 21 and uid starts at 24, which leaves a two-byte gap and keeps uid
    // on a four-byte boundary. blocks then falls at 32 and ends the record at 40.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},   {"u32", "ino", 16, 4}, {"u16", "mode", 20, 2},
                                             {"u32", "uid", 24, 4},   {"u32", "gid", 28, 4},
                                             {"u64", "blocks", 32, 8}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        // The inode is read during this call and must still be intact. print later works from the
        // record bytes alone, so it does not need the inode to exist any more.
        f(device_of(inode), inode->number, u16(inode->mode), inode->owner, inode->group, inode->blocks);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u mode 0%o uid %u gid %u blocks %llu\n", event_record_word<u32>(r, 16),
                                event_record_word<u16>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<u32>(r, 28),
                                static_cast<unsigned long long>(event_record_word<u64>(r, 32)));
    }
};
// Holds a directory and a wanted mode but no inode number, as none is passed in; the device is
// that of the directory.
struct inode_request_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "dir", 16, 4}, {"u16", "mode", 20, 2}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* dir, u16 mode) {
        // dir is dereferenced here, unlike in inode_allocated_layout where a null dir becomes 0,
        // so callers must pass a real directory.
        f(device_of(dir), dir->number, mode);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "dir %u mode 0%o\n", event_record_word<u32>(r, 16), event_record_word<u16>(r, 20));
    }
};
// Takes the open file and not just its inode, because the parent directory is reached through the
// file's path entry.
struct fsync_begin_layout {
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"u32", "parent", 20, 4},
                                             {"int", "datasync", 24, 4, 1}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const open_file* file, s32 data_only) {
        const inode_record* inode = file->inode;
        const direntry* e = file->path.entry;
        // The entry, its parent or the parent's inode may each be absent, and all three cases end
        // in parent 0. The file and its inode are not checked and must be valid.
        const inode_record* parent = e && e->parent ? e->parent->inode : nullptr;
        f(device_of(inode), inode->number, parent ? parent->number : 0u, data_only);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u parent %u datasync %d\n", event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<s32>(r, 24));
    }
};
// The result is stored first and the device last, so print picks its offsets in the order 20, 16,
// 12. Device and inode number also appear in fsync_begin_layout, which lets a reader match an end
// with its start.
struct fsync_end_layout {
    static constexpr event_field fields[] = {{"int", "ret", 12, 4, 1}, {"u32", "ino", 16, 4}, {"u32", "dev", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 result) {
        f(result, inode->number, device_of(inode));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 20)) &&
               tracetext_printf(b, "ino %u ret %d\n", event_record_word<u32>(r, 16), event_record_word<s32>(r, 12));
    }
};

// A write finishes: what was asked and how much was copied.
struct write_end_layout {
    // Uses the offsets of write_begin_layout, with copied at 32 where that one has flags.
    // Comparing len and copied reveals a short copy: len 4096 with copied 1024 leaves 3072 bytes
    // uncopied.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4},  {"u32", "ino", 16, 4}, {"s64", "pos", 20, 8, 1},
                                             {"u32", "len", 28, 4}, {"u32", "copied", 32, 4}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 pos, u32 len, u32 copied) {
        f(device_of(inode), inode->number, pos, len, copied);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u pos %lld len %u copied %u\n", event_record_word<u32>(r, 16),
                                static_cast<long long>(event_record_word<s64>(r, 20)), event_record_word<u32>(r, 28),
                                event_record_word<u32>(r, 32));
    }
};
// Truncation starts or ends: the inode's sector count at that moment.
struct truncate_layout {
    // The same layout serves both ends of a truncation, so the change is found by comparing two
    // records: 80 blocks at the start and 16 at the end differ by 64 sectors. The record itself
    // does not say which end it is.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"u64", "blocks", 20, 8}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const inode_record* inode) {
        f(inode->number, device_of(inode), inode->blocks);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u blocks %llu\n", event_record_word<u32>(r, 12),
                                static_cast<unsigned long long>(event_record_word<u64>(r, 20)));
    }
};

// Part of a page is invalidated: its device and inode come from its mapping's owner.
inline const inode_record* page_owner(const page_record* page) {
    // A page without a mapping has no owner, and the null is handed to the caller to deal with.
    const file_mapping_record* m = page_mapping(page);
    return m ? m->owner : nullptr;
}
struct page_invalidate_layout {
    static constexpr event_field fields[] = {{"u32", "index", 12, 4}, {"u32", "offset", 16, 4}, {"u32", "ino", 20, 4},
                                             {"u32", "dev", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const page_record* page, u32 offset) {
        const inode_record* owner = page_owner(page);
        // A missing owner is recorded as inode 0 on device 0, so the event still carries the page
        // index and offset. The page itself must be valid.
        f(page->index, offset, owner ? owner->number : 0u, device_of(owner));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 24)) &&
               tracetext_printf(b, "ino %u page_index %u offset %u\n", event_record_word<u32>(r, 20),
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 16));
    }
};
// The drop decision for an unused inode, as the file system took it.
struct inode_drop_layout {
    // Has the same offsets and size as inode_evict_layout; only the third field differs. The drop
    // value is passed in and recorded unchanged, not worked out here.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "ino", 16, 4}, {"int", "drop", 20, 4, 1}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const inode_record* inode, s32 drop) {
        f(device_of(inode), inode->number, drop);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "ino %u drop %d\n", event_record_word<u32>(r, 16), event_record_word<s32>(r, 20));
    }
};

// A direct transfer starts (direction non-zero for a write), then ends with its result.
struct direct_io_begin_layout {
    // Inode number and device stand in the opposite order to write_begin_layout, though both
    // records are 36 bytes long and agree on pos and len.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4}, {"u32", "dev", 16, 4}, {"s64", "pos", 20, 8, 1},
                                             {"u32", "len", 28, 4}, {"int", "rw", 32, 4, 1}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 pos, u32 len, s32 rw) {
        f(inode->number, device_of(inode), pos, len, rw);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u pos %lld len %u rw %d\n", event_record_word<u32>(r, 12),
                                static_cast<long long>(event_record_word<s64>(r, 20)), event_record_word<u32>(r, 28),
                                event_record_word<s32>(r, 32));
    }
};
struct direct_io_end_layout {
    // The first five fields repeat the start record at the same offsets, and ret is added at 36,
    // which takes the size from 36 to 40. Repeating them makes the end record readable without its
    // start.
    static constexpr event_field fields[] = {{"u32", "ino", 12, 4},  {"u32", "dev", 16, 4},    {"s64", "pos", 20, 8, 1},
                                             {"u32", "len", 28, 4}, {"int", "rw", 32, 4, 1}, {"int", "ret", 36, 4, 1}};
    static constexpr u32 fixed_size = 40;
    template <typename F>
    static void values(F f, const inode_record* inode, s64 pos, u32 len, s32 rw, s32 result) {
        f(inode->number, device_of(inode), pos, len, rw, result);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // A write of 4096 bytes at position 8192 to inode 12 on device 8,1, with rw 1 and result
        // 4096, prints "dev 8,1 ino 12 pos 8192 len 4096 rw 1 ret 4096".
        return device_print(b, event_record_word<u32>(r, 16)) &&
               tracetext_printf(b, "ino %u pos %lld len %u rw %d ret %d\n", event_record_word<u32>(r, 12),
                                static_cast<long long>(event_record_word<s64>(r, 20)), event_record_word<u32>(r, 28),
                                event_record_word<s32>(r, 32), event_record_word<s32>(r, 36));
    }
};
// A group of the volume: its block bitmap read, or the allocator loading its bitmap or buddy.
struct group_layout {
    // Only the volume and the group number are kept, so the kind of event cannot be told from
    // these fields.
    static constexpr event_field fields[] = {{"u32", "dev", 12, 4}, {"u32", "group", 16, 4}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const superblock_record* sb, u32 group) {
        f(sb_device(sb), group);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return device_print(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, "group %u\n", event_record_word<u32>(r, 16));
    }
};

using inode_allocated_class = event_class<inode_allocated_layout, const inode_record*, const inode_record*>;
using inode_evict_class = event_class<inode_evict_layout, const inode_record*>;
using write_begin_class = event_class<write_begin_layout, const inode_record*, s64, u32, u32>;
using unlink_begin_class = event_class<unlink_begin_layout, const inode_record*, const inode_record*>;
using unlink_end_class = event_class<unlink_end_layout, const inode_record*, s32>;
using fs_sync_class = event_class<fs_sync_layout, const superblock_record*, s32>;
using inode_free_class = event_class<inode_free_layout, const inode_record*>;
using inode_request_class = event_class<inode_request_layout, const inode_record*, u16>;
using fsync_begin_class = event_class<fsync_begin_layout, const open_file*, s32>;
using fsync_end_class = event_class<fsync_end_layout, const inode_record*, s32>;
using page_invalidate_class = event_class<page_invalidate_layout, const page_record*, u32>;
using inode_drop_class = event_class<inode_drop_layout, const inode_record*, s32>;

// The print formats the format files show.
#define KERN_EXT_DEV "\"dev %d,%d "
// The prefix macro opens an escaped quote that each format below closes after its last conversion;
// this one supplies the prefix's two arguments. fs_sync_format thus becomes "dev %d,%d wait %d",
// REC->dev >> 20, REC->dev & 0xfffff, REC->wait. The major is at most 4095 and the minor at most
// 1048575, so %d here gives the same digits as %u in device_print.
#define KERN_EXT_DEV_ARGS "REC->dev >> 20, REC->dev & 0xfffff"
// The names after REC-> are plain text to the compiler, so nothing checks that they match the
// fields table; a renamed field must be renamed here by hand.
inline constexpr const char inode_allocated_format[] =
    KERN_EXT_DEV "ino %u dir %u mode 0%o\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->dir, REC->mode";
inline constexpr const char inode_evict_format[] = KERN_EXT_DEV "ino %u links %d\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->links";
inline constexpr const char write_begin_format[] =
    KERN_EXT_DEV "ino %u pos %lld len %u flags %u\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->pos, REC->len, REC->flags";
// Arguments follow the printed order of unlink_begin_layout, not its stored order. Access by name
// makes the stored order irrelevant here.
inline constexpr const char unlink_begin_format[] =
    KERN_EXT_DEV "ino %u size %lld parent %u\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->size, REC->parent";
inline constexpr const char unlink_end_format[] = KERN_EXT_DEV "ino %u ret %d\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->ret";
inline constexpr const char fs_sync_format[] = KERN_EXT_DEV "wait %d\", " KERN_EXT_DEV_ARGS ", REC->wait";
// Seven conversions need seven arguments: two from the device macro and five listed here. Leaving
// one out would still compile, as this is only a string.
inline constexpr const char inode_free_format[] = KERN_EXT_DEV "ino %u mode 0%o uid %u gid %u blocks %llu\", " KERN_EXT_DEV_ARGS
                                                  ", REC->ino, REC->mode, REC->uid, REC->gid, REC->blocks";
inline constexpr const char inode_request_format[] = KERN_EXT_DEV "dir %u mode 0%o\", " KERN_EXT_DEV_ARGS ", REC->dir, REC->mode";
inline constexpr const char fsync_begin_format[] =
    KERN_EXT_DEV "ino %u parent %u datasync %d\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->parent, REC->datasync";
inline constexpr const char fsync_end_format[] = KERN_EXT_DEV "ino %u ret %d\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->ret";
// The label reads page_index, as in print, but the argument must be REC->index because that is the
// name in the table.
inline constexpr const char page_invalidate_format[] =
    KERN_EXT_DEV "ino %u page_index %u offset %u\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->index, REC->offset";
// The two helper macros are undefined after this last format. The strings are already expanded by
// then, and the helpers do not leak into files that include this header.
inline constexpr const char inode_drop_format[] = KERN_EXT_DEV "ino %u drop %d\", " KERN_EXT_DEV_ARGS ", REC->ino, REC->drop";
#undef KERN_EXT_DEV
#undef KERN_EXT_DEV_ARGS

}  // namespace kern::ext_events

// The events both file systems publish, for one of them: its trace points (prefix_ev_...),
// a family per shared class in its system, and the events. Used once, in namespace kern.
#define KERN_EXT_SHARED_EVENTS(prefix, system)                                                               \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_inode_allocated);                                                      \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_inode_evict);                                                          \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_write_begin);                                                          \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_unlink_begin);                                                         \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_unlink_end);                                                           \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_fs_sync);                                                              \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_inode_free);                                                           \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_inode_request);                                                        \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_fsync_begin);                                                          \
    KERN_TRACEPOINT_DEFINE(prefix##_ev_fsync_end);                                                            \
    namespace prefix##_shared_events {                                                                        \
    using namespace ::kern::ext_events;                                                                       \
    constinit trace_event_family inode_allocated_family = inode_allocated_class::family(system);              \
    constinit trace_event_family inode_evict_family = inode_evict_class::family(system);                      \
    constinit trace_event_family write_begin_family = write_begin_class::family(system);                      \
    constinit trace_event_family unlink_begin_family = unlink_begin_class::family(system);                    \
    constinit trace_event_family unlink_end_family = unlink_end_class::family(system);                        \
    constinit trace_event_family fs_sync_family = fs_sync_class::family(system);                              \
    constinit trace_event_family inode_free_family = inode_free_class::family(system);                        \
    constinit trace_event_family inode_request_family = inode_request_class::family(system);                  \
    constinit trace_event_family fsync_begin_family = fsync_begin_class::family(system);                      \
    constinit trace_event_family fsync_end_family = fsync_end_class::family(system);                          \
    }                                                                                                         \
    KERN_TRACE_EVENT(prefix##_shared_events::inode_allocated_family, prefix##_ev_inode_allocated,             \
                     ext_events::inode_allocated_format);                                                     \
    KERN_TRACE_EVENT(prefix##_shared_events::inode_evict_family, prefix##_ev_inode_evict,                     \
                     ext_events::inode_evict_format);                                                         \
    KERN_TRACE_EVENT(prefix##_shared_events::write_begin_family, prefix##_ev_write_begin,                     \
                     ext_events::write_begin_format);                                                         \
    KERN_TRACE_EVENT(prefix##_shared_events::unlink_begin_family, prefix##_ev_unlink_begin,                   \
                     ext_events::unlink_begin_format);                                                        \
    KERN_TRACE_EVENT(prefix##_shared_events::unlink_end_family, prefix##_ev_unlink_end,                       \
                     ext_events::unlink_end_format);                                                          \
    KERN_TRACE_EVENT(prefix##_shared_events::fs_sync_family, prefix##_ev_fs_sync, ext_events::fs_sync_format);     \
    KERN_TRACE_EVENT(prefix##_shared_events::inode_free_family, prefix##_ev_inode_free,                       \
                     ext_events::inode_free_format);                                                          \
    KERN_TRACE_EVENT(prefix##_shared_events::inode_request_family, prefix##_ev_inode_request,                 \
                     ext_events::inode_request_format);                                                       \
    KERN_TRACE_EVENT(prefix##_shared_events::fsync_begin_family, prefix##_ev_fsync_begin,                     \
                     ext_events::fsync_begin_format);                                                         \
    KERN_TRACE_EVENT(prefix##_shared_events::fsync_end_family, prefix##_ev_fsync_end, ext_events::fsync_end_format)
