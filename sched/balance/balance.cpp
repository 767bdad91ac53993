// Fair-class load balancing. Load is a CPU's queue weight (or a decayed history of it), scaled
// by the CPU's power: 1024 for a CPU whose time all goes to fair tasks. A pass compares the
// groups of a domain, picks the busiest group and its busiest queue, and pulls tasks from it
// under both queue locks; when nothing can be pulled for long, the busy CPU's stopper pushes
// its running task's successor over (active balance).
#include "sched/balance/balance.h"

#include "base/hw.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "sched/work/cpu_stop.h"
#include "sched/balance/domains.h"
#include "sched/classes/fair.h"
#include "sched/classes/policy.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "sched/classes/task_group.h"
#include "sched/core/tick.h"
#include "sched/balance/tickless_balance.h"

namespace kern {

// Ceiling, in ticks, that ms_ticks puts on a balance interval. balance_interval_max_update
// replaces this initial value with 10 ticks per online CPU.
u32 max_balance_interval = 10;

// Upper limit on the queue entries tasks_move looks at for a busy queue; rejected entries count as
// well as pulled ones.
u32 fair_migrate_batch = 32;
u32 fair_newly_idle_balance_on = 1;
u32 fair_balance_on = 1;

namespace {

constexpr u32 sched_feat_cache_hot_buddy = 5;
constexpr u32 sched_feat_arch_power = 6;
constexpr u32 sched_feat_biased_load = 9;
constexpr u32 sched_feat_skip_light = 15;

// Task statistics slots of the migration rules.
constexpr int stat_failed_affine = 14, stat_failed_running = 15, stat_failed_hot = 16, stat_forced = 17;

// env_all_pinned starts out set and is cleared by the first task allowed on the destination.
// env_need_break asks the caller to drop both queue locks and then go on scanning.
constexpr u32 env_all_pinned = 1, env_need_break = 2;

// One lock shared by all domains flagged domain_serialize. It is only ever tried, so a CPU that
// loses the race skips the domain for now instead of spinning.
spinlock balance_serial_lock = SPINLOCK_INIT("balance_serial_lock");

// State of one balancing attempt, passed by pointer so that the counters and flags outlive the
// moments when the queue locks are dropped.
struct balance_env {
    cpu_domain_record* sd;
    int src_cpu;
    run_queue* src_rq;
    int dst_cpu;
    run_queue* dst_rq;
    int idle;
    // Load still to be moved. It is signed because the last pulled task may weigh more than what
    // was left, which takes it below zero.
    s32 imbalance;
    u32 flags;
    u32 loop, loop_break, loop_max;
};

// Comparing the signed difference keeps the order right when the 32-bit tick count wraps: for a =
// 5 and b = 0xfffffffb the difference is 10, so a is later. The two ticks must lie less than 2^31
// apart.
inline bool tick_after_eq(u32 a, u32 b) { return s32(a - b) >= 0; }
inline bool tick_after(u32 a, u32 b) { return s32(a - b) > 0; }
inline u32 now_tick() { return u32(tick_count_read()); }

// The result is between 1 and max_balance_interval: 64 ms gives 7 ticks, 0 ms still gives 1. An
// interval of 0 would make a domain due at every check.
u32 ms_ticks(u32 ms) {
    u32 t = (ms + 9) / 10;   // 100 Hz, rounded up
    if (t < 1) t = 1;
    if (t > max_balance_interval) t = max_balance_interval;
    return t;
}

inline u32 word(const cpu_mask& m) { return cpu_mask_word(&m); }
inline int first_cpu(const cpu_mask& m) { return cpu_mask_first(&m); }

// The source side takes the lower of the present weight and its decayed history, while target_load
// takes the higher. A short burst on either side therefore does not look like a reason to move
// tasks. Index 0 means the present weight, and indexes 1 to 5 select history slots 0 to 4.
u32 source_load(int cpu, u32 idx) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 total = __atomic_load_n(&rq->queue_weight[0], __ATOMIC_RELAXED);
    if (idx == 0 || idx > 5 || !sched_feature(sched_feat_biased_load)) return total;
    u32 h = rq->load_history[idx - 1];
    return h < total ? h : total;
}

u32 target_load(int cpu, u32 idx) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 total = __atomic_load_n(&rq->queue_weight[0], __ATOMIC_RELAXED);
    if (idx == 0 || idx > 5 || !sched_feature(sched_feat_biased_load)) return total;
    u32 h = rq->load_history[idx - 1];
    return h > total ? h : total;
}

// A missing or zero power reads as full power, so callers can divide by the result.
u32 group_power(const cpu_group_record* g) {
    u32 p = g->power_record ? g->power_record->power : 0;
    return p ? p : power_scale;
}

// A group whose power rounds to no unit still counts one when threads share the core and
// little of it is lost.
u32 group_capacity(const cpu_domain_record* sd, u32 power, u32 unscaled) {
    // Rounds to the nearest whole CPU: 1536 gives 2, 1535 gives 1, 511 gives 0.
    u32 c = (power + 512) >> power_shift;
    // The limit is 29/32 of the unscaled power, about 90%. With 500 unscaled, a power of 500
    // passes (16000 > 14500) and the capacity becomes 1, while 450 fails (14400) and it stays 0.
    if (!c && (sd->domain_flags & domain_share_core_power) && u64(power) * 32 > u64(unscaled) * 29) c = 1;
    return c;
}

// group_load sums the biased loads from source_load or target_load, while weighted sums the raw
// queue weights. avg_load is group_load per 1024 units of power, which makes groups of different
// strength comparable.
struct group_stats {
    u64 avg_load;
    u64 group_load;
    u32 running;
    u32 weighted;
    u32 idle_cpus;
    u32 capacity;
    u32 weight;
    u32 power;
    bool has_capacity;
    bool imbalanced;
};

// The load-balance arithmetic of one pass, over plain numbers so that it can be checked alone.
struct imbalance_input {
    group_stats local, busiest;
    u64 domain_avg;
    u32 this_weight, this_running;   // this CPU's queue weight and runnable count
};

