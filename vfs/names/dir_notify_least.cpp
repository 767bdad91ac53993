// Directory change notification without its layer: no file ever asked, so nothing to remove.
#include "vfs/names/dir_notify.h"

namespace kern {

void dir_notify_flush(open_file*, descriptor_table*) {}

}  // namespace kern
