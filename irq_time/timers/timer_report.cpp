// The timer listing. Only the walk of a queue takes a lock, the CPU base's, for one step and
// one copy of the timer found there; printing happens unlocked, so the listing is a snapshot
// per line only (a timer that fires or is added meanwhile may be missed or shown twice).
#include "irq_time/timers/timer_report.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/tick_periodic.h"
#include "irq_time/time/timekeeping.h"
#include "services/symbol_table.h"
#include "vfs/objects/text_iterator.h"
#include "x86/interrupts/apic.h"

namespace kern {

namespace {

// One line (or part of one) into the file, else into the kernel log.
__attribute__((format(printf, 2, 3))) int out(text_iterator* it, const char* fmt, ...) {
    // One call can put out at most 191 characters; vsnprintf cuts off the rest and still ends the
    // string. Longer output has to be split over several calls.
    char line[192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (it) return text_puts(it, line);
    // The finished line goes through "%s" so that a percent sign in a symbol or task name is not
    // taken for a format. This path returns 0 whatever happens to the text.
    log_printf("%s", line);
    return 0;
}

long long ll(s64 v) { return static_cast<long long>(v); }

// Counts n steps from the first node on each call, because no position in the tree can be kept
// once the lock is dropped. With n = 2 it passes two nodes and copies the third. If the queue has
// n timers or fewer it returns null and leaves *copy alone. Listing a queue thus takes quadratic
// time, but holds the lock only for short spells.
precise_timer* nth_timer(precise_clock_base* b, u32 n, precise_timer* copy) {
    precise_cpu_base* cb = b->cpu_base;
    u32 flags = spinlock_acquire_irqsave(&cb->lock);
    rbtree_node* node = b->first;
    for (u32 i = 0; node && i < n; i++) node = rbtree_next(node);
    precise_timer* found = nullptr;
    if (node) {
        found = rbtree_entry(node, precise_timer, node);
        *copy = *found;
    }
    // From here on the timer may be changed, removed or freed by others, so callers may use the
    // returned pointer as an address to print but must read the fields from the copy.
    spinlock_release_irqrestore(&cb->lock, flags);
    return found;
}

}  // namespace

// Takes addresses of data as well as of functions: the listing passes timer objects too. A failed
// lookup and an empty name both fall back to the bare address in angle brackets.
int timer_report_print_symbol(text_iterator* it, uptr address) {
    char name[symbol_name_size];
    if (symbol_name_of_address(address, name) == 0 && name[0]) return out(it, "%s", name);
    return out(it, "<%08lx>", static_cast<unsigned long>(address));
}

int timer_report_print_cpu(text_iterator* it, int cpu, s64 now) {
    int err = out(it, "CPU %d\n", cpu);
    // The statistics of the CPU are read without its lock while it may be running, so figures on
    // one line can stem from slightly different moments.
    precise_cpu_base* cb = &per_cpu(precise_cpu_bases, cpu);
    for (u32 i = 0; i < precise_base_count; i++) {
        precise_clock_base* b = &cb->clock_base[i];
        out(it, "  base %u at %p: index %u, resolution %lld ns, clock ", i, static_cast<void*>(b), b->index,
            ll(b->resolution));
        timer_report_print_symbol(it, reinterpret_cast<uptr>(b->get_time));
        out(it, ", offset %lld ns\n", ll(b->offset));
        precise_timer copy;
        // n is a position and not a timer. If timer 0 fires after it was printed, the former timer
        // 1 moves to position 0 and the step to n = 1 shows the former timer 2.
        for (u32 n = 0;; n++) {
            precise_timer* t = nth_timer(b, n, &copy);
            if (!t) break;
            out(it, "    timer %u: ", n);
            timer_report_print_symbol(it, reinterpret_cast<uptr>(t));
            out(it, ", ");
            timer_report_print_symbol(it, reinterpret_cast<uptr>(copy.routine));
            out(it, ", state %02x", copy.state & 0xff);
            // Zero means that no start was noted. timer_usage_start_note fills in site, pid and
            // name only while the usage statistics are on.
            if (copy.start_site) {
                out(it, ", ");
                timer_report_print_symbol(it, copy.start_site);
                char name[17];
                // All 16 bytes of the stored name may be in use without a closing zero, so the
                // copy has a seventeenth byte for it.
                memcpy(name, copy.start_name, 16);
                name[16] = 0;
                out(it, " by %s (%d)", name, int(copy.start_pid));
            }
            // A timer has a window: it may run from the soft expiry on and is due at the hard one.
            // The distances are signed, so with now 5000 and a soft expiry of 4800 the line shows
            // -200.
            out(it, "\n      due %lld to %lld ns, in %lld to %lld ns\n", ll(copy.soft_expiry_ns), ll(copy.expiry_ns),
                ll(copy.soft_expiry_ns - now), ll(copy.expiry_ns - now));
        }
    }
    out(it, "  next event %lld ns, precise mode %u, events %u, retries %u, hangs %u, longest hang %lld ns\n",
        ll(cb->next_event), cb->hres_active, cb->events, cb->retries, cb->hangs, ll(cb->max_hang_time));
    tick_idle_state* ts = &per_cpu(tick_idle_states, cpu);
    out(it, "  tickless mode %u, idle tick %lld ns, tick stopped %u, idle since tick %u, idle calls %u, sleeps %u\n",
        ts->tickless_mode, ll(ts->idle_tick), ts->tick_stopped, ts->idle_ticks_stamp, ts->idle_calls, ts->idle_sleeps);
    out(it, "  idle entered %lld ns, woken %lld ns, left %lld ns; idle %lld ns, waiting for I/O %lld ns\n",
        ll(ts->idle_entry_time), ll(ts->idle_wake_time), ll(ts->idle_exit_time), ll(ts->idle_time),
        ll(ts->iowait_time));
    int last = out(it, "  last tick %u, next tick %u, idle expiry %lld ns; tick count %u\n\n", ts->last_ticks,
                   ts->next_ticks, ll(ts->idle_expiry), u32(tick_count));
    // Only the results of the first and the last piece are looked at, and an error in the first
    // wins.
    return err ? err : last;
}

// A negative cpu stands for the broadcast device. A null slot is accepted and shows as mode 0,
// periodic, with no device.
int timer_report_print_tick_device(text_iterator* it, tick_device_slot* slot, int cpu) {
    out(it, "\ntick slot mode %u (%s)\n", slot ? slot->mode : 0, slot && slot->mode ? "one-shot" : "periodic");
    if (cpu < 0) out(it, "broadcast device\n");
    else out(it, "device of CPU %d\n", cpu);
    clock_event_unit* dev = slot ? slot->device : nullptr;
    if (!dev) return out(it, "no device\n");
    out(it, "  %s: deltas %lld to %lld ns, multiplier %u, shift %u, mode %u, next event %lld ns\n",
        dev->name ? dev->name : "(unnamed)", ll(dev->min_delta_ns), ll(dev->max_delta_ns), dev->multiplier,
        dev->shift, dev->mode, ll(dev->next_event));
    out(it, "  programmed by ");
    timer_report_print_symbol(it, reinterpret_cast<uptr>(dev->set_next_event));
    out(it, "\n  mode set by ");
    timer_report_print_symbol(it, reinterpret_cast<uptr>(dev->set_mode));
    out(it, "\n  events to ");
    timer_report_print_symbol(it, reinterpret_cast<uptr>(dev->event_handler));
    return out(it, "\n  retries %u\n", dev->retries);
}

int timer_report_show(text_iterator* it, void*) {
    // Read once and handed to each CPU's listing, so that all remaining times count from the same
    // instant.
    s64 now = mono_time_ns();
    out(it, "timer listing, format 1\nclock bases per CPU: %u\nnow: %lld ns\n\n", u32(precise_base_count),
                  ll(now));
    // One copy of the mask serves both loops, so the queues and the tick devices are listed for
    // the same CPUs even if one comes or goes meanwhile. The shift needs max_cpus to be at most
    // 32.
    cpu_bits online = cpu_online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (online & (1u << cpu)) timer_report_print_cpu(it, cpu, now);
    out(it, "\n");
    timer_report_print_tick_device(it, broadcast_device_slot(), -1);
    out(it, "broadcast mask %08x, one-shot broadcast mask %08x\n\n", broadcast_mask_get(), broadcast_oneshot_mask_get());
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (online & (1u << cpu)) timer_report_print_tick_device(it, tick_device_of(cpu), cpu);
    out(it, "\n");
    // A full buffer is the text framework's to notice: it shows the listing again in a larger one.
    return 0;
}

// The null file sends each piece through out() to the kernel log.
void timer_report_log_dump() { timer_report_show(nullptr, nullptr); }

int timer_report_open(inode_record*, open_file* file) { return text_single_open(file, timer_report_show, nullptr); }

}  // namespace kern
