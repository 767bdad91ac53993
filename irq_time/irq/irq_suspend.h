#pragma once
// Interrupt lines around suspend to memory: every line that may be disabled is suspended,
// lines armed as wake-up sources with an interrupt pending stop the suspend.
namespace kern {

void irq_lines_suspend();
// Before devices resume (lines whose first action asks for an early resume), and after.
void irq_lines_resume_early();
void irq_lines_resume();
// The last step before entering suspend: 0, or -16 when a wake-up line has an interrupt pending.
int irq_wakeup_pending_check();

}  // namespace kern
