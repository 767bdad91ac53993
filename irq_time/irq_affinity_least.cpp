// The least interrupt affinity: straight through the chip's set-affinity operation, with
// the descriptor's lock.
#include "irq_time/irq_affinity.h"

#include "base/spinlock.h"
#include "irq_time/irq_descriptor.h"

namespace kern {

int irq_affinity_settable(s32 irq) {
    if (irq < 0) return 0;
    irq_descriptor* d = irq_descriptor_of(u32(irq));
    return d && d->chip && d->chip->set_affinity ? 1 : 0;
}

int irq_affinity_set(s32 irq, u32 mask) {
    if (!irq_affinity_settable(irq)) return -einval;
    irq_descriptor* d = irq_descriptor_of(u32(irq));
    spinlock_irqsave_guard g(d->lock);
    int r = d->chip->set_affinity(d, mask, false);
    if (r >= 0) d->affinity = mask;
    return r < 0 ? r : 0;
}

}  // namespace kern
