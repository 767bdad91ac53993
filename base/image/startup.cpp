// The start-up sequence of the boot CPU, entered from startup_continue_32 with paging on at
// the linked addresses: the kernel's descriptor tables and per-CPU segment, the boot thread,
// the exception entries, the early serial console, the boot log, the initialisation routines,
// the in-image tests (test image only), and then idle.
#include "base/boot_memory_map.h"
#include "core/kernel/range_tree.h"
#include "x86/paging/memtype.h"
#include "x86/paging/mtrr.h"
#include "base/hw.h"
#include "base/image/linear_map_setup.h"
#include "base/image/startup.h"
#include "base/init_calls.h"
#include "pseudofs/kofs.h"
#include "base/image_test.h"
#include "base/lib/byte_moves.h"
#include "base/lib/extable.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/kernel/extable_search.h"
#include "core/kernel/init_runner.h"
#include "base/syscall_table.h"
#include "base/boot_task.h"
#include "irq_time/irq/irq_spurious.h"
#include "irq_time/time/time_init.h"
#include "vfs/exec/exec_init.h"
#include "vfs/names/root_device.h"
#include "memory/space/address_space_startup.h"
#include "memory/pages/memory_bringup.h"
#include "memory/pages/page_record.h"
#include "memory/objects/slab_debug.h"
#include "sched/balance/domains.h"
#include "sched/core/clock.h"
#include "core/kernel/soft_interrupt.h"
#include "sched/work/cpu_stop.h"
#include "sched/rcu/rcu.h"
#include "sched/work/work_queue.h"
#include "core/process/task_record.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/lowmem_scan.h"
#include "x86/cpu/code_patch.h"
#include "x86/cpu/cpu_teardown.h"
#include "x86/fpu/fpu.h"
#include "x86/cpu/idle_loop.h"
#include "x86/paging/image_protect.h"
#include "x86/task/thread.h"
#include "memory/pages/memory_stats.h"
#include "memory/reclaim/reclaim.h"
#include "services/crash_reserve.h"
#include "memory/merging/merge.h"
#include "memory/leaks/leak_objects.h"
#include "services/lockup_detector.h"
#include "trace/function/fnhook.h"
#include "trace/trace_core.h"
#include "vfs/writeback/superblock_sync.h"
#include "vfs/writeback/writeback.h"
#include "vfs/events/notify.h"