// Decides whether moving one average task is worthwhile when the computed imbalance is smaller
// than such a task. L is the average task weight in the busiest group; the result is either L or
// the caller's current value. b.power and l.power must not be zero.
u32 small_imbalance(const imbalance_input& in, u64 L, u32 current) {
    const group_stats& l = in.local;
    const group_stats& b = in.busiest;
    u64 local_per_task;
    u32 n;
    if (l.running) {
        local_per_task = l.weighted / l.running;
        n = L > local_per_task ? 1 : 2;
    } else {
        local_per_task = in.this_running ? in.this_weight / in.this_running : 0;
        n = 2;
    }
    // S is what one task of weight L adds to the busiest group's avg_load: L = 1024 on a power of
    // 2048 is 512.
    u64 S = L * power_scale / b.power;
    // Kept as a sum because the loads are unsigned and a difference could wrap. With both powers
    // 1024, L = 1024, busiest at 2048 and an empty local group (n = 2), 3072 >= 2048 holds and one
    // task is moved.
    if (b.avg_load + S >= l.avg_load + u64(n) * S) return u32(L);   // busiest - local + S >= n S
    auto mn = [](u64 a, u64 c) { return a < c ? a : c; };
    // Estimates the throughput of both groups as things stand, then again with one task moved. A
    // group's contribution is its power times the smaller of its per-task load and its average
    // load, so load beyond one task's worth adds nothing.
    u64 now = (u64(b.power) * mn(L, b.avg_load) + u64(l.power) * mn(local_per_task, l.avg_load)) >> power_shift;
    // A busiest group with no more load than the task contributes 0 after the move; the test also
    // keeps the subtraction from wrapping.
    u64 moved = b.avg_load > S ? u64(b.power) * mn(L, b.avg_load - S) : 0;
    // The moved load expressed in the local group's avg_load units, limited to the load the
    // busiest group has.
    u64 gain = mn(b.avg_load * b.power, L * power_scale) / l.power;
    moved += u64(l.power) * mn(local_per_task, l.avg_load + gain);
    moved >>= power_shift;
    return moved > now ? u32(L) : current;
}

// Works out how much load to pull without taking the busiest group below the domain average or the
// local group above it. With both powers 1024, averages 3072 busiest, 1024 local and 2048 for the
// domain, three tasks of 1024 and a capacity of 1: above is 2048, pull and room are 1024, so 1024
// is returned, one task's worth.
u32 imbalance_compute(const imbalance_input& in) {
    const group_stats& l = in.local;
    const group_stats& b = in.busiest;
    u64 L = b.running ? b.weighted / b.running : 0;
    if (b.imbalanced && L > in.domain_avg) L = in.domain_avg;
    // Below the domain average there is no surplus, and the subtraction for pull further down
    // would wrap.
    if (b.avg_load < in.domain_avg) return small_imbalance(in, L, 0);
    u64 above = ~0ull;
    // The surplus over capacity limits the pull only for a group that really has more tasks than
    // capacity; otherwise above stays at its maximum and has no effect.
    if (!b.imbalanced && b.running > b.capacity)
        above = u64(b.running - b.capacity) * power_scale * power_scale / b.power;
    u64 pull = b.avg_load - in.domain_avg;
    if (above < pull) pull = above;
    u64 room = in.domain_avg > l.avg_load ? in.domain_avg - l.avg_load : 0;
    u64 a = pull * b.power, c = room * l.power;
    u64 imb = (a < c ? a : c) >> power_shift;
    // balance_env holds the imbalance as s32, so a larger value would turn negative there and move
    // nothing.
    if (imb > 0x7fffffff) imb = 0x7fffffff;
    // tasks_move rejects a task when half its load exceeds the imbalance, so an amount far below
    // one average task could move nothing at all. small_imbalance may raise it to L.
    if (imb < L) return small_imbalance(in, L, u32(imb));
    return u32(imb);
}

// Sums up the CPUs of g that are also in cpus. For the local group, *balance_cpu becomes the first
// idle CPU found; if there is none, the caller's default stays.
void group_cpu_stats(cpu_group_record* g, const cpu_mask* cpus, u32 idx, bool local, group_stats* s,
                     int* balance_cpu) {
    u32 max_load = 0, min_load = ~0u, max_running = 0;
    bool idle_seen = false;
    *s = {};
    for_each_cpu_in(i, &g->cpus) {
        if (!cpu_mask_test(i, cpus)) continue;
        run_queue* rq = cpu_run_queue(i);
        u32 load;
        if (local) {
            if (!idle_seen && cpu_is_idle(i)) {
                idle_seen = true;
                *balance_cpu = i;
            }
            load = target_load(i, idx);
        } else {
            load = source_load(i, idx);
            if (load > max_load) {
                max_load = load;
                max_running = rq->runnable_count;
            }
            if (load < min_load) min_load = load;
        }
        s->group_load += load;
        s->running += rq->runnable_count;
        s->weighted += rq->queue_weight[0];
        if (cpu_is_idle(i)) s->idle_cpus++;
    }
    if (min_load == ~0u) min_load = 0;
    // The group is uneven inside when its most and least loaded CPUs differ by at least one
    // average task and the most loaded has something to spare. Loads of 3072 and 1024 with three
    // and one equal tasks give a spread of 2048 against an average of 1024, so it is set. For the
    // local group max_running stays 0, so it never is.
    s->imbalanced = (s->running == 0 || s->weighted / s->running <= max_load - min_load) && max_running > 1;
}

}  // namespace

