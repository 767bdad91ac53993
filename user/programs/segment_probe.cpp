// Segment selectors a program can make stale or bad: segment_probe <case> exits 42 when every
// check held, else with the line of the first that failed. The kernel must never stop on them:
// a selector whose segment went away comes back null, a bad code or stack selector ends in a
// signal to the program.
//
//   exec N   gs holds a TLS selector across N execs of this program (N = 0: the checks)
//   tls      gs holds a TLS entry that is then cleared; timer interrupts and calls follow
//   ldt      the same with an entry of the local table
//   context  a handler returns with every data, code and stack selector value in its context
//   stack16  the program runs on a 16-bit stack segment of its own through interrupts and a call:
//            the upper half of esp is the program's, never the kernel's
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr int sig_ill = 4;

struct segment_record {
    u32 entry_number, base, limit, flags;
};
constexpr u32 seg_32bit = 0x1, seg_empty = 0x8 | 0x20;  // read/execute-only and not present
constexpr u32 ldt_write = 0x11;
constexpr u32 ldt_selector_0 = 0x7;                     // entry 0, local table, privilege 3
constexpr u32 user_code = 0x73, user_data = 0x7b;

volatile u32 marker = 0x5e67e5e6;

u32 gs_read() {
    u32 v;
    asm volatile("movl %%gs, %0" : "=r"(v));
    return v & 0xffff;
}
u32 fs_read() {
    u32 v;
    asm volatile("movl %%fs, %0" : "=r"(v));
    return v & 0xffff;
}
void gs_load(u32 sel) { asm volatile("movl %0, %%gs" : : "r"(sel)); }
u32 gs_word() {
    u32 v;
    asm volatile("movl %%gs:0, %0" : "=r"(v));
    return v;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

u64 tsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

// Enough user-mode time for several timer interrupts (a tick is 10 ms; the emulator's clock
// runs at some tens of MHz at least), with calls through both entries in between.
void spin_through_interrupts() {
    for (int round = 0; round < 20; round++) {
        u64 until = tsc() + 2000000;
        while (tsc() < until) {
        }
        syscall_trap(sys_getpid);
        syscall_call(sys_getpid);
    }
}

// A TLS entry (the first free one) over marker, loaded into gs: its selector.
u32 tls_loaded() {
    segment_record r = {u32(-1), u32(uptr(&marker)), 3, seg_32bit};
    CHECK(syscall_call(sys_set_thread_area, long(&r)) == 0);
    CHECK(r.entry_number >= 6 && r.entry_number <= 8);
    u32 sel = r.entry_number << 3 | 3;
    gs_load(sel);
    CHECK(gs_word() == marker);
    return sel;
}

void exec_with_tls(int rounds) {
    if (rounds == 0) {
        // The new program: no TLS entry and null fs and gs, whatever the old one had.
        CHECK(gs_read() == 0);
        CHECK(fs_read() == 0);
        for (u32 e = 6; e <= 8; e++) {
            segment_record r = {e, 1, 1, 0};
            CHECK(syscall_call(sys_get_thread_area, long(&r)) == 0);
            CHECK(r.base == 0 && r.limit == 0 && (r.flags & 0x7f) == seg_empty);
        }
        return;
    }
    tls_loaded();
    if (failed_line) return;   // the exit code tells, not the next program
    char digits[4] = {char('0' + (rounds - 1) / 10), char('0' + (rounds - 1) % 10), 0, 0};
    const char* argv[] = {"segment_probe", "exec", digits, nullptr};
    const char* envp[] = {nullptr};
    long r = syscall_call(sys_execve, long("/bin/segment_probe"), long(argv), long(envp));
    CHECK(r == 0);  // not reached
}

void cleared_tls_entry() {
    u32 sel = tls_loaded();
    segment_record dead = {sel >> 3, 0, 0, seg_empty};
    CHECK(syscall_call(sys_set_thread_area, long(&dead)) == 0);
    // gs still holds the selector; each way back from the kernel would load it again.
    spin_through_interrupts();
    CHECK(gs_read() == 0);
    // A live entry again: the selector works once more.
    segment_record live = {sel >> 3, u32(uptr(&marker)), 3, seg_32bit};
    CHECK(syscall_call(sys_set_thread_area, long(&live)) == 0);
    gs_load(sel);
    spin_through_interrupts();
    CHECK(gs_read() == sel);
    CHECK(gs_word() == marker);
}

void cleared_ldt_entry() {
    segment_record live = {0, u32(uptr(&marker)), 3, seg_32bit};
    CHECK(syscall_call(sys_modify_ldt, ldt_write, long(&live), sizeof live) == 0);
    gs_load(ldt_selector_0);
    CHECK(gs_word() == marker);
    segment_record dead = {0, 0, 0, seg_empty};
    CHECK(syscall_call(sys_modify_ldt, ldt_write, long(&dead), sizeof dead) == 0);
    spin_through_interrupts();
    CHECK(gs_read() == 0);
}

// A 16-bit stack segment over small_stack: only sp takes part in stack operations, the upper
// half of esp is the program's to keep. While on it, gs holds a local-table entry that the call
// made there clears, so the way back also has a selector to replace.
alignas(16) u8 small_stack[0x10000];
segment_record gs_entry_dead = {2, 0, 0, seg_empty};
volatile u32 esp_after_spin, esp_after_call, gs_after_call;
volatile long call_result = -1;

void sixteen_bit_stack() {
    segment_record stack = {1, u32(uptr(small_stack)), 0xffff, 0};
    CHECK(syscall_call(sys_modify_ldt, ldt_write, long(&stack), sizeof stack) == 0);
    segment_record live = {2, u32(uptr(&marker)), 3, seg_32bit};
    CHECK(syscall_call(sys_modify_ldt, ldt_write, long(&live), sizeof live) == 0);
    constexpr u32 stack_sel = 1 << 3 | 4 | 3, gs_sel = 2 << 3 | 4 | 3;
    constexpr u32 esp_on_it = 0x5a5aff00;
    gs_load(gs_sel);
    CHECK(gs_word() == marker);
    asm volatile(
        "movl %%esp, %%edi\n\t"
        "movl %%ss, %%esi\n\t"
        "movl %[stack_sel], %%eax\n\t"
        "movl %%eax, %%ss\n\t"
        "movl %[sp], %%esp\n\t"
        // Long enough in user mode for timer interrupts; nothing on the stack meanwhile.
        "movl $40000000, %%ecx\n"
        "1:\tdecl %%ecx\n\t"
        "jnz 1b\n\t"
        "movl %%esp, %[spin]\n\t"
        "movl %[nr], %%eax\n\t"
        "movl %[fn], %%ebx\n\t"
        "movl %[rec], %%ecx\n\t"
        "movl $16, %%edx\n\t"
        "int $0x80\n\t"
        "movl %%eax, %[res]\n\t"
        "movl %%esp, %[call]\n\t"
        "movl %%gs, %%eax\n\t"
        "movzwl %%ax, %%eax\n\t"
        "movl %%eax, %[gs]\n\t"
        "movl %%esi, %%ss\n\t"
        "movl %%edi, %%esp"
        : [spin] "=m"(esp_after_spin), [res] "=m"(call_result), [call] "=m"(esp_after_call), [gs] "=m"(gs_after_call)
        : [stack_sel] "i"(stack_sel), [sp] "i"(esp_on_it), [nr] "i"(sys_modify_ldt), [fn] "i"(ldt_write),
          [rec] "i"(&gs_entry_dead)
        : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
    CHECK(call_result == 0);
    CHECK(esp_after_spin == esp_on_it);
    CHECK(esp_after_call == esp_on_it);
    CHECK(gs_after_call == 0);
}

// Which context field the next signal's handler overwrites, with what.
enum field { f_gs, f_fs, f_es, f_ds, f_cs, f_ss, field_count, f_cs_on_stack16 = field_count };
volatile int target;
volatile u32 target_value;
volatile int ill_hits;

void usr1_handler(int, signal_info*, void* context) {
    signal_context& c = static_cast<user_context*>(context)->regs;
    u32 v = target_value;
    switch (target) {
    case f_gs: c.gs = v; break;
    case f_fs: c.fs = v; break;
    case f_es: c.es = v; break;
    case f_ds: c.ds = v; break;
    case f_cs: c.cs = v; break;
    case f_ss: c.ss = v; break;
    case f_cs_on_stack16:
        c.ss = 1 << 3 | 4 | 3;   // the probe's 16-bit stack segment
        c.cs = v;
        break;
    }
}

// A code or stack selector the return could not use: the program gets SIGILL with the bad
// selector in its context, and puts the ordinary ones back.
void ill_handler(int, signal_info*, void* context) {
    signal_context& c = static_cast<user_context*>(context)->regs;
    ill_hits = ill_hits + 1;
    c.cs = user_code;
    c.ss = user_data;
}

long install(int sig, void (*handler)(int, signal_info*, void*)) {
    signal_action a = {u32(uptr(handler)), sa_info, 0, 0};
    return syscall_call(sys_sigaction, sig, long(&a), 0, 8);
}

// Sends SIGUSR1 to pid through int 0x80 and, before anything touches memory through the data
// selectors the handler's return left, saves all six and puts the ordinary ones back.
struct selector_set {
    u32 gs, fs, es, ds, cs, ss;
};
selector_set kill_and_read(long pid) {
    selector_set s;
    long r;
    asm volatile(
        "int $0x80\n\t"
        "pushl %%ss\n\tpushl %%cs\n\tpushl %%ds\n\tpushl %%es\n\tpushl %%fs\n\tpushl %%gs\n\t"
        "movl $0x7b, %%edx\n\tmovl %%edx, %%ds\n\tmovl %%edx, %%es\n\t"
        "xorl %%edx, %%edx\n\tmovl %%edx, %%fs\n\tmovl %%edx, %%gs\n\t"
        "popl 0(%%edi)\n\tpopl 4(%%edi)\n\tpopl 8(%%edi)\n\tpopl 12(%%edi)\n\tpopl 16(%%edi)\n\tpopl 20(%%edi)"
        : "=a"(r)
        : "a"(sys_kill), "b"(pid), "c"(sig_usr1), "D"(&s)
        : "edx", "memory");
    CHECK(r == 0);
    return s;
}

u32 selector_of(const selector_set& s, int f) {
    const u32 v[field_count] = {s.gs, s.fs, s.es, s.ds, s.cs, s.ss};
    return v[f] & 0xffff;
}

// Every descriptor-table index with each privilege and table bit, the top of the range and a
// stride through the rest, for each of the six selectors.
void bad_selectors_in_a_context() {
    CHECK(install(sig_usr1, usr1_handler) == 0);
    CHECK(install(sig_ill, ill_handler) == 0);
    long pid = syscall_call(sys_getpid);
    for (int f = 0; f < field_count; f++) {
        for (u32 i = 0; i < 0x140 + 8 + 0x100; i++) {
            u32 v = i < 0x140 ? i : i < 0x148 ? 0xfff8 + (i - 0x140) : (i - 0x148) * 0x0101 + 0x7;
            target = f;
            target_value = v;
            int ill_before = ill_hits;
            u32 now = selector_of(kill_and_read(pid), f);
            if (f == f_cs || f == f_ss) {
                // The privilege comes back as 3; only the program's own code and stack
                // segments can be resumed, anything else is a signal.
                u32 want = f == f_cs ? user_code : user_data;
                CHECK(now == want);
                CHECK(ill_hits == ill_before + ((v | 3) == want ? 0 : 1));
            } else {
                // A data selector comes back as it was or null.
                CHECK(now == v || now == 0);
                if (v == user_data) CHECK(now == user_data);
            }
        }
    }
    // A bad code selector with a 16-bit stack segment: the iret that faults runs on the
    // kernel's stack segment for such returns, and the signal must come all the same.
    segment_record stack = {1, u32(uptr(small_stack)), 0xffff, 0};
    CHECK(syscall_call(sys_modify_ldt, ldt_write, long(&stack), sizeof stack) == 0);
    const u32 bad_code[] = {0x33, 0x7b, 0};
    for (u32 v : bad_code) {
        target = f_cs_on_stack16;
        target_value = v;
        int ill_before = ill_hits;
        selector_set now = kill_and_read(pid);
        CHECK(ill_hits == ill_before + 1);
        CHECK((now.cs & 0xffff) == user_code && (now.ss & 0xffff) == user_data);
    }
    CHECK(marker == 0x5e67e5e6);
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    if (same(argv[1], "exec")) {
        int n = argc > 2 ? (argv[2][0] - '0') * 10 + (argv[2][1] - '0') : 20;
        exec_with_tls(n);
    } else if (same(argv[1], "tls")) {
        cleared_tls_entry();
    } else if (same(argv[1], "ldt")) {
        cleared_ldt_entry();
    } else if (same(argv[1], "stack16")) {
        sixteen_bit_stack();
    } else if (same(argv[1], "context")) {
        bad_selectors_in_a_context();
    } else {
        return 2;
    }
    return probe_exit_code();
}
