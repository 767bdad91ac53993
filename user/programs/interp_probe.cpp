// A program that names the tiny interpreter: it runs after the interpreter handed over and
// checks the vector both saw. Exit code 42 when every check held.
#include "user/include/syscall.h"

__attribute__((section(".interp"), used)) static const char interpreter[] = "/bin/tiny_interp";

extern "C" const unsigned long* user_auxiliary_vector;
extern "C" void _start();

namespace {

unsigned long aux_value(unsigned long type) {
    for (const unsigned long* a = user_auxiliary_vector; a[0]; a += 2)
        if (a[0] == type) return a[1];
    return 0;
}

}  // namespace

int main(int argc, char**, char**) {
    unsigned long base = aux_value(7);
    const unsigned char* h = reinterpret_cast<const unsigned char*>(base);
    if (!base || (base & 0xfff)) return 1;
    if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[16] != 3) return 2;  // a shared object
    if (aux_value(user::at_entry) != reinterpret_cast<unsigned long>(&_start)) return 3;
    if (argc < 1) return 4;
    return 42;
}
