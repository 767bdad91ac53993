#pragma once
// The return-to-user check of the interrupt and exception exit paths.
#include "x86/register_frame.h"

namespace kern {

// For a frame that returns to user mode: runs the thread's pending exit work (signals,
// resume notices) with interrupts on, and comes back with them off for the return.
void user_exit_work(register_frame* frame);

}  // namespace kern
