// Installed set-user-id root: run by an unprivileged user it gets effective id 0, keeps its
// real id, and may not be dumped. Exit code 42 when all three hold.
#include "user/include/syscall.h"

int main(int, char**, char**) {
    using namespace user;
    if (syscall_call(sys_geteuid_narrow) != 0) return 1;
    if (syscall_call(sys_getuid_narrow) == 0) return 2;
    if (syscall_call(sys_prctl, 3) != 0) return 3;  // the dumpable mode
    return 42;
}
