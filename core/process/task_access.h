#pragma once
// Finding another task's address space for a remote access, with the tracing access check.
#include "base/types.h"

namespace kern {

struct address_space_record;
struct task_record;

constexpr u32 task_access_read = 1;
constexpr u32 task_access_attach = 2;

// The task's address space with a user reference taken, null when it has none, or an error
// pointer: -13 not allowed, or the error of the killable wait for the process's
// credential-change mutex.
address_space_record* task_address_space_for_access(task_record* task, u32 mode);

}  // namespace kern
