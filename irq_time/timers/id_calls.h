#pragma once
// The calls that report the caller's process, parent, thread, user and group ids, and the
// alarm call.
#include "base/types.h"

namespace kern {

long getpid_call();
long getppid_call();
long thread_id_call();
long getuid_call();
long geteuid_call();
long getgid_call();
long getegid_call();
// Arms (0 disarms) the caller's real interval timer; the seconds left of the previous one.
long alarm_call(u32 seconds);

}  // namespace kern
