#pragma once
// The host build's programmable hardware: tests set port, MSR and CPUID answers and read back
// what the kernel wrote. One fake per process; tests that use it reset it first.
#include "base/hw.h"
#include "base/percpu.h"

namespace kern {

struct hw_fake_state {
    // Ports: reads return port_value[port] unless a reader is installed; writes are logged.
    u8 (*port_reader)(u16 port, int width) = nullptr;
    void (*port_writer)(u16 port, u32 value, int width) = nullptr;
    u32 port_value[65536] = {};
    // MSRs and CPUID leaves: plain tables a test fills.
    u64 msr[4096] = {};
    // Per-CPU MSR files: when msr_per_cpu is set, each CPU reads and writes its own table.
    // The hooks, when set, come first for any CPU: a reader that returns true answered with
    // *value, a writer that returns true took the write (so a test can model registers that
    // CPUs share or that keep only some bits).
    bool msr_per_cpu = false;
    u64 msr_file[max_cpus][4096] = {};
    bool (*msr_reader)(int cpu, u32 msr, u64* value) = nullptr;
    bool (*msr_writer)(int cpu, u32 msr, u64 value) = nullptr;
    // When set, says which accesses of the fault-safe routines the processor would refuse.
    bool (*msr_faults)(u32 msr, bool write) = nullptr;
    cpuid_result cpuid_leaf[64] = {};
    cpuid_result cpuid_ext_leaf[64] = {};
    // When set, answers every CPUID leaf and sub-leaf in place of the tables.
    cpuid_result (*cpuid_reader)(u32 leaf, u32 subleaf) = nullptr;
    u64 tsc = 0;
    u32 tsc_step = 1;
    u32 cr[5] = {};
    void (*cr_writer)(int n, u32 value) = nullptr;  // called after each control-register write
    u32 dr[8] = {};
    u32 dr7_writes = 0;
    u32 flags = eflags_if;
    descriptor_pointer gdt = {}, idt = {};
    u16 tr = 0, ldt = 0;
    u32 halts = 0, tlb_flushes = 0;
    // Device registers in memory: when set, every access goes to these (a test's register
    // file, addressed as the kernel addresses it).
    u32 (*mmio_reader)(uptr address, int width) = nullptr;
    void (*mmio_writer)(uptr address, u32 value, int width) = nullptr;
    // Monitor/wait: each wait is counted with its hint and extension; the hook, when set,
    // stands for what wakes the CPU.
    u32 mwaits = 0, mwait_hint = 0, mwait_ext = 0;
    void (*mwait_hook)(u32 hint, u32 ext) = nullptr;
};

hw_fake_state& hw_fake();
void hw_fake_reset();

// The CPU the calling host thread stands for (0 unless a test sets it).
void host_set_current_cpu(int cpu);

}  // namespace kern
