// Building, attaching and replacing the scheduling domains of a partition of the CPUs.
//
// A build stages one domain, group and group-power record per CPU and level, fills the chains
// from the topology masks, links the groups (ordinary groups are shared by every CPU of a span,
// overlapping ones are private to a domain), takes the records it used out of the staging
// arrays and frees the rest. Attaching drops levels that would balance nothing, publishes the
// chain and retires the old one after a grace period.
#include "sched/balance/domains.h"

#include "base/lib/list.h"
#include "base/lib/parse.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "irq_time/time/tick.h"
#include "memory/objects/sized_alloc.h"
#include "sched/balance/balance.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "services/placement_set.h"
#include "x86/cpu/cpu_topology.h"

namespace kern {

// Both switches are read while domains are built, by the init functions of the core and package
// levels. A new value therefore has no effect on existing domains until the partition is rebuilt,
// which power_savings_store forces.
u32 power_savings_threads, power_savings_multicore;
// Used when a partition brings no relax level of its own. A negative value means no request, and
// the build then leaves the newly idle and wake flags as the level's init function set them.
s32 relax_level_default = -1;
u32 domain_listing_on;
// Deepest level number given out by a build so far. It only grows, and it is counted before
// degenerate levels are dropped, so a chain in use may be shorter.
s32 domain_level_max;
u32 frozen_cpu_count;

// Retirement and the two topology masks go through pointers, so another deferral or topology can
// be put in place without touching the build.
void (*domain_retire_call)(rcu_callback_head*, void (*)(rcu_callback_head*)) = rcu_defer_call_sched_flavour;
u32 (*domain_thread_mask)(int cpu) = cpu_thread_siblings_word;
u32 (*domain_core_mask)(int cpu) = cpu_core_siblings_word;

namespace {

// Held across a whole repartition, because the partition table below is compared, replaced and
// freed there.
sleeping_mutex domain_build_mutex = SLEEPING_MUTEX_INIT(domain_build_mutex);
// Highest domain of a CPU's chain reached from the bottom through domains that share the package;
// null if the lowest one does not. cpu_domain_swap sets it with each new chain.
KERN_PERCPU(cpu_domain_record*, cache_domain_of_cpu);

// The current partition.
cpu_mask fallback_partition;
// Points either at the static fallback or at an allocated array this file owns. Only the second
// kind may be freed, which is why repartitioning compares the pointer first.
cpu_mask* partitions_current = &fallback_partition;
int partitions_count;
domain_attr_record* partitions_attrs;

constexpr int level_count = 3;

// Staging for one level, indexed by CPU. A non-null pointer here is still owned by the stage and
// is freed with it; a record passes to a chain when its slot is cleared.
struct level_stage {
    cpu_domain_record* domains[max_cpus];
    cpu_group_record* groups[max_cpus];
    group_power_record* powers[max_cpus];
    cpu_mask spans[max_cpus];
};

// The shift needs max_cpus to stay below 32, since shifting a 32-bit one by 32 is undefined.
const cpu_mask all_cpus_mask = {(1u << max_cpus) - 1};
u32 package_mask(int) { return all_cpus_mask.bits; }

void domain_common_init(cpu_domain_record* sd, const char* name, level_stage* stage) {
    sd->interval_now_ms = 1;
    // Stamping with the current tick makes the first interval count from the build. The tick count
    // is cut to 32 bits.
    sd->balanced_at_tick = u32(tick_count_read());
    sd->level_name = name;
    sd->level_private = stage;
    sd->busy_multiplier = 64;
}

void thread_level_init(cpu_domain_record* sd) {
    sd->interval_min_ms = 1;
    sd->interval_max_ms = 2;
    sd->imbalance_percent = 110;
    sd->thread_gain = 1178;
    sd->domain_flags = 0x2af;
}

// The intervals and flags set here are starting values. The build may still change the newly idle,
// wake and overlap flags, and domain_tunable_set may change the finished record, but the next
// rebuild starts from these again.
void core_level_init(cpu_domain_record* sd) {
    sd->interval_min_ms = 1;
    sd->interval_max_ms = 4;
    sd->imbalance_percent = 125;
    sd->cache_hot_attempts = 1;
    sd->load_index_busy = 2;
    if (power_savings_threads) sd->domain_flags = 0x32f;
    else sd->domain_flags = 0x22f | (power_savings_multicore ? 0 : domain_prefer_sibling);
}

void package_level_init(cpu_domain_record* sd) {
    sd->interval_min_ms = 1;
    sd->interval_max_ms = 4;
    sd->imbalance_percent = 125;
    sd->cache_hot_attempts = 1;
    sd->load_index_busy = 2;
    sd->load_index_idle = 1;
    sd->domain_flags = (power_savings_threads || power_savings_multicore) ? 0x12f : 0x102f;
}

// One row per level, from the narrowest span to the widest. The build links level L above level L
// - 1, so the order of the rows decides the order of the chain.
struct topology_level {
    const char* name;
    void (*init)(cpu_domain_record* sd);
    u32 (*mask)(int cpu);
    u32 level_flags;   // bit 0: groups overlap
};

// Looks the pointer up at each call. The constant table can thus hold a fixed function while the
// topology source behind it stays replaceable.
u32 thread_mask(int cpu) { return domain_thread_mask(cpu); }
u32 core_mask(int cpu) { return domain_core_mask(cpu); }

const topology_level domain_topology_table[level_count + 1] = {
    {"thread", thread_level_init, thread_mask, 0},
    {"core", core_level_init, core_mask, 0},
    {"package", package_level_init, package_mask, 0},
    {nullptr, nullptr, nullptr, 0},
};

inline u32 word(const cpu_mask& m) { return m.bits & all_cpus_mask.bits; }
// An empty word gives max_cpus, one past the last valid CPU, because counting trailing zeros of 0
// is undefined.
inline int first_cpu(u32 w) { return w ? __builtin_ctz(w) : max_cpus; }

// A power record holds one reference for each group that points to it, and the last group to go
// frees it. Null is accepted.
void power_put(group_power_record* p) {
    if (p && __atomic_sub_fetch(&p->reference_count, 1, __ATOMIC_SEQ_CST) == 0) object_free(p);
}

// An ordinary group is counted once for each domain whose ring starts at it. For a core-level
// group of CPUs 0 and 1 the count is 2, and it goes with the second of those domains.
void group_put(cpu_group_record* g) {
    if (__atomic_sub_fetch(&g->reference_count, 1, __ATOMIC_SEQ_CST) != 0) return;
    power_put(g->power_record);
    object_free(g);
}

void overlap_groups_free(cpu_group_record* first) {
    cpu_group_record* g = first;
    while (g) {
        // The successor is read before the group is freed. Coming back to the first group ends the
        // walk, and so does a null link, so the walk may start at any member of a closed ring.
        cpu_group_record* next = g->next == first ? nullptr : g->next;
        power_put(g->power_record);
        object_free(g);
        g = next;
    }
}

void domain_free_now(cpu_domain_record* sd) {
    if (sd->domain_flags & domain_overlap) {
        // The ring is private; find its start from the domain's own group.
        if (sd->group_ring) overlap_groups_free(sd->group_ring);
    } else if (sd->group_ring) {
        // Drops the one reference this domain took on its own group. The rest of the ring belongs
        // to the domains of other CPUs and is left alone.
        group_put(sd->group_ring);
    }
    object_free(sd);
}

void domain_release_callback(rcu_callback_head* head) {
    domain_free_now(container_of(head, cpu_domain_record, release_link));
}

// Hands over a single domain without following its links. Callers that drop a whole chain use
// chain_retire.
void domain_retire(cpu_domain_record* sd) {
    sd->release_link = {};
    domain_retire_call(&sd->release_link, domain_release_callback);
}

void chain_retire(cpu_domain_record* sd) {
    while (sd) {
        // The parent is read first, because the record belongs to the retirement call once it is
        // handed over.
        cpu_domain_record* up = sd->parent_domain;
        domain_retire(sd);
        sd = up;
    }
}

// Ordinary groups are shared along a span: CPU 1's ring holds CPU 0's group, which only CPU
// 0's domain counts. So no old chain may be retired while another CPU of its span still
// publishes its own old chain, or a pass that starts on that CPU after the retirement (and so
// outside the grace period's wait) walks into a freed group. Chains of one change are swapped
// first, then retired together.
void chains_retire(cpu_domain_record* const (&old)[max_cpus]) {
    for (cpu_domain_record* sd : old) chain_retire(sd);
}

// The record is zeroed, so its reference count starts at 0. Each run queue that attaches adds one,
// and a root that no queue took is freed by the build itself.
partition_root_record* root_alloc() {
    auto* rd = static_cast<partition_root_record*>(sized_alloc(sizeof(partition_root_record), alloc_kernel | alloc_zero));
    if (!rd) return nullptr;
    if (rt_priority_map_init(&rd->prio_map) < 0) {
        object_free(rd);
        return nullptr;
    }
    return rd;
}

void root_free_now(partition_root_record* rd) {
    rt_priority_map_cleanup(&rd->prio_map);
    object_free(rd);
}

void root_release_callback(rcu_callback_head* head) {
    root_free_now(container_of(head, partition_root_record, release_link));
}

// Spans of a level for every CPU of the map: the level's mask, the CPU itself and its child
// span, closed so that spans of different CPUs are equal or apart. A firmware whose masks do
// not nest or do not agree between CPUs gets its spans widened, with a log line.
void level_spans(const topology_level& lv, const cpu_mask* map, level_stage* st, const level_stage* child) {
    u32 m = word(*map);
    bool widened = false;
    for (int i = 0; i < max_cpus; ++i) {
        if (!(m & (1u << i))) continue;
        // The CPU is added in case the mask leaves it out, and CPUs outside the partition are cut
        // off. Adding the child span below is what makes the levels nest.
        u32 raw = (lv.mask(i) | (1u << i)) & m;
        u32 s = raw | (child ? word(child->spans[i]) : 0);
        if (s != raw) widened = true;
        st->spans[i].bits = s;
    }
    // Repeats until a full pass changes nothing, because widening one span can bring in a CPU
    // already passed. With span 0x3 for CPU 0 and 0x2 for CPU 1, the pair meets at i = 0, j = 1
    // and both become 0x3. Spans only gain bits from a finite map, so the loop ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < max_cpus; ++i) {
            if (!(m & (1u << i))) continue;
            for (int j = 0; j < max_cpus; ++j) {
                if (!(st->spans[i].bits & (1u << j))) continue;
                u32 u = st->spans[i].bits | st->spans[j].bits;
                if (u != st->spans[i].bits || u != st->spans[j].bits) {
                    st->spans[i].bits = st->spans[j].bits = u;
                    changed = widened = true;
                }
            }
        }
    }
    if (widened) log_printf(KERN_INFO "sched: %s spans widened to nest and agree\n", lv.name);
}

