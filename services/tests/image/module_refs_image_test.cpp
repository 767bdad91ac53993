// Module references on every online CPU: a module record made in module memory and listed as
// the loader lists one. Threads on each CPU take and drop references, then each holds one: a
// non-blocking unload is refused and leaves the module live, a blocking one marks it going
// (no new reference can be taken) and returns only after the last holder's put.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "services/module_internal.h"

namespace kern {

namespace {

module_record* made;
u32 holding, holders_done, churn_refused, exits;
bool release_now;
int unload_result;
bool unload_done;

void module_exit_counted() { __atomic_fetch_add(&exits, 1u, __ATOMIC_RELAXED); }

void holder(void*) {
    for (int i = 0; i < 2000; i++) {
        if (!module_ref_try_get(made)) __atomic_fetch_add(&churn_refused, 1u, __ATOMIC_RELAXED);
        else module_ref_put(made);
    }
    if (module_ref_try_get(made)) {
        __atomic_fetch_add(&holding, 1u, __ATOMIC_RELEASE);
        while (!__atomic_load_n(&release_now, __ATOMIC_ACQUIRE)) sleep_timeout_uninterruptible(1);
        module_ref_put(made);
    }
    __atomic_fetch_add(&holders_done, 1u, __ATOMIC_RELEASE);
}

void unloader(void*) {
    unload_result = module_unload_named("refs_image_test", 0);
    __atomic_store_n(&unload_done, true, __ATOMIC_RELEASE);
}

template <typename F>
bool wait_for(F done, int ticks) {
    for (int i = 0; i < ticks && !done(); i++) sleep_timeout_uninterruptible(1);
    return done();
}

}  // namespace

KERN_IMAGE_TEST(module_references_on_every_cpu_hold_off_unload) {
    void* core = module_memory_alloc(4096);
    image_expect(core != nullptr);
    memset(core, 0, 4096);
    made = static_cast<module_record*>(core);
    strlcpy(made->name, "refs_image_test", module_name_length);
    made->core_part = core;
    made->core_size = 4096;
    made->exit = module_exit_counted;
    made->refs = static_cast<module_ref_counters*>(sized_alloc(sizeof(module_ref_counters) * max_cpus, alloc_kernel | alloc_zero));
    image_expect(made->refs != nullptr);
    list_init(&made->users);
    list_init(&made->uses);
    list_init(&made->assertion_tables);
    made->state = module_state_live;
    mutex_acquire(&module_mutex);
    module_list_publish(made);
    mutex_release(&module_mutex);

    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu) && !is_err(system_thread_run(holder, nullptr, "module_ref", cpu))) n++;
    image_expect(n >= 1);
    image_expect(wait_for([&] { return __atomic_load_n(&holding, __ATOMIC_ACQUIRE) == n; }, 1000));
    image_expect_eq(churn_refused, 0u);
    image_expect_eq(module_users_count(made), n);

    image_expect_eq(module_unload_named("refs_image_test", module_unload_nonblocking), -eagain);
    image_expect_eq(made->state, module_state_live);

    system_thread_run(unloader, nullptr, "module_unload", -1);
    image_expect(wait_for([] { return __atomic_load_n(&made->state, __ATOMIC_ACQUIRE) == module_state_going; }, 500));
    sleep_timeout_uninterruptible(5);
    image_expect(!__atomic_load_n(&unload_done, __ATOMIC_ACQUIRE));  // still waiting for the holders
    image_expect_eq(module_ref_try_get(made), 0);
    __atomic_store_n(&release_now, true, __ATOMIC_RELEASE);
    image_expect(wait_for([] { return __atomic_load_n(&unload_done, __ATOMIC_ACQUIRE); }, 1000));
    image_expect_eq(unload_result, 0);
    image_expect_eq(exits, 1u);
    image_expect(wait_for([&] { return __atomic_load_n(&holders_done, __ATOMIC_ACQUIRE) == n; }, 1000));
    mutex_acquire(&module_mutex);
    image_expect(module_find_by_name("refs_image_test") == nullptr);
    mutex_release(&module_mutex);
}

}  // namespace kern
