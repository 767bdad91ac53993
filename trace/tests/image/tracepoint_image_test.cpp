// A built-in trace point on the real machine: found in the image's table, its probe fires on
// every online CPU with the site's arguments, and it detaches while threads on every CPU keep
// firing: no call after the removal, and the old array is freed once the grace period passed.
#include "base/image_test.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "trace/tracepoint.h"

KERN_TRACEPOINT_DEFINE(image_test_site);

namespace kern {

namespace {

constexpr u32 magic = 0x7acefeed;
u32 hits[4];
u32 bad_args;
u32 firing_done;
u32 fires_each;
bool stop_firing;
u32 probe_data;

void count_probe(void* data, u32 word, u32 cpu) {
    if (data != &probe_data || word != magic || cpu != u32(this_cpu_id())) __atomic_fetch_add(&bad_args, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&hits[this_cpu_id() & 3], 1u, __ATOMIC_RELAXED);
}

u32 hits_total() {
    u32 n = 0;
    for (u32& h : hits) n += __atomic_load_n(&h, __ATOMIC_RELAXED);
    return n;
}

// Fires until told to stop (or a set number of times), resting a tick now and then so that
// grace periods can end.
void firer(void*) {
    for (u32 i = 0; !__atomic_load_n(&stop_firing, __ATOMIC_ACQUIRE); i++) {
        if (fires_each && i >= fires_each) break;
        tracepoint_fire(tracepoint_image_test_site, magic, u32(this_cpu_id()));
        if (i % 64 == 63) sleep_timeout_uninterruptible(1);
    }
    __atomic_fetch_add(&firing_done, 1u, __ATOMIC_RELEASE);
}

u32 firers_start() {
    firing_done = 0;
    u32 n = 0;
    for (int cpu = 0; cpu < 4; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        if (!is_err(system_thread_run(firer, nullptr, "tp_firer", cpu))) n++;
    }
    return n;
}

void firers_wait(u32 n) {
    for (int i = 0; i < 1000 && __atomic_load_n(&firing_done, __ATOMIC_ACQUIRE) < n; i++) sleep_timeout_uninterruptible(1);
}

}  // namespace

KERN_IMAGE_TEST(a_trace_point_fires_on_every_cpu_and_detaches_while_firing) {
    bool listed = false;
    tracepoint_iter it;
    tracepoint_iter_reset(&it);
    for (tracepoint_iter_start(&it); it.slot; tracepoint_iter_next(&it)) listed |= *it.slot == &tracepoint_image_test_site;
    image_expect(listed);

    // Off: the sites cost their test only.
    fires_each = 100;
    stop_firing = false;
    u32 n = firers_start();
    image_expect(n >= 1);
    firers_wait(n);
    image_expect_eq(hits_total(), 0u);

    void* probe = reinterpret_cast<void*>(count_probe);
    image_expect_eq(tracepoint_probe_add("image_test_site", probe, &probe_data), 0);
    image_expect_eq(tracepoint_image_test_site.enabled, 1);
    n = firers_start();
    firers_wait(n);
    image_expect_eq(__atomic_load_n(&firing_done, __ATOMIC_ACQUIRE), n);
    image_expect_eq(hits_total(), n * 100);
    for (int cpu = 0; cpu < 4; cpu++)
        if (cpu_is_online(cpu)) image_expect_eq(__atomic_load_n(&hits[cpu], __ATOMIC_RELAXED), 100u);
    image_expect_eq(bad_args, 0u);

    // Detach while every CPU keeps firing.
    fires_each = 0;
    n = firers_start();
    sleep_timeout_uninterruptible(2);
    image_expect_eq(tracepoint_probe_remove("image_test_site", probe, &probe_data), 0);
    image_expect_eq(tracepoint_image_test_site.enabled, 0);
    image_expect(tracepoint_image_test_site.probes == nullptr);
    // A site that read the array before the removal may still call once; after a grace period
    // none can.
    rcu_wait_grace_sched_flavour();
    u32 after = hits_total();
    sleep_timeout_uninterruptible(3);
    image_expect_eq(hits_total(), after);
    __atomic_store_n(&stop_firing, true, __ATOMIC_RELEASE);
    firers_wait(n);
    image_expect_eq(__atomic_load_n(&firing_done, __ATOMIC_ACQUIRE), n);
    rcu_wait_all_callbacks_sched();  // the replaced array's free has run
    image_expect_eq(bad_args, 0u);
    image_expect_eq(tracepoint_probe_remove("image_test_site", probe, &probe_data), -2);
}

}  // namespace kern
