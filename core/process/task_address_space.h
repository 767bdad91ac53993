#pragma once
// The task side of address spaces.
#include "base/types.h"

namespace kern {

struct task_record;
struct address_space_record;

// Task flag: killed by a signal.
constexpr u32 task_flag_signaled = 0x400;

address_space_record* task_address_space_get(task_record* task);
void address_space_release_on_exit(task_record* task, address_space_record* space);
void address_space_leave(task_record* task);
void address_space_owner_update(address_space_record* space);
void address_space_owner_set(address_space_record* space, task_record* task);

}  // namespace kern
