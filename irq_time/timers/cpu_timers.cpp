// CPU-time timers of processes: the running totals the accounting feeds, the cached
// earliest expiries the tick tests first, the profiling and virtual interval timers and the
// CPU-time and real-time limits.
#include "irq_time/timers/cpu_timers.h"

#include "base/hw.h"
#include "base/log.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal.h"
#include "core/process/task_list.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "irq_time/timers/nanosleep.h"
#include "irq_time/timers/posix_timers.h"
#include "irq_time/timers/timer_events.h"
#include "core/signals/interval_timer.h"
#include "core/signals/signal_records.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread.h"
#include "irq_time/time/timekeeping.h"
#include "sched/rcu/rcu.h"

namespace kern {

void cpu_timers_collect(task_record* t, const cpu_time_sample* totals, list_node* firing, u64 process_next[3]);
void cpu_timers_fire_list(list_node* firing);
long cpu_clock_process_sleep_restart(restart_record* rb);

namespace {

constexpr u32 unlimited = resource_unlimited;

using cpu_timers_detail::reached;

void lower(u64* cache, u64 v) {
    if (v && (!*cache || v < *cache)) *cache = v;
}
// A thread's tick caches are 32-bit (the task record's layout is fixed): an expiry past them is
// kept as their largest value, and the exact 64-bit test behind the cache sorts it out.
void lower(u32* cache, u64 v) {
    u32 c = v > 0xffffffffu ? 0xffffffffu : u32(v);
    if (c && (!*cache || c < *cache)) *cache = c;
}
u32 thread_cache(u64 v) { return v > 0xffffffffu ? 0xffffffffu : u32(v); }

// An interval timer of the process against its sample: signals and re-arms or disarms it.
void cpu_itimer_check(task_record* t, cpu_interval_timer* it, u64* cache, u64 sample, int sig) {
    if (!it->expiry) return;
    if (sample >= it->expiry) {
        if (it->interval) {
            it->expiry += it->interval;
            it->error += it->interval_error;
            // The tick rounding lost time on every period: take one tick back once it adds up.
            if (it->error >= cpu_tick_nanoseconds) {
                it->expiry -= 1;
                it->error -= cpu_tick_nanoseconds;
            }
        } else {
            it->expiry = 0;
        }
        process_id_record* leader = t->signal_record ? t->signal_record->leader_id : nullptr;
        tracepoint_fire(tracepoint_interval_timer_expire, s32(sig == sig_prof ? itimer_prof : itimer_virtual),
                        leader ? leader->numbers[0].number : 0, u32(sample));
        signal_send_core(sig, signal_info_private, t, true);
    }
    if (it->expiry) lower(cache, it->expiry);
}

}  // namespace

void process_cpu_time_sum(task_record* task, cpu_time_sample* out) {
    process_signal_record* s = task->signal_record;
    out->user = s->user_time;
    out->system = s->system_time;
    out->run_ns = s->run_time_ns;
    rcu_reader_enter();
    task_record* t = task;
    do {
        out->user += t->user_time;
        out->system += t->system_time;
        out->run_ns += t->fair.run_total_ns;
        t = thread_group_next(t);
    } while (t != task);
    rcu_reader_exit();
}

void process_cputimer_snapshot(task_record* task, cpu_time_sample* out) {
    process_signal_record* s = task->signal_record;
    if (!__atomic_load_n(&s->cputime_running, __ATOMIC_ACQUIRE)) {
        cpu_time_sample sum;
        process_cpu_time_sum(task, &sum);
        spinlock_irqsave_guard g(&s->cputime_lock);
        // Totals never go backwards.
        if (sum.user > s->cputime_user) s->cputime_user = sum.user;
        if (sum.system > s->cputime_system) s->cputime_system = sum.system;
        if (sum.run_ns > s->cputime_run) s->cputime_run = sum.run_ns;
        __atomic_store_n(&s->cputime_running, 1u, __ATOMIC_RELEASE);
    }
    spinlock_irqsave_guard g(&s->cputime_lock);
    *out = {s->cputime_user, s->cputime_system, s->cputime_run};
}

// new_value: in, relative (with old_value) or absolute (without); out, the absolute expiry.
// old_value: in, the old absolute expiry; out, what was left of it (1 tick when it passed).
void process_cpu_timer_set(task_record* task, int clock, u32* new_value, u32* old_value) {
    if (clock != cpu_clock_prof && clock != cpu_clock_virt) __builtin_trap();
    process_signal_record* s = task->signal_record;
    cpu_time_sample now;
    process_cputimer_snapshot(task, &now);
    u32 sample = clock == cpu_clock_prof ? now.user + now.system : now.user;
    if (old_value) {
        if (*old_value) *old_value = *old_value > sample ? *old_value - sample : 1;
        if (!*new_value) return;
        *new_value += sample;
    }
    lower(clock == cpu_clock_prof ? &s->expiry_cache_prof : &s->expiry_cache_user, *new_value);
}

void cpu_limit_timer_update(task_record* task, u32 seconds) {
    u32 f;
    signal_handler_table* h = task_handler_table_lock(task, &f);
    if (!h) return;
    // As an interval-timer arm with no old value, but in 64 bits: seconds x 100 ticks.
    cpu_time_sample now;
    process_cputimer_snapshot(task, &now);
    lower(&task->signal_record->expiry_cache_prof, u64(seconds) * 100);
    task_handler_table_unlock(h, f);
}

void cpu_timers_tick_expire(task_record* t) {
    process_signal_record* s = t->signal_record;
    cpu_time_sample totals{};
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return;
    list_node firing;
    list_init(&firing);
    bool process_timers = __atomic_load_n(&s->cputime_running, __ATOMIC_ACQUIRE);
    u64 process_next[3] = {0, 0, 0};
    if (process_timers) process_cputimer_snapshot(t, &totals);
    cpu_timers_collect(t, process_timers ? &totals : nullptr, &firing, process_next);
    resource_limit_pair& rt = s->limits[resource_limit_rt_time];
    if (rt.current != unlimited) {
        u64 count = t->rt.watchdog_ticks;
        if (rt.maximum != unlimited && count > (u64(rt.maximum) + 9999) / 10000) {
            signal_send_core(sig_kill, signal_info_private, t, true);
        } else if (count > (u64(rt.current) + 9999) / 10000) {
            if (rt.current < rt.maximum) rt.current += 1000000;
            log_printf(KERN_INFO "%s[%d]: real-time task over its CPU-time limit\n", t->command_name, t->id_number);
            signal_send_core(sig_xcpu, signal_info_private, t, true);
        }
    }
    if (process_timers) {
        u64 p = u64(totals.user) + totals.system;
        u64 prof_cache = process_next[0], virt_cache = process_next[1];
        cpu_itimer_check(t, &s->cpu_timers[0], &prof_cache, p, sig_prof);
        cpu_itimer_check(t, &s->cpu_timers[1], &virt_cache, totals.user, sig_vtalrm);
        resource_limit_pair& cpu = s->limits[resource_limit_cpu];
        if (cpu.current != unlimited) {
            u64 seconds = p / 100;
            if (cpu.maximum != unlimited && seconds >= cpu.maximum) {
                signal_send_core(sig_kill, signal_info_private, t, true);
            } else if (seconds >= cpu.current) {
                signal_send_core(sig_xcpu, signal_info_private, t, true);
                if (cpu.current < cpu.maximum) cpu.current++;
            }
            lower(&prof_cache, u64(cpu.current) * 100);
        }
        s->expiry_cache_prof = prof_cache;
        s->expiry_cache_user = virt_cache;
        s->expiry_cache_run = process_next[2];
        if (!prof_cache && !virt_cache && !process_next[2]) {
            spinlock_acquire(&s->cputime_lock);
            __atomic_store_n(&s->cputime_running, 0u, __ATOMIC_RELEASE);
            spinlock_release(&s->cputime_lock);
        }
    }
    task_handler_table_unlock(h, f);
    cpu_timers_fire_list(&firing);
}

// ---------------------------------------------------------------- CPU-time clocks and timers
//
// Clock id (negative): kind = id & 3 (0 profiling, 1 virtual, 2 scheduler time), per thread
// when id & 4, task number NOT(id >> 3) with 0 for the caller.

namespace {

constexpr int cpu_kind(int id) { return id & 3; }
constexpr bool cpu_per_thread(int id) { return id & 4; }
constexpr s32 cpu_number(int id) { return ~(id >> 3); }
constexpr int max_fire_per_list = 19;

// The task an id names, in a read section: the caller's own thread or process for number 0;
// a thread of the caller's process, or a process leader.
task_record* cpu_clock_task(int id) {
    task_record* cur = current_task();
    s32 n = cpu_number(id);
    if (cpu_per_thread(id)) {
        if (!n) return cur;
        task_record* t = task_by_number(n);
        return t && t->signal_record == cur->signal_record ? t : nullptr;
    }
    if (!n) return cur->leader_task ? cur->leader_task : cur;
    task_record* t = task_by_number(n);
    return t && task_process_number_ns(t, nullptr) == n && t->leader_task == t ? t : nullptr;
}

}  // namespace

int cpu_clock_check(int id) {
    if (cpu_kind(id) == 3) return -einval;
    if (!cpu_number(id)) return 0;
    rcu_reader_enter();
    task_record* t = cpu_clock_task(id);
    rcu_reader_exit();
    return t ? 0 : -einval;
}

namespace {

u64 thread_sample(const task_record* t, int kind) {
    if (kind == cpu_clock_prof) return u64(t->user_time) + t->system_time;
    if (kind == cpu_clock_virt) return t->user_time;
    return t->fair.run_total_ns;
}

u64 process_sample(task_record* t, int kind) {
    cpu_time_sample s;
    process_cputimer_snapshot(t, &s);
    if (kind == cpu_clock_prof) return u64(s.user) + s.system;
    if (kind == cpu_clock_virt) return s.user;
    return s.run_ns;
}

u64 timer_sample(posix_timer_record* p) {
    int kind = cpu_kind(p->clock_id);
    return cpu_per_thread(p->clock_id) ? thread_sample(p->cpu_task, kind) : process_sample(p->cpu_task, kind);
}

u64 to_units(int kind, const time_spec& t) {
    if (kind == cpu_clock_sched) return u64(time_spec_to_ns(t));
    u64 ns = u64(time_spec_to_ns(t));
    return (ns + cpu_tick_nanoseconds - 1) / cpu_tick_nanoseconds;
}

time_spec from_units(int kind, u64 v) {
    return ns_to_time_spec(s64(kind == cpu_clock_sched ? v : v * cpu_tick_nanoseconds));
}

void cache_lower(task_record* t, bool per_thread, int kind, u64 v) {
    process_signal_record* s = t->signal_record;
    if (kind == cpu_clock_sched) {
        u64* c = per_thread ? &t->cpu_timer_expiry_sched : &s->expiry_cache_run;
        if (v && (!*c || v < *c)) *c = v;
        return;
    }
    if (per_thread) lower(kind == cpu_clock_prof ? &t->cpu_timer_expiry_prof : &t->cpu_timer_expiry_virt, v);
    else lower(kind == cpu_clock_prof ? &s->expiry_cache_prof : &s->expiry_cache_user, v);
}

// Handler-table lock held: into its sorted list, lowering the cache when it comes first.
void cpu_timer_queue(posix_timer_record* p) {
    task_record* t = p->cpu_task;
    int kind = cpu_kind(p->clock_id);
    bool per_thread = cpu_per_thread(p->clock_id);
    list_node* head = per_thread ? &t->cpu_timer_lists[kind] : &t->signal_record->cpu_timer_lists[kind];
    list_node* pos = head->next;
    while (pos != head && list_entry(pos, posix_timer_record, cpu_link)->cpu_expiry <= p->cpu_expiry) pos = pos->next;
    list_add_tail(&p->cpu_link, pos);
    if (head->next == &p->cpu_link) cache_lower(t, per_thread, kind, p->cpu_expiry);
}

// Moves the expiry past the sample by whole intervals, counting them as overruns.
//   delta = sample + interval - expiry; the step doubles while below delta - step, then
//   halves back, each fitting step moving the expiry on and adding 2^i.
void cpu_timer_bump(posix_timer_record* p, u64 sample) {
    if (!p->cpu_interval || sample < p->cpu_expiry) return;
    u64 delta = sample + p->cpu_interval - p->cpu_expiry;
    u64 step = p->cpu_interval;
    int i = 0;
    while (step < delta - step) {
        step <<= 1;
        i++;
    }
    for (; i >= 0; i--) {
        if (delta >= step) {
            p->cpu_expiry += step;
            p->overrun = posix_timer_overrun_add(p->overrun, u64(1) << i);
            delta -= step;
        }
        step >>= 1;
    }
}

// Expired timers of one list onto the firing list (at most 19); the new earliest expiry.
u64 collect(list_node* head, u64 sample, list_node* firing) {
    int n = 0;
    if (!head->next) return 0;   // a task record that never had timers set up (an idle task)
    while (!list_empty(head)) {
        auto* p = list_entry(head->next, posix_timer_record, cpu_link);
        if (p->cpu_expiry > sample || n == max_fire_per_list) return p->cpu_expiry;
        list_move_tail(&p->cpu_link, firing);
        p->firing = 1;
        n++;
    }
    return 0;
}

signal_handler_table* lock_live(task_record* t, u32* f) {
    task_record* owner = t;
    return owner->handler_table ? task_handler_table_lock(owner, f) : nullptr;
}

int cpu_clock_resolution(int id, time_spec* out) {
    if (int r = cpu_clock_check(id)) return r;
    *out = cpu_kind(id) == cpu_clock_sched ? time_spec{0, 1} : time_spec{0, s32(cpu_tick_nanoseconds)};
    return 0;
}

int cpu_clock_get(int id, time_spec* out) {
    if (int r = cpu_clock_check(id)) return r;
    rcu_reader_enter();
    task_record* t = cpu_clock_task(id);
    if (!t) {
        rcu_reader_exit();
        return -einval;
    }
    u64 v;
    if (cpu_per_thread(id)) {
        v = thread_sample(t, cpu_kind(id));
    } else {
        cpu_time_sample s;
        process_cpu_time_sum(t, &s);
        v = cpu_kind(id) == cpu_clock_prof ? u64(s.user) + s.system : cpu_kind(id) == cpu_clock_virt ? s.user : s.run_ns;
    }
    rcu_reader_exit();
    *out = from_units(cpu_kind(id), v);
    return 0;
}

// CPU time cannot be set: -1 for a clock that exists, -22 for an id naming none.
int cpu_clock_set(int id, const time_spec*) {
    if (int r = cpu_clock_check(id)) return r;
    return -eperm;
}

int cpu_timer_create(posix_timer_record* p) {
    if (cpu_kind(p->clock_id) == 3) return -einval;
    list_init(&p->cpu_link);
    rcu_reader_enter();
    task_record* t = cpu_clock_task(p->clock_id);
    if (t) task_record_get(t);
    rcu_reader_exit();
    if (!t) return -einval;
    p->cpu_task = t;
    return 0;
}

// A timer whose task went drops its use of it and keeps only what was left.
void cpu_timer_forget_task(posix_timer_record* p) {
    if (!p->cpu_detached || !p->cpu_task) return;
    task_record_put(p->cpu_task);
    p->cpu_task = nullptr;
}

int cpu_timer_arm(posix_timer_record* p, int flags, const timer_setting* value, timer_setting* old) {
    cpu_timer_forget_task(p);
    task_record* t = p->cpu_task;
    if (!t) return -esrch;
    int kind = cpu_kind(p->clock_id);
    u64 nval = to_units(kind, value->value);
    rwlock_read_acquire(&task_list_lock);
    u32 f;
    signal_handler_table* h = lock_live(t, &f);
    if (!h) {
        rwlock_read_release(&task_list_lock);
        task_record_put(t);
        p->cpu_task = nullptr;
        return -esrch;
    }
    u64 old_expiry = p->cpu_expiry, old_interval = p->cpu_interval;
    int ret = 0;
    if (p->firing) {
        p->firing = -1;   // the tick that collected it sends nothing now
        ret = 1;
    } else {
        list_del_init(&p->cpu_link);
    }
    u64 sample = timer_sample(p);
    if (old) {
        old->value = {0, 0};
        if (old_expiry) {
            cpu_timer_bump(p, sample);
            old->value = p->cpu_expiry > sample ? from_units(kind, p->cpu_expiry - sample) : time_spec{0, 1};
        }
    }
    if (ret) {
        task_handler_table_unlock(h, f);
        rwlock_read_release(&task_list_lock);
        if (old) old->interval = from_units(kind, old_interval);
        return 1;
    }
    if (nval && !(flags & 1)) nval += sample;
    p->cpu_expiry = nval;
    if (nval && sample < nval) cpu_timer_queue(p);
    task_handler_table_unlock(h, f);
    rwlock_read_release(&task_list_lock);
    p->cpu_interval = to_units(kind, value->interval);
    p->requeue_counter = (p->requeue_counter + 2) & ~1u;
    p->overrun = -1;
    p->last_overrun = 0;
    if (nval && sample >= nval) cpu_timer_fire(p);
    if (old) old->interval = from_units(kind, old_interval);
    return 0;
}

void cpu_timer_read(posix_timer_record* p, timer_setting* out) {
    int kind = cpu_kind(p->clock_id);
    out->interval = from_units(kind, p->cpu_interval);
    out->value = {0, 0};
    cpu_timer_forget_task(p);
    if (!p->cpu_task) {
        out->value = from_units(kind, p->cpu_expiry);   // the stored remaining amount
        return;
    }
    if (!p->cpu_expiry || !p->cpu_task) return;
    rwlock_read_acquire(&task_list_lock);
    u64 sample = p->cpu_task->handler_table ? timer_sample(p) : 0;
    rwlock_read_release(&task_list_lock);
    out->value = p->cpu_expiry > sample ? from_units(kind, p->cpu_expiry - sample) : time_spec{0, 1};
}

int cpu_timer_delete(posix_timer_record* p) {
    cpu_timer_forget_task(p);
    task_record* t = p->cpu_task;
    if (!t) return 0;
    rwlock_read_acquire(&task_list_lock);
    u32 f;
    signal_handler_table* h = lock_live(t, &f);
    if (p->firing) {
        if (h) task_handler_table_unlock(h, f);
        rwlock_read_release(&task_list_lock);
        return 1;
    }
    list_del_init(&p->cpu_link);
    if (h) task_handler_table_unlock(h, f);
    rwlock_read_release(&task_list_lock);
    task_record_put(t);
    p->cpu_task = nullptr;
    return 0;
}

// Sleeps until the clock reaches the request (absolute with flag bit 0); with a signal, what
// was left goes into `left` and the absolute expiry into *expiry: 0 done, -516 interrupted.
long cpu_sleep_core(int clock, int flags, const time_spec* req, timer_setting* left, u64* expiry) {
    posix_timer_record t{};
    spinlock_init(&t.lock, "cpu_sleep");
    t.clock_id = clock;
    t.cpu_sleeper = current_task();
    if (int r = cpu_timer_create(&t)) return r;
    timer_setting want = {{0, 0}, *req};
    u32 f = spinlock_acquire_irqsave(&t.lock);
    int r = cpu_timer_arm(&t, flags, &want, nullptr);
    spinlock_release_irqrestore(&t.lock, f);
    if (r) {
        cpu_timer_delete(&t);
        return r;
    }
    task_record* self = current_task();
    for (;;) {
        __atomic_store_n(&self->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
        f = spinlock_acquire_irqsave(&t.lock);
        bool fired = !t.cpu_expiry;
        spinlock_release_irqrestore(&t.lock, f);
        if (fired || thread_flag_test(self->stack, tif_signal_pending)) break;
        run_scheduler();
    }
    __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_SEQ_CST);
    long result = 0;
    f = spinlock_acquire_irqsave(&t.lock);
    if (t.cpu_expiry) {
        *expiry = t.cpu_expiry;
        timer_setting none{};
        while (cpu_timer_arm(&t, 0, &none, left) == 1) {
            spinlock_release_irqrestore(&t.lock, f);
            cpu_relax();
            f = spinlock_acquire_irqsave(&t.lock);
        }
        if (left->value.seconds || left->value.nanoseconds) result = -erestart_restartblock;
    }
    while (cpu_timer_delete(&t) == 1) {
        spinlock_release_irqrestore(&t.lock, f);
        cpu_relax();
        f = spinlock_acquire_irqsave(&t.lock);
    }
    spinlock_release_irqrestore(&t.lock, f);
    return result;
}

long cpu_sleep_restart(restart_record* rb);

// A restart sleeps to the stored absolute expiry but answers as the relative sleep it
// continues: the remaining time written, the restart record filled again.
long cpu_sleep_common(int clock, int flags, const time_spec* req, time_spec* user_rem, bool restartable,
                      bool restarting = false) {
    timer_setting left{};
    u64 expiry = 0;
    long r = cpu_sleep_core(clock, flags, req, &left, &expiry);
    if (r != -erestart_restartblock) return r;
    if ((flags & 1) && !restarting) return -erestartnohand;
    if (user_rem && copy_to_user_space(user_rem, &left.value, sizeof(left.value))) return -efault;
    restart_record* rb = &current_thread()->restart;
    rb->callback = restartable ? cpu_sleep_restart : cpu_clock_process_sleep_restart;
    rb->args[0] = u32(clock);
    rb->args[1] = u32(uptr(user_rem));
    rb->args[2] = u32(expiry);
    rb->args[3] = u32(expiry >> 32);
    return r;
}

long cpu_sleep(int clock, int flags, const time_spec* req, time_spec* user_rem) {
    // A thread cannot wait for its own CPU time to pass while it sleeps.
    if (cpu_per_thread(clock)) {
        s32 n = cpu_number(clock);
        if (!n || n == current_task()->id_number || n == task_number_ns(current_task(), id_link_task, nullptr))
            return -einval;
    }
    return cpu_sleep_common(clock, flags, req, user_rem, cpu_per_thread(clock));   // a process sleep cannot restart
}

long cpu_sleep_restart(restart_record* rb) {
    u64 expiry = u64(rb->args[2]) | (u64(rb->args[3]) << 32);
    int clock = int(rb->args[0]);
    time_spec abs = from_units(cpu_kind(clock), expiry);
    return cpu_sleep_common(clock, 1, &abs, reinterpret_cast<time_spec*>(uptr(rb->args[1])), true, true);
}

// Clock ids 2 and 3: the scheduler time of the caller's process and of the caller's thread,
// the CPU-time ids -6 and -2 under their own numbers. Their timers take the CPU-time id, so
// every later call on them goes to the CPU-time clock record.
constexpr int process_clock = -6, thread_clock = -2;

int cpu_clock_process_resolution(int, time_spec* out) { return cpu_clock_resolution(process_clock, out); }
int cpu_clock_process_get(int, time_spec* out) { return cpu_clock_get(process_clock, out); }
int cpu_clock_process_timer_create(posix_timer_record* p) {
    p->clock_id = process_clock;
    return cpu_timer_create(p);
}
long cpu_clock_process_sleep(int, int flags, const time_spec* req, time_spec* user_rem) {
    return cpu_sleep(process_clock, flags, req, user_rem);
}

int cpu_clock_thread_resolution(int, time_spec* out) { return cpu_clock_resolution(thread_clock, out); }
int cpu_clock_thread_get(int, time_spec* out) { return cpu_clock_get(thread_clock, out); }
int cpu_clock_thread_timer_create(posix_timer_record* p) {
    p->clock_id = thread_clock;
    return cpu_timer_create(p);
}

}  // namespace

// A sleep on the process's CPU time is not continued after a signal.
long cpu_clock_process_sleep_restart(restart_record*) { return -einval; }

const posix_clock_ops cpu_clock_ops = {
    .resolution = cpu_clock_resolution, .set = cpu_clock_set, .get = cpu_clock_get, .adjust = nullptr,
    .timer_create = cpu_timer_create, .sleep = cpu_sleep, .sleep_restart = cpu_sleep_restart, .timer_arm = cpu_timer_arm,
    .timer_delete = cpu_timer_delete, .timer_read = cpu_timer_read};

const posix_clock_ops cpu_clock_process_ops = {
    .resolution = cpu_clock_process_resolution, .set = nullptr, .get = cpu_clock_process_get, .adjust = nullptr,
    .timer_create = cpu_clock_process_timer_create, .sleep = cpu_clock_process_sleep,
    .sleep_restart = cpu_clock_process_sleep_restart, .timer_arm = nullptr, .timer_delete = nullptr,
    .timer_read = nullptr};

const posix_clock_ops cpu_clock_thread_ops = {
    .resolution = cpu_clock_thread_resolution, .set = nullptr, .get = cpu_clock_thread_get, .adjust = nullptr,
    .timer_create = cpu_clock_thread_timer_create, .sleep = nullptr, .sleep_restart = nullptr, .timer_arm = nullptr,
    .timer_delete = nullptr, .timer_read = nullptr};

void cpu_timer_fire(posix_timer_record* p) {
    if (!p->entry) {
        p->cpu_expiry = 0;
        if (p->cpu_sleeper) task_wake(p->cpu_sleeper);
    } else if (p->kind == notify_none) {
        p->cpu_expiry = 0;
    } else if (!p->cpu_interval) {
        posix_timer_signal_send(p, 0);
        p->cpu_expiry = 0;
    } else if (posix_timer_signal_send(p, ++p->requeue_counter)) {
        cpu_timer_rearm(p);   // ignored: at once
    }
}

void cpu_timer_rearm(posix_timer_record* p) {
    if (task_record* t = p->cpu_task) {
        rwlock_read_acquire(&task_list_lock);
        u32 f;
        if (signal_handler_table* h = lock_live(t, &f)) {
            cpu_timer_bump(p, timer_sample(p));
            cpu_timer_queue(p);
            task_handler_table_unlock(h, f);
        }
        rwlock_read_release(&task_list_lock);
    }
    p->last_overrun = p->overrun;
    p->overrun = -1;
    p->requeue_counter++;
}

// The timer lists of the tick check: thread lists against the thread's samples, process
// lists against the totals; what expired goes to `firing`.
void cpu_timers_collect(task_record* t, const cpu_time_sample* totals, list_node* firing, u64 process_next[3]) {
    u64 ts[3] = {u64(t->user_time) + t->system_time, t->user_time, t->fair.run_total_ns};
    u64 next[3];
    for (int k = 0; k < 3; k++) next[k] = collect(&t->cpu_timer_lists[k], ts[k], firing);
    t->cpu_timer_expiry_prof = thread_cache(next[0]);
    t->cpu_timer_expiry_virt = thread_cache(next[1]);
    t->cpu_timer_expiry_sched = next[2];
    if (totals) {
        u64 ps[3] = {u64(totals->user) + totals->system, totals->user, totals->run_ns};
        for (int k = 0; k < 3; k++)
            process_next[k] = collect(&t->signal_record->cpu_timer_lists[k], ps[k], firing);
    }
}

namespace {

// Handler-table lock held: every timer on the lists keeps expiry - sample as what is left.
void detach_lists(list_node* lists, const u64 samples[3]) {
    for (int k = 0; k < 3; k++) {
        list_node* head = &lists[k];
        if (!head->next) continue;
        while (!list_empty(head)) {
            auto* p = list_entry(head->next, posix_timer_record, cpu_link);
            list_del_init(&p->cpu_link);
            p->cpu_expiry = p->cpu_expiry > samples[k] ? p->cpu_expiry - samples[k] : 0;
            p->cpu_detached = 1;
        }
    }
}

}  // namespace

void cpu_timers_thread_exit(task_record* t) {
    u64 s[3] = {u64(t->user_time) + t->system_time, t->user_time, t->fair.run_total_ns};
    detach_lists(t->cpu_timer_lists, s);
}

void cpu_timers_process_exit(task_record* t) {
    cpu_time_sample sum;
    process_cpu_time_sum(t, &sum);
    u64 s[3] = {u64(sum.user) + sum.system, sum.user, sum.run_ns};
    detach_lists(t->signal_record->cpu_timer_lists, s);
}

void cpu_timers_fire_list(list_node* firing) {
    while (!list_empty(firing)) {
        auto* p = list_entry(firing->next, posix_timer_record, cpu_link);
        u32 f = spinlock_acquire_irqsave(&p->lock);
        list_del_init(&p->cpu_link);
        s32 was = p->firing;
        p->firing = 0;
        if (was != -1) cpu_timer_fire(p);
        spinlock_release_irqrestore(&p->lock, f);
    }
}

}  // namespace kern