// Frees whatever no chain has claimed. After a successful build that includes the domains of
// levels that were not needed and the groups of CPUs that own none.
void stage_free(level_stage* st) {
    for (int L = 0; L < level_count; ++L)
        for (int c = 0; c < max_cpus; ++c) {
            object_free(st[L].domains[c]);
            object_free(st[L].groups[c]);
            object_free(st[L].powers[c]);
        }
    object_free(st);
}

// The staged group (and power) a CPU belongs to at a level: that of its child span's first CPU.
int group_owner(level_stage* st, int L, int cpu) { return L > 0 ? first_cpu(word(st[L - 1].spans[cpu])) : cpu; }

// Each CPU takes a reference on its own group, but only the lowest CPU of the span fills the
// groups in and links the ring. With span 0xf over child spans 0x3 and 0xc the owners are CPUs 0
// and 2, giving groups 0x3 and 0xc; the staged groups of CPUs 1 and 3 stay unused. At level 0 each
// CPU owns its own group.
void ordinary_groups_build(level_stage* st, int L, int cpu, cpu_domain_record* sd) {
    cpu_group_record* mine = st[L].groups[group_owner(st, L, cpu)];
    __atomic_add_fetch(&mine->reference_count, 1, __ATOMIC_SEQ_CST);
    sd->group_ring = mine;
    u32 span = word(sd->cpu_span);
    // The build visits CPUs in rising order, so the lowest CPU has linked the shared ring before
    // the others of the span come here. Building it again would count the power records twice.
    if (cpu != first_cpu(span)) return;
    u32 covered = 0;
    cpu_group_record *first = nullptr, *last = nullptr;
    for (int j = 0; j < max_cpus; ++j) {
        if (!(span & (1u << j)) || (covered & (1u << j))) continue;
        int owner = group_owner(st, L, j);
        cpu_group_record* g = st[L].groups[owner];
        g->cpus.bits = 0;
        g->power_record = st[L].powers[owner];
        __atomic_add_fetch(&g->power_record->reference_count, 1, __ATOMIC_SEQ_CST);
        for (int k = 0; k < max_cpus; ++k)
            if ((span & (1u << k)) && group_owner(st, L, k) == owner) {
                g->cpus.bits |= 1u << k;
                covered |= 1u << k;
            }
        if (last) last->next = g;
        else first = g;
        last = g;
    }
    // The last pointer is set by now, since the span holds at least the CPU itself.
    last->next = first;
}

