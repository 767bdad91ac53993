#pragma once
// The idle loop every CPU ends its start-up in, and the idle routines it sleeps through.
#include "base/types.h"
#include "x86/interrupts/apic.h"

namespace kern {

struct cpu_descriptor;

using idle_routine = void (*)();
extern idle_routine idle_routine_ptr;
extern u32 idle_override_mode;     // 4: monitor/wait forced ("idle=mwait")
constexpr u32 idle_override_mwait = 4;
extern u8 amd_c1e_detected;
extern u32 amd_c1e_cpu_mask;

[[noreturn]] void idle_task_main_loop();

// Called with interrupts and preemption off; each returns with interrupts on (the AMD routine
// keeps them off when it finds a reschedule already flagged).
void idle_by_halt();
void idle_by_mwait();
void idle_by_halt_amd_c1e();
void idle_by_polling();

void idle_routine_sync_all();
bool idle_routine_force_hlt();
u32 mwait_for_c1_ok(const cpu_descriptor* c);
void amd_c1e_cpu_forget(int cpu);
// Start-up: chooses idle_routine_ptr from the boot CPU and the command line (at most max
// bytes, "idle=poll", "idle=halt", "idle=mwait").
void idle_routine_select(const char* command_line, size_t max);

// The play-dead slot of the CPU teardown: a CPU found offline in its idle loop leaves here.
extern void (*cpu_ops_play_dead)();

}  // namespace kern
