// Chipsets whose reset line needs help before the keyboard controller's pulse takes effect:
// the restart runs each fixup whose bridge is present.
#include "base/delay.h"
#include "base/hw.h"
#include "base/pci/pci.h"
#include "base/preempt.h"
#include "x86/cpu/machine_reset.h"

namespace kern {
namespace {

// A bridge that holds the reset back until its configuration byte 0x44 allows it.
void config_fixup(pci_device_record* dev) {
    pci_config_write8(dev->bus, dev->devfn, 0x44, 1);
    delay_us(50);
}

// A companion chip whose reset is a model-specific register.
void msr_fixup(pci_device_record*) {
    msr_write(0x51400017, 1);
    delay_us(50);
}

// A system-on-chip whose watchdog must be armed for the reset to reach the core.
void watchdog_fixup(pci_device_record*) {
    port_out32(0xcf8, 0x80003840);
    u32 v = port_in32(0xcfc) | 0x1600;
    port_out32(0xcfc, v);
    port_out8(0x92, 1);
}

// A bridge that takes the reset request only after hearing it several times.
void repeated_cf9_fixup(pci_device_record*) {
    for (int i = 0; i < 10; i++) {
        port_out8(0xcf9, 2);
        delay_us(50);
    }
}

struct restart_fixup {
    u32 vendor, device;
    void (*run)(pci_device_record* dev);
};

constexpr restart_fixup restart_fixup_table[5] = {
    {0x1078, 0x0100, config_fixup},
    {0x1022, 0x2090, msr_fixup},
    {0x100b, 0x0510, msr_fixup},
    {0x17f3, 0x6030, watchdog_fixup},
    {0x8086, 0x0f1c, repeated_cf9_fixup},
};

}  // namespace

void restart_fixups_run() {
    // The device list may be in the middle of a change the interrupted code was making.
    if (in_interrupt()) return;
    for (const restart_fixup& f : restart_fixup_table)
        if (pci_device_record* dev = pci_device_iterate(f.vendor, f.device, nullptr)) f.run(dev);
}

}  // namespace kern
