#pragma once
// Which CPUs may receive an interrupt line: the default choice at installation, changes by
// drivers and by users through files, deferred to the line's next acknowledge when its chip
// cannot move it from process context, with notifiers and handler threads following.
#include "base/types.h"
#include "irq_time/irq/irq_descriptor.h"
#include "sched/work/work_queue.h"

namespace kern {

// Told (from a work item) whenever its line's affinity changes; supplied by a driver.
struct irq_affinity_notify {
    u32 irq;
    s32 refs;  // atomic
    work_item work;
    void (*notify)(irq_affinity_notify* record, irq_cpu_mask mask);
    void (*release)(s32* refs);  // called when the count reaches 0
};

// Set outside this layer: refuses affinity writes through the files (-5).
extern bool irq_affinity_locked;

// 1 when the line has a descriptor, is neither per-CPU nor exempt from balancing, and its
// chip can move it; else 0.
int irq_affinity_settable(s32 irq);
// 0, -22 (no descriptor or no set-affinity), or the chip's error.
int irq_affinity_set(s32 irq, u32 mask);
int irq_affinity_set_locked(irq_descriptor* d, irq_cpu_mask mask);
// The initial choice when a line gets its first action (descriptor lock held): 0.
int irq_affinity_setup(u32 irq, irq_descriptor* d, irq_cpu_mask* scratch);
// The default choice, as a user asking for no online CPU gets it: 0.
int irq_affinity_select_user(u32 irq, irq_cpu_mask* scratch);
// A driver's hint for balancing tools (null: none); 0 or -22.
int irq_affinity_hint_set(u32 irq, const irq_cpu_mask* mask);
// Attaches a notifier (null detaches); the previous one loses its reference. 0 or -22.
int irq_affinity_notifier_set(u32 irq, irq_affinity_notify* record);
// A deferred change carried out by the chip's acknowledge path (descriptor lock held).
void irq_affinity_move_masked(irq_descriptor* d);
void irq_affinity_move_pending(irq_descriptor* d);
// On a dying CPU (offline, interrupts off): the lines delivered here move to the CPUs left.
void irqs_move_off_dying_cpu();
// Every handler thread of the line adopts the affinity before its next run.
void irq_threads_affinity_mark(irq_descriptor* d);

}  // namespace kern