// Makes a ring that belongs to this one domain. Groups are taken from the child spans of CPUs not
// yet covered, so they may overlap, and only the power records are shared with other rings through
// their counts.
int overlap_groups_build(level_stage* st, int L, int cpu, cpu_domain_record* sd) {
    u32 span = word(sd->cpu_span), covered = 0;
    cpu_group_record *first = nullptr, *last = nullptr, *mine = nullptr;
    for (int i = 0; i < max_cpus; ++i) {
        if (!(span & (1u << i)) || (covered & (1u << i))) continue;
        auto* g = static_cast<cpu_group_record*>(sized_alloc(sizeof(cpu_group_record), alloc_kernel | alloc_zero));
        if (!g) {
            if (first) {
                last->next = first;
                overlap_groups_free(first);
            }
            return -enomem;
        }
        g->cpus.bits = L > 0 ? word(st[L - 1].spans[i]) : 1u << i;
        g->reference_count = 1;
        covered |= g->cpus.bits;
        g->power_record = st[L].powers[first_cpu(g->cpus.bits)];
        __atomic_add_fetch(&g->power_record->reference_count, 1, __ATOMIC_SEQ_CST);
        if (last) last->next = g;
        else first = g;
        last = g;
        if (!mine && (g->cpus.bits & (1u << cpu))) mine = g;
    }
    last->next = first;
    // The ring starts at the first group that holds the CPU, as domain_chain_check expects and as
    // the claiming step in the build relies on.
    sd->group_ring = mine ? mine : first;
    return 0;
}

