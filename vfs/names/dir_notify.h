#pragma once
// Directory change notification by signal, as the close path reaches it. Until it exists no
// directory is watched this way (vfs/names/dir_notify_least.cpp).
#include "base/types.h"

namespace kern {

struct descriptor_table;
struct open_file;

// Removes a closing file's notification entry of its directory for this table.
void dir_notify_flush(open_file* file, descriptor_table* table);

}  // namespace kern
