// Calls through both entries, the software interrupt and the shared object's fast entry, and
// checks what comes back. Exit code 42 when every check held, else the number of the first
// check that failed.
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr int all_passed = 42;

int first_failed;
int check_number;

void check(bool ok) {
    check_number++;
    if (!ok && !first_failed) first_failed = check_number;
}

}  // namespace

extern "C" const unsigned long* user_auxiliary_vector;
extern "C" void _start();

unsigned long aux_value(unsigned long type) {
    for (const unsigned long* a = user_auxiliary_vector; a[0]; a += 2)
        if (a[0] == type) return a[1];
    return ~0ul;
}

int main(int argc, char** argv, char**) {
    // 1-2: the fast entry was published, at the offset the kernel returns next to.
    check(user_syscall_entry != 0);
    check(user_syscall_entry == user_vdso_base + 0x414);

    // 3-5: identity through both entries.
    long pid = syscall_trap(sys_getpid);
    check(pid > 0);
    check(syscall_call(sys_getpid) == pid);
    check(syscall_call(sys_gettid) == pid && syscall_trap(sys_gettid) == pid);

    // 6-7: the clock of process times (it may start near the top of the word: not an error)
    // moves forward, never back.
    // The result may lie where errors do (from 259 s to 300 s of uptime): success shows in the
    // record being written (children's times are never negative).
    process_times t{};
    t.children_user = -1;
    long ticks = syscall_trap(sys_times, long(&t));
    check(t.children_user >= 0);
    long later = syscall_call(sys_times, long(&t));
    check(u32(later - ticks) < 100000);

    // 8-10: numbers without a handler, at and past the table's end.
    check(syscall_trap(17) == -err_nosys && syscall_call(17) == -err_nosys);
    check(syscall_trap(syscall_table_size) == -err_nosys && syscall_call(syscall_table_size) == -err_nosys);
    check(syscall_trap(100000) == -err_nosys && syscall_call(-1) == -err_nosys);

    // 11-12: a bad pointer is refused, never written: the kernel's half and an unmapped page.
    check(syscall_trap(sys_times, long(0xc0000000)) == -err_fault);
    check(syscall_call(sys_times, 1) == -err_fault);

    // 13-15: six arguments through the fast entry (the sixth read at the saved bp): a copy
    // from this process into itself, then the same with the sixth (flags) nonzero.
    static volatile u32 source = 0x5eedf00d;
    u32 target = 0;
    io_vector local = {&target, sizeof target};
    io_vector remote = {const_cast<u32*>(&source), sizeof source};
    check(syscall_call(sys_process_vm_readv, pid, long(&local), 1, long(&remote), 1, 0) == 4);
    check(target == 0x5eedf00d);
    check(syscall_call(sys_process_vm_readv, pid, long(&local), 1, long(&remote), 1, 1) == -err_inval);

    // 16: a thousand fast calls in a row, each answered alike.
    long same = 0;
    for (int i = 0; i < 1000; i++) same += syscall_call(sys_getpid) == pid;
    check(same == 1000);

    // 17-18: the stack as the start code found it: the arguments, and a vector naming this
    // program's entry and the page size.
    check(argc == 1 && argv[0][0] == 'p' && argv[1] == nullptr);
    check(aux_value(at_entry) == (unsigned long)&_start && aux_value(at_pagesz) == 4096);

    // 19-21: fork through the fast entry: the child comes back from the call with 0 and its own
    // id, and its exit code reaches the parent's wait.
    long child = syscall_call(sys_fork);
    if (child == 0) {
        long self = syscall_trap(sys_getpid);
        exit_process(self != pid && self > 0 ? 3 : 4);
    }
    check(child > 0 && child != pid);
    u32 status = 0;
    check(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);
    check(status == 3u << 8);

    // 22-23: the wall clock in seconds through both entries, stored where asked; a pointer
    // into the kernel's half is refused.
    s32 seconds = 0;
    long now = syscall_call(sys_time, long(&seconds));
    check(now > 0 && now == seconds && syscall_trap(sys_time, 0) >= now);
    check(syscall_trap(sys_time, long(0xc0000000)) == -err_fault);

    return first_failed ? first_failed : all_passed;
}
