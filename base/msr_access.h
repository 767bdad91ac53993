#pragma once
// Model-specific registers read and written without trusting the register number: an access
// the processor refuses (a general-protection fault) is caught by its exception-table fix-up
// and reported as -5 instead of crashing the kernel. The _on_cpu forms run the access on a
// chosen CPU through a cross-CPU call and wait for it; that call's error (-6 for a CPU it
// cannot reach) comes back unchanged.
//
// The register-set block is eight 32-bit words, the instruction's inputs and outputs:
//   [0] eax  [1] ecx (the register number)  [2] edx  [3] ebx  [4] unused  [5] ebp  [6] esi  [7] edi
#include "base/types.h"

namespace kern {

constexpr u32 msr_regs_words = 8;

// On this CPU: 0, or -5 when the access faulted (the outputs are then 0).
int msr_read_safe(u32 msr, u32* lo, u32* hi);
int msr_write_safe(u32 msr, u32 lo, u32 hi);
int msr_regs_read_safe(u32 regs[msr_regs_words]);
int msr_regs_write_safe(u32 regs[msr_regs_words]);

// On a given CPU, waiting for the result.
int msr_read_safe_on_cpu(int cpu, u32 msr, u32* lo, u32* hi);
int msr_write_safe_on_cpu(int cpu, u32 msr, u32 lo, u32 hi);
int msr_regs_read_safe_on_cpu(int cpu, u32 regs[msr_regs_words]);
int msr_regs_write_safe_on_cpu(int cpu, u32 regs[msr_regs_words]);

}  // namespace kern
