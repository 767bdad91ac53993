// The first user program: says what it does on its standard output (the console) and then
// reaps whatever ends, for ever.
#include "user/include/syscall.h"

namespace {

using namespace user;

void say(const char* text) {
    long n = 0;
    while (text[n]) n++;
    syscall_call(sys_write, 1, long(text), n);
}

}  // namespace

int main(int, char**, char**) {
    say("init: started as process 1\n");
    if (syscall_call(sys_getpid) != 1) say("init: not process 1\n");
    say("init: reaping orphans\n");
    for (;;) {
        u32 status = 0;
        long r = syscall_call(sys_wait4, -1, long(&status), 0, 0);
        if (r == -err_child) {
            s32 second[2] = {1, 0};
            syscall_call(sys_nanosleep, long(second), 0);
        }
    }
}
