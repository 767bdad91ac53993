// Run as an interpreter (of a script or a registered rule): exit code 42 when its arguments
// are what the caller passed in its environment word EXPECT (the arguments joined by '|') and
// the descriptor named by CLOSED=<digit>, if any, is closed.
#include "user/include/syscall.h"

namespace {

bool starts(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    const char* want = nullptr;
    for (char** e = envp; *e; e++) {
        if (starts(*e, "EXPECT=")) want = *e + 7;
        if (starts(*e, "CLOSED=")) {
            char c;
            if (syscall_call(user::sys_read, (*e)[7] - '0', long(&c), 1) != -9) return 3;
        }
    }
    if (!want) return 1;
    const char* w = want;
    for (int i = 0; i < argc; i++) {
        for (const char* a = argv[i]; *a; a++)
            if (*w++ != *a) return 10 + i;
        if (*w != (i + 1 < argc ? '|' : 0)) return 10 + i;
        if (*w) w++;
    }
    return *w ? 2 : 42;
}
