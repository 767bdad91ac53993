// Three busy kernel tasks at nice 0, 0 and 5 on one CPU share it by weight, preempted by the
// CPU's own timer tick; two control groups of a hierarchy with the share and cputime
// subsystems, of weights 2048 and 1024, share it 2:1 whatever their task counts and count
// what their tasks ran; two sessions, of one task and of three, share it evenly.
#include "base/hw.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/signals/signal_records.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"
#include "sched/classes/auto_group.h"
#include "sched/classes/task_group.h"
#include "sched/classes/weights.h"
#include "x86/task/thread_copy.h"
#include "base/lib/string.h"
#include "sched/classes/cpu_accounting.h"
#include "sched/classes/cpu_group.h"
#include "services/control_group.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

struct busy_state {
    volatile u32 stop;
    volatile u32 iterations[3];
    completion_record done;
};
busy_state busy;

template <int i>
void busy_loop(void*) {
    while (!busy.stop) {
        for (int k = 0; k < 50; ++k) asm volatile("");
        busy.iterations[i] = busy.iterations[i] + 1;
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&busy.done);
}

void nice_set_now(task_record* t, int nice) {
    u32 f;
    run_queue* rq = task_run_queue_lock(t, &f);
    bool queued = t->queued;
    if (queued) task_dequeue(rq, t, 0);
    t->static_priority = t->normal_priority = t->priority = 120 + nice;
    task_load_weight_set(t);
    if (queued) task_enqueue(rq, t, 0);
    task_run_queue_unlock(rq, t, f);
}

// Sleeps `ticks` while the busy tasks keep the tick going.
void sleep_ticks(long ticks) { sleep_timeout_uninterruptible(ticks); }

}  // namespace

KERN_IMAGE_TIMING_TEST(fair_share_by_weight_on_one_cpu) {
    completion_init(&busy.done);
    busy.stop = 0;
    task_record* t[3] = {
        // One CPU: balancing would otherwise give each task a CPU of its own.
        system_thread_run(busy_loop<0>, nullptr, "busy0", 0),
        system_thread_run(busy_loop<1>, nullptr, "busy1", 0),
        system_thread_run(busy_loop<2>, nullptr, "busy5", 0),
    };
    for (auto* x : t) image_expect(!is_err(x));
    if (is_err(t[0]) || is_err(t[1]) || is_err(t[2])) return;
    for (auto* x : t) task_record_get(x);   // read after they have ended
    nice_set_now(t[2], 5);
    u64 tick0 = tick_count_read();
    sleep_ticks(20);   // let all three get going
    // CPU time as the scheduler charged it: loop counts would also measure how the emulator's
    // host shares its own CPUs, which has nothing to do with this scheduler.
    u64 a[3], b[3];
    for (int i = 0; i < 3; ++i) a[i] = t[i]->fair.run_total_ns;
    sleep_ticks(600);
    for (int i = 0; i < 3; ++i) b[i] = t[i]->fair.run_total_ns;
    for (int i = 0; i < 3; ++i) image_expect(busy.iterations[i] > 0);
    busy.stop = 1;
    for (int i = 0; i < 3; ++i) completion_wait(&busy.done);
    image_expect(tick_count_read() - tick0 >= 620);   // the tick really ran

    u64 ran[3], total = 0, wsum = 0;
    for (int i = 0; i < 3; ++i) {
        ran[i] = b[i] - a[i];
        total += ran[i];
        wsum += t[i]->fair.weight;
    }
    image_expect(total > 0);
    for (int i = 0; i < 3; ++i) {
        // |ran / total - weight / wsum| <= 5% of weight / wsum, in integers.
        s64 lhs = s64(ran[i] * wsum) - s64(u64(t[i]->fair.weight) * total);
        if (lhs < 0) lhs = -lhs;
        image_expect(!total || u64(lhs) * 100 <= 5 * u64(t[i]->fair.weight) * total);
    }
    image_expect_eq(t[2]->fair.weight, nice_weight(5));
    for (auto* x : t) task_record_put(x);
}

