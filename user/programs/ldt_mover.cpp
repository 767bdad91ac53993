// Threads of one process that grow their shared local table and run on 16-bit stack segments
// of it while they hop between CPUs: `ldt_mover <rounds>` forks one such process per round and
// exits 42 when every one of them ended well, else with the line of the first failed check.
//
// Each round's process has four threads. Each thread has a stack segment of its own in the
// table and, in each step, moves itself to another CPU, writes an entry further up the table
// (so the table is replaced by a larger one under the other threads), then spins in user mode
// on its stack segment through timer interrupts and makes a call from there. Whichever CPU a
// thread is resumed on must have the process's current table loaded: a CPU left with an old,
// freed or empty table takes the return through the stack segment wrong. After each such
// process a process without a table visits every CPU: no selector of the local table may be
// usable there (a CPU still holding the table of the process that ended would let it read
// descriptors from freed memory). First of all, a forked child must find its parent's table.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

struct segment_record {
    u32 entry_number, base, limit, flags;
};
constexpr u32 seg_32bit = 0x1;
constexpr u32 ldt_write = 0x11;
constexpr int thread_count = 4, steps = 16;
constexpr u32 esp_on_it = 0x5a5aff00;
constexpr u32 stack_entry_first = 1;   // thread t's stack segment: entry 1 + t

alignas(16) u8 small_stacks[thread_count][0x10000];
alignas(16) u8 thread_stacks[thread_count][8192];
volatile int thread_tids[thread_count];
volatile u32 marker = 0x1d7ab1e5;
volatile int thread_failed[thread_count];

long number(const char* s) {
    long v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}

long cpus_online() {
    u32 mask = 0;
    long n = syscall_call(sys_sched_getaffinity, 0, sizeof mask, long(&mask));
    if (n <= 0 || !mask) return 1;
    long count = 0;
    for (; mask; mask &= mask - 1) count++;
    return count;
}

// One spin on the thread's stack segment and a call made from it; 0 when esp kept its upper
// half through both. The results stay in registers (the call keeps them): no memory operand
// may be addressed through esp while it is the 16-bit stack's.
int stack16_spin(u32 stack_sel, u32 spins) {
    u32 after_spin = 0, after_call = 0;
    long result = -1;
    // A load of ss holds interrupts off for one instruction: the stack pointer's exchange
    // follows it at once, both ways.
    asm volatile(
        "movl %[sp], %%edi\n\t"
        "movw %%ss, %%si\n\t"
        "movw %w[stack_sel], %%ss\n\t"
        "xchgl %%edi, %%esp\n"
        "1:\tdecl %%ecx\n\t"
        "jnz 1b\n\t"
        "movl %%esp, %%ebx\n\t"
        "movl %[nr], %%eax\n\t"
        "int $0x80\n\t"
        "movl %%esp, %%edx\n\t"
        "movw %%si, %%ss\n\t"
        "movl %%edi, %%esp\n\t"
        : "=a"(result), "=b"(after_spin), "=d"(after_call), "+c"(spins)
        : [stack_sel] "r"(stack_sel), [sp] "i"(esp_on_it), [nr] "i"(sys_gettid)
        : "esi", "edi", "memory");
    (void)result;
    return after_spin == esp_on_it && after_call == esp_on_it ? 0 : 1;
}

void mover(void* arg) {
    int t = int(reinterpret_cast<uptr>(arg));
    long cpus = cpus_online();
    u32 entry = stack_entry_first + u32(t);
    segment_record stack = {entry, u32(uptr(small_stacks[t])), 0xffff, 0};
    if (syscall_call(sys_modify_ldt, ldt_write, long(&stack), sizeof stack) != 0) thread_failed[t] = __LINE__;
    u32 stack_sel = entry << 3 | 4 | 3;
    for (int j = 0; j < steps && !thread_failed[t]; j++) {
        u32 cpu_mask = 1u << ((t + j) % cpus);
        syscall_call(sys_sched_setaffinity, 0, sizeof cpu_mask, long(&cpu_mask));
        // Entries 64 .. 8065 over the run: the table grows about every other step of a thread.
        segment_record data = {64 + u32(j * thread_count + t) * 127, u32(uptr(&marker)), 3, seg_32bit};
        if (syscall_call(sys_modify_ldt, ldt_write, long(&data), sizeof data) != 0) thread_failed[t] = __LINE__;
        // Any CPU, so the balancer may move the thread while it spins.
        u32 all = (1u << cpus) - 1;
        syscall_call(sys_sched_setaffinity, 0, sizeof all, long(&all));
        if (stack16_spin(stack_sel, 2000000 + u32(t) * 300000)) thread_failed[t] = __LINE__;
    }
}

