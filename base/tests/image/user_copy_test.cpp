// User copies that fault: low memory is mapped both identity and in the kernel window up to
// the linear map's end, so the address there faults and the exception-table fix-ups must turn
// that into results.
#include "base/image_test.h"
#include "base/lib/byte_moves.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "x86/cpu/boot_params.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// The first low address past what the linear window (and with it the identity range) maps.
void* unmapped_user() { return reinterpret_cast<void*>(uptr(linear_map_pfn_limit) << 12); }

}  // namespace

KERN_IMAGE_TEST(user_copy_unmapped_reports_not_copied) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    image_expect_eq(copy_from_user_space(buf, unmapped_user(), 32), 32u);
    for (char c : buf) image_expect_eq(c, 0);  // nothing stale left behind
    image_expect_eq(copy_to_user_space(unmapped_user(), buf, 32), 32u);
    image_expect_eq(copy_from_user_space_nocheck(buf, unmapped_user(), 5), 5u);
    image_expect_eq(copy_string_from_user(buf, static_cast<const char*>(unmapped_user()), 32), long(-efault));

    u8 v1 = 1;
    u16 v2 = 1;
    u32 v4 = 1;
    image_expect_eq(user_read_1(unmapped_user(), &v1), -efault);
    image_expect_eq(user_read_2(unmapped_user(), &v2), -efault);
    image_expect_eq(user_read_4(unmapped_user(), &v4), -efault);
    image_expect_eq(v1 | v2 | v4, 0u);
    image_expect_eq(user_write_1(unmapped_user(), 1), -efault);
    image_expect_eq(user_write_2(unmapped_user(), 1), -efault);
    image_expect_eq(user_write_4(unmapped_user(), 1), -efault);
    image_expect_eq(user_write_8(unmapped_user(), 1), -efault);
}

// A read that runs off the end of the identity-mapped low memory stops exactly there.
KERN_IMAGE_TEST(user_copy_partial_fault_counts_the_rest) {
    uptr end = uptr(linear_map_pfn_limit) << 12;  // first unmapped low address
    char buf[16];
    memset(buf, 'x', sizeof buf);
    image_expect_eq(copy_from_user_space(buf, reinterpret_cast<void*>(end - 6), 16), 10u);
    image_expect(memcmp(buf, phys_to_virt(end - 6), 6) == 0);
    for (int i = 6; i < 16; i++) image_expect_eq(buf[i], 0);

    // A string that reaches the hole unterminated.
    char* tail = static_cast<char*>(phys_to_virt(end - 4));
    char saved[4];
    memcpy(saved, tail, 4);
    memset(tail, 'a', 4);
    image_expect_eq(copy_string_from_user(buf, reinterpret_cast<const char*>(end - 4), 16), long(-efault));
    tail[2] = 0;
    image_expect_eq(copy_string_from_user(buf, reinterpret_cast<const char*>(end - 4), 16), 2L);
    memcpy(tail, saved, 4);
}

// Both move forms, whichever this processor got: a fault in the word move finishes byte by
// byte, so the count left is exact at every start alignment.
KERN_IMAGE_TEST(user_copy_fault_counts_are_exact_in_both_move_forms) {
    uptr end = uptr(linear_map_pfn_limit) << 12;
    const move_form forms[] = {move_form::words, move_form::fast_short};
    for (move_form f : forms)
        for (u32 before = 1; before <= 9; before++) {
            char buf[user_move_words_min + 36];
            image_expect_eq(user_move(buf, reinterpret_cast<void*>(end - before), sizeof buf, f), sizeof buf - before);
            image_expect(memcmp(buf, phys_to_virt(end - before), before) == 0);
            image_expect_eq(user_move(reinterpret_cast<void*>(end), buf, sizeof buf, f), u32(sizeof buf));
        }
}

// The copy that stores past the cache, into a page-aligned frame: a source running into the
// hole anywhere in an iteration or in the tail counts exactly the bytes left, and writes no
// destination byte past those it reports copied.
KERN_IMAGE_TEST(user_copy_streaming_fault_counts_are_exact_mid_page) {
    if (!byte_move_streaming) return;
    uptr end = uptr(linear_map_pfn_limit) << 12;
    alignas(4096) static char frame[4096];
    const u32 befores[] = {1, 3, 4, 5, 63, 64, 65, 100, 2048, 4031, 4032, 4033, 4095};
    for (u32 before : befores) {
        memset(frame, 'x', sizeof frame);
        image_expect_eq(user_move_streaming(frame, reinterpret_cast<void*>(end - before), sizeof frame),
                        u32(sizeof frame) - before);
        stream_fence();
        image_expect(memcmp(frame, phys_to_virt(end - before), before) == 0);
        for (u32 i = before; i < sizeof frame; i++)
            if (frame[i] != 'x') {
                image_expect_eq(i, before);  // names the first byte written past the fault
                break;
            }
    }
    image_expect_eq(copy_from_user_space_streaming_nocheck(frame, reinterpret_cast<void*>(end), sizeof frame, 0),
                    u32(sizeof frame));
}

KERN_IMAGE_TEST(user_copy_kernel_address_refused) {
    static char kernel_data[8] = "secret";
    char buf[8] = {};
    image_expect_eq(copy_from_user_space(buf, kernel_data, sizeof buf), u32(sizeof buf));
    image_expect_eq(buf[0], 0);
    u32 v = 0;
    image_expect_eq(user_read_4(kernel_data, &v), -efault);
    image_expect_eq(user_write_1(kernel_data, 'S'), -efault);
    image_expect_eq(kernel_data[0], 's');
    // With the limit lifted the same copy is allowed.
    thread_record* t = current_thread();
    u32 saved = t->user_address_limit;
    t->user_address_limit = 0xffffffffu;
    image_expect_eq(copy_from_user_space(buf, kernel_data, sizeof buf), 0u);
    t->user_address_limit = saved;
    image_expect(memcmp(buf, "secret", 7) == 0);
}

// The interrupt flag really follows the irqsave forms, and the count is back at the end.
KERN_IMAGE_TEST(spinlock_irqsave_on_hardware) {
    static spinlock lock = SPINLOCK_INIT("image_test");
    s32 before = preempt_count();
    bool irqs_before = irqs_enabled();
    u32 flags = spinlock_acquire_irqsave(&lock);
    image_expect(!irqs_enabled());
    image_expect_eq(preempt_count(), before + 1);
    image_expect(spinlock_is_held(&lock));
    image_expect_eq(spinlock_try_acquire(&lock), 0);
    spinlock_release_irqrestore(&lock, flags);
    image_expect_eq(irqs_enabled(), irqs_before);
    image_expect_eq(preempt_count(), before);
    image_expect(!spinlock_is_held(&lock));
}

}  // namespace kern
