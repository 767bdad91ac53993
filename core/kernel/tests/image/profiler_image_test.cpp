// With CPU-time profiling at shift 2 from the boot line ("profile=2"), a task pinned to one
// CPU, the only CPU the mask file lets count, spins in one function for a second; the profile
// file read back holds the step and the counters, and the nonzero ones go to the serial log,
// where tools/profile-symbols.py maps them to the image's symbols with nm and expects most
// hits in the spinning function. Runs only in that boot.
#include "base/image_test.h"
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/kernel/profiler.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/objects/kvirt_area.h"
#include "pseudofs/pifs.h"
#include "sched/balance/affinity.h"
#include "sched/core/run_queue.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/mount.h"

// Plain name, so the host finds it in nm's listing as it is.
extern "C" __attribute__((noinline, used)) void profiler_spin_target(kern::u32 ticks) {
    kern::u64 end = kern::tick_count_read() + ticks;
    while (kern::tick_count_read() < end)
        for (kern::u32 i = 0; i < 100000; i++) asm volatile("" ::: "memory");
}

namespace kern {

namespace {

open_file* pifs_open(const char* path, u32 flags) {
    id_namespace* ns = task_id_namespace(current_task());
    if (!ns) return nullptr;
    if (!__atomic_load_n(&ns->pifs_mount, __ATOMIC_ACQUIRE) && pifs_pidns_mount(ns)) return nullptr;
    mount_public* m = __atomic_load_n(&ns->pifs_mount, __ATOMIC_ACQUIRE);
    open_file* f = open_from_root(m->root, m, path, flags);
    if (is_err(f)) {
        log_printf(KERN_INFO "profile: opening %s: %ld\n", path, ptr_err(f));
        return nullptr;
    }
    return f;
}

long write_text(open_file* f, const char* text) {
    s64 pos = 0;
    return kernel_write(f, text, u32(strlen(text)), &pos);
}

}  // namespace

KERN_IMAGE_TEST(profiler_counts_the_spinning_function) {
    if (!image_booted_with("profile=2")) return;
    image_expect_eq(profiling_mode, profile_mode_cpu);
    image_expect_eq(profile_shift, 2u);
    image_expect(profile_hit_array != nullptr);
    if (!profile_hit_array) return;
    int cpu = cpu_is_online(1) ? 1 : 0;
    task_record* self = current_task();
    cpu_mask one = {1u << cpu}, all = {cpu_online_word};
    image_expect_eq(task_allowed_cpus_set(self, &one), 0);

    open_file* mask = pifs_open("irq/prof_cpu_mask", 2);
    open_file* prof = pifs_open("profile", 2);
    image_expect(mask != nullptr);
    image_expect(prof != nullptr);
    if (!mask || !prof) return;
    char text[16] = {};
    image_expect_eq(write_text(mask, cpu ? "2\n" : "1\n"), 2);
    image_expect_eq(write_text(mask, "10\n"), -22);    // CPU 4 is not possible
    image_expect_eq(kernel_read(mask, 0, text, sizeof text - 1), 2);
    image_expect_eq(text[0], cpu ? '2' : '1');
    u32 multiplier = 2;
    s64 pos = 0;
    image_expect_eq(kernel_write(prof, &multiplier, 4, &pos), -22);   // no timer multiplier here
    image_expect_eq(write_text(prof, "0"), 1);                         // reset

    profiler_spin_target(100);

    u32 bytes = (profile_length + 1) * 4;
    auto* content = static_cast<u32*>(kvirt_alloc(bytes));
    image_expect(content != nullptr);
    if (content) {
        image_expect_eq(kernel_read(prof, 0, content, bytes), long(bytes));
        image_expect_eq(content[0], 4u);
        u32 total = 0;
        log_printf(KERN_INFO "profile: step %u, %u counters\n", content[0], profile_length);
        for (u32 i = 0; i < profile_length; i++) {
            if (!content[i + 1]) continue;
            total += content[i + 1];
            log_printf(KERN_INFO "profile: hit %x %u\n", i, content[i + 1]);
        }
        log_printf(KERN_INFO "profile: %u hits\n", total);
        image_expect(total >= 50);   // a second of ticks on the spinning CPU
        kvirt_free(content);
    }
    image_expect_eq(write_text(mask, "f\n"), 2);
    file_put(mask);
    file_put(prof);
    image_expect_eq(task_allowed_cpus_set(self, &all), 0);
}

}  // namespace kern
