// Asynchronous boot-time calls: consecutive cookies, a wait for a cookie returns once every
// lower one finished (and not later), domains wait only for their own calls, wait-all.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "sched/work/async_call.h"
#include "sched/waits/completion.h"

namespace kern {
namespace {

completion_record gate_first, gate_second, gate_other;
u32 finished[3];

void gated_call(void* data, async_cookie) {
    auto which = reinterpret_cast<uptr>(data);
    completion_record* g = which == 0 ? &gate_first : which == 1 ? &gate_second : &gate_other;
    completion_wait(g);
    __atomic_store_n(&finished[which], 1u, __ATOMIC_SEQ_CST);
}

async_call_domain other_domain = ASYNC_CALL_DOMAIN_INIT(other_domain);
async_cookie waited_cookie;
u32 wait_returned;
completion_record waiter_done;
int waiter(void*) {
    async_calls_wait_cookie(waited_cookie);
    __atomic_store_n(&wait_returned, 1u, __ATOMIC_SEQ_CST);
    completion_signal(&waiter_done);
    return 0;
}

}  // namespace
}  // namespace kern

#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(async_calls_cookies_and_domains) {
    irq_enable();
    async_calls_wait_all();  // nothing outstanding: at once
    completion_init(&gate_first);
    completion_init(&gate_second);
    completion_init(&gate_other);
    for (auto& f : finished) f = 0;
    wait_returned = 0;
    completion_init(&waiter_done);
    async_cookie a = async_call_schedule(gated_call, reinterpret_cast<void*>(0));
    async_cookie b = async_call_schedule(gated_call, reinterpret_cast<void*>(1));
    async_call_schedule_in_domain(gated_call, reinterpret_cast<void*>(2), &other_domain);
    image_expect_eq(b, a + 1);
    // Waiting for b means waiting for a only.
    waited_cookie = b;
    task_record* w = system_thread_spawn(waiter, nullptr, -1, "%s", "async waiter");
    image_expect(!is_err(w));
    if (is_err(w)) return;
    system_thread_pin_cpu(w, 3);
    task_record_get(w);   // it ends on its own before the halt below
    task_wake(w);
    delay_us(50000);
    image_expect_eq(wait_returned, 0u);
    completion_signal(&gate_first);
    completion_wait(&waiter_done);  // asleep, so that this CPU's workers run the calls
    image_expect_eq(finished[1], 0u);  // b itself may still run
    system_thread_halt(w);
    task_record_put(w);
    // The general domain's wait-all does not wait for the other domain's call.
    completion_signal(&gate_second);
    async_calls_wait_all_in(&async_general_domain);
    image_expect_eq(finished[1], 1u);
    image_expect_eq(finished[2], 0u);
    completion_signal(&gate_other);
    async_calls_wait_all();
    image_expect_eq(finished[2], 1u);
}

}  // namespace
}  // namespace kern
