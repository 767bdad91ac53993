// The page attribute table of each CPU: entries 0..3 and 4..7 are write-back, write-combining,
// uncached-minus and uncached, so the PCD and PWT bits of an entry alone choose the type.
#include "base/assertion.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/log/warn.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/memtype.h"

namespace kern {

u32 pat_active = 1;
u64 pat_boot_value;

namespace {
constexpr u32 feat_pat = feature_bit(0, 16);
}

void pat_cpu_init() {
    if (!pat_active) return;
    if (!cpu_has(&this_cpu(percpu_cpu_info), feat_pat)) {
        // A CPU without the table beside ones that have it would map one page two ways.
        if (pat_boot_value) {
            log_printf(KERN_EMERG "memtype: CPU%d has no attribute table but the boot CPU had one\n", this_cpu_id());
            KERN_ASSERT(false);
        }
        pat_active = 0;
        log_printf(KERN_INFO "memtype: attribute table off: the CPU has none\n");
        return;
    }
    bool first = !pat_boot_value;
    if (first) pat_boot_value = msr_read(pat_msr);
    msr_write(pat_msr, pat_value);
    if (first)
        log_printf(KERN_INFO "memtype: CPU%d attribute table %#llx, was %#llx\n", this_cpu_id(), pat_value,
                   pat_boot_value);
}

}  // namespace kern
