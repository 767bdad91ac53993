// Performance events from user space: a task-clock leader with a page-fault member, enabled
// and read as a group, grows by the faults this program makes; a fork tree's inherited counts
// fold into the parent's event; a CPU-wide event is refused to an ordinary user; hardware
// events find no counters; a mapped ring takes a sample per fault; the task clock samples
// with call chains that hold this program's own return addresses; a file mapping is reported
// with the file's path; a write watch on a variable counts exactly the writes made to it and a
// sampling one records each, a fifth breakpoint finds no slot, and a kernel address is refused
// to an ordinary user; a trace-point event counts the program's forks, and trace-point events
// with filters count only the calls their filters take, function-entry events each count a
// traced call once, and one filtered to a function only its calls; a CPU-wide task clock
// bound to a control group counts only while the group's one member runs, not while this
// program does; the units are published with their type numbers. Exit code 42 when every
// check held, else the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_event_open = 336;
constexpr long request_enable = 0x2400, request_disable = 0x2401;
constexpr u64 read_group = 8, to_children = 2, start_off = 1;

struct attributes {
    u32 kind, record_size;
    u64 selector, period, sample, layout, flags;
    u32 wakeup, bp_kind;
    u64 bp_address, bp_length, branch_filter;
};
static_assert(sizeof(attributes) == 80);

constexpr u32 page = 4096;
constexpr u32 pages = 96;
// Anonymous memory no one has touched: each page faults once, at its first write (the
// program's own data is in place before it starts).
char* area;
u32 next_page;

void touch(u32 n) {
    for (u32 i = 0; i < n && next_page < pages; i++) area[(next_page++) * page] = 1;
}

// A line on the console with the numbers a failed check saw.
void say(const char* what, const u64* v, int n) {
    char line[128];
    int at = 0;
    while (*what && at < 64) line[at++] = *what++;
    for (int i = 0; i < n; i++) {
        char digits[24];
        int k = 0;
        u64 x = v[i];
        do digits[k++] = char('0' + x % 10); while ((x /= 10) && k < 20);
        line[at++] = ' ';
        while (k) line[at++] = digits[--k];
    }
    line[at++] = '\n';
    syscall_call(sys_write, 1, long(line), at);
}

long open_event(attributes* a, long pid, long cpu, long group = -1) {
    return syscall_call(sys_event_open, long(a), pid, cpu, group, 0);
}

attributes software(u64 selector) {
    attributes a{};
    a.kind = 1;
    a.record_size = sizeof a;
    a.selector = selector;
    return a;
}

void group_counts_the_faults() {
    attributes clock = software(1);
    clock.layout = read_group;
    clock.flags = start_off;
    long leader = open_event(&clock, 0, -1);
    CHECK(leader >= 0);
    attributes faults = software(2);
    long member = open_event(&faults, 0, -1, leader);
    CHECK(member >= 0);
    CHECK(syscall_call(sys_ioctl, leader, request_enable, 1) == 0);
    touch(32);
    // Some running time for the task clock to see, whatever the clock's grain.
    volatile u32 spin = 0;
    while (spin < 5000000) spin = u32(spin) + 1;
    CHECK(syscall_call(sys_ioctl, leader, request_disable, 1) == 0);
    u64 v[3] = {};
    CHECK(syscall_call(sys_read, leader, long(v), 23) == -28);
    CHECK(syscall_call(sys_read, leader, long(v), sizeof v) == 24);
    CHECK(v[0] == 2);
    CHECK(v[1] > 0);                 // nanoseconds on the task clock
    CHECK(v[2] >= 32 && v[2] < 48);  // our 32 pages, and the few the calls' own stack may take
    if (v[1] == 0 || v[2] < 32 || v[2] >= 48) say("pmc_probe: group read", v, 3);
    syscall_call(sys_close, member);
    syscall_call(sys_close, leader);
}

