// Where a waking, forked or exec'ing fair task should run. A wake-up prefers the waker's CPU
// or the task's previous one, whichever keeps the load even, then a wholly idle group of CPUs
// sharing the cache; otherwise the search descends the waker's domains towards the idlest
// group and CPU. Reads other CPUs' loads without their locks: the answer is a hint.
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/balance/domains.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

constexpr u32 sched_feat_biased_load = 9;
constexpr int stat_affine_wakes = 23, stat_affine_attempts = 24;

// Takes the lower of the present weight and its history, while target_load takes the higher, so a
// brief spike or dip alone rarely justifies a move. An idx of 1 to 5 reads load_history[0] to [4];
// any other idx, or the feature switched off, gives the present weight.
u32 source_load(int cpu, u32 idx) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 total = rq->queue_weight[0];
    if (idx == 0 || idx > 5 || !sched_feature(sched_feat_biased_load)) return total;
    return rq->load_history[idx - 1] < total ? rq->load_history[idx - 1] : total;
}

u32 target_load(int cpu, u32 idx) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 total = rq->queue_weight[0];
    if (idx == 0 || idx > 5 || !sched_feature(sched_feat_biased_load)) return total;
    return rq->load_history[idx - 1] > total ? rq->load_history[idx - 1] : total;
}

u32 per_task_load(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 n = rq->runnable_count;
    return n ? rq->queue_weight[0] / n : 0;
}

bool affine_test(cpu_domain_record* a, task_record* t, int prev, int this_cpu, int sync) {
    u32 idx = a->load_index_wake;
    s64 load = source_load(prev, idx);
    s64 this_load = target_load(this_cpu, idx);
    // A sync waker is expected to sleep soon, so its weight is discounted: on this CPU from both
    // queue and group total, on prev from the group total alone.
    if (sync) {
        task_record* cur = current_task();
        s32 r = s32(cur->fair.weight);
        this_load += group_weight_delta(cur->owning_group, this_cpu, -r, -r);
        load += group_weight_delta(cur->owning_group, prev, 0, -r);
    }
    s32 w = s32(t->fair.weight);
    bool balanced = true;
    if (this_load > 0) {
        // Each side is multiplied by the other CPU's capacity, which compares load per capacity
        // without dividing. Half the imbalance margin applies: an imbalance_percent of 125 gives
        // the factor 112, so at equal capacities this CPU may be up to 12% heavier than prev and
        // still win.
        s64 lhs = 100 * s64(cpu_run_queue(prev)->capacity) * (this_load + group_weight_delta(t->owning_group, this_cpu, w, w));
        s64 rhs = s64(100 + (a->imbalance_percent - 100) / 2) * s64(cpu_run_queue(this_cpu)->capacity) *
                  (load + group_weight_delta(t->owning_group, prev, 0, w));
        balanced = lhs <= rhs;
    }
    if (sync && balanced) return true;
    t->fair.stats[stat_affine_attempts]++;
    s64 tl = per_task_load(this_cpu);
    // An uneven result is still accepted when this CPU is no busier than prev and both loads
    // together stay within the average weight of one task here.
    if (balanced || (this_load <= load && this_load + target_load(prev, idx) <= tl)) {
        a->stats.affine_moves++;
        t->fair.stats[stat_affine_wakes]++;
        return true;
    }
    return false;
}

int idle_sibling(task_record* t, int target, int prev, int this_cpu) {
    if (target == this_cpu && cpu_is_idle(target)) return target;
    if (target == prev && cpu_is_idle(target)) return target;
    for (cpu_domain_record* sd = cpu_cache_domain(target); sd; sd = sd->child_domain) {
        cpu_group_record* g = sd->group_ring;
        do {
            // Idleness is tested over the group's whole span, but the answer must be a CPU the
            // task may use. __builtin_ctz also needs a nonzero mask; 0b1100 gives CPU 2.
            u32 allowed = cpu_mask_word(&g->cpus) & cpu_mask_word(&t->allowed_cpus);
            if (allowed) {
                bool all_idle = true;
                for_each_cpu_in(c, &g->cpus) if (!cpu_is_idle(c)) {
                    all_idle = false;
                    break;
                }
                if (all_idle) return __builtin_ctz(allowed);
            }
            g = g->next;
        } while (g != sd->group_ring);
    }
    return target;
}

