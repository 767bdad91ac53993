#pragma once
// Finding another process's address space for a remote access, with the access check.
#include "base/types.h"

namespace kern {

struct address_space_record;

constexpr u32 task_access_read = 1;
constexpr u32 task_access_attach = 2;

// The address space of process `id` with a user reference taken, or an error pointer:
// -3 no such process (or no space), -13 not allowed.
address_space_record* task_address_space_for_access(s32 id, u32 mode);

}  // namespace kern
