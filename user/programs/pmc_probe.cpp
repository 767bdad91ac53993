// Performance events from user space: a task-clock leader with a page-fault member, enabled
// and read as a group, grows by the faults this program makes; a fork tree's inherited counts
// fold into the parent's event; a CPU-wide event is refused to an ordinary user; hardware
// events find no counters; a mapped ring takes a sample per fault. Exit code 42 when every check held, else the line of the first that
// failed.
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

// A 1 + 8 page ring of page-fault samples (period 1: the clock events have no timer to
// sample by), every record parsed from the tail to the control page's head.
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

}  // namespace

int main(int, char**, char**) {
    long a = syscall_call(sys_mmap, 0, long(pages * page), 3, 0x22, -1, 0);  // read-write, private anonymous
    CHECK(a > 0 || a < -4095);
    if (failed_line) return probe_exit_code();
    area = reinterpret_cast<char*>(a);
    group_counts_the_faults();
    fork_tree_folds_into_the_parent();
    ring_takes_a_sample_per_fault();
    refusals();
    return probe_exit_code();
}
