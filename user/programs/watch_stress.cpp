// Watches under load from several processes, in an in-memory file system on /tmp:
//   watch_stress oneshot  three writers rewrite a file while a fourth process keeps adding a
//                         one-shot modify watch (and the same with the mask-add flag), another
//                         removes it and another unlinks and recreates the file;
//   watch_stress exits    processes exit holding watch instances while others make events on the
//                         watched files, remove watches and move bytes through pipes and splices;
//   watch_stress random   processes make random watch, event, pipe and splice calls on random
//                         descriptors and exit (or are killed) holding what they made.
// An optional second argument is the run time in milliseconds.
// Every child must be reaped before a deadline: a process left asleep in the kernel fails the
// case. Exits 42 when everything held, else 255 with the line of the first failed check on the
// console.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long o_rdwr = 2, o_wronly = 1, o_create = 0x40, o_trunc = 0x200, nonblock = 0x800;
constexpr u32 ev_modify = 0x2, ev_attrib = 0x4, ev_close_write = 0x8, ev_open = 0x20, ev_create = 0x100;
constexpr u32 add_mask_add = 0x20000000, one_shot = 0x80000000;
constexpr long wait_nohang = 1, sig_kill = 9;

struct time_spec {
    long seconds, nanoseconds;
};

long now_ms() {
    time_spec t{};
    syscall_call(sys_clock_gettime, 1, long(&t));
    return t.seconds * 1000 + t.nanoseconds / 1000000;
}

void nap_ms(long ms) {
    time_spec t{ms / 1000, (ms % 1000) * 1000000};
    syscall_call(sys_nanosleep, long(&t), 0);
}

// A small generator per process (seeded from its id), so the processes do not run in step.
u32 seed;
u32 next_random() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

const char* const files[] = {"/tmp/w0", "/tmp/w1", "/tmp/w2", "/tmp/w3"};
constexpr int file_count = 4;

void write_byte(const char* path) {
    long fd = syscall_call(sys_open, long(path), o_wronly | o_create, 0644);
    if (fd < 0) return;
    char c = 'x';
    syscall_call(sys_write, fd, long(&c), 1);
    syscall_call(sys_close, fd);
}

// Children run body until the deadline and exit 0.
long spawn(void (*body)(long deadline), long deadline) {
    long pid = syscall_call(sys_fork);
    if (pid == 0) {
        seed = seed * 31 + u32(syscall_call(sys_getpid)) * 2654435761u;
        body(deadline);
        exit_process(0);
    }
    return pid;
}

// Set when a child reported (exit code 4) that one of its own children was not reaped in time.
bool stuck_below;

// Reaps every child in pids; false when one is still there at the deadline.
bool reap_all(long* pids, int count, long deadline) {
    int left = count;
    while (left > 0) {
        for (int i = 0; i < count; i++) {
            if (pids[i] <= 0) continue;
            int status = 0;
            long r = syscall_call(sys_wait4, pids[i], long(&status), wait_nohang, 0);
            if (r == pids[i] && (status & 0x7f) == 0 && ((status >> 8) & 0xff) == 4) stuck_below = true;
            if (r == pids[i] || r < 0) {
                pids[i] = 0;
                left--;
            }
        }
        if (left == 0) break;
        if (now_ms() > deadline) return false;
        nap_ms(20);
    }
    return !stuck_below;
}

void writer(long deadline) {
    while (now_ms() < deadline)
        for (int k = 0; k < 64; k++) write_byte(files[0]);
}

void one_shot_adder(long deadline) {
    long fd = syscall_call(sys_watch_notify_init_flags, nonblock);
    if (fd < 0) exit_process(3);
    char buf[4096];
    while (now_ms() < deadline) {
        for (int k = 0; k < 256; k++) {
            u32 extra = (k & 1) ? add_mask_add : 0;
            syscall_call(sys_watch_add, fd, long(files[0]), ev_modify | one_shot | extra);
        }
        while (syscall_call(sys_read, fd, long(buf), sizeof buf) > 0) {}
    }
}

void watch_remover(long deadline) {
    // Its own instance: adds and removes the same watch, racing the adder's one-shot marks only
    // through the inode's list; a second instance shared with nobody removes while writes land.
    long fd = syscall_call(sys_watch_notify_init_flags, nonblock);
    if (fd < 0) exit_process(3);
    char buf[4096];
    while (now_ms() < deadline) {
        for (int k = 0; k < 128; k++) {
            long wd = syscall_call(sys_watch_add, fd, long(files[0]), ev_modify | one_shot);
            if (wd > 0) syscall_call(sys_watch_remove, fd, wd);
        }
        while (syscall_call(sys_read, fd, long(buf), sizeof buf) > 0) {}
    }
}

