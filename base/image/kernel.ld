/* The kernel image. A low segment at physical = virtual 0x100000 holds the multiboot header
 * and the boot shim, which run with paging off. The kernel proper is linked at 0xc1200000 and
 * loaded at 0x1200000; kernel_entry_32 is its first byte. The ELF entry point is the shim's
 * physical address, where the multiboot loader jumps. Code is placed by the sections its
 * sources name, never by object file names (a build system may name objects otherwise).
 *
 *   phys 0x100000   .boot_shim   header, shim code (.boot_shim.text), then its constants and
 *                                data (.boot_shim.rodata, .boot_shim.data): its block and stack
 *   phys 0x1200000  .text        kernel_entry_32 first, then the lock routines (.text.lock),
 *                                the scheduler's (.text.sched), the rest (page aligned end)
 *                   .rodata, init_calls, image_tests, kern_notes, tracepoints, trace_events (read-only
 *                                after start-up)
 *                   .data        exception_table first (sorted at boot), then data
 *                   .init        start-up code and data, freed when start-up ends
 *                   percpu_data  the per-CPU template (page aligned: CPU 0's unit)
 *                   .bss         zeroed-data area: initial_pmd, initial_fixmap_table, ...,
 *                                the per-CPU units of the other CPUs
 *                   kernel_symbols  the symbol table, added by the second link: last, so that
 *                                adding it moves nothing it lists
 *   image_end       early page tables follow, built by the entry
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(boot_shim_start)

KERNEL_VIRTUAL_BASE = 0xc0000000;

SECTIONS
{
    . = 0x100000;
    .boot_shim : {
        KEEP(*(.boot_shim.header))
        boot_shim_text_start = .;
        *(.boot_shim.text .boot_shim.text.*)
        boot_shim_text_end = .;
        *(.boot_shim.rodata .boot_shim.rodata.*)
        *(.boot_shim.data .boot_shim.data.*)
        . = ALIGN(4096);
    }
    boot_shim_end = .;

    . = 0xc1200000;
    image_start = .;
    .text : AT(ADDR(.text) - KERNEL_VIRTUAL_BASE) {
        kernel_text_start = .;
        KEEP(*(.text.entry))
        lock_text_start = .;
        *(.text.lock)
        lock_text_end = .;
        sched_text_start = .;
        *(.text.sched)
        sched_text_end = .;
        /* Dynamic-probe code: never probed itself. */
        probe_text_start = .;
        *(.text.probe)
        probe_text_end = .;
        /* The interrupt entry: the graph listing draws calls into it as interrupt arrows. */
        irq_entry_text_start = .;
        *(.text.irqentry)
        irq_entry_text_end = .;
        *(.text .text.*)
        /* Page aligned: the text is made read-only by pages once start-up is over. */
        . = ALIGN(4096);
        kernel_text_end = .;
    }
    .rodata ALIGN(4096) : AT(ADDR(.rodata) - KERNEL_VIRTUAL_BASE) {
        *(.rodata .rodata.*)
    }
    init_calls ALIGN(4) : AT(ADDR(init_calls) - KERNEL_VIRTUAL_BASE) {
        __start_init_calls = .;
        KEEP(*(init_calls))
        __stop_init_calls = .;
    }
    image_tests ALIGN(4) : AT(ADDR(image_tests) - KERNEL_VIRTUAL_BASE) {
        __start_image_tests = .;
        KEEP(*(image_tests))
        __stop_image_tests = .;
    }
    kern_notes ALIGN(4) : AT(ADDR(kern_notes) - KERNEL_VIRTUAL_BASE) {
        __start_kern_notes = .;
        KEEP(*(kern_notes))
        __stop_kern_notes = .;
    }
    /* The built-in trace points' record pointers, in link order. */
    tracepoints ALIGN(4) : AT(ADDR(tracepoints) - KERNEL_VIRTUAL_BASE) {
        __start_tracepoints = .;
        KEEP(*(tracepoints))
        __stop_tracepoints = .;
    }
    /* The built-in trace events' descriptions, installed at start-up in link order. */
    trace_events ALIGN(4) : AT(ADDR(trace_events) - KERNEL_VIRTUAL_BASE) {
        __start_trace_events = .;
        KEEP(*(trace_events))
        __stop_trace_events = .;
    }
    /* No global constructors: everything static is constant-initialised. */
    .init_array : AT(ADDR(.init_array) - KERNEL_VIRTUAL_BASE) { *(.init_array .init_array.* .ctors .ctors.*) }

    .data ALIGN(4096) : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE) {
        data_section_start = .;
        __start_exception_table = .;
        KEEP(*(exception_table))
        __stop_exception_table = .;
        *(.data .data.*)
        data_section_end = .;
    }
    assertion_table ALIGN(4) : AT(ADDR(assertion_table) - KERNEL_VIRTUAL_BASE) {
        __start_assertion_table = .;
        KEEP(*(assertion_table))
        __stop_assertion_table = .;
    }
    debug_sites ALIGN(4) : AT(ADDR(debug_sites) - KERNEL_VIRTUAL_BASE) {
        __start_debug_sites = .;
        KEEP(*(debug_sites))
        __stop_debug_sites = .;
    }
    /* The symbols modules may import, sorted by name at the first load. */
    kernel_exports ALIGN(4) : AT(ADDR(kernel_exports) - KERNEL_VIRTUAL_BASE) {
        __start_kernel_exports = .;
        KEEP(*(kernel_exports))
        __stop_kernel_exports = .;
    }
    /* Code and data used only during start-up, given back to the page allocator (filled with
     * 0xcc) when start-up ends; whole pages, so nothing else shares them. */
    .init ALIGN(4096) : AT(ADDR(.init) - KERNEL_VIRTUAL_BASE) {
        init_text_start = .;
        *(.init_text)
        *(.init_data)
        . = ALIGN(4096);
        init_text_end = .;
    }
    percpu_data ALIGN(4096) : AT(ADDR(percpu_data) - KERNEL_VIRTUAL_BASE) {
        __start_percpu_data = .;
        KEEP(*(percpu_data))
        __stop_percpu_data = .;
    }

    .bss ALIGN(4096) : AT(ADDR(.bss) - KERNEL_VIRTUAL_BASE) {
        zeroed_data_start = .;
        KEEP(*(.bss.initial_tables))
        *(.bss .bss.*)
        *(COMMON)
        /* The per-CPU units of CPUs 1..3: the first chunk's, congruent with the template. */
        . = ALIGN(4096);
        percpu_ap_units_start = .;
        . += 3 * ((__stop_percpu_data - __start_percpu_data + 4095) & ~4095);
        . = ALIGN(4096);
        zeroed_data_end = .;
    }
    kernel_symbols ALIGN(4096) : AT(ADDR(kernel_symbols) - KERNEL_VIRTUAL_BASE) {
        kernel_symbols_start = .;
        KEEP(*(kernel_symbols))
    }
    /* The function-entry call sites, one address each (tools/kernel_symbols.py finds them in
     * the first link's text; after everything, so they move nothing). */
    fnhook_sites ALIGN(4) : AT(ADDR(fnhook_sites) - KERNEL_VIRTUAL_BASE) {
        fnhook_sites_start = .;
        KEEP(*(fnhook_sites))
        fnhook_sites_end = .;
    }
    /* The lock prefixes of the text, each an offset from its own element (found the same way). */
    lock_sites ALIGN(4) : AT(ADDR(lock_sites) - KERNEL_VIRTUAL_BASE) {
        lock_sites_start = .;
        KEEP(*(lock_sites))
        lock_sites_end = .;
        . = ALIGN(4096);
    }
    image_end = .;

    /* The entry builds early tables until its next entry value reaches this bound. */
    boot_table_bound = ABSOLUTE(image_end - KERNEL_VIRTUAL_BASE + 516 * 4096 + 3);

    /DISCARD/ : { *(.note.GNU-stack) *(.comment) *(.eh_frame) *(.note.gnu.property) }
}

