// The C side of program entry: arguments, environment and the auxiliary vector from the
// initial stack, then main; its result is the exit code.
#include "user/include/syscall.h"

extern "C" {
unsigned long user_syscall_entry;
unsigned long user_vdso_base;
char** user_environment;
const unsigned long* user_auxiliary_vector;
}

int main(int argc, char** argv, char** envp);

extern "C" [[noreturn]] void user_start(unsigned long* sp) {
    int argc = int(sp[0]);
    char** argv = reinterpret_cast<char**>(sp + 1);
    char** envp = argv + argc + 1;
    char** e = envp;
    while (*e) e++;
    const unsigned long* aux = reinterpret_cast<const unsigned long*>(e + 1);
    user_environment = envp;
    user_auxiliary_vector = aux;
    for (const unsigned long* a = aux; a[0] != user::at_null; a += 2) {
        if (a[0] == user::at_sysinfo) user_syscall_entry = a[1];
        if (a[0] == user::at_sysinfo_ehdr) user_vdso_base = a[1];
    }
    user::exit_process(main(argc, argv, envp));
}