// Share of recent time left over for fair tasks, on a scale where 1024 is all of it. With total at
// 1,024,000 ns and 256,000 ns used, 768,000 / 1000 gives 768. The floor on total keeps the divisor
// at 1 or more after the shift.
u32 rt_power_scale(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    u64 total = u64(time_avg_ms) * 1'000'000 / 2 + (rq->clock_ns - rq->nontask_age_stamp);
    u64 used = rq->nontask_time_avg;
    u64 available = used > total ? 0 : total - used;
    if (s64(total) < s64(power_scale)) total = power_scale;
    total >>= power_shift;
    u64 r = available / total;
    return r > 0xffffffffull ? 0xffffffffu : u32(r);
}

// Renews the power of the first group in sd's ring. A domain with a child adds up the child's
// groups; the lowest one computes the power of cpu itself. fair_rebalance_domains walks from the
// lowest domain upwards, so a parent sums values its child may just have renewed.
void cpu_power_update(cpu_domain_record* sd, int cpu) {
    cpu_group_record* g = sd->group_ring;
    group_power_record* p = g->power_record;
    u32 interval = ms_ticks(sd->interval_now_ms);
    p->power_update_tick = now_tick() + interval;
    if (cpu_domain_record* child = sd->child_domain) {
        u32 sum = 0;
        cpu_group_record* c = child->group_ring;
        do {
            sum += group_power(c);
            c = c->next;
        } while (c != child->group_ring);
        p->power = sum;
        return;
    }
    u64 power = power_scale;
    if ((sd->domain_flags & domain_share_core_power) && sd->span_count > 1) {
        u64 f = sd->thread_gain / sd->span_count;
        if (sched_feature(sched_feat_arch_power)) f = power_scale;   // no model-specific factor here
        power = power * f >> power_shift;
    }
    // Stored before the time used outside the fair class is taken off, so that group_capacity can
    // tell how much was lost.
    p->power_unscaled = u32(power);
    power = power * power_scale >> power_shift;   // frequency factor: nominal
    power = power * rt_power_scale(cpu) >> power_shift;
    // A power of 0 would be read as full power by group_power and busiest_queue_find, so a CPU
    // with no time left for fair tasks would look like a free one. The minimum of 1 keeps it
    // looking weak.
    if (!power) power = 1;
    if (power > 0xffffffffull) power = 0xffffffffull;
    cpu_run_queue(cpu)->capacity = u32(power);
    p->power = u32(power);
}

// Four online CPUs give 40 ticks, which is 400 ms. An empty mask counts as one CPU, so the ceiling
// never reaches 0.
void balance_interval_max_update() {
    u32 n = u32(__builtin_popcount(cpu_online_word));
    max_balance_interval = 100 * (n ? n : 1) / 10;
}

// Walks the ring of groups once, gathering the local group in here and the heaviest eligible other
// group in most, then decides whether the gap justifies a move. A null result means there is
// nothing to do; *balance is set to 0 when a different CPU should balance on behalf of this group.
cpu_group_record* busiest_group_find(cpu_domain_record* sd, int this_cpu, u32* imbalance, int idle,
                                     const cpu_mask* cpus, int* balance) {
    u32 idx = idle == balance_cpu_busy ? sd->load_index_busy
            : idle == balance_cpu_newly_idle ? sd->load_index_newly_idle : sd->load_index_idle;
    bool prefer_sibling = sd->child_domain && (sd->child_domain->domain_flags & domain_prefer_sibling);
    bool power_saving = idle != balance_cpu_busy && (sd->domain_flags & domain_power_saving);
    u32 min_running = ~0u, leader_running = 0, least_load_per_task = 0;
    cpu_group_record *least = nullptr, *leader = nullptr, *busiest = nullptr, *local = nullptr;
    u64 total_load = 0, total_power = 0;
    group_stats here = {}, most = {};
    *imbalance = 0;

    cpu_group_record* g = sd->group_ring;
    do {
        bool is_local = cpu_mask_test(this_cpu, &g->cpus);
        int balance_cpu = first_cpu(g->cpus);
        group_stats s;
        group_cpu_stats(g, cpus, idx, is_local, &s, &balance_cpu);
        if (is_local) {
            // One CPU balances for its whole group: the first idle one, or the group's first CPU
            // when none is idle. Without this, every CPU of the group would pull for the same
            // imbalance. A newly idle CPU is exempt because it pulls for itself.
            if (idle != balance_cpu_newly_idle && balance_cpu != this_cpu) {
                *balance = 0;
                return nullptr;
            }
            // Newly idle passes renew the power only once its deadline has passed; the other
            // passes do so each time.
            if (idle != balance_cpu_newly_idle || tick_after_eq(now_tick(), g->power_record->power_update_tick))
                cpu_power_update(sd, this_cpu);
        }
        s.power = group_power(g);
        s.avg_load = s.group_load * power_scale / s.power;
        s.capacity = group_capacity(sd, s.power, g->power_record->power_unscaled);
        s.weight = g->cpu_count;
        s.has_capacity = s.capacity > s.running;
        total_load += s.group_load;
        total_power += s.power;
        if (is_local) {
            here = s;
            local = g;
        } else {
            // With capacity cut to 1, a group running two tasks counts as overloaded and can lose
            // one to a local group with room. This reads here, which is all zeros until the local
            // group has been visited, so it affects only groups later in the ring.
            if (prefer_sibling && here.has_capacity && s.capacity > 1) s.capacity = 1;
            // With asymmetric packing, work is drawn towards lower-numbered CPUs: a busy group
            // that starts above this CPU is eligible even within its capacity. It must still beat
            // the highest avg_load seen so far.
            bool asym = (sd->domain_flags & domain_asym_packing) && s.running && this_cpu < first_cpu(g->cpus) &&
                        (!busiest || first_cpu(g->cpus) < first_cpu(busiest->cpus));
            if (s.avg_load > most.avg_load && (s.running > s.capacity || s.imbalanced || asym)) {
                busiest = g;
                most = s;
            }
        }
        if (power_saving) {
            // Power saving needs a local group that is partly filled: a full one has no room, and
            // an empty one should stay empty. Candidates noted before this point do no harm, since
            // power_saving_choice tests the final flag.
            if (is_local && (s.running >= s.capacity || s.running == 0)) power_saving = false;
            if (power_saving && s.running > 0 && s.running < s.capacity) {
                // least is the group with the fewest running tasks, the easiest to empty; a tie
                // goes to the higher first CPU. leader below is the fullest group with room for
                // one more, and its ties go to the lower first CPU, so the two choices pull apart.
                if (s.running < min_running ||
                    (s.running == min_running && least && first_cpu(g->cpus) > first_cpu(least->cpus))) {
                    least = g;
                    min_running = s.running;
                    least_load_per_task = s.weighted / s.running;
                }
                if (s.running + 1 <= s.capacity &&
                    (s.running > leader_running ||
                     (s.running == leader_running && (!leader || first_cpu(g->cpus) < first_cpu(leader->cpus))))) {
                    leader = g;
                    leader_running = s.running;
                }
            }
        }
        g = g->next;
    } while (g != sd->group_ring);

    // Tasks are drained from least only when the local group is the leader, by about one average
    // task of that group per pass.
    auto power_saving_choice = [&]() -> cpu_group_record* {
        if (power_saving && leader && leader == local && leader != least && least) {
            *imbalance = least_load_per_task;
            return least;
        }
        *imbalance = 0;
        return nullptr;
    };

    // The imbalance is the group's entire load, since avg_load times power undoes the earlier
    // scaling: with packing, everything should move to the lower CPU if it can.
    if (idle != balance_cpu_busy && (sd->domain_flags & domain_asym_packing) && busiest &&
        first_cpu(busiest->cpus) > this_cpu) {
        *imbalance = u32((most.avg_load * most.power + 512) >> power_shift);
        return busiest;
    }
    if (!busiest || most.running == 0) return power_saving_choice();
    imbalance_input in{here, most, total_power ? total_load * power_scale / total_power : 0,
                       cpu_run_queue(this_cpu)->queue_weight[0], cpu_run_queue(this_cpu)->runnable_count};
    // An unevenly loaded group, or a full one seen by a newly idle CPU whose group has room, skips
    // the comparisons of averages below, which could hide it.
    if (most.imbalanced || (idle == balance_cpu_newly_idle && here.has_capacity && !most.has_capacity)) {
        *imbalance = imbalance_compute(in);
        return busiest;
    }
    if (here.avg_load >= most.avg_load || here.avg_load >= in.domain_avg) return power_saving_choice();
    if (idle == balance_cpu_idle) {
        // For an idle CPU the count of idle CPUs decides. With two idle here and one there, and no
        // more tasks there than CPUs, a move would only shift the idleness around.
        if (here.idle_cpus <= most.idle_cpus + 1 && most.running <= most.weight) return power_saving_choice();
    } else if (100 * most.avg_load <= u64(sd->imbalance_percent) * here.avg_load) {
        return power_saving_choice();
    }
    *imbalance = imbalance_compute(in);
    return *imbalance ? busiest : nullptr;
}

