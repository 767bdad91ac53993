// Core dumps onto the ext2 volume of the second IDE disk, mounted on /mnt: a child crashing in
// crash_here() leaves /mnt/one/core; a child of three threads leaves /mnt/three/core; a child
// crashing where /mnt/linked/core already has a second link, or where /mnt/foreign/core belongs
// to another user, leaves that file as it was. The
// cores are judged after QEMU exits (readelf, gdb). Exit code 42 when every check held, else the
// line of the first that failed. With the argument "pipe" (the kernel's template then pipes dumps
// to /bin/core_collect with the command name) a child named "crash me" crashes instead: by the
// time it is reaped the collector has read the whole dump, and it got the name as one argument.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long open_write = 1, open_create = 0x40;
constexpr int resource_core = 4;

long wait_status(long pid) {
    u32 status = 0;
    if (syscall_call(sys_wait4, pid, long(&status), 0, 0) != pid) return -1;
    return long(status);
}

volatile double fp_value = 1.5;

// The floating-point unit is in use, so the dump carries its registers too.
volatile uptr nowhere = 16;

[[gnu::noinline]] void crash_here() {
    fp_value = fp_value * 3.0;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

alignas(16) char stacks[2][16384];
volatile int started;

void sleeper(void*) {
    __atomic_fetch_add(&started, 1, __ATOMIC_SEQ_CST);
    for (;;) syscall_call(sys_pause);
}

long crash_in(const char* dir, int threads) {
    long pid = syscall_call(sys_fork);
    if (pid == 0) {
        if (syscall_call(sys_chdir, long(dir)) != 0) exit_process(3);
        for (int i = 0; i < threads - 1; i++)
            if (thread_spawn(clone_thread_flags, stacks[i] + sizeof stacks[i], sleeper, nullptr) < 0) exit_process(4);
        while (started < threads - 1) syscall_call(sys_sched_yield);
        crash_here();
        exit_process(5);
    }
    return wait_status(pid);
}

constexpr long prctl_set_name = 15;

int piped() {
    CHECK(syscall_call(sys_mount, long("/dev/hdb"), long("/mnt"), long("ext2"), 0, 0) == 0);
    u32 unlimited[2] = {0xffffffffu, 0xffffffffu};
    CHECK(syscall_call(sys_setrlimit, resource_core, long(unlimited)) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/piped"), 0755) == 0);
    long pid = syscall_call(sys_fork);
    if (pid == 0) {
        syscall_call(sys_prctl, prctl_set_name, long("crash me"));
        crash_here();
        exit_process(5);
    }
    CHECK(wait_status(pid) == 0x8b);
    long done = syscall_call(sys_open, long("/mnt/piped/done"), 0, 0);
    CHECK(done >= 0);
    syscall_call(sys_close, done);
    char args[32] = {};
    long fd = syscall_call(sys_open, long("/mnt/piped/args"), 0, 0);
    CHECK(fd >= 0 && syscall_call(sys_read, fd, long(args), sizeof args - 1) == 9);
    syscall_call(sys_close, fd);
    const char want[] = "crash me\n";
    for (int i = 0; i < 9; i++) CHECK(args[i] == want[i]);
    syscall_call(sys_sync);
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    return probe_exit_code();
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc > 1 && argv[1][0] == 'p') return piped();
    CHECK(syscall_call(sys_mount, long("/dev/hdb"), long("/mnt"), long("ext2"), 0, 0) == 0);
    u32 unlimited[2] = {0xffffffffu, 0xffffffffu};
    CHECK(syscall_call(sys_setrlimit, resource_core, long(unlimited)) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/one"), 0755) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/three"), 0755) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/linked"), 0755) == 0);
    long fd = syscall_call(sys_open, long("/mnt/linked/core"), open_write | open_create, 0600);
    CHECK(fd >= 0 && syscall_call(sys_write, fd, long("keep\n"), 5) == 5);
    syscall_call(sys_close, fd);
    CHECK(syscall_call(sys_link, long("/mnt/linked/core"), long("/mnt/linked/other")) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/foreign"), 0777) == 0);
    fd = syscall_call(sys_open, long("/mnt/foreign/core"), open_write | open_create, 0666);
    CHECK(fd >= 0 && syscall_call(sys_write, fd, long("keep\n"), 5) == 5);
    CHECK(syscall_call(sys_fchown, fd, 1000, 1000) == 0);
    syscall_call(sys_close, fd);
    // Killed by signal 11 with the dump bit: 0x80 | 11.
    CHECK(crash_in("/mnt/one", 1) == 0x8b);
    CHECK(crash_in("/mnt/three", 3) == 0x8b);
    CHECK(crash_in("/mnt/linked", 1) == 11);
    CHECK(crash_in("/mnt/foreign", 1) == 11);
    // Without a core limit nothing is written and the bit stays clear.
    u32 none[2] = {0, 0xffffffffu};
    CHECK(syscall_call(sys_setrlimit, resource_core, long(none)) == 0);
    CHECK(crash_in("/mnt", 1) == 11);
    syscall_call(sys_sync);
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    return probe_exit_code();
}
