// Suspend to memory for real on four CPUs: /bin/sleep_probe keeps a file of the IDE disk open,
// arms the CMOS alarm 3 s ahead through this case's file, writes "mem" to the state file and
// waits for the sleep to be counted; QEMU's PC sleeps, the alarm wakes it, the firmware jumps
// to our wake code, and the probe then writes and reads the file it held open (host e2fsck
// -fn judges the volume afterwards). The probe is not waited for as a helper (freezing waits
// for running helpers): it writes its verdict to a file of the case.
#include "base/image_test.h"
#include "base/kernel_object.h"
#include "base/lib/parse.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/core/run_queue.h"
#include "pseudofs/kofs.h"
#include "services/sleep_statistics.h"
#include "services/suspend.h"
#include "vfs/exec/tests/image/probe_run.h"
#include "x86/clocks/cmos_alarm.h"
#include "x86/cpu/sleep_platform.h"

namespace kern {

namespace {

volatile int verdict = -1;
long verdict_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    u32 v;
    if (parse_uint32(text, 10, &v)) return -einval;
    verdict = int(v);
    return long(count);
}
kobj_attribute verdict_attr = {{"verdict", 0200}, nullptr, verdict_store};

long alarm_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    u32 v;
    if (parse_uint32(text, 10, &v)) return -einval;
    int err = cmos_alarm_arm(v);
    return err ? err : long(count);
}
kobj_attribute alarm_attr = {{"alarm", 0200}, nullptr, alarm_store};

}  // namespace

KERN_IMAGE_TEST(sleep_to_memory_wakes_on_the_cmos_alarm) {
    if (!image_booted_with("test.mapdisk")) return;
    // QEMU's PC has the chipset function and the firmware control block: the state is valid.
    image_expect(sleep_facs_phys != 0);
    image_expect_eq(sleep_state_valid(sleep_state_mem), 1);
    image_expect_eq(sleep_state_valid(sleep_state_standby), 0);
    image_expect_eq(cpu_online_word, 0xfu);
    if (!sleep_facs_phys) return;
    const u32 resumes = sleep_resume_count, alarms = cmos_alarm_wake_source.hold_count;
    const s32 successes = sleep_statistics.successes;

    kernel_object* dir = kernel_object_create_and_add("sleep_probe", nullptr);
    image_expect(dir && kofs_attr_file_create(dir, &verdict_attr.attr) == 0 &&
                 kofs_attr_file_create(dir, &alarm_attr.attr) == 0);
    static const char* const argv[] = {"/bin/sleep_probe", nullptr};
    static const char* const envp[] = {nullptr};
    user_helper_request* r = user_helper_prepare("/bin/sleep_probe", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (r) {
        user_helper_set_hooks(r, probe_console_hook, nullptr, nullptr);
        image_expect_eq(user_helper_run(r, user_helper_mode_exec), 0);
        for (int i = 0; i < 3000 && verdict < 0; i++) sleep_timeout_uninterruptible(10);   // five minutes
    }
    image_expect_eq(verdict, 42);
    if (dir) {
        kernel_object_del(dir);
        kernel_object_put(dir);
    }
    // One sleep, ended by the alarm, and every CPU back.
    image_expect_eq(sleep_resume_count, resumes + 1);
    image_expect_eq(cmos_alarm_wake_source.hold_count, alarms + 1);
    image_expect_eq(sleep_statistics.successes, successes + 1);
    image_expect(sleep_last_seconds >= 1);
    image_expect_eq(cpu_online_word, 0xfu);
}

}  // namespace kern