// True if the level can be dropped. A span of one CPU has nothing to balance with; otherwise the
// level stays if it has several groups and a flag of the mask, or if it has the wake affine flag.
bool domain_degenerate(const cpu_domain_record* sd) {
    if (cpu_mask_weight(&sd->cpu_span) == 1) return true;
    bool many_groups = sd->group_ring && sd->group_ring->next != sd->group_ring;
    if (many_groups && (sd->domain_flags & 0x28f)) return false;
    return !(sd->domain_flags & domain_wake_affine);
}

// A parent with a wider span is kept unless it is degenerate by itself. With equal spans it must
// add a flag, and flags that need several groups are left out when it has one. A core level with
// 0x22f and one group keeps 0x20, which a thread level with 0x2af already has, so the parent goes.
bool parent_degenerate(const cpu_domain_record* sd, const cpu_domain_record* parent) {
    if (domain_degenerate(parent)) return true;
    if (word(sd->cpu_span) != word(parent->cpu_span)) return false;
    u32 pflags = parent->domain_flags;
    if (parent->group_ring && parent->group_ring->next == parent->group_ring) pflags &= ~0x68fu;
    return !(pflags & ~sd->domain_flags);
}

void chain_log(const cpu_domain_record* sd, int cpu) {
    if (!sd) {
        log_printf(KERN_INFO "CPU%d attaching no scheduling domain\n", cpu);
        return;
    }
    for (const cpu_domain_record* d = sd; d; d = d->parent_domain) {
        char line[160];
        int n = snprintf(line, sizeof line, "CPU%d domain %d %s: span %#x flags %#x groups:", cpu, d->depth,
                         d->level_name, word(d->cpu_span), d->domain_flags);
        const cpu_group_record* g = d->group_ring;
        do {
            // snprintf returns the length it wanted, so n can pass the end of the buffer. The test
            // stops further writes before the remaining size would wrap.
            if (n < int(sizeof line))
                n += snprintf(line + n, sizeof line - size_t(n), " %#x(%u)", word(g->cpus),
                              g->power_record ? g->power_record->power : 0);
            g = g->next;
        } while (g && g != d->group_ring);
        log_printf(KERN_INFO "%s\n", line);
    }
}

// A missing table counts as -1 for each partition, so a null table and a table that holds -1
// compare equal and cause no rebuild.
bool same_attr(const domain_attr_record* a, int i, const domain_attr_record* b, int j) {
    s32 x = a ? a[i].relax_level : -1, y = b ? b[j].relax_level : -1;
    return x == y;
}

}  // namespace

// The acquire load pairs with the exchange in cpu_domain_swap, so a reader that sees a new chain
// also sees its records filled in.
cpu_domain_record* cpu_base_domain(int cpu) { return __atomic_load_n(&cpu_run_queue(cpu)->base_domain, __ATOMIC_ACQUIRE); }
cpu_domain_record* cpu_cache_domain(int cpu) {
    return __atomic_load_n(per_cpu_ptr(&cache_domain_of_cpu, cpu), __ATOMIC_ACQUIRE);
}
// Compares the ids stored by cpu_domain_swap: the first CPU of the cache domain's span, or the
// CPU's own number if it has no such domain.
bool cpu_pair_shares_cache(int a, int b) { return cpu_cache_domain_id(a) == cpu_cache_domain_id(b); }

// Walks the chain from the bottom and returns the number of broken rules, 0 for a sound or empty
// chain. The log argument only controls printing; the count is the same either way.
int domain_chain_check(const cpu_domain_record* sd, int cpu, bool log) {
    int faults = 0;
    auto fault = [&](const char* what, const cpu_domain_record* d) {
        faults++;
        if (log) log_printf(KERN_ERR "CPU%d domain %d: %s\n", cpu, d->depth, what);
    };
    for (const cpu_domain_record* d = sd; d; d = d->parent_domain) {
        u32 span = word(d->cpu_span);
        if (!(span & (1u << cpu))) fault("CPU outside its span", d);
        if (u32(cpu_mask_weight(&d->cpu_span)) != d->span_count) fault("span count wrong", d);
        const cpu_group_record* g = d->group_ring;
        if (!g) {
            fault("no groups", d);
            continue;
        }
        if (!(word(g->cpus) & (1u << cpu))) fault("CPU outside its first group", d);
        u32 seen = 0;
        int n = 0;
        do {
            u32 gw = word(g->cpus);
            if (!gw) fault("empty group", d);
            if (!g->power_record || !g->power_record->power) fault("group without power", d);
            if ((seen & gw) && !(d->domain_flags & domain_overlap)) fault("groups overlap", d);
            seen |= gw;
            g = g->next;
            // Bounds the walk, since a ring that closes on a later group would never come back to
            // its start.
            if (++n > max_cpus * 2) {
                fault("group ring does not close", d);
                break;
            }
        } while (g && g != d->group_ring);
        if (!g) fault("group ring broken", d);
        if (seen != span) fault("groups do not cover the span", d);
        if (const cpu_domain_record* p = d->parent_domain) {
            if ((word(p->cpu_span) & span) != span) fault("parent does not hold the span", d);
            if (p->child_domain != d) fault("parent's child link wrong", d);
            if (!(d->domain_flags & domain_balance)) fault("non-balancing domain with a parent", d);
        }
    }
    return faults;
}

