// Loads fs with a segment of its local descriptor table, clears that entry and then calls the
// kernel, through each entry: the way back must not stop on the dead selector. Exit code 42
// when fs came back null each time and the segment worked while it existed, else the number of
// the first check that failed.
#include "user/include/syscall.h"

namespace {

using namespace user;

struct segment_record {
    u32 entry_number, base, limit, flags;
};
constexpr u32 seg_32bit = 0x1, seg_empty = 0x8 | 0x20;  // read/execute-only and not present
constexpr u32 ldt_write = 0x11;
constexpr u32 ldt_selector_0 = 0x7;  // entry 0, local table, privilege 3

volatile u32 marker = 0x1dea1dea;

u32 fs_read() {
    u32 v;
    asm volatile("movl %%fs, %0" : "=r"(v));
    return v & 0xffff;
}

int round(long (*call)(long, long, long, long, long, long, long), int base) {
    segment_record live = {0, u32(uptr(&marker)), 3, seg_32bit};
    if (call(sys_modify_ldt, ldt_write, long(&live), sizeof live, 0, 0, 0) != 0) return base + 1;
    asm volatile("movl %0, %%fs" : : "r"(ldt_selector_0));
    u32 seen;
    asm volatile("movl %%fs:0, %0" : "=r"(seen));
    if (seen != marker) return base + 2;
    segment_record dead = {0, 0, 0, seg_empty};
    if (call(sys_modify_ldt, ldt_write, long(&dead), sizeof dead, 0, 0, 0) != 0) return base + 3;
    // fs still holds the selector; this call's return loads it again.
    if (call(sys_getpid, 0, 0, 0, 0, 0, 0) <= 0) return base + 4;
    if (fs_read() != 0) return base + 5;
    return 0;
}

}  // namespace

int main(int, char**, char**) {
    if (int r = round(syscall_trap, 0)) return r;
    if (int r = round(syscall_call, 10)) return r;
    return 42;
}
