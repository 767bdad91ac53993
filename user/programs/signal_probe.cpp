// Signal delivery on real user frames: signal_probe <case> runs one case and exits 42 when every
// check held, else with the line of the first that failed.
#include "user/include/signal.h"
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

// What the last handler saw.
volatile int hits, depth, max_depth, usr2_hits;
volatile int seen_sig;
volatile u32 seen_return;
volatile u64 seen_mask, seen_pending;
volatile u32 seen_local, seen_alt_flags;
signal_info seen_info;
user_context seen_context;

u64 blocked() {
    u64 m = 0;
    syscall_call(sys_sigprocmask, mask_block, 0, long(&m), 8);
    return m;
}

u64 pending() {
    u64 m = ~0ull;
    syscall_call(sys_sigpending, long(&m), 8);
    return m;
}

long install(int sig, void* handler, u32 flags, u64 mask = 0) {
    signal_action a = {u32(uptr(handler)), flags, 0, mask};
    return syscall_call(sys_sigaction, sig, long(&a), 0, 8);
}

void note(int sig) {
    hits = hits + 1;
    seen_sig = sig;
    seen_mask = blocked();
    seen_pending = pending();
    seen_return = u32(uptr(__builtin_return_address(0)));
}

void rt_handler(int sig, signal_info* info, void* context) {
    note(sig);
    seen_info = *info;
    seen_context = *static_cast<user_context*>(context);
    seen_return = u32(uptr(__builtin_return_address(0)));
}

void classic_handler(int sig) {
    note(sig);
    // Blocked by the action's mask: stays pending until the handler returns.
    syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr2);
    seen_pending = pending();
    seen_return = u32(uptr(__builtin_return_address(0)));
}

void usr2_handler(int) { usr2_hits = usr2_hits + 1; }

void nested_handler(int sig) {
    hits = hits + 1;
    depth = depth + 1;
    if (depth > max_depth) max_depth = depth;
    seen_mask = blocked();
    if (hits == 1) syscall_call(sys_kill, syscall_call(sys_getpid), sig);
    depth = depth - 1;
}

void alt_handler(int sig, signal_info*, void* context) {
    volatile int local = 0;
    note(sig);
    seen_local = u32(uptr(&local));
    alt_stack now = {0, 0, 0};
    syscall_call(sys_sigaltstack, 0, long(&now));
    seen_alt_flags = now.flags;
    seen_context = *static_cast<user_context*>(context);
}

// The faulting load is `movl (%ecx), %eax` (two bytes): the handler steps over it and sets the
// result, so the interrupted code resumes after the fault with the value the handler chose.
void segv_handler(int sig, signal_info* info, void* context) {
    note(sig);
    seen_info = *info;
    user_context* uc = static_cast<user_context*>(context);
    seen_context = *uc;
    uc->regs.ip += 2;
    uc->regs.ax = 0x600d;
}

// kill(self, sig) by the software interrupt with every other register holding a known value;
// true when all of them come back as they were (eax the call's result, 0).
bool kill_keeps_registers(int sig) {
    u32 pid = u32(syscall_call(sys_getpid));
    u32 a = sys_kill, b = pid, c = u32(sig), d = 0x5eed5eed, si = 0x51515151, di = 0xd1d1d1d1;
    asm volatile("int $0x80" : "+a"(a), "+b"(b), "+c"(c), "+d"(d), "+S"(si), "+D"(di) : : "memory", "cc");
    return a == 0 && b == pid && c == u32(sig) && d == 0x5eed5eed && si == 0x51515151 && di == 0xd1d1d1d1;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

void real_time_frame() {
    CHECK(install(sig_usr1, reinterpret_cast<void*>(rt_handler), sa_info) == 0);
    CHECK(kill_keeps_registers(sig_usr1));
    CHECK(hits == 1 && seen_sig == sig_usr1);
    CHECK(seen_info.signal_number == sig_usr1 && seen_info.code == code_user);
    CHECK(seen_info.sender_pid == syscall_call(sys_getpid) && seen_info.sender_uid == u32(syscall_call(sys_getuid)));
    CHECK(user_vdso_base && seen_return == user_vdso_base + 0x40c);
    CHECK(seen_mask == sig_bit(sig_usr1));
    CHECK(seen_context.regs.cx == u32(sig_usr1) && seen_context.regs.dx == 0x5eed5eed);
    CHECK(seen_context.stack.flags == alt_disabled && seen_context.mask == 0);
    CHECK(blocked() == 0);
}

void classic_frame() {
    CHECK(install(sig_usr2, reinterpret_cast<void*>(usr2_handler), 0) == 0);
    CHECK(install(sig_usr1, reinterpret_cast<void*>(classic_handler), 0, sig_bit(sig_usr2)) == 0);
    CHECK(kill_keeps_registers(sig_usr1));
    CHECK(hits == 1 && seen_sig == sig_usr1);
    CHECK(user_vdso_base && seen_return == user_vdso_base + 0x400);
    CHECK(seen_mask == (sig_bit(sig_usr1) | sig_bit(sig_usr2)));
    CHECK(seen_pending == sig_bit(sig_usr2));
    CHECK(usr2_hits == 1);   // delivered once the return unblocked it
    CHECK(blocked() == 0 && pending() == 0);
}

void reset_to_default() {
    CHECK(install(sig_usr1, reinterpret_cast<void*>(classic_handler), sa_reset) == 0);
    CHECK(install(sig_usr2, reinterpret_cast<void*>(usr2_handler), 0) == 0);
    CHECK(syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1) == 0);
    CHECK(hits == 1);
    signal_action old = {1, 1, 1, 1};
    CHECK(syscall_call(sys_sigaction, sig_usr1, 0, long(&old), 8) == 0);
    CHECK(old.handler == 0);
}

