#pragma once
// The block layer: disks with their request queues, request submission with plugging, the
// ordering of cache flushes and forced-unit-access writes, discard, and the delivery of
// completions from a deferred context.
//
//   submit_block_io ─> [plug list] ─> queue dispatch ─> driver ─> block_request_finish
//                                                                      │ (any context)
//   waiters / tick ─> block_completions_run ─> request completion  <───┘ per-CPU done list
//
// A driver ends a request by handing it to block_request_finish; the completion then runs
// from block_completions_run with interrupts off and the hard-interrupt count raised, as it
// would from a device interrupt. Tasks that wait for I/O run the done list before sleeping.
#include "base/block/partition_table.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

struct block_request;
struct block_vector;
struct block_device_record;
struct block_queue;
struct task_record;

// Request-mode bits (bit 0 write).
constexpr u32 blk_mode_write = 0x1;
constexpr u32 blk_mode_sync = 0x10;
constexpr u32 blk_mode_meta = 0x20;
constexpr u32 blk_mode_prio = 0x40;
constexpr u32 blk_mode_discard = 0x80;
constexpr u32 blk_mode_noidle = 0x200;
constexpr u32 blk_mode_readahead = 0x1000;
constexpr u32 blk_mode_flush = 0x4000;  // the device cache is flushed before the data
constexpr u32 blk_mode_fua = 0x8000;    // the data is on stable media when the request ends

// Queue feature bits.
constexpr u32 blk_queue_write_cache = 0x1;  // the device caches writes: flush means something
constexpr u32 blk_queue_fua = 0x2;          // the driver understands forced unit access
constexpr u32 blk_queue_discard = 0x4;

struct block_driver_ops {
    // Transfers the request's vectors from vector_index on; ends it with block_request_finish.
    void (*transfer)(block_queue* q, block_request* r);
    // Makes every write the driver completed so far stable; 0 or a negative error.
    int (*flush)(block_queue* q);
    // Forgets the contents of a sector range; 0 or a negative error.
    int (*discard)(block_queue* q, u64 sector, u64 count);
};

struct block_merge_query {
    block_device_record* device;
    u64 sector;
    u32 size;
    u32 mode;
};

struct block_queue {
    u16 logical_block_size;   // 0 means 512
    u32 max_sectors;          // per request
    u32 max_hw_sectors;
    u32 max_segments;
    u32 dma_alignment;        // mask
    u32 features;
    // Optional: how many bytes of the vector the device accepts at this position.
    u32 (*merge_check)(block_queue* q, const block_merge_query* at, const block_vector* v);
    const block_driver_ops* ops;
    void* driver_data;
    u64 requests_dispatched;
    u64 flushes_sent;
    // The device's block-I/O trace, or null; exchanged whole so a probe sees all of it or none.
    struct blk_trace_state* trace_state;
    // What the device reaches: pages above the limit frame go through bounce pages, taken with
    // these flags (the DMA-zone flag: an ISA device and its pool).
    allocation_flags bounce_flags;
    u32 bounce_limit_pfn;
    backing_device_record backing;  // the write-back side of the device
};

// Disk flags.
constexpr u32 disk_flag_up = 0x10;                 // registered and answering
constexpr u32 disk_flag_extended_numbers = 0x40;
constexpr u32 disk_flag_events_on_exclusive_write = 0x100;
constexpr u32 disk_flag_no_partition_scan = 0x200;

// Partitions one disk keeps (numbers stay below its minors).
constexpr int disk_partitions_max = 16;

struct block_disk;
// Optional driver operations of a disk: the pending events (bit 0 media change, bit 1 eject
// request) taken and cleared, and a re-read of the capacity after a change.
struct block_disk_ops {
    u32 (*events_take)(block_disk* disk, u32 mask);
    int (*revalidate)(block_disk* disk);
    // Each open of the whole disk: 0, -512 when the disk is going away (the open looks it up
    // again), or an error; each close of it gets the release.
    int (*open)(block_device_record* whole, u32 mode);
    void (*release)(block_disk* disk, u32 mode);
};

struct block_disk {
    u32 device_number;   // first device number (major << 20 | minor)
    u32 minors;          // numbers it answers to: device_number .. device_number + minors - 1
    u64 capacity;        // sectors
    block_queue* queue;
    char name[32];
    list_node link;      // in the list of registered disks
    // Partition identifiers: 16 bytes for each minor (index 0, the whole disk, unused), or
    // null for a disk whose partitions carry none.
    const u8* partition_uuids;
    u32 flags;
    const block_disk_ops* ops;
    // Event polling is held off while this is non-zero (no disk polls yet: only counted).
    s32 events_blocked;
    // The partition table read last (disk_partitions_rescan); changed only while no partition
    // of the disk is open, so an opened partition's record stays as it was.
    u32 partition_count;
    disk_partition_record partitions[disk_partitions_max];
    struct disk_files_record* files;  // its kernel-object directories while published
};

// Disk events: blocking nests. No disk polls for events yet, so a flush (which would poll
// now) has nothing to do; a clear takes what the driver holds pending (events_take).
constexpr u32 event_media_change = 0x1, event_eject_request = 0x2;
void disk_events_block(block_disk* disk);
void disk_events_unblock(block_disk* disk);
void disk_events_flush(block_disk* disk, u32 mask);
u32 disk_events_clear(block_disk* disk, u32 mask);

