// The zone and global statistics the allocators keep, and the per-CPU event counters.
//
// Each CPU keeps a signed byte of difference per zone and counter and folds it into the zone
// and global counters only when it passes the zone's threshold, so a hot path pays no shared
// atomic per update. The allocators' own page counts stay exact: the free count is tested
// against the watermarks on every allocation, the object allocator's pages change a slab at a
// time, and both are what leak checks add up.
#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/memory_stats.h"
#include "sched/work/work_queue.h"
#include "x86/interrupts/apic.h"

namespace kern {

KERN_PERCPU(u32, memory_events[memory_event_count]);

u32 vm_stats_interval = 100;

namespace {
s32 global_stats[zone_stat_items];
KERN_PERCPU(delayed_work_item, vm_stats_work);

cpu_page_set* set_of(zone_record* z, uptr cpu_offset) {
    return reinterpret_cast<cpu_page_set*>(reinterpret_cast<uptr>(z->cpu_sets) + cpu_offset);
}

u32 online_cpus() {
    u32 n = u32(__builtin_popcount(u32(cpu_online_mask())));
    return n ? n : 1;
}

u32 fls_of(u32 x) { return x ? 32 - u32(__builtin_clz(x)) : 0; }
}  // namespace

void zone_counter_add(zone_record* z, int item, long delta) {
    __atomic_fetch_add(&z->stats[item], s32(delta), __ATOMIC_RELAXED);
    __atomic_fetch_add(&global_stats[item], s32(delta), __ATOMIC_RELAXED);
}

void zone_counter_mod(zone_record* z, int item, long delta) {
    if (item == stat_free_pages || item == stat_slab_reclaimable || item == stat_slab_unreclaimable || !z->cpu_sets) {
        zone_counter_add(z, item, delta);
        return;
    }
    u32 irq = irq_save();
    cpu_page_set* s = set_of(z, this_cpu_offset());
    long x = long(s->stat_diff[item]) + delta;
    long t = s->stat_threshold;
    if (x > t || x < -t) {
        zone_counter_add(z, item, x);
        x = 0;
    }
    s->stat_diff[item] = s8(x);
    irq_restore(irq);
}

long global_stat_read(int item) { return __atomic_load_n(&global_stats[item], __ATOMIC_RELAXED); }

namespace {
long unfolded(const zone_record* z, int item) {
    if (!z->cpu_sets) return 0;
    long sum = 0;
    cpu_bits online = cpu_online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (online & (cpu_bits(1) << cpu))
            sum += __atomic_load_n(&set_of(const_cast<zone_record*>(z), percpu_offsets[cpu])->stat_diff[item],
                                   __ATOMIC_RELAXED);
    return sum;
}
}  // namespace

long zone_stat_read_exact(const zone_record* z, int item) {
    long n = zone_stat_read(z, item) + unfolded(z, item);
    return n < 0 ? 0 : n;
}

long global_stat_read_exact(int item) {
    long n = global_stat_read(item);
    for (const zone_record& z : memory_node.zones)
        if (zone_populated(&z)) n += unfolded(&z, item);
    return n < 0 ? 0 : n;
}

void vm_stats_fold_cpu(int cpu) {
    s32 totals[zone_stat_items] = {};
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z) || !z.cpu_sets) continue;
        cpu_page_set* s = set_of(&z, percpu_offsets[cpu]);
        for (int i = 0; i < zone_stat_items; i++) {
            if (!s->stat_diff[i]) continue;
            u32 irq = irq_save();
            s8 v = s->stat_diff[i];
            s->stat_diff[i] = 0;
            irq_restore(irq);
            __atomic_fetch_add(&z.stats[i], s32(v), __ATOMIC_RELAXED);
            totals[i] += v;
        }
        if (preemptible()) voluntary_resched();
    }
    for (int i = 0; i < zone_stat_items; i++)
        if (totals[i]) __atomic_fetch_add(&global_stats[i], totals[i], __ATOMIC_RELAXED);
}

u32 stat_threshold_normal(const zone_record* z) {
    u32 t = 2 * fls_of(online_cpus()) * (1 + fls_of(z->present_pages >> 15));
    return t < 125 ? t : 125;
}

u32 stat_threshold_pressure(const zone_record* z) {
    u32 gap = z->watermark[wmark_low] > z->watermark[wmark_min] ? z->watermark[wmark_low] - z->watermark[wmark_min] : 0;
    u32 t = gap / online_cpus();
    return t < 1 ? 1 : t > 125 ? 125 : t;
}

void stat_thresholds_refresh() {
    u32 cpus = online_cpus();
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z) || !z.cpu_sets) continue;
        u32 t = stat_threshold_normal(&z);
        for (int cpu = 0; cpu < max_cpus; cpu++)
            if (cpu_online_mask() & (cpu_bits(1) << cpu)) set_of(&z, percpu_offsets[cpu])->stat_threshold = s8(t);
        // Counters the allocator reads near the watermarks may drift by this much.
        if (cpus * t > z.watermark[wmark_low] - z.watermark[wmark_min])
            z.drift_mark = z.watermark[wmark_high] + cpus * t;
    }
}

void stat_thresholds_set_node(u32 (*threshold)(const zone_record*)) {
    for (zone_record& z : memory_node.zones) {
        if (!z.drift_mark || !z.cpu_sets) continue;
        s8 t = s8(threshold(&z));
        for (int cpu = 0; cpu < max_cpus; cpu++) set_of(&z, percpu_offsets[cpu])->stat_threshold = t;
    }
}

// Differences below their threshold would otherwise stay out of the global counters for as
// long as their CPU makes no further update: an idle CPU's few pages under write-back would
// keep reclaim's write-back throttle waiting for ever once memory is short enough for its
// limit to reach 0.
void vm_stats_refresh_work(work_item*) {
    int cpu = this_cpu_id();
    vm_stats_fold_cpu(cpu);
    vm_stats_cpu_start(cpu);
}

void vm_stats_cpu_start(int cpu) {
    if (!system_work_queue_ready()) return;  // start-up starts every CPU's once the queue exists
    delayed_work_item* w = per_cpu_ptr(&vm_stats_work, cpu);
    // A pending item is kept as it is: a CPU that comes back finds its fold still queued.
    if (!w->work.func) delayed_work_init(w, vm_stats_refresh_work);
    system_work_enqueue_delayed_on_cpu(cpu, w, tick_round_delay_to_second(vm_stats_interval, cpu));
}

void vm_stats_start() {
    stat_thresholds_refresh();
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_online_mask() & (cpu_bits(1) << cpu)) vm_stats_cpu_start(cpu);
}

void event_counters_fold_cpu(int cpu) {
    u32* from = per_cpu(memory_events, cpu);
    u32 irq = irq_save();
    u32* to = memory_events_at(this_cpu_offset());
    for (int i = 0; i < memory_event_count; i++) {
        to[i] += from[i];
        from[i] = 0;
    }
    irq_restore(irq);
}

u64 memory_event_sum(memory_event ev) {
    u64 sum = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) sum += per_cpu(memory_events, cpu)[ev];
    return sum;
}

}  // namespace kern
