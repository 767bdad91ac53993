// The thermal event counts as read-only files of each CPU's directory, in a "thermal_throttle"
// group: the core's throttling count always, the power-limit and package counts when the CPU
// reports them. A CPU that is offline reads as empty.
#include "base/lib/format.h"
#include "base/preempt.h"
#include "pseudofs/kofs.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/mce/mce_corrected_irq.h"

namespace kern {

namespace {

// Serves per-CPU thermal event counts as text and decides which count files a CPU shows. A read
// arrives with only the directory's object, which cpu_of turns back into a CPU number; a thin show
// function then picks the track and count_show formats it. An unknown object becomes -1, which
// reads as empty and hides the files.
long count_show(int cpu, char* page, u32 track) {
    if (cpu < 0 || cpu >= max_cpus) return 0;
    long n = 0;
    {
        preempt_guard g;   // a pending reschedule is honoured as it ends
        // The online test and the read share one non-preemptible section. A count of 7 gives "7\n"
        // and returns 2; an offline CPU leaves n at 0.
        if (cpu_is_online(cpu)) n = snprintf(page, 4096, "%u\n", per_cpu(thermal_tracks, cpu).track[track].count);
    }
    return n;
}

// A linear search, since the callbacks receive no CPU number. Callers must handle -1: count_show
// and count_visible both check for it before indexing per-CPU data.
int cpu_of(kernel_object* obj) {
    for (int c = 0; c < max_cpus; c++)
        if (kofs_cpu_object(c) == obj) return c;
    return -1;
}

long core_throttle(kernel_object* o, kobj_attribute*, char* p) { return thermal_core_throttle_count_show(cpu_of(o), p); }
long core_power_limit(kernel_object* o, kobj_attribute*, char* p) { return thermal_core_power_limit_count_show(cpu_of(o), p); }
long package_throttle(kernel_object* o, kobj_attribute*, char* p) { return thermal_package_throttle_count_show(cpu_of(o), p); }
long package_power_limit(kernel_object* o, kobj_attribute*, char* p) { return thermal_package_power_limit_count_show(cpu_of(o), p); }

kobj_attribute core_throttle_attr = {{"core_throttle_count", 0444}, core_throttle, nullptr};
kobj_attribute core_power_limit_attr = {{"core_power_limit_count", 0444}, core_power_limit, nullptr};
kobj_attribute package_throttle_attr = {{"package_throttle_count", 0444}, package_throttle, nullptr};
kobj_attribute package_power_limit_attr = {{"package_power_limit_count", 0444}, package_power_limit, nullptr};
// The order must match the shown array in count_visible, which is indexed by position here. The
// null entry ends the list.
kofs_attribute* count_attrs[] = {&core_throttle_attr.attr, &core_power_limit_attr.attr, &package_throttle_attr.attr,
                                 &package_power_limit_attr.attr, nullptr};

u16 count_visible(kernel_object* obj, kofs_attribute* attr, int index) {
    int cpu = cpu_of(obj);
    if (cpu < 0) return 0;
    const cpu_descriptor* c = &per_cpu(percpu_cpu_info, cpu);
    bool pln = cpu_has(c, feat_power_limit_notify), pts = cpu_has(c, feat_package_thermal);
    // One entry per attribute, in count_attrs order. A CPU with power-limit notification but no
    // package sensor gives {true, true, false, false}, so only the two core files appear. The
    // index is tested before the array is read.
    bool shown[] = {true, pln, pts, pln && pts};
    return index < 4 && shown[index] ? attr->mode : 0;
}

const kofs_group count_group = {"thermal_throttle", count_visible, count_attrs};

}  // namespace

// The track number passed here must name the same slot that thermal_event_track_update reaches as
// level * 2 + kind.
long thermal_core_throttle_count_show(int cpu, char* page) { return count_show(cpu, page, thermal_core_throttle); }
long thermal_core_power_limit_count_show(int cpu, char* page) {
    return count_show(cpu, page, thermal_core_power_limit);
}
long thermal_package_throttle_count_show(int cpu, char* page) {
    return count_show(cpu, page, thermal_package_throttle);
}
long thermal_package_power_limit_count_show(int cpu, char* page) {
    return count_show(cpu, page, thermal_package_power_limit);
}

// A CPU without thermal monitoring counts as success with no group created; otherwise the result
// of the group creation is passed on.
int thermal_count_files_publish(int cpu, kernel_object* cpu_object) {
    if (!thermal_monitor_present(&per_cpu(percpu_cpu_info, cpu))) return 0;
    return kofs_group_create(cpu_object, &count_group);
}

}  // namespace kern