// Picks the queue with the most weight per unit of power, so a weight of 1024 on a CPU at power
// 256 ranks as 4096. Returns null when each queue is skipped or empty.
run_queue* busiest_queue_find(cpu_group_record* group, u32 imbalance, const cpu_mask* cpus) {
    run_queue* busiest = nullptr;
    u64 max_w = 0;
    for_each_cpu_in(i, &group->cpus) {
        if (!cpu_mask_test(i, cpus)) continue;
        run_queue* rq = cpu_run_queue(i);
        u32 power = rq->capacity ? rq->capacity : power_scale;
        u32 capacity = (power + 512) >> power_shift;
        u32 w = rq->queue_weight[0];
        // A lone task heavier than the imbalance would only carry the problem to this CPU. The
        // exception is a CPU whose power rounds to no capacity, below 512, whose single task may
        // still be taken.
        if (capacity && rq->runnable_count == 1 && w > imbalance) continue;
        u64 scaled = u64(w) * power_scale / power;
        if (scaled > max_w) {
            max_w = scaled;
            busiest = rq;
        }
    }
    return busiest;
}

// A task's load as seen from the root queue: its part of its own queue's hierarchical load. With
// hier_load 512, queue weight 3071 and task weight 1024, it is 512 * 1024 / 3072 = 170. The added
// 1 avoids a division by zero. The value is only as fresh as the last hier_loads_refresh of that
// CPU.
u32 task_hier_load(task_record* t) {
    fair_queue* q = t->fair.queue;
    if (!q) return t->fair.weight;
    return u32(u64(q->hier_load) * t->fair.weight / (u64(q->weight) + 1));
}

