#pragma once
// File access advice: how a program will use a byte range of an open file. The advice sets the
// file's readahead window limit or random-access mode, reads the range ahead, or writes out and
// drops the range's clean cached pages.
#include "base/types.h"

namespace kern {

enum access_advice : int {
    advice_normal = 0,
    advice_random = 1,
    advice_sequential = 2,
    advice_will_need = 3,
    advice_dont_need = 4,
    advice_no_reuse = 5,
};

long access_advice_syscall(u32 fd, s64 offset, s64 length, int advice);
long access_advice_syscall_narrow(u32 fd, s64 offset, u32 length, int advice);
// The register forms: 64-bit values come as two words, low first.
long access_advice_call(u32 fd, u32 offset_low, u32 offset_high, u32 length_low, u32 length_high, int advice);
long access_advice_narrow_call(u32 fd, u32 offset_low, u32 offset_high, u32 length, int advice);

}  // namespace kern
