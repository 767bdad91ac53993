// Module loading through the raw calls (128 load, 129 unload) on the Debian busybox root, with
// the modules the build signed in /lib/test-modules: an exporter, an importer of it, one with
// parameters and no exit routine (already loaded by the root's script), one whose init fails,
// and an unsigned one. The listing, the module directories and the taint follow; enforcement
// comes last (it cannot be switched off). Prints "module_probe: ok" or the failed line.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_load = 128, sys_unload = 129;
constexpr long nonblocking = 0x800;

char image[65536];
char text[4096];

long length(const char* s) {
    long n = 0;
    while (s[n]) n++;
    return n;
}

long read_file(const char* path, char* out, long room) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    long n = 0;
    for (long r; (r = syscall_call(sys_read, fd, long(out + n), room - 1 - n)) > 0;) n += r;
    syscall_call(sys_close, fd);
    out[n] = 0;
    return n;
}

long write_file(const char* path, const char* value) {
    long fd = syscall_call(sys_open, long(path), 1, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_write, fd, long(value), length(value));
    syscall_call(sys_close, fd);
    return n;
}

long load(const char* name, const char* args) {
    char path[96] = "/lib/test-modules/";
    long at = length(path);
    for (long i = 0; name[i]; i++) path[at++] = name[i];
    const char suffix[] = ".ko";
    for (long i = 0; suffix[i]; i++) path[at++] = suffix[i];
    path[at] = 0;
    long n = read_file(path, image, sizeof image);
    if (n <= 0) return -1000;
    return syscall_call(sys_load, long(image), n, long(args));
}

bool contains(const char* haystack, const char* needle) {
    for (const char* h = haystack; *h; h++) {
        const char* a = h;
        const char* b = needle;
        while (*b && *a == *b) a++, b++;
        if (!*b) return true;
    }
    return false;
}

// The listing's line of the module (with its newline), or an empty text.
const char* listing_line(const char* name, char* line) {
    read_file("/proc/modules", text, sizeof text);
    long n = length(name);
    line[0] = 0;
    for (const char* p = text; *p;) {
        const char* end = p;
        while (*end && *end != '\n') end++;
        bool match = true;
        for (long i = 0; i < n; i++) match = match && p[i] == name[i];
        if (match && p[n] == ' ') {
            long k = 0;
            for (const char* q = p; q < end; q++) line[k++] = *q;
            line[k] = 0;
            return line;
        }
        p = *end ? end + 1 : end;
    }
    return line;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

}  // namespace

int main(int, char**, char**) {
    char line[256], value[64];
    CHECK(load("exporter", "") == 0);
    CHECK(load("importer", "") == 0);
    CHECK(load("with_params", "count=5") == -17);  // the root's script loaded it
    CHECK(load("failing_init", "") == -19);
    // A failing init leaves nothing: no line, no directory, and the exporter unheld.
    CHECK(!listing_line("failing_init", line)[0]);
    CHECK(read_file("/sys/module/failing_init/initstate", value, sizeof value) < 0);
    CHECK(contains(listing_line("exporter", line), " 1 importer, Live "));
    CHECK(contains(listing_line("importer", line), " 0 - Live "));
    CHECK(read_file("/sys/module/exporter/refcnt", value, sizeof value) > 0 && same(value, "1\n"));
    CHECK(read_file("/sys/module/importer/initstate", value, sizeof value) > 0 && same(value, "live\n"));
    CHECK(read_file("/sys/module/exporter/holders/importer/initstate", value, sizeof value) > 0);
    CHECK(read_file("/sys/module/exporter/sections/.text", value, sizeof value) == 11 && !same(value, "0x00000000\n"));
    // Used, permanent, unknown, then the order that works.
    CHECK(syscall_call(sys_unload, long("exporter"), nonblocking) == -11);
    CHECK(syscall_call(sys_unload, long("with_params"), 0) == -16);
    CHECK(syscall_call(sys_unload, long("no_such_module"), 0) == -2);
    CHECK(syscall_call(sys_unload, long(0x10), 0) == -14);
    CHECK(syscall_call(sys_unload, long("importer"), nonblocking) == 0);
    CHECK(read_file("/sys/module/exporter/holders/importer/initstate", value, sizeof value) < 0);
    CHECK(syscall_call(sys_unload, long("exporter"), 0) == 0);
    CHECK(!listing_line("exporter", line)[0]);
    // Unsigned: loaded, tainted; refused once signatures are enforced.
    CHECK(load("plain-unsigned", "") == 0);
    CHECK(contains(listing_line("plain", line), " Live ") && contains(line, "(F)"));
    CHECK(read_file("/sys/module/plain/taint", value, sizeof value) > 0 && same(value, "F\n"));
    CHECK(syscall_call(sys_unload, long("plain"), 0) == 0);
    CHECK(write_file("/proc/sys/kernel/signature_enforce", "1\n") == 2);
    CHECK(load("plain-unsigned", "") == -126);
    CHECK(load("plain", "") == 0);
    CHECK(!contains(listing_line("plain", line), "(F)"));
    CHECK(syscall_call(sys_unload, long("plain"), 0) == 0);
    if (failed_line) {
        char out[40] = "module_probe: failed at line ";
        long at = length(out);
        char digits[8];
        int d = 0;
        for (int v = failed_line; v; v /= 10) digits[d++] = char('0' + v % 10);
        while (d) out[at++] = digits[--d];
        out[at++] = '\n';
        syscall_call(sys_write, 1, long(out), at);
    } else {
        syscall_call(sys_write, 1, long("module_probe: ok\n"), 17);
    }
    return probe_exit_code();
}