namespace {

// Hierarchical loads, top down: each group queue takes its part of its parent's.
void hier_loads_refresh(run_queue* rq) {
    int cpu = int(rq->cpu);
    rcu_reader_enter();
    task_group_tree_walk(&task_group_root, hier_load_down, task_group_visit_none, &cpu);
    rcu_reader_exit();
}

// Tests run from hard to soft: affinity, then running, then cache warmth. Only warmth can be
// overridden.
bool task_can_migrate(task_record* t, balance_env* env) {
    if (!cpu_mask_test(env->dst_cpu, &t->allowed_cpus)) {
        t->fair.stats[stat_failed_affine]++;
        return false;
    }
    // Cleared before the running test on purpose: a running task that is allowed on the
    // destination proves the queue is not wholly pinned, so the caller must not drop this CPU from
    // its search.
    env->flags &= ~env_all_pinned;
    if (__atomic_load_n(&t->running_on_cpu, __ATOMIC_RELAXED)) {
        t->fair.stats[stat_failed_running]++;
        return false;
    }
    bool hot = false;
    if (t->class_ops == &fair_sched_class && t->sched_policy != sched_policy_idle) {
        fair_queue* q = t->fair.queue;
        // A task its queue has marked as next or last buddy counts as warm, but only while the
        // executing CPU has something runnable of its own. Otherwise warmth means it started
        // running less than migration_cost_ns ago; the cost values of all ones and 0 mean always
        // and never.
        if (sched_feature(sched_feat_cache_hot_buddy) && this_run_queue()->runnable_count &&
            (q->next_buddy == &t->fair || q->last_buddy == &t->fair))
            hot = true;
        else if (migration_cost_ns == ~0ull)
            hot = true;
        else if (migration_cost_ns == 0)
            hot = false;
        else
            hot = s64(env->src_rq->task_clock_ns - t->fair.run_start_ns) < s64(migration_cost_ns);
    }
    if (!hot) return true;
    // Repeated failures outweigh a warm cache. With cache_hot_attempts at 1, warm tasks start to
    // move once failed_balances reaches 2.
    if (env->sd->failed_balances > env->sd->cache_hot_attempts) {
        env->sd->stats.hot_gained[env->idle]++;
        t->fair.stats[stat_forced]++;
        return true;
    }
    t->fair.stats[stat_failed_hot]++;
    return false;
}

// Both queue locks must be held. The CPU number changes between dequeue and enqueue, while the
// task is on neither queue, so each queue handles it under the matching CPU.
void task_pull(run_queue* src, task_record* t, run_queue* dst, int dst_cpu) {
    task_dequeue(src, t, 0);
    task_cpu_set(t, dst_cpu);
    task_enqueue(dst, t, 0);
    task_preempt_check(dst, t, 0);
}

task_record* list_task(list_node* n) { return fair_task_of(container_of(n, fair_entity, task_link)); }

// Pulls from the head of the source list until the imbalance is used up or the scan limit is hit;
// returns the number pulled. Both queue locks are held throughout.
u32 tasks_move(balance_env* env) {
    if (env->imbalance < 1) return 0;
    u32 pulled = 0;
    list_node* head = &env->src_rq->fair_task_list;
    while (!list_empty(head)) {
        task_record* t = list_task(head->next);
        env->loop++;
        if (env->loop > env->loop_max) break;
        // With the batch at 32, loop_max ends the scan first. With 64, the 33rd entry moves
        // loop_break to 64 and returns, which lets the caller release the locks and enable
        // interrupts before continuing.
        if (env->loop > env->loop_break) {
            env->loop_break += 32;
            env->flags |= env_need_break;
            break;
        }
        u32 load = task_hier_load(t);
        // Loads below 16 are skipped while no balance has failed, if the feature is on. A task may
        // overshoot the imbalance up to twofold: with 512 left, a load of 1024 goes and 1026 does
        // not.
        bool candidate = !((sched_feature(sched_feat_skip_light) && load < 16 && !env->sd->failed_balances) ||
                           s64(load / 2) > env->imbalance);
        if (candidate && task_can_migrate(t, env)) {
            task_pull(env->src_rq, t, env->dst_rq, env->dst_cpu);
            env->imbalance -= s32(load);
            pulled++;
            // A newly idle CPU stops after one task, since it only needs something to run and the
            // locks are released sooner.
            if (env->idle == balance_cpu_newly_idle || env->imbalance < 1) break;
            continue;
        }
        // Rejected tasks go to the tail so that the next round sees another one. The list does not
        // shrink this way, so the loop counter is what ends the scan.
        list_move_tail(&t->fair.task_link, head);
    }
    env->sd->stats.moved[env->idle] += pulled;
    return pulled;
}

// Locks the other queue while `held` is locked, keeping address order.
void second_lock(run_queue* held, run_queue* other) {
    // Trying first cannot deadlock whatever the order. If it fails and other has the lower
    // address, held is released and retaken, so whatever the caller read under it earlier may have
    // changed.
    if (spinlock_raw_try_acquire(&other->lock)) return;
    if (other < held) {
        spinlock_raw_release(&held->lock);
        spinlock_raw_acquire(&other->lock);
        spinlock_raw_acquire(&held->lock);
    } else {
        spinlock_raw_acquire(&other->lock);
    }
}

}  // namespace