void no_defer() {
    CHECK(install(sig_usr1, reinterpret_cast<void*>(nested_handler), sa_no_defer) == 0);
    CHECK(syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1) == 0);
    CHECK(hits == 2 && max_depth == 2 && seen_mask == 0);
    hits = 0;
    max_depth = 0;
    // Deferred: the second arrives after the first handler returned.
    CHECK(install(sig_usr1, reinterpret_cast<void*>(nested_handler), 0) == 0);
    CHECK(syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1) == 0);
    CHECK(hits == 2 && max_depth == 1 && seen_mask == sig_bit(sig_usr1));
}

void from_child() {
    u64 usr1 = sig_bit(sig_usr1);
    CHECK(syscall_call(sys_sigprocmask, mask_block, long(&usr1), 0, 8) == 0);
    CHECK(install(sig_usr1, reinterpret_cast<void*>(rt_handler), sa_info) == 0);
    long child = syscall_call(sys_fork);
    if (child == 0) exit_process(syscall_call(sys_kill, syscall_call(sys_getppid), sig_usr1) == 0 ? 0 : 1);
    CHECK(child > 0);
    CHECK(syscall_call(sys_sigsuspend, 0, 0, 0) == -err_intr);
    CHECK(hits == 1 && seen_info.signal_number == sig_usr1 && seen_info.sender_pid == child);
    CHECK(blocked() == usr1);
    u32 status = ~0u;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
}

void pending_then_suspend() {
    u64 usr1 = sig_bit(sig_usr1), none = 0;
    CHECK(install(sig_usr1, reinterpret_cast<void*>(rt_handler), sa_info) == 0);
    CHECK(syscall_call(sys_sigprocmask, mask_set, long(&usr1), 0, 8) == 0);
    CHECK(syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1) == 0);
    CHECK(hits == 0 && pending() == usr1);
    CHECK(syscall_call(sys_sigsuspend_mask, long(&none), 8) == -err_intr);
    CHECK(hits == 1);
    CHECK(seen_mask == usr1);
    CHECK(seen_context.mask == usr1);   // the mask from before the suspend comes back
    CHECK(blocked() == usr1 && pending() == 0);
    u64 old = 0;
    CHECK(syscall_call(sys_sigprocmask, mask_unblock, long(&usr1), long(&old), 8) == 0 && old == usr1);
    CHECK(blocked() == 0 && hits == 1);
}

char alt_area[16384] __attribute__((aligned(16)));

void alternate_stack() {
    alt_stack s = {u32(uptr(alt_area)), 0, sizeof alt_area};
    CHECK(syscall_call(sys_sigaltstack, long(&s), 0) == 0);
    CHECK(install(sig_usr1, reinterpret_cast<void*>(alt_handler), sa_info | sa_on_stack) == 0);
    CHECK(kill_keeps_registers(sig_usr1));
    CHECK(hits == 1);
    CHECK(seen_local >= s.base && seen_local < s.base + s.size);
    CHECK(seen_alt_flags == alt_on);
    CHECK(seen_context.stack.base == s.base && seen_context.stack.size == s.size && seen_context.stack.flags == 0);
    alt_stack now = {0, 9, 0};
    CHECK(syscall_call(sys_sigaltstack, 0, long(&now)) == 0 && now.flags == 0 && now.base == s.base);
    // Without the flag the handler runs on the ordinary stack.
    CHECK(install(sig_usr1, reinterpret_cast<void*>(alt_handler), sa_info) == 0);
    CHECK(kill_keeps_registers(sig_usr1));
    CHECK(hits == 2 && !(seen_local >= s.base && seen_local < s.base + s.size) && seen_alt_flags == 0);
}

u32 load_from(u32 address) {
    u32 result = 0;
    asm volatile("movl (%1), %0" : "+a"(result) : "c"(address) : "memory");
    return result;
}

// The same load with the stack lowered by `gap` into pages not touched yet: the handler's
// frame is written below the stack pointer, so writing it may bring in a page first.
__attribute__((noinline)) u32 load_from_below(u32 gap, u32 address) {
    void* pad = __builtin_alloca(gap);
    asm volatile("" : : "r"(pad) : "memory");
    return load_from(address);
}

