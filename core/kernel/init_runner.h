#pragma once
// Every initialisation routine runs through init_function_run, which repairs and reports a
// preemption count or an interrupt state that the routine left unbalanced.
#include "base/types.h"

namespace kern {

// 0 while the system boots; start-up sets it when the boot is over.
extern u32 system_run_state;

extern u8 init_debug_flag;
constexpr size_t init_note_size = 64;
extern char init_note_buffer[init_note_size];

// name (may be null) is what the registration calls the routine; reports give it with the
// routine's address.
int init_function_run(int (*routine)(), const char* name = nullptr);
// Runs every routine of the init_calls section in link order through the runner, and reports
// those that fail (absent hardware is no failure).
void init_calls_run_all();

}  // namespace kern
