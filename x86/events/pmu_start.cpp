// Start-up of the x86 counter unit. A model is taken only when CPUID describes counters and one
// of them is seen to count: emulators may report a processor family whose counter registers
// read back but never move. Without a model the unit is still registered (without a name, so
// it is not published), and every hardware, cache and raw event is refused with -19.
#include "base/lib/format.h"
#include "base/log.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/events/pmu_amd.h"
#include "x86/events/intel.h"
#include "x86/interrupts/nmi.h"

namespace kern {

void pmu_model_reset() {
    pmu_user_read_reset();
    if (x86_pmu.cpu_dead) amd_model_cpus_detach();
    x86_pmu = {};
    intel_model_reset();
}

long pmu_format_show(kernel_object*, kobj_attribute* attr, char* page) {
    return snprintf(page, 4096, "%s\n", container_of(attr, pmu_format_attr, attr)->text);
}

namespace {

// The unit's device shows the user-read setting beside its type, and the chosen model's
// format files.
kofs_attribute* user_read_attrs[] = {&pmu_user_read_attr.attr, nullptr};
const kofs_group user_read_group = {.name = nullptr, .is_visible = nullptr, .attrs = user_read_attrs};
kofs_group format_group = {.name = "format", .is_visible = nullptr, .attrs = nullptr};
const kofs_group* unit_groups[] = {&user_read_group, &format_group, nullptr};
const kofs_group* unit_groups_no_format[] = {&user_read_group, nullptr};

// The model by vendor and family: processors that describe architectural counters use them,
// and an Intel one adds its tables, debug store and branch records; older Intel families have
// their own models.
int model_init() {
    const cpu_descriptor* c = &boot_cpu_info;
    if (c->vendor == cpu_vendor_amd) return pmu_amd_model_init();
    if (c->vendor != cpu_vendor_intel) return -19;
    if (!pmu_arch_model_init()) {
        intel_model_init();
        return 0;
    }
    if (c->family == 6) return pmu_p6_model_init();
    if (c->family == 0xf) return pmu_p4_model_init();
    return -19;
}

}  // namespace

int pmu_model_choose() {
    pmu_model_reset();
    if (model_init()) {
        log_printf(KERN_INFO "x86 counters: no counter model for this processor, none used\n");
    } else if (pmu_counter_moves()) {
        log_printf(KERN_INFO "x86 counters: %s version %d counter 0 does not count, none used\n", x86_pmu.name,
                   x86_pmu.version);
        pmu_model_reset();
    } else if (x86_pmu.cpu_dead && amd_model_cpus_attach()) {
        pmu_model_reset();
    } else if (intel_model_cpus_attach()) {
        pmu_model_reset();
    } else if (nmi_handler_register(nmi_type_local, pmu_nmi_handler, 0, "counters")) {
        pmu_model_reset();
    } else {
        log_printf(KERN_INFO "x86 counters: %s version %d, %d general and %d fixed counters of %d bits\n",
                   x86_pmu.name, x86_pmu.version, x86_pmu.counters, x86_pmu.fixed_counters, x86_pmu.width);
        return 0;
    }
    return -19;
}

// Without a model the unit has no name: it still refuses hardware, cache and raw events with
// -19, but is not published as a device.
int x86_counters_register() {
    if (pmu_model_choose()) {
        x86_counters_unit.attribute_groups = nullptr;
        return event_pmu_register(&x86_counters_unit, nullptr, int(pmc_kind_raw));
    }
    format_group.attrs = x86_pmu.format_attrs;
    x86_counters_unit.attribute_groups = format_group.attrs ? unit_groups : unit_groups_no_format;
    pmu_user_read_follow_cpus();
    return event_pmu_register(&x86_counters_unit, "cpu", int(pmc_kind_raw));
}

}  // namespace kern
