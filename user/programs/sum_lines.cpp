// The consumer of init's pipeline: reads numbers, one per line, from its standard input until
// the end and prints their sum; exits 0 when it is the sum of 1 to 1000.
#include "user/include/syscall.h"

using namespace user;

int main(int, char**, char**) {
    char buf[512];
    long sum = 0, value = 0;
    for (;;) {
        long n = syscall_call(sys_read, 0, long(buf), sizeof(buf));
        if (n < 0) return 2;
        if (n == 0) break;
        for (long i = 0; i < n; i++) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                value = value * 10 + (buf[i] - '0');
            } else {
                sum += value;
                value = 0;
            }
        }
    }
    sum += value;
    char text[32] = "sum_lines: sum ";
    int at = 15;
    char digits[12];
    int d = 0;
    for (long v = sum; v || !d; v /= 10) digits[d++] = char('0' + v % 10);
    while (d) text[at++] = digits[--d];
    text[at++] = '\n';
    syscall_call(sys_write, 1, long(text), at);
    return sum == 500500 ? 0 : 1;
}
