// The sleep seam of the descriptor reads and writes.
#include "vfs/events/event_wait.h"

namespace kern {

void (*event_sleep_hook)(wait_head_record* queue);

}  // namespace kern