void check_segv_seen(u32 result, int hits_now) {
    CHECK(result == 0x600d && hits == hits_now && seen_sig == sig_segv);
    CHECK(seen_info.signal_number == sig_segv && seen_info.code == code_map_error);
    CHECK(u32(seen_info.sender_pid) == 0x10);
    CHECK(seen_context.regs.fault_address == 0x10);
    CHECK(seen_context.regs.cx == 0x10);
    CHECK(seen_context.regs.trap_number == 14 && seen_context.regs.error_code == 4);   // user read, no page
}

void bad_access() {
    CHECK(install(sig_segv, reinterpret_cast<void*>(segv_handler), sa_info) == 0);
    check_segv_seen(load_from(0x10), 1);
    // Each step lowers the stack by a page and a sixteenth below all that was touched before,
    // so some frame crosses into a page of its own: the fault that brings it in during the
    // delivery must not change what the handler is told about the first.
    for (int i = 1; i <= 16; i++) check_segv_seen(load_from_below(0x1100u * i, 0x10), 1 + i);
    CHECK(blocked() == 0);
}

// The breakpoint and overflow instructions are user mode's: each reaches its own trap, whose
// signal names it in the context (trap number 3 or 4) and resumes after the one-byte
// instruction. A protection fault (number 13) would stop on it instead: stepped over here, so
// that a kernel that faults reports a failed check rather than looping.
constexpr int sig_trap = 5, code_kernel = 0x80;

void trap_handler(int sig, signal_info* info, void* context) {
    note(sig);
    seen_info = *info;
    user_context* uc = static_cast<user_context*>(context);
    seen_context = *uc;
    if (uc->regs.trap_number == 13) uc->regs.ip += 1;
}

void check_trap_seen(int sig, u32 trap, u32 after, int hits_now) {
    CHECK(hits == hits_now && seen_sig == sig);
    CHECK(seen_info.signal_number == sig && seen_info.code == code_kernel && seen_info.sender_pid == 0);
    CHECK(seen_context.regs.trap_number == trap && seen_context.regs.error_code == 0);
    CHECK(seen_context.regs.ip == after);
}

void instruction_traps() {
    CHECK(install(sig_trap, reinterpret_cast<void*>(trap_handler), sa_info) == 0);
    CHECK(install(sig_segv, reinterpret_cast<void*>(trap_handler), sa_info) == 0);
    u32 after = 0;
    asm volatile("int3\n1:\tmovl $1b, %0" : "=r"(after) : : "memory");
    check_trap_seen(sig_trap, 3, after, 1);
    // into traps only with the overflow flag set: 0x7fffffff + 1 sets it, 0 + 0 does not.
    asm volatile("movl $0x7fffffff, %%eax\n\taddl $1, %%eax\n\tinto\n1:\tmovl $1b, %0"
                 : "=r"(after) : : "eax", "cc", "memory");
    check_trap_seen(sig_segv, 4, after, 2);
    asm volatile("xorl %%eax, %%eax\n\taddl $0, %%eax\n\tinto" : : : "eax", "cc", "memory");
    CHECK(hits == 2);
    CHECK(blocked() == 0);
}

// The frame goes to a stack no one touched yet: the kernel's own faults while writing it must
// not replace the address of the fault the frame reports.
void bad_access_on_fresh_stack() {
    long area = syscall_call(sys_mmap, 0, 16384, prot_read | prot_write, map_private | map_anonymous, -1, 0);
    CHECK(area < -4095 || area >= 0);
    alt_stack s = {u32(area), 0, 16384};
    CHECK(syscall_call(sys_sigaltstack, long(&s), 0) == 0);
    if (failed_line) return;
    CHECK(install(sig_segv, reinterpret_cast<void*>(segv_handler), sa_info | sa_on_stack) == 0);
    check_segv_seen(load_from(0x10), 1);
    CHECK(blocked() == 0);
}

// A frame that cannot be written (the alternate stack is not mapped) ends the program by SIGSEGV.
void unwritable_frame() {
    alt_stack s = {0x10000, 0, 0x4000};
    CHECK(syscall_call(sys_sigaltstack, long(&s), 0) == 0);
    CHECK(install(sig_usr1, reinterpret_cast<void*>(rt_handler), sa_info | sa_on_stack) == 0);
    if (failed_line) return;
    syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1);
    failed_line = __LINE__;
}

struct probe_case {
    const char* name;
    void (*run)();
};

const probe_case cases[] = {
    {"rt", real_time_frame},   {"classic", classic_frame}, {"reset", reset_to_default},
    {"nodefer", no_defer},     {"child", from_child},      {"pending", pending_then_suspend},
    {"altstack", alternate_stack}, {"segv", bad_access}, {"segvfresh", bad_access_on_fresh_stack},
    {"badframe", unwritable_frame}, {"traps", instruction_traps},
};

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
