// The machine-check log device from user space, with errors QEMU's monitor injects when the
// probe prints its marker:
//   mce_probe read   the settings and debug files first; then a corrected error on CPU 2:
//                    poll wakes, one whole-log read hands out one 88-byte record (bank 1,
//                    CPU 2, the status), the next read none, and the trigger program (this
//                    probe, started with no argument) leaves its file.
//   mce_probe spin   pinned to CPU 3, spins on a page of its own whose physical address the
//                    marker gives; an action-required error there ends it with SIGBUS.
//   mce_probe        the trigger: creates /tmp/mce_trigger_ran.
// Exits 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_lseek = 19;
constexpr long new_mount_ns = 0x20000;
constexpr long open_read_write = 2, open_create = 0x40;

struct record {
    unsigned long long status, misc, address, global_status, ip, tsc, wall_seconds;
    unsigned char vendor, zero[3];
    unsigned cpuid_eax;
    unsigned char code_segment, bank, cpu, finished;
    unsigned cpu_full, package_id, apic_id;
    unsigned long long global_capability;
};
static_assert(sizeof(record) == 88);

struct poll_record {
    int fd;
    short events;
    short revents;
};

long text_length(const char* s) {
    long n = 0;
    while (s[n]) n++;
    return n;
}
void say(const char* s) { syscall_call(sys_write, 1, long(s), text_length(s)); }

void sleep_ms(long ms) {
    long t[2] = {ms / 1000, (ms % 1000) * 1000000};
    syscall_call(sys_nanosleep, long(t), 0);
}

bool name_equal(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

record log_buffer[32];

long read_text(const char* path, char* out, long room) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_read, fd, long(out), room - 1);
    syscall_call(sys_close, fd);
    out[n > 0 ? n : 0] = 0;
    return n;
}
long write_text(const char* path, const char* text) {
    long fd = syscall_call(sys_open, long(path), 1, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_write, fd, long(text), text_length(text));
    syscall_call(sys_close, fd);
    return n;
}
long count_lines(const char* text) {
    long n = 0;
    for (; *text; text++) n += *text == '\n';
    return n;
}

// The settings files of a CPU's directory and the debug files, as the kernel case left them
// (a 1 s check interval, the probe as trigger).
void files_case() {
    static char text[4096];
    syscall_call(sys_mkdir, long("/tmp/sys"), 0755);
    syscall_call(sys_mkdir, long("/tmp/debug"), 0755);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/sys"), long("sysfs"), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/debug"), long("debugfs"), 0, 0) == 0);
    const char* dir = "/tmp/sys/devices/system/machine_check/cpu2/";
    struct { const char* file; const char* text; } shown[] = {
        {"check_interval", "1\n"}, {"tolerance", "1\n"}, {"bank1", "ffffffffffffffff\n"},
        {"bank9", "ffffffffffffffff\n"}, {"ignore_corrected", "0\n"}, {"corrected_irq_off", "0\n"},
        {"trigger", "/bin/mce_probe\n"},
    };
    char path[128];
    for (auto& c : shown) {
        long n = text_length(dir);
        for (long i = 0; i < n; i++) path[i] = dir[i];
        for (long i = 0; (path[n + i] = c.file[i]); i++) {}
        CHECK(read_text(path, text, sizeof text) > 0 && name_equal(text, c.text));
    }
    CHECK(read_text("/tmp/sys/devices/system/machine_check/cpu2/bank10", text, sizeof text) == -2);
    CHECK(write_text("/tmp/sys/devices/system/machine_check/cpu0/tolerance", "one") == -22);
    CHECK(write_text("/tmp/sys/devices/system/machine_check/cpu0/trigger", "relative") == -22);
    CHECK(write_text("/tmp/sys/devices/system/machine_check/cpu0/tolerance", "2\n") == 2);
    CHECK(read_text("/tmp/sys/devices/system/machine_check/cpu3/tolerance", text, sizeof text) > 0 &&
          name_equal(text, "2\n"));
    CHECK(write_text("/tmp/sys/devices/system/machine_check/cpu0/tolerance", "1") == 1);
    CHECK(read_text("/tmp/debug/machine_check/fake_panic", text, sizeof text) > 0 && name_equal(text, "0\n"));
    CHECK(read_text("/tmp/debug/machine_check/severity_coverage", text, sizeof text) > 0 &&
          count_lines(text) == 19);
    CHECK(write_text("/tmp/debug/machine_check/severity_coverage", "0") == 1);
    CHECK(syscall_call(sys_umount, long("/tmp/debug")) == 0);
    CHECK(syscall_call(sys_umount, long("/tmp/sys")) == 0);
}