void run_queue_online_classes(run_queue* rq) {
    partition_root_record* rd = rq->domain_root ? rq->domain_root : &default_partition_root;
    // The root's online bit is set before the class hooks run and, on the way down, cleared after
    // them, so in both directions the hooks run with the bit set.
    __atomic_fetch_or(&rd->online, 1u << rq->cpu, __ATOMIC_SEQ_CST);
    rq->is_online = 1;
    for (const sched_class_ops* c = highest_sched_class(); c; c = c->next_class)
        if (c->queue_online) c->queue_online(rq);
}

void run_queue_offline_classes(run_queue* rq) {
    partition_root_record* rd = rq->domain_root ? rq->domain_root : &default_partition_root;
    for (const sched_class_ops* c = highest_sched_class(); c; c = c->next_class)
        if (c->queue_offline) c->queue_offline(rq);
    __atomic_fetch_and(&rd->online, ~(1u << rq->cpu), __ATOMIC_SEQ_CST);
    rq->is_online = 0;
}

// Moves a run queue to another root under its lock. The classes go offline while the queue still
// points at the old root and come online once it points at the new one, so each hook works on the
// root it belongs to.
void run_queue_root_domain_attach(run_queue* rq, partition_root_record* rd) {
    u32 flags = spinlock_acquire_irqsave(&rq->lock);
    u32 bit = 1u << rq->cpu;
    partition_root_record* old = rq->domain_root ? rq->domain_root : &default_partition_root;
    partition_root_record* to_free = nullptr;
    if (rq->is_online) run_queue_offline_classes(rq);
    __atomic_fetch_and(&old->cpu_span, ~bit, __ATOMIC_SEQ_CST);
    // A queue without a root is treated as being in the default one but holds no reference on it,
    // so there is none to drop.
    if (rq->domain_root && __atomic_sub_fetch(&old->reference_count, 1, __ATOMIC_SEQ_CST) == 0) to_free = old;
    __atomic_add_fetch(&rd->reference_count, 1, __ATOMIC_SEQ_CST);
    rq->domain_root = rd;
    __atomic_fetch_or(&rd->cpu_span, bit, __ATOMIC_SEQ_CST);
    if (cpu_is_online(int(rq->cpu))) run_queue_online_classes(rq);
    spinlock_release_irqrestore(&rq->lock, flags);
    // Freeing waits until the lock is released and then goes through the retirement call, as
    // readers may still hold the old root.
    if (to_free) {
        to_free->release_link = {};
        domain_retire_call(&to_free->release_link, root_release_callback);
    }
}

// Publishes a CPU's new chain and gives back the old one, still to be retired.
static cpu_domain_record* cpu_domain_swap(cpu_domain_record* sd, partition_root_record* rd, int cpu) {
    for (cpu_domain_record* d = sd; d;) {
        cpu_domain_record* parent = d->parent_domain;
        if (!parent) break;
        // After a drop d stays where it is, so its new parent is tested in turn. The dropped level
        // is cut out of both links, which keeps the child link that domain_chain_check compares.
        if (parent_degenerate(d, parent)) {
            d->parent_domain = parent->parent_domain;
            if (parent->parent_domain) parent->parent_domain->child_domain = d;
            parent->parent_domain = nullptr;
            domain_retire(parent);
        } else {
            d = parent;
        }
    }
    // One test is enough: every domain above the lowest has already been tested as a parent in the
    // loop.
    if (sd && domain_degenerate(sd)) {
        cpu_domain_record* gone = sd;
        sd = sd->parent_domain;
        if (sd) sd->child_domain = nullptr;
        gone->parent_domain = nullptr;
        domain_retire(gone);
    }
    if (domain_listing_on) {
        chain_log(sd, cpu);
        domain_chain_check(sd, cpu, true);
    }
    run_queue* rq = cpu_run_queue(cpu);
    run_queue_root_domain_attach(rq, rd);
    // Published only after trimming and after the root is attached, so a pass that picks up the
    // chain finds it in its final form. The old chain is returned because other CPUs may still
    // reach its groups.
    cpu_domain_record* old = __atomic_exchange_n(&rq->base_domain, sd, __ATOMIC_ACQ_REL);
    cpu_domain_record* cache = nullptr;
    // Stops at the first domain without the flag, so sharing has to run unbroken from the bottom
    // of the chain.
    for (cpu_domain_record* d = sd; d && (d->domain_flags & domain_share_package); d = d->parent_domain) cache = d;
    __atomic_store_n(per_cpu_ptr(&cache_domain_of_cpu, cpu), cache, __ATOMIC_RELEASE);
    cpu_cache_domain_set(cpu, cache ? first_cpu(word(cache->cpu_span)) : cpu);
    return old;
}