bool selector_usable(u32 sel) {
    u32 rights = 0, usable = 0;
    asm volatile("larl %2, %0\n\tsetz %b1" : "+r"(rights), "+q"(usable) : "r"(sel) : "cc");
    return usable;
}

int tableless_process() {
    long cpus = cpus_online();
    for (long c = 0; c < cpus; c++) {
        u32 cpu_mask = 1u << c;
        CHECK(syscall_call(sys_sched_setaffinity, 0, sizeof cpu_mask, long(&cpu_mask)) == 0);
        for (u32 entry = 0; entry < 64 + thread_count * steps * 127; entry += entry < 8 ? 1 : 127)
            CHECK(!selector_usable(entry << 3 | 4 | 3));
    }
    return probe_exit_code();
}

int one_process() {
    for (int t = 1; t < thread_count; t++) {
        long id = thread_spawn_tid(clone_thread_flags | clone_child_clear_tid | clone_child_set_tid,
                                   thread_stacks[t] + sizeof thread_stacks[t], mover,
                                   reinterpret_cast<void*>(uptr(t)), &thread_tids[t]);
        CHECK(id > 0);
        if (id <= 0) return probe_exit_code();
    }
    mover(nullptr);
    for (int t = 1; t < thread_count; t++)
        while (__atomic_load_n(&thread_tids[t], __ATOMIC_ACQUIRE)) syscall_call(sys_sched_yield);
    for (int t = 0; t < thread_count; t++)
        if (thread_failed[t] && !failed_line) failed_line = thread_failed[t];
    return probe_exit_code();
}

// A child killed by a signal, or one whose check failed, ends the run with the child's code.
bool child_ran_well(int (*body)()) {
    long pid = syscall_call(sys_fork);
    if (pid == 0) exit_process(body());
    CHECK(pid > 0);
    if (pid <= 0) return false;
    int status = 0;
    CHECK(syscall_call(sys_wait4, pid, long(&status), 0, 0) == pid);
    if (status == 42 << 8) return true;
    // The child's failed line (or signal) as this run's code, for the log to show.
    if (!failed_line) failed_line = (status & 0x7f) ? 200 + (status & 0x7f) : (status >> 8) & 0xff;
    return false;
}

// A forked child runs on its parent's segments: a data segment written before the fork is
// loaded and read through in the child.
constexpr u32 fork_entry = 5;
int read_through_inherited_entry() {
    u32 sel = fork_entry << 3 | 4 | 3, seen = 0;
    CHECK(selector_usable(sel));
    asm volatile("pushl %%fs\n\tmovw %w1, %%fs\n\tmovl %%fs:0, %0\n\tpopl %%fs" : "=r"(seen) : "r"(sel) : "memory");
    CHECK(seen == marker);
    return probe_exit_code();
}

int fork_keeps_table() {
    segment_record data = {fork_entry, u32(uptr(&marker)), 3, seg_32bit};
    CHECK(syscall_call(sys_modify_ldt, ldt_write, long(&data), sizeof data) == 0);
    CHECK(child_ran_well(read_through_inherited_entry));
    return probe_exit_code();
}

}  // namespace

int main(int argc, char** argv) {
    long rounds = argc > 1 ? number(argv[1]) : 4;
    if (!child_ran_well(fork_keeps_table) || !child_ran_well(tableless_process)) return probe_exit_code();
    for (long r = 0; r < rounds; r++)
        if (!child_ran_well(one_process) || !child_ran_well(tableless_process)) break;
    return probe_exit_code();
}
