#pragma once
// Signals as the processor layer's traps send them. The queueing and delivery machinery comes
// later; until then the least entry below records the signal and reports it.
#include "base/types.h"

namespace kern {

struct task_record;

constexpr int sig_ill = 4;
constexpr int sig_trap = 5;
constexpr int sig_bus = 7;
constexpr int sig_fpe = 8;
constexpr int sig_kill = 9;
constexpr int sig_segv = 11;

// Codes of the fault class: the class 3 in the upper 16 bits.
constexpr s32 fault_code(u32 n) { return s32(0x30000 + n); }

// The signal information record: signal, error number, code, then the faulting address.
struct signal_info_record {
    s32 signal_number;
    s32 error_number;
    s32 code;
    u32 address;
    u32 rest[28];
};
static_assert(sizeof(signal_info_record) == 128);

// Forces the signal on the task (it cannot be blocked or ignored away); info may be null.
int signal_force_info(int signal, signal_info_record* info, task_record* task);

// Sends the signal to the task as from the kernel (private information).
int signal_send_private(int signal, task_record* task);

// Sends the signal to the task's process as the system, unless the process ignores it
// (explicitly, or by default for the signals ignored by default); a signal not blocked marks
// the task and wakes it from an interruptible sleep. 0, or -22 for a bad number.
int signal_send_least(int signal, task_record* task);

// Tells the parent of the exiting child: the signal (0 none) through the least send, and a
// wake-up of the parent's child waiters. Returns true when the child is to be reaped at once
// (the parent ignores SIGCHLD or asked for no child waits).
bool parent_notify_least(task_record* child, int signal);

// Whether the process that `leader` leads is a session leader, and marking it as one.
bool process_is_session_leader(const task_record* leader);
void process_session_leader_set(task_record* leader);

// What the least entry recorded last (for tests until real delivery exists).
struct signal_least_record {
    int signal;
    signal_info_record info;
    bool had_info;
    task_record* task;
    u32 count;
};
extern signal_least_record signal_least_last;

}  // namespace kern