void fork_tree_folds_into_the_parent() {
    attributes faults = software(2);
    faults.flags = to_children;
    long fd = open_event(&faults, 0, -1);
    CHECK(fd >= 0);
    u64 before = 0;
    CHECK(syscall_call(sys_read, fd, long(&before), 8) == 8);
    long child = syscall_call(sys_fork);
    if (child == 0) {
        touch(16);
        long grandchild = syscall_call(sys_fork);
        if (grandchild == 0) {
            touch(16);
            syscall_call(sys_exit_group, 0);
        }
        int status = -1;
        syscall_call(sys_wait4, grandchild, long(&status), 0, 0);
        syscall_call(sys_exit_group, status == 0 ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    u64 after = 0;
    CHECK(syscall_call(sys_read, fd, long(&after), 8) == 8);
    CHECK(after - before >= 32);
    if (after - before < 32) {
        u64 w[2] = {before, after};
        say("pmc_probe: fork tree", w, 2);
    }
    syscall_call(sys_close, fd);
}

// A 1 + 8 page ring of page-fault samples (period 1), every record parsed from the tail to the
// control page's head.
void ring_takes_a_sample_per_fault() {
    attributes faults = software(2);
    faults.period = 1;
    faults.sample = 1 | 2 | 4;  // instruction address, pid and tid, time
    faults.flags = start_off;
    long fd = open_event(&faults, 0, -1);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_mmap, 0, long(4 * page), 1, 0x01, fd, 0) == -22);  // 1 + 3 pages
    long m = syscall_call(sys_mmap, 0, long(9 * page), 1, 0x01, fd, 0);        // read-only, shared
    CHECK(m > 0 || m < -4095);
    if (failed_line) return;
    const u8* base = reinterpret_cast<const u8*>(m);
    CHECK(syscall_call(sys_ioctl, fd, request_enable, 0) == 0);
    touch(16);
    CHECK(syscall_call(sys_ioctl, fd, request_disable, 0) == 0);
    u64 head = *reinterpret_cast<const volatile u64*>(base + 1024);
    u32 pid = u32(syscall_call(sys_getpid));
    u32 at = 0, samples = 0, bad = 0;
    u64 last_time = 0;
    while (at + 8 <= head && at < 8 * page) {
        const u8* r = base + page + at;
        u32 type = *reinterpret_cast<const u32*>(r);
        u16 size = *reinterpret_cast<const u16*>(r + 6);
        if (size < 8 || size % 8) {
            bad++;
            break;
        }
        if (type == 9) {
            const u64* f = reinterpret_cast<const u64*>(r + 8);
            u16 misc = *reinterpret_cast<const u16*>(r + 4);
            if (size != 32 || misc != 2 || f[0] == 0 || f[0] >= 0xc0000000u || u32(f[1]) != pid || f[2] < last_time)
                bad++;
            last_time = f[2];
            samples++;
        }
        at += size;
    }
    CHECK(at == head);
    CHECK(bad == 0);
    CHECK(samples >= 16 && samples < 32);
    if (bad || samples < 16 || at != head) {
        u64 w[4] = {head, at, samples, bad};
        say("pmc_probe: ring", w, 4);
    }
    syscall_call(sys_munmap, m, long(9 * page));
    syscall_call(sys_close, fd);
}

volatile u32 watched;
volatile u32 beside_watched;

attributes breakpoint(u32 kind, u32 address, u32 length) {
    attributes a{};
    a.kind = 5;
    a.record_size = sizeof a;
    a.bp_kind = kind;
    a.bp_address = address;
    a.bp_length = length;
    return a;
}