void recreator(long deadline) {
    while (now_ms() < deadline) {
        syscall_call(sys_unlink, long(files[0]));
        write_byte(files[0]);
        nap_ms(1);
    }
}

// One exiting process: instances and watches on every file, some one-shot, some removed, the
// rest left open for exit to close.
void instance_holder(long) {
    long fds[3];
    for (long& fd : fds) fd = syscall_call(sys_watch_notify_init_flags, nonblock);
    for (int k = 0; k < 24; k++) {
        long fd = fds[next_random() % 3];
        u32 mask = ev_modify | ev_attrib | ev_close_write | ev_open | ev_create;
        if (next_random() % 4 == 0) mask |= one_shot;
        if (next_random() % 4 == 0) mask |= add_mask_add;
        long wd = syscall_call(sys_watch_add, fd, long(files[next_random() % file_count]), mask);
        if (wd > 0 && next_random() % 3 == 0) syscall_call(sys_watch_remove, fd, wd);
        if (next_random() % 5 == 0) write_byte(files[next_random() % file_count]);
    }
    // Some wait on their instances through an event-poll instance, so that deliveries wake it.
    if (next_random() % 2) {
        long ep = syscall_call(sys_event_poll_create, 4);
        for (long fd : fds) {
            u32 ev[3] = {0x1 | ((next_random() % 2) ? 0x80000000u : 0u), u32(fd), 0};
            syscall_call(sys_event_poll_control, ep, 1, fd, long(ev));
        }
        u32 out[3 * 4];
        syscall_call(sys_event_poll_wait, ep, long(out), 4, long(next_random() % 3));
    }
    // Some hand their instances to a child that outlives them.
    if (next_random() % 4 == 0 && syscall_call(sys_fork) == 0) {
        write_byte(files[next_random() % file_count]);
        exit_process(0);
    }
    if (next_random() % 2) nap_ms(next_random() % 3);
}

void exit_churner(long deadline) {
    while (now_ms() < deadline) {
        long pids[4];
        for (long& p : pids) p = spawn(instance_holder, deadline);
        // Some end by a signal, wherever they are.
        if (next_random() % 2) syscall_call(sys_kill, pids[next_random() % 4], sig_kill);
        if (!reap_all(pids, 4, deadline + 20000)) exit_process(4);
    }
}

void event_maker(long deadline) {
    int p[2] = {-1, -1};
    syscall_call(sys_pipe, long(p));
    syscall_call(sys_fcntl, p[0], 4, nonblock);
    syscall_call(sys_fcntl, p[1], 4, nonblock);
    char buf[512];
    for (char& c : buf) c = 'e';
    while (now_ms() < deadline) {
        const char* path = files[next_random() % file_count];
        switch (next_random() % 5) {
        case 0:
            write_byte(path);
            break;
        case 1: {
            long fd = syscall_call(sys_open, long(path), o_rdwr | o_create, 0644);
            if (fd >= 0) {
                syscall_call(sys_write, p[1], long(buf), 1 + next_random() % sizeof buf);
                syscall_call(sys_splice, p[0], 0, fd, 0, sizeof buf, 0);
                syscall_call(sys_close, fd);
            }
            break;
        }
        case 2: {
            long fd = syscall_call(sys_open, long(path), o_wronly | o_trunc, 0644);
            if (fd >= 0) syscall_call(sys_close, fd);
            break;
        }
        case 3: {
            long fd = syscall_call(sys_open, long(path), o_rdwr | o_create, 0644);
            if (fd >= 0) {
                syscall_call(sys_splice, fd, 0, p[1], 0, 64, 0x2);
                syscall_call(sys_read, p[0], long(buf), sizeof buf);
                syscall_call(sys_close, fd);
            }
            break;
        }
        default:
            syscall_call(sys_unlink, long(path));
            write_byte(path);
            break;
        }
    }
}

