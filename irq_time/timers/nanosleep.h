#pragma once
// The nanosecond sleep call.
#include "base/types.h"

namespace kern {

struct time_spec;
struct restart_record;

// Restart codes of an interrupted sleep: without a handler, or through the restart routine.
constexpr long erestartnohand = 514;
constexpr long erestart_restartblock = 516;

long nanosleep_call(const time_spec* user_req, time_spec* user_rem);
long precise_nanosleep_core(const time_spec* req, time_spec* user_rem, u32 mode, int clock_id);
long nanosleep_restart(restart_record* rb);

}  // namespace kern
