// Start-up of the x86 counter unit. A model is taken only when CPUID describes counters and one
// of them is seen to count: emulators may report a processor family whose counter registers
// read back but never move. Without a model the unit is still registered, and every hardware,
// cache and raw event is refused with -19.
#include "base/log.h"
#include "x86/events/intel.h"
#include "x86/interrupts/nmi.h"

namespace kern {

void pmu_model_reset() {
    x86_pmu = {};
    intel_model_reset();
}

int pmu_model_choose() {
    pmu_model_reset();
    int rc = pmu_arch_model_init();
    // An Intel processor adds its tables, debug store and branch records; others keep the
    // architectural model as it is.
    if (!rc) intel_model_init();
    if (rc) {
        log_printf(KERN_INFO "x86 counters: no architectural counters described, none used\n");
    } else if (pmu_counter_moves()) {
        log_printf(KERN_INFO "x86 counters: %s version %d counter 0 does not count, none used\n", x86_pmu.name,
                   x86_pmu.version);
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

int x86_counters_register() {
    pmu_model_choose();
    return event_pmu_register(&x86_counters_unit, "cpu", int(pmc_kind_raw));
}

}  // namespace kern
