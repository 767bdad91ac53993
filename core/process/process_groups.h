#pragma once
// Process groups and sessions: the calls that move processes between groups, start sessions
// and report group and session ids.
#include "base/types.h"

namespace kern {

struct process_id_record;

int setpgid_call(s32 pid, s32 pgid);
int getpgid_call(s32 pid);
int getpgrp_call();
int getsid_call(s32 pid);
int setsid_call();

// Moves the running process into the given session and group where it is elsewhere; the
// caller holds the task-list lock for writing.
void task_set_special_ids(process_id_record* session, process_id_record* group);
// The session of a process group: its first member's, else that of the task whose id the
// record is; null when there is neither. Under the task-list lock or a read section.
process_id_record* process_group_session(process_id_record* group);

}  // namespace kern
