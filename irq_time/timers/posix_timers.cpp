// POSIX clocks and interval timers: the clock table, timer records found by id without the
// owner's lock, the calls, the real-time clock operations on precise timers, and the overrun
// and re-arm protocol with signal delivery.
//
// Requeue counter: every arm adds 2 and clears bit 0; a periodic expiry that sends a signal
// adds 1 (odd: a re-arm is pending) and stamps the signal with it; taking the signal re-arms
// only when the stamp still equals the counter, then adds 1 again.
#include "irq_time/timers/posix_timers.h"
#include "irq_time/timers/cpu_timers.h"
#include "irq_time/timers/dynamic_clock.h"
#include "base/init_calls.h"

#include "base/lib/id_allocator.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/time_calls.h"
#include "core/log/warn.h"
#include "irq_time/time/clock_discipline.h"
#include "irq_time/timers/nanosleep.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

constexpr s64 ns_per_tick = 10'000'000;

posix_clock_ops clock_table[posix_clock_slots];
id_table timer_ids;
bool timer_ids_ready;
spinlock timer_ids_init_lock = SPINLOCK_INIT("posix_timer_ids_init");
slab_cache_record* timer_cache;

bool setting_ok(const time_spec& t) { return t.seconds >= 0 && u32(t.nanoseconds) <= 999'999'999u; }

int precise_clock_of(int clock) {
    return clock == clock_id_realtime ? clock_id_realtime : clock == clock_id_boottime ? clock_id_boottime : clock_id_monotonic;
}

// Expiries, the time left and missed periods are measured on the clock the expiry is kept in:
// a relative real-time timer keeps it on the monotonic clock, far below the wall time.
s64 timer_now(posix_timer_record* p) { return precise_timer_clock_now(&p->timer); }

bool tables_ready() {
    if (__atomic_load_n(&timer_ids_ready, __ATOMIC_ACQUIRE)) return true;
    if (!slab_ready()) return false;
    spinlock_irqsave_guard g(&timer_ids_init_lock);
    if (!timer_ids_ready) {
        id_table_init(&timer_ids);
        timer_cache = slab_cache_create("posix_timer_record", sizeof(posix_timer_record), 0, 0, nullptr);
        if (!timer_cache) return false;
        __atomic_store_n(&timer_ids_ready, true, __ATOMIC_RELEASE);
    }
    return true;
}

// The record with the timer lock held, only when the caller's process owns it.
posix_timer_record* timer_lock_by_id(s32 id, u32* flags) {
    if (id < 0 || !__atomic_load_n(&timer_ids_ready, __ATOMIC_ACQUIRE)) return nullptr;
    rcu_reader_enter();
    auto* p = static_cast<posix_timer_record*>(id_table_find(&timer_ids, id));
    if (p) {
        *flags = spinlock_acquire_irqsave(&p->lock);
        if (p->owner != current_task()->signal_record) {
            spinlock_release_irqrestore(&p->lock, *flags);
            p = nullptr;
        }
    }
    rcu_reader_exit();
    return p;
}

void timer_unlock(posix_timer_record* p, u32 flags) { spinlock_release_irqrestore(&p->lock, flags); }

void timer_free_after_grace(rcu_callback_head* head) {
    cache_object_free(timer_cache, container_of(head, posix_timer_record, free_link));
}

void timer_release(posix_timer_record* p, bool id_set) {
    if (id_set) id_allocator_release(&timer_ids, p->timer_id);
    if (p->target) id_record_put(p->target);
    if (p->entry) signal_timer_entry_free(p->entry);
    rcu_defer_call(&p->free_link, timer_free_after_grace);
}

// ---------------------------------------------------------------- real-time clock operations

int common_timer_expired(precise_timer* t) {
    posix_timer_record* p = container_of(t, posix_timer_record, timer);
    u32 f = spinlock_acquire_irqsave(&p->lock);
    int restart = precise_done;
    u32 stamp = 0;
    if (p->interval_ns) stamp = ++p->requeue_counter;
    if (posix_timer_signal_send(p, stamp) && p->interval_ns) {
        // Ignored: keep it running, at most once per tick, counting the periods as overruns.
        s64 now = timer_now(p);
        if (p->interval_ns < ns_per_tick) now += ns_per_tick;
        p->overrun = posix_timer_overrun_add(p->overrun, precise_timer_forward(t, now, p->interval_ns));
        p->requeue_counter++;
        restart = precise_restart;
    }
    timer_unlock(p, f);
    return restart;
}

