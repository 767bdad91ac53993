#pragma once
// The task side of address spaces.
#include "base/types.h"

namespace kern {

struct task_record;
struct address_space_record;
struct open_file;

// Task flag: killed by a signal.
constexpr u32 task_flag_signaled = 0x400;

address_space_record* task_address_space_get(task_record* task);
void address_space_release_on_exit(task_record* task, address_space_record* space);
void address_space_leave(task_record* task);
void address_space_owner_update(address_space_record* space);
void address_space_owner_set(address_space_record* space, task_record* task);
// The program file of a space: replaced (a reference taken on the new one, the old dropped,
// its mapping count cleared), or read with a reference taken (null when there is none).
void exe_file_set(address_space_record* space, open_file* file);
open_file* address_space_exe_file_get(address_space_record* space);

}  // namespace kern
