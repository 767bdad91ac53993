// What the image entry left behind: the early page tables, the copies of the boot block and
// the command line, and the segment registers. The expectations come from the boot block the
// shim built, so one test image serves every boot variant.
#include "base/image/boot_shim.h"
#include "base/image/startup.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "x86/cpu/boot_params.h"

extern "C" char kernel_text_start[], data_section_start[];

namespace kern {
namespace {

constexpr u32 table_span = 0x200000;  // one early table maps 2 MB

u32 phys(const void* p) { return u32(uptr(p)) - kernel_virtual_base; }
template <typename T>
T* low(T* linked_low) { return reinterpret_cast<T*>(uptr(linked_low) + kernel_virtual_base); }

// N: the tables the entry builds, from the link map's bound B (each table adds 2 MB to V,
// which starts at 3; building stops once V >= B).
u32 expected_tables() {
    u32 b = u32(uptr(boot_table_bound));
    return (b - 3 + table_span - 1) / table_span;
}

KERN_IMAGE_TEST(entry_bound_from_link_map) {
    u32 image_phys_end = phys(image_end);
    image_expect_eq(u32(uptr(boot_table_bound)), image_phys_end + 516 * 4096 + 3);
    image_expect_eq(image_phys_end % 4096, 0u);
    image_expect_eq(phys(initial_pmd), phys(zeroed_data_start));
    image_expect_eq(phys(initial_fixmap_table), phys(zeroed_data_start) + 4096);
}

// The directory as start-up found it: start-up maps the rest of low memory there afterwards.
KERN_IMAGE_TEST(entry_directory_entries) {
    u32 n = expected_tables();
    image_expect(n >= 1 && n < 511);
    u32 table = phys(image_end);
    u32 bad_set = 0, bad_clear = 0, bad_high = 0;
    for (u32 i = 0; i < 512; i++) {
        u32 lo = u32(initial_pmd_on_arrival[i]), hi = u32(initial_pmd_on_arrival[i] >> 32);
        if (hi) bad_high++;
        if (i < n) {
            if (lo != table + i * 4096 + directory_entry_flags) bad_set++;
        } else if (i == 511) {
            if (lo != phys(initial_fixmap_table) + directory_entry_flags) bad_set++;
        } else if (lo) {
            bad_clear++;
        }
    }
    image_expect_eq(bad_set, 0u);
    image_expect_eq(bad_clear, 0u);
    image_expect_eq(bad_high, 0u);
}

KERN_IMAGE_TEST(entry_page_tables_map_frame_i_at_entry_i) {
    u32 n = expected_tables();
    const u64* tables = reinterpret_cast<const u64*>(image_end);
    u32 bad = 0, first_bad = ~0u;
    // The processor sets accessed and dirty in entries it used; everything else is the entry's
    // but what the image protection changed after start-up (read-only text and read-only data,
    // no-execute after the text).
    constexpr u64 hardware_bits = 0x60 | (u64(1) << 63);
    u32 ro_first = u32((uptr(kernel_text_start) - kernel_virtual_base) >> 12);
    u32 ro_end = u32((uptr(data_section_start) - kernel_virtual_base) >> 12);
    for (u32 i = 0; i < n * 512; i++) {
        u64 ignore = hardware_bits | (i >= ro_first && i < ro_end ? 0x2 : 0);
        if ((tables[i] | ignore) != ((u64(i) * 4096 + page_entry_flags) | ignore)) {
            if (!bad) first_bad = i;
            bad++;
        }
    }
    image_expect_eq(bad, 0u);
    image_expect_eq(first_bad, ~0u);
}

// Start-up maps devices there later; what matters is the table as the entry left it.
KERN_IMAGE_TEST(entry_fixmap_table_zero) { image_expect_eq(fixmap_entries_on_arrival, 0u); }

KERN_IMAGE_TEST(entry_results_as_computed) {
    u32 n = expected_tables();
    image_expect_eq(mapped_pfn_limit, n * 512);
    image_expect_eq(initial_table_end, u32(uptr(image_end)) + n * 4096);
    // The mapping covers the bound: everything up to B - 3 is reachable.
    image_expect(u64(mapped_pfn_limit) * 4096 >= u32(uptr(boot_table_bound)) - 3);
}

KERN_IMAGE_TEST(entry_boot_block_copy_equals_shim_block) {
    const boot_param_block* built = low(&boot_shim_block);
    image_expect_eq(memcmp(&boot_block_copy, built, sizeof(boot_param_block)), 0);
    // The entry's last string copy leaves esi just past the 2048 command-line bytes it read
    // (0 when there was nothing to copy).
    u32 line = boot_block_copy.command_line_phys;
    image_expect_eq(boot_arrival.esi, line ? line + command_line_copy_size : 0u);
}

KERN_IMAGE_TEST(entry_command_line_copy) {
    u32 src = boot_block_copy.command_line_phys;
    if (!src) {
        // Untouched: the copy keeps its initial (all zero) content.
        u32 nonzero = 0;
        for (u32 i = 0; i < command_line_copy_size; i++)
            if (command_line_copy[i]) nonzero++;
        image_expect_eq(nonzero, 0u);
        return;
    }
    const char* line = reinterpret_cast<const char*>(src + kernel_virtual_base);
    image_expect_eq(memcmp(command_line_copy, line, command_line_copy_size), 0);
    if (strnlen(line, boot_shim_line_size) >= command_line_copy_size) {
        // Exactly the first 2048 bytes, with no terminator added.
        image_expect_eq(strnlen(command_line_copy, command_line_copy_size), size_t(command_line_copy_size));
    }
}

KERN_IMAGE_TEST(entry_segment_registers) {
    const boot_arrival_record& a = boot_arrival;
    u32 want;
    if (boot_block_copy.loader_flags & loader_keep_segments) {
        want = *low(&shim_data_selector);
        const descriptor_pointer& g = *low(&shim_gdt_descriptor);
        image_expect_eq(a.gdtr.base, g.base);
        image_expect_eq(a.gdtr.limit, g.limit);
        image_expect(want != 0x18);
    } else {
        want = 0x18;
        image_expect_eq(a.gdtr.base, boot_gdt_descriptor.base);
        image_expect_eq(a.gdtr.limit, boot_gdt_descriptor.limit);
    }
    image_expect_eq(a.ds & 0xffff, want);
    image_expect_eq(a.es & 0xffff, want);
    image_expect_eq(a.fs & 0xffff, want);
    image_expect_eq(a.gs & 0xffff, want);
    image_expect_eq(a.ss & 0xffff, want);
    image_expect_eq(a.cs & 0xffff, 0x10u);  // never reloaded by the entry
}

}  // namespace
}  // namespace kern
