// Helper programs and their wait modes. The program side is played by the init callback, which
// runs in the thread that would become the program: it ends that thread with a chosen status,
// as the program's exit or killing signal would.
#include "base/image_test.h"
#include "base/sched_api.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_exit.h"
#include "core/process/task_record.h"
#include "core/kernel/user_helper.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread_copy.h"

namespace kern {
namespace {

s32 cleanups;
void count_cleanup(user_helper_request*) { __atomic_fetch_add(&cleanups, 1, __ATOMIC_RELAXED); }

int exit_with_status(user_helper_request* r, credentials*) { task_exit(u32(uptr(r->data))); }

const char* const no_args[] = {"helper", nullptr};

int run_with(u32 status, u32 mode, const char* path = "/sbin/helper") {
    user_helper_request* r = user_helper_prepare(path, no_args, no_args + 1, 0xd0);
    if (!r) return -12;
    user_helper_set_hooks(r, status ? exit_with_status : nullptr, count_cleanup, reinterpret_cast<void*>(uptr(status)));
    return user_helper_run(r, mode);
}

}  // namespace

KERN_IMAGE_TEST(helper_modes_report_exit_status_signal_and_exec_errors) {
    cleanups = 0;
    // Mode 2: the program's wait status (exit 1 is 256, a kill by signal 9 is 9).
    image_expect_eq(run_with(1u << 8, user_helper_mode_exit), 256);
    image_expect_eq(run_with(9, user_helper_mode_exit), 9);
    // Mode 1: the exec's own error when the program cannot be started.
    image_expect_eq(run_with(0, user_helper_mode_exec, "/no/such/program"), -2);
    // An empty path starts nothing and still runs the clean-up once.
    image_expect_eq(run_with(0, user_helper_mode_exec, ""), 0);
    image_expect_eq(cleanups, 4);
}

namespace {

completion_record helper_release;
struct killable_run {
    int result;
    task_record* waiter;
    completion_record started, done;
};

int hold_then_exit(user_helper_request*, credentials*) {
    completion_wait(&helper_release);
    task_exit(1u << 8);
}

// A child with its own handler table at the defaults, so that a kill is not ignored.
int killable_waiter(void* p) {
    auto* k = static_cast<killable_run*>(p);
    signal_handlers_reset(current_task(), true);
    k->waiter = current_task();
    completion_signal(&k->started);
    user_helper_request* r = user_helper_prepare("/sbin/helper", no_args, no_args + 1, 0xd0);
    user_helper_set_hooks(r, hold_then_exit, count_cleanup, nullptr);
    k->result = user_helper_run(r, user_helper_mode_exit | user_helper_mode_killable);
    completion_signal(&k->done);
    return 0;
}

int killable_parent(void* p) {
    if (kernel_thread_spawn(killable_waiter, p, sig_chld) < 0) {
        auto* k = static_cast<killable_run*>(p);
        k->result = 1;
        completion_signal(&k->started);
        completion_signal(&k->done);
    }
    return 0;
}

}  // namespace

// A kill reaches a killable waiter at once; the helper finishes later on its own and frees the
// request, running the clean-up exactly once.
KERN_IMAGE_TEST(a_killed_killable_waiter_returns_and_the_helper_frees_the_request) {
    cleanups = 0;
    completion_init(&helper_release);
    static killable_run k;
    k.result = 1;
    k.waiter = nullptr;
    completion_init(&k.done);
    completion_init(&k.started);
    task_record* t = system_thread_spawn(killable_parent, &k, -1, "helper_waiter");
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_wake(t);
    completion_wait(&k.started);
    image_expect(k.waiter != nullptr);
    if (!k.waiter) return;
    sleep_timeout_uninterruptible(5);
    signal_send(sig_kill, k.waiter, true);
    completion_wait(&k.done);
    image_expect(k.result < 0);
    image_expect_eq(cleanups, 0);
    completion_signal_all(&helper_release);
    for (int i = 0; i < 200 && __atomic_load_n(&cleanups, __ATOMIC_RELAXED) == 0; i++) sleep_timeout_uninterruptible(1);
    image_expect_eq(cleanups, 1);
}

}  // namespace kern