void cpu_domain_attach(cpu_domain_record* sd, partition_root_record* rd, int cpu) {
    chain_retire(cpu_domain_swap(sd, rd, cpu));
}

// Builds and attaches the domains of one partition. Returns 0, or -enomem before any CPU has been
// switched. The caller retires the previous chains of these CPUs or lets this function do it,
// since what the swap gives back is retired at the end.
int sched_domains_build(const cpu_mask* map, const domain_attr_record* attr) {
    u32 m = word(*map);
    auto* st = static_cast<level_stage*>(sized_alloc(sizeof(level_stage) * level_count, alloc_kernel | alloc_zero));
    if (!st) return -enomem;
    for (int L = 0; L < level_count; ++L)
        for (int c = 0; c < max_cpus; ++c) {
            if (!(m & (1u << c))) continue;
            st[L].domains[c] = static_cast<cpu_domain_record*>(sized_alloc(sizeof(cpu_domain_record), alloc_kernel | alloc_zero));
            st[L].groups[c] = static_cast<cpu_group_record*>(sized_alloc(sizeof(cpu_group_record), alloc_kernel | alloc_zero));
            st[L].powers[c] = static_cast<group_power_record*>(sized_alloc(sizeof(group_power_record), alloc_kernel | alloc_zero));
            if (!st[L].domains[c] || !st[L].groups[c] || !st[L].powers[c]) {
                stage_free(st);
                return -enomem;
            }
        }
    partition_root_record* rd = root_alloc();
    if (!rd) {
        stage_free(st);
        return -enomem;
    }
    for (int L = 0; L < level_count; ++L) level_spans(domain_topology_table[L], map, &st[L], L ? &st[L - 1] : nullptr);

    cpu_domain_record* lowest[max_cpus] = {};
    int top[max_cpus] = {};
    // A negative relax level in the attributes falls back to the system default, which may itself
    // be negative and so ask for nothing.
    s32 request = attr && attr->relax_level >= 0 ? attr->relax_level : relax_level_default;
    for (int i = 0; i < max_cpus; ++i) {
        if (!(m & (1u << i))) continue;
        cpu_domain_record* child = nullptr;
        for (int L = 0; L < level_count; ++L) {
            const topology_level& lv = domain_topology_table[L];
            cpu_domain_record* sd = st[L].domains[i];
            domain_common_init(sd, lv.name, &st[L]);
            lv.init(sd);
            sd->cpu_span = st[L].spans[i];
            sd->span_count = u32(cpu_mask_weight(&sd->cpu_span));
            if (child) {
                sd->depth = child->depth + 1;
                if (sd->depth > domain_level_max) domain_level_max = sd->depth;
                sd->child_domain = child;
                child->parent_domain = sd;
            } else {
                lowest[i] = sd;
            }
            if (request >= 0) {
                // Levels up to the request keep balancing on newly idle and wake, deeper ones lose
                // it. With a request of 1, depths 0 and 1 get both flags and depth 2 has both
                // cleared.
                if (request < sd->depth) sd->domain_flags &= ~(domain_balance_newly_idle | domain_balance_wake);
                else sd->domain_flags |= domain_balance_newly_idle | domain_balance_wake;
            }
            if ((lv.level_flags & 1) || sched_feature(sched_feat_domain_overlap)) sd->domain_flags |= domain_overlap;
            child = sd;
            top[i] = L;
            // A level that spans the whole partition ends the chain, as a higher one could add no
            // CPU. The unused staged domains above it are freed with the stage.
            if (word(sd->cpu_span) == m) break;
        }
    }
    for (int i = 0; i < max_cpus; ++i) {
        if (!(m & (1u << i))) continue;
        int L = 0;
        // No level has been dropped yet, so the position in the chain equals the level number and
        // L selects the matching stage.
        for (cpu_domain_record* sd = lowest[i]; sd; sd = sd->parent_domain, ++L) {
            if (sd->domain_flags & domain_overlap) {
                if (overlap_groups_build(st, L, i, sd) < 0) {
                    // Nothing is attached yet: free every chain built so far with the stage.
                    for (int c = 0; c < max_cpus; ++c)
                        for (cpu_domain_record* d = lowest[c]; d; d = d->parent_domain)
                            if (d->domain_flags & domain_overlap && d->group_ring) {
                                overlap_groups_free(d->group_ring);
                                d->group_ring = nullptr;
                            }
                    root_free_now(rd);
                    stage_free(st);
                    return -enomem;
                }
            } else {
                ordinary_groups_build(st, L, i, sd);
            }
        }
    }
    // Claim what the chains use, and set the group powers from the lowest level up.
    for (int i = max_cpus - 1; i >= 0; --i) {
        if (!(m & (1u << i))) continue;
        int L = 0;
        for (cpu_domain_record* sd = lowest[i]; sd; sd = sd->parent_domain, ++L) {
            // From here the chain owns the domain, and the cleared slot keeps stage_free away from
            // it.
            st[L].domains[i] = nullptr;
            cpu_group_record* g = sd->group_ring;
            do {
                int owner = first_cpu(word(g->cpus));
                // Another CPU of the span may have claimed the group already, in which case the
                // slot is null and the test fails. Overlapping groups never came from the stage,
                // so the staged ones are left to be freed.
                if (!(sd->domain_flags & domain_overlap) && st[L].groups[owner] == g) st[L].groups[owner] = nullptr;
                if (st[L].powers[owner] == g->power_record) st[L].powers[owner] = nullptr;
                g->cpu_count = u32(cpu_mask_weight(&g->cpus));
                g = g->next;
            } while (g != sd->group_ring);
            // The walk has ended back at the CPU's own group. CPUs are taken from high to low, so
            // the group's lowest CPU comes last among its members, after the others have finished
            // their levels, and the shared power record is set once.
            if (i == first_cpu(word(g->cpus))) {
                cpu_power_update(sd, i);
                __atomic_store_n(&g->power_record->busy_cpu_count, s32(g->cpu_count), __ATOMIC_RELAXED);
            }
        }
    }
    (void)top;
    cpu_domain_record* old[max_cpus] = {};
    preempt_disable();
    for (int i = 0; i < max_cpus; ++i)
        if (m & (1u << i)) old[i] = cpu_domain_swap(lowest[i], rd, i);
    preempt_enable();
    chains_retire(old);
    // Still 0 if the map held no CPU, so no run queue took the root and nothing else would free
    // it.
    if (__atomic_load_n(&rd->reference_count, __ATOMIC_SEQ_CST) == 0) root_free_now(rd);
    stage_free(st);
    return 0;
}

