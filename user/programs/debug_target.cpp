// A small program for debugger checks: a global counter a watchpoint can follow and a
// function a breakpoint can stop in, built with debug information like every program here.
#include "user/include/syscall.h"

using namespace user;

volatile int ticks;

__attribute__((noinline)) void step_once(int by) { ticks = ticks + by; }

int main(int, char**, char**) {
    for (int i = 1; i <= 3; i++) step_once(i);
    char line[] = "ticks 6\n";
    if (ticks != 6) line[6] = '?';
    syscall_call(sys_write, 1, long(line), sizeof line - 1);
    return ticks == 6 ? 0 : 1;
}