void watch_counts_the_writes() {
    attributes w = breakpoint(2, u32(uptr(&watched)), 4);
    long fd = open_event(&w, 0, -1);
    CHECK(fd >= 0);
    u32 seen = 0;
    for (u32 i = 0; i < 10; i++) {
        watched = i;
        seen += watched;          // reads do not count on a write watch
        beside_watched = i;       // nor writes next to it
    }
    u64 v = 0;
    CHECK(syscall_call(sys_read, fd, long(&v), sizeof v) == 8);
    CHECK(v == 10);
    if (v != 10) say("pmc_probe: watch count", &v, 1);
    CHECK(seen == 45);
    // A sampling watch: one record per write, its address the watched word's.
    attributes sw = breakpoint(2, u32(uptr(&beside_watched)), 4);
    sw.period = 1;
    sw.sample = 1 | 8;  // instruction address, data address
    long sfd = open_event(&sw, 0, -1);
    CHECK(sfd >= 0);
    long m = syscall_call(sys_mmap, 0, long(2 * page), 1, 0x01, sfd, 0);  // 1 + 1 pages
    CHECK(m > 0 || m < -4095);
    if (failed_line) return;
    for (u32 i = 0; i < 5; i++) beside_watched = i;
    const u8* base = reinterpret_cast<const u8*>(m);
    u64 head = *reinterpret_cast<const volatile u64*>(base + 1024);
    u32 at = 0, samples = 0, bad = 0;
    while (at + 8 <= head && at < page) {
        const u8* r = base + page + at;
        u16 size = *reinterpret_cast<const u16*>(r + 6);
        if (size < 8 || size % 8) {
            bad++;
            break;
        }
        if (*reinterpret_cast<const u32*>(r) == 9) {
            const u64* f = reinterpret_cast<const u64*>(r + 8);
            if (size != 24 || f[0] == 0 || f[0] >= 0xc0000000u || f[1] != u32(uptr(&beside_watched))) bad++;
            samples++;
        }
        at += size;
    }
    CHECK(at == head && bad == 0 && samples == 5);
    if (at != head || bad || samples != 5) {
        u64 w[4] = {head, at, samples, bad};
        say("pmc_probe: watch ring", w, 4);
    }
    syscall_call(sys_munmap, m, long(2 * page));
    syscall_call(sys_close, sfd);
    // Three more of ours fit into the four slots; a fifth does not.
    long more[3];
    for (long& m : more) {
        attributes x = breakpoint(3, u32(uptr(&beside_watched)), 4);
        m = open_event(&x, 0, -1);
        CHECK(m >= 0);
    }
    attributes fifth = breakpoint(2, u32(uptr(&beside_watched)), 4);
    CHECK(open_event(&fifth, 0, -1) == -28);
    for (long m : more) syscall_call(sys_close, m);
    syscall_call(sys_close, fd);
    long child = syscall_call(sys_fork);
    if (child == 0) {
        syscall_call(sys_setuid, 1000);
        attributes k = breakpoint(2, 0xc0001000u, 4);
        attributes u = breakpoint(2, u32(uptr(&watched)), 4);
        long mine = open_event(&u, 0, -1);
        syscall_call(sys_exit_group, open_event(&k, 0, -1) == -1 && mine >= 0 ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
}

// Three frames of this program's own under the task clock's samples: each records the address
// its call returns to, which a sample's user chain must hold. The empty statements after the
// calls keep them calls (not jumps), so each frame stays on the stack.
u32 return_into_middle, return_into_outer;

__attribute__((noinline)) void spin_inner(u32 n) {
    return_into_middle = u32(reinterpret_cast<uptr>(__builtin_return_address(0)));
    volatile u32 spin = 0;
    while (spin < n) spin = u32(spin) + 1;
}
__attribute__((noinline)) void spin_middle(u32 n) {
    return_into_outer = u32(reinterpret_cast<uptr>(__builtin_return_address(0)));
    spin_inner(n);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void spin_outer(u32 n) {
    spin_middle(n);
    asm volatile("" ::: "memory");
}

// Walks the records between the tail (0) and the head: fn(type, misc, record) for each; false
// when a size is impossible.
template <typename F>
bool records_walk(const u8* base, u32 data_pages, F fn) {
    u64 head = *reinterpret_cast<const volatile u64*>(base + 1024);
    u32 at = 0;
    while (at + 8 <= head && at < data_pages * page) {
        const u8* r = base + page + at;
        u16 size = *reinterpret_cast<const u16*>(r + 6);
        if (size < 8 || size % 8 || at + size > data_pages * page) return false;
        fn(*reinterpret_cast<const u32*>(r), *reinterpret_cast<const u16*>(r + 4), size, r);
        at += size;
    }
    return at == head;
}

// The task clock every 200 us, with the instruction address, ids and the call chain.
void task_clock_samples_carry_call_chains() {
    attributes clock = software(1);
    clock.period = 200000;
    clock.sample = 1 | 2 | 32;
    clock.flags = start_off;
    long fd = open_event(&clock, 0, -1);
    CHECK(fd >= 0);
    long m = syscall_call(sys_mmap, 0, long(9 * page), 1, 0x01, fd, 0);
    CHECK(m > 0 || m < -4095);
    if (failed_line) return;
    const u8* base = reinterpret_cast<const u8*>(m);
    CHECK(syscall_call(sys_ioctl, fd, request_enable, 0) == 0);
    // Until 20 samples' worth of ring is written, or a generous bound on a slow emulator.
    for (int round = 0; round < 400 && *reinterpret_cast<const volatile u64*>(base + 1024) < 20 * 40; round++)
        spin_outer(100000);
    CHECK(syscall_call(sys_ioctl, fd, request_disable, 0) == 0);
    u32 pid = u32(syscall_call(sys_getpid));
    u32 samples = 0, bad = 0, ours = 0;
    bool whole = records_walk(base, 8, [&](u32 type, u16, u16 size, const u8* r) {
        if (type != 9) return;
        samples++;
        const u64* f = reinterpret_cast<const u64*>(r + 8);
        u64 count = f[2];
        if (u32(f[1]) != pid || count == 0 || count > 255 || size != 32 + 8 * count) {
            bad++;
            return;
        }
        const u64* chain = f + 3;
        // Interrupted in user mode: the user marker, then the address itself.
        if (chain[0] != u64(-512)) return;
        if (chain[1] != f[0]) bad++;
        bool middle = false, outer = false;
        for (u64 i = 2; i < count; i++) {
            middle |= chain[i] == return_into_middle;
            outer |= chain[i] == return_into_outer;
        }
        if (middle && outer) ours++;
    });
    CHECK(whole);
    CHECK(bad == 0);
    CHECK(samples >= 1 && ours >= 1);
    if (!whole || bad || !ours) {
        u64 w[4] = {samples, bad, ours, *reinterpret_cast<const volatile u64*>(base + 1024)};
        say("pmc_probe: call chains", w, 4);
    }
    syscall_call(sys_munmap, m, long(9 * page));
    syscall_call(sys_close, fd);
}

// A read-only mapping of a file is a data mapping: its record names the file by its path (the
// ring's own mapping is reported too, by its label).
void file_mapping_is_reported_with_its_path() {
    attributes faults = software(2);
    faults.flags = u64(1) << 17;  // data mappings
    long fd = open_event(&faults, 0, -1);
    CHECK(fd >= 0);
    long m = syscall_call(sys_mmap, 0, long(2 * page), 1, 0x01, fd, 0);
    CHECK(m > 0 || m < -4095);
    if (failed_line) return;
    static const char path[] = "/bin/pmc_probe";
    long file = syscall_call(sys_open, long(path), 0, 0);
    CHECK(file >= 0);
    long at = syscall_call(sys_mmap, 0, long(page), 1, 0x02, file, 0);  // read, private
    CHECK(at > 0 || at < -4095);
    u32 found = 0;
    bool whole = records_walk(reinterpret_cast<const u8*>(m), 1, [&](u32 type, u16 misc, u16 size, const u8* r) {
        if (type != 1 || misc != 2 || size < 48) return;
        const u64* f = reinterpret_cast<const u64*>(r + 16);
        // The file's own path: where /bin is a link (a merged root) it names the directory the
        // link leads to.
        const char* name = reinterpret_cast<const char*>(r + 40);
        u32 n = 0;
        while (n < size - 40u && name[n]) n++;
        static const char tail[] = "bin/pmc_probe";
        constexpr u32 tail_length = sizeof tail - 1;
        bool named = n > tail_length && name[0] == '/' && name[n - tail_length - 1] == '/';
        for (u32 i = 0; named && i < tail_length; i++) named = name[n - tail_length + i] == tail[i];
        if (f[0] == u64(u32(at)) && f[1] == page && f[2] == 0 && named) found++;
    });
    CHECK(whole);
    CHECK(found == 1);
    if (found != 1) {
        u64 w[2] = {found, *reinterpret_cast<const volatile u64*>(reinterpret_cast<const u8*>(m) + 1024)};
        say("pmc_probe: mapping record", w, 2);
    }
    syscall_call(sys_munmap, at, long(page));
    syscall_call(sys_close, file);
    syscall_call(sys_munmap, m, long(2 * page));
    syscall_call(sys_close, fd);
}

void refusals() {
    attributes hw{};
    hw.record_size = sizeof hw;  // kind 0: CPU cycles
    CHECK(open_event(&hw, 0, -1) == -19);
    // A record from a newer program with something set past what we know.
    static u8 big[96] = {};
    attributes* a = reinterpret_cast<attributes*>(big);
    *a = software(2);
    a->record_size = 96;
    big[88] = 1;
    CHECK(open_event(a, 0, -1) == -7);
    CHECK(a->record_size == 80);
    long child = syscall_call(sys_fork);
    if (child == 0) {
        syscall_call(sys_setuid, 1000);
        attributes s = software(2);
        syscall_call(sys_exit_group, open_event(&s, -1, 0) == -13 && open_event(&s, 0, -1) >= 0 ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
}

// The number in an event's id file, or 0.
u64 event_id(const char* path) {
    char text[32] = {};
    long fd = syscall_call(sys_open, long(path), 0, 0);
    CHECK(fd >= 0);
    long n = fd >= 0 ? syscall_call(sys_read, fd, long(text), long(sizeof text - 1)) : -1;
    syscall_call(sys_close, fd);
    u64 id = 0;
    for (long i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) id = id * 10 + u64(text[i] - '0');
    CHECK(n > 1 && text[n - 1] == '\n' && id > 0);
    return id;
}

attributes trace_point(u64 id) {
    attributes tp{};
    tp.kind = 2;
    tp.record_size = sizeof tp;
    tp.selector = id;
    return tp;
}

// A trace-point event opened by the id the fork event's id file gives counts this task's
// forks, one per child, and nothing once closed.
void trace_point_counts_forks() {
    attributes tp = trace_point(event_id("/mnt/tracing/events/sched/sched_process_fork/id"));
    long ev = open_event(&tp, 0, -1);
    CHECK(ev >= 0);
    constexpr u64 forks = 3;
    for (u64 i = 0; i < forks; i++) {
        long child = syscall_call(sys_fork);
        if (child == 0) syscall_call(sys_exit_group, 0);
        int status = -1;
        CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    }
    u64 count = 0;
    CHECK(syscall_call(sys_read, ev, long(&count), 8) == 8);
    CHECK(count == forks);
    if (count != forks) say("pmc_probe: forks counted", &count, 1);
    syscall_call(sys_close, ev);
    tp.selector = 0xfffff;   // no event has this id
    CHECK(open_event(&tp, 0, -1) == -22);
}

// Trace-point events on the close call's entry, each with a filter of its own, count only the
// calls their filter takes: the call number takes every close and refuses them all, the
// descriptor takes those of descriptor 1000. A second filter, a bad text and a filter on an
// event of another kind are refused.
void trace_point_filters_pick_the_calls() {
    constexpr long request_filter = 0x40042406;
    attributes tp = trace_point(event_id("/mnt/tracing/events/syscalls/enter_close/id"));
    long every = open_event(&tp, 0, -1), none = open_event(&tp, 0, -1), mine = open_event(&tp, 0, -1);
    CHECK(every >= 0 && none >= 0 && mine >= 0);
    CHECK(syscall_call(sys_ioctl, every, request_filter, long("call_number == 6")) == 0);
    CHECK(syscall_call(sys_ioctl, none, request_filter, long("call_number != 6")) == 0);
    CHECK(syscall_call(sys_ioctl, mine, request_filter, long("descriptor == 1000")) == 0);
    CHECK(syscall_call(sys_ioctl, mine, request_filter, long("descriptor == 1001")) == -17);
    for (int i = 0; i < 3; i++) CHECK(syscall_call(sys_close, 1000) == -9);
    for (int i = 0; i < 2; i++) CHECK(syscall_call(sys_close, 1001) == -9);
    u64 counts[3] = {};
    long fds[3] = {every, none, mine};
    for (int i = 0; i < 3; i++) CHECK(syscall_call(sys_read, fds[i], long(&counts[i]), 8) == 8);
    if (counts[0] != 5 || counts[1] != 0 || counts[2] != 3) say("pmc_probe: filtered closes", counts, 3);
    CHECK(counts[0] == 5 && counts[1] == 0 && counts[2] == 3);
    for (long fd : fds) syscall_call(sys_close, fd);

    long plain = open_event(&tp, 0, -1);
    CHECK(plain >= 0);
    CHECK(syscall_call(sys_ioctl, plain, request_filter, long("descriptor ==")) == -22);
    CHECK(syscall_call(sys_ioctl, plain, request_filter, long("nosuch == 1")) == -22);
    syscall_call(sys_close, plain);
    attributes sw = software(2);
    long faults = open_event(&sw, 0, -1);
    CHECK(faults >= 0);
    CHECK(syscall_call(sys_ioctl, faults, request_filter, long("call_number == 6")) == -22);
    syscall_call(sys_close, faults);
}

// Function-entry events, each with a hook of its own in the function tracer: one whose filter
// limits its hook to the uname call's handler counts exactly the calls made, beside one with
// no filter that counts every traced call.
void function_events_count_once_per_call() {
    attributes fn = trace_point(event_id("/mnt/tracing/events/function/id"));
    fn.flags = start_off;
    long only = open_event(&fn, 0, -1), every = open_event(&fn, 0, -1);
    CHECK(only >= 0 && every >= 0);
    CHECK(syscall_call(sys_ioctl, only, 0x40042406, long("ip == uname_call")) == 0);
    CHECK(syscall_call(sys_ioctl, only, request_enable, 0) == 0);
    CHECK(syscall_call(sys_ioctl, every, request_enable, 0) == 0);
    static char names[6 * 65];
    constexpr u64 calls = 4;
    for (u64 i = 0; i < calls; i++) CHECK(syscall_call(122, long(names)) == 0);   // uname
    CHECK(syscall_call(sys_ioctl, only, request_disable, 0) == 0);
    CHECK(syscall_call(sys_ioctl, every, request_disable, 0) == 0);
    u64 counts[2] = {};
    CHECK(syscall_call(sys_read, only, long(&counts[0]), 8) == 8);
    CHECK(syscall_call(sys_read, every, long(&counts[1]), 8) == 8);
    if (counts[0] != calls || counts[1] <= calls) say("pmc_probe: function entries", counts, 2);
    CHECK(counts[0] == calls && counts[1] > calls);
    syscall_call(sys_close, only);
    syscall_call(sys_close, every);
}

// The units are published on their bus with their type numbers: software 1, trace point 2,
// breakpoint 5; without processor counters (the emulator has none) there is no counter unit.
void units_are_published() {
    CHECK(syscall_call(sys_mount, long("none"), long("/mnt"), long(kofs_type_name), 0, 0) == 0);
    struct {
        const char* path;
        const char* text;
    } units[] = {
        {"/mnt/bus/event_units/devices/software/type", "1\n"},
        {"/mnt/bus/event_units/devices/tracepoint/type", "2\n"},
        {"/mnt/bus/event_units/devices/breakpoint/type", "5\n"},
    };
    for (const auto& u : units) {
        char text[16] = {};
        long fd = syscall_call(sys_open, long(u.path), 0, 0);
        CHECK(fd >= 0);
        long n = fd >= 0 ? syscall_call(sys_read, fd, long(text), long(sizeof text - 1)) : -1;
        syscall_call(sys_close, fd);
        CHECK(n == 2 && text[0] == u.text[0] && text[1] == '\n');
    }
    CHECK(syscall_call(sys_open, long("/mnt/bus/event_units/devices/cpu/type"), 0, 0) == -2);
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
}

long now_ns() {
    long ts[2] = {};
    syscall_call(sys_clock_gettime, 1, long(ts));  // monotonic
    return ts[0] * 1000000000L + ts[1];
}

void spin_ns(long ns) {
    for (long end = now_ns() + ns; now_ns() < end;) {
    }
}

long put(const char* path, const char* text) {
    long fd = syscall_call(sys_open, long(path), 1, 0);  // write only
    if (fd < 0) return fd;
    long n = 0;
    while (text[n]) n++;
    long r = syscall_call(sys_write, fd, long(text), n);
    syscall_call(sys_close, fd);
    return r;
}

// In a mount name space of its own: a group of the events' subsystem with one child in it,
// blocked while this program spins, then spinning itself for 30 ms.
void group_clock_counts_only_its_member() {
    constexpr long sys_unshare = 310, new_mount_ns = 0x20000, directory = 0x10000;
    constexpr u32 open_control_group = 4;
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/g"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("groups"), long("/tmp/g"), long("groups"), 0, long("pmc")) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/g/member"), 0755) == 0);
    long dir = syscall_call(sys_open, long("/tmp/g/member"), directory, 0);
    CHECK(dir >= 0);
    int go[2] = {-1, -1};
    CHECK(syscall_call(sys_pipe, long(go)) == 0);
    if (failed_line) return;
    long child = syscall_call(sys_fork);
    if (child == 0) {
        char c;
        syscall_call(sys_read, go[0], long(&c), 1);
        spin_ns(30000000);
        syscall_call(sys_exit_group, 0);
    }
    CHECK(child > 0);
    char pid[16];
    int n = 0;
    for (long v = child; v; v /= 10) n++;
    for (long v = child, i = n; v; v /= 10) pid[--i] = char('0' + v % 10);
    pid[n] = 0;
    CHECK(put("/tmp/g/member/threads", pid) == n);
    // A CPU-wide task clock on every online CPU, bound to the group; the -19 of a CPU that
    // is not there is skipped.
    long fds[4];
    int opened = 0;
    for (int cpu = 0; cpu < 4; cpu++) {
        attributes a = software(1);
        long fd = syscall_call(sys_event_open, long(&a), dir, cpu, -1, open_control_group);
        CHECK(fd >= 0 || fd == -19);
        if (fd >= 0) fds[opened++] = fd;
    }
    CHECK(opened > 0);
    // The group event refuses a per-task binding and a descriptor that is not a group's.
    attributes a = software(1);
    CHECK(syscall_call(sys_event_open, long(&a), dir, -1, -1, open_control_group) == -22);
    CHECK(syscall_call(sys_event_open, long(&a), go[1], 0, -1, open_control_group) == -9);
    auto sum = [&] {
        u64 total = 0;
        for (int i = 0; i < opened; i++) {
            u64 v = 0;
            CHECK(syscall_call(sys_read, fds[i], long(&v), 8) == 8);
            total += v;
        }
        return total;
    };
    spin_ns(20000000);
    u64 before = sum();
    long start = now_ns();
    syscall_call(sys_write, go[1], long("x"), 1);
    int status = -1;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    long lived = now_ns() - start;
    u64 after = sum();
    u64 seen[3] = {before, after, u64(lived)};
    if (before != 0 || after < 25000000 || after > u64(lived)) say("pmc_probe: group clock", seen, 3);
    CHECK(before == 0);
    CHECK(after >= 25000000 && after <= u64(lived));
    for (int i = 0; i < opened; i++) syscall_call(sys_close, fds[i]);
    syscall_call(sys_close, dir);
    CHECK(syscall_call(sys_rmdir, long("/tmp/g/member")) == 0);
    CHECK(syscall_call(sys_umount, long("/tmp/g")) == 0);
}

}  // namespace

int main(int, char**, char**) {
    long a = syscall_call(sys_mmap, 0, long(pages * page), 3, 0x22, -1, 0);  // read-write, private anonymous
    CHECK(a > 0 || a < -4095);
    if (failed_line) return probe_exit_code();
    area = reinterpret_cast<char*>(a);
    group_counts_the_faults();
    fork_tree_folds_into_the_parent();
    ring_takes_a_sample_per_fault();
    task_clock_samples_carry_call_chains();
    file_mapping_is_reported_with_its_path();
    refusals();
    watch_counts_the_writes();
    // The root is read-only: the debug file system goes on /mnt for the while.
    CHECK(syscall_call(sys_mount, long("none"), long("/mnt"), long("debugfs"), 0, 0) == 0);
    trace_point_counts_forks();
    trace_point_filters_pick_the_calls();
    function_events_count_once_per_call();
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    units_are_published();
    // Its own process, so that its mount name space goes with it.
    long child = syscall_call(sys_fork);
    if (child == 0) {
        group_clock_counts_only_its_member();
        u64 line = u64(failed_line);
        if (line) say("pmc_probe: group check failed at line", &line, 1);
        syscall_call(sys_exit_group, probe_exit_code());
    }
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 42 << 8);
    return probe_exit_code();
}