// Tries to bring load to cpu within one domain and returns the number of tasks moved. It takes the
// queue locks itself, so the caller must not hold rq's lock. A failed pull may instead ask the
// busy CPU's stopper to push a task later; that still returns 0.
int fair_balance_domain(int cpu, run_queue* rq, cpu_domain_record* sd, int idle, int* balance) {
    cpu_mask mask = {cpu_online_word};
    sd->stats.passes[idle]++;
    u32 moved = 0;
    bool all_pinned = false;
    balance_env env{sd, -1, nullptr, cpu, rq, idle, 0, 0, 0, 32, 0};
    for (;;) {
        u32 imbalance;
        cpu_group_record* group = busiest_group_find(sd, cpu, &imbalance, idle, &mask, balance);
        if (!*balance) goto balanced;
        if (!group) {
            sd->stats.no_busiest_group[idle]++;
            goto balanced;
        }
        run_queue* busiest = busiest_queue_find(group, imbalance, &mask);
        if (!busiest) {
            sd->stats.no_busiest_queue[idle]++;
            goto balanced;
        }
        if (busiest == rq) asm volatile("ud2");
        sd->stats.imbalance_sum[idle] += imbalance;
        env.src_cpu = int(busiest->cpu);
        env.src_rq = busiest;
        // Assumed pinned until task_can_migrate meets a task that may run on cpu.
        env.flags = env_all_pinned;
        all_pinned = true;
        if (busiest->runnable_count > 1) {
            env.imbalance = s32(imbalance);
            env.loop_max = busiest->runnable_count < fair_migrate_batch ? busiest->runnable_count : fair_migrate_batch;
            do {
                env.flags &= ~env_need_break;
                u32 f = irq_save();
                run_queue_double_lock(rq, busiest);
                // Refreshed on the first round only; rounds after a lock break go on with the same
                // hierarchical loads.
                if (env.loop == 0) hier_loads_refresh(busiest);
                moved += tasks_move(&env);
                run_queue_double_unlock(rq, busiest);
                irq_restore(f);
            } while (env.flags & env_need_break);
            // When balancing on behalf of another CPU, that CPU has to be told that its queue now
            // holds work.
            if (moved && cpu != this_cpu_id()) cpu_resched_try(cpu);
            all_pinned = env.flags & env_all_pinned;
            if (all_pinned) {
                // Nothing on that queue may run here, so the search starts again without it. The
                // mask is a local copy and shrinks at each retry, which bounds the loop.
                cpu_mask_clear(env.src_cpu, &mask);
                if (!cpu_mask_empty(&mask)) continue;
                goto balanced;
            }
        }
        if (moved) {
            sd->failed_balances = 0;
            sd->interval_now_ms = sd->interval_min_ms;
            return int(moved);
        }
        sd->stats.failures[idle]++;
        // Newly idle passes are not counted: they can come in quick succession and would soon
        // force warm tasks to move or trigger a push.
        if (idle != balance_cpu_newly_idle) sd->failed_balances++;
        // With cache_hot_attempts at 1, the fourth failure in a row (4 > 3) is the one that asks
        // for a push.
        bool active = sd->failed_balances > sd->cache_hot_attempts + 2;
        if (idle == balance_cpu_newly_idle)
            active = ((sd->domain_flags & domain_asym_packing) && env.src_cpu > cpu) ||
                     (power_savings_multicore >= 2 && active);
        if (!active) {
            sd->interval_now_ms = sd->interval_min_ms;
            return 0;
        }
        u32 f = spinlock_acquire_irqsave(&busiest->lock);
        // If the task now running there may not run on cpu, pushing is not attempted and the
        // interval is lengthened instead.
        if (!cpu_mask_test(cpu, &busiest->active_task->allowed_cpus)) {
            spinlock_release_irqrestore(&busiest->lock, f);
            all_pinned = true;
            goto back_off;
        }
        // The mark allows one outstanding push per queue and is tested and set under the queue's
        // lock together with the target, so a second CPU cannot overwrite push_target_cpu.
        if (busiest->push_balance_due) {
            spinlock_release_irqrestore(&busiest->lock, f);
            sd->failed_balances = sd->cache_hot_attempts + 1;
            sd->interval_now_ms = sd->interval_min_ms;
            return 0;
        }
        busiest->push_balance_due = 1;
        busiest->push_target_cpu = u32(cpu);
        spinlock_release_irqrestore(&busiest->lock, f);
        // A stopper on its way down takes no work: nothing will clear the mark but us.
        if (!stopper_queue_on_cpu_nowait(env.src_cpu, active_balance_stop, busiest, &busiest->push_balance_work))
            __atomic_store_n(&busiest->push_balance_due, 0u, __ATOMIC_RELEASE);
        // One above cache_hot_attempts keeps warm tasks movable, while two more failures are
        // needed before another push is requested.
        sd->failed_balances = sd->cache_hot_attempts + 1;
        if (sd->interval_now_ms < sd->interval_max_ms) sd->interval_now_ms *= 2;
        return 0;
    }
balanced:
    sd->stats.balanced[idle]++;
    sd->failed_balances = 0;
back_off:
    // Each quiet or hopeless pass doubles the wait. Pinned tasks let it grow up to 512 even where
    // interval_max_ms is lower, since affinity rarely changes between passes. The test precedes
    // the doubling, so 300 can become 600.
    if ((all_pinned && sd->interval_now_ms < 512) || sd->interval_now_ms < sd->interval_max_ms) sd->interval_now_ms *= 2;
    return 0;
}

// Runs in the stopper of the busy CPU with the queue as its argument and pushes at most one task
// to push_target_cpu.
int active_balance_stop(void* arg) {
    auto* busiest = static_cast<run_queue*>(arg);
    int target_cpu = int(busiest->push_target_cpu);
    run_queue* target = cpu_run_queue(target_cpu);
    irq_disable();
    spinlock_raw_acquire(&busiest->lock);
    // Time has passed since the request was queued, so the CPU, the mark, the task count and the
    // target are tested again under the lock.
    if (int(busiest->cpu) == this_cpu_id() && busiest->push_balance_due && busiest->runnable_count >= 2 &&
        cpu_is_online(target_cpu)) {
        if (target == busiest) asm volatile("ud2");
        second_lock(busiest, target);
        cpu_domain_record* sd = nullptr;
        // Finds the lowest balancing domain of the target that also spans this CPU; its failure
        // count and statistics serve the migration test. Without such a domain nothing is pushed.
        for (cpu_domain_record* d = cpu_base_domain(target_cpu); d; d = d->parent_domain)
            if ((d->domain_flags & domain_balance) && cpu_mask_test(int(busiest->cpu), &d->cpu_span)) {
                sd = d;
                break;
            }
        if (sd) {
            sd->stats.active_passes++;
            balance_env env{sd, int(busiest->cpu), busiest, target_cpu, target, balance_cpu_idle, 0, 0, 0, 32, 0};
            bool pushed = false;
            list_node* head = &busiest->fair_task_list;
            // The first task that may move is taken whatever its load. The walk has to stop after
            // the pull, because the pulled entry has left this list.
            for (list_node* n = head->next; n != head; n = n->next) {
                task_record* t = list_task(n);
                if (!task_can_migrate(t, &env)) continue;
                task_pull(busiest, t, target, target_cpu);
                sd->stats.moved[balance_cpu_idle]++;
                sd->stats.active_pushes++;
                pushed = true;
                break;
            }
            if (!pushed) sd->stats.active_failures++;
        }
        spinlock_raw_release(&target->lock);
    }
    // Cleared on each path, pushed or not, and under the lock; a mark left set would block all
    // later pushes from this queue.
    busiest->push_balance_due = 0;
    spinlock_raw_release(&busiest->lock);
    irq_enable();
    return 0;
}

