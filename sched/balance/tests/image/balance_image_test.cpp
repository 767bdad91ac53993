// Balancing across CPUs in the image: the domains QEMU's topology gives, and busy tasks started
// on one CPU spreading over all of them.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/bitmap.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "sched/balance/affinity.h"
#include "sched/balance/balance.h"
#include "sched/waits/completion.h"
#include "sched/balance/domains.h"
#include "sched/core/run_queue.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {

namespace {

// Checks load balancing from two sides. The first test walks each online CPU's domain chain from
// its base domain through the parents and compares spans, group counts and cache ids with the
// topology named at boot. The second holds eight busy threads on CPU 0, widens their masks and
// lets a timer record where they go. Its threads, timer callback and body share one static record:
// the body resets it before a thread is prepared, the callback fills in the results, and the stop
// word ends both the threads and the rearming.
u32 span_of(const cpu_domain_record* sd) { return sd ? cpu_mask_word(&sd->cpu_span) : 0; }

// The groups form a ring, so the first is counted before the comparison with the start; a ring of
// one gives 1. The cap of 64 ends the walk on a ring that never comes back to its start. The
// domain must have a group.
int group_count(const cpu_domain_record* sd) {
    int n = 0;
    const cpu_group_record* g = sd->group_ring;
    do {
        n++;
        g = g->next;
    } while (g != sd->group_ring && n < 64);
    return n;
}

}  // namespace

// Every chain is sound; a boot told its topology checks the levels it must have.
KERN_IMAGE_TEST(sched_domains_follow_topology) {
    int online = __builtin_popcount(cpu_online_word);
    for (int c = 0; c < max_cpus; ++c)
        if (cpu_is_online(c)) image_expect_eq(domain_chain_check(cpu_base_domain(c), c, true), 0);
    if (image_booted_with("test.topology=2x2")) {
        image_expect_eq(online, 4);
        for (int c = 0; c < 4; ++c) {
            cpu_domain_record* sd = cpu_base_domain(c);
            image_expect(sd != nullptr);
            if (!sd) continue;
            // CPUs 0 and 1 pair up as bits 0x3, CPUs 2 and 3 as 0xc; the parent then joins both
            // pairs as 0xf with one group for each pair.
            image_expect_eq(span_of(sd), c < 2 ? 0x3u : 0xcu);
            image_expect(sd->parent_domain != nullptr);
            if (!sd->parent_domain) continue;
            image_expect_eq(span_of(sd->parent_domain), 0xfu);
            image_expect_eq(group_count(sd->parent_domain), 2);
            image_expect(sd->parent_domain->parent_domain == nullptr);
        }
        // Each pair shares the number of its lower CPU as cache id, so CPU 3 reports 2.
        const int ids[4] = {0, 0, 2, 2};
        for (int c = 0; c < 4; ++c) image_expect_eq(cpu_cache_domain_id(c), ids[c]);
    } else if (image_booted_with("test.topology=4cores")) {
        for (int c = 0; c < 4; ++c) {
            cpu_domain_record* sd = cpu_base_domain(c);
            image_expect(sd != nullptr);
            if (!sd) continue;
            image_expect_eq(span_of(sd), 0xfu);
            image_expect_eq(group_count(sd), 4);
            image_expect(sd->parent_domain == nullptr);
        }
    } else if (image_booted_with("test.topology=2threads")) {
        for (int c = 0; c < 4; ++c) {
            cpu_domain_record* sd = cpu_base_domain(c);
            image_expect(sd != nullptr);
            if (!sd) continue;
            image_expect_eq(span_of(sd), c < 2 ? 0x3u : 0xcu);
            // Masking first lets the domain carry other flags as well.
            image_expect_eq(sd->domain_flags & domain_share_core_power, domain_share_core_power);
            image_expect(sd->parent_domain && span_of(sd->parent_domain) == 0xf);
        }
    } else if (image_booted_with("test.topology=1")) {
        image_expect_eq(online, 1);
        image_expect(cpu_base_domain(0) == nullptr);
        image_expect_eq(cpu_cache_domain_id(0), 0);
    }
}

