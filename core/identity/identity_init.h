#pragma once
#include "base/types.h"

namespace kern {

struct task_record;

// Buckets of the id hash: 2^10.
constexpr u32 id_hash_shift_default = 10;

// Every identity table and cache, fresh (start-up; host tests on each new memory node).
// 0 or -12.
int identity_init(u32 id_hash_shift = id_hash_shift_default);
// Gives a kernel task of the boot the boot identity: root credentials, the initial namespace
// set and id 0, until process creation gives it its own. Usable before start-up's routines.
void task_boot_identity_set(task_record* t);
// The identity texts of the initial host-name namespace.
void host_identity_init();

}  // namespace kern
