#pragma once
// The CPU operations other layers call to reach other CPUs; the local APIC fills them.
#include "x86/interrupts/apic.h"

namespace kern {

struct cpu_ops_table {
    void (*send_reschedule)(int cpu);
    void (*send_call_single)(int cpu);
    void (*send_call_mask)(cpu_bits mask);
    void (*stop_others)(int wait);
};

extern const cpu_ops_table apic_cpu_ops;
extern const cpu_ops_table* cpu_ops;

}  // namespace kern
