// The least clock discipline: nominal tick length, no leap seconds, nothing to reset.
#include "irq_time/clock_discipline.h"

namespace kern {

u64 clock_discipline_tick_length() { return u64(10'000'000) << 32; }
int clock_discipline_second(s32) { return 0; }
void clock_discipline_reset() {}

}  // namespace kern