int common_timer_create(posix_timer_record* p) {
    precise_timer_init(&p->timer, precise_clock_of(p->clock_id), precise_mode_abs);
    return 0;
}

void common_timer_read(posix_timer_record* p, timer_setting* out) {
    memset(out, 0, sizeof(*out));
    if (p->interval_ns) out->interval = ns_to_time_spec(p->interval_ns);
    else if (!precise_timer_queued(&p->timer) && p->kind != notify_none) return;
    s64 now = timer_now(p);
    if (p->interval_ns && ((p->requeue_counter & 1) || p->kind == notify_none))
        p->overrun = posix_timer_overrun_add(p->overrun, precise_timer_forward(&p->timer, now, p->interval_ns));
    s64 left = p->timer.expiry_ns - now;
    if (left > 0) out->value = ns_to_time_spec(left);
    else if (p->kind != notify_none) out->value = {0, 1};   // expired, its signal pending
}

int common_timer_arm(posix_timer_record* p, int flags, const timer_setting* value, timer_setting* old) {
    if (old) common_timer_read(p, old);
    p->interval_ns = 0;
    if (precise_timer_try_cancel(&p->timer) < 0) return 1;
    p->requeue_counter = (p->requeue_counter + 2) & ~1u;
    p->last_overrun = 0;
    s64 v = time_spec_to_ns(value->value);
    if (!v) return 0;
    u32 mode = (flags & 1) ? precise_mode_abs : precise_mode_rel;
    precise_timer_init(&p->timer, precise_clock_of(p->clock_id), mode);
    p->timer.routine = common_timer_expired;
    p->interval_ns = time_spec_to_ns(value->interval);
    if (p->kind == notify_none) {
        // Not started: the expiry is kept absolute so that reads can tell what is left.
        p->timer.expiry_ns = p->timer.soft_expiry_ns = mode == precise_mode_rel ? time_add_saturating(timer_now(p), v) : v;
        return 0;
    }
    precise_timer_start(&p->timer, v, mode);
    return 0;
}

int common_timer_delete(posix_timer_record* p) {
    p->interval_ns = 0;
    return precise_timer_try_cancel(&p->timer) < 0 ? 1 : 0;
}

long common_sleep(int clock, int flags, const time_spec* req, time_spec* user_rem) {
    return precise_nanosleep_core(req, user_rem, (flags & 1) ? precise_mode_abs : precise_mode_rel,
                                  precise_clock_of(clock));
}

int wall_get(int, time_spec* out) {
    wall_time_read(out);
    return 0;
}
int mono_get(int, time_spec* out) {
    mono_time_read(out);
    return 0;
}
int mono_raw_get(int, time_spec* out) {
    mono_raw_time_read(out);
    return 0;
}
// The boot-time clock's reading (monotonic plus time suspended), not the wall time of boot.
int boot_get(int, time_spec* out) {
    boot_time_read(out);
    return 0;
}
int wall_coarse_get(int, time_spec* out) {
    *out = wall_time_coarse();
    return 0;
}
int mono_coarse_get(int, time_spec* out) {
    *out = mono_time_coarse();
    return 0;
}
int precise_resolution(int clock, time_spec* out) {
    s64 ns = 0;
    precise_clock_resolution_get(precise_clock_of(clock), &ns);
    *out = ns_to_time_spec(ns);
    return 0;
}
int coarse_resolution(int, time_spec* out) {
    *out = {0, s32(ns_per_tick)};
    return 0;
}
int wall_set(int, const time_spec* t) { return set_time_of_day_core(t, nullptr); }
int wall_adjust(int, time_adjust_record* rec) { return clock_discipline_adjust(rec); }

constexpr posix_clock_ops timer_clock(int (*get)(int, time_spec*)) {
    return {.resolution = precise_resolution, .set = nullptr, .get = get, .adjust = nullptr,
            .timer_create = common_timer_create, .sleep = common_sleep, .sleep_restart = nanosleep_restart,
            .timer_arm = common_timer_arm, .timer_delete = common_timer_delete, .timer_read = common_timer_read};
}

}  // namespace

