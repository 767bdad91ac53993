// Start-up of the interrupt controllers and of the other CPUs: the 8259 pair, the firmware's
// multiprocessor table, the boot CPU's local APIC and its timer calibration against the PIT,
// the IO-APIC routing (unless switched off with "noapic"), then each further CPU through
// INIT and start-up IPIs into the real-mode trampoline, each with its per-CPU area, its own
// descriptor table and task-state segment, a kernel stack and an idle task.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image/startup.h"
#include "x86/paging/memtype.h"
#include "x86/paging/mtrr.h"
#include "x86/cpu/cpu_teardown.h"
#include "base/init_calls.h"
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/identity/identity_init.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/range_tree.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/irq/irq_work.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/zone_setup.h"
#include "sched/work/cross_call.h"
#include "sched/core/entities.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_ops.h"
#include "x86/cpu/cpu_topology.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/fpu/fpu.h"
#include "x86/mce/mce_corrected_irq.h"
#include "x86/cpu/idle_loop.h"
#include "x86/mce/mce.h"
#include "x86/interrupts/i8259.h"
#include "x86/interrupts/ioapic.h"
#include "x86/entry/irq_stack.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/time_init.h"
#include "x86/interrupts/irq_vectors.h"
#include "x86/interrupts/mp_table.h"
#include "x86/paging/page_table.h"
#include "x86/clocks/pit_clock_event.h"
#include "x86/task/thread.h"
#include "x86/vdso/vdso.h"

extern "C" char smp_trampoline_params[];

