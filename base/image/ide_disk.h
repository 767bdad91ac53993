#pragma once
// The IDE channel's switch from polled transfers to interrupt-driven ones.

namespace kern {

// Takes IRQ 14 and lets the drives interrupt when booted with "ide.irq" and a drive answered:
// 0. Runs once the interrupt controllers route the line.
int ide_interrupt_mode_start();

}  // namespace kern
