// Event descriptors through event poll: event_probe <case> runs one case and exits 42 when every
// check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;
using s64 = long long;

constexpr u32 ev_in = 0x1, ev_out = 0x4, ev_edge = 0x80000000u;
constexpr long nonblock = 0x800;

struct poll_event {
    u32 events;
    u64 data;
} __attribute__((packed));
static_assert(sizeof(poll_event) == 12);

struct timer_setting {
    s32 interval_seconds, interval_nanoseconds, value_seconds, value_nanoseconds;
};

struct time_value {
    s32 seconds, nanoseconds;
};

s64 now_ns() {
    time_value t = {0, 0};
    if (syscall_call(sys_clock_gettime, 1, long(&t)) != 0) return -1;
    return s64(t.seconds) * 1'000'000'000 + t.nanoseconds;
}

long ctl(int ep, int op, int fd, u32 events, u64 data) {
    poll_event e = {events, data};
    return syscall_call(sys_event_poll_control, ep, op, fd, long(&e));
}

// The three descriptors on one instance: a counter written, a timer expiring, a signal queued.
void three_descriptors() {
    int ep = int(syscall_call(sys_event_poll_create_flags, 0x80000));
    CHECK(ep >= 0);
    CHECK(syscall_call(sys_event_poll_create, 0) == -22);
    int ec = int(syscall_call(sys_event_counter_fd_flags, 0, nonblock));
    int tf = int(syscall_call(sys_timer_fd_create, 1, nonblock));
    u64 mask = sig_bit(sig_usr1);
    CHECK(syscall_call(sys_sigprocmask, mask_block, long(&mask), 0, 8) == 0);
    int sf = int(syscall_call(sys_signal_fd_flags, -1, long(&mask), 8, nonblock));
    CHECK(ec >= 0 && tf >= 0 && sf >= 0);
    CHECK(ctl(ep, 1, ec, ev_in | ev_edge, 1) == 0);
    CHECK(ctl(ep, 1, tf, ev_in, 2) == 0);
    CHECK(ctl(ep, 1, sf, ev_in, 3) == 0);
    CHECK(ctl(ep, 1, ec, ev_in, 1) == -17);

    poll_event got[8];
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 8, 0) == 0);
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 0, 0) == -22);

    u64 v = 5;
    CHECK(syscall_call(sys_write, ec, long(&v), 8) == 8);
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 8, 1000) == 1);
    CHECK(got[0].data == 1 && got[0].events == ev_in);
    // Edge-triggered: not again until the next write.
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 8, 0) == 0);
    CHECK(syscall_call(sys_read, ec, long(&v), 8) == 8 && v == 5);

    // A 30 ms timer: the wait sleeps until it fires.
    timer_setting t = {0, 0, 0, 30'000'000};
    CHECK(syscall_call(sys_timer_fd_settime, tf, 0, long(&t), 0) == 0);
    timer_setting bad = {0, 0, 1, -1};
    CHECK(syscall_call(sys_timer_fd_settime, tf, 0, long(&bad), 0) == -22);
    s64 before = now_ns();
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 8, 5000) == 1);
    CHECK(got[0].data == 2);
    CHECK(now_ns() - before >= 25'000'000);
    CHECK(syscall_call(sys_read, tf, long(&v), 8) == 8 && v == 1);
    CHECK(syscall_call(sys_read, tf, long(&v), 8) == -11);

    // A blocked signal becomes a readable record.
    CHECK(syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1) == 0);
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 8, 1000) == 1);
    CHECK(got[0].data == 3);
    signal_info r[2];
    CHECK(syscall_call(sys_read, sf, long(r), sizeof(r)) == 128);
    CHECK(r[0].signal_number == sig_usr1 && r[0].code == code_user);
    CHECK(r[0].sender_pid == s32(syscall_call(sys_getpid)));
    CHECK(syscall_call(sys_event_poll_wait, ep, long(got), 8, 0) == 0);

    // Closing a watched descriptor takes it off the instance.
    CHECK(syscall_call(sys_close, ec) == 0);
    CHECK(ctl(ep, 2, ec, 0, 0) == -9);
    CHECK(syscall_call(sys_close, ep) == 0);
}

volatile int hits;
void usr2_handler(int) { hits = hits + 1; }

// The masked wait: a signal blocked outside the wait is let in by the wait's mask, ends it with
// -4, and the old mask is back after the handler ran.
void masked_wait() {
    signal_action a = {u32(uptr(usr2_handler)), 0, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_usr2, long(&a), 0, 8) == 0);
    u64 block = sig_bit(sig_usr2);
    CHECK(syscall_call(sys_sigprocmask, mask_block, long(&block), 0, 8) == 0);
    CHECK(syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr2) == 0);
    CHECK(hits == 0);
    int ep = int(syscall_call(sys_event_poll_create, 1));
    int p[2];
    CHECK(syscall_call(sys_pipe, long(p)) == 0);
    CHECK(ctl(ep, 1, p[0], ev_in, 9) == 0);
    poll_event got[2];
    u64 open_mask = 0;
    CHECK(syscall_call(sys_event_poll_wait_masked, ep, long(got), 2, 5000, long(&open_mask), 4) == -22);
    CHECK(syscall_call(sys_event_poll_wait_masked, ep, long(got), 2, 5000, long(&open_mask), 8) == -4);
    CHECK(hits == 1);
    u64 now = 0;
    CHECK(syscall_call(sys_sigprocmask, mask_block, 0, long(&now), 8) == 0);
    CHECK(now == block);
    // With data in the pipe the masked wait reports it and leaves the mask alone.
    CHECK(syscall_call(sys_write, p[1], long("x"), 1) == 1);
    CHECK(syscall_call(sys_event_poll_wait_masked, ep, long(got), 2, 0, long(&open_mask), 8) == 1);
    CHECK(got[0].data == 9 && got[0].events == ev_in);
    (void)ev_out;
}

bool named(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

struct probe_case {
    const char* name;
    void (*run)();
};

const probe_case cases[] = {
    {"three", three_descriptors},
    {"masked", masked_wait},
};

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    for (const probe_case& c : cases)
        if (named(argv[1], c.name)) {
            c.run();
            return probe_exit_code();
        }
    return 2;
}
