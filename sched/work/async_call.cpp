// Asynchronous boot-time calls on the system work queue.
#include "sched/work/async_call.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/kernel/init_runner.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/clock.h"
#include "sched/core/run_queue.h"
#include "sched/waits/wait.h"
#include "sched/work/work_queue.h"

namespace kern {

// Runs boot-time functions on the system work queue and lets callers wait until earlier ones have
// finished. A request takes the next cookie, joins the global queued list and is handed to a
// worker, which moves it to its domain's running list, calls the function, frees the record and
// wakes the waiters. Waiters compare their cookie with the first pending one. One spinlock guards
// the lists and the handing out of cookies, while the outstanding count is atomic because it also
// changes outside that lock.
async_call_domain async_general_domain = ASYNC_CALL_DOMAIN_INIT(async_general_domain);

namespace {

// Allocated by call_queue and freed by run_entry. The one link serves both lists in turn: the
// global queued list, then the domain's running list. The domain has to outlive its calls.
struct async_call_record {
    list_node link;
    work_item work;
    async_cookie cookie;
    async_fn fn;
    void* data;
    async_call_domain* domain;
};

// Compared with "greater than", so a request that finds exactly 32768 outstanding is still queued.
// The test runs outside the lock, so concurrent callers can pass it together.
constexpr u32 async_max_outstanding = 0x8000;

spinlock async_calls_lock = SPINLOCK_INIT("async_calls_lock");
async_cookie async_cookie_counter = 1;
list_node async_queued_list = KERN_LIST_HEAD_INIT(async_queued_list);
u32 async_outstanding_count;
wait_head_record async_finished_queue = WAIT_HEAD_INIT(async_finished_queue);

bool logging() { return init_debug_flag && system_run_state == 0; }
s32 current_pid() {
    task_record* t = current_task();
    return task_number_ns(t, id_link_task, task_id_namespace(t));
}

// The cookie counter is 64 bits on a 32-bit CPU: read in one piece.
async_cookie next_cookie() { return __atomic_load_n(&async_cookie_counter, __ATOMIC_SEQ_CST); }

// Under the lock.
async_cookie lowest_pending(async_call_domain* domain) {
    // Cookies start at 1, so 0 holds every waiter back until the count drops to nothing.
    if (!domain)
        return __atomic_load_n(&async_outstanding_count, __ATOMIC_SEQ_CST) ? 0 : async_cookie_counter;
    if (!list_empty(&domain->running)) return list_first_entry(&domain->running, async_call_record, link)->cookie;
    // Cookies are taken and records linked under one hold of the lock, so this list is in cookie
    // order and the first match is the domain's lowest queued call.
    for (list_node* n = async_queued_list.next; n != &async_queued_list; n = n->next) {
        auto* e = list_entry(n, async_call_record, link);
        if (e->domain == domain) return e->cookie;
    }
    // Nothing is pending: the next unused cookie is above every one handed out, so any waiter
    // passes.
    return async_cookie_counter;
}

async_cookie cookie_take() {
    async_cookie c = async_cookie_counter;
    // Writers hold the lock, but next_cookie reads without it, so the store must be atomic too.
    __atomic_store_n(&async_cookie_counter, c + 1, __ATOMIC_SEQ_CST);
    return c;
}

void run_entry(work_item* w) {
    auto* e = container_of(w, async_call_record, work);
    u32 f = spinlock_acquire_irqsave(&async_calls_lock);
    list_del(&e->link);
    list_add_tail(&e->link, &e->domain->running);
    spinlock_release_irqrestore(&async_calls_lock, f);
    u64 start = 0;
    if (logging()) {
        log_printf(KERN_DEBUG "async call %llu (%p) starts in task %d\n", e->cookie, reinterpret_cast<void*>(e->fn), current_pid());
        start = clock_local_ns();
    }
    // Called without the lock, so the function may schedule further calls itself.
    e->fn(e->data, e->cookie);
    if (logging())
        log_printf(KERN_DEBUG "async call %llu (%p) done after %lld x 1024 ns\n", e->cookie,
                   reinterpret_cast<void*>(e->fn), s64(clock_local_ns() - start) >> 10);
    // The order matters: the record leaves the list and the count drops before the wake-up, since
    // a waiter that tested earlier would find the call still pending and sleep again with no
    // further wake-up due. The domain is not touched after the unlinking.
    f = spinlock_acquire_irqsave(&async_calls_lock);
    list_del(&e->link);
    spinlock_release_irqrestore(&async_calls_lock, f);
    object_free(e);
    __atomic_sub_fetch(&async_outstanding_count, 1, __ATOMIC_SEQ_CST);
    // The count of 1 limits exclusive entries only; the waiters here queue as non-exclusive, so
    // all of them wake and test their own cookie.
    wait_queue_wake(&async_finished_queue, task_interruptible | task_uninterruptible, 1, nullptr);
}

async_cookie call_queue(async_fn fn, void* data, async_call_domain* domain) {
    auto* e = static_cast<async_call_record*>(sized_alloc(sizeof(async_call_record), alloc_atomic | alloc_zero));
    // The fallback runs the function in the caller's own context, so it must be able to run there.
    // By the time the cookie is returned the call has finished.
    if (!e || __atomic_load_n(&async_outstanding_count, __ATOMIC_SEQ_CST) > async_max_outstanding ||
        !system_work_queue_ready()) {
        // Without memory, beyond the limit, or before the queue exists: run it here and now.
        if (e) object_free(e);
        u32 f = spinlock_acquire_irqsave(&async_calls_lock);
        async_cookie c = cookie_take();
        spinlock_release_irqrestore(&async_calls_lock, f);
        fn(data, c);
        return c;
    }
    work_item_init(&e->work, run_entry);
    e->fn = fn;
    e->data = data;
    e->domain = domain;
    u32 f = spinlock_acquire_irqsave(&async_calls_lock);
    async_cookie c = cookie_take();
    e->cookie = c;
    list_add_tail(&e->link, &async_queued_list);
    __atomic_add_fetch(&async_outstanding_count, 1, __ATOMIC_SEQ_CST);
    spinlock_release_irqrestore(&async_calls_lock, f);
    // The record must be complete by now: a worker may run and free it at once, which is why the
    // local copy of the cookie is returned.
    work_enqueue(system_work_queue, &e->work);
    return c;
}

bool reached(async_cookie cookie, async_call_domain* domain) {
    u32 f = spinlock_acquire_irqsave(&async_calls_lock);
    // The cookie itself is not waited for: with 5 as the first pending call, a wait for 5 passes
    // and a wait for 6 does not.
    bool r = lowest_pending(domain) >= cookie;
    spinlock_release_irqrestore(&async_calls_lock, f);
    return r;
}

}  // namespace

async_cookie async_call_schedule(async_fn fn, void* data) { return call_queue(fn, data, &async_general_domain); }
async_cookie async_call_schedule_in_domain(async_fn fn, void* data, async_call_domain* domain) {
    return call_queue(fn, data, domain);
}

void async_calls_wait_cookie_in(async_cookie cookie, async_call_domain* domain) {
    u64 start = 0;
    if (logging()) {
        log_printf(KERN_DEBUG "task %d waits for async calls\n", current_pid());
        start = clock_local_ns();
    }
    if (!reached(cookie, domain)) {
        wait_entry_record entry;
        wait_entry_init(&entry, current_task(), wake_entry_and_unlink);
        for (;;) {
            wait_entry_prepare(&async_finished_queue, &entry, task_uninterruptible);
            // Tested again after queueing: a call that finished since the first test woke nobody,
            // and sleeping now could last forever.
            if (reached(cookie, domain)) break;
            run_scheduler();
        }
        wait_entry_finish(&async_finished_queue, &entry);
    }
    if (logging())
        log_printf(KERN_DEBUG "task %d waited %lld x 1024 ns for async calls\n", current_pid(),
                   s64(clock_local_ns() - start) >> 10);
}

void async_calls_wait_cookie(async_cookie cookie) { async_calls_wait_cookie_in(cookie, &async_general_domain); }
// The next unused cookie covers every call made so far. A queued call must not wait like this on
// its own domain, as it would wait for itself.
void async_calls_wait_all_in(async_call_domain* domain) { async_calls_wait_cookie_in(next_cookie(), domain); }
void async_calls_wait_all() { async_calls_wait_cookie_in(next_cookie(), nullptr); }

}  // namespace kern
