#pragma once
// The system-request keys: one handler per key, run when the administrator writes the key to
// the trigger file (or sends it after a serial break).
#include "base/types.h"

namespace kern {

struct system_request_handler {
    void (*handler)(int key);
    const char* help;     // "help text" shown in the list of keys
    const char* action;   // logged when the key runs
};

// 0; -22 for a key outside the printable range, -16 when the key has a handler already.
int system_request_register(int key, const system_request_handler* h);
// 0; -2 when the key has another handler or none.
int system_request_unregister(int key, const system_request_handler* h);
// Runs the key's handler; an unknown key logs the keys there are.
void system_request_run(int key);

// The trigger file's write: its first byte is the key. Capability 21 only (-1 otherwise);
// -14 when the text cannot be read; the count.
long system_request_trigger_write(const char* user_buffer, u32 count);

}  // namespace kern
