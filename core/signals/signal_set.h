#pragma once
// The least signal records a task carries: a 64-bit signal set (signal n is bit n-1) and the
// queue of signals pending for one thread.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct signal_set {
    u64 bits;
};

struct pending_signal_queue {
    list_node queued;
    signal_set signals;
};
static_assert(sizeof(pending_signal_queue) == 16);

}  // namespace kern