namespace {

constexpr int busy_count = 8;

// The sampler is a timer, not a task: a waking checker would itself add load to some CPU.
struct spread_state {
    // Volatile, so the busy loops read it afresh on each pass.
    volatile u32 stop;
    completion_record done;
    task_record* tasks[busy_count];
    wheel_timer sampler;
    // start is an absolute tick and settled_at a distance from it. samples counts only the ticks
    // sampled after the first even one, and unsettled_after the uneven ones among those.
    u32 start, settled_at, samples, unsettled_after;
    bool settled;
};
spread_state spread;

void busy_loop(void*) {
    while (!spread.stop) {
        // The empty asm keeps the compiler from dropping the delay loop.
        for (int k = 0; k < 200; ++k) asm volatile("");
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&spread.done);
}

// Eight tasks on four CPUs must give exactly 2 each; a split of 3, 2, 2, 1 is uneven.
bool two_per_cpu() {
    int per[max_cpus] = {};
    for (auto* t : spread.tasks) per[task_cpu(t)]++;
    for (int c = 0; c < 4; ++c)
        if (per[c] != 2) return false;
    return true;
}

// Timer callback that rearms itself every 2 ticks. The first even sample only marks the settling:
// with start 1000 and an even split first seen at 1041, settled_at is 41 and counting begins with
// the next sample.
void sample(u32) {
    u32 now = u32(tick_count_read());
    bool even = two_per_cpu();
    if (!spread.settled && even) {
        spread.settled = true;
        spread.settled_at = now - spread.start;
    } else if (spread.settled) {
        spread.samples++;
        if (!even) spread.unsettled_after++;
    }
    if (!spread.stop) timer_modify_pinned(&spread.sampler, now + 2);
}

}  // namespace

// Eight busy tasks, all started on CPU 0, run two per CPU within 2 s of guest time and stay so.
KERN_IMAGE_TIMING_TEST(balance_spreads_busy_tasks) {
    if (cpu_online_word != 0xf) return;   // the four-CPU boots only
    u32 was_on = fair_balance_on;
    fair_balance_on = 1;
    completion_init(&spread.done);
    spread.stop = 0;
    spread.settled = false;
    spread.samples = spread.unsettled_after = 0;
    // The mask called zero holds bit 0, which is CPU 0 alone, not an empty set.
    cpu_mask zero = {1u}, all = {0xfu};
    for (auto*& x : spread.tasks) {
        x = system_thread_prepare(busy_loop, nullptr, "spread", -1);
        image_expect(!is_err(x));
        if (is_err(x)) {
            fair_balance_on = was_on;
            return;
        }
        // The extra reference keeps the record readable after the thread's function returns, until
        // the puts at the end.
        task_record_get(x);
        // Narrowed before the first wake, so the task starts on CPU 0.
        image_expect_eq(task_allowed_cpus_set(x, &zero), 0);
        task_wake(x);
    }
    sleep_timeout_uninterruptible(5);
    for (auto* x : spread.tasks) image_expect_eq(task_cpu(x), 0);
    wheel_timer_init(&spread.sampler);
    spread.sampler.callback = sample;
    // Read before the masks widen, so that settled_at covers the whole spreading.
    spread.start = u32(tick_count_read());
    for (auto* x : spread.tasks) image_expect_eq(task_allowed_cpus_set(x, &all), 0);
    timer_modify_pinned(&spread.sampler, spread.start + 1);
    sleep_timeout_uninterruptible(300);
    spread.stop = 1;
    // The sampler is stopped before its counts are read below.
    timer_cancel_sync(&spread.sampler);
    log_printf(KERN_INFO "balance: spread after %u ticks, %u of %u later samples uneven\n", spread.settled_at,
               spread.unsettled_after, spread.samples);
    image_expect(spread.settled);
    image_expect(spread.settled_at <= 200);
    // Settling at the limit of 200 leaves 100 of the 300 ticks, about 50 samples at one every 2
    // ticks, so 20 leaves room for late timers.
    image_expect(spread.samples >= 20);
    image_expect_eq(spread.unsettled_after, 0u);
    if (!spread.settled)
        for (int c = 0; c < 4; ++c)
            for (cpu_domain_record* sd = cpu_base_domain(c); sd; sd = sd->parent_domain) {
                const domain_balance_stats& st = sd->stats;
                log_printf(KERN_INFO "CPU%d %s: passes %u/%u/%u moved %u/%u/%u failed %u/%u/%u pushes %u\n", c,
                           sd->level_name, st.passes[0], st.passes[1], st.passes[2], st.moved[0], st.moved[1],
                           st.moved[2], st.failures[0], st.failures[1], st.failures[2], st.active_pushes);
            }
    // One wait for each thread's single signal.
    for (int i = 0; i < busy_count; ++i) completion_wait(&spread.done);
    for (auto* x : spread.tasks) task_record_put(x);
    fair_balance_on = was_on;
}

}  // namespace kern
