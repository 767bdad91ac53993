// The unit's user-read setting: whether user programs may read the counters themselves with
// the counter-read instruction, which CR4 bit 8 allows. It starts off; the file beside the
// unit's type switches it on every CPU at once, and a CPU that comes online later follows it,
// so that the event index a control page offers never leads a program to a faulting read.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "sched/work/cross_call.h"
#include "x86/events/pmu.h"
#include "x86/fpu/fpu.h"

namespace kern {

namespace {

constexpr u32 cr4_user_counter_reads = 1u << 8;

// Serialises writers, so that the setting and every CPU's bit change together.
sleeping_mutex user_read_mutex = SLEEPING_MUTEX_INIT(user_read_mutex);

void cr4_user_reads_here(void* on) {
    u32 cr4 = cr4_read();
    cr4_write(on ? cr4 | cr4_user_counter_reads : cr4 & ~cr4_user_counter_reads);
}

int user_read_cpu_notify(notify_block*, unsigned long event, void* data) {
    if ((event & ~cpu_event_frozen) == cpu_event_online && __atomic_load_n(&x86_pmu.user_read, __ATOMIC_ACQUIRE))
        cross_call_one_cpu(int(reinterpret_cast<uptr>(data)), cr4_user_reads_here, reinterpret_cast<void*>(1), true);
    return 1;
}
notify_block user_read_cpu_block = {user_read_cpu_notify, nullptr, 0};
bool user_read_notifier_added;

// Turning on, every CPU allows the reads before the setting offers them; turning off, the
// setting stops offering them before the CPUs refuse them.
void user_reads_switch(bool on) {
    void* arg = reinterpret_cast<void*>(uptr(on));
    if (on) {
        __atomic_or_fetch(&cr4_features_shadow, cr4_user_counter_reads, __ATOMIC_RELAXED);
        cross_call_all(cr4_user_reads_here, arg, true);
        __atomic_store_n(&x86_pmu.user_read, 1, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&x86_pmu.user_read, 0, __ATOMIC_RELEASE);
        cross_call_all(cr4_user_reads_here, arg, true);
        __atomic_and_fetch(&cr4_features_shadow, ~cr4_user_counter_reads, __ATOMIC_RELAXED);
    }
}

}  // namespace

long pmu_user_read_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%d\n", __atomic_load_n(&x86_pmu.user_read, __ATOMIC_ACQUIRE) ? 1 : 0);
}

long pmu_user_read_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    // It opens the counters of every program to every user program.
    if (!capability_check(capability_sys_admin)) return -1;
    char number[24];
    if (count >= sizeof number) return -22;
    memcpy(number, text, count);
    number[count] = 0;
    unsigned long value;
    if (parse_long(number, 0, &value)) return -22;
    mutex_acquire(&user_read_mutex);
    bool on = value != 0;
    if (on != bool(x86_pmu.user_read)) user_reads_switch(on);
    mutex_release(&user_read_mutex);
    return long(count);
}

kobj_attribute pmu_user_read_attr = {{"user_reads", 0644}, pmu_user_read_show, pmu_user_read_store};

void pmu_user_read_follow_cpus() {
    if (!user_read_notifier_added && !cpu_notifier_add(&user_read_cpu_block)) user_read_notifier_added = true;
}

void pmu_user_read_reset() {
    mutex_acquire(&user_read_mutex);
    if (x86_pmu.user_read) user_reads_switch(false);
    if (user_read_notifier_added) {
        cpu_notifier_remove(&user_read_cpu_block);
        user_read_notifier_added = false;
    }
    mutex_release(&user_read_mutex);
}

}  // namespace kern
