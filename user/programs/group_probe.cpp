// The group file system from user space, in a mount name space of its own, with the "probe"
// subsystem an in-kernel case registered: one hierarchy mounted twice by its subsystem, a
// second hierarchy with the same subsystem refused as busy, groups made and removed as
// directories, flag and release-agent files written and read back, a remount refused while
// the hierarchy has child groups and allowed once they are gone, and an unprivileged mount
// refused. Exits 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310;
constexpr long new_mount_ns = 0x20000;
constexpr long remount = 0x20;
constexpr long write_only = 1;

long mount(const char* target, const char* options, long flags = 0) {
    return syscall_call(sys_mount, long("groups"), long(target), long("groups"), flags, long(options));
}

long put(const char* path, const char* text) {
    long fd = syscall_call(sys_open, long(path), write_only, 0);
    if (fd < 0) return fd;
    long n = 0;
    while (text[n]) n++;
    long r = syscall_call(sys_write, fd, long(text), n);
    syscall_call(sys_close, fd);
    return r;
}

bool shows(const char* path, const char* want) {
    char got[64];
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return false;
    long n = syscall_call(sys_read, fd, long(got), sizeof got - 1);
    syscall_call(sys_close, fd);
    if (n < 0) return false;
    got[n] = 0;
    const char* a = got;
    const char* b = want;
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

bool exists(const char* path) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd >= 0) syscall_call(sys_close, fd);
    return fd >= 0;
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    static const char* const dirs[] = {"/tmp/one", "/tmp/two", "/tmp/three"};
    for (const char* d : dirs) CHECK(syscall_call(sys_mkdir, long(d), 0755) == 0);

    // One hierarchy, mounted again by its subsystem; a second one with it is busy.
    CHECK(mount("/tmp/one", "probe,tree=first") == 0);
    CHECK(mount("/tmp/two", "probe") == 0);
    CHECK(mount("/tmp/three", "probe,tree=second") == -16);
    CHECK(exists("/tmp/one/probe.count"));

    // Groups are directories; both mounts show them.
    CHECK(syscall_call(sys_mkdir, long("/tmp/one/a"), 0755) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/two/a/b"), 0755) == 0);
    CHECK(exists("/tmp/one/a/b/notify_on_empty"));
    CHECK(!exists("/tmp/one/a/release_agent"));
    CHECK(syscall_call(sys_mkdir, long("/tmp/one/a"), 0755) == -17);
    static char long_name[9 + 256 + 1] = "/tmp/one/";
    for (int i = 0; i < 256; i++) long_name[9 + i] = 'n';
    CHECK(syscall_call(sys_mkdir, long(long_name), 0755) == -36);

    CHECK(put("/tmp/one/a/notify_on_empty", "1\n") == 2);
    CHECK(shows("/tmp/one/a/notify_on_empty", "1\n"));
    CHECK(shows("/tmp/one/a/b/notify_on_empty", "0\n"));
    CHECK(put("/tmp/one/a/notify_on_empty", "2x") == -22);
    CHECK(put("/tmp/one/release_agent", "/bin/agent\n") == 11);
    CHECK(shows("/tmp/one/release_agent", "/bin/agent\n"));

    // The probe moves itself in (id 0 is the caller): listed there, the group cannot go.
    CHECK(put("/tmp/one/a/b/threads", "0\n") == 2);
    long self = syscall_call(sys_getpid);
    char want[16];
    int n = 0;
    for (long v = self; v; v /= 10) n++;
    for (long v = self, i = n; v; v /= 10) want[--i] = char('0' + v % 10);
    want[n] = '\n';
    want[n + 1] = 0;
    CHECK(shows("/tmp/one/a/b/threads", want));
    CHECK(shows("/tmp/one/a/b/processes", want));
    CHECK(syscall_call(sys_rmdir, long("/tmp/one/a/b")) == -16);
    CHECK(put("/tmp/one/threads", "0") == 1);
    CHECK(shows("/tmp/one/a/b/threads", ""));

    // Busy while a child exists: removal and a remount.
    CHECK(syscall_call(sys_rmdir, long("/tmp/one/a")) == -16);
    CHECK(mount("/tmp/one", "probe", remount) == -16);
    CHECK(syscall_call(sys_rmdir, long("/tmp/one/a/b")) == 0);
    CHECK(syscall_call(sys_rmdir, long("/tmp/one/a")) == 0);
    CHECK(!exists("/tmp/two/a"));
    CHECK(mount("/tmp/one", "probe", remount) == 0);

    // Mounting is the administrator's.
    long child = syscall_call(sys_fork);
    if (child == 0) {
        syscall_call(sys_setuid, 1000);
        exit_process(mount("/tmp/three", "tree=mine") == -1 ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);

    CHECK(syscall_call(sys_umount, long("/tmp/two")) == 0);
    CHECK(syscall_call(sys_umount, long("/tmp/one")) == 0);
    exit_process(probe_exit_code());
}
