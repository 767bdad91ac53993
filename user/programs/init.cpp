// The first user program: says each step on its standard output (the console), runs a
// two-program pipeline (a producer of 1..1000 into a consumer that prints their sum), waits
// for both, prints their statuses and stays idle in poll, reaping whatever ends.
#include "user/include/syscall.h"

namespace {

using namespace user;

long length(const char* text) {
    long n = 0;
    while (text[n]) n++;
    return n;
}

void say(const char* text) { syscall_call(sys_write, 1, long(text), length(text)); }

void say_number(const char* before, long value, const char* after) {
    char digits[12];
    int d = 0;
    bool negative = value < 0;
    unsigned long v = negative ? 0ul - u32(value) : u32(value);
    do digits[d++] = char('0' + v % 10); while (v /= 10);
    char text[80];
    int at = 0;
    for (const char* p = before; *p && at < 60; p++) text[at++] = *p;
    if (negative) text[at++] = '-';
    while (d) text[at++] = digits[--d];
    for (const char* p = after; *p && at < 78; p++) text[at++] = *p;
    syscall_call(sys_write, 1, long(text), at);
}

// A child that puts `end` on descriptor `onto`, closes both pipe ends and runs `path`.
long start(const char* path, const int* ends, int end, int onto) {
    long pid = syscall_call(sys_fork);
    if (pid != 0) return pid;
    if (syscall_call(sys_dup2, ends[end], onto) < 0) exit_process(126);
    syscall_call(sys_close, ends[0]);
    syscall_call(sys_close, ends[1]);
    const char* argv[] = {path, nullptr};
    const char* envp[] = {nullptr};
    syscall_call(sys_execve, long(path), long(argv), long(envp));
    say("init: cannot run the program\n");
    exit_process(127);
}

void report(const char* what, long pid) {
    u32 status = 0;
    long r = syscall_call(sys_wait4, pid, long(&status), 0, 0);
    if (r != pid) {
        say_number("init: waiting failed: ", r, "\n");
        return;
    }
    // One write for the whole line: the other end of the pipeline may be writing to the
    // console from another CPU at the same time.
    bool exited = (status & 0x7f) == 0;
    char line[60];
    int at = 0;
    for (const char* p = what; *p && at < 30; p++) line[at++] = *p;
    for (const char* p = exited ? " exited with status " : " ended by signal "; *p; p++) line[at++] = *p;
    line[at] = 0;
    say_number(line, exited ? long((status >> 8) & 0xff) : long(status & 0x7f), "\n");
}

}  // namespace

int main(int, char**, char**) {
    say("init: started as process 1\n");
    if (syscall_call(sys_getpid) != 1) say("init: not process 1\n");
    say("init: making a pipe\n");
    int ends[2] = {-1, -1};
    long r = syscall_call(sys_pipe, long(ends));
    if (r < 0) {
        say_number("init: pipe failed: ", r, "\n");
    } else {
        say("init: starting the producer /bin/count_up\n");
        long producer = start("/bin/count_up", ends, 1, 1);
        say("init: starting the consumer /bin/sum_lines\n");
        long consumer = start("/bin/sum_lines", ends, 0, 0);
        syscall_call(sys_close, ends[0]);
        syscall_call(sys_close, ends[1]);
        say("init: waiting for the pipeline\n");
        if (producer > 0) report("init: producer", producer);
        if (consumer > 0) report("init: consumer", consumer);
    }
    say("init: idle\n");
    for (;;) {
        // No descriptors and no time-out: only a signal ends the wait.
        syscall_call(sys_poll, 0, 0, -1);
        u32 status;
        while (syscall_call(sys_wait4, -1, long(&status), 1, 0) > 0) {
        }
    }
}
