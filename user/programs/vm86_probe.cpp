// Real-mode code in virtual-8086 episodes, as root: one megabyte mapped at address 0 holds a
// snippet and its interrupt vectors. Entered through the new call, the snippet's pushf, cli,
// sti and popf see the virtual interrupt flag with IOPL 3, a reflected int 0x10 runs its
// handler and returns by iret, and an int 0x21 whose service the block marks ends the episode
// with 0x2102; entered again through the old call at the next instruction, a hlt ends it with
// 1. A real-mode loop is left with 0 for an alarm whose handler then runs; entered again past
// the loop with the screen window tracked, a write to 0xb8010 marks its page in the screen
// bitmap before a hlt ends the episode. "vm86_probe irq" instead claims line 3 of the second
// serial port and enables its transmit interrupt under raised I/O privilege: signal 10 arrives
// once, the pending word shows bit 3, and collecting gives 1 once. Exit code 42 when every check held, else the line of the first that failed.
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

// The user block of an episode: the register part, then the block's own fields.
struct v86_block {
    u32 bx, cx, dx, si, di, bp, ax;
    u32 pm_ds, pm_es, pm_fs, pm_gs, orig_ax;
    u32 ip, cs, flags, sp, ss;
    u32 es, ds, fs, gs;
    u32 block_flags, screen_bitmap, cpu_type;
    u32 int_revectored[8], int21_revectored[8];
    u32 extended;
    u32 debugger_bitmap[8];
};
static_assert(sizeof(v86_block) == 0xc4);

constexpr u32 code_seg = 0x1000, handler_seg = 0x1100, stack_seg = 0x2000;
constexpr u32 flag_if = 0x200, iopl3 = 0x3000, flag_vm = 0x20000, flag_vif = 0x80000;

// pushf; pop ax; mov bx, ax; cli; pushf; pop cx; sti; pushf; pop dx; push dx; popf;
// int 0x10; mov ah, 2; int 0x21; hlt
const u8 snippet[] = {0x9c, 0x58, 0x89, 0xc3, 0xfa, 0x9c, 0x59, 0xfb, 0x9c, 0x5a, 0x52, 0x9d,
                      0xcd, 0x10, 0xb4, 0x02, 0xcd, 0x21, 0xf4};
constexpr u32 after_int21 = 18;
// At 0x40: jmp $; then mov ax, 0xb800; mov es, ax; mov byte [es:0x10], 0x41; hlt
constexpr u32 loop_ip = 0x40, screen_ip = 0x42, screen_hlt_ip = 0x4d;
const u8 loop_and_screen[] = {0xeb, 0xfe, 0xb8, 0x00, 0xb8, 0x8e, 0xc0, 0x26, 0xc6, 0x06, 0x10, 0x00, 0x41, 0xf4};
constexpr int sig_alrm = 14;
volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }

// mov si, 0x5a5a; iret
const u8 handler[] = {0xbe, 0x5a, 0x5a, 0xcf};

v86_block block;

#define CHECK(c) \
    do {         \
        if (!(c)) return __LINE__; \
    } while (0)

