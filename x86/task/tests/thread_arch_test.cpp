// The processor half of fork and exec: the child's own copy of the FPU image, its release with
// the stack, clone's TLS record, what exec clears, the new program's first frame, and the
// randomised stack top and program-break start.
#include <gtest/gtest.h>

#include <cstring>

#include "core/process/clone_flags.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_alloc.h"
#include "x86/fpu/fpu.h"
#include "x86/paging/mmap_layout.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread_copy.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

// Reports a save but writes nothing, so the byte pattern a test put into the area survives and can
// be compared.
fpu_save_kind fake_save(fpu_state_area*) { return fpu_save_fxsave; }
int fake_restore(fpu_state_area*) { return 0; }
void fake_clear() {}
u32 fake_gs() { return 0; }
// Starts at a value no test expects, so a load of selector 0 can be told from no load.
u32 gs_loaded = ~0u;
void fake_gs_load(u32 sel) { gs_loaded = sel; }
const switch_machine_ops fake_machine = {fake_save, fake_restore, fake_clear, fake_gs, fake_gs_load};

// Makes parent the running task, since exec's flush and the stack randomisation act on the current
// one, and puts fakes in place of the processor operations.
class ThreadArchTest : public fake_slab_test {
protected:
    task_record parent{}, child{};
    const switch_machine_ops* saved = nullptr;
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        saved = switch_machine;
        switch_machine = &fake_machine;
        fpu_globals_compute(fpu_format_fxsave, true);
        // The image size is read here, so the format has to be computed first.
        fpu_area_cache = slab_cache_create("fpu_area_test", fpu_state_image_size, 64, 0, nullptr);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;  // test memory lies anywhere
        this_cpu(running_task) = &parent;
    }
    void TearDown() override {
        // Both areas go back while the cache pointer is still set; a task without an area is
        // accepted too.
        fpu_state_area_release(&parent);
        fpu_state_area_release(&child);
        fpu_area_cache = nullptr;
        fpu_globals_compute(fpu_format_fsave, false);
        switch_machine = saved;
        current_thread()->user_address_limit = saved_limit;
        this_cpu(running_task) = nullptr;
    }
    // The step of 5 makes the bytes run 3, 8, 13 and repeat only after 256, so a shifted or
    // shortened copy shows in a comparison.
    void give_parent_state() {
        ASSERT_EQ(fpu_state_area_get(&parent), 0);
        for (u32 i = 0; i < fpu_state_image_size; i++) parent.arch.fpu_area->bytes[i] = u8(i * 5 + 3);
    }
};

TEST_F(ThreadArchTest, ForkGivesTheChildItsOwnCopyOfTheFpuImageAndTheStackFreeGivesItBack) {
    give_parent_state();
    // Live and owned by this CPU: the state in which the registers, not the memory image, count as
    // current.
    parent.arch.fpu_live = 1;
    this_cpu(fpu_state_owner) = &parent;
    thread_prepare_copy(&parent);   // the live registers are saved first
    EXPECT_EQ(parent.arch.fpu_live, 0u);
    ASSERT_EQ(task_record_duplicate_arch(&child, &parent), 0);
    ASSERT_NE(child.arch.fpu_area, nullptr);
    EXPECT_NE(child.arch.fpu_area, parent.arch.fpu_area);
    EXPECT_EQ(0, std::memcmp(child.arch.fpu_area, parent.arch.fpu_area, fpu_state_image_size));
    EXPECT_EQ(child.arch.fpu_live, 0u);
    // The child has never had its state in any CPU's registers, and this value keeps it from
    // matching one.
    EXPECT_EQ(child.arch.fpu_last_cpu, fpu_no_cpu);

    // The stack's free gives the area back (the cache hands the same object out next) and
    // clears the pointer, so a second release frees nothing.
    auto* stack = static_cast<thread_record*>(pages_get_free_address(alloc_kernel | alloc_zero, 1));
    ASSERT_NE(stack, nullptr);
    // The free takes only the stack, and reaches the child and its FPU area through this pointer.
    stack->owner_task = &child;
    fpu_state_area* area = child.arch.fpu_area;
    thread_stack_free(stack);
    EXPECT_EQ(child.arch.fpu_area, nullptr);
    void* again = slab_cache_alloc_plain(fpu_area_cache, alloc_kernel);
    EXPECT_EQ(again, area);
    // The object was taken only to compare its address, so it is returned before teardown.
    cache_object_free(fpu_area_cache, again);
    fpu_state_area_release(&child);

    // Without an image the child has none either.
    task_record plain{};
    // The child's fields are overwritten from plain, so its null area pointer here comes from the
    // source task.
    ASSERT_EQ(task_record_duplicate_arch(&child, &plain), 0);
    EXPECT_EQ(child.arch.fpu_area, nullptr);
}

