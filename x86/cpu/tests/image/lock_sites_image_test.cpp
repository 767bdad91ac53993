// The kernel's lock prefixes follow the number of online CPUs: with several up every listed
// site holds 0xf0, with all but CPU 0 taken down 0x3e, and 0xf0 again once they are back (a
// one-CPU boot holds 0x3e from start-up on). The table is
// made from the linked text, so it lists some thousands of sites.
#include "base/image_test.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/code_patch.h"

extern "C" const kern::s32 lock_sites_start[], lock_sites_end[];
extern "C" char kernel_text_start[], kernel_text_end[];

namespace kern {

namespace {

// How many listed sites hold the byte; a site outside the text counts as a miss of both.
u32 sites_holding(u8 byte) {
    u32 n = 0;
    for (const s32* e = lock_sites_start; e < lock_sites_end; e++) {
        const u8* p = reinterpret_cast<const u8*>(e) + *e;
        if (p >= reinterpret_cast<u8*>(kernel_text_start) && p < reinterpret_cast<u8*>(kernel_text_end) && *p == byte) n++;
    }
    return n;
}

}  // namespace

KERN_IMAGE_TEST(kernel_lock_prefixes_follow_the_online_cpus) {
    u32 total = u32(lock_sites_end - lock_sites_start);
    image_expect(total > 500);
    u32 online = cpu_online_word;
    if (__builtin_popcount(online) == 1) {
        image_expect_eq(smp_code_mode, 0);
        image_expect_eq(sites_holding(0x3e), total);
        return;
    }
    image_expect(online & 1);
    image_expect_eq(sites_holding(0xf0), total);
    image_expect_eq(smp_code_mode, 1);

    for (int cpu = 31; cpu >= 1; cpu--)
        if (online & (1u << cpu)) image_expect_eq(cpu_take_down(cpu), 0);
    image_expect_eq(smp_code_mode, 0);
    image_expect_eq(sites_holding(0x3e), total);
    // A range that holds a listed site says so; the function-entry patcher asks.
    const u8* first = reinterpret_cast<const u8*>(lock_sites_start) + *lock_sites_start;
    image_expect_eq(text_range_has_lock_site(uptr(first), uptr(first) + 1), 1);

    for (int cpu = 1; cpu < 32; cpu++)
        if (online & (1u << cpu)) image_expect_eq(cpu_bring_up(cpu), 0);
    image_expect_eq(cpu_online_word, online);
    image_expect_eq(smp_code_mode, 1);
    image_expect_eq(sites_holding(0xf0), total);
}

}  // namespace kern