namespace kern {
namespace {

alignas(8) constinit u64 kernel_idt[256] = {};

// dpl 3: a gate user mode may raise with int.
u64 interrupt_gate(u32 handler, u32 dpl = 0) {
    return (handler & 0xffff) | (u32(kernel_code_selector) << 16) |
           (u64((handler & 0xffff0000) | 0x8e00 | dpl << 13) << 32);
}

// The breakpoint and overflow instructions (int3, into) are user mode's to raise: at
// privilege 0 they would fault as a protection error instead of reaching their handlers.
constexpr bool user_raisable_exception(u32 vector) { return vector == 3 || vector == 4; }

constinit boot_memory_map boot_map = {};

void thread_setup() {
    auto* t = reinterpret_cast<thread_record*>(boot_stack);
    t->cpu_number = 0;
    t->user_address_limit = user_space_limit;
}

void mask_legacy_interrupts() {
    // The interrupt layer programs the 8259 pair; until then nothing may arrive from it.
    port_out8(0x21, 0xff);
    port_out8(0xa1, 0xff);
}

void print_command_line() {
    if (!boot_block_copy.command_line_phys) {
        log_printf(KERN_INFO "command line: none\n");
        return;
    }
    // The copy holds at most command_line_copy_size bytes and may lack a terminator.
    size_t len = strnlen(command_line_copy, command_line_copy_size);
    log_printf(KERN_INFO "command line (%u bytes%s):\n", u32(len),
               len == command_line_copy_size ? ", cut" : "");
    // In pieces below the printer's message size, each a line of its own.
    constexpr size_t chunk = 200;
    for (size_t off = 0; off < len; off += chunk) {
        size_t n = len - off < chunk ? len - off : chunk;
        log_printf(KERN_INFO "  %.*s\n", int(n), command_line_copy + off);
    }
}

}  // namespace

void kernel_segments_load(const descriptor_pointer& gdtr) {
    gdt_load(gdtr);
    asm volatile(
        "ljmp $0x60, $1f\n"
        "1:\n\t"
        "movl $0x68, %%eax\n\t"
        "movl %%eax, %%ds\n\t"
        "movl %%eax, %%es\n\t"
        "movl %%eax, %%ss\n\t"
        "movl $0xd8, %%eax\n\t"
        "movl %%eax, %%fs\n\t"
        "xorl %%eax, %%eax\n\t"
        "movl %%eax, %%gs\n\t"
        : : : "eax", "memory");
}

void descriptor_tables_setup() {
    percpu_setup(0, nullptr);
    cpu_tables_prepare(0, boot_stack_top_ptr);
    cpu_tables_load(0);

    for (u32 v = 0; v < 256; v++)
        kernel_idt[v] = interrupt_gate(v < 32 ? exception_stub_table[v] : u32(uptr(exception_ignore_stub)),
                                       user_raisable_exception(v) ? 3 : 0);
    // A double fault leaves a stack that may be unusable: it switches to a task of its own.
    kernel_idt[8] = u64(double_fault_tss_selector) << 16 | u64(0x8500) << 32;
    descriptor_pointer idtr = {sizeof(kernel_idt) - 1, u32(uptr(kernel_idt))};
    idt_load(idtr);
}

void boot_log_print() {
    log_printf(KERN_INFO "kern: 32-bit x86, PAE; boot CPU up\n");
    boot_memory_map_read(&boot_block_copy, &boot_map);
    log_printf(KERN_INFO "firmware memory map: %u entries given, %u dropped, %u ranges:\n",
               boot_map.given, boot_map.dropped, boot_map.count);
    for (u32 i = 0; i < boot_map.count; i++) {
        const memory_range& r = boot_map.ranges[i];
        log_printf(KERN_INFO "  [mem 0x%016llx-0x%016llx] %s\n", r.start, r.end - 1,
                   boot_memory_type_name(r.type));
    }
    log_printf(KERN_INFO "usable memory: %llu KB, reserved: %llu KB\n",
               boot_memory_map_total(&boot_map, firmware_map_usable) >> 10,
               (boot_memory_map_total(&boot_map, 2)) >> 10);
    print_command_line();
    if (boot_block_copy.ramdisk_size)
        log_printf(KERN_INFO "ramdisk: %#010x-%#010x (%u bytes)\n", boot_block_copy.ramdisk_phys,
                   boot_block_copy.ramdisk_phys + boot_block_copy.ramdisk_size - 1,
                   boot_block_copy.ramdisk_size);
    else
        log_printf(KERN_INFO "ramdisk: none\n");
    log_printf(KERN_INFO "early tables: %u pages mapped, next table at %#010x\n", mapped_pfn_limit,
               initial_table_end);
}

u32 fixmap_entries_on_arrival = 0;
u64 initial_pmd_on_arrival[512] = {};

extern "C" char image_start[], boot_shim_end[];

extern "C" [[noreturn]] KERN_ASMLINKAGE void startup_main() {
    for (u32 i = 0; i < 512; i++) {
        if (initial_fixmap_table[i]) fixmap_entries_on_arrival++;
        initial_pmd_on_arrival[i] = initial_pmd[i];
    }
    descriptor_tables_setup();
    thread_setup();
    mask_legacy_interrupts();
    kernel_exception_table_sort();
    byte_moves_choose();  // before the first bulk copy that matters
    image_bounds_from_link();
    early_serial_init();
    boot_log_print();
    linear_map_extend(boot_map);
    range_tree_boot_map_set(&boot_map);
    slab_debug_options_parse(command_line_copy, command_line_copy_size);  // before the first cache
    leakdet_early_setup(command_line_copy, command_line_copy_size);       // and the first block
    // Low frames start-up keeps from the allocator: the firmware's data page (its words locate
    // the processor tables), the other processors' real-mode trampoline, and the boot shim with
    // the block and command line it left.
    const frame_hold start_up_holds[] = {
        {0, 1},
        {smp_trampoline_phys >> 12, (smp_trampoline_phys + u32(smp_trampoline_end - smp_trampoline_start) + 4095) >> 12},
        {0x100000 >> 12, (u32(uptr(boot_shim_end)) + 4095) >> 12},
    };
    // The crash reservation keeps clear of all of these, of the image, and of the page records
    // that follow the early tables (at most one record and flag byte for every frame of the map).
    u64 top = 0;
    for (u32 i = 0; i < boot_map.count; i++)
        if (boot_map.ranges[i].type == firmware_map_usable && boot_map.ranges[i].end > top) top = boot_map.ranges[i].end;
    u32 image_pfn = u32(uptr(image_start) - kernel_virtual_base) >> 12;
    u64 records_end = u64(initial_table_end - kernel_virtual_base) + (top >> 12) * (sizeof(page_record) + 1) + 0x200000;
    const frame_hold crash_busy[] = {
        start_up_holds[0], start_up_holds[1], start_up_holds[2],
        {image_pfn, u32(records_end >> 12)},
        {boot_block_copy.ramdisk_phys >> 12, u32((u64(boot_block_copy.ramdisk_phys) + boot_block_copy.ramdisk_size + 4095) >> 12)},
    };
    const frame_hold holds[] = {
        start_up_holds[0], start_up_holds[1], start_up_holds[2],
        crash_reserve_boot(command_line_copy, command_line_copy_size, &boot_map, crash_busy,
                           sizeof crash_busy / sizeof crash_busy[0], u64(linear_map_pfn_limit) << 12),
    };
    memory_bringup(boot_block_copy, u32(uptr(image_start) - kernel_virtual_base), holds, sizeof holds / sizeof holds[0]);
    address_space_startup();
    cpu_identify(&boot_cpu_info, 0);
    per_cpu(percpu_cpu_info, 0) = boot_cpu_info;
    mtrr_boot_init();  // the range registers as firmware left them, before types are asked
    pat_cpu_init();
    fpu_boot_setup();
    idle_routine_select(command_line_copy, command_line_copy_size);
    syscall_trace_options_parse(command_line_copy, command_line_copy_size);
    irq_spurious_options_parse(command_line_copy, command_line_copy_size);  // before any line runs
    sched_boot_init();      // the boot context becomes this CPU's first task
    rcu_mark_scheduler_running();
    rcu_mark_scheduler_fully_started();
    filtered_clock_init();
    fnhook_boot_sites_convert();  // every function-entry site to the no-op while this CPU runs alone
    // The start-up routines run with interrupts on, as the runner expects of them. Nothing can
    // arrive yet: the 8259 lines are masked and no local APIC is set up before they run.
    irq_enable();
    init_calls_run_all();
    stopper_threads_start();  // every CPU is up: one stopper each
    trace_cpu_buffers_start();  // and a trace buffer each
    nonboot_cpu_online_batch_end();  // and takes the range registers in one rendezvous
    kernel_lock_sites_register();    // and the lock prefixes follow how many there are
    kofs_cpu_dirs_publish();  // and gets its directory of attributes
    sched_domains_init();     // and the balancing domains over them
    deferred_threads_start(); // and one soft-interrupt thread each
    lockup_watchdogs_start(); // and a lockup watchdog each
    work_queues_init();       // the worker pools and the system queue
    vm_stats_start();         // statistics thresholds and each CPU's periodic fold
    flusher_threads_start();  // the forker, which starts a flusher per device with work
    superblock_sync_start();  // dirty superblocks written every write-back interval
    fs_event_reaper_start();  // frees destroyed notification marks after their grace period
    reclaim_thread_start();   // the node's reclaim thread, woken at the zones' low marks
    merge_thread_start();     // the identical-page scanner, idle until a space is registered
    leakdet_start();          // the detector's records, when the boot line asked for it
    time_late_setup();
    lowmem_scan_start();      // off unless the boot option asks for it
    {
        root_options root;
        root_options_parse(command_line_copy, command_line_copy_size, &root);
        if (!root_first_mount())
            root_mount_start(&root);
        char init[init_path_max];
        init_options_parse(command_line_copy, command_line_copy_size, init, sizeof init);
        init_path_set(init);
    }
    // Start-up is over: protect the image and give back its start-up area. The boot module
    // stays: the RAM disk serves it as the root device.
    kernel_image_protect();
    init_memory_free();
    system_run_state = 1;
    // Process 1 becomes the first program; the test image runs its own cases instead.
    init_program_release(!is_test_image());
    if (is_test_image()) image_tests_run();
    log_printf(KERN_INFO "start-up done; idle\n");
    // The boot task's work is done: this CPU's idle task takes over for good.
    for (;;) {
        __atomic_store_n(&current_task()->run_state, task_state_uninterruptible, __ATOMIC_SEQ_CST);
        run_scheduler();
    }
}

}  // namespace kern
