#pragma once
// Soft interrupts: the least form, with nothing ever pending, until the soft-interrupt
// machinery is built.
namespace kern {

bool softirq_pending();
void softirq_run_pending();

}  // namespace kern
