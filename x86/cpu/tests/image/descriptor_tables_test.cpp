// The descriptor table and task-state segment each CPU has loaded, read back from the
// processor's side (task register, descriptor-table register, a segment load): they must be
// the per-CPU records the task switch writes, or entries from user mode and TLS segments
// would use stale values.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "base/lib/extable.h"
#include "sched/waits/completion.h"
#include "x86/interrupts/apic.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

u16 task_register() {
    u16 v;
    asm volatile("str %0" : "=r"(v));
    return v;
}

u32 descriptor_base(u64 d) { return u32((d >> 16) & 0xffffff) | u32(d >> 56) << 24; }
u32 descriptor_limit(u64 d) { return u32(d & 0xffff) | u32((d >> 48) & 0xf) << 16; }

// What one CPU's processor has loaded.
struct loaded_tables {
    u32 gdt_base, gdt_limit, tr;
    u32 tss_base, tss_limit, tss_type;
    u32 tss_sp0, tss_io_map_base;
};
loaded_tables tables_loaded() {
    loaded_tables r = {};
    descriptor_pointer gdtr;
    gdt_store(gdtr);
    r.gdt_base = gdtr.base;
    r.gdt_limit = gdtr.limit;
    r.tr = task_register();
    u64 d = reinterpret_cast<const u64*>(uptr(gdtr.base))[r.tr >> 3];
    r.tss_base = descriptor_base(d);
    r.tss_limit = descriptor_limit(d);
    r.tss_type = u32(d >> 40) & 0x9f;
    const u8* tss = reinterpret_cast<const u8*>(uptr(r.tss_base));
    r.tss_sp0 = *reinterpret_cast<const u32*>(tss + 4);
    r.tss_io_map_base = *reinterpret_cast<const u16*>(tss + 0x66);
    return r;
}

void expect_own_tables(int cpu, const loaded_tables& t) {
    image_expect_eq(t.gdt_base, u32(uptr(&per_cpu(cpu_gdt_page, cpu))));
    image_expect_eq(t.gdt_limit, sizeof(cpu_gdt_record) - 1);
    image_expect_eq(t.tr, u32(kernel_tss_selector));
    image_expect_eq(t.tss_base, u32(uptr(&per_cpu(cpu_tss, cpu))));
    image_expect_eq(t.tss_type, 0x8bu);  // present, busy 32-bit TSS
    // The I/O bitmap at 0x68 and the byte after it lie inside the limit.
    image_expect_eq(t.tss_io_map_base, 0x68u);
    image_expect(t.tss_limit >= 0x68 + io_bitmap_bytes_max);
}

loaded_tables seen_on[max_cpus];
volatile u32 seen_done[max_cpus];
void record_tables() {
    int cpu = this_cpu_id();
    seen_on[cpu] = tables_loaded();
    __atomic_store_n(&seen_done[cpu], 1u, __ATOMIC_RELEASE);
}

}  // namespace

KERN_IMAGE_TEST(every_cpu_loaded_its_own_tables) {
    auto saved = call_function_single_queue_run;
    call_function_single_queue_run = record_tables;
    int self = this_cpu_id();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        seen_done[cpu] = 0;
        if (cpu != self && (cpu_online_mask() & (1u << cpu))) ipi_send_call_single(cpu);
    }
    {
        irq_guard g;
        record_tables();
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(cpu_online_mask() & (1u << cpu))) continue;
        for (int i = 0; i < 2000 && !__atomic_load_n(&seen_done[cpu], __ATOMIC_ACQUIRE); i++) delay_us(500);
        image_expect(seen_done[cpu]);
        if (seen_done[cpu]) expect_own_tables(cpu, seen_on[cpu]);
    }
    call_function_single_queue_run = saved;
}

namespace {

constexpr u64 byte_segment(u32 base, u32 limit, u8 access) {
    return (limit & 0xffff) | (u64(base & 0xffffff) << 16) | (u64(access) << 40) | (u64(0x4) << 52) |
           (u64(base >> 24) << 56);
}

struct tls_probe {
    completion_record ready, go, done;
    u32 marker;
    loaded_tables after_switch;
    int cpu;
    u32 stack_top;
    u32 read_through_tls;
    int load_faulted;
};

// Sets its own first TLS descriptor, sleeps so that the switch back in must install it, then
// reads through it.
void tls_task(void* p) {
    auto* s = static_cast<tls_probe*>(p);
    task_record* me = current_task();
    me->arch.tls_descriptors[0] = byte_segment(u32(uptr(&s->marker)), 3, 0xf2);
    completion_signal(&s->ready);
    completion_wait(&s->go);
    // The go may have come before the wait (the creator on another CPU): sleep in any case.
    sleep_timeout_uninterruptible(1);
    irq_guard g;
    s->cpu = this_cpu_id();
    s->stack_top = me->arch.kernel_stack_top;
    s->after_switch = tables_loaded();
    u32 v = 0, faulted = 0;
    constexpr u32 tls_selector = (gdt_tls_first << 3) | 3;
    asm volatile("1: movl %2, %%gs\n"
                 "   movl %%gs:0, %0\n"
                 "   jmp 3f\n"
                 "2: movl $1, %1\n"
                 "3: xorl %%edx, %%edx\n"
                 "   movl %%edx, %%gs\n" KERN_EXTABLE_ENTRY("1b", "2b")
                 : "+r"(v), "+r"(faulted)
                 : "r"(tls_selector)
                 : "edx", "memory");
    s->read_through_tls = v;
    s->load_faulted = int(faulted);
    me->arch.tls_descriptors[0] = 0;
    completion_signal(&s->done);
}

}  // namespace

KERN_IMAGE_TEST(switch_hands_over_loaded_stack_pointer_and_tls) {
    static tls_probe s;
    completion_init(&s.ready);
    completion_init(&s.go);
    completion_init(&s.done);
    s.marker = 0x7e57c0de;
    s.load_faulted = -1;
    image_expect(!is_err(system_thread_run(tls_task, &s, "tls_probe", -1)));
    completion_wait(&s.ready);
    completion_signal(&s.go);
    completion_wait(&s.done);
    image_expect_eq(s.load_faulted, 0);
    image_expect_eq(s.read_through_tls, 0x7e57c0deu);
    // The stack an entry from user mode would land on is the task's own.
    image_expect_eq(s.after_switch.tss_sp0, s.stack_top);
    expect_own_tables(s.cpu, s.after_switch);
}

}  // namespace kern
