#pragma once
// Readiness waiting: the poll table handed to every file's poll operation, the wait record of
// one select or poll call with its inline and paged wait entries, deadlines and slack, and the
// select and poll calls built on them.
#include "base/types.h"
#include "sched/waits/wait.h"
#include "irq_time/time/timekeeping.h"

namespace kern {

struct open_file;
struct task_record;
struct restart_record;

// Event bits.
constexpr u32 poll_in = 0x1;
constexpr u32 poll_urgent = 0x2;
constexpr u32 poll_out = 0x4;
constexpr u32 poll_error = 0x8;
constexpr u32 poll_hangup = 0x10;
constexpr u32 poll_invalid = 0x20;
constexpr u32 poll_read_normal = 0x40;
constexpr u32 poll_read_band = 0x80;
constexpr u32 poll_write_normal = 0x100;
constexpr u32 poll_write_band = 0x200;
constexpr u32 poll_readable_set = 0xd9;
constexpr u32 poll_writable_set = 0x30c;
constexpr u32 poll_exceptional_set = 0x2;
constexpr u32 poll_default_mask = 0x145;   // a file without a poll operation

struct poll_table_record;
using poll_queue_fn = void (*)(open_file* file, wait_head_record* queue, poll_table_record* table);

struct poll_table_record {
    poll_queue_fn queue;   // null: nothing is queued
    u32 key;
};

// What a poll operation calls for each queue that can announce a change of its state.
inline void poll_wait(open_file* file, wait_head_record* queue, poll_table_record* table) {
    if (table && table->queue) table->queue(file, queue, table);
}

struct poll_wait_record;

struct poll_wait_entry {
    open_file* file;
    u32 key;
    wait_entry_record wait;
    wait_head_record* queue;
};

struct poll_entry_page {
    poll_entry_page* previous;
    poll_wait_entry* next_free;
    poll_wait_entry entries[];
};
constexpr u32 poll_entries_per_page = (4096 - 2 * sizeof(void*)) / sizeof(poll_wait_entry);
constexpr u32 poll_inline_entries = 18;

struct poll_wait_record {
    poll_table_record table;   // first: the table maps back to the record
    task_record* task;
    u32 triggered;
    int error;
    u32 inline_count;
    poll_entry_page* pages;
    poll_wait_entry inline_entries[poll_inline_entries];
};

// User poll entry.
struct user_poll_entry {
    s32 fd;
    u16 events;
    u16 returned;
};
static_assert(sizeof(user_poll_entry) == 8);

struct select_fd_sets {
    u32* in;
    u32* out;
    u32* ex;
    u32* res_in;
    u32* res_out;
    u32* res_ex;
};

constexpr u32 poll_stack_chunk_entries = (256 - 2 * sizeof(u32)) / sizeof(user_poll_entry);   // 31
constexpr u32 poll_heap_chunk_entries = (4096 - 2 * sizeof(u32)) / sizeof(user_poll_entry);   // 511
constexpr u32 personality_sticky_timeouts = 0x04000000;

void poll_table_init(poll_wait_record* record);
// The wait record of one call and its time-out: the slack to sleep with; *timed_out when the
// deadline {0, 0} asks for one pass.
u64 poll_wait_start(poll_wait_record* record, const time_spec* deadline, bool* timed_out);
void poll_entry_queue(open_file* file, wait_head_record* queue, poll_table_record* table);
int poll_entry_wake(wait_entry_record* entry, u32 mode, int sync, void* key);
// 0 when the deadline passed, -4 otherwise.
int poll_sleep(poll_wait_record* record, u32 state, const s64* deadline_ns, u64 slack_ns);
void poll_wait_entries_free(poll_wait_record* record);

u64 poll_deadline_slack(const time_spec* deadline);
int poll_deadline_from_timeout(time_spec* out, s64 seconds, s64 nanoseconds);
long poll_timeout_restore_user(const time_spec* deadline, void* user_time, bool microseconds, long result);

int select_core(int n, select_fd_sets* sets, time_spec* deadline);
long select_sets_copy(int n, u32* in, u32* out, u32* ex, time_spec* deadline);
long select_call(int n, u32* in, u32* out, u32* ex, void* user_time);
long pselect_call(int n, u32* in, u32* out, u32* ex, void* user_time, void* user_mask_block);
long select_old_call(u32* user_block);
long poll_core(user_poll_entry* entries, u32 count, time_spec* deadline);
long poll_call(user_poll_entry* entries, u32 count, s32 milliseconds);
long poll_restart(restart_record* block);
long ppoll_call(user_poll_entry* entries, u32 count, void* user_time, void* user_mask, u32 mask_size);

// The monotonic clock the deadlines are read from (a test drives its own).
extern void (*poll_clock_read)(time_spec* now);
// Host tests cannot enter the scheduler: when set, called in place of the timer sleep with
// the deadline (null: none); returns 0 when the time ran out, -4 when woken.
extern int (*poll_sleep_hook)(poll_wait_record* record, const s64* deadline_ns, u64 slack_ns);

}  // namespace kern