void watch_churner(long deadline) {
    long fd = syscall_call(sys_watch_notify_init_flags, nonblock);
    if (fd < 0) exit_process(3);
    char buf[4096];
    while (now_ms() < deadline) {
        long wd = syscall_call(sys_watch_add, fd, long(files[next_random() % file_count]), ev_modify | ev_open);
        if (wd > 0 && next_random() % 2) syscall_call(sys_watch_remove, fd, wd);
        while (syscall_call(sys_read, fd, long(buf), sizeof buf) > 0) {}
        if (next_random() % 64 == 0) {
            syscall_call(sys_close, fd);
            fd = syscall_call(sys_watch_notify_init_flags, nonblock);
            if (fd < 0) exit_process(3);
        }
    }
}

long run_for_ms = 8000;

// Random calls on random descriptors: watches, events, pipes and splices, by processes that
// fork and exit at random.
// The process's own descriptors through the process file system reach pipes and the shared
// anonymous inode of the event descriptors.
const char* const paths[] = {"/tmp/w0", "/tmp/w1", "/tmp/w2", "/tmp/w3", "/tmp", "/tmp/d", "/tmp/d/x", "/",
                             "/tmp/proc/self/fd/3", "/tmp/proc/self/fd/4", "/tmp/proc/self/fd/5",
                             "/tmp/proc/self/fd/6"};
constexpr int path_count = sizeof paths / sizeof paths[0];
alignas(16) char scratch[8192];

void random_call() {
    // Descriptors 0 to 2 are the console: left alone.
    long fd = 3 + next_random() % 21;
    long other = 3 + next_random() % 21;
    const char* path = paths[next_random() % path_count];
    u32 mask = next_random();
    switch (next_random() % 26) {
    case 0: syscall_call(sys_watch_notify_init_flags, (next_random() % 2) ? nonblock : 0x80800); break;
    case 1: case 2: case 3:
        syscall_call(sys_watch_add, fd, long(path), (next_random() % 2) ? (mask & 0xa0000fff) : mask);
        break;
    case 4: syscall_call(sys_watch_remove, fd, next_random() % 8); break;
    case 5: syscall_call(sys_fcntl, fd, 4, nonblock); syscall_call(sys_read, fd, long(scratch), next_random() % 4096); break;
    case 6: if (fd > 2) syscall_call(sys_close, fd); break;
    case 7: case 8: write_byte(path); break;
    case 9: {
        long f = syscall_call(sys_open, long(path), (next_random() % 3) | (next_random() % 2 ? o_create : 0), 0644);
        if (f >= 0 && next_random() % 2) syscall_call(sys_close, f);
        break;
    }
    case 10: syscall_call(sys_mkdir, long("/tmp/d"), 0755); syscall_call(sys_open, long("/tmp/d/x"), o_create | 1, 0644); break;
    case 11: syscall_call(sys_unlink, long("/tmp/d/x")); syscall_call(sys_rmdir, long("/tmp/d")); break;
    case 12: syscall_call(sys_rename, long(path), long(paths[next_random() % 4])); break;
    case 13: { int p[2]; syscall_call(sys_pipe, long(p)); break; }
    case 14: syscall_call(sys_splice, fd, 0, other, 0, next_random() % 70000, next_random() % 16); break;
    case 15: syscall_call(sys_pipe_duplicate, fd, other, next_random() % 70000, next_random() % 16); break;
    case 16: {
        u32 seg[2] = {u32(uptr(scratch + next_random() % 4096)), next_random() % 4096};
        syscall_call(sys_splice_user_pages, fd, long(seg), 1, next_random() % 16);
        break;
    }
    case 17: syscall_call(sys_event_counter_fd_flags, next_random() % 4, (next_random() % 2) ? nonblock : 0); break;
    case 18: syscall_call(sys_event_poll_create, 4); break;
    case 19: {
        u32 ev[3] = {next_random(), 0, 0};
        syscall_call(sys_event_poll_control, fd, 1 + next_random() % 3, other, long(ev));
        break;
    }
    case 20: syscall_call(sys_event_poll_wait, fd, long(scratch), 1 + next_random() % 8, next_random() % 3); break;
    case 21: { u32 set[2] = {next_random(), next_random()}; syscall_call(sys_signal_fd_flags, -1, long(set), 8, nonblock); break; }
    case 22: {
        long t = syscall_call(sys_timer_fd_create, 1, nonblock);
        long setting[4] = {0, 1000 + long(next_random() % 100000), 0, 1000};
        if (t >= 0) syscall_call(sys_timer_fd_settime, t, 0, long(setting), 0);
        break;
    }
    case 23: syscall_call(sys_write, fd, long(scratch), next_random() % 8192); break;
    case 24:
        if (next_random() % 8 == 0) exit_process(0);  // with whatever it holds
        break;
    default: { int status; syscall_call(sys_wait4, -1, long(&status), wait_nohang, 0); break; }
    }
}

