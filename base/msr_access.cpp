// Fault-safe model-register access on this CPU and on a chosen one.
#include "base/msr_access.h"

#include "base/lib/extable.h"
#include "sched/work/cross_call.h"

namespace kern {

#if KERN_IMAGE

// The register-set forms load and store all general registers: assembly in base/image.
extern "C" int msr_regs_read_raw(u32* regs) __attribute__((regparm(3)));
extern "C" int msr_regs_write_raw(u32* regs) __attribute__((regparm(3)));

int msr_read_safe(u32 msr, u32* lo, u32* hi) {
    int r = 0;
    u32 a, d;
    // If rdmsr at label 1 faults, the exception table resumes at 3, which sets r to -eio, clears
    // eax and edx, and jumps back to 2. r is an in-out operand because the good path never writes
    // it: its initial 0 must survive.
    asm volatile("1: rdmsr\n2:\n"
                 ".pushsection .text.fixup, \"ax\"\n"
                 "3: movl %[err], %[r]\n xorl %%eax, %%eax\n xorl %%edx, %%edx\n jmp 2b\n"
                 ".popsection\n"
                 KERN_EXTABLE_ENTRY("1b", "3b")
                 : [r] "+r"(r), "=a"(a), "=d"(d)
                 : "c"(msr), [err] "i"(-eio));
    *lo = a;
    *hi = d;
    return r;
}

int msr_write_safe(u32 msr, u32 lo, u32 hi) {
    int r = 0;
    // The same fix-up as the read, with no outputs to clear. The memory clobber keeps the compiler
    // from moving memory accesses across the write, which may change how the CPU behaves.
    asm volatile("1: wrmsr\n2:\n"
                 ".pushsection .text.fixup, \"ax\"\n"
                 "3: movl %[err], %[r]\n jmp 2b\n"
                 ".popsection\n"
                 KERN_EXTABLE_ENTRY("1b", "3b")
                 : [r] "+r"(r)
                 : "c"(msr), "a"(lo), "d"(hi), [err] "i"(-eio)
                 : "memory");
    return r;
}

int msr_regs_read_safe(u32 regs[msr_regs_words]) { return msr_regs_read_raw(regs); }
int msr_regs_write_safe(u32 regs[msr_regs_words]) { return msr_regs_write_raw(regs); }

#endif  // the host build's forms are in base/host/hw_fake.cpp

namespace {

// Carries arguments out and results back through the cross call's single void pointer. It lives on
// the requester's stack, so it is valid only while that caller waits.
struct msr_call {
    u32 msr;
    u32 lo, hi;
    u32* regs;
    int result;
};

void read_here(void* data) {
    auto* c = static_cast<msr_call*>(data);
    c->result = msr_read_safe(c->msr, &c->lo, &c->hi);
}
void write_here(void* data) {
    auto* c = static_cast<msr_call*>(data);
    c->result = msr_write_safe(c->msr, c->lo, c->hi);
}
void regs_read_here(void* data) {
    auto* c = static_cast<msr_call*>(data);
    c->result = msr_regs_read_safe(c->regs);
}
void regs_write_here(void* data) {
    auto* c = static_cast<msr_call*>(data);
    c->result = msr_regs_write_safe(c->regs);
}

// The call's own error wins, because func then left no result: for an unreachable CPU, -6 is
// returned although c->result still holds its initial 0. Otherwise the access's own 0 or -eio
// comes back.
int run_on(int cpu, void (*func)(void*), msr_call* c) {
    int r = cross_call_one_cpu(cpu, func, c, true);
    return r ? r : c->result;
}

}  // namespace

// Both outputs are written on every path; a failed call or a faulting access gives 0 in each,
// never a stale value.
int msr_read_safe_on_cpu(int cpu, u32 msr, u32* lo, u32* hi) {
    msr_call c = {.msr = msr};
    int r = run_on(cpu, read_here, &c);
    *lo = r ? 0 : c.lo;
    *hi = r ? 0 : c.hi;
    return r;
}

int msr_write_safe_on_cpu(int cpu, u32 msr, u32 lo, u32 hi) {
    msr_call c = {.msr = msr, .lo = lo, .hi = hi};
    return run_on(cpu, write_here, &c);
}

// The block is the caller's: the remote CPU reads and fills it while the caller waits.
int msr_regs_read_safe_on_cpu(int cpu, u32 regs[msr_regs_words]) {
    msr_call c = {.regs = regs};
    return run_on(cpu, regs_read_here, &c);
}

int msr_regs_write_safe_on_cpu(int cpu, u32 regs[msr_regs_words]) {
    msr_call c = {.regs = regs};
    return run_on(cpu, regs_write_here, &c);
}

}  // namespace kern
