#pragma once
// Keeping the set of online CPUs stable while a caller depends on it.
namespace kern {

// While held, no CPU goes offline or comes online. Readers nest and may sleep.
void cpus_hold_online();
void cpus_release_online();

}  // namespace kern
