// Dispatch of the system controller's messages to the installed backend.
#include "platform_soc/soc_controller.h"

namespace kern {

namespace {
// Only the pointer is kept, so the installed structure must stay valid until another, or null,
// replaces it.
const soc_controller_ops* controller;
}

void soc_controller_install(const soc_controller_ops* ops) { controller = ops; }

int soc_controller_command(u32 command, u32 sub_command, const u32* in, u32 in_words, u32* out, u32 out_words) {
    if (!controller || !controller->command) return -enodev;
    // A null buffer is fine with a word count of 0, which soc_controller_simple_command relies on.
    // The backend test comes first, so bad arguments without a backend give -enodev.
    if ((in_words && !in) || (out_words && !out)) return -einval;
    return controller->command(command, sub_command, in, in_words, out, out_words);
}
int soc_controller_simple_command(u32 command, u32 sub_command) {
    return soc_controller_command(command, sub_command, nullptr, 0, nullptr, 0);
}
int soc_controller_register_read(u32 address, u8* value) {
    if (!controller || !controller->register_read) return -enodev;
    return value ? controller->register_read(address, value) : -einval;
}
int soc_controller_register_write(u32 address, u8 value) {
    if (!controller || !controller->register_write) return -enodev;
    return controller->register_write(address, value);
}
// Backend functions are optional one by one: a missing busy gives -enodev even when the other
// operations are present.
int soc_controller_busy() { return controller && controller->busy ? controller->busy() : -enodev; }
int soc_controller_restart_prepare() {
    return controller && controller->restart_prepare ? controller->restart_prepare() : -enodev;
}

}  // namespace kern
