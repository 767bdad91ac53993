#pragma once
// Listings that show kernel addresses (areas, callers, constructors) help an attacker aim at
// kernel memory: only a reader with the administration capability sees them; everyone else
// reads zeros in their place. The test is the reader's own, made where it opens or reads.
#include "core/identity/capability.h"

namespace kern {

inline bool listing_shows_addresses() { return capability_check(capability_sys_admin); }

}  // namespace kern