int run() {
    long m = syscall_call(sys_mmap, 0, 0x100000, prot_read | prot_write | prot_exec,
                          map_private | map_fixed | map_anonymous, -1, 0);
    CHECK(m == 0);
    u8* low = reinterpret_cast<u8*>(m);
    asm("" : "+r"(low));  // address 0 is memory here, whatever the compiler assumes of it
    for (u32 i = 0; i < sizeof snippet; i++) low[code_seg * 16 + i] = snippet[i];
    for (u32 i = 0; i < sizeof handler; i++) low[handler_seg * 16 + i] = handler[i];
    for (u32 i = 0; i < sizeof loop_and_screen; i++) low[code_seg * 16 + loop_ip + i] = loop_and_screen[i];
    low[0xb8010] = 0;  // present, so that tracking has an entry to protect
    auto* vectors = reinterpret_cast<volatile u32*>(low);
    vectors[0x10] = handler_seg << 16;
    vectors[0x21] = 0xf000fff0;  // never taken: the service bitmap ends the call first

    // Refusals first: a block at 0, an unreadable one, a claim of a line below 3.
    CHECK(syscall_call(sys_v86_mode, 0) == 0);
    CHECK(syscall_call(sys_v86_mode, 1, 0) == -err_fault);
    CHECK(syscall_trap(sys_v86_mode_old, 0) == -err_fault);
    CHECK(syscall_trap(sys_v86_mode_old, 0x200000) == -err_fault);
    CHECK(syscall_call(sys_v86_mode, 3, 2 | 10 << 8) == -err_perm);
    CHECK(syscall_call(sys_v86_mode, 5) == 0);

    block.cs = code_seg;
    block.ip = 0;
    block.ss = stack_seg;
    block.sp = 0xfffe;
    block.flags = flag_vif | 0x2;  // the virtual interrupt flag on
    block.cpu_type = 3;
    block.int21_revectored[0] = 1u << 2;  // ah 2
    CHECK(syscall_call(sys_v86_mode, 1, long(&block)) == 0x2102);
    CHECK((block.bx & (flag_if | iopl3)) == (flag_if | iopl3));  // pushf: IF virtual, IOPL 3
    CHECK((block.cx & (flag_if | iopl3)) == iopl3);              // after cli
    CHECK((block.dx & (flag_if | iopl3)) == (flag_if | iopl3));  // after sti
    CHECK((block.si & 0xffff) == 0x5a5a);                        // the int 0x10 handler ran
    CHECK((block.ax & 0xff00) == 0x0200);
    CHECK(block.cs == code_seg && (block.ip & 0xffff) == after_int21);
    CHECK((block.sp & 0xffff) == 0xfffe && block.ss == stack_seg);
    CHECK((block.flags & (flag_vm | flag_vif)) == (flag_vm | flag_vif));  // iret turned it back on

    CHECK(syscall_trap(sys_v86_mode_old, long(&block)) == 1);
    CHECK((block.ip & 0xffff) == after_int21);  // the hlt was not passed
    // A loop left for an alarm: result 0, the handler ran on the way back from the call.
    signal_action a = {u32(uptr(&on_alarm)), 0, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_alrm, long(&a), 0, 8) == 0);
    block.ip = loop_ip;
    CHECK(syscall_call(sys_alarm, 1) == 0);
    CHECK(syscall_call(sys_v86_mode, 1, long(&block)) == 0);
    CHECK(alarms == 1);
    CHECK((block.ip & 0xffff) == loop_ip && block.cs == code_seg);

    // Re-entered past the loop with the screen window tracked.
    block.ip = screen_ip;
    block.block_flags = 1;
    block.screen_bitmap = 0;
    CHECK(syscall_trap(sys_v86_mode_old, long(&block)) == 1);
    CHECK((block.ip & 0xffff) == screen_hlt_ip);
    CHECK(block.screen_bitmap == 1u << ((0xb8000 - 0xa0000) >> 12));
    CHECK(low[0xb8010] == 0x41);

    // The program goes on normally afterwards.
    CHECK(syscall_call(sys_getpid) > 0);
    return 42;
}

// The second serial port: its transmit-empty interrupt fires as soon as it is enabled.
constexpr u16 com2 = 0x2f8, com2_ier = com2 + 1, com2_iir = com2 + 2, com2_mcr = com2 + 4, com2_scratch = com2 + 7;
volatile int usr1s;
void on_usr1(int) { usr1s = usr1s + 1; }

void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

int irq_claim() {
    CHECK(syscall_call(sys_io_privilege_level, 3) == 0);
    outb(com2_scratch, 0x5a);
    CHECK(inb(com2_scratch) == 0x5a);  // the port is there
    signal_action a = {u32(uptr(&on_usr1)), 0, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_usr1, long(&a), 0, 8) == 0);
    CHECK(syscall_call(sys_v86_mode, 3, 3 | sig_usr1 << 8) == 3);
    CHECK(syscall_call(sys_v86_mode, 3, 3 | sig_usr1 << 8) == -err_perm);  // owned now
    CHECK(syscall_call(sys_v86_mode, 6, 3) == 0);                            // nothing yet
    outb(com2_mcr, 0x08);  // the interrupt output
    inb(com2_iir);
    outb(com2_ier, 0x02);
    struct time_spec {
        long seconds, nanoseconds;
    } pause = {0, 10'000'000};
    for (int i = 0; i < 500 && !usr1s; i++) syscall_call(sys_nanosleep, long(&pause), 0);
    CHECK(usr1s == 1);
    CHECK(syscall_call(sys_v86_mode, 5) & (1 << 3));
    outb(com2_ier, 0);  // quiet before the line is enabled again
    inb(com2_iir);
    CHECK(syscall_call(sys_v86_mode, 6, 3) == 1);
    CHECK(syscall_call(sys_v86_mode, 6, 3) == 0);
    CHECK((syscall_call(sys_v86_mode, 5) & (1 << 3)) == 0);
    CHECK(usr1s == 1);
    CHECK(syscall_call(sys_v86_mode, 4, 3) == 0);
    CHECK(syscall_call(sys_v86_mode, 6, 3) == 0);  // no longer ours
    return 42;
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc > 1 && argv[1][0] == 'i') return irq_claim();
    return run();
}
