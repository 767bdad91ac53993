// Least form until cross-CPU calls exist: no other CPU can be asked to run anything yet, so
// the callers' remote work (an LDT reload, leaving an old idle routine) has no user there.
#include "sched/cross_call.h"

namespace kern {

void cross_call_others(void (*)(void*), void*, int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

}  // namespace kern