void random_caller(long deadline) {
    while (now_ms() < deadline) {
        // A generation of calls, then exit with whatever is open; a fresh child goes on.
        // A call may block for good (a full pipe): the generation ends by a signal at the latest.
        long pid = syscall_call(sys_fork);
        if (pid == 0) {
            seed = seed * 31 + u32(syscall_call(sys_getpid));
            for (int k = 200 + next_random() % 800; k > 0; k--) random_call();
            exit_process(0);
        }
        if (pid < 0) continue;
        nap_ms(20 + next_random() % 200);
        syscall_call(sys_kill, pid, sig_kill);
        long pids[1] = {pid};
        if (!reap_all(pids, 1, now_ms() + 30000)) exit_process(4);
    }
}

void randoms() {
    syscall_call(sys_mkdir, long("/tmp/proc"), 0755);
    CHECK(syscall_call(sys_mount, long("proc"), long("/tmp/proc"), long("proc"), 0, 0) == 0);
    long deadline = now_ms() + run_for_ms;
    long pids[6];
    for (long& p : pids) p = spawn(random_caller, deadline);
    for (long p : pids) CHECK(p > 0);
    CHECK(reap_all(pids, 6, deadline + 60000));
    CHECK(syscall_call(sys_umount, long("/tmp/proc"), 0) == 0);
}

void one_shots() {
    long deadline = now_ms() + run_for_ms;
    long pids[6];
    int n = 0;
    for (int k = 0; k < 3; k++) pids[n++] = spawn(writer, deadline);
    pids[n++] = spawn(one_shot_adder, deadline);
    pids[n++] = spawn(watch_remover, deadline);
    pids[n++] = spawn(recreator, deadline);
    for (int k = 0; k < n; k++) CHECK(pids[k] > 0);
    CHECK(reap_all(pids, n, deadline + 30000));
}

void exits() {
    long deadline = now_ms() + run_for_ms;
    long pids[8];
    int n = 0;
    for (int k = 0; k < 3; k++) pids[n++] = spawn(exit_churner, deadline);
    for (int k = 0; k < 3; k++) pids[n++] = spawn(event_maker, deadline);
    for (int k = 0; k < 2; k++) pids[n++] = spawn(watch_churner, deadline);
    for (int k = 0; k < n; k++) CHECK(pids[k] > 0);
    CHECK(reap_all(pids, n, deadline + 30000));
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

void say(const char* text) {
    long n = 0;
    while (text[n]) n++;
    syscall_call(sys_write, 2, long(text), n);
}

void say_number(long v) {
    char digits[12];
    int n = sizeof digits;
    digits[--n] = 0;
    unsigned long u = v < 0 ? 0ul - unsigned(v) : unsigned(v);
    do digits[--n] = char('0' + u % 10); while (u /= 10);
    if (v < 0) digits[--n] = '-';
    say(digits + n);
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    if (argc > 2) {
        run_for_ms = 0;
        for (const char* s = argv[2]; *s >= '0' && *s <= '9'; s++) run_for_ms = run_for_ms * 10 + (*s - '0');
    }
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    if (failed_line) return probe_exit_code();
    for (const char* f : files) write_byte(f);
    if (same(argv[1], "oneshot")) one_shots();
    else if (same(argv[1], "exits")) exits();
    else if (same(argv[1], "random")) randoms();
    else CHECK(false);
    long unmounted = 0;
    if (!failed_line) {
        // A holder's child that outlived it is nobody's to reap here and may still have a file
        // of /tmp open: the unmount is busy until it is gone. A reference left behind for good
        // stays busy past the bound.
        long until = now_ms() + 20000;
        while ((unmounted = syscall_call(sys_umount, long("/tmp"), 0)) == -16 && now_ms() < until) nap_ms(20);
        CHECK(unmounted == 0);
    }
    // Every check sits past line 255, so the exit code cannot name it: the console does.
    if (failed_line) {
        say("watch_stress: the check at line ");
        say_number(failed_line);
        say(" failed");
        if (unmounted) {
            say(": the unmount gave ");
            say_number(unmounted);
        }
        say("\n");
    }
    return probe_exit_code();
}
