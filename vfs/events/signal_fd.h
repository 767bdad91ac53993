#pragma once
// Signal descriptors: signals of a mask are read as 128-byte records instead of being
// delivered.
#include "base/types.h"
#include "core/signals/signal_set.h"

namespace kern {

struct file_ops;
struct signal_handler_table;
struct signal_info_record;

struct signal_fd_context {
    signal_set not_taken;   // the complement of the requested set
};

// The record user space reads (little-endian, packed).
struct signal_fd_record {
    u32 signal_number;
    s32 error_number;
    s32 code;
    u32 pid;
    u32 uid;
    s32 fd;
    u32 timer_id;
    u32 band;
    u32 overrun;
    u32 trap_number;
    s32 status;
    s32 int_value;
    u64 pointer_value;
    u64 user_time;
    u64 system_time;
    u64 address;
    u16 address_lsb;
    u8 unused[46];
} __attribute__((packed));
static_assert(sizeof(signal_fd_record) == 128);

long signal_fd_flags_call(int fd, const void* user_mask, u32 mask_size, u32 flags);
long signal_fd_call(int fd, const void* user_mask, u32 mask_size);
// The record of a dequeued signal, by the class of its code.
void signal_fd_record_fill(signal_fd_record* out, int sig, const signal_info_record* info);
// A handler table is going away: event-poll entries on its queue unlink themselves.
void signal_fd_task_exit_wake(signal_handler_table* table);

extern const file_ops signal_fd_file_ops;

}  // namespace kern
