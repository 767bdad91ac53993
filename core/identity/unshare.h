#pragma once
// unshare, the exec path's private open-files table and set-tid-address.
#include "base/types.h"

namespace kern {

struct descriptor_table;

// Gives the running process private copies of what the flags name and it shares; 0 or a
// negative error, nothing changed on an error.
int unshare_call(u32 flags);
// With clone_share_files and a shared table: a private copy through out (else null); 0 or a
// negative error.
int private_files_table_make(u32 flags, descriptor_table** out);
// Installs a private copy of a shared table in the running task; the table it displaced
// through the argument (null when none was made), for the caller to drop.
int private_files_for_exec(descriptor_table** displaced);
// The running task's id in its own namespace; the address becomes its exit_tid_address.
s32 tid_address_set_call(u32 address);

}  // namespace kern
