#pragma once
// The work done on the way back to user mode when the thread's flag word asks for it: signal
// delivery (and the restart of interrupted calls), the resume notification, and the end of
// the full-return request.
#include "base/types.h"

namespace kern {

struct register_frame;

// flag_word bit: a machine-check notification waits for the task.
constexpr u32 tif_mce_notify = 10;

void return_to_user_work(register_frame* frame, void* unused, u32 flag_snapshot);

}  // namespace kern
