// The smallest program interpreter: a position-independent image the loader maps beside a
// program that names it. It checks that the auxiliary vector gives its own base, then hands
// the untouched stack to the program's entry. Exit code 13 when the vector is wrong.
#include "user/include/abi.h"
#include "user/include/syscall_numbers.h"

// Hidden: reached relative to the code, with no relocation left to apply.
extern "C" [[gnu::visibility("hidden")]] const unsigned char __ehdr_start[];

asm(".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "    movl %esp, %esi\n"
    "    andl $-16, %esp\n"
    "    subl $12, %esp\n"
    "    pushl %esi\n"
    "    call interp_main\n"
    "    movl %esi, %esp\n"
    "    xorl %edx, %edx\n"
    "    xorl %ebp, %ebp\n"
    "    jmp *%eax\n");

extern "C" [[gnu::used]] unsigned long interp_main(unsigned long* sp) {
    unsigned long argc = sp[0];
    unsigned long* p = sp + 1 + argc + 1;
    while (*p) p++;
    unsigned long entry = 0, base = 0;
    for (const unsigned long* a = p + 1; a[0]; a += 2) {
        if (a[0] == user::at_entry) entry = a[1];
        if (a[0] == 7) base = a[1];
    }
    if (!entry || base != reinterpret_cast<unsigned long>(__ehdr_start))
        for (;;) asm volatile("int $0x80" : : "a"(user::sys_exit_group), "b"(13) : "memory");
    return entry;
}
