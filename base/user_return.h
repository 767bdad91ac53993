#pragma once
// The C side of the system-call entries and of every return to user mode.
#include "base/types.h"

namespace kern {

struct register_frame;

// The flag-word bits that send a return to user mode through the work loop.
constexpr u32 user_return_work_mask = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 10);

// The bits that end a virtual-8086 episode on the way back: the work above but rescheduling,
// and the full-return request an ended episode sets.
constexpr u32 vm86_leave_work_mask = (user_return_work_mask & ~(1u << 3)) | (1u << 5);

// Reschedules and runs the return-to-user work until no bit of the mask is left; returns with
// interrupts off and the frame to resume: the given one, or the caller's frame of a
// virtual-8086 episode the work ended. Frames bound for the kernel pass untouched.
register_frame* user_return_prepare(register_frame* frame);

// Whether the fast exit (SYSEXIT) may resume this frame: it lands on the shared object's return
// point with the caller's stack, so a frame whose ip or segments moved (a new program, a signal
// handler, a restarted call) or whose flags SYSEXIT cannot restore takes the interrupt return.
bool sysenter_fast_exit_allowed(const register_frame* frame);

extern "C" {
// These return the frame to resume (see user_return_prepare); the stubs move the stack to it.
// From the int 0x80 gate: dispatch, then the return work; interrupts off on return.
KERN_ASMLINKAGE register_frame* kern_syscall_int80(register_frame* frame);
// From the SYSENTER entry: the sixth argument is read at the caller's bp; the result says
// whether the fast exit may be taken.
KERN_ASMLINKAGE u32 kern_syscall_sysenter(register_frame* frame);
// From the interrupt and exception stubs before their return.
KERN_ASMLINKAGE register_frame* kern_user_return(register_frame* frame);
// An interrupt return to user mode faulted: the frame it was resuming, saved again.
KERN_ASMLINKAGE register_frame* kern_iret_fault(register_frame* frame);
// Leaves the kernel for user mode through a copy of the frame (user_thread_start prepared it)
// at the top of the running thread's stack, where later entries save theirs; the return work
// runs first. Whatever the caller has on its stack is given up.
[[noreturn]] void kern_user_mode_start(const register_frame* frame) __attribute__((regparm(3)));
}

}  // namespace kern