cpu_mask* cpu_mask_array_alloc(int n) {
    return static_cast<cpu_mask*>(sized_alloc(size_t(n) * sizeof(cpu_mask), alloc_kernel | alloc_zero));
}
void cpu_mask_array_free(cpu_mask* array) { object_free(array); }

// Replaces the partition, leaving alone the parts whose CPUs and relax level are unchanged. The
// arrays passed in are kept as the current table and freed by a later call, so the caller must not
// free or reuse them. Null masks ask for one partition of the online CPUs.
void sched_domains_repartition(int n, cpu_mask* masks, domain_attr_record* attrs) {
    mutex_acquire(&domain_build_mutex);
    if (!masks) n = 0;
    cpu_domain_record* old[max_cpus] = {};
    for (int i = 0; i < partitions_count; ++i) {
        bool kept = false;
        // For current parts 0x3 and 0xc and new masks 0x3, 0x4 and 0x8, the first part is kept,
        // CPUs 2 and 3 are detached, and two new parts are built below.
        for (int j = 0; j < n && !kept; ++j)
            kept = word(partitions_current[i]) == word(masks[j]) && same_attr(partitions_attrs, i, attrs, j);
        if (kept) continue;
        for (int c = 0; c < max_cpus; ++c)
            if (word(partitions_current[i]) & (1u << c)) old[c] = cpu_domain_swap(nullptr, &default_partition_root, c);
    }
    // Retired after the loop, when each affected CPU has let go of its old chain.
    chains_retire(old);
    if (!masks) {
        static bool warned;
        if (attrs && !warned) {
            warned = true;
            log_printf(KERN_WARNING "sched: partition attributes without partitions ignored\n");
        }
        n = 1;
        // Written only after the detach loop, which may still have been reading the old value
        // through partitions_current.
        fallback_partition.bits = cpu_online_word;
        masks = &fallback_partition;
        attrs = nullptr;
        // Makes the search below find no match, so the fallback is built even when its mask equals
        // the previous one; its old chains were detached above.
        partitions_count = 0;
    }
    for (int j = 0; j < n; ++j) {
        bool exists = false;
        for (int i = 0; i < partitions_count && !exists; ++i)
            exists = word(partitions_current[i]) == word(masks[j]) && same_attr(partitions_attrs, i, attrs, j);
        if (!exists && word(masks[j])) sched_domains_build(&masks[j], attrs ? &attrs[j] : nullptr);
    }
    if (partitions_current != &fallback_partition) cpu_mask_array_free(partitions_current);
    object_free(partitions_attrs);
    partitions_current = masks;
    partitions_count = n;
    partitions_attrs = attrs;
    mutex_release(&domain_build_mutex);
}

