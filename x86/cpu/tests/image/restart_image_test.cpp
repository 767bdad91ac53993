// The restart methods on QEMU's machine: a boot with test.restart restarts from CPU 2 by the
// method restart= names, which under -no-reboot ends QEMU (the runner judges that and the
// methods the log shows were tried). With test.restart_shoot_down the other three CPUs are
// first stopped by the NMI shoot-down, each running the callback.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/bitmap.h"
#include "base/log.h"
#include "core/kernel/reboot.h"
#include "core/process/task_record.h"
#include "sched/balance/affinity.h"
#include "x86/cpu/machine_reset.h"

namespace kern {
namespace {

u32 stopped_cpus;

void note_stopped(int cpu, register_frame*) { __atomic_fetch_or(&stopped_cpus, 1u << cpu, __ATOMIC_SEQ_CST); }

KERN_IMAGE_TEST(restart_from_cpu_2_ends_the_machine) {
    if (!image_booted_with("test.restart")) return;
    cpu_mask two{1u << 2};
    image_expect_eq(task_allowed_cpus_set(current_task(), &two), 0);
    image_expect_eq(this_cpu_id(), 2);
    if (this_cpu_id() != 2) return;
    if (image_booted_with("test.restart_shoot_down")) {
        nmi_shoot_down_others(note_stopped);
        image_expect_eq(__atomic_load_n(&shootdown_waiting, __ATOMIC_ACQUIRE), 0);
        image_expect_eq(__atomic_load_n(&stopped_cpus, __ATOMIC_ACQUIRE), 0xbu);
        if (stopped_cpus != 0xb) return;
        log_printf(KERN_INFO "restart test: CPUs 0, 1 and 3 stopped by NMI\n");
    }
    log_printf(KERN_INFO "restart test: restarting from CPU %d\n", this_cpu_id());
    system_emergency_restart_arch();
}

}  // namespace
}  // namespace kern
