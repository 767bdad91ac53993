#pragma once
// The public half of the module signing key the build made (its source is generated in the
// build folder; the private half stays there).
#include "base/types.h"

namespace kern {

extern const u8 build_key_modulus[];
extern const u32 build_key_modulus_length;
extern const u8 build_key_exponent[];
extern const u32 build_key_exponent_length;
extern const char build_key_description[];

}  // namespace kern
