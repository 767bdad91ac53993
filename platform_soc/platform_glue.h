#pragma once
// What the platform glue gives the rest of the SoC code: the PCI device whose memory window
// holds an address, the message bus, and the controller's register messages. On a PC there
// are no windows and neither bus answers (-19).
#include "base/types.h"

namespace kern {

struct pci_device_record;

pci_device_record* soc_pci_window_device_find(u64 address);
int soc_message_bus_read(u32 port, u32 reg, u32* value);
int soc_message_bus_write(u32 port, u32 reg, u32 value);
int soc_controller_register_read(u32 address, u32* value);
int soc_controller_register_write(u32 address, u32 value);

}  // namespace kern