// Balances each due domain of cpu from the lowest up and records when the next one is due. cpu
// need not be the executing one: sched_vector_handler calls this for other idle CPUs.
void fair_rebalance_domains(int cpu, int idle) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 now = now_tick();
    u32 next = now + 6000;
    bool changed = false;
    int balance = 1;
    preempt_disable();
    group_shares_refresh(cpu);   // the group entities' weights as the loads stand now
    for (cpu_domain_record* sd = cpu_base_domain(cpu); sd; sd = sd->parent_domain) {
        if (!(sd->domain_flags & domain_balance)) continue;
        u32 ms = sd->interval_now_ms;
        // A busy CPU balances less often: 8 ms with a multiplier of 32 is 256 ms, or 26 ticks,
        // before the ceiling of max_balance_interval applies inside ms_ticks.
        if (idle != balance_cpu_idle) ms *= sd->busy_multiplier;
        u32 interval = ms_ticks(ms);
        bool serial = sd->domain_flags & domain_serialize;
        bool locked = false;
        // If the lock is taken, the domain is passed over and balanced_at_tick stays as it was, so
        // the domain remains due and is tried again soon.
        if (serial) locked = spinlock_raw_try_acquire(&balance_serial_lock);
        if (!serial || locked) {
            if (tick_after_eq(now, sd->balanced_at_tick + interval)) {
                // Once tasks were pulled the CPU has work, so the wider domains are judged with
                // the busy load index and the longer interval.
                if (fair_balance_domain(cpu, rq, sd, idle, &balance)) idle = balance_cpu_busy;
                sd->balanced_at_tick = now;
            }
            if (locked) spinlock_raw_release(&balance_serial_lock);
        }
        if (tick_after(next, sd->balanced_at_tick + interval)) {
            next = sd->balanced_at_tick + interval;
            changed = true;
        }
        // Another CPU of the group is responsible here, so the wider domains are left to it too.
        if (!balance) break;
    }
    preempt_enable_no_resched();
    if (changed) rq->balance_due_tick = next;
}

// ---------------------------------------------------------------- CPUs with a stopped tick

u32 tickless_cpu_mask;
// Kept in step with the bits of tickless_cpu_mask by join and leave, so fair_balance_trigger can
// skip the kick logic cheaply when it is 0.
s32 tickless_cpu_count;
u32 tickless_next_balance;
u32 tickless_kicks_sent[max_cpus];

// The atomic flag makes repeated calls harmless: busy_cpu_count drops once per idle period, and
// fair_balance_trigger adds it back when the CPU is found busy.
void tickless_cpu_mark_idle() {
    run_queue* rq = this_run_queue();
    if (__atomic_fetch_or(&rq->tickless_flags, tickless_counted_idle, __ATOMIC_SEQ_CST) & tickless_counted_idle) return;
    preempt_disable();
    for (cpu_domain_record* sd = cpu_base_domain(int(rq->cpu)); sd; sd = sd->parent_domain)
        __atomic_fetch_sub(&sd->group_ring->power_record->busy_cpu_count, 1, __ATOMIC_SEQ_CST);
    preempt_enable_no_resched();
}

void tickless_balance_join(int stopped) {
    if (!stopped) return;
    run_queue* rq = this_run_queue();
    if (!rq->is_online || !cpu_is_online(int(rq->cpu))) return;
    if (__atomic_fetch_or(&rq->tickless_flags, tickless_stopped, __ATOMIC_SEQ_CST) & tickless_stopped) return;
    __atomic_fetch_or(&tickless_cpu_mask, 1u << rq->cpu, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&tickless_cpu_count, 1, __ATOMIC_SEQ_CST);
}

// Only the caller that really clears the flag updates the mask and count, so leaving twice cannot
// push the count below its true value.
void tickless_balance_leave(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    if (!(__atomic_fetch_and(&rq->tickless_flags, ~tickless_stopped, __ATOMIC_SEQ_CST) & tickless_stopped)) return;
    __atomic_fetch_and(&tickless_cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&tickless_cpu_count, 1, __ATOMIC_SEQ_CST);
}

namespace {

// The idle CPU that balances for the stopped ones; only online CPUs are asked.
int tickless_balancer(int cpu) {
    cpu_mask m = {__atomic_load_n(&tickless_cpu_mask, __ATOMIC_RELAXED) & cpu_online_word};
    int first = cpu_mask_first(&m);
    if ((power_savings_threads || power_savings_multicore) && cpu_mask_weight(&m) >= 2) {
        cpu_domain_record* sd = cpu_base_domain(cpu);
        while (sd && !(sd->domain_flags & domain_power_saving)) sd = sd->parent_domain;
        // With power saving on, picks a stopped CPU in the nearest group that is not wholly busy,
        // so that fully idle groups further out are not woken. If that group has no stopped CPU
        // the answer is -1, not a wider search.
        for (; sd && (sd->domain_flags & domain_power_saving); sd = sd->parent_domain) {
            cpu_group_record* g = sd->group_ring;
            do {
                if (__atomic_load_n(&g->power_record->busy_cpu_count, __ATOMIC_RELAXED) != s32(g->cpu_count)) {
                    cpu_mask both = {word(g->cpus) & word(m)};
                    int c = cpu_mask_first(&both);
                    return c < max_cpus ? c : -1;
                }
                g = g->next;
            } while (g != sd->group_ring);
        }
    }
    return first < max_cpus ? first : -1;
}

void tickless_kick(int cpu) {
    if (!cpu_base_domain(cpu)) return;
    // If the deadline is the current tick, this moves it to the next one, so other busy CPUs do
    // not kick again in the same tick.
    tickless_next_balance++;
    int target = tickless_balancer(cpu);
    if (target < 0 || !cpu_is_idle(target)) return;
    run_queue* trq = cpu_run_queue(target);
    // The flag stays set until the target's sched_vector_handler has finished, so a kick already
    // pending is not repeated.
    if (__atomic_fetch_or(&trq->tickless_flags, tickless_idle_balance_kick, __ATOMIC_SEQ_CST) & tickless_idle_balance_kick)
        return;
    __atomic_fetch_add(&tickless_kicks_sent[target], 1u, __ATOMIC_RELAXED);
    send_resched_ipi(target);
}

}  // namespace

