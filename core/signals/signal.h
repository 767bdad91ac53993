#pragma once
// Signals: the information record user space sees, the queued entries, and the routines that
// send, take and act on signals.
#include "base/lib/list.h"
#include "base/types.h"
#include "core/signals/signal_set.h"

namespace kern {

struct task_record;
struct credentials;
struct process_id_record;
struct process_signal_record;
struct signal_handler_table;
struct signal_action;
struct per_user_record;
struct register_frame;
struct restart_record;

constexpr int sig_ill = 4;
constexpr int sig_trap = 5;
constexpr int sig_bus = 7;
constexpr int sig_fpe = 8;
constexpr int sig_kill = 9;
constexpr int sig_segv = 11;

// Code classes in the upper 16 bits of the code word.
constexpr s32 code_class_kill = 0, code_class_timer = 1, code_class_poll = 2, code_class_fault = 3,
              code_class_child = 4, code_class_queued = 5, code_class_queued_msg = 6;
constexpr s32 signal_code(s32 cls, s32 low) { return s32((u32(cls) << 16) | (u32(low) & 0xffff)); }
// Codes of the fault class: the class 3 in the upper 16 bits.
constexpr s32 fault_code(u32 n) { return s32(0x30000 + n); }
constexpr s32 code_user = 0;
constexpr s32 code_kernel = 0x80;
constexpr s32 code_queued = -1;
constexpr s32 code_timer_user = -2;
constexpr s32 code_thread_kill = -6;
constexpr s32 code_posix_timer = 0x1fffe;   // class 1, low half -2
// Child codes.
constexpr s32 child_exited = 1, child_killed = 2, child_dumped = 3, child_trapped = 4, child_stopped = 5,
              child_continued = 6;
constexpr s32 child_code(s32 why) { return signal_code(code_class_child, why); }

// The signal information record (128 bytes, user-visible); the words from offset 12 on mean
// what the code's class says.
struct signal_info_record {
    s32 signal_number;
    s32 error_number;
    s32 code;
    union {          // 12
        u32 address;     // fault
        s32 sender_pid;  // kill, queued, child
        s32 timer_id;    // timer
        s32 band;        // poll
    };
    union {          // 16
        u32 sender_uid;
        s32 overrun;
        s32 fd;
        u16 address_lsb;
    };
    union {          // 20
        u32 value;
        s32 status;
    };
    union {          // 24
        u32 timer_private;
        u32 user_time;
    };
    u32 system_time; // 28
    u32 rest[24];
};
static_assert(sizeof(signal_info_record) == 128);
static_assert(offsetof(signal_info_record, address) == 12 && offsetof(signal_info_record, sender_uid) == 16);
static_assert(offsetof(signal_info_record, value) == 20 && offsetof(signal_info_record, timer_private) == 24);
static_assert(offsetof(signal_info_record, system_time) == 28);

// How much of a record travels when records are copied inside the system.
constexpr u32 signal_info_copy_size(s32 code) { return code < 0 ? 128 : 32; }

// The three small values senders may pass instead of a record.
inline signal_info_record* const signal_info_none = nullptr;
inline signal_info_record* const signal_info_private = reinterpret_cast<signal_info_record*>(1);
inline signal_info_record* const signal_info_forced = reinterpret_cast<signal_info_record*>(2);
inline bool signal_info_is_marker(const signal_info_record* i) { return uptr(i) <= 2; }
// A send from inside the system (never refused for permission).
inline bool signal_info_from_kernel(const signal_info_record* i) {
    return i == signal_info_private || i == signal_info_forced || (!signal_info_is_marker(i) && i->code > 0);
}

constexpr u32 queued_entry_preallocated = 0x1;

struct queued_signal_entry {
    list_node link;
    u32 flags;
    signal_info_record info;
    per_user_record* owner;
};

// Reports of fatal signals and refused queue entries (user registers and code): off unless set.
extern u32 fatal_signal_report_switch;

// ---- queueing and sending

int signal_send_core(int sig, signal_info_record* info, task_record* task, bool group);
int signal_send_info(int sig, signal_info_record* info, task_record* task, bool group);
int signal_send_info_task(int sig, signal_info_record* info, task_record* task);
int signal_send(int sig, task_record* task, bool private_info);
int signal_send_group(int sig, signal_info_record* info, task_record* task);
int signal_send_group_locked(int sig, signal_info_record* info, task_record* task);
int signal_send_by_id(int sig, signal_info_record* info, process_id_record* id);
int signal_send_by_number(s32 number, int sig, bool private_info);
int signal_send_by_number_info(int sig, signal_info_record* info, s32 number);
int signal_send_process_group_locked(int sig, signal_info_record* info, process_id_record* group);
int signal_send_process_group(process_id_record* group, int sig, bool private_info);
int signal_send_to_process(s32 tgid, s32 tid, int sig, signal_info_record* info);
int signal_send_to_thread(s32 tgid, s32 tid, int sig);
int signal_send_with_creds(int sig, signal_info_record* info, process_id_record* id, const credentials* creds,
                           u32 security_id);
int signal_force_info(int sig, signal_info_record* info, task_record* task);
int signal_force(int sig, task_record* task);
int signal_force_segv(int sig, task_record* task);
// Sends the signal to the task as from the kernel (private information).
inline int signal_send_private(int sig, task_record* task) { return signal_send(sig, task, true); }

void signal_entry_cache_init();
queued_signal_entry* signal_timer_entry_alloc();
void signal_timer_entry_free(queued_signal_entry* entry);
int signal_timer_entry_queue(queued_signal_entry* entry, task_record* task, bool group);
queued_signal_entry* signal_queue_entry_alloc(int sig, task_record* task, u32 alloc_flags, bool override_limit);
void signal_queue_entry_free(queued_signal_entry* entry);

void signal_wake(task_record* task, u32 extra_states);
void signal_wake_quiet(task_record* task);
int signal_prepare(int sig, task_record* task, bool forced);
void signal_complete(int sig, task_record* task, bool group);
int threads_kill_others(task_record* task);
int signal_send_permitted(int sig, signal_info_record* info, task_record* task);
signal_handler_table* task_handler_table_lock(task_record* task, u32* saved_flags);
void task_handler_table_unlock(signal_handler_table* table, u32 saved_flags);

struct pending_signal_queue;
void signal_queue_flush(pending_signal_queue* queue);
void signal_flush_all_locked(task_record* task);
void signal_flush_all(task_record* task);
void signal_flush_kernel_thread();
void signal_timer_entries_flush(pending_signal_queue* queue);
void signal_timer_flush_all();
bool signal_pending_flush_mask(const signal_set* set, pending_signal_queue* queue);
bool signal_pending_flush_set(u32 word, pending_signal_queue* queue);
void signal_handlers_reset(task_record* task, bool force);
int signal_unhandled_test(task_record* task, int sig);
using signal_notifier_fn = int (*)(void* data);
void signal_notifier_set(signal_notifier_fn fn, void* data, signal_set* set);
void signal_pending_recalc_locked();
// Hands the shared signals in `set` that `task` gives up (blocking them, or exiting) to another
// thread that takes them; the handler-table lock is held.
void signal_shared_hand_over(task_record* task, u64 set);

// ---- delivery and job control

int signal_next_for_delivery(signal_info_record* info, signal_action* action, register_frame* frame);
int signal_dequeue(task_record* task, const signal_set* not_taken, signal_info_record* info);
int signal_next_pending(const pending_signal_queue* queue, const signal_set* blocked);
int signal_take_from_queue(task_record* task, pending_signal_queue* queue, const signal_set* blocked,
                           signal_info_record* info);
int signal_pending_recalc(task_record* task);
void signal_pending_recalc_current();
int group_stop_enter(u32 stop_signal);
bool jobctl_set_pending(task_record* task, u32 mask);
void jobctl_clear_pending(task_record* task, u32 mask);
void jobctl_clear_trapping(task_record* task);
bool jobctl_stop_participate(task_record* task);
void parent_notify_stopped(task_record* task, bool for_tracer, s32 why);
bool parent_notify_exit(task_record* task, int sig);
void signal_exit_prepare(task_record* task);
void signal_handler_entered(const signal_action* action, int sig);
// A pending SIGKILL: the only signal that ends a killable sleep.
bool fatal_signal_pending(const task_record* task);

// ---- signal calls and the blocked-set routines

constexpr int block_how_block = 0, block_how_unblock = 1, block_how_set = 2;

struct alt_stack_record {
    u32 base;
    u32 flags;   // 1 on stack, 2 disabled
    u32 size;
};
static_assert(sizeof(alt_stack_record) == 12);
constexpr u32 alt_stack_on = 1, alt_stack_disabled = 2;
constexpr u32 alt_stack_min_size = 2048;

struct user_timespec32 {
    s32 seconds;
    s32 nanoseconds;
};

void blocked_mask_set(const signal_set* set);
int blocked_mask_change(int how, const signal_set* set, signal_set* old);
int signal_pending_set_get(void* user_set, u32 size);
int signal_info_to_user(signal_info_record* user_info, const signal_info_record* info);
int signal_timed_wait(const signal_set* set, signal_info_record* info, const user_timespec32* timeout);
int signal_action_change(int sig, const signal_action* act, signal_action* old);
int signal_alt_stack_change(const alt_stack_record* user_new, alt_stack_record* user_old, u32 sp);
// The blocked-set path with the handler-table lock held.
void signal_pending_any_blocked_recalc(task_record* task, const signal_set* set);

// For a kernel thread: the signal unblocked and handled by the thread itself, or ignored again
// (a pending instance dropped). -22 for a number outside 1..64.
int signal_kernel_handled_allow(int sig);
int signal_kernel_handled_disallow(int sig);

int kill_call(s32 pid, int sig);
int thread_kill_in_group_call(s32 tgid, s32 tid, int sig);
int thread_kill_call(s32 tid, int sig);
int signal_queue_info_call(s32 pid, int sig, signal_info_record* user_info);
int signal_queue_info_thread_call(s32 tgid, s32 tid, int sig, signal_info_record* user_info);
int sigaction_call(int sig, const signal_action* user_new, signal_action* user_old, u32 size);
long signal_simple_call(int sig, u32 handler);
int blocked_mask_call(int how, const signal_set* user_new, signal_set* user_old, u32 size);
int blocked_mask_old_call(int how, const u32* user_new, u32* user_old);
u32 blocked_mask_get_word();
u32 blocked_mask_set_word(u32 word);
int sigpending_call(signal_set* user_set, u32 size);
int sigpending_old_call(u32* user_word);
int signal_timed_wait_call(const signal_set* user_set, signal_info_record* user_info, const user_timespec32* user_timeout,
                           u32 size);
int pause_call();
int suspend_with_mask_call(const signal_set* user_set, u32 size);
long interrupted_call_restart();
long no_restart_callback(restart_record* record);

// Whether the process that `leader` leads is a session leader, and marking it as one.
bool process_is_session_leader(const task_record* leader);
void process_session_leader_set(task_record* leader);

// Host tests watch forced signals here (null in the image).
extern void (*signal_force_observer)(int sig, const signal_info_record* info, task_record* task);

}  // namespace kern
