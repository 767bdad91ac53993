#pragma once
// The NMI-safe callback queue: code that may not lock or sleep (an NMI, a counter overflow)
// queues a pre-allocated item on the running CPU with atomic operations only; its callback
// runs soon in hard-interrupt context, from a self-interrupt or else from the next tick.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct nmi_callback_item;
using nmi_callback_fn = void (*)(nmi_callback_item* item);

struct nmi_callback_item {
    u32 flags;                 // nmi_callback_pending | nmi_callback_busy
    nmi_callback_item* link;   // next item of this CPU's list
    nmi_callback_fn callback;
};
static_assert(sizeof(nmi_callback_item) == 12);

constexpr u32 nmi_callback_pending = 0x1;  // queued, callback not yet started
constexpr u32 nmi_callback_busy = 0x2;     // queued or running

inline void nmi_callback_init(nmi_callback_item* item, nmi_callback_fn fn) {
    item->flags = 0;
    item->link = nullptr;
    item->callback = fn;
}

extern KERN_PERCPU(nmi_callback_item*, nmi_callback_list);

// 1 when queued, 0 when the item was already pending. Any context, NMI included.
int nmi_callback_queue(nmi_callback_item* item);
// Runs the running CPU's queued items; hard-interrupt context with interrupts off.
void nmi_callback_run();
// Returns when the item is no longer busy.
void nmi_callback_sync(nmi_callback_item* item);

// The self-interrupt that makes the queue run soon (the interrupt controller provides it;
// until it can, nothing is raised and the tick runs the queue).
void irq_work_self_ipi_raise();
// Raises the self-interrupt for items this CPU queued while it could not be raised; the
// interrupt controller calls it once it can.
void nmi_callback_raise_pending();

}  // namespace kern
