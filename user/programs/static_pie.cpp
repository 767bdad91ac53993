// A position-independent program with no run-time relocations and no runtime of its own: it
// runs wherever the loader placed it and checks that the auxiliary vector names that place.
// Exit code 42 when every check held, else the number of the first that failed.
#include "user/include/abi.h"
#include "user/include/syscall_numbers.h"

// Hidden: reached relative to the code, with no relocation left to apply.
extern "C" [[gnu::visibility("hidden")]] const unsigned char __ehdr_start[];
extern "C" [[gnu::visibility("hidden")]] void _start();

asm(".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "    xorl %ebp, %ebp\n"
    "    movl %esp, %eax\n"
    "    andl $-16, %esp\n"
    "    subl $12, %esp\n"
    "    pushl %eax\n"
    "    call pie_main\n"
    "    ud2\n");

namespace {

long trap(long n, long a = 0, long b = 0, long c = 0) {
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

}  // namespace

extern "C" [[noreturn, gnu::used]] void pie_main(unsigned long* sp) {
    using namespace user;
    unsigned long argc = sp[0];
    unsigned long* p = sp + 1 + argc + 1;
    while (*p) p++;
    const unsigned long* aux = p + 1;
    unsigned long entry = 0, phdr = 0, base = ~0ul;
    for (const unsigned long* a = aux; a[0]; a += 2) {
        if (a[0] == at_entry) entry = a[1];
        if (a[0] == 3) phdr = a[1];
        if (a[0] == 7) base = a[1];
    }
    unsigned long self = reinterpret_cast<unsigned long>(__ehdr_start);
    unsigned long phoff = *reinterpret_cast<const u32*>(__ehdr_start + 28);
    int failed = 0;
    if (self == 0 || (self & 0xfff)) failed = 1;                              // placed on a page, not at 0
    else if (entry != reinterpret_cast<unsigned long>(&_start)) failed = 2;   // the entry it runs at
    else if (phdr != self + phoff) failed = 3;                                // its header table
    else if (base != 0) failed = 4;                                           // no interpreter
    else if (argc < 1) failed = 5;
    static const char line[] = "static-pie: placed and entered\n";
    if (!failed) trap(sys_write, 1, long(line), sizeof line - 1);
    for (;;) trap(sys_exit_group, failed ? failed : 42);
}
