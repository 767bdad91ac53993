// Start-up: the units every system has (counters, software, breakpoints) and the bus that
// publishes them, the three tunables, and the CPU-down and reboot chains.
#include "base/init_calls.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/reboot.h"
#include "core/kernel/setting.h"
#include "pseudofs/tunables.h"
#include "sched/waits/notifier.h"
#include "trace/breakpoint.h"
#include "trace/perf/pmc.h"

namespace kern {

// Brings event counting up in one ordered pass: event_core_init registers the units, starts their
// bus, installs the tunables and joins the notifier chains, returning at the first error. From
// then on the code runs by callback, either to react to a tunable write or to clear per-CPU
// contexts when a CPU or the system goes down.
int x86_counters_register();

namespace {

constexpr int paranoia_least = -1, paranoia_most = 2;
constexpr int rate_least = 1, rate_most = 0x7fffffff;
constexpr int allowance_least = 0, allowance_most = 0x7fffffff;

int rate_write(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    int rc = setting_int_vector_minmax_admin(entry, write, buffer, length, position);
    // Runs after a successful write, once the variable holds its new value; a read or a refused
    // write skips it.
    if (!rc && write) event_max_sample_rate_changed();
    return rc;
}

// Writable by capability 21 only.
tunable_entry event_table[] = {
    {.name = "event_paranoia", .data = &event_paranoia, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax_admin, .bound_min = &paranoia_least, .bound_max = &paranoia_most},
    {.name = "event_max_sample_rate", .data = &event_max_sample_rate, .max_length = 4, .mode = 0644,
     .handler = rate_write, .bound_min = &rate_least, .bound_max = &rate_most},
    {.name = "event_lock_allowance_kb", .data = &event_lock_allowance_kb, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax_admin, .bound_min = &allowance_least, .bound_max = &allowance_most},
    {}};

int cpu_event(notify_block*, unsigned long event, void* data) {
    // Masking the frozen bit treats a CPU stopped for suspend like any other. The clearing runs a
    // function on that CPU, so it belongs to the prepare step, while the CPU is still online.
    if ((event & ~cpu_event_frozen) == cpu_event_prepare_down) cpu_contexts_clear(int(reinterpret_cast<uptr>(data)));
    return notify_ok;
}

int reboot_event(notify_block*, unsigned long, void*) { return events_reboot_clear(); }

notify_block cpu_block = {cpu_event, nullptr, 0};
notify_block reboot_block = {reboot_event, nullptr, 0};

int event_core_init() {
    // The initial rate never passed through rate_write, so the hook is called by hand here.
    event_max_sample_rate_changed();
    if (int rc = x86_counters_register()) return rc;
    if (int rc = software_units_register()) return rc;
    if (int rc = breakpoint_unit_register()) return rc;
    if (int rc = unit_bus_start()) return rc;
    if (!tunables_register_path("kernel", event_table)) return -12;
    // The chains are joined last, so a failure above returns before they point at these blocks.
    cpu_notifier_add(&cpu_block);
    reboot_notifier_add(&reboot_block);
    return 0;
}

}  // namespace

KERN_INIT_CALL(event_core_init);

}  // namespace kern
