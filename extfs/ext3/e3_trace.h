#pragma once
// ext3's trace points. Sites pass exactly these argument types. The allocator, the window
// tree, the bitmaps and the inode table are ext2's routines run on an ext3 volume: they fire
// ext3's events through e3_shared_fire, on ext3 volumes only.
#include "trace/tracepoint.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct open_file;
struct page_record;

// (const inode_record* inode, const inode_record* dir)
extern tracepoint_record tracepoint_e3_ev_inode_allocated;
// (const inode_record*)
extern tracepoint_record tracepoint_e3_ev_inode_evict;
// (const inode_record*, s64 position, u32 length, u32 flags)
extern tracepoint_record tracepoint_e3_ev_write_begin;
// (const inode_record* dir, const inode_record* inode)
extern tracepoint_record tracepoint_e3_ev_unlink_begin;
// (const inode_record* inode, s32 result)
extern tracepoint_record tracepoint_e3_ev_unlink_end;
// (const superblock_record*, s32 wait)
extern tracepoint_record tracepoint_e3_ev_fs_sync;
// (const inode_record*): an on-disk inode is freed
extern tracepoint_record tracepoint_e3_ev_inode_free;
// (const inode_record* dir, u16 mode): allocation of a new inode starts
extern tracepoint_record tracepoint_e3_ev_inode_request;
// (const open_file*, s32 data_only), then (const inode_record*, s32 result)
extern tracepoint_record tracepoint_e3_ev_fsync_begin, tracepoint_e3_ev_fsync_end;
// (const page_record*): a page is released, read, or written out in one of the three modes
extern tracepoint_record tracepoint_e3_ev_page_release, tracepoint_e3_ev_page_read,
    tracepoint_e3_ev_journalled_page_write, tracepoint_e3_ev_writeback_page_write, tracepoint_e3_ev_ordered_page_write;
// (const page_record*, u32 offset): part of a page is invalidated
extern tracepoint_record tracepoint_e3_ev_page_invalidate;
// (const inode_record*, s64 position, u32 length, u32 copied): a write finishes, per mode
extern tracepoint_record tracepoint_e3_ev_journalled_write_end, tracepoint_e3_ev_writeback_write_end,
    tracepoint_e3_ev_ordered_write_end;
// (const inode_record*, s32 drop): the drop decision is taken
extern tracepoint_record tracepoint_e3_ev_inode_drop;
// (const superblock_record*, u32 ino): an inode-table block is read from the disk for an inode
extern tracepoint_record tracepoint_e3_ev_inode_load;
// (const inode_record*, u32 block, u32 max, s32 create), then
// (const inode_record*, u32 block, u32 device block, u32 count, s32 result): block mapping
extern tracepoint_record tracepoint_e3_ev_map_begin, tracepoint_e3_ev_map_end;
// (const inode_record*): truncation starts, then ends
extern tracepoint_record tracepoint_e3_ev_truncate_begin, tracepoint_e3_ev_truncate_end;
// (const inode_record*, s64 offset, u32 length, s32 write), then the same and (s32 result)
extern tracepoint_record tracepoint_e3_ev_direct_io_begin, tracepoint_e3_ev_direct_io_end;
// (const superblock_record*, u32 group): a group's block bitmap is read
extern tracepoint_record tracepoint_e3_ev_block_bitmap_read;
// (const inode_record*, s32 metadata, u32 block): a freed block's buffer is forgotten or revoked
extern tracepoint_record tracepoint_e3_ev_buffer_forget;
// (const superblock_record*, u32 block, u32 window start, u32 window end): a new window holds a
// free block
extern tracepoint_record tracepoint_e3_ev_reserved;
// (const superblock_record*, u32 goal block): a new window is sought
extern tracepoint_record tracepoint_e3_ev_reservation_new;
// (const inode_record*, u32 window start, u32 window end): an inode's window is dropped
extern tracepoint_record tracepoint_e3_ev_reservation_discard;
// (const superblock_record*, u32 window start, u32 window end): a window enters the tree
extern tracepoint_record tracepoint_e3_ev_window_add;
// (const inode_record*, u32 block, u32 count): blocks of an inode are freed
extern tracepoint_record tracepoint_e3_ev_blocks_free;
// (const inode_record*, u32 count, u32 goal): an allocation starts; then
// (const inode_record*, u32 goal, u32 count, u32 first block): it succeeded
extern tracepoint_record tracepoint_e3_ev_blocks_request, tracepoint_e3_ev_blocks_allocated;
// (const superblock_record*, u32 first block, u32 count): a free run is discarded on the device
extern tracepoint_record tracepoint_e3_ev_blocks_discard;
// (const inode_record*, u32 caller address): an inode is marked dirty in the journal
extern tracepoint_record tracepoint_e3_ev_inode_mark_dirty;

// An ext3 event fired from a routine ext3 shares with ext2: one test while the event is off,
// then only a volume with journal hooks (ext3's) fires.
template <typename Fs>
inline bool e3_shared_event_on(tracepoint_record& tp, const Fs* fs) {
    return kern_unlikely(__atomic_load_n(&tp.enabled, __ATOMIC_RELAXED) != 0) && fs->hooks;
}
template <typename Fs, typename... A>
inline void e3_shared_fire(tracepoint_record& tp, const Fs* fs, A... args) {
    if (e3_shared_event_on(tp, fs))
        tracepoint_probes_call(&tp, args...);
}

}  // namespace kern
