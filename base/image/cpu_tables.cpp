// Each CPU's descriptor table and task-state segments, built in its per-CPU area: the same
// cpu_gdt_page and cpu_tss that the task switch writes are the ones the processor loads.
//
//   cpu_gdt_page: 6-8 TLS | 12 kernel code | 13 kernel data | 14 user code | 15 user data
//                 16 cpu_tss | 27 per-CPU data
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "x86/boot_params.h"
#include "x86/task_arch.h"
#include "x86/thread.h"

namespace kern {

namespace {

constexpr u64 segment(u32 base, u32 limit, u8 access, u8 flags) {
    return (limit & 0xffff) | (u64(base & 0xffffff) << 16) | (u64(access) << 40) |
           (u64((limit >> 16) & 0xf) << 48) | (u64(flags & 0xf) << 52) | (u64(base >> 24) << 56);
}
constexpr u8 page_granular_32 = 0xc;
constexpr u64 flat(u8 access) { return segment(0, 0xfffff, access, page_granular_32); }
constexpr u8 tss_available = 0x89;

static_assert(kernel_code_selector == 0x60 && kernel_data_selector == 0x68 && percpu_selector == 0xd8);

}  // namespace

void cpu_tables_prepare(int cpu, u32 stack_top) {
    cpu_gdt_record* gdt = &per_cpu(cpu_gdt_page, cpu);
    cpu_tss_record* tss = &per_cpu(cpu_tss, cpu);

    // Another CPU's area starts as a copy of the boot CPU's: nothing of that may remain.
    memset(gdt, 0, sizeof(*gdt));
    gdt->entries[kernel_code_selector >> 3] = flat(0x9a);
    gdt->entries[kernel_data_selector >> 3] = flat(0x92);
    gdt->entries[user_code_selector >> 3] = flat(0xfa);
    gdt->entries[user_data_selector >> 3] = flat(0xf2);
    gdt->entries[percpu_selector >> 3] = segment(u32(percpu_offsets[cpu]), 0xfffff, 0x92, page_granular_32);

    // The limit takes in the bitmap and the all-ones byte after it: the processor reads two
    // bytes for a port near the bitmap's end.
    memset(tss, 0, sizeof(*tss));
    tss->ss0 = kernel_data_selector;
    tss->sp0 = stack_top;
    tss->io_map_base = offsetof(cpu_tss_record, io_bitmap);
    memset(tss->io_bitmap, 0xff, sizeof(tss->io_bitmap));
    tss->io_bitmap_end[0] = 0xff;
    gdt->entries[kernel_tss_selector >> 3] =
        segment(u32(uptr(tss)), offsetof(cpu_tss_record, io_bitmap_end), tss_available, 0);
}

void cpu_tables_load(int cpu) {
    cpu_gdt_record* gdt = &per_cpu(cpu_gdt_page, cpu);
    kernel_segments_load({sizeof(*gdt) - 1, u32(uptr(gdt))});
    tr_load(kernel_tss_selector);
}

}  // namespace kern
