// The interrupt listing, one line per interrupt line that ever counted or has a handler.
#include "irq_time/irq/irq_listing.h"

#include <cstdarg>

#include "base/lib/format.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_descriptor.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/text_iterator.h"
#include "x86/entry/irq_stat.h"

namespace kern {

// Prints the table one position per call, so a full listing is a series of calls from 0 up to the
// number count. Position 0 computes the column width that later positions reuse, so it has to come
// first. Each line's counts, chip and actions are read under its descriptor lock, while the last
// position goes to the processor layer through a print adapter.
int irq_listing_width = 3;

namespace {

int listing_print(void* data, const char* fmt, ...) {
    // One call yields at most 159 characters; longer text is cut.
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    return text_puts(static_cast<text_iterator*>(data), line);
}

}  // namespace

int irq_listing_show(text_iterator* it, u32 position) {
    if (position > irq_number_count)
        return 0;
    if (position == irq_number_count) {
        irq_stats_printer out = {it, listing_print};
        irq_stats_arch_show(&out, irq_listing_width);
        return 0;
    }
    if (position == 0) {
        int width = 3;
        if (irq_number_count > 999) {
            width = 0;
            // Counts decimal digits: 1024 goes 102, 10, 1, 0, giving width 4.
            for (u32 n = irq_number_count; n; n /= 10)
                width++;
        }
        irq_listing_width = width;
        // A CPU heading and a count column are both 11 characters wide, which keeps them aligned.
        text_printf(it, "%*s", width + 8, "");
        for (int cpu = 0; cpu < max_cpus; cpu++)
            if (cpu_is_online(cpu))
                text_printf(it, "CPU%-8d", cpu);
        text_putc(it, '\n');
    }
    u32 flags;
    irq_descriptor* d = irq_descriptor_lock(position, &flags, false, 0);
    if (!d)
        return 0;
    // Stays zero only if every online CPU counted nothing; such a line is still shown when it has
    // an action.
    u32 any = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu))
            any |= irq_count_on_cpu(position, cpu);
    if (any || d->actions) {
        text_printf(it, "%*u: ", irq_listing_width, position);
        for (int cpu = 0; cpu < max_cpus; cpu++)
            if (cpu_is_online(cpu))
                text_printf(it, "%10u ", irq_count_on_cpu(position, cpu));
        if (!d->chip)
            text_printf(it, " %8s", "None");
        else if (d->chip->print)
            d->chip->print(d, it);
        else
            text_printf(it, " %8s", d->chip->name ? d->chip->name : "-");
        if (d->name)
            text_printf(it, "-%-8s", d->name);
        for (irq_action* a = d->actions; a; a = a->next)
            text_printf(it, "%s%s", a == d->actions ? "  " : ", ", a->name ? a->name : "");
        text_putc(it, '\n');
    }
    irq_descriptor_unlock(d, flags, false);
    return 0;
}

}  // namespace kern