void fair_balance_trigger(run_queue* rq, int cpu) {
    if (!__atomic_load_n(&fair_balance_on, __ATOMIC_RELAXED)) return;
    u32 now = now_tick();
    preempt_disable();
    cpu_domain_record* base = cpu_base_domain(cpu);
    if (tick_after_eq(now, rq->balance_due_tick) && base) deferred_raise(deferred_vec_sched);
    // A busy CPU first undoes its idle bookkeeping, then considers waking an idle CPU to balance
    // for the stopped ones.
    if (!rq->balance_as_idle) {
        if (__atomic_load_n(&rq->tickless_flags, __ATOMIC_RELAXED) & tickless_counted_idle) {
            __atomic_fetch_and(&rq->tickless_flags, ~tickless_counted_idle, __ATOMIC_SEQ_CST);
            for (cpu_domain_record* sd = base; sd; sd = sd->parent_domain)
                __atomic_fetch_add(&sd->group_ring->power_record->busy_cpu_count, 1, __ATOMIC_SEQ_CST);
        }
        if (__atomic_load_n(&rq->tickless_flags, __ATOMIC_RELAXED) & tickless_stopped) tickless_balance_leave(cpu);
        if (__atomic_load_n(&tickless_cpu_count, __ATOMIC_RELAXED) > 0 && tick_after_eq(now, tickless_next_balance)) {
            // Two runnable tasks are reason enough. Otherwise a package with two or more busy CPUs
            // qualifies, or an asymmetric domain that has idle CPUs and a stopped CPU numbered
            // below this one.
            bool kick = rq->runnable_count >= 2;
            for (cpu_domain_record* sd = base; sd && !kick; sd = sd->parent_domain) {
                if (!(sd->domain_flags & (domain_share_package | domain_asym_packing))) break;
                s32 busy = __atomic_load_n(&sd->group_ring->power_record->busy_cpu_count, __ATOMIC_RELAXED);
                if ((sd->domain_flags & domain_share_package) && busy >= 2) kick = true;
                cpu_mask t = {tickless_cpu_mask & word(sd->cpu_span)};
                if ((sd->domain_flags & domain_asym_packing) && busy != s32(sd->group_ring->cpu_count) &&
                    cpu_mask_first(&t) < cpu)
                    kick = true;
            }
            if (kick) tickless_kick(cpu);
        }
    }
    preempt_enable_no_resched();
}

namespace {

void sched_vector_handler(deferred_vector_entry*) {
    run_queue* rq = this_run_queue();
    int cpu = int(rq->cpu);
    int idle = rq->balance_as_idle ? balance_cpu_idle : balance_cpu_busy;
    fair_rebalance_domains(cpu, idle);
    // Only an idle CPU that was kicked goes on to serve the stopped CPUs, after its own domains.
    if (idle == balance_cpu_idle && (__atomic_load_n(&rq->tickless_flags, __ATOMIC_RELAXED) & tickless_idle_balance_kick)) {
        u32 mask = __atomic_load_n(&tickless_cpu_mask, __ATOMIC_RELAXED) & cpu_online_word;
        for (int c = 0; c < max_cpus; ++c) {
            if (!(mask & (1u << c)) || c == cpu || !cpu_is_idle(c)) continue;
            // Work has arrived for this CPU, so the remaining stopped CPUs are left for a later
            // kick.
            if (need_resched()) break;
            run_queue* other = cpu_run_queue(c);
            u32 f = spinlock_acquire_irqsave(&other->lock);
            // A CPU with a stopped tick does not advance its own clock and load history, so both
            // are brought up to date under its lock before they are compared.
            run_queue_clock_update(other);
            load_history_update(other);
            spinlock_release_irqrestore(&other->lock, f);
            fair_rebalance_domains(c, balance_cpu_idle);
            // Keeps the earliest deadline among the CPUs served; it then becomes the time of the
            // next kick.
            if (tick_after(rq->balance_due_tick, other->balance_due_tick)) rq->balance_due_tick = other->balance_due_tick;
        }
        tickless_next_balance = rq->balance_due_tick;
    }
    __atomic_fetch_and(&rq->tickless_flags, ~tickless_idle_balance_kick, __ATOMIC_SEQ_CST);
}

}  // namespace

void sched_balance_vector_install() { deferred_vector_set(deferred_vec_sched, sched_vector_handler); }

// Called with rq->lock held and interrupts off, and returns with the lock held again. It is
// released in between because fair_balance_domain takes both queue locks, so the caller must
// expect the queue to have changed.
void fair_idle_balance(int cpu, run_queue* rq) {
    rq->idle_since = rq->clock_ns;
    // When idle periods are on average shorter than the cost of a migration, the pull would not
    // pay for itself.
    if (!fair_newly_idle_balance_on || rq->idle_avg < migration_cost_ns) return;
    spinlock_raw_release(&rq->lock);
    u32 now = now_tick();
    u32 next = now + 100;
    int balance = 1;
    bool pulled = false;
    for (cpu_domain_record* sd = cpu_base_domain(cpu); sd; sd = sd->parent_domain) {
        if (!(sd->domain_flags & domain_balance)) continue;
        if (sd->domain_flags & domain_balance_newly_idle)
            pulled = fair_balance_domain(cpu, rq, sd, balance_cpu_newly_idle, &balance) > 0;
        u32 due = sd->balanced_at_tick + ms_ticks(sd->interval_now_ms);
        if (tick_after(next, due)) next = due;
        // One successful domain is enough; the idle stamp set on entry is withdrawn because the
        // CPU has work again.
        if (pulled) {
            rq->idle_since = 0;
            break;
        }
    }
    spinlock_raw_acquire(&rq->lock);
    if (pulled || tick_after(now, rq->balance_due_tick)) rq->balance_due_tick = next;
}

}  // namespace kern
