// Start-up's console: the early serial console on COM1 (polled, 115200 8N1), registered as a
// boot console so the kernel log reaches it until the real consoles take over.
#include "base/image/startup.h"
#include "core/log/console.h"
#include "x86/cpu/early_console.h"

namespace kern {

constexpr u16 com1 = 0x3f8;

void early_serial_init() {
    early_serial_setup(com1);
    console_driver_add(&early_serial_console);
}

void early_serial_write(const char* text, size_t len) {
    early_serial_output(&early_serial_console, text, u32(len));
}

}  // namespace kern