namespace {

struct group_busy_state {
    volatile u32 stop;
    completion_record done;
};
group_busy_state group_busy;

void group_busy_loop(void*) {
    while (!group_busy.stop) {
        for (int k = 0; k < 50; ++k) asm volatile("");
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&group_busy.done);
}

}  // namespace

namespace {

// mkdir (make) or rmdir of a name in the hierarchy's top directory: the group (make), or null.
control_group* top_dir_op(mount_public* m, const char* name, bool make, int* err = nullptr) {
    direntry* root = m->root;
    mutex_acquire(&root->inode->mutex);
    direntry* e = lookup_single_name(name, root, int(strlen(name)));
    control_group* g = nullptr;
    int r = -2;
    if (!is_err_or_null(e)) {
        if (make && !(r = obj_mkdir(root->inode, e, 0755))) g = static_cast<control_group*>(e->inode->private_data);
        if (!make && e->inode) r = obj_rmdir(root->inode, e);
        direntry_put(e);
    }
    mutex_release(&root->inode->mutex);
    if (err) *err = r;
    return g;
}

int attach(control_group* g, task_record* t) {
    group_tree_lock();
    int err = group_attach_task(g, t);
    group_tree_unlock();
    return err;
}

}  // namespace

// Four busy tasks in a group of weight 2048 and four in one of 1024, all on CPU 1: 2:1 within
// 10 % over 4 s; the tasks of a group share its part evenly; each group's accounted run time
// is what its tasks ran, within 5 %.
KERN_IMAGE_TIMING_TEST(task_groups_share_a_cpu_by_their_shares) {
    if (!cpu_is_online(1)) return;
    constexpr int n = 8;
    char options[] = "share,cputime";
    mount_public* m = fstype_mount_into(&group_fs_type, 0, "groups", options);
    image_expect(!is_err(m));
    if (is_err(m)) return;
    control_group* cg[2] = {top_dir_op(m, "high", true), top_dir_op(m, "low", true)};
    image_expect(cg[0] && cg[1]);
    if (!cg[0] || !cg[1]) {
        mount_release(m);
        return;
    }
    task_group_record* g[2] = {task_group_of_group(cg[0]), task_group_of_group(cg[1])};
    image_expect_eq(task_group_shares_set(g[0], 2048), 0);
    completion_init(&group_busy.done);
    group_busy.stop = 0;
    task_record* t[n];
    int made = 0;
    for (int i = 0; i < n; i++) {
        t[i] = system_thread_prepare(group_busy_loop, nullptr, "grouped", 1);
        image_expect(!is_err(t[i]));
        if (is_err(t[i])) break;
        task_record_get(t[i]);
        made++;
        image_expect_eq(attach(cg[i / 4], t[i]), 0);
        image_expect(t[i]->owning_group == g[i / 4]);
    }
    for (int i = 0; i < made; i++) task_wake(t[i]);
    if (made == n) {
        sleep_ticks(20);
        u64 a[n], b[n], used[2][2];
        for (int k = 0; k < 2; k++) used[k][0] = cpu_accounting_usage(cpu_accounting_of_group(cg[k]));
        for (int i = 0; i < n; i++) a[i] = t[i]->fair.run_total_ns;
        sleep_ticks(400);
        for (int k = 0; k < 2; k++) used[k][1] = cpu_accounting_usage(cpu_accounting_of_group(cg[k]));
        for (int i = 0; i < n; i++) b[i] = t[i]->fair.run_total_ns;
        u64 sum[2] = {0, 0};
        for (int i = 0; i < n; i++) sum[i / 4] += b[i] - a[i];
        image_expect(sum[1] > 0);
        // sum0 / sum1 within 10 % of 2.
        image_expect(sum[0] * 10 >= sum[1] * 18 && sum[0] * 10 <= sum[1] * 22);
        for (int i = 0; i < n; i++) {
            u64 ran = b[i] - a[i];
            // Each task within a quarter of its group's even part.
            image_expect(ran * 4 * 4 >= sum[i / 4] * 3 && ran * 4 * 4 <= sum[i / 4] * 5);
        }
        for (int k = 0; k < 2; k++) {
            u64 counted = used[k][1] - used[k][0];
            image_expect(counted * 100 >= sum[k] * 95 && counted * 100 <= sum[k] * 105);
        }
    }
    // Back to the top before they end, so that both groups are empty for their removal.
    for (int i = 0; i < made; i++) image_expect_eq(attach(&cg[0]->hierarchy->top_group, t[i]), 0);
    for (int i = 0; i < made; i++) image_expect(t[i]->owning_group == nullptr);
    group_busy.stop = 1;
    for (int i = 0; i < made; i++) completion_wait(&group_busy.done);
    for (int i = 0; i < made; i++) task_record_put(t[i]);
    int err[2];
    top_dir_op(m, "high", false, &err[0]);
    top_dir_op(m, "low", false, &err[1]);
    image_expect_eq(err[0], 0);
    image_expect_eq(err[1], 0);
    mount_release(m);
}

