// The producer of init's pipeline: writes the numbers 1 to 1000 to its standard output, one
// per line.
#include "user/include/syscall.h"

using namespace user;

int main(int, char**, char**) {
    static char text[8 * 1000];
    long n = 0;
    for (int i = 1; i <= 1000; i++) {
        char digits[8];
        int d = 0;
        for (int v = i; v; v /= 10) digits[d++] = char('0' + v % 10);
        while (d) text[n++] = digits[--d];
        text[n++] = '\n';
    }
    for (long at = 0; at < n;) {
        long w = syscall_call(sys_write, 1, long(text + at), n - at);
        if (w <= 0) return 1;
        at += w;
    }
    return 0;
}
