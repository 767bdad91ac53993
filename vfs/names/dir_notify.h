#pragma once
// Directory change notification by signal: an open directory asks, through a file-control
// command, for the I/O signal whenever its entries are read, changed, created, removed or
// renamed. One group owns one mark per watched directory; each mark lists the requesters.
#include "base/types.h"

namespace kern {

struct descriptor_table;
struct open_file;

// The enable switch (0 refuses new requests).
extern s32 dir_notify_enabled;

// The file-control command: 0 or a negative error.
int dir_notify_fcntl(int fd, open_file* file, u32 argument);
// Removes a closing file's notification entry of its directory for this table.
void dir_notify_flush(open_file* file, descriptor_table* table);
// The event bits of a request's argument (0x08000000 always).
u32 dir_notify_mask_of(u32 argument);

}  // namespace kern
