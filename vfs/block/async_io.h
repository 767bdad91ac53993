#pragma once
// Asynchronous I/O: contexts with a completion ring mapped into the process, submission of
// control blocks, completion from any context, event reading, cancel and destroy.
//
//   submit ─> request (active list) ─> file's aio op ─┬─ done at once ─> async_io_complete
//                                                     └─ -529 queued ──> ... ─> async_io_complete
//   async_io_complete ─> event at the ring's tail ─> readers (get-events or user space at head)
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/wait.h"
#include "sched/work/work_queue.h"
#include "vfs/block/async_request.h"

namespace kern {

struct address_space_record;
struct page_record;

// Opcodes of a control block.
constexpr u16 async_op_read = 0, async_op_write = 1, async_op_sync = 2, async_op_data_sync = 3,
              async_op_read_vector = 7, async_op_write_vector = 8;
constexpr u32 async_block_flag_event_counter = 0x1;

constexpr u32 async_ring_magic = 0xa10a10a1;
constexpr u32 async_ring_header_bytes = 32;
constexpr u32 async_ring_inline_pages = 8;
constexpr u32 async_setup_max_events = 2236962;
constexpr u32 async_submit_max = 0x1fffffff;
constexpr u32 async_batch_max = 32;

// The control block a program submits (64 bytes, little-endian).
struct async_io_block {
    u64 user_data;
    u32 key;
    u32 reserved1;
    u16 opcode;
    s16 priority;
    u32 descriptor;
    u64 buffer;
    u64 count;
    s64 offset;
    u64 reserved2;
    u32 flags;
    u32 event_descriptor;
};
static_assert(sizeof(async_io_block) == 64);

// One completion: a ring slot and a get-events record.
struct async_io_event {
    u64 user_data;
    u64 object;
    s64 result;
    s64 result2;
};
static_assert(sizeof(async_io_event) == 32);

struct async_ring_header {
    u32 id;
    u32 slots;
    u32 head;
    u32 tail;
    u32 magic;
    u32 compatible_features;
    u32 incompatible_features;
    u32 header_length;
};
static_assert(sizeof(async_ring_header) == 32);

struct async_io_context {
    s32 users;  // atomic: the context list's and every lookup's
    bool dead;
    address_space_record* space;
    u32 id;     // the ring's user address
    list_node link;  // in the list of all contexts
    wait_head_record wait;  // event readers, and kill waiting for requests
    spinlock lock;          // interrupts off; guards what follows
    s32 active;
    list_node active_list;
    list_node run_list;
    u32 max_requests;
    // The ring.
    uptr ring_address;
    u32 ring_bytes;
    page_record** ring_pages;
    page_record* inline_pages[async_ring_inline_pages];
    spinlock ring_lock;
    u32 ring_page_count;
    u32 slots;
    u32 tail;
    u32 head;   // the kernel's own copy: a program may write anything into the ring's
    delayed_work_item retry_work;
    bool retry_used;  // the worker was ever queued
    // The context is freed a grace period after its last user went: a completion that has
    // dropped its request may still be using it.
    rcu_callback_head free_head;
};

// Maps and pins the ring's pages in the running task's space (tests replace it): 0 with the
// address and pages set, or a negative error.
using async_ring_map_fn = int (*)(u32 pages, page_record** out, uptr* address);
using async_ring_unmap_fn = void (*)(uptr address, u32 bytes);
extern async_ring_map_fn async_ring_map;
extern async_ring_unmap_fn async_ring_unmap;
extern u32 async_io_max_events;  // the system-wide limit
extern u32 async_io_events_total;
// Tests stand in for a destroyer on another CPU here: called by a completion after it dropped
// the context lock, while it is still inside its read section.
extern void (*async_io_complete_unlocked_hook)(async_io_context* context);

// The pages and slots of a ring for nr events.
inline u32 async_ring_pages_for(u32 nr) { return (32 * nr + 96 + 4095) / 4096; }
inline u32 async_ring_slots_for(u32 pages) { return (pages * 4096 - 32) / 32; }

// The checks of a control block that need no file: 0 or -22.
int async_io_block_check(const async_io_block* block);

long async_io_setup_call(u32 nr, u32* user_id);
long async_io_destroy_call(u32 id);
long async_io_submit_call(u32 id, s32 count, async_io_block** user_array);
long async_io_cancel_call(u32 id, async_io_block* user_block, async_io_event* user_result);
long async_io_getevents_call(u32 id, s32 minimum, s32 maximum, async_io_event* user_events, const void* user_timeout);
long async_io_submit(u32 id, s32 count, async_io_block** user_array);

int async_io_complete(async_io_request* request, long result, long result2);
long async_io_sync_wait(async_io_request* request);
void async_io_request_kick(async_io_request* request);
void async_io_request_put(async_io_request* request);
void async_io_exit_mm(address_space_record* space);

async_io_context* async_io_context_lookup(u32 id);
void async_io_context_put(async_io_context* context);
// The file sync behind the asynchronous sync slot: completes at once.
int file_aio_fsync(async_io_request* request, int data_only);

}  // namespace kern
