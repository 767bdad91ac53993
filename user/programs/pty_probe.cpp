// A pseudo-terminal pair from user space, in a mount name space of its own: opening the
// multiplexer makes the secondary's node, named by the index the multiplexer reports; the
// secondary opens only once unlocked; bytes cross both ways; a second pair gets the next
// index; closing the multiplexer hangs the secondary up and removes its node. Exits 42 when
// every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/probe_stat.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_mknod = 14, sys_ioctl = 54;
constexpr long new_mount_ns = 0x20000, open_read_write = 2, open_nonblock = 0x800;
constexpr long err_io = 5, err_notty = 25;
constexpr long request_index = 0x80045430, request_lock = 0x40045431;

bool same(const char* a, const char* b, long n) {
    for (long i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

void name_of(unsigned index, char* out) {
    const char prefix[] = "/tmp/pts/";
    int at = 0;
    for (; prefix[at]; at++) out[at] = prefix[at];
    char digits[12];
    int n = 0;
    do digits[n++] = char('0' + index % 10); while (index /= 10);
    while (n) out[at++] = digits[--n];
    out[at] = 0;
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/pts"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("devpts"), long("/tmp/pts"), long("devpts"), 0, long("mode=600")) == 0);
    CHECK(syscall_call(sys_mknod, long("/tmp/ptmx"), 020666, (5 << 8) | 2) == 0);
    if (failed_line) return failed_line;

    long mux = syscall_call(sys_open, long("/tmp/ptmx"), open_read_write, 0);
    CHECK(mux >= 0);
    unsigned index = 0xffffffff;
    CHECK(syscall_call(sys_ioctl, mux, request_index, long(&index)) == 0 && index < 0x100000);
    char name[32];
    name_of(index, name);
    probe_status s{};
    CHECK(stat_of(name, &s) && s.mode == 020600 && s.device == ((136u << 8) | (index & 0xff) | ((index & ~0xffu) << 12)));
    // Locked until its owner says otherwise; unknown requests are not understood.
    CHECK(syscall_call(sys_open, long(name), open_read_write, 0) == -err_io);
    CHECK(syscall_call(sys_ioctl, mux, 0x5401, 0) == -err_notty);
    CHECK(syscall_call(sys_ioctl, mux, request_index, 0) == -err_fault);
    int unlock = 0;
    CHECK(syscall_call(sys_ioctl, mux, request_lock, long(&unlock)) == 0);
    long secondary = syscall_call(sys_open, long(name), open_read_write, 0);
    CHECK(secondary >= 0);

    char got[16] = {};
    CHECK(syscall_call(sys_write, mux, long("ping"), 4) == 4);
    CHECK(syscall_call(sys_read, secondary, long(got), sizeof got) == 4 && same(got, "ping", 4));
    CHECK(syscall_call(sys_write, secondary, long("pong!"), 5) == 5);
    CHECK(syscall_call(sys_read, mux, long(got), sizeof got) == 5 && same(got, "pong!", 5));
    // Nothing waiting: a nonblocking read says so.
    long quick = syscall_call(sys_open, long(name), open_read_write | open_nonblock, 0);
    CHECK(quick >= 0 && syscall_call(sys_read, quick, long(got), 1) == -err_again);
    syscall_call(sys_close, quick);

    // A second pair takes another index and a node of its own.
    long mux2 = syscall_call(sys_open, long("/tmp/ptmx"), open_read_write, 0);
    unsigned index2 = index;
    CHECK(mux2 >= 0 && syscall_call(sys_ioctl, mux2, request_index, long(&index2)) == 0 && index2 != index);
    char name2[32];
    name_of(index2, name2);
    // Its secondary's last close hangs the multiplexer up.
    CHECK(syscall_call(sys_ioctl, mux2, request_lock, long(&unlock)) == 0);
    long secondary2 = syscall_call(sys_open, long(name2), open_read_write, 0);
    CHECK(secondary2 >= 0 && syscall_call(sys_close, secondary2) == 0);
    CHECK(syscall_call(sys_read, mux2, long(got), sizeof got) == -err_io);
    syscall_call(sys_close, mux2);
    CHECK(!stat_of(name2, &s));

    // The multiplexer's close: the secondary reads the end, its writes fail, the node goes.
    syscall_call(sys_close, mux);
    CHECK(syscall_call(sys_read, secondary, long(got), sizeof got) == 0);
    CHECK(syscall_call(sys_write, secondary, long("x"), 1) == -err_io);
    CHECK(!stat_of(name, &s));
    syscall_call(sys_close, secondary);
    return failed_line ? failed_line : 42;
}
