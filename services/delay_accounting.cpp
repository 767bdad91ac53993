// Delay accounting: per-task totals of the time spent waiting for block I/O, swap-in and
// direct reclaim, kept in a record from its own object cache.
#include "services/delay_accounting.h"

#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "memory/objects/slab.h"
#include "services/task_stats.h"
#if KERN_IMAGE
#include "x86/cpu/boot_params.h"
#endif

namespace kern {

bool delay_accounting_on = true;

namespace {

slab_cache_record* delay_cache;

task_delay_record* own_record() {
    task_record* t = current_task();
    return t ? t->delay_record : nullptr;
}

constexpr u64 ns_per_tick = 10'000'000;

// Sums that wrap read 0: an overflow shows as a zero total beside a non-zero count.
u64 add_unsigned(u64 sum, u64 more) {
    u64 r = sum + more;
    return r < sum ? 0 : r;
}
u64 add_signed(u64 sum, u64 more) {
    s64 r = s64(sum + more);
    return r < s64(sum) ? 0 : u64(r);
}

}  // namespace

void delay_record_attach(task_record* task) {
    task->delay_record = nullptr;
    if (!delay_accounting_on || !delay_cache)
        return;
    auto* d = static_cast<task_delay_record*>(slab_cache_alloc_plain(delay_cache, alloc_kernel | alloc_zero));
    if (!d)
        return;
    spinlock_init(&d->lock, "task.delay_lock");
    task->delay_record = d;
}

void delay_record_release(task_record* task) {
    if (task_delay_record* d = task->delay_record) {
        task->delay_record = nullptr;
        cache_object_free(delay_cache, d);
    }
}

void delay_interval_end(task_delay_record* d, const time_spec* start, time_spec* end, u64* total, u32* count) {
    mono_time_read(end);
    s64 elapsed = time_spec_to_ns(*end) - time_spec_to_ns(*start);
    // A clock stepped back under the wait: the interval means nothing.
    if (elapsed < 0)
        return;
    u32 irq = spinlock_acquire_irqsave(&d->lock);
    *total += u64(elapsed);
    *count += 1;
    spinlock_release_irqrestore(&d->lock, irq);
}

void delay_blkio_start() {
    if (task_delay_record* d = own_record())
        mono_time_read(&d->blkio_start);
}

void delay_blkio_end() {
    task_delay_record* d = own_record();
    if (!d)
        return;
    if (d->flags & delay_flag_swapin)
        delay_interval_end(d, &d->blkio_start, &d->blkio_end, &d->swapin_delay_ns, &d->swapin_count);
    else
        delay_interval_end(d, &d->blkio_start, &d->blkio_end, &d->blkio_delay_ns, &d->blkio_count);
}

void delay_reclaim_start() {
    if (task_delay_record* d = own_record())
        mono_time_read(&d->reclaim_start);
}

void delay_reclaim_end() {
    if (task_delay_record* d = own_record())
        delay_interval_end(d, &d->reclaim_start, &d->reclaim_end, &d->reclaim_delay_ns, &d->reclaim_count);
}

u64 delay_blkio_ticks(task_record* task) {
    task_delay_record* d = task->delay_record;
    if (!d)
        return 0;
    u32 irq = spinlock_acquire_irqsave(&d->lock);
    u64 ns = d->blkio_delay_ns + d->swapin_delay_ns;
    spinlock_release_irqrestore(&d->lock, irq);
    return ns / ns_per_tick;
}

int delay_stats_add(task_stats_record* r, task_record* task) {
    task_delay_record* d = task->delay_record;
    if (!d)
        return 0;
    r->cpu_run_real_total_ns =
        add_signed(r->cpu_run_real_total_ns, (u64(task->user_time) + task->system_time) * ns_per_tick);
    r->cpu_scaled_run_real_total_ns = add_signed(
        r->cpu_scaled_run_real_total_ns, (u64(task->user_time_scaled) + task->system_time_scaled) * ns_per_tick);
    // A snapshot of what the scheduler keeps, read without its locks.
    r->cpu_count += __atomic_load_n(&task->queue_delay_info.run_count, __ATOMIC_RELAXED);
    r->cpu_delay_total_ns += task->queue_delay_info.run_delay_ns;
    r->cpu_run_virtual_total_ns += task->fair.run_total_ns;
    u32 irq = spinlock_acquire_irqsave(&d->lock);
    r->blkio_delay_total_ns = add_unsigned(r->blkio_delay_total_ns, d->blkio_delay_ns);
    r->swapin_delay_total_ns = add_unsigned(r->swapin_delay_total_ns, d->swapin_delay_ns);
    r->reclaim_delay_total_ns = add_unsigned(r->reclaim_delay_total_ns, d->reclaim_delay_ns);
    r->blkio_count += d->blkio_count;
    r->swapin_count += d->swapin_count;
    r->reclaim_count += d->reclaim_count;
    spinlock_release_irqrestore(&d->lock, irq);
    return 0;
}

int delay_accounting_init() {
#if KERN_IMAGE
    if (boot_command_line_has("delays.off"))
        delay_accounting_on = false;
#endif
    delay_cache = slab_cache_create("task_delay_record", sizeof(task_delay_record), 0, 0, nullptr);
    if (!delay_cache)
        panic_halt("delay accounting: no cache for the records\n");
    if (delay_accounting_on)
        if (task_record* t = current_task(); t && !t->delay_record)
            delay_record_attach(t);
    return 0;
}
KERN_INIT_CALL(delay_accounting_init);

}  // namespace kern
