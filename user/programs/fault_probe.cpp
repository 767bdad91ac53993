// Touches an address no region holds: the fault ends the process by SIGSEGV (it installs no
// handler), so the exit call below is never reached.
#include "user/include/syscall.h"

namespace {
volatile user::uptr unmapped = 16;
}

int main(int, char**, char**) {
    *reinterpret_cast<volatile int*>(unmapped) = 1;
    return 7;
}
