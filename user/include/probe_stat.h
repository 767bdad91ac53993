#pragma once
// The fields of the 96-byte status record (the stat64 call) that probes compare.
#include "user/include/syscall.h"

namespace user {

struct probe_status {
    unsigned mode, owner, group, device, number;
};

// Mode at byte 16, owner 24, group 28, device 32, number 88; false when the call fails.
inline bool stat_of(const char* path, probe_status* s) {
    constexpr long sys_stat64 = 195;
    unsigned char b[96] = {};
    if (syscall_call(sys_stat64, long(path), long(b)) != 0) return false;
    auto word = [&](int at) { return unsigned(b[at]) | unsigned(b[at + 1]) << 8 | unsigned(b[at + 2]) << 16 | unsigned(b[at + 3]) << 24; };
    *s = {word(16), word(24), word(28), word(32), word(88)};
    return true;
}

}  // namespace user