cpu_group_record* idlest_group(cpu_domain_record* sd, task_record* t, int this_cpu, u32 idx) {
    cpu_group_record *idlest = nullptr, *g = sd->group_ring;
    u64 min_load = ~0ull, this_load = 0;
    do {
        if (cpu_mask_word(&g->cpus) & cpu_mask_word(&t->allowed_cpus)) {
            bool local = cpu_mask_test(this_cpu, &g->cpus);
            u64 sum = 0;
            // The local group is measured low and the others high, which favours staying.
            for_each_cpu_in(c, &g->cpus) sum += local ? source_load(c, idx) : target_load(c, idx);
            u32 power = g->power_record && g->power_record->power ? g->power_record->power : power_scale;
            u64 avg = sum * power_scale / power;
            if (local) this_load = avg;
            else if (avg < min_load) {
                min_load = avg;
                idlest = g;
            }
        }
        g = g->next;
    } while (g != sd->group_ring);
    // With an imbalance_percent of 125 and a min_load of 1000, a this_load below 1120 keeps the
    // task local. If both loads are 0 the comparison fails and the remote group is returned.
    if (!idlest || 100 * this_load < u64(100 + (sd->imbalance_percent - 100) / 2) * min_load) return nullptr;
    return idlest;
}

int idlest_cpu(cpu_group_record* g, task_record* t, int this_cpu) {
    u32 min = ~0u;
    int best = -1;
    for_each_cpu_in(c, &g->cpus) {
        if (!cpu_mask_test(c, &t->allowed_cpus)) continue;
        u32 load = cpu_run_queue(c)->queue_weight[0];
        // Equal loads go to this_cpu if it is in the group, otherwise to the first CPU found; -1
        // means the task may use none of them.
        if (load < min || (load == min && c == this_cpu)) {
            min = load;
            best = c;
        }
    }
    return best;
}

}  // namespace

u32 fair_choose_cpu_on = 1;

int fair_class_choose_cpu(task_record* t, int kind, int wake_flags) {
    int prev = task_cpu(t);
    int cpu = this_cpu_id();
    int result = cpu;
    if (t->rt.allowed_count == 1 || !fair_choose_cpu_on) return prev;
    bool affine_wanted = false;
    if (kind & balance_wake) {
        affine_wanted = cpu_mask_test(cpu, &t->allowed_cpus);
        result = prev;
    }
    bool want_domain = true;
    cpu_domain_record *affine = nullptr, *candidate = nullptr;
    preempt_disable();
    cpu_domain_record* sd = cpu_base_domain(cpu);
    if (!sd) {
        preempt_enable_no_resched();
        return result;
    }
    for (; sd; sd = sd->parent_domain) {
        if (!(sd->domain_flags & domain_balance)) continue;
        if (sd->domain_flags & (domain_power_saving | domain_prefer_local)) {
            u64 power = 0;
            u32 count = 0;
            for_each_cpu_in(c, &sd->cpu_span) {
                power += cpu_run_queue(c)->capacity;
                count += cpu_run_queue(c)->fair_sub.entity_count;
            }
            u64 capacity = (power + 512) >> power_shift;
            // Halving lets a power-saving domain hold about two tasks per unit of capacity before
            // the search widens: at capacity 4, 7 tasks count as 3 and stop it, 8 count as 4 and
            // do not. Once cleared, want_domain stays false, so candidate keeps the last domain
            // chosen below this one.
            if (sd->domain_flags & domain_power_saving) count /= 2;
            if (count < capacity) want_domain = false;
        }
        // Clearing affine_wanted keeps the first, and so the lowest, domain that spans both CPUs.
        if (affine_wanted && (sd->domain_flags & domain_wake_affine) && cpu_mask_test(prev, &sd->cpu_span)) {
            affine = sd;
            affine_wanted = false;
        }
        if (!want_domain && !affine_wanted) break;
        // kind doubles as a domain flag. Later matches overwrite earlier ones, so the descent
        // starts from the widest suitable domain.
        if ((sd->domain_flags & u32(kind)) && want_domain) candidate = sd;
    }
    if (affine) {
        int target = prev;
        // When cpu is prev there is nothing to compare, and affine_test with its statistics is
        // skipped.
        if (cpu == prev || affine_test(affine, t, prev, cpu, wake_flags & wake_sync)) target = cpu;
        result = idle_sibling(t, target, prev, cpu);
        preempt_enable_no_resched();
        return result;
    }
    while (candidate) {
        cpu_domain_record* d = candidate;
        if (!(d->domain_flags & u32(kind))) {
            candidate = d->child_domain;
            continue;
        }
        u32 idx = (kind & balance_wake) ? d->load_index_wake : d->load_index_fork_exec;
        cpu_group_record* g = idlest_group(d, t, cpu, idx);
        if (!g) {
            candidate = d->child_domain;
            continue;
        }
        int best = idlest_cpu(g, t, cpu);
        if (best < 0 || best == cpu) {
            candidate = d->child_domain;
            continue;
        }
        cpu = result = best;
        // The search restarts from the new CPU's own domains, limited to those spanning fewer CPUs
        // than the one just searched. After a span of 8, only spans below 8 qualify. As every
        // other path steps down to a child, the loop must end.
        u32 w = d->span_count;
        candidate = nullptr;
        for (cpu_domain_record* up = cpu_base_domain(cpu); up && up->span_count < w; up = up->parent_domain)
            if (up->domain_flags & u32(kind)) candidate = up;
    }
    preempt_enable_no_resched();
    return result;
}

}  // namespace kern