int read_case() {
    long fd = syscall_call(sys_open, long("/dev/machine_check"), 0, 0);
    CHECK(fd >= 0);
    if (fd < 0) return probe_exit_code();
    unsigned length = 0;
    CHECK(syscall_call(sys_ioctl, fd, 0x80044d01, long(&length)) == 0 && length == 88);
    CHECK(syscall_call(sys_ioctl, fd, 0x80044d02, long(&length)) == 0 && length == 32);
    CHECK(syscall_call(sys_ioctl, fd, 0x4d09, long(&length)) == -25);
    CHECK(syscall_call(sys_read, fd, long(log_buffer), 2815) == -22);
    // The root is read-only: the trigger leaves its file in a memory file system, mounted
    // where it (started in the same name space) looks.
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    files_case();
    // Whatever start-up left (nothing on a clean boot) is read away first.
    syscall_call(sys_read, fd, long(log_buffer), sizeof log_buffer);
    say("mce test: inject corrected error now\n");
    poll_record p = {int(fd), 1, 0};
    CHECK(syscall_call(sys_poll, long(&p), 1, 60000) == 1 && (p.revents & 1));
    long n = syscall_call(sys_read, fd, long(log_buffer), sizeof log_buffer);
    CHECK(n == 88);
    const record& r = log_buffer[0];
    CHECK(r.bank == 1 && r.cpu == 2 && r.cpu_full == 2);
    CHECK(r.status == 0x9000000000000001ull);
    CHECK(r.finished == 1 && r.tsc != 0);
    CHECK(syscall_call(sys_read, fd, long(log_buffer), sizeof log_buffer) == 0);
    syscall_call(sys_close, fd);
    // The trigger runs on its own, without the poller waiting for it.
    bool ran = false;
    for (int i = 0; i < 300 && !ran; i++) {
        long t = syscall_call(sys_open, long("/tmp/mce_trigger_ran"), 0, 0);
        if (t >= 0) {
            syscall_call(sys_close, t);
            ran = true;
        } else {
            sleep_ms(100);
        }
    }
    CHECK(ran);
    CHECK(syscall_call(sys_umount, long("/tmp")) == 0);
    return probe_exit_code();
}

// Text of a number in hexadecimal.
void hex(unsigned long long v, char* out) {
    char digits[17];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < n; i++) out[2 + i] = digits[n - 1 - i];
    out[2 + n] = 0;
}

alignas(4096) volatile unsigned char own_page[4096];

bool frame_of(const volatile void* address, unsigned* frame) {
    long fd = syscall_call(sys_open, long("/tmp/proc/self/pagemap"), 0, 0);
    if (fd < 0) return false;
    unsigned index = unsigned(reinterpret_cast<unsigned long>(address) >> 12);
    unsigned w[2] = {0, 0};
    bool ok = syscall_call(sys_lseek, fd, long(index * 8), 0) == long(index * 8) &&
              syscall_call(sys_read, fd, long(w), 8) == 8 && (w[1] >> 31);
    syscall_call(sys_close, fd);
    *frame = w[0];
    return ok;
}

int spin_case() {
    unsigned long cpu3 = 1u << 3;
    if (syscall_call(sys_sched_setaffinity, 0, sizeof cpu3, long(&cpu3)) != 0) return 10;
    if (syscall_call(sys_unshare, new_mount_ns) != 0) return 11;
    if (syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) != 0) return 12;
    syscall_call(sys_mkdir, long("/tmp/proc"), 0755);
    if (syscall_call(sys_mount, long("proc"), long("/tmp/proc"), long("proc"), 0, 0) != 0) return 13;
    own_page[0] = 1;
    unsigned frame = 0;
    if (!frame_of(own_page, &frame)) return 14;
    // One write: the runner reads the address off the marker's line.
    char line[64] = "mce test: inject action required at ";
    long n = text_length(line);
    hex((unsigned long long)frame << 12, line + n);
    n = text_length(line);
    line[n] = '\n';
    line[n + 1] = 0;
    say(line);
    // Only user code runs here until the error arrives; the page is read over and over.
    for (unsigned long long i = 0;; i++) {
        (void)own_page[i & 4095];
        if (i == 500000000ull) return 15;  // no error came
    }
}

int trigger_case() {
    long fd = syscall_call(sys_open, long("/tmp/mce_trigger_ran"), open_read_write | open_create, 0644);
    if (fd < 0) return 1;
    syscall_call(sys_close, fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return trigger_case();
    if (name_equal(argv[1], "read")) return read_case();
    if (name_equal(argv[1], "spin")) return spin_case();
    return 2;
}
