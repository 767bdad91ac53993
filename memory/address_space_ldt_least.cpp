// Least form until address spaces carry their processor-layer fields: no space has an LDT part.
#include "x86/ldt.h"

namespace kern {

ldt_context* address_space_ldt(address_space_record*) { return nullptr; }

}  // namespace kern
