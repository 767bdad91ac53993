/*
 * Stands in for the processor's privileged instructions, port and device accesses on the host by
 * keeping their effects in one process-wide record. Where a test has installed a hook it is
 * consulted first or told of the write; otherwise plain tables in the record hold the values. The
 * current thread, CPU number and interrupt flag are thread-local instead, so each host thread can
 * stand for a different CPU while sharing the same record.
 */
#include "base/host/hw_fake.h"

#include <new>

#include "base/msr_access.h"
#include "base/percpu.h"
#include "x86/task/thread.h"

namespace kern {

namespace {
hw_fake_state fake_state;
thread_local thread_record default_thread = {.user_address_limit = 0xbfffffff};
}  // namespace

thread_local constinit thread_record* host_current_thread = nullptr;
thread_record* host_default_thread() { return &default_thread; }
thread_local constinit int host_cpu_number = 0;

hw_fake_state& hw_fake() { return fake_state; }
// Rebuilt in place: the record is far larger than a kernel stack, so no temporary copy.
void hw_fake_reset() { new (&fake_state) hw_fake_state{}; }

// Affects the calling thread only: it picks the MSR file used when msr_per_cpu is set and the
// number handed to the MSR hooks.
void host_set_current_cpu(int cpu) { host_cpu_number = cpu; }

// The table holds one value per port number and ignores the width; the callers cut it down. After
// port_out16(p, 0x1234), port_in8(p) gives 0x34, and port p + 1 is unchanged.
static u32 port_read(u16 port, int width) {
    if (fake_state.port_reader) return fake_state.port_reader(port, width);
    return fake_state.port_value[port];
}
// The value is stored before the hook runs, so the hook may replace port_value[port] to choose
// what the next read returns.
static void port_write(u16 port, u32 v, int width) {
    fake_state.port_value[port] = v;
    if (fake_state.port_writer) fake_state.port_writer(port, v, width);
}

// With no reader installed the address is dereferenced as it stands, so it must then be valid
// memory of the test process.
u8 mmio_read8(uptr a) {
    return hw_fake().mmio_reader ? u8(hw_fake().mmio_reader(a, 1)) : *reinterpret_cast<const volatile u8*>(a);
}
u16 mmio_read16(uptr a) {
    return hw_fake().mmio_reader ? u16(hw_fake().mmio_reader(a, 2)) : *reinterpret_cast<const volatile u16*>(a);
}
u32 mmio_read32(uptr a) {
    return hw_fake().mmio_reader ? hw_fake().mmio_reader(a, 4) : *reinterpret_cast<const volatile u32*>(a);
}
void mmio_write8(uptr a, u8 v) {
    if (hw_fake().mmio_writer) hw_fake().mmio_writer(a, v, 1);
    else *reinterpret_cast<volatile u8*>(a) = v;
}
void mmio_write16(uptr a, u16 v) {
    if (hw_fake().mmio_writer) hw_fake().mmio_writer(a, v, 2);
    else *reinterpret_cast<volatile u16*>(a) = v;
}
void mmio_write32(uptr a, u32 v) {
    if (hw_fake().mmio_writer) hw_fake().mmio_writer(a, v, 4);
    else *reinterpret_cast<volatile u32*>(a) = v;
}

void cpu_monitor(const volatile void*) {}
// The counters are set before the hook runs, so it can inspect them. Without a hook the wait ends
// at once.
void cpu_mwait(u32 hint, u32 ext) {
    hw_fake().mwaits++;
    hw_fake().mwait_hint = hint;
    hw_fake().mwait_ext = ext;
    if (hw_fake().mwait_hook) hw_fake().mwait_hook(hint, ext);
}

u8 port_in8(u16 port) { return u8(port_read(port, 1)); }
u16 port_in16(u16 port) { return u16(port_read(port, 2)); }
u32 port_in32(u16 port) { return port_read(port, 4); }
void port_out8(u16 port, u8 v) { port_write(port, v, 1); }
void port_out16(u16 port, u16 v) { port_write(port, v, 2); }
void port_out32(u16 port, u32 v) { port_write(port, v, 4); }
// Only the low 12 bits of the number select a slot: 0xc0000080 and 0x80 both use slot 0x80. A test
// that needs both apart has to answer one through the hooks.
static u64* msr_slot(u32 msr) {
    if (fake_state.msr_per_cpu) return &fake_state.msr_file[host_cpu_number & (max_cpus - 1)][msr & 4095];
    return &fake_state.msr[msr & 4095];
}
u64 msr_read(u32 msr) {
    u64 v;
    if (fake_state.msr_reader && fake_state.msr_reader(host_cpu_number, msr, &v)) return v;
    return *msr_slot(msr);
}
void msr_write(u32 msr, u64 v) {
    if (fake_state.msr_writer && fake_state.msr_writer(host_cpu_number, msr, v)) return;
    *msr_slot(msr) = v;
}

// The fault-safe forms: a refused access is -5 and changes nothing.
static bool msr_refused(u32 msr, bool write) { return fake_state.msr_faults && fake_state.msr_faults(msr, write); }
// A refused read stores zero in both halves. The fault hook is asked twice per call, so it must
// give the same answer both times, and one that counts sees two.
int msr_read_safe(u32 msr, u32* lo, u32* hi) {
    u64 v = msr_refused(msr, false) ? 0 : msr_read(msr);
    *lo = u32(v);
    *hi = u32(v >> 32);
    return msr_refused(msr, false) ? -eio : 0;
}
int msr_write_safe(u32 msr, u32 lo, u32 hi) {
    if (msr_refused(msr, true)) return -eio;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined; hi 1 and lo 2
    // give 0x100000002.
    msr_write(msr, u64(hi) << 32 | lo);
    return 0;
}
// Slot 1 holds the MSR number, slots 0 and 2 the low and high halves, like ECX, EAX and EDX for
// rdmsr. On refusal the array keeps its old contents.
int msr_regs_read_safe(u32 regs[msr_regs_words]) {
    u32 lo, hi;
    if (int r = msr_read_safe(regs[1], &lo, &hi)) return r;
    regs[0] = lo;
    regs[2] = hi;
    return 0;
}
int msr_regs_write_safe(u32 regs[msr_regs_words]) { return msr_write_safe(regs[1], regs[0], regs[2]); }
// The tables ignore the sub-leaf and wrap after 64 entries: leaf 0x80000002 reads
// cpuid_ext_leaf[2]. Answers that differ by sub-leaf need the reader hook.
cpuid_result cpuid(u32 leaf, u32 subleaf) {
    if (fake_state.cpuid_reader) return fake_state.cpuid_reader(leaf, subleaf);
    if (leaf >= 0x80000000u) return fake_state.cpuid_ext_leaf[(leaf - 0x80000000u) & 63];
    return fake_state.cpuid_leaf[leaf & 63];
}
// Steps first, then returns: from 0 with step 1 the first read gives 1. A step of 0 freezes the
// clock.
u64 tsc_read() { return fake_state.tsc += fake_state.tsc_step; }
u32 cr0_read() { return fake_state.cr[0]; }
void cr0_write(u32 v) {
    fake_state.cr[0] = v;
    if (fake_state.cr_writer) fake_state.cr_writer(0, v);
}
u32 debug_register_read(int n) { return fake_state.dr[n & 7]; }
void debug_register_write(int n, u32 v) {
    fake_state.dr[n & 7] = v;
    if (n == 7) fake_state.dr7_writes++;
}
u32 cr2_read() { return fake_state.cr[2]; }
void cr2_write(u32 v) {
    fake_state.cr[2] = v;
    if (fake_state.cr_writer) fake_state.cr_writer(2, v);
}
u32 cr3_read() { return fake_state.cr[3]; }
// Leaves tlb_flushes alone, though a real CR3 load also flushes; the count covers explicit flush
// calls only.
void cr3_write(u32 v) {
    fake_state.cr[3] = v;
    if (fake_state.cr_writer) fake_state.cr_writer(3, v);
}
u32 cr4_read() { return fake_state.cr[4]; }
void cr4_write(u32 v) {
    fake_state.cr[4] = v;
    if (fake_state.cr_writer) fake_state.cr_writer(4, v);
}
// The interrupt flag is per CPU in the fake as on real hardware.
thread_local constinit u32 host_irq_flags = eflags_if;
void cpu_halt() { fake_state.halts++; }
void cpu_relax() { __builtin_ia32_pause(); }
void gdt_load(const descriptor_pointer& p) { fake_state.gdt = p; }
void idt_load(const descriptor_pointer& p) { fake_state.idt = p; }
void gdt_store(descriptor_pointer& p) { p = fake_state.gdt; }
void idt_store(descriptor_pointer& p) { p = fake_state.idt; }
void tr_load(u16 sel) { fake_state.tr = sel; }
void ldt_load(u16 sel) { fake_state.ldt = sel; }
void tlb_flush_one(uptr) { fake_state.tlb_flushes++; }
void tlb_flush_all() { fake_state.tlb_flushes++; }

}  // namespace kern
