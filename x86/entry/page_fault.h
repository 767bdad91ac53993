#pragma once
// The page-fault entry for user addresses: finds the region, checks the access against its
// flags and the error code, and resolves the fault or signals the task.
#include "base/types.h"

namespace kern {

struct register_frame;

constexpr u32 pf_error_present = 0x1;
constexpr u32 pf_error_write = 0x2;
constexpr u32 pf_error_user = 0x4;
constexpr u32 pf_error_reserved = 0x8;
constexpr u32 pf_error_fetch = 0x10;

// True when the fault was dealt with (resolved, or the task signalled); false leaves it to the
// kernel's fix-up or fatal report.
bool page_fault_user_address(register_frame* f, u32 error, uptr address);

// Leaves trap 14, its error code and the address for the frame of the signal a user page fault
// becomes. Only then: a fault that is resolved (a user copy bringing in the stack page the
// frame is being written to) must not replace what the handler is told about its fault.
void page_fault_signal_note(u32 error, uptr address);

}  // namespace kern