// Partition `number` of the disk when the last scan found it with sectors, else null.
const disk_partition_record* disk_partition_find(const block_disk* disk, u32 number);
// Whether the disk has numbers for partitions and scanning is not switched off.
bool disk_partitionable(const block_disk* disk);
// Reads the disk's table through its whole-disk record (opened by the caller) and replaces the
// partitions the disk had: how many it has now, or the error reading the first sector (the
// disk then has none).
int disk_partitions_rescan(block_disk* disk, block_device_record* whole);
void disk_partitions_invalidate(block_disk* disk);
// "hda" + 1 = "hda1"; a name ending in a digit gets a separating 'p' ("ram0p1").
void partition_name(const char* disk, u32 number, char* out, u32 size);
// The device number a name stands for: a disk's, or a partition's by its name; 0 when none.
u32 block_device_number_by_name(const char* name);

void block_queue_init(block_queue* q, const block_driver_ops* ops, void* driver_data);
int block_disk_register(block_disk* disk);   // 0, -17 when the number range is taken, -22
void block_disk_unregister(block_disk* disk);
// The disk that answers to a device number (with the partition number), or null.
block_disk* block_disk_lookup(u32 device_number, u32* partition);
// The registered disk of that name, or null.
block_disk* block_disk_find_by_name(const char* name);
// Start-up lookups by name and number: the device number of partition `partition` (0: the
// whole disk) of the disk of exactly that name, or of the disk that `device` belongs to; 0
// when there is none.
u32 disk_lookup_by_name(const char* name, u32 partition);
u32 disk_partition_get(u32 device, u32 partition);
// The first partition for which match(device, data) holds, or 0.
u32 block_partition_find(int (*match)(u32 device, const void* data), const void* data);
// The registered disks' first numbers and names, in registration order, at most max of them:
// how many were copied (a copy, so the caller may sleep while it goes through them).
struct block_disk_ident {
    u32 device_number;
    char name[32];
};
u32 block_disks_copy(block_disk_ident* out, u32 max);
// Every disk and then its partitions (in number order), with sizes: how many were copied.
struct block_partition_ident {
    u32 device_number;
    u64 sectors;
    char name[40];
};
u32 block_partitions_copy(block_partition_ident* out, u32 max);

// Hands a fully built request to the block layer (one reference held by the caller). The
// completion runs exactly once, possibly before the call returns.
void submit_block_io(u32 mode, block_request* r);
// Drivers: the request is done (error 0 or negative); the completion is queued for delivery.
void block_request_finish(block_request* r, int error);
// Delivers queued completions in the order the drivers finished them; how many ran.
u32 block_completions_run();

// On-stack plug: requests submitted between start and finish are held and then dispatched
// together, in submission order. A request that continues the last one held on the disk (same
// device and mode, within the queue's limits) joins it: the driver sees one request, and each
// submitter still gets its own completion.
struct io_plug {
    block_request* head;
    block_request** tail;
    io_plug* outer;
    block_request** last;  // the link to the last request held, null when none
    u32 count;             // requests held, a joined run counting once
};
// A plug holding this many requests sends them at once: whatever waits for one of them (a
// reclaimer waiting for clean pages, say) never waits for a whole long batch.
constexpr u32 io_plug_request_limit = 16;
// The plug is the running task's; nested plugs stack. When a task is about to sleep or gives
// up its CPU of its own accord, everything its plugs hold goes to the devices.
void io_plug_start(io_plug* plug);
void io_plug_finish(io_plug* plug);
void io_plug_task_sleeps(task_record* t);
// Whether the last request the running task's plug holds took `piece` as one more vector: only
// a request of the same device and mode that ends with `done`, that the piece follows on the
// disk, with room within the queue's limits and a page the device reaches directly. A run of
// neighbouring blocks then costs one request, not one each; false asks for a request of its own.
bool io_plugged();  // the running task holds a plug
bool io_plug_piece_append(block_device_record* device, u32 mode, u64 sector, block_vector piece,
                          void (*done)(block_request*, int));

// Sends a cache flush to the device and waits: 0, -95 without a cache to flush, or an error.
int block_flush_cache(block_device_record* device, allocation_flags flags, u64* error_sector);
// Discards a sector range and waits: 0, -95 when the device cannot, or an error.
int block_discard(block_device_record* device, u64 sector, u64 count, allocation_flags flags);

char* block_device_name(const block_device_record* device, char* buffer);

// A submitter's wait for one request: the completion clears `pending` and wakes.
struct block_sync_wait {
    u32 pending;
    int error;
};
void block_sync_wait_done(block_request* r, int error);  // completion; private = the wait
int block_sync_wait_for(block_sync_wait* w);

// Waiting on a bit of a word that an I/O completion clears. The done list runs first; only
// when nothing is left to deliver does the task sleep on the bit's queue.
void io_wait_bit_clear(u32* word, u32 bit);
// The same, then sets the bit (a sleeping bit lock).
void io_lock_bit(u32* word, u32 bit);
// Killable forms: 0, or -4 when a signal is pending for the task (the bit left as it was).
int io_wait_bit_clear_killable(u32* word, u32 bit);
int io_lock_bit_killable(u32* word, u32 bit);

}  // namespace kern