void sched_domains_init() {
    balance_interval_max_update();
    // The interval limit and the balancing handler are in place before the rescan below creates
    // the first domains.
    sched_balance_vector_install();
    // The tick count starts close to its wrap: stamps start from now, not from 0.
    tickless_next_balance = u32(tick_count_read());
    // Every CPU is up: the top placement set takes them and the sets give the partition.
    cpus_hold_online();
    placement_sets_hotplug_rescan();
    cpus_release_online();
}

int cpu_active_notify(unsigned long action, int) {
    // Balancing's longest interval grows with the CPUs there are: 10 ticks for each.
    switch (action & ~0x10ul) {
    case 2:
    case 6:
    // Clearing bit 0x10 lets 18 count as 2 and 22 as 6, so both forms of an action refresh the
    // limit before any rebuild further down.
    case 7: balance_interval_max_update(); break;
    default: break;
    }
    switch (action) {
    case 18:
    case 22:
        // The test keeps the unsigned counter from wrapping below 0.
        if (frozen_cpu_count) frozen_cpu_count--;
        // While CPUs are still counted, the partition stays one flat set of the online CPUs. Only
        // the call that brings the count to 0 goes back to the placement sets: from 3, two calls
        // give the flat set and the third rescans.
        if (frozen_cpu_count) {
            sched_domains_repartition(1, nullptr, nullptr);
            return 1;
        }
        placement_sets_hotplug_rescan();
        return 1;
    case 2:
    case 6:
        placement_sets_hotplug_rescan();
        return 1;
    default:
        return 0;
    }
}

int cpu_inactive_notify(unsigned long action, int) {
    switch (action) {
    case 5:
        placement_sets_hotplug_rescan();
        return 1;
    case 7:
        // Gone from the active CPUs now: the sets drop it and the partition follows them.
        placement_sets_hotplug_rescan();
        return 1;
    case 21:
        // Counted before the flat rebuild; cpu_active_notify takes the count down again, one per
        // CPU.
        frozen_cpu_count++;
        sched_domains_repartition(1, nullptr, nullptr);
        return 1;
    default:
        return 0;
    }
}

int power_savings_show(const u32* value, char* buf, u32 size) { return snprintf(buf, size, "%u\n", *value); }

int power_savings_store(u32* value, const char* buf, u32 count) {
    char text[16];
    // The limit leaves room for the terminator, so at most 15 characters are taken. The copy is
    // needed because the input comes with a length and the parser gets a plain string.
    if (count == 0 || count >= sizeof text) return -einval;
    for (u32 i = 0; i < count; ++i) text[i] = buf[i];
    text[count] = 0;
    u32 v;
    if (parse_uint32(text, 10, &v) < 0 || v > 2) return -einval;
    *value = v;
    // The switch is read when levels are initialised, so the domains have to be rebuilt for it to
    // count. The set of online CPUs is held still meanwhile, as the fallback partition is taken
    // from it.
    cpus_hold_online();
    sched_domains_repartition(1, nullptr, nullptr);
    cpus_release_online();
    return int(count);
}

// Changes one domain of one CPU. The value lasts until that domain is rebuilt, since a build fills
// fresh records from the level's init function.
int domain_tunable_set(cpu_domain_record* sd, int which, u32 value) {
    switch (which) {
    case domain_tunable_interval_min:
        // Keeps the minimum at or below the maximum and above 0. With 1 and 4 set, a minimum of 5
        // is refused until the maximum has been raised.
        if (value == 0 || value > sd->interval_max_ms) return -einval;
        sd->interval_min_ms = value;
        return 0;
    case domain_tunable_interval_max:
        if (value == 0 || value < sd->interval_min_ms) return -einval;
        sd->interval_max_ms = value;
        return 0;
    case domain_tunable_load_index_busy:
    case domain_tunable_load_index_idle:
    case domain_tunable_load_index_newly_idle:
    case domain_tunable_load_index_wake:
    case domain_tunable_load_index_fork_exec: {
        // Index k reads load_history[k - 1]: 0..5.
        if (value > 5) return -einval;
        // The array follows the order of the tunable numbers from the busy index on. The five
        // numbers must stay consecutive and in this order, or a value lands in the wrong field.
        u32* slots[] = {&sd->load_index_busy, &sd->load_index_idle, &sd->load_index_newly_idle,
                        &sd->load_index_wake, &sd->load_index_fork_exec};
        *slots[which - domain_tunable_load_index_busy] = value;
        return 0;
    }
    case domain_tunable_busy_multiplier:
        if (value == 0) return -einval;
        sd->busy_multiplier = value;
        return 0;
    case domain_tunable_imbalance_percent:
        // Wake-up placement uses (imbalance_percent - 100) / 2: below 100 would wrap.
        if (value < 100) return -einval;
        sd->imbalance_percent = value;
        return 0;
    case domain_tunable_cache_hot_attempts:
        sd->cache_hot_attempts = value;
        return 0;
    case domain_tunable_flags:
        sd->domain_flags = value;
        return 0;
    default:
        return -einval;
    }
}

}  // namespace kern