namespace {

struct session_state {
    volatile u32 stop;
    completion_record started, done;
    task_group_record* group[2];
};
session_state sessions;

int session_member(void*) {
    while (!sessions.stop) {
        for (int k = 0; k < 50; ++k) asm volatile("");
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&sessions.done);
    return 0;
}

// A new session, then `extra` more busy processes in it, and busy itself.
template <int index, int extra>
void session_leader(void*) {
    auto_group_create_and_join(current_task());
    sessions.group[index] = current_task()->owning_group;
    for (int i = 0; i < extra; i++) kernel_thread_spawn(session_member, nullptr, sig_chld);
    completion_signal(&sessions.started);
    session_member(nullptr);
}

}  // namespace

// On CPU 1 a one-task session and a three-task session: 50:50 within 5 points over 4 s.
KERN_IMAGE_TIMING_TEST(sessions_share_a_cpu_evenly_whatever_their_task_counts) {
    if (!cpu_is_online(1) || !auto_group_enabled) return;
    completion_init(&sessions.started);
    completion_init(&sessions.done);
    sessions.stop = 0;
    sessions.group[0] = sessions.group[1] = nullptr;
    task_record* one = system_thread_prepare(session_leader<0, 0>, nullptr, "session1", 1);
    task_record* three = system_thread_prepare(session_leader<1, 2>, nullptr, "session3", 1);
    image_expect(!is_err(one) && !is_err(three));
    if (is_err(one) || is_err(three)) return;
    task_wake(one);
    completion_wait(&sessions.started);
    task_wake(three);
    completion_wait(&sessions.started);
    task_group_record* g0 = sessions.group[0];
    task_group_record* g1 = sessions.group[1];
    image_expect(g0 && g1 && g0 != g1 && g0->auto_group && g1->auto_group);
    if (!g0 || !g1 || !g0->auto_group || !g1->auto_group) return;
    image_expect_eq(g1->auto_group->id, g0->auto_group->id + 1);   // consecutive ids
    // Nice of a session: its group weighs nice 19's weight; 20 is refused.
    image_expect_eq(auto_group_set_nice(one, 20), -22);
    image_expect_eq(auto_group_set_nice(one, 19), 0);
    image_expect_eq(g0->share, nice_weight(19));
    image_expect_eq(auto_group_set_nice(one, 0), 0);
    image_expect_eq(g0->share, 1024u);
    sleep_ticks(20);
    // The group entities on CPU 1 carry each session's run time.
    fair_entity* e[2] = {g0->fair_entities[1], g1->fair_entities[1]};
    u64 a[2] = {e[0]->run_total_ns, e[1]->run_total_ns};
    sleep_ticks(400);
    u64 ran[2] = {e[0]->run_total_ns - a[0], e[1]->run_total_ns - a[1]};
    sessions.stop = 1;
    for (int i = 0; i < 4; i++) completion_wait(&sessions.done);
    u64 total = ran[0] + ran[1];
    image_expect(total > 0);
    // The one-task session's part within 45..55 %.
    image_expect(ran[0] * 100 >= total * 45 && ran[0] * 100 <= total * 55);
}

}  // namespace kern