namespace kern {
namespace {

struct enabled_wait {
    long timeout;   // negative: the untimed wait
    long result;
    s32 done;
};

int wait_for_enabled(void* p) {
    auto* w = static_cast<enabled_wait*>(p);
    long r = w->timeout < 0 ? user_helpers_wait_enabled() : user_helpers_wait_enabled_timed(w->timeout);
    // Held on success: the state cannot change until it is given back.
    if (r > 0 || (w->timeout < 0 && r == 0)) user_helpers_read_release();
    w->result = r;
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
    return 0;
}

struct forbid_run {
    int result;
    s32 done;
};

int forbid_disabled(void* p) {
    auto* f = static_cast<forbid_run*>(p);
    f->result = user_helpers_forbid(user_helpers_disabled);
    __atomic_store_n(&f->done, 1, __ATOMIC_RELEASE);
    return 0;
}

// Polls a flag; the minute is a hang guard only.
bool done_within_a_minute(const s32* flag) {
    for (int i = 0; i < 6000 && !__atomic_load_n(flag, __ATOMIC_ACQUIRE); i++) sleep_timeout_uninterruptible(1);
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

}  // namespace

// Waiters for enabled helpers sleep while helpers are being frozen and wake at the next state
// change: enabled gives 0 (or the time left), disabled gives -11.
KERN_IMAGE_TEST(waits_for_enabled_helpers_sleep_through_a_freeze_and_wake_at_the_change) {
    struct row {
        long timeout;
        u32 next_state;
        bool positive;   // a result above 0 expected (else exactly `result`)
        long result;
    } rows[] = {
        {-1, user_helpers_enabled, false, 0},
        {-1, user_helpers_disabled, false, -eagain},
        {60000, user_helpers_enabled, true, 0},
    };
    for (const row& r : rows) {
        static enabled_wait w;
        w = {r.timeout, 1, 0};
        user_helpers_set_disabled(user_helpers_freezing);
        task_record* t = system_thread_spawn(wait_for_enabled, &w, -1, "helper_enabled_wait");
        image_expect(!is_err(t));
        if (is_err(t)) break;
        task_wake(t);
        sleep_timeout_uninterruptible(5);
        image_expect_eq(__atomic_load_n(&w.done, __ATOMIC_ACQUIRE), 0);
        user_helpers_set_disabled(r.next_state);
        image_expect(done_within_a_minute(&w.done));
        if (r.positive)
            image_expect(w.result > 0);
        else
            image_expect_eq(w.result, r.result);
    }
    user_helpers_set_disabled(user_helpers_freezing);
    image_expect_eq(user_helpers_wait_enabled_timed(3), 0);
    user_helpers_set_disabled(user_helpers_enabled);
}

// Forbidding waits for the running helpers and returns once the last one leaves.
KERN_IMAGE_TEST(forbidding_helpers_waits_for_the_running_one) {
    static forbid_run f;
    f = {1, 0};
    __atomic_fetch_add(&user_helpers_running, 1, __ATOMIC_ACQ_REL);   // a helper inside its run
    task_record* t = system_thread_spawn(forbid_disabled, &f, -1, "helper_forbid");
    image_expect(!is_err(t));
    if (!is_err(t)) {
        task_wake(t);
        sleep_timeout_uninterruptible(5);
        image_expect_eq(__atomic_load_n(&f.done, __ATOMIC_ACQUIRE), 0);
        image_expect_eq(user_helpers_state, user_helpers_disabled);
    }
    user_helpers_running_done();
    if (!is_err(t)) {
        image_expect(done_within_a_minute(&f.done));
        image_expect_eq(f.result, 0);
    }
    user_helpers_set_disabled(user_helpers_enabled);
}

}  // namespace kern