namespace kern {

u8 smp_ioapic_disabled_by_option;
u32 smp_cpus_found;

namespace {

constexpr u32 trampoline_phys = smp_trampoline_phys;
constexpr u32 user_limit = 0xbfffffff;

// Fixed mappings: device pages counted down from the top page of the fixed-mapping area.
constexpr u32 fixmap_apic_slot = 5;
constexpr u32 fixmap_ioapic_slot0 = 6;
constexpr u64 device_page_flags = 0x1b;  // present, writable, write-through, uncached

volatile u32* fixmap_device(u32 slot, u32 phys) {
    u32 index = 511 - slot;
    initial_fixmap_table[index] = u64(phys & ~0xfffu) | device_page_flags;
    uptr virt = 0xffe00000u + index * 4096u;
    tlb_flush_one(virt);
    return reinterpret_cast<volatile u32*>(virt + (phys & 0xfff));
}

struct alignas(kernel_stack_size) cpu_stack {
    u8 bytes[kernel_stack_size];
};

struct cpu_boot_record {
    task_record idle;
    u32 apic_id;
    u8 started;     // came up once: a later start reuses its idle task, stack and queue
};
cpu_boot_record cpu_boot[max_cpus];
cpu_stack ap_stacks[max_cpus];
volatile u32 ap_reported;
descriptor_pointer boot_idtr;
u32 ap_booting;

bool option_present(const char* word) {
    size_t len = strnlen(command_line_copy, command_line_copy_size), wl = strlen(word);
    for (size_t i = 0; i + wl <= len; i++) {
        if ((i == 0 || command_line_copy[i - 1] == ' ') && !memcmp(command_line_copy + i, word, wl) &&
            (i + wl == len || command_line_copy[i + wl] == ' ' || command_line_copy[i + wl] == 0))
            return true;
    }
    return false;
}

void cpu_features_read() {
    cpuid_result v = cpuid(0);
    boot_cpu_vendor_amd = v.ebx == 0x68747541;  // "Auth"
    cpuid_result f = cpuid(1);
    boot_cpu_feature_edx = f.edx;
    boot_cpu_feature_ecx = f.ecx;
    u32 family = (f.eax >> 8) & 0xf;
    if (family == 0xf) family += (f.eax >> 20) & 0xff;
    boot_cpu_family = family;
}

void legacy_lines_setup() {
    pic_init(0);
    if (irq_descriptors_create(0, pic_line_count) < 0) {
        log_printf(KERN_ERR "no descriptors for the 8259 lines\n");
        return;
    }
    for (u32 i = 0; i < pic_line_count; i++) {
        irq_chip_and_flow_set(i, &pic_chip, irq_flow_level, "XT-PIC");
        irq_chip_data_set(i, irq_config_of(i));
    }
}

const mp_floating_pointer* mp_find() {
    u32 ebda = u32(*static_cast<u16*>(phys_to_virt(0x40e))) << 4;
    if (ebda >= 0x80000 && ebda < 0xa0000)
        if (auto* p = mp_floating_pointer_scan(phys_to_virt(ebda), 1024)) return p;
    if (auto* p = mp_floating_pointer_scan(phys_to_virt(0x9fc00), 1024)) return p;
    return mp_floating_pointer_scan(phys_to_virt(0xf0000), 0x10000);
}

bool mp_read(mp_table_summary* sum) {
    const mp_floating_pointer* fp = mp_find();
    if (!fp) {
        log_printf(KERN_INFO "no multiprocessor table: one CPU, 8259 interrupts\n");
        return false;
    }
    if (fp->feature[0]) {
        log_printf(KERN_ERR "multiprocessor table refused: default configuration %u not supported; using the 8259\n",
                   fp->feature[0]);
        return false;
    }
    u32 phys = fp->config_phys;
    u32 mapped = mapped_pfn_limit * 4096;
    if (!phys || phys >= mapped) {
        log_printf(KERN_ERR "multiprocessor table refused: table at %#x outside memory; using the 8259\n", phys);
        return false;
    }
    if (mp_config_parse(phys_to_virt(phys), mapped - phys, fp->feature[1] >> 7, sum) < 0) return false;
    log_printf(KERN_INFO "multiprocessor table: %u CPUs, %u IO-APICs, %u interrupt entries%s\n", sum->cpu_count,
               sum->ioapic_count, sum->irq_entry_count, sum->imcr_present ? ", IMCR" : "");
    return true;
}

void apic_local_setup(int cpu) {
    u64 base = msr_read(msr_apic_base);
    if (!(base & apic_base_enable)) {
        msr_write(msr_apic_base, base | apic_base_enable);
        apic_enabled_by_base_msr = 1;
    }
    apic_write(apic_reg_tpr, 0);
    apic_write(apic_reg_spiv, 0x100 | spurious_apic_vector);
    apic_write(apic_reg_lvt_error, error_apic_vector);
    apic_write(apic_reg_esr, 0);
    apic_read(apic_reg_esr);
    apic_write(apic_reg_lvt_timer, apic_lvt_masked | local_timer_vector);
    // The boot CPU takes the 8259 through LINT0 when the IO-APIC does not route interrupts.
    bool virtual_wire = cpu == 0 && (smp_ioapic_disabled_by_option || !ioapic_count);
    apic_write(apic_reg_lint0, virtual_wire ? 0x700 : apic_lvt_masked | 0x700);
    apic_write(apic_reg_lint1, cpu == 0 ? 0x400 : apic_lvt_masked | 0x400);
    per_cpu(apic_physical_id, cpu) = u16(apic_id_read());
    per_cpu(apic_logical_id, cpu) = u8(1u << cpu);
    apic_timer_unit_setup(cpu);
    irq_work_apic_up();
}

void system_vectors_register() {
    system_vector_set(irq_move_cleanup_vector, irq_move_cleanup_handler);
    system_vector_set(local_timer_vector, apic_timer_interrupt_handler);
    system_vector_set(irq_work_vector, irq_work_interrupt_handler);
    system_vector_set(stop_vector, stop_ipi_handler);
    system_vector_set(reschedule_vector, reschedule_ipi_handler);
    system_vector_set(call_function_vector, call_function_ipi_handler);
    system_vector_set(call_function_single_vector, call_function_single_ipi_handler);
    system_vector_set(error_apic_vector, apic_error_interrupt_handler);
    system_vector_set(threshold_vector, threshold_vector_interrupt_handler);
    system_vector_set(thermal_vector, thermal_vector_interrupt_handler);
    system_vector_set(spurious_apic_vector, spurious_interrupt_handler);
}

// Timer input counts in one tick, measured with PIT channel 2 (gate through port 0x61).
u32 apic_timer_calibrate() {
    constexpr u32 pit_hz = 1193182;
    constexpr u32 latch = pit_hz / 100;
    port_out8(0x61, u8((port_in8(0x61) & ~0x02) | 0x01));
    port_out8(0x43, 0xb0);  // channel 2, both bytes, mode 0
    port_out8(0x42, u8(latch & 0xff));
    port_out8(0x42, u8(latch >> 8));
    apic_write(apic_reg_tdcr, (apic_read(apic_reg_tdcr) & ~0xfu) | 3);
    apic_write(apic_reg_lvt_timer, apic_lvt_masked | local_timer_vector);
    apic_write(apic_reg_tmict, 0xffffffff);
    u32 start = apic_read(apic_reg_tmcct);
    while (!(port_in8(0x61) & 0x20)) cpu_relax();
    u32 end = apic_read(apic_reg_tmcct);
    apic_write(apic_reg_tmict, 0);
    return (start - end) * 16;
}

bool ioapics_setup() {
    for (u32 n = 0; n < ioapic_count; n++) {
        ioapic_mmio_windows[n] = fixmap_device(fixmap_ioapic_slot0 + n, ioapic_table[n].config.mmio_phys);
    }
    u32 gsi = 0;
    for (u32 n = 0; n < ioapic_count; n++) {
        ioapic_record& io = ioapic_table[n];
        u32 ver = ioapic_access->read(n, 1);
        io.pin_count = ((ver >> 16) & 0xff) + 1;
        if (io.pin_count > ioapic_max_pins) io.pin_count = ioapic_max_pins;
        io.config.version = u8(ver);
        io.gsi_base = gsi;
        io.gsi_end = gsi + io.pin_count - 1;
        gsi += io.pin_count;
        io.saved_entries = static_cast<u64*>(sized_alloc(io.pin_count * sizeof(u64), alloc_kernel | alloc_zero));
    }
    gsi_limit = gsi;
    first_dynamic_irq = gsi;
    // Find the pin the firmware names for the 8259's ExtINT output.
    for (u32 i = 0; i < firmware_irq_count; i++) {
        const firmware_irq_entry& e = firmware_irq_entries[i];
        if (e.irq_type != 3) continue;
        for (u32 n = 0; n < ioapic_count; n++)
            if (ioapic_table[n].config.apic_id == e.dest_ioapic_id || e.dest_ioapic_id == 0xff)
                extint_pin_location = {s32(n), s32(e.dest_pin)};
    }
    ioapic_clear_all();
    if (apic_pic_mode) {  // interrupts from the IMCR to the APIC path
        port_out8(0x22, 0x70);
        port_out8(0x23, 0x01);
    }
    int routed = ioapic_boot_routing();
    log_printf(KERN_INFO "IO-APIC: %u controllers, %u pins, %d routed; legacy lines %#06x\n", ioapic_count, gsi,
               routed, ioapic_legacy_irq_mask);
    return true;
}

// ---- the other CPUs ----

void idle_task_prepare(int cpu, thread_record* stack) {
    task_record* t = &cpu_boot[cpu].idle;
    memset(t, 0, sizeof(*t));
    t->stack = stack;
    t->use_count = 2;
    t->task_flags = task_flag_kernel_thread | task_flag_no_freeze;
    t->priority = t->static_priority = t->normal_priority = 140;
    t->class_ops = &idle_sched_class;
    list_init(&t->fair.task_link);
    list_init(&t->rt.list_link);
    t->allowed_cpus.bits = 1u << cpu;
    spinlock_init(&t->inherit_lock, "task.inherit_lock");
    spinlock_init(&t->task_pointer_lock, "task.pointer_lock");
    prio_list_head_init(&t->inherit_waiters);
    prio_list_node_init(&t->pushable_node, 140);
    t->exit_notify_signal = -1;
    t->arch.kernel_stack_top = u32(uptr(stack) + kernel_stack_size);
    strlcpy(t->command_name, "idle", sizeof(t->command_name));
    task_boot_identity_set(t);
    stack->owner_task = t;
    stack->cpu_number = u32(cpu);
    stack->user_address_limit = user_limit;
    stack->nesting_count = 0;
}

extern "C" [[noreturn]] KERN_ASMLINKAGE void smp_ap_entry() {
    int cpu = int(ap_booting);
    cpu_boot_record& r = cpu_boot[cpu];
    cpu_tables_load(cpu);
    idt_load(boot_idtr);  // the boot CPU's interrupt table serves every CPU
    cpu_identify(&this_cpu(percpu_cpu_info), cpu);
    fpu_cpu_init();
    sysenter_enable_cpu();
    this_cpu(running_task) = &r.idle;
    pte_supported_bits_setup();
    mtrr_cpu_start_init();
    pat_cpu_init();
    apic_local_setup(cpu);
    irq_stacks_setup(cpu);
    {
        irq_guard g;
        vector_map_cpu_online(cpu);
    }
    cpu_topology_probe(cpu);
    if (r.started) {
        // Back after a take-down: the queue and the timer bases keep the records tasks and
        // timers still point at.
        run_queue_return(cpu);
        timers_cpu_return(cpu);
    } else {
        memset(cpu_run_queue(cpu), 0, sizeof(run_queue));
        run_queue_init(cpu, &r.idle);
        timers_cpu_init(cpu);
    }
    mce_cpu_start();  // after the timer base: it starts the poll timer
    apic_timer_register();
    __atomic_fetch_or(&cpu_mask_released, 1u << cpu, __ATOMIC_SEQ_CST);
    if (!r.started) log_printf(KERN_INFO "CPU%d up: APIC id %u\n", cpu, u32(this_cpu(apic_physical_id)));
    r.started = 1;
    __atomic_store_n(&ap_reported, 1u, __ATOMIC_SEQ_CST);
    idle_task_main_loop();
}

bool ap_start(int cpu, u32 apic_id) {
    ap_booting = u32(cpu);
    ap_reported = 0;
    auto* stack = reinterpret_cast<thread_record*>(&ap_stacks[cpu]);
    cpu_tables_prepare(cpu, u32(uptr(stack) + kernel_stack_size));
    cpu_boot[cpu].apic_id = apic_id;
    if (cpu_boot[cpu].started) {
        // The idle task starts its loop afresh on its own stack: nothing of the dead loop's
        // frames or nesting stays.
        stack->nesting_count = 0;
        stack->flag_word = 0;
        stack->status_word = 0;
        cpu_boot[cpu].idle.arch.kernel_stack_top = u32(uptr(stack) + kernel_stack_size);
    } else {
        idle_task_prepare(cpu, stack);
    }
    auto* params = static_cast<u32*>(phys_to_virt(trampoline_phys + u32(smp_trampoline_params - smp_trampoline_start)));
    // The kernel's own tables, which keep low memory identity-mapped for the trampoline: the
    // caller may be a user process (a CPU brought back through its online file).
    params[0] = u32(page_table_phys(kernel_page_dir()));
    params[1] = u32(uptr(stack) + kernel_stack_size - 16);
    params[2] = u32(uptr(&smp_ap_entry));
    // The no-execute switch, when the tables use the bit (see the trampoline).
    params[3] = (pte_supported_mask_hi & 0x80000000u) ? 1u << 11 : 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    // INIT, then two start-up signals with the trampoline's page number.
    apic_write(apic_reg_esr, 0);
    apic_icr_wait_idle();
    apic_icr_write(0xc500, apic_id);  // INIT, level assert
    delay_us(200);
    apic_icr_wait_idle();
    apic_icr_write(0x8500, apic_id);  // INIT de-assert
    delay_us(10000);
    for (int i = 0; i < 2 && !ap_reported; i++) {
        apic_icr_wait_idle();
        apic_icr_write(0x600 | (trampoline_phys >> 12), apic_id);
        delay_us(300);
    }
    for (int i = 0; i < 200 && !__atomic_load_n(&ap_reported, __ATOMIC_ACQUIRE); i++) delay_us(1000);
    if (!ap_reported) {
        log_printf(KERN_ERR "CPU%d (APIC id %u) did not come up\n", cpu, apic_id);
        return false;
    }
    return true;
}

void percpu_areas_prepare() {
    for (int cpu = 1; cpu < max_cpus; cpu++) {
        // Each CPU's area is its unit of the per-CPU allocator's first chunk.
        percpu_setup(cpu, percpu_first_chunk_unit(cpu));
        memory_cpu_prepare(cpu);
    }
}

void other_cpus_start(const mp_table_summary& sum) {
    memcpy(phys_to_virt(trampoline_phys), smp_trampoline_start, size_t(smp_trampoline_end - smp_trampoline_start));
    u32 self = apic_id_read();
    idt_store(boot_idtr);
    // The firmware lists one processor entry per package; the package's logical CPUs follow
    // its APIC id (CPUID leaf 1: logical processor count, when the multi-thread bit is set).
    u32 per_package = 1;
    if (boot_cpu_feature_edx & (1u << 28)) {
        u32 n = (cpuid(1).ebx >> 16) & 0xff;
        while (per_package < n) per_package <<= 1;
    }
    int next = 1;
    for (u32 i = 0; i < sum.cpu_count && next < max_cpus; i++) {
        for (u32 k = 0; k < per_package && next < max_cpus; k++) {
            u32 id = sum.cpus[i].apic_id + k;
            if (id == self || id >= 0xff) continue;
            if (!percpu_offsets[next]) break;
            bit_set_plain(id, apic_present_id_map);
            if (ap_start(next, id)) next++;
        }
    }
    log_printf(KERN_INFO "%d CPUs online\n", __builtin_popcount(cpu_online_mask()));
}

// Brings a CPU taken down since start-up back through the kept trampoline: 0, -22 for one
// that never came up, -5 when it does not report.
int cpu_start_again(int cpu) {
    if (cpu <= 0 || cpu >= max_cpus || !cpu_boot[cpu].started) return -einval;
    return ap_start(cpu, cpu_boot[cpu].apic_id) ? 0 : -eio;
}

int interrupt_controllers_setup() {
    cpu_features_read();
    cpu_topology_probe(0);
    smp_ioapic_disabled_by_option = option_present("noapic");
    percpu_areas_prepare();
    legacy_lines_setup();
    system_vectors_register();
    cpu_mask_released = 1;
    mp_table_summary sum = {};
    bool mp = mp_read(&sum);
    smp_cpus_found = mp ? sum.cpu_count : 1;
    if (!mp || !(boot_cpu_feature_edx & cpu_feature_apic)) {
        mp_config_forget();
        legacy_pic_ops = &legacy_pic_8259;
        return 0;
    }
    apic_pic_mode = sum.imcr_present;
    apic_phys_base = sum.lapic_phys ? sum.lapic_phys : 0xfee00000;
    apic_mmio_window = fixmap_device(fixmap_apic_slot, apic_phys_base);
    apic_ops_ptr = &apic_driver_physical;
    apic_phys_base_mapped = apic_phys_base;
    if (smp_ioapic_disabled_by_option) {
        log_printf(KERN_INFO "IO-APIC switched off on the command line: 8259 interrupts\n");
        ioapic_support_disable();
        ioapic_count = 0;
    }
    apic_local_setup(0);
    local_irq_controller_eoi = apic_eoi;
    apic_saved_registers.active = 1;
    send_resched_ipi = ipi_send_reschedule;
    call_function_single_queue_run = cross_call_single_handler;
    call_function_queue_run = cross_call_many_handler;
    cross_call_install(cpu_ops->send_call_single, cpu_ops->send_call_mask);
    if (ioapic_count) ioapics_setup();
    // The register windows, so that no other claim lands on them.
    busy_region_claim(&memory_resource_root, apic_phys_base, 4096, "local APIC", 0);
    for (u32 i = 0; i < ioapic_count; i++)
        busy_region_claim(&memory_resource_root, ioapic_mmio_address_of(i), 4096, "IO-APIC", 0);
    apic_timer_count_per_tick = apic_timer_calibrate();
    log_printf(KERN_INFO "local APIC timer: %u input counts per tick\n", apic_timer_count_per_tick);
    // "nohighres" keeps every CPU's tick periodic; "notickless" keeps idle CPUs ticking.
    hres_enabled = !option_present("nohighres");
    tickless_enabled = !option_present("notickless");
    time_boot_setup();
    apic_timer_register();
    pit_clock_event_register();   // after the boot CPU's own timer: the broadcast device
    nonboot_cpu_online_batch_begin();  // the range registers wait for the stoppers
    other_cpus_start(sum);
    cpu_up_arch_fn = cpu_start_again;
    return 0;
}
KERN_INIT_CALL(interrupt_controllers_setup);

}  // namespace

}  // namespace kern
