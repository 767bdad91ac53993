#pragma once
#include "base/types.h"

namespace kern {

// Buckets of the id hash: 2^10.
constexpr u32 id_hash_shift_default = 10;

// Every identity table and cache, fresh (start-up; host tests on each new memory node).
// 0 or -12.
int identity_init(u32 id_hash_shift = id_hash_shift_default);
// The identity texts of the initial host-name namespace.
void host_identity_init();

}  // namespace kern
