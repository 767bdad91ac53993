// Disk interrupts go on once the interrupt controllers are set up: this start-up routine links
// after theirs (start-up runs in link order), while the disks themselves were found earlier,
// polled, so that their tables could be read.
#include "base/image/ide_disk.h"
#include "base/init_calls.h"

namespace kern {
namespace {

int storage_interrupts_start() { return ide_interrupt_mode_start(); }
KERN_INIT_CALL(storage_interrupts_start);

}  // namespace
}  // namespace kern
