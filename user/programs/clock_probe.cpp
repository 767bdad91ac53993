// Clocks named by a descriptor and by the process's CPU time: `clock_probe device` opens the
// test image's software clock and uses its descriptors as clock ids until the driver removes
// it; `clock_probe cputime` arms a timer on the process CPU-time clock that two spinning
// threads use up, then sleeps on that clock. Exit code 42 when every check held, else the line
// of the first that failed.
#include "base/device_numbers.h"
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

struct time_spec {
    s32 seconds, nanoseconds;
};
struct timer_setting {
    time_spec interval, value;
};
struct signal_event {
    u32 value;
    s32 signal, kind, thread_id;
    u32 reserved[12];
};

constexpr int clock_monotonic = 1, clock_process_cpu = 2, clock_thread_cpu = 3;
constexpr int sleep_absolute = 1;
constexpr long open_read_only = 0, open_read_write = 2;
constexpr u32 mode_char_device = 0020000;
constexpr long sys_unshare = 310, new_mount_ns = 0x20000;

s64 ns_of(const time_spec& t) { return s64(t.seconds) * 1'000'000'000 + t.nanoseconds; }
time_spec spec_of(s64 ns) {
    // No 64-bit division in a program without a support library: count the seconds off.
    time_spec t = {0, 0};
    while (ns >= 1'000'000'000) ns -= 1'000'000'000, t.seconds++;
    t.nanoseconds = s32(ns);
    return t;
}
s64 read_ns(int clock) {
    time_spec t = {0, 0};
    long r = syscall_call(sys_clock_gettime, clock, long(&t));
    return r ? r : ns_of(t);
}
int descriptor_clock(long fd) { return int(u32(~fd) << 3) | 3; }

// The software clock answers through either descriptor's id; only the writable one sets it;
// ids of descriptors that are not open or not the clock's name no clock; once the driver
// removed the clock, every call on it gives -19.
void device() {
    // The root is read-only: the node goes on an in-memory /tmp of this program's own.
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    const char* node = "/tmp/soft_clock";
    u32 dev = devnum::user_encoding(devnum::test_clock_major, devnum::test_clock_minor);
    CHECK(syscall_call(sys_mknod, long(node), mode_char_device | 0600, dev) == 0);
    long rw = syscall_call(sys_open, long(node), open_read_write, 0);
    long ro = syscall_call(sys_open, long(node), open_read_only, 0);
    long dir = syscall_call(sys_open, long("/etc"), open_read_only, 0);
    CHECK(rw >= 0 && ro >= 0 && dir >= 0);
    const int rw_id = descriptor_clock(rw), ro_id = descriptor_clock(ro);

    s64 before = read_ns(clock_monotonic);
    s64 soft = read_ns(rw_id);
    CHECK(soft >= before && soft <= read_ns(clock_monotonic));
    time_spec res = {-1, -1};
    CHECK(syscall_call(sys_clock_getres, ro_id, long(&res)) == 0);
    CHECK(res.seconds == 0 && res.nanoseconds == 1);

    time_spec later = {1'000'000, 0};
    CHECK(syscall_call(sys_clock_settime, ro_id, long(&later)) == -err_acces);
    CHECK(read_ns(ro_id) < ns_of(later));
    CHECK(syscall_call(sys_clock_settime, rw_id, long(&later)) == 0);
    s64 now = read_ns(ro_id);   // one clock behind both descriptors
    CHECK(now >= ns_of(later) && now < ns_of(later) + 60'000'000'000);

    time_spec t = {0, 0};
    CHECK(syscall_call(sys_clock_gettime, descriptor_clock(dir), long(&t)) == -err_inval);
    CHECK(syscall_call(sys_clock_gettime, descriptor_clock(200), long(&t)) == -err_inval);
    s32 timer = -1;
    CHECK(syscall_call(sys_timer_create, rw_id, 0, long(&timer)) == -err_opnotsupp);
    CHECK(syscall_call(sys_clock_nanosleep, rw_id, 0, long(&res), 0) == -err_opnotsupp);

    CHECK(syscall_call(sys_ioctl, rw, devnum::test_clock_remove, 0) == 0);
    // The driver removes it from a worker: wait for that, two seconds at most.
    long got = 0;
    for (int i = 0; i < 200; i++) {
        got = syscall_call(sys_clock_gettime, rw_id, long(&t));
        if (got != 0) break;
        time_spec pause = {0, 10'000'000};
        syscall_call(sys_nanosleep, long(&pause), 0);
    }
    CHECK(got == -err_nodev);
    CHECK(syscall_call(sys_clock_settime, rw_id, long(&later)) == -err_nodev);
    CHECK(syscall_call(sys_clock_getres, ro_id, long(&res)) == -err_nodev);
    char byte;
    CHECK(syscall_call(sys_read, ro, long(&byte), 1) == -err_nodev);
    CHECK(syscall_call(sys_ioctl, ro, devnum::test_clock_remove, 0) == -err_nodev);
    CHECK(syscall_call(sys_close, rw) == 0);
    CHECK(syscall_call(sys_close, ro) == 0);
    CHECK(syscall_call(sys_close, dir) == 0);
    CHECK(syscall_call(sys_clock_gettime, rw_id, long(&t)) == -err_inval);   // closed now
    CHECK(syscall_call(sys_unlink, long(node)) == 0);
}

volatile int fired;
volatile s64 fired_process_ns, fired_thread_ns;
void on_timer(int) {
    // The process's total and this thread's share, read as the signal arrives.
    fired_process_ns = read_ns(clock_process_cpu);
    fired_thread_ns = read_ns(clock_thread_cpu);
    fired = 1;
}

volatile int stop_spinning;
volatile s64 helper_ns;
void spin(void*) {
    while (!stop_spinning) helper_ns = read_ns(clock_thread_cpu);
}
alignas(16) char helper_stack[16384];
volatile int helper_tid;

// A timer on the process's CPU time fires once the two threads spent it between them (each
// of them alone has spent less); a sleep on that clock ends once they spent the time asked.
void cputime() {
    signal_action a = {u32(uptr(on_timer)), 0, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_usr2, long(&a), 0, 8) == 0);
    signal_event ev = {0, sig_usr2, 0, 0, {}};
    s32 id = -1;
    CHECK(syscall_call(sys_timer_create, clock_process_cpu, long(&ev), long(&id)) == 0);
    constexpr s64 budget = 400'000'000;
    s64 start = read_ns(clock_process_cpu);
    timer_setting once = {{0, 0}, spec_of(budget)};
    CHECK(syscall_call(sys_timer_settime, id, 0, long(&once), 0) == 0);
    timer_setting left = {{9, 9}, {9, 9}};
    CHECK(syscall_call(sys_timer_gettime, id, long(&left)) == 0);
    CHECK(ns_of(left.value) > 0 && ns_of(left.value) <= budget);

    helper_tid = -1;
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                           helper_stack + sizeof helper_stack, spin, nullptr, &helper_tid) > 0);
    s64 wall_limit = read_ns(clock_monotonic) + 60'000'000'000;
    while (!fired && read_ns(clock_monotonic) < wall_limit) {}
    CHECK(fired);
    CHECK(fired_process_ns - start >= budget);
    CHECK(fired_thread_ns < fired_process_ns);   // the helper's time counted too
    CHECK(helper_ns > 0);
    CHECK(syscall_call(sys_timer_gettime, id, long(&left)) == 0);
    CHECK(ns_of(left.value) == 0);
    CHECK(syscall_call(sys_timer_delete, id) == 0);

    // The helper keeps spinning while this thread sleeps on the process clock.
    s64 before = read_ns(clock_process_cpu);
    time_spec want = spec_of(200'000'000);
    CHECK(syscall_call(sys_clock_nanosleep, clock_process_cpu, 0, long(&want), 0) == 0);
    s64 after = read_ns(clock_process_cpu);
    CHECK(after - before >= 200'000'000);
    time_spec until = spec_of(after + 100'000'000);
    CHECK(syscall_call(sys_clock_nanosleep, clock_process_cpu, sleep_absolute, long(&until), 0) == 0);
    CHECK(read_ns(clock_process_cpu) >= ns_of(until));
    // The thread clock has no sleep of its own.
    CHECK(syscall_call(sys_clock_nanosleep, clock_thread_cpu, 0, long(&want), 0) == -err_opnotsupp);

    stop_spinning = 1;
    for (int i = 0; i < 100000 && helper_tid; i++) syscall_call(sys_sched_yield);
    CHECK(helper_tid == 0);
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

struct probe_case {
    const char* name;
    void (*run)();
};
const probe_case cases[] = {{"device", device}, {"cputime", cputime}};

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    for (const probe_case& c : cases)
        if (same(argv[1], c.name)) {
            c.run();
            return probe_exit_code();
        }
    return 2;
}
