// Loading new kernels from user space (the boot reserves 16 MB at 64 MB for a crash kernel): a
// small kernel of ours loads as a restart target and as a crash kernel, which the kernel
// directory's files then show; the load call's refusals leave the crash kernel in place;
// another user may not load at all; loading nothing unloads. With the argument "jump" the
// probe then restarts into the loaded kernel, which prints a banner and ends the machine; with
// "crash" it leaves a crash kernel loaded that prints the crash notes it is pointed at.
// Exits 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

// The small kernel: entered at its first byte with paging off, it writes its lines on the
// first serial port and leaves QEMU through isa-debug-exit with status 0 ("all passed").
asm(R"(
    .pushsection .rodata
    .globl tiny_kernel_start, tiny_kernel_end
tiny_kernel_start:
    call 1f
1:  popl %esi
    addl $(2f - 1b), %esi
3:  movb (%esi), %bl
    testb %bl, %bl
    jz 5f
4:  movw $0x3fd, %dx
    inb %dx, %al
    testb $0x20, %al
    jz 4b
    movw $0x3f8, %dx
    movb %bl, %al
    outb %al, %dx
    incl %esi
    jmp 3b
5:  movw $0xf4, %dx
    xorl %eax, %eax
    outl %eax, %dx
6:  hlt
    jmp 6b
2:  .ascii "replacement kernel: entered at its first byte\n"
    .ascii "1 passed, 0 failed\n"
    .byte 0
tiny_kernel_end:
    .popsection
)");
extern "C" const char tiny_kernel_start[], tiny_kernel_end[];

// The crash kernel: prints, in hex, the note block whose address and length the loader put in
// its last two words, 32 bytes a line, then leaves QEMU as the small kernel does.
asm(R"(
    .pushsection .rodata
    .globl crash_kernel_start, crash_kernel_end
crash_kernel_start:
    call 1f
1:  popl %ebp
    subl $(1b - crash_kernel_start), %ebp
    leal (banner - crash_kernel_start)(%ebp), %esi
    call puts
    movl (notes_at - crash_kernel_start)(%ebp), %esi
    movl (notes_length - crash_kernel_start)(%ebp), %edi
    xorl %ecx, %ecx
2:  cmpl %edi, %ecx
    jae 4f
    testb $31, %cl
    jnz 3f
    pushl %esi
    leal (line_start - crash_kernel_start)(%ebp), %esi
    call puts
    popl %esi
3:  movb (%esi,%ecx), %al
    call put_hex
    incl %ecx
    testb $31, %cl
    jnz 2b
    movb $10, %al
    call putc
    jmp 2b
4:  leal (summary - crash_kernel_start)(%ebp), %esi
    call puts
    movw $0xf4, %dx
    xorl %eax, %eax
    outl %eax, %dx
5:  hlt
    jmp 5b
puts:
    movb (%esi), %al
    testb %al, %al
    jz 6f
    call putc
    incl %esi
    jmp puts
6:  ret
put_hex:
    pushl %eax
    shrb $4, %al
    call nibble
    popl %eax
nibble:
    andb $15, %al
    addb $48, %al
    cmpb $57, %al
    jbe putc
    addb $39, %al
putc:
    pushl %eax
    pushl %edx
    movb %al, %ah
    movw $0x3fd, %dx
7:  inb %dx, %al
    testb $0x20, %al
    jz 7b
    movw $0x3f8, %dx
    movb %ah, %al
    outb %al, %dx
    popl %edx
    popl %eax
    ret
banner: .asciz "crash kernel: entered\n"
line_start: .asciz "crash notes: "
summary: .asciz "1 passed, 0 failed\n"
    .balign 4
notes_at: .long 0
notes_length: .long 0
crash_kernel_end:
    .popsection
)");
extern "C" const char crash_kernel_start[], crash_kernel_end[];

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_image_load = 283, sys_reboot = 88;
constexpr long new_mount_ns = 0x20000;
constexpr unsigned crash_flag = 1;
constexpr unsigned reserve_start = 0x4000000, reserve_size = 0x1000000;
constexpr unsigned new_kernel_at = 0x100000;

struct segment {
    const void* buffer;
    unsigned buffer_size;
    unsigned dest;
    unsigned mem_size;
};

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

long read_text(const char* path, char* out, long room) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_read, fd, long(out), room - 1);
    syscall_call(sys_close, fd);
    out[n > 0 ? n : 0] = 0;
    return n;
}

bool loaded(const char* which, const char* want) {
    char path[64] = "/tmp/sys/kernel/";
    int n = 16;
    for (const char* w = which; *w;) path[n++] = *w++;
    path[n] = 0;
    char text[16];
    return read_text(path, text, sizeof text) > 0 && same(text, want);
}

long load(unsigned entry, const segment* segs, unsigned count, unsigned flags) {
    return syscall_call(sys_image_load, entry, count, long(segs), flags);
}

}  // namespace