TEST_F(ThreadArchTest, CloneInstallsOnlyATlsRecordNamingOneOfTheThreeEntries) {
    auto* stack = static_cast<thread_record*>(pages_get_free_address(alloc_kernel | alloc_zero, 1));
    ASSERT_NE(stack, nullptr);
    child.stack = stack;
    stack->owner_task = &child;
    register_frame frame{};
    // Entries 6 to 8 of the descriptor table are the TLS ones, so 7 lands in slot 1 of the child's
    // array.
    user_desc_record r = {7, 0x12340000, 0xfffff, ud_seg_32bit | ud_limit_in_pages | ud_useable};
    // Clone receives the address of the TLS record in the caller's si register.
    frame.si = u32(uptr(&r));
    ASSERT_EQ(thread_copy_for_child(clone_set_tls, 0x8000, 0, &child, &frame), 0);
    EXPECT_NE(child.arch.tls_descriptors[1], 0u);
    EXPECT_EQ(child.arch.tls_descriptors[0], 0u);
    // 5 and 9 lie just outside the range. -1, which asks the TLS system call to pick a free entry,
    // is refused here.
    for (u32 entry : {5u, 9u, u32(-1)}) {
        task_record other{};
        other.stack = stack;
        r.entry_number = entry;
        EXPECT_EQ(thread_copy_for_child(clone_set_tls, 0x8000, 0, &other, &frame), -einval) << entry;
        for (u64 d : other.arch.tls_descriptors) EXPECT_EQ(d, 0u);
    }
    task_record other{};
    other.stack = stack;
    frame.si = 0xfffff000;   // nothing readable there
    // Puts the address in si above the user limit; teardown restores the old limit.
    current_thread()->user_address_limit = 0xbfffffff;
    EXPECT_EQ(thread_copy_for_child(clone_set_tls, 0x8000, 0, &other, &frame), -efault);
    // Order 1 is two pages, as in the allocation above.
    pages_free_by_address(stack, 1);
}

TEST_F(ThreadArchTest, ExecDropsTlsAndFpuStateAndTheNewProgramStartsWithoutAnImage) {
    give_parent_state();
    user_desc_record r = {6, 0x1000, 0xff, ud_seg_32bit};
    ASSERT_EQ(tls_descriptor_set(&parent, 6, uptr(&r), false), 0);
    parent.arch.fpu_live = 1;
    // Any non-zero count will do, to show that exec resets it.
    parent.fpu_switch_count = 9;
    this_cpu(fpu_state_owner) = &parent;
    // The old program's gs names the entry the flush clears: it goes with it, or a switch
    // before the new program starts would load a dead selector.
    gs_loaded = 0x33;
    thread_flush_on_exec();
    EXPECT_EQ(gs_loaded, 0u);
    for (u64 d : parent.arch.tls_descriptors) EXPECT_EQ(d, 0u);
    // The flush must clear this CPU's loaded descriptor as well as the task's copy, or the old
    // segment would stay usable until the next switch.
    EXPECT_EQ(this_cpu(cpu_gdt_page).entries[6], 0u);
    EXPECT_EQ(parent.arch.fpu_live, 0u);
    EXPECT_EQ(this_cpu(fpu_state_owner), nullptr);
    EXPECT_EQ(parent.fpu_switch_count, 0u);
    EXPECT_FALSE(parent.task_flags & task_flag_used_math);

    register_frame frame{};
    // A selector that is none of the expected ones, so each of these fields must really be
    // written.
    frame.fs = frame.ds = frame.cs = 0x60;
    // Forgets the load done by the flush; the 0 checked below must come from the program start
    // itself.
    gs_loaded = ~0u;
    user_thread_start(&frame, 0x8048000, 0xbffff000);
    EXPECT_EQ(gs_loaded, 0u);
    EXPECT_EQ(frame.fs, 0u);
    EXPECT_EQ(frame.ds, user_data_selector);
    EXPECT_EQ(frame.es, user_data_selector);
    EXPECT_EQ(frame.ss, user_data_selector);
    EXPECT_EQ(frame.cs, user_code_selector);
    EXPECT_EQ(frame.ip, 0x8048000u);
    EXPECT_EQ(frame.sp, 0xbffff000u);
    EXPECT_EQ(parent.arch.fpu_area, nullptr);   // freed and cleared: the teardown frees nothing
}

TEST_F(ThreadArchTest, RandomisedStackTopsAndBreakStartsStayInTheirRanges) {
    u32 saved_setting = address_space_randomization;
    // Deliberately not a multiple of 16, so the rounding down shows.
    const u32 top = 0xbffff123;
    bool moved = false;
    for (int i = 0; i < 200; i++) {
        u32 sp = stack_top_align_random(top);
        EXPECT_EQ(sp % 16, 0u);
        EXPECT_LE(sp, top);
        // The shift takes off at most 0x1fff and the rounding at most 15 more: 0xbffff123 can fall
        // to 0xbfffd124 and then to 0xbfffd120.
        EXPECT_GE(sp, top - 0x1fff - 15);
        // A single draw may leave the top where it was, so only one move among the 200 is
        // required.
        moved |= sp != (top & ~15u);
    }
    EXPECT_TRUE(moved);
    parent.personality = personality_no_stack_randomise;
    // Turning randomisation off drops the shift but keeps the alignment: 0xbffff120.
    EXPECT_EQ(stack_top_align_random(top), top & ~15u);
    // Cleared so that the next check depends on the global setting alone.
    parent.personality = 0;
    address_space_randomization = 0;
    EXPECT_EQ(stack_top_align_random(top), top & ~15u);
    address_space_randomization = saved_setting;

    address_space_record space{};
    space.break_end = 0x0804c000;
    for (int i = 0; i < 200; i++) {
        uptr at = heap_start_randomize(&space);
        EXPECT_EQ(at % 4096, 0u);
        EXPECT_GE(at, space.break_end);
        // The start stays within 32 MB of the break, here from 0x0804c000 up to but not including
        // 0x0a04c000.
        EXPECT_LT(at, space.break_end + 0x2000000);
    }
    // Adding 32 MB to this break would wrap a 32-bit address round to 0x01ffe000, below the break.
    space.break_end = 0xffffe000;   // no room above: the break stays
    EXPECT_EQ(heap_start_randomize(&space), 0xffffe000u);
}

}  // namespace
}  // namespace kern
