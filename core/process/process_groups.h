#pragma once
// Process groups and sessions: the calls that move processes between groups, start sessions
// and report group and session ids.
#include "base/types.h"

namespace kern {

int setpgid_call(s32 pid, s32 pgid);
int getpgid_call(s32 pid);
int getpgrp_call();
int getsid_call(s32 pid);
int setsid_call();

}  // namespace kern
