#pragma once
// The request record of asynchronous I/O. Synchronous calls build one on their stack (key all
// ones) and run it through a file's asynchronous operations; submitted requests belong to a
// context (vfs/block/async_io.h), and a file may answer -529 (queued) and complete them later
// with async_io_complete.
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/space/remote_access.h"

namespace kern {

struct open_file;
struct task_record;
struct async_io_context;
struct async_io_event;
struct event_counter_context;

constexpr u32 async_key_sync = 0xffffffffu;
constexpr int async_queued = -529;
constexpr int async_retry = -530;
constexpr u32 async_flag_kicked = 1u << 1;
constexpr u32 async_flag_cancelled = 1u << 2;

struct async_request;
using async_io_request = async_request;
using async_cancel_fn = int (*)(async_io_request* request, async_io_event* event);
using async_retry_fn = long (*)(async_io_request* request);
using async_destructor_fn = void (*)(async_io_request* request);

struct async_request {
    s32 users;
    u32 flags;
    u32 key;           // async_key_sync: a synchronous request
    open_file* file;
    task_record* owner;
    s64 position;      // updated by the operation
    u32 total;         // bytes of the request
    u32 remaining;
    // Submitted requests only (zero in synchronous ones).
    async_io_context* context;
    list_node active_link;  // in the context's active list
    list_node run_link;     // in its run list; empty when off it
    async_cancel_fn cancel;
    async_retry_fn retry;
    async_destructor_fn destructor;
    uptr object;       // the user address of the control block
    u64 user_data;
    void* private_data;
    u16 opcode;
    uptr buffer;
    io_segment inline_segment;
    io_segment* segments;   // the inline one or an allocated array
    u32 segment_count;
    u32 segment_current;
    event_counter_context* event_counter;
    async_io_request* deferred_next;  // on the deferred-release list
};

void async_request_init_sync(async_request* request, open_file* file, s64 position, u32 total);

}  // namespace kern