int main(int argc, char** argv, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/sys"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/sys"), long(kofs_type_name), 0, 0) == 0);
    char text[64];
    CHECK(read_text("/tmp/sys/kernel/crash_reserve_size", text, sizeof text) > 0 && same(text, "16777216\n"));

    const unsigned size = unsigned(tiny_kernel_end - tiny_kernel_start);
    static segment segs[17];
    // The restart target at 1 MB, a second segment touching it; the crash kernel in the
    // reservation.
    segs[0] = {tiny_kernel_start, size, new_kernel_at, 0x1000};
    segs[1] = {nullptr, 0, new_kernel_at + 0x1000, 0x3000};
    CHECK(load(new_kernel_at, segs, 2, 0) == 0);
    CHECK(loaded("new_kernel_loaded", "1\n"));
    segs[2] = {tiny_kernel_start, size, reserve_start + 0x10000, 0x2000};
    CHECK(load(reserve_start + 0x10000, segs + 2, 1, crash_flag) == 0);
    CHECK(loaded("crash_kernel_loaded", "1\n"));

    // Refusals, none of which takes the crash kernel away.
    struct refusal {
        segment seg;
        unsigned flags;
        long want;
    } refusals[] = {
        {{nullptr, 0, new_kernel_at + 0x10, 0x1000}, 0, -99},              // unaligned
        {{nullptr, 0, 0xfffff000, 0x2000}, 0, -99},                        // past 4 GB
        {{nullptr, 0, reserve_start - 0x1000, 0x2000}, crash_flag, -99},   // outside the reservation
        {{nullptr, 0, reserve_start + reserve_size - 0x1000, 0x2000}, crash_flag, -99},
        {{tiny_kernel_start, 0x2000, new_kernel_at, 0x1000}, 0, -22},      // buffer above memory
        {{nullptr, 0, new_kernel_at, 0x1000}, 2, -22},                     // reserved flag bit
    };
    for (const refusal& r : refusals) {
        segs[3] = r.seg;
        CHECK(load(r.seg.dest, segs + 3, 1, r.flags) == r.want);
    }
    segs[3] = {nullptr, 0, new_kernel_at, 0x2000};
    segs[4] = {nullptr, 0, new_kernel_at + 0x1000, 0x1000};
    CHECK(load(new_kernel_at, segs + 3, 2, 0) == -22);                          // one page of overlap
    CHECK(load(reserve_start - 0x1000, segs + 2, 1, crash_flag) == -99);        // entry outside
    CHECK(load(new_kernel_at, segs, 17, 0) == -22);
    CHECK(load(new_kernel_at, reinterpret_cast<const segment*>(16), 1, 0) == -14);
    CHECK(loaded("crash_kernel_loaded", "1\n"));
    CHECK(loaded("new_kernel_loaded", "1\n"));

    long child = syscall_call(sys_fork);
    if (child == 0) {
        syscall_call(sys_setuid, 1000);
        exit_process(load(0, segs, 0, 0) == -1 && load(0, segs, 0, crash_flag) == -1 ? 0 : 1);
    }
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    CHECK(loaded("new_kernel_loaded", "1\n"));

    if (argc > 1 && same(argv[1], "crash")) {
        // The crash kernel stays, told where the notes are: "<address> <size>" in hex.
        static char kernel[0x1000];
        unsigned n = unsigned(crash_kernel_end - crash_kernel_start);
        for (unsigned i = 0; i < n; i++) kernel[i] = crash_kernel_start[i];
        CHECK(read_text("/tmp/sys/kernel/crash_info_note", text, sizeof text) > 0);
        unsigned at = 0;
        for (const char* t = text; *t && *t != ' '; t++) at = at * 16 + unsigned(*t <= '9' ? *t - '0' : *t - 'a' + 10);
        unsigned words[2] = {at, 1024 + 4 * 176};
        for (unsigned i = 0; i < 8; i++) kernel[n - 8 + i] = reinterpret_cast<const char*>(words)[i];
        segs[5] = {kernel, n, reserve_start + 0x100000, 0x1000};
        CHECK(load(reserve_start + 0x100000, segs + 5, 1, crash_flag) == 0);
        CHECK(loaded("crash_kernel_loaded", "1\n"));
        exit_process(probe_exit_code());
    }
    // Loading nothing unloads.
    CHECK(load(0, segs, 0, crash_flag) == 0);
    CHECK(loaded("crash_kernel_loaded", "0\n"));
    if (argc > 1 && same(argv[1], "jump")) {
        if (failed_line) exit_process(probe_exit_code());
        // Does not return: the machine is the small kernel's now.
        syscall_call(sys_reboot, long(0xfee1dead), 672274793, long(0x45584543), 0);
        CHECK(false);
    }
    CHECK(load(0, segs, 0, 0) == 0);
    CHECK(loaded("new_kernel_loaded", "0\n"));
    // Restarting with nothing loaded is refused.
    CHECK(syscall_call(sys_reboot, long(0xfee1dead), 672274793, long(0x45584543), 0) == -22);
    exit_process(probe_exit_code());
}
