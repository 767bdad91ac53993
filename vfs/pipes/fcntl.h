#pragma once
// Descriptor control: the file-control call and its command table, descriptor duplication, the
// owner of an open file that receives I/O signals, and the asynchronous-notification lists
// through which drivers and pipes announce readiness to those owners.
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct open_file;
struct open_file_owner;
struct task_record;
struct process_id_record;

constexpr int io_signal = 29;
constexpr int urgent_signal = 23;
constexpr u32 async_notify_magic = 0x4601;

// Reasons of an I/O signal: in, out, message, error, priority, hang-up.
constexpr s32 io_reason_in = 0x20001;
constexpr s32 io_reason_out = 0x20002;
constexpr s32 io_reason_message = 0x20003;
constexpr s32 io_reason_error = 0x20004;
constexpr s32 io_reason_priority = 0x20005;
constexpr s32 io_reason_hangup = 0x20006;

// Owner id types.
constexpr u32 owner_type_process = 0;
constexpr u32 owner_type_group = 1;
constexpr u32 owner_type_thread = 3;

struct async_notify_entry {
    spinlock lock;
    u32 magic;
    s32 fd;
    async_notify_entry* next;
    open_file* file;
    rcu_callback_head rcu;
};

long fcntl_call(int fd, u32 command, uptr argument);
long fcntl64_call(int fd, u32 command, uptr argument);
long fcntl_dispatch(int fd, u32 command, uptr argument, open_file* file);
long dup_call(int fd);
long dup2_call(int old_fd, int new_fd);
long dup3_call(int old_fd, int new_fd, u32 flags);

int file_owner_set(open_file* file, process_id_record* id, u32 type, int force);
int file_owner_set_pid(open_file* file, s32 number, int force);
s32 file_owner_pid_get(open_file* file);
void file_owner_clear(open_file* file);
void io_signal_to_task(task_record* task, open_file_owner* owner, int fd, s32 reason, bool group);
void io_signal_send(open_file_owner* owner, int fd, s32 reason);
int io_urgent_signal_send(open_file_owner* owner);

int async_notify_switch(int fd, open_file* file, int on, async_notify_entry** list);
async_notify_entry* async_notify_entry_alloc();
void async_notify_entry_release(async_notify_entry* entry);
void async_notify_entry_free(rcu_callback_head* head);
async_notify_entry* async_notify_entry_insert(int fd, open_file* file, async_notify_entry** list,
                                              async_notify_entry* entry);
int async_notify_entry_remove(open_file* file, async_notify_entry** list);
void async_notify_signal_all(async_notify_entry** list, int signal, s32 reason);

}  // namespace kern
