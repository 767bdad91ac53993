#pragma once
// Inode write-back: dirty inodes wait on their backing device's lists, oldest at the tail of
// the dirty list; the device's flusher thread runs queued work items, then a periodic pass
// over inodes dirtied longer ago than the expiry age, then a background pass while the
// system is over its background threshold.
//
//   inode_mark_dirty ─> dirty list ─(expired)─> I/O list ─> inode_writeback_one ─┬─> clean
//                          ^                                                     ├─> dirty list
//                          └─────────────────── more-I/O list <──────────────────┘
#include "base/lib/list.h"
#include "base/types.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct completion_record;
struct writeout_request;

// Work flags.
constexpr u8 work_tag_first = 0x1;   // tag pages first (sync livelock avoidance)
constexpr u8 work_periodic = 0x2;
constexpr u8 work_cyclic = 0x4;
constexpr u8 work_background = 0x8;

// Reasons.
constexpr u32 wb_reason_background = 0;
constexpr u32 wb_reason_page_reclaim = 1;
constexpr u32 wb_reason_sync = 2;
constexpr u32 wb_reason_periodic = 3;
constexpr u32 wb_reason_idle_timer = 4;
constexpr u32 wb_reason_forker_thread = 7;

struct writeback_work {
    s32 pages;
    superblock_record* sb;
    u32* oldest_time;
    u32 mode;
    u8 flags;
    u32 reason;
    list_node link;
    completion_record* done;  // null: allocated, freed when done
};

extern u32 writeback_interval_cs;  // 0: no periodic write-back
extern u32 dirty_expire_cs;
extern u32 inode_dirty_debug_level;

inline u32 centiseconds_to_ticks(u32 cs) { return u32(u64(cs) * 100 / 100); }  // 100 ticks a second

backing_device_record* inode_backing_device(inode_record* inode);

void inode_mark_dirty(inode_record* inode, u32 bits);
void inode_writeback_list_remove(inode_record* inode);

// List moves: the list lock held.
void inode_redirty_tail(inode_record* inode, writeback_state* wb);
void inode_requeue_io(inode_record* inode, writeback_state* wb);
// Moves expired inodes (oldest first) to the I/O list, grouped by superblock: how many.
u32 writeback_queue_expired(writeback_state* wb, writeback_work* work);

int inode_writeback_single(inode_record* inode, writeout_request* request);
int inode_sync_metadata(inode_record* inode, int wait);
int inode_write_now(inode_record* inode, int sync);

long writeback_run_work(writeback_state* wb, writeback_work* work);
long writeback_work_run(writeback_state* wb, int force_wait);
long writeback_inodes_direct(writeback_state* wb, s32 pages, u32 reason);
bool background_threshold_exceeded(backing_device_record* d);
u32 dirty_pages_count();

void writeback_work_enqueue(backing_device_record* d, writeback_work* work);
void flusher_queue_work(backing_device_record* d, s32 pages, int cyclic, u32 reason);
inline void flusher_start(backing_device_record* d, s32 pages, u32 reason) { flusher_queue_work(d, pages, 1, reason); }
void flusher_wake_background(backing_device_record* d);
// The delayed wake-up: the device's flusher, or the forker when it has none yet.
void flusher_wake_from_timer(backing_device_record* d);
void flusher_wake_all(s32 pages, u32 reason);
int flusher_busy_test(backing_device_record* d);
// Unregistration: stops the device's flusher after it finished its queued work.
void flusher_stop(backing_device_record* d);
// Start-up, once threads can be made: the forker thread.
int flusher_threads_start();

// Superblock entry points; the caller holds the superblock's unmount semaphore.
void sb_writeback_start_count(superblock_record* sb, s32 pages, u32 reason);
void sb_writeback_start(superblock_record* sb, u32 reason);
int sb_writeback_start_count_if_idle(superblock_record* sb, s32 pages, u32 reason);
int sb_writeback_start_if_idle(superblock_record* sb, u32 reason);
// Writes every dirty inode of the superblock and waits for all of them: 0 or the first error.
int sb_sync_inodes(superblock_record* sb);

}  // namespace kern