// ---------------------------------------------------------------- the clock table

void posix_clock_register(int clock, const posix_clock_ops* ops) {
    if (clock < 0 || clock >= posix_clock_slots || !ops->get || !ops->resolution) {
        log_printf(KERN_WARNING "posix clock %d: not registered (bad id or missing operations)\n", clock);
        return;
    }
    clock_table[clock] = *ops;
}

const posix_clock_ops* posix_clock_of_id(int clock) {
    // Negative ids: dynamic clock devices when (id & 7) = 3, else CPU time.
    if (clock < 0) return (clock & 7) == 3 ? &dynamic_clock_posix_ops : &cpu_clock_ops;
    if (clock >= posix_clock_slots || !clock_table[clock].resolution) return nullptr;
    return &clock_table[clock];
}

int posix_clock_start() {
    posix_clock_ops wall = timer_clock(wall_get);
    wall.set = wall_set;
    wall.adjust = wall_adjust;
    posix_clock_register(clock_id_realtime, &wall);
    posix_clock_ops mono = timer_clock(mono_get);
    posix_clock_register(clock_id_monotonic, &mono);
    posix_clock_ops raw = {.resolution = precise_resolution, .get = mono_raw_get};
    posix_clock_register(4, &raw);
    posix_clock_ops wall_coarse = {.resolution = coarse_resolution, .get = wall_coarse_get};
    posix_clock_register(5, &wall_coarse);
    posix_clock_ops mono_coarse = {.resolution = coarse_resolution, .get = mono_coarse_get};
    posix_clock_register(6, &mono_coarse);
    posix_clock_ops boot = timer_clock(boot_get);
    posix_clock_register(clock_id_boottime, &boot);
    posix_clock_register(clock_id_process_cpu, &cpu_clock_process_ops);
    posix_clock_register(clock_id_thread_cpu, &cpu_clock_thread_ops);
    posix_timer_tables_init();
    return 0;
}

void posix_timer_tables_init() {
    // Built anew: what an earlier start left (a host test's previous memory) is not reused.
    __atomic_store_n(&timer_ids_ready, false, __ATOMIC_RELEASE);
    tables_ready();
}
KERN_INIT_CALL(posix_clock_start);

// ---------------------------------------------------------------- signals

s32 posix_timer_overrun_add(s32 overrun, u64 periods) {
    // Past what the signed 32-bit count holds, the user sees its largest value; below it, the
    // true sum (the count starts at -1, so a full count of periods may still fit).
    constexpr s64 most = 0x7fffffff;
    if (periods > u64(most) * 2) return s32(most);
    s64 sum = s64(overrun) + s64(periods);
    return s32(sum > most ? most : sum);
}

int posix_timer_signal_send(posix_timer_record* p, u32 stamp) {
    p->entry->info.timer_private = stamp;
    rcu_reader_enter();
    task_record* t = id_record_first_task(p->target, id_link_task);
    int r = t ? signal_timer_entry_queue(p->entry, t, !(p->kind & notify_thread_id)) : 0;
    rcu_reader_exit();
    return r == 1 ? 1 : 0;
}

void posix_timer_rearm_on_signal(signal_info_record* info) {
    u32 f;
    posix_timer_record* p = timer_lock_by_id(info->timer_id, &f);
    if (!p) return;
    if (info->timer_private == p->requeue_counter) {
        if (p->clock_id < 0) {
            cpu_timer_rearm(p);
        } else if (p->interval_ns) {
            p->overrun = posix_timer_overrun_add(p->overrun, precise_timer_forward(&p->timer, timer_now(p), p->interval_ns));
            p->requeue_counter++;
            p->last_overrun = p->overrun;
            p->overrun = -1;
            precise_timer_start(&p->timer, p->timer.expiry_ns, precise_mode_abs);
        }
        info->overrun = posix_timer_overrun_add(info->overrun, u64(p->last_overrun > 0 ? p->last_overrun : 0));
    }
    timer_unlock(p, f);
}

// ---------------------------------------------------------------- the timer calls

