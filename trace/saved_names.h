#pragma once
// Saved command names: trace records carry only a pid, so the tracers save the name (and the
// thread-group id) of every task they see in a table of the 128 most recently seen pids,
// recycled round robin, for the listings to show.
#include "base/types.h"

namespace kern {

struct task_record;
struct open_file;

constexpr u32 saved_cmdline_slots = 128;
constexpr s32 saved_cmdline_pid_max = 32768;
constexpr u32 saved_cmdline_name_size = 16;

// While non-zero, nothing is saved (the listing raises it around each batch of lines).
extern s32 cmdline_record_disabled;

// Saves the task's name unless saving is off or the table's lock is busy (never waits).
void command_name_save(task_record* task);
// The name saved for pid into out (16 bytes), or a placeholder for the idle task, a negative
// pid, or a pid with no slot.
void command_name_find(s32 pid, char* out);
// The thread-group id saved with pid, or -1.
s32 saved_tgid_find(s32 pid);

// The listing files: a line of pid and name (or pid and thread-group id) per used slot.
long saved_cmdlines_read(open_file* file, char* user_buffer, u32 count, s64* position);
long saved_tgids_read(open_file* file, char* user_buffer, u32 count, s64* position);

// Tests: every slot free again.
void saved_cmdlines_reset();

}  // namespace kern
