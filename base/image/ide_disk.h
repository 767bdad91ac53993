#pragma once
// The IDE channel's switch from polled transfers to interrupt-driven ones.

namespace kern {

// Takes IRQ 14 and lets the drives interrupt once a drive answered, unless booted with
// "ide.poll": 0. Runs once the interrupt controllers route the line.
int ide_interrupt_mode_start();

}  // namespace kern
