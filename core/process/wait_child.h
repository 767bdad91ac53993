/*
 * Declares the calls that wait for a child, the request they share and the wake-up that ends their
 * sleep. wait4_call and waitid_call check their options and fill a wait_request; wait_for_children
 * queues its entry, scans and sleeps, asking wait_examine_child about one child at a time.
 * parent_wake_child_wait rouses the queued waiters when a child has news.
 */
#pragma once
// Waiting for children: the wait calls, their request, and the parent's wake-up.
#include "base/types.h"
#include "sched/waits/wait.h"

namespace kern {

struct task_record;
struct process_id_record;
struct signal_info_record;
struct resource_usage_record;

constexpr u32 wait_no_hang = 0x1;
constexpr u32 wait_stopped = 0x2;
constexpr u32 wait_exited = 0x4;
constexpr u32 wait_continued = 0x8;
constexpr u32 wait_no_reap = 0x01000000;
constexpr u32 wait_this_thread_only = 0x20000000;
constexpr u32 wait_all_children = 0x40000000;
constexpr u32 wait_clone_children = 0x80000000;

// The first three values index the link table in wait_for_children, so their order matters and
// wait_id_any must stay above them.
constexpr u32 wait_id_task = 0;
constexpr u32 wait_id_group = 1;
constexpr u32 wait_id_session = 2;
constexpr u32 wait_id_any = 3;

// The information-returning call's id types.
constexpr u32 waitid_type_any = 0;
constexpr u32 waitid_type_process = 1;
constexpr u32 waitid_type_group = 2;

constexpr int erestart_sys = 512;

struct wait_request {
    u32 id_type;
    u32 options;
    process_id_record* id;
    uptr info_address;
    uptr status_address;
    uptr usage_address;
    wait_entry_record entry;
    // The result when no child reports: an error, or 0 once a child worth waiting for was seen.
    s32 no_task_error;
};

s32 wait4_call(s32 id, u32* user_status, u32 options, resource_usage_record* user_usage);
s32 waitpid_call(s32 id, u32* user_status, u32 options);
s32 waitid_call(u32 id_type, s32 id, signal_info_record* user_info, u32 options, resource_usage_record* user_usage);
s32 wait_for_children(wait_request* request);
s32 wait_examine_child(wait_request* request, int traced, task_record* child);
void parent_wake_child_wait(task_record* task, task_record* parent);

}  // namespace kern
