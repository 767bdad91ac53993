// The kernel-object, pseudo-terminal node and tunables files from user space, in a mount
// name space of its own: the nodes an in-kernel case made carry the mount's mode, group and
// device numbers; the CPU list reads back; a poller of the host-name file wakes when a child
// changes the name through the call; the binary tunables call reads the system name and sets
// the host name; the debug files show the setup-data blocks the boot shim passed. Exits 42
// when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/probe_stat.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_stat64 = 195, sys_set_host_name = 74, sys_binary_setting = 149, sys_lseek = 19;
constexpr long new_mount_ns = 0x20000;

struct poll_record {
    int fd;
    short events;
    short revents;
};

struct binary_args {
    int* name;
    int name_length;
    void* old_value;
    unsigned* old_length;
    const void* new_value;
    unsigned new_length;
    unsigned reserved[4];
};

struct identity {
    char field[6][65];
};

// Whether word appears in text as a whole item (after a space or the start).
bool has_item(const char* text, const char* word) {
    for (const char* t = text; *t; t++) {
        if (t != text && t[-1] != ' ') continue;
        const char* a = t;
        const char* b = word;
        while (*b && *a == *b) a++, b++;
        if (!*b && (*a == ' ' || *a == '\n' || !*a)) return true;
    }
    return false;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

long read_text(const char* path, char* out, long room) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_read, fd, long(out), room - 1);
    syscall_call(sys_close, fd);
    out[n > 0 ? n : 0] = 0;
    return n;
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    static const char* const dirs[] = {"/tmp/proc", "/tmp/sys", "/tmp/pts", "/tmp/dbg"};
    for (const char* d : dirs) CHECK(syscall_call(sys_mkdir, long(d), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("proc"), long("/tmp/proc"), long("proc"), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, long("sysfs"), long("/tmp/sys"), long("sysfs"), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, long("devpts"), long("/tmp/pts"), long("devpts"), 0, long("gid=5,mode=620")) == 0);
    if (failed_line) return probe_exit_code();

    // The in-kernel case's nodes of terminals 0 and 1 (secondary driver 136, minors 0 and 1).
    probe_status s{};
    CHECK(stat_of("/tmp/pts", &s) && s.mode == 040755 && s.number == 1);
    CHECK(stat_of("/tmp/pts/0", &s) && s.mode == 020620 && s.group == 5 && s.owner == 0 &&
          s.device == (136u << 8) && s.number == 3);
    CHECK(stat_of("/tmp/pts/1", &s) && s.mode == 020620 && s.device == ((136u << 8) | 1) && s.number == 4);
    unsigned char none[96];
    CHECK(syscall_call(sys_stat64, long("/tmp/pts/2"), long(none)) == -2);
    // A bad option is refused.
    CHECK(syscall_call(sys_mount, long("devpts"), long("/tmp/pts"), long("devpts"), 0, long("mode=620,bogus")) == -22);

    char text[256];
    CHECK(read_text("/tmp/sys/devices/system/cpu/online", text, sizeof text) > 0 && same(text, "0-3\n"));
    // The root disk's directory.
    CHECK(read_text("/tmp/sys/block/ram0/dev", text, sizeof text) > 0 && same(text, "1:0\n"));
    CHECK(read_text("/tmp/sys/block/ram0/range", text, sizeof text) > 0 && same(text, "1\n"));
    CHECK(stat_of("/tmp/sys/block/ram0/holders", &s) && (s.mode & 0170000) == 040000);

    // The debug file system: the administrator's root, the feature switches, the statistics
    // of the default device and of the root disk's.
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/dbg"), long("debugfs"), 0, 0) == 0);
    CHECK(stat_of("/tmp/dbg", &s) && s.mode == 040700);
    CHECK(read_text("/tmp/dbg/sched_features", text, sizeof text) > 0);
    bool was_on = has_item(text, "spare-10");
    CHECK(was_on || has_item(text, "no-spare-10"));
    long features = syscall_call(sys_open, long("/tmp/dbg/sched_features"), 1, 0);
    CHECK(features >= 0 && syscall_call(sys_write, features, long("spare-10\n"), 9) == 9);
    CHECK(syscall_call(sys_write, features, long("no-such"), 7) == -22);
    CHECK(read_text("/tmp/dbg/sched_features", text, sizeof text) > 0 && has_item(text, "spare-10"));
    if (!was_on) CHECK(syscall_call(sys_write, features, long("no-spare-10"), 11) == 11);
    syscall_call(sys_close, features);
    static char stats[2048];  // the device's counters and limits come before its inode lists
    CHECK(read_text("/tmp/dbg/backing_devices/default/stats", stats, sizeof stats) > 0 && has_item(stats, "inodes:"));
    CHECK(read_text("/tmp/dbg/backing_devices/1:0/stats", text, sizeof text) > 0);
    // The setup-data list the boot shim passed ("shim.setup_data"): two blocks of types
    // 0x5e7d0001 and 0x5e7d0002, 300 and 5 bytes, byte i of block k being k * 0x40 + i * 7 + 1.
    // Read back in 64-byte pieces until the end gives 0; a position past the end reads 0 too.
    static const long lengths[2] = {300, 5};
    for (int k = 0; k < 2; k++) {
        char type_path[] = "/tmp/dbg/setup_data/0/type", data_path[] = "/tmp/dbg/setup_data/0/data";
        type_path[20] = data_path[20] = char('0' + k);
        char type[] = "0x5e7d0001\n";
        type[9] = char('1' + k);
        CHECK(read_text(type_path, text, sizeof text) == 11 && same(text, type));
        CHECK(stat_of(data_path, &s) && s.mode == 0100400);
        unsigned char status[96] = {};  // the size is the 64-bit word at byte 44
        CHECK(syscall_call(sys_stat64, long(data_path), long(status)) == 0 && status[44] == (lengths[k] & 0xff) &&
              status[45] == (lengths[k] >> 8) && status[46] == 0 && status[47] == 0);
        long data = syscall_call(sys_open, long(data_path), 0, 0);
        CHECK(data >= 0);
        long total = 0, n;
        bool bytes_match = true;
        while ((n = syscall_call(sys_read, data, long(text), 64)) > 0) {
            for (long i = 0; i < n; i++)
                bytes_match = bytes_match && (unsigned char)text[i] == (unsigned char)(k * 0x40 + (total + i) * 7 + 1);
            total += n;
        }
        CHECK(n == 0 && total == lengths[k] && bytes_match);
        CHECK(syscall_call(sys_lseek, data, 1000, 0) == 1000 && syscall_call(sys_read, data, long(text), 64) == 0);
        syscall_call(sys_close, data);
    }
    CHECK(syscall_call(sys_stat64, long("/tmp/dbg/setup_data/2"), long(none)) == -2);

    // A poller of the host-name file wakes when a child changes the name through the call.
    long fd = syscall_call(sys_open, long("/tmp/proc/sys/kernel/hostname"), 0, 0);
    CHECK(fd >= 0);
    poll_record p = {int(fd), 0xa, 0};
    CHECK(syscall_call(sys_poll, long(&p), 1, 0) == 0);
    long child = syscall_call(sys_fork);
    if (child == 0) {
        struct { long s, ns; } pause = {0, 100000000};
        syscall_call(sys_nanosleep, long(&pause), 0);
        exit_process(syscall_call(sys_set_host_name, long("woken"), 5) == 0 ? 0 : 1);
    }
    p.revents = 0;
    CHECK(syscall_call(sys_poll, long(&p), 1, 5000) == 1 && (p.revents & 0xa));
    int status_word = 0;
    CHECK(syscall_call(sys_wait4, child, long(&status_word), 0, 0) == child && status_word == 0);
    CHECK(read_text("/tmp/proc/sys/kernel/hostname", text, sizeof text) == 6 && same(text, "woken\n"));
    syscall_call(sys_close, fd);

    // The binary call: the system name read, the host name written.
    identity id{};
    CHECK(syscall_call(sys_uname, long(&id)) == 0);
    int ostype[] = {1, 1};
    char old[80] = {};
    unsigned old_length = sizeof old;
    binary_args a = {ostype, 2, old, &old_length, nullptr, 0, {}};
    CHECK(syscall_call(sys_binary_setting, long(&a)) == 0);
    CHECK(same(old, id.field[0]));
    int hostname[] = {1, 7};
    binary_args w = {hostname, 2, nullptr, nullptr, "binhost", 7, {}};
    CHECK(syscall_call(sys_binary_setting, long(&w)) == 0);
    CHECK(syscall_call(sys_uname, long(&id)) == 0 && same(id.field[1], "binhost"));
    // Unknown numbers, a negative or too long name, an old buffer without its length.
    int unknown[] = {1, 9999};
    binary_args bad = {unknown, 2, old, &old_length, nullptr, 0, {}};
    CHECK(syscall_call(sys_binary_setting, long(&bad)) == -20);
    bad.name = ostype;
    bad.name_length = -1;
    CHECK(syscall_call(sys_binary_setting, long(&bad)) == -20);
    bad.name_length = 11;
    CHECK(syscall_call(sys_binary_setting, long(&bad)) == -20);
    bad.name_length = 2;
    bad.old_length = nullptr;
    CHECK(syscall_call(sys_binary_setting, long(&bad)) == -14);
    unsigned negative = 0x80000000u;
    bad.old_length = &negative;
    CHECK(syscall_call(sys_binary_setting, long(&bad)) == -22);
    // The file is opened as the caller: a user who may not write it is refused at the open
    // (-13), before the store's own capability check (-1) is reached.
    child = syscall_call(sys_fork);
    if (child == 0) {
        if (syscall_call(sys_setuid, 1000) != 0) exit_process(2);
        exit_process(syscall_call(sys_binary_setting, long(&w)) == -13 ? 0 : 1);
    }
    CHECK(syscall_call(sys_wait4, child, long(&status_word), 0, 0) == child && status_word == 0);
    CHECK(syscall_call(sys_uname, long(&id)) == 0 && same(id.field[1], "binhost"));
    return probe_exit_code();
}
