#pragma once
// The start-up continuation: what it recorded on arrival from the image entry, and its parts.
#include "base/hw.h"
#include "base/types.h"
#include "x86/task/segments.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Machine state found on arrival at startup_continue_32, for the tests.
struct boot_arrival_record {
    u32 esi;
    u32 cs, ds, es, fs, gs, ss;
    descriptor_pointer gdtr;
} __attribute__((packed));
static_assert(offsetof(boot_arrival_record, ds) == 8);
static_assert(offsetof(boot_arrival_record, ss) == 24);
static_assert(offsetof(boot_arrival_record, gdtr) == 28);

// Selectors of the kernel's descriptor table.

// Where the other processors' real-mode trampoline is copied (a page number for the start-up
// signal); start-up keeps these frames from the allocator.
constexpr u32 smp_trampoline_phys = 0x8000;
extern "C" char smp_trampoline_start[], smp_trampoline_end[];

// Highest user address the boot thread's user copies accept.
constexpr u32 user_space_limit = 0xbfffffff;

extern "C" {
extern boot_arrival_record boot_arrival;
// Entries of the fixed-mapping table found set when start-up began (device mappings come later).
extern u32 fixmap_entries_on_arrival;
// The kernel's directory as the entry built it (start-up adds low memory and windows later).
extern u64 initial_pmd_on_arrival[512];
extern char boot_stack[];  // the boot thread's 8 KB stack, thread_record at its base
extern u64 initial_pdpt[4];
[[noreturn]] KERN_ASMLINKAGE void startup_main();
KERN_ASMLINKAGE void exception_dispatch(register_frame* frame, u32 vector);
extern const u32 exception_stub_table[32];
void exception_ignore_stub();
}

void descriptor_tables_setup();
// Loads a kernel descriptor table (same layout as the boot CPU's) and reloads cs, ds, es, ss,
// the per-CPU fs and a null gs from it.
void kernel_segments_load(const descriptor_pointer& gdtr);
// Builds CPU `cpu`'s descriptor table and task-state segment in its per-CPU area (the ones the
// task switch writes), with `stack_top` as the ring-0 stack; then loads them on that CPU.
void cpu_tables_prepare(int cpu, u32 stack_top);
void cpu_tables_load(int cpu);
void early_serial_init();
void early_serial_write(const char* text, size_t len);
void boot_log_print();

// Present only in the test image (see base/image_test.h).
extern "C" const int image_test_build __attribute__((weak));
inline bool is_test_image() { return &image_test_build != nullptr; }
// Leaves QEMU through isa-debug-exit (status 2 * code + 1); returns if the device is absent.
void qemu_debug_exit(u32 code);

}  // namespace kern