int posix_timer_create_call(int clock, const signal_event* user_event, s32* user_id) {
    const posix_clock_ops* ops = posix_clock_of_id(clock);
    if (!ops) return -einval;
    if (!ops->timer_create) return -eopnotsupp;
    if (!tables_ready()) return -eagain;
    auto* p = static_cast<posix_timer_record*>(slab_cache_alloc_plain(timer_cache, alloc_kernel | alloc_zero));
    if (!p) return -eagain;
    p->entry = signal_timer_entry_alloc();
    if (!p->entry) {
        cache_object_free(timer_cache, p);
        return -eagain;
    }
    memset(&p->entry->info, 0, sizeof(p->entry->info));
    spinlock_init(&p->lock, "posix_timer.lock");
    list_init(&p->link);
    int id = -1, r;
    do {
        if (id_allocator_preload(&timer_ids, alloc_kernel) < 0) break;
        r = id_allocator_get(&timer_ids, p, &id);
    } while (r == -eagain);
    if (id < 0) {
        timer_release(p, false);
        return -eagain;
    }
    p->clock_id = clock;
    p->timer_id = id;
    p->overrun = -1;
    task_record* cur = current_task();
    signal_event ev;
    if (user_event) {
        if (copy_from_user_space(&ev, user_event, sizeof(ev))) {
            timer_release(p, true);
            return -efault;
        }
    } else {
        ev = {u32(id), sig_alrm, notify_signal, 0, {}};
    }
    rcu_reader_enter();
    task_record* target = cur->leader_task ? cur->leader_task : cur;
    bool ok = true;
    if (ev.kind & notify_thread_id) {
        task_record* t = task_by_number(ev.thread_id);
        ok = t && t->signal_record == cur->signal_record && !(ev.kind & ~notify_thread_id);
        target = t;
    }
    if (ok && (ev.kind & ~notify_thread_id) != notify_none && !signal_number_ok(ev.signal)) ok = false;
    if (ok) p->target = id_record_get(task_id_record(target, id_link_task));
    rcu_reader_exit();
    if (!ok) {
        timer_release(p, true);
        return -einval;
    }
    p->kind = ev.kind;
    p->entry->info.signal_number = ev.signal;
    p->entry->info.value = ev.value;
    p->entry->info.timer_id = id;
    p->entry->info.code = code_posix_timer;
    if (copy_to_user_space(user_id, &id, sizeof(id))) {
        timer_release(p, true);
        return -efault;
    }
    if (int e = ops->timer_create(p)) {
        timer_release(p, true);
        return e;
    }
    u32 f;
    signal_handler_table* h = task_handler_table_lock(cur, &f);
    list_add_tail(&p->link, &cur->signal_record->posix_timers);
    __atomic_store_n(&p->owner, cur->signal_record, __ATOMIC_RELEASE);
    task_handler_table_unlock(h, f);
    return 0;
}

int posix_timer_settime_call(s32 id, int flags, const timer_setting* user_new, timer_setting* user_old) {
    if (!user_new) return -einval;
    timer_setting v, old{};
    if (copy_from_user_space(&v, user_new, sizeof(v))) return -efault;
    if (!setting_ok(v.interval) || !setting_ok(v.value)) return -einval;
    timer_setting* want_old = user_old ? &old : nullptr;
    for (;;) {
        u32 f;
        posix_timer_record* p = timer_lock_by_id(id, &f);
        if (!p) return -einval;
        const posix_clock_ops* ops = posix_clock_of_id(p->clock_id);
        if (!ops || !ops->timer_arm) {
            timer_unlock(p, f);
            KERN_WARN_ONCE_IF(true);
            return -einval;
        }
        int r = ops->timer_arm(p, flags, &v, want_old);
        timer_unlock(p, f);
        if (r == 1) {
            want_old = nullptr;   // already filled
            continue;
        }
        if (r) return r;
        break;
    }
    if (user_old && copy_to_user_space(user_old, &old, sizeof(old))) return -efault;
    return 0;
}

int posix_timer_gettime_call(s32 id, timer_setting* user_out) {
    u32 f;
    posix_timer_record* p = timer_lock_by_id(id, &f);
    if (!p) return -einval;
    const posix_clock_ops* ops = posix_clock_of_id(p->clock_id);
    timer_setting v{};
    if (!ops || !ops->timer_read) {
        timer_unlock(p, f);
        KERN_WARN_ONCE_IF(true);
        return -einval;
    }
    ops->timer_read(p, &v);
    timer_unlock(p, f);
    return copy_to_user_space(user_out, &v, sizeof(v)) ? -efault : 0;
}

