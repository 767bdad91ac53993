#pragma once
// The hardware seam: every instruction the kernel issues to the processor or a device goes
// through these small functions. The image executes the instruction; the host build calls a
// programmable fake (base/host/hw_fake.h) so tests can script port, MSR and CPUID answers.
#include "base/types.h"
#include "trace/latency/irq_hooks.h"

namespace kern {

struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};

struct descriptor_pointer {
    u16 limit;
    u32 base;
} __attribute__((packed));

constexpr u32 eflags_if = 1u << 9;
constexpr u32 eflags_df = 1u << 10;

#if KERN_IMAGE

inline u8 port_in8(u16 port) { u8 v; asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u16 port_in16(u16 port) { u16 v; asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u32 port_in32(u16 port) { u32 v; asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline void port_out8(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline void port_out16(u16 port, u16 v) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
inline void port_out32(u16 port, u32 v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
inline void io_delay() { asm volatile("outb %%al, $0x80" : : "a"(0)); }

inline u64 msr_read(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64(hi) << 32) | lo;
}
inline void msr_write(u32 msr, u64 v) {
    asm volatile("wrmsr" : : "c"(msr), "a"(u32(v)), "d"(u32(v >> 32)) : "memory");
}
inline cpuid_result cpuid(u32 leaf, u32 subleaf = 0) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}
inline u64 tsc_read() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

#define KERN_CR_ACCESSORS(n)                                                              \
    inline u32 cr##n##_read() { u32 v; asm volatile("mov %%cr" #n ", %0" : "=r"(v)); return v; } \
    inline void cr##n##_write(u32 v) { asm volatile("mov %0, %%cr" #n : : "r"(v) : "memory"); }
KERN_CR_ACCESSORS(0)
KERN_CR_ACCESSORS(2)
KERN_CR_ACCESSORS(3)
KERN_CR_ACCESSORS(4)
#undef KERN_CR_ACCESSORS

// Debug registers 0-3, 6 and 7 (4 and 5 are aliases nothing uses).
inline u32 debug_register_read(int n) {
    u32 v = 0;
    switch (n) {
    case 0: asm volatile("mov %%dr0, %0" : "=r"(v)); break;
    case 1: asm volatile("mov %%dr1, %0" : "=r"(v)); break;
    case 2: asm volatile("mov %%dr2, %0" : "=r"(v)); break;
    case 3: asm volatile("mov %%dr3, %0" : "=r"(v)); break;
    case 6: asm volatile("mov %%dr6, %0" : "=r"(v)); break;
    case 7: asm volatile("mov %%dr7, %0" : "=r"(v)); break;
    }
    return v;
}
inline void debug_register_write(int n, u32 v) {
    switch (n) {
    case 0: asm volatile("mov %0, %%dr0" : : "r"(v)); break;
    case 1: asm volatile("mov %0, %%dr1" : : "r"(v)); break;
    case 2: asm volatile("mov %0, %%dr2" : : "r"(v)); break;
    case 3: asm volatile("mov %0, %%dr3" : : "r"(v)); break;
    case 6: asm volatile("mov %0, %%dr6" : : "r"(v)); break;
    case 7: asm volatile("mov %0, %%dr7" : : "r"(v)); break;
    }
}

inline u32 flags_read() { u32 f; asm volatile("pushfl; popl %0" : "=r"(f) : : "memory"); return f; }
inline void irq_disable_untraced() { asm volatile("cli" : : : "memory"); }
inline void irq_enable_untraced() { asm volatile("sti" : : : "memory"); }
inline void cpu_halt() { asm volatile("hlt" : : : "memory"); }
inline void safe_halt_untraced() { asm volatile("sti; hlt" : : : "memory"); }
inline void cpu_relax() { asm volatile("pause" : : : "memory"); }

inline void gdt_load(const descriptor_pointer& p) { asm volatile("lgdt %0" : : "m"(p)); }
inline void idt_load(const descriptor_pointer& p) { asm volatile("lidt %0" : : "m"(p)); }
inline void gdt_store(descriptor_pointer& p) { asm volatile("sgdt %0" : "=m"(p)); }
inline void idt_store(descriptor_pointer& p) { asm volatile("sidt %0" : "=m"(p)); }
inline void tr_load(u16 sel) { asm volatile("ltr %0" : : "rm"(sel)); }
inline void ldt_load(u16 sel) { asm volatile("lldt %0" : : "rm"(sel)); }

inline void tlb_flush_one(uptr addr) { asm volatile("invlpg (%0)" : : "r"(addr) : "memory"); }
inline void tlb_flush_all() { cr3_write(cr3_read()); }

// Device registers in memory, one access of the register's width.
inline u8 mmio_read8(uptr a) { return *reinterpret_cast<const volatile u8*>(a); }
inline u16 mmio_read16(uptr a) { return *reinterpret_cast<const volatile u16*>(a); }
inline u32 mmio_read32(uptr a) { return *reinterpret_cast<const volatile u32*>(a); }
inline void mmio_write8(uptr a, u8 v) { *reinterpret_cast<volatile u8*>(a) = v; }
inline void mmio_write16(uptr a, u16 v) { *reinterpret_cast<volatile u16*>(a) = v; }
inline void mmio_write32(uptr a, u32 v) { *reinterpret_cast<volatile u32*>(a) = v; }

// Monitor/wait with an explicit hint (eax) and extension word (ecx: bit 0 breaks on interrupts).
inline void cpu_monitor(const volatile void* a) { asm volatile("monitor" : : "a"(a), "c"(0), "d"(0)); }
inline void cpu_mwait(u32 hint, u32 ext) { asm volatile("mwait" : : "a"(hint), "c"(ext) : "memory"); }

#else  // host build: the programmable fake

u8 port_in8(u16 port);
u16 port_in16(u16 port);
u32 port_in32(u16 port);
void port_out8(u16 port, u8 v);
void port_out16(u16 port, u16 v);
void port_out32(u16 port, u32 v);
inline void io_delay() {}
u64 msr_read(u32 msr);
void msr_write(u32 msr, u64 v);
cpuid_result cpuid(u32 leaf, u32 subleaf = 0);
u64 tsc_read();
u32 cr0_read(); void cr0_write(u32 v);
u32 cr2_read(); void cr2_write(u32 v);
u32 cr3_read(); void cr3_write(u32 v);
u32 cr4_read(); void cr4_write(u32 v);
u32 debug_register_read(int n);
void debug_register_write(int n, u32 v);
// The interrupt flag is per host thread (each thread is a CPU), inline as the real flag is.
extern thread_local constinit u32 host_irq_flags;
inline u32 flags_read() { return host_irq_flags; }
inline void irq_disable_untraced() { host_irq_flags &= ~eflags_if; }
inline void irq_enable_untraced() { host_irq_flags |= eflags_if; }
void cpu_halt();
inline void safe_halt_untraced() { irq_enable_untraced(); cpu_halt(); }
void cpu_relax();
void gdt_load(const descriptor_pointer& p);
void idt_load(const descriptor_pointer& p);
void gdt_store(descriptor_pointer& p);
void idt_store(descriptor_pointer& p);
void tr_load(u16 sel);
void ldt_load(u16 sel);
void tlb_flush_one(uptr addr);
void tlb_flush_all();
// Through the fake's register file when a test installed one, else plain memory.
u8 mmio_read8(uptr a);
u16 mmio_read16(uptr a);
u32 mmio_read32(uptr a);
void mmio_write8(uptr a, u8 v);
void mmio_write16(uptr a, u16 v);
void mmio_write32(uptr a, u32 v);
// Recorded by the fake (the hint and extension of each wait).
void cpu_monitor(const volatile void* a);
void cpu_mwait(u32 hint, u32 ext);

#endif

// The interrupt flag for everyone else: each change runs the latency tracers' hook (after a
// disable, before an enable). The untraced forms are for the hooks' own callers only.
inline void irq_disable() {
    irq_disable_untraced();
    irqs_off_hook();
}
inline void irq_enable() {
    irqs_on_hook();
    irq_enable_untraced();
}
// Enables interrupts and halts until the next one, with no window between the two.
inline void safe_halt() {
    irqs_on_hook();
    safe_halt_untraced();
}

inline bool irqs_enabled() { return flags_read() & eflags_if; }
inline u32 irq_save() { u32 f = flags_read(); irq_disable(); return f; }
inline void irq_restore(u32 flags) { if (flags & eflags_if) irq_enable(); }

// Interrupt state saved on construction and restored on destruction.
class irq_guard {
public:
    irq_guard() : flags_(irq_save()) {}
    ~irq_guard() { irq_restore(flags_); }
    irq_guard(const irq_guard&) = delete;
    irq_guard& operator=(const irq_guard&) = delete;
private:
    u32 flags_;
};

}  // namespace kern
