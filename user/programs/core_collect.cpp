// The collector that piped core dumps go to: its standard input (the dump) is copied to
// /mnt/piped/core, its arguments are written to /mnt/piped/args one a line, and /mnt/piped/done
// is made last, once the whole dump was read. Exit code 0, or the step that failed.
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long open_write = 1, open_create = 0x40, open_truncate = 0x200;

bool write_all(long fd, const char* p, long n) {
    while (n > 0) {
        long w = syscall_call(sys_write, fd, long(p), n);
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

long length_of(const char* s) {
    long n = 0;
    while (s[n]) n++;
    return n;
}

long create(const char* path) { return syscall_call(sys_open, long(path), open_write | open_create | open_truncate, 0600); }

char buffer[4096];

}  // namespace

int main(int argc, char** argv, char**) {
    using namespace user;
    long core = create("/mnt/piped/core");
    if (core < 0) return 1;
    for (;;) {
        long n = syscall_call(sys_read, 0, long(buffer), sizeof buffer);
        if (n < 0) return 2;
        if (n == 0) break;
        if (!write_all(core, buffer, n)) return 3;
    }
    syscall_call(sys_close, core);
    long args = create("/mnt/piped/args");
    if (args < 0) return 4;
    for (int i = 1; i < argc; i++)
        if (!write_all(args, argv[i], length_of(argv[i])) || !write_all(args, "\n", 1)) return 5;
    syscall_call(sys_close, args);
    long done = create("/mnt/piped/done");
    if (done < 0) return 6;
    syscall_call(sys_close, done);
    return 0;
}
