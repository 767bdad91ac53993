// The least of the platform glue: a PC has no SoC windows, message bus or controller, so no
// address is in a window and both buses answer -19.
#include "platform_soc/platform_glue.h"

namespace kern {

pci_device_record* soc_pci_window_device_find(u64) { return nullptr; }
int soc_message_bus_read(u32, u32, u32*) { return -enodev; }
int soc_message_bus_write(u32, u32, u32) { return -enodev; }
int soc_controller_register_read(u32, u32*) { return -enodev; }
int soc_controller_register_write(u32, u32) { return -enodev; }

}  // namespace kern
