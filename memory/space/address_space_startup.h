#pragma once
// Start-up of user address spaces on the boot CPU: supported entry bits (no-execute), the
// zero page, the TLB flush vectors and the persistent high-memory window.
namespace kern {

void address_space_startup();

}  // namespace kern
