#pragma once
// Call chains of samples: the return addresses at an overflow, the kernel part from the
// interrupted kernel stack, the user part from the user stack's frame-pointer chain, each part
// behind its context marker.
#include "base/types.h"

namespace kern {

struct register_frame;

constexpr u32 callchain_max = 255;
constexpr u64 callchain_kernel_marker = u64(-128), callchain_user_marker = u64(-512);

// Also the sample's call-chain field: the count, then that many addresses.
struct pmc_callchain_entry {
    u64 count;
    u64 ip[callchain_max];
};
static_assert(sizeof(pmc_callchain_entry) == 2048);

// One entry per interrupt level (task, soft, hard, NMI) on each CPU, made with the first
// call-chain event and freed after the last: 0, -12 or -22. A failed get takes no reference.
int callchain_buffers_get();
void callchain_buffers_put();
// The chain at this frame, or null (no buffers, or a capture already running at this level).
pmc_callchain_entry* event_callchain_capture(register_frame* frame);
void callchain_kernel_capture(pmc_callchain_entry* entry, register_frame* frame);
void callchain_user_capture(pmc_callchain_entry* entry, register_frame* frame);

// Tests: the entry count (users of the buffers).
long callchain_users();

}  // namespace kern