int posix_timer_overrun_call(s32 id) {
    u32 f;
    posix_timer_record* p = timer_lock_by_id(id, &f);
    if (!p) return -einval;
    int r = p->last_overrun;
    timer_unlock(p, f);
    return r;
}

namespace {

// Deletes a record whose lock is held (and dropped here); retries while its expiry runs.
void timer_delete_locked(posix_timer_record* p, u32 f) {
    const posix_clock_ops* ops = posix_clock_of_id(p->clock_id);
    while (ops && ops->timer_delete && ops->timer_delete(p) == 1) {
        timer_unlock(p, f);
        cpu_relax();
        f = spinlock_acquire_irqsave(&p->lock);
    }
    task_record* cur = current_task();
    u32 hf;
    signal_handler_table* h = task_handler_table_lock(cur, &hf);
    list_del_init(&p->link);
    __atomic_store_n(&p->owner, static_cast<process_signal_record*>(nullptr), __ATOMIC_RELEASE);
    if (h) task_handler_table_unlock(h, hf);
    timer_unlock(p, f);
    timer_release(p, true);
}

}  // namespace

int posix_timer_delete_call(s32 id) {
    u32 f;
    posix_timer_record* p = timer_lock_by_id(id, &f);
    if (!p) return -einval;
    timer_delete_locked(p, f);
    return 0;
}

void posix_timers_delete_all(process_signal_record* sig) {
    while (!list_empty(&sig->posix_timers)) {
        auto* p = list_entry(sig->posix_timers.next, posix_timer_record, link);
        u32 f = spinlock_acquire_irqsave(&p->lock);
        timer_delete_locked(p, f);
    }
}

// ---------------------------------------------------------------- the clock calls

int clock_settime_call(int clock, const time_spec* user_value) {
    const posix_clock_ops* ops = posix_clock_of_id(clock);
    if (!ops) return -einval;
    time_spec t;
    if (copy_from_user_space(&t, user_value, sizeof(t))) return -efault;
    return ops->set ? ops->set(clock, &t) : -einval;
}

int clock_gettime_call(int clock, time_spec* user_out) {
    const posix_clock_ops* ops = posix_clock_of_id(clock);
    if (!ops) return -einval;
    time_spec t;
    if (int r = ops->get(clock, &t)) return r;
    return copy_to_user_space(user_out, &t, sizeof(t)) ? -efault : 0;
}

int clock_getres_call(int clock, time_spec* user_out) {
    const posix_clock_ops* ops = posix_clock_of_id(clock);
    if (!ops) return -einval;
    time_spec t;
    if (int r = ops->resolution(clock, &t)) return r;
    return user_out && copy_to_user_space(user_out, &t, sizeof(t)) ? -efault : 0;
}

int clock_adjust_call(int clock, time_adjust_record* user_record) {
    const posix_clock_ops* ops = posix_clock_of_id(clock);
    if (!ops) return -einval;
    if (!ops->adjust) return -eopnotsupp;
    time_adjust_record rec;
    if (copy_from_user_space(&rec, user_record, sizeof(rec))) return -efault;
    int r = ops->adjust(clock, &rec);
    if (r >= 0 && copy_to_user_space(user_record, &rec, sizeof(rec))) return -efault;
    return r;
}

long clock_nanosleep_call(int clock, int flags, const time_spec* user_request, time_spec* user_remaining) {
    const posix_clock_ops* ops = posix_clock_of_id(clock);
    if (!ops) return -einval;
    if (!ops->sleep) return -eopnotsupp;
    time_spec t;
    if (copy_from_user_space(&t, user_request, sizeof(t))) return -efault;
    if (!setting_ok(t)) return -einval;
    return ops->sleep(clock, flags, &t, user_remaining);
}

long clock_nanosleep_restart(restart_record* record) {
    const posix_clock_ops* ops = posix_clock_of_id(int(record->args[0]));
    if (!ops || !ops->sleep_restart) {
        KERN_WARN_ONCE_IF(true);
        return -einval;
    }
    return ops->sleep_restart(record);
}

}  // namespace kern
