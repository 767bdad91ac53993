#pragma once
// The control requests of ext4 files: inode flags and the generation, switching a file's data
// to the journal, migration to extents, growing the volume, trimming its free space and
// moving extents between files.
#include "base/types.h"

namespace kern {

struct inode_record;
struct open_file;
struct e4_new_group;

// 0, a value written to the caller's argument, or a negative error (-25 for unknown commands).
long e4_control_request(open_file* file, u32 command, uptr argument);
// Switches the file's data into the journal (on) or out of it; 0 or an error.
int e4_journal_data_flag_switch(inode_record* inode, bool on);
// Reads a caller's group-addition record: only its own 36 bytes; the free count is zeroed
// for the resize code to fill. 0 or -14.
int e4_new_group_read(uptr argument, e4_new_group* out);

}  // namespace kern
