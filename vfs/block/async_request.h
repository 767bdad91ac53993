#pragma once
// The request record of asynchronous I/O. Synchronous calls build one on their stack (key all
// ones) and run it through a file's asynchronous operations; until queued requests exist every
// request completes before the operation returns, so -529 is never produced.
#include "base/types.h"

namespace kern {

struct open_file;
struct task_record;

constexpr u32 async_key_sync = 0xffffffffu;
constexpr int async_queued = -529;
constexpr int async_retry = -530;
constexpr u32 async_flag_kicked = 1u << 1;

struct async_request {
    s32 users;
    u32 flags;
    u32 key;           // async_key_sync: a synchronous request
    open_file* file;
    task_record* owner;
    s64 position;      // updated by the operation
    u32 total;         // bytes of the request
    u32 remaining;
};

void async_request_init_sync(async_request* request, open_file* file, s64 position, u32 total);

}  // namespace kern
