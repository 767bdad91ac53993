// The state start-up leaves: the kernel's selectors, the per-CPU segment, the boot thread,
// the exception path's fix-ups, and the ramdisk the shim moved.
#include "base/boot_memory_map.h"
#include "base/image/startup.h"
#include "base/image_test.h"
#include "base/lib/extable.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/percpu.h"
#include "x86/cpu/boot_params.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

u32 read_selector_cs() { u32 v; asm volatile("movl %%cs, %0" : "=r"(v)); return v & 0xffff; }
u32 read_selector_ds() { u32 v; asm volatile("movl %%ds, %0" : "=r"(v)); return v & 0xffff; }
u32 read_selector_ss() { u32 v; asm volatile("movl %%ss, %0" : "=r"(v)); return v & 0xffff; }
u32 read_selector_fs() { u32 v; asm volatile("movl %%fs, %0" : "=r"(v)); return v & 0xffff; }

KERN_IMAGE_TEST(startup_selectors_and_per_cpu) {
    image_expect_eq(read_selector_cs(), 0x60u);
    image_expect_eq(read_selector_ds(), 0x68u);
    image_expect_eq(read_selector_ss(), 0x68u);
    image_expect_eq(read_selector_fs(), 0xd8u);
    image_expect_eq(this_cpu_offset(), uptr(0));
    image_expect_eq(this_cpu_id(), 0);
    image_expect_eq(cr4_read() & 0x20, 0x20u);     // PAE
    image_expect_eq(cr0_read() >> 31, 1u);         // paging
}

KERN_IMAGE_TEST(startup_boot_thread_record) {
    thread_record* t = current_thread();
    image_expect_eq(uptr(t), uptr(boot_stack));
    image_expect_eq(boot_stack_top_ptr, u32(uptr(boot_stack)) + kernel_stack_size);
    image_expect_eq(t->user_address_limit, user_space_limit);
}

// A load from an unmapped address (top-level entry 1 is not present) with an exception-table
// entry resumes at its fix-up instead of stopping the machine.
KERN_IMAGE_TEST(startup_page_fault_resumes_at_fixup) {
    u32 value = 0x1234, faulted = 0;
    asm volatile("1: movl (%2), %0\n"
                 "2:\n"
                 ".pushsection .text.fixup, \"ax\"\n"
                 "3: movl $1, %1\n"
                 "   jmp 2b\n"
                 ".popsection\n" KERN_EXTABLE_ENTRY("1b", "3b")
                 : "+r"(value), "+r"(faulted)
                 : "r"(0x40000000)
                 : "memory");
    image_expect_eq(faulted, 1u);
    image_expect_eq(value, 0x1234u);
    image_expect_eq(cr2_read(), 0x40000000u);
}

// A fix-up word below 16 skips that many bytes and marks the thread's user-access fault.
KERN_IMAGE_TEST(startup_small_fixup_skips_instruction) {
    thread_record* t = current_thread();
    t->user_access_fault = 0;
    u32 value = 7;
    asm volatile("1: movl (%%eax), %%edx\n"  // 2 bytes: 8b 10
                 ".pushsection exception_table, \"a\"\n"
                 ".balign 4\n"
                 ".long 1b, 2\n"
                 ".popsection\n"
                 : "+d"(value)
                 : "a"(0x40001000)
                 : "memory");
    image_expect_eq(value, 7u);
    image_expect_eq(t->user_access_fault & 2, 2u);
    t->user_access_fault = 0;
}

KERN_IMAGE_TEST(startup_ramdisk_moved_clear_of_early_tables) {
    u32 at = boot_block_copy.ramdisk_phys, size = boot_block_copy.ramdisk_size;
    if (!size) {
        image_expect_eq(at, 0u);
        return;
    }
    image_expect_eq(at % 4096, 0u);
    image_expect(at >= u32(uptr(boot_table_bound)));
    // It lies inside usable memory.
    static boot_memory_map map;
    boot_memory_map_read(&boot_block_copy, &map);
    bool inside = false;
    for (u32 i = 0; i < map.count; i++)
        if (map.ranges[i].type == firmware_map_usable && map.ranges[i].start <= at &&
            map.ranges[i].end >= u64(at) + size)
            inside = true;
    image_expect(inside);
    // Its bytes arrived intact, read through the linear window, which covers it now: the
    // variant's module is 16-byte records, each its own offset in 15 hex digits and a newline.
    image_expect(u64(at) + size <= u64(linear_map_pfn_limit) * 4096);
    // Only the ramdisk variant's module is the pattern (other boots hand over a root image).
    bool pattern_module = false;
    for (u32 i = 0; i + 12 <= command_line_copy_size && command_line_copy[i]; i++)
        pattern_module = pattern_module || !memcmp(command_line_copy + i, "test.ramdisk", 12);
    if (!pattern_module)
        return;
    image_expect(size >= 16 && size % 16 == 0);
    const char* bytes = reinterpret_cast<const char*>(phys_to_virt(at));
    u32 bad = 0;
    const u32 records[] = {0, (size / 2) & ~15u, size - 16};
    for (u32 off : records) {
        for (u32 i = 0; i < 15; i++) bad += bytes[off + i] != "0123456789abcdef"[(u64(off) >> ((14 - i) * 4)) & 15];
        bad += bytes[off + 15] != '\n';
    }
    image_expect_eq(bad, 0u);
}

}  // namespace
}  // namespace kern