ASSERT(kernel_entry_32 == 0xc1200000, "kernel_entry_32 must be the first byte of the image")
ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed in the kernel")
ASSERT(initial_pmd == zeroed_data_start, "initial_pmd must open the zeroed-data area")
ASSERT(initial_fixmap_table == zeroed_data_start + 4096, "initial_fixmap_table must be its second page")
ASSERT(boot_shim_end <= 0x200000, "the boot shim must stay in the low megabyte above 1 MB")
/* The shim runs before paging: its entry, routines and data must lie in the low segment
 * (tools/check_boot_shim.py, run after the link, checks that nothing of it points above). */
ASSERT(ADDR(.boot_shim) == 0x100000, "the boot shim must start at its load address 0x100000")
ASSERT(boot_shim_start >= boot_shim_text_start && boot_shim_start < boot_shim_text_end,
       "the ELF entry boot_shim_start must be the shim's code")
ASSERT(boot_shim_build >= boot_shim_text_start && boot_shim_build < boot_shim_text_end,
       "boot_shim_build must be in the shim's code (.boot_shim.text)")
ASSERT(shim_move >= boot_shim_text_start && shim_move < boot_shim_text_end,
       "shim_move must be in the shim's code (.boot_shim.text)")
ASSERT(boot_shim_block >= boot_shim_text_end && boot_shim_block < boot_shim_end,
       "boot_shim_block must be in the shim's data (.boot_shim.data)")
ASSERT(boot_shim_line >= boot_shim_text_end && boot_shim_line < boot_shim_end,
       "boot_shim_line must be in the shim's data (.boot_shim.data)")
ASSERT(lock_text_end > lock_text_start, "the lock routines' text (.text.lock) is empty")
