#pragma once
// The SoC system controller's message interface: a command and a sub-command, data words in
// and out, a 0-or-negative result; its byte registers; its busy check and restart preparation.
// A PC has no such controller: with no backend installed everything answers -19.
#include "base/types.h"

namespace kern {

struct soc_controller_ops {
    int (*command)(u32 command, u32 sub_command, const u32* in, u32 in_words, u32* out, u32 out_words);
    int (*register_read)(u32 address, u8* value);
    int (*register_write)(u32 address, u8 value);
    int (*busy)();  // 1 busy, 0 idle, or an error
    int (*restart_prepare)();
};
void soc_controller_install(const soc_controller_ops* ops);  // null: none

int soc_controller_command(u32 command, u32 sub_command, const u32* in, u32 in_words, u32* out, u32 out_words);
int soc_controller_simple_command(u32 command, u32 sub_command);
int soc_controller_register_read(u32 address, u8* value);
int soc_controller_register_write(u32 address, u8 value);
int soc_controller_busy();
int soc_controller_restart_prepare();

}  // namespace kern
