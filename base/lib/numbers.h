#pragma once
// Small arithmetic helpers.
#include "base/types.h"

namespace kern {

// Full 64-by-64 division; *remainder (if given) gets the rest. Division by zero gives the
// largest quotient and the dividend as the remainder rather than trapping.
u64 div_u64_by_u64(u64 dividend, u64 divisor, u64* remainder = nullptr);

// Two BCD digits of a byte (as clocks keep them) to binary, and back.
constexpr unsigned bcd_to_binary(u8 v) { return (v & 15u) + (v >> 4) * 10u; }
constexpr u8 binary_to_bcd(unsigned v) { return u8(((v / 10) << 4) | (v % 10)); }

}  // namespace kern
