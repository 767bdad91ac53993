#pragma once
// Test support: a tunable's handler driven with text, as a write or read of its file would,
// on a kernel stack whose user limit admits the host's buffers.
#include <cstring>
#include <string>

#include "base/host/testing/kernel_stack.h"
#include "core/kernel/setting.h"

namespace kern {

inline int setting_write_text(tunable_entry* e, const char* text, size_t* consumed = nullptr, u64 position = 0) {
    int r = 0;
    run_on_kernel_stack([&] {
        size_t len = strlen(text);
        u64 pos = position;
        r = e->handler(e, 1, const_cast<char*>(text), &len, &pos);
        if (consumed) *consumed = len;
    }, {0xffffffffu, 0});
    return r;
}

inline std::string setting_read_text(tunable_entry* e) {
    char buf[64] = {};
    run_on_kernel_stack([&] {
        size_t len = sizeof buf - 1;
        u64 pos = 0;
        e->handler(e, 0, buf, &len, &pos);
    }, {0xffffffffu, 0});
    return buf;
}

}  // namespace kern
