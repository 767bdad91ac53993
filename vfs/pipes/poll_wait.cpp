// The waiting machinery of select and poll: wait entries hooked onto the files' queues (18
// inline, then whole pages of them), the wake callback, the sleep with its slack, deadlines
// from relative time-outs and the remaining time written back.
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "irq_time/timers/precise_timer.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/classes/nice.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

void (*poll_clock_read)(time_spec* now) = mono_time_read;
int (*poll_sleep_hook)(poll_wait_record* record, const s64* deadline_ns, u64 slack_ns);

void poll_table_init(poll_wait_record* r) {
    r->table.queue = poll_entry_queue;
    r->table.key = 0xffffffff;
    r->task = current_task();
    r->triggered = 0;
    r->error = 0;
    r->inline_count = 0;
    r->pages = nullptr;
}

u64 poll_wait_start(poll_wait_record* r, const time_spec* deadline, bool* timed_out) {
    poll_table_init(r);
    *timed_out = false;
    if (!deadline) return 0;
    if (!deadline->seconds && !deadline->nanoseconds) {
        // Polled once: nothing is ever queued.
        r->table.queue = nullptr;
        *timed_out = true;
        return 0;
    }
    return poll_deadline_slack(deadline);
}

namespace {

poll_wait_entry* entry_take(poll_wait_record* r) {
    if (r->inline_count < poll_inline_entries) return &r->inline_entries[r->inline_count++];
    poll_entry_page* p = r->pages;
    if (!p || p->next_free == p->entries + poll_entries_per_page) {
        auto* fresh = static_cast<poll_entry_page*>(pages_get_free_address(alloc_kernel, 0));
        if (!fresh) {
            r->error = -12;
            return nullptr;
        }
        fresh->next_free = fresh->entries;
        fresh->previous = p;
        r->pages = p = fresh;
    }
    return p->next_free++;
}

void entry_release(poll_wait_entry* e) {
    wait_entry_remove(e->queue, &e->wait);
    file_put(e->file);
}

}  // namespace

void poll_entry_queue(open_file* file, wait_head_record* queue, poll_table_record* table) {
    auto* r = reinterpret_cast<poll_wait_record*>(table);
    poll_wait_entry* e = entry_take(r);
    if (!e) return;
    file_get(file);
    e->file = file;
    e->key = table->key;
    e->queue = queue;
    wait_entry_init(&e->wait, nullptr, poll_entry_wake);
    e->wait.private_data = r;
    wait_entry_add(queue, &e->wait);
}

int poll_entry_wake(wait_entry_record* wait, u32 mode, int sync, void* key) {
    poll_wait_entry* e = container_of(wait, poll_wait_entry, wait);
    u32 k = u32(uptr(key));
    if (k && !(k & e->key)) return 0;
    auto* r = static_cast<poll_wait_record*>(wait->private_data);
    // Ordered before the wake-up: the sleeper tests it after setting its state.
    __atomic_store_n(&r->triggered, 1, __ATOMIC_SEQ_CST);
    wait_entry_record tmp;
    wait_entry_init(&tmp, r->task, wait_entry_default_wake);
    return wait_entry_default_wake(&tmp, mode, sync, key);
}

int poll_sleep(poll_wait_record* r, u32 state, const s64* deadline_ns, u64 slack_ns) {
    task_record* t = current_task();
    __atomic_store_n(&t->run_state, s32(state), __ATOMIC_SEQ_CST);
    int rc = -4;
    if (!__atomic_load_n(&r->triggered, __ATOMIC_SEQ_CST)) {
        if (poll_sleep_hook) {
            rc = poll_sleep_hook(r, deadline_ns, slack_ns);
        } else if (deadline_ns) {
            // One sleep: any wake-up ends it, the next pass says whether it was for us.
            precise_sleeper ps;
            precise_timer_init(&ps.timer, clock_id_monotonic, precise_mode_abs);
            precise_sleeper_init(&ps, t);
            precise_timer_start_core(&ps.timer, *deadline_ns, slack_ns, precise_mode_abs, true);
            if (__atomic_load_n(&ps.task, __ATOMIC_ACQUIRE)) run_scheduler();
            precise_timer_cancel(&ps.timer);
            rc = __atomic_load_n(&ps.task, __ATOMIC_ACQUIRE) ? -4 : 0;
        } else {
            run_scheduler();
        }
    }
    __atomic_store_n(&t->run_state, s32(task_running), __ATOMIC_SEQ_CST);
    __atomic_exchange_n(&r->triggered, 0, __ATOMIC_SEQ_CST);
    return rc;
}

void poll_wait_entries_free(poll_wait_record* r) {
    for (u32 i = 0; i < r->inline_count; i++) entry_release(&r->inline_entries[i]);
    r->inline_count = 0;
    for (poll_entry_page* p = r->pages; p;) {
        while (p->next_free > p->entries) entry_release(--p->next_free);
        poll_entry_page* older = p->previous;
        pages_free_by_address(p, 0);
        p = older;
    }
    r->pages = nullptr;
}

namespace {

s64 remaining_ns(const time_spec* deadline) {
    time_spec now;
    poll_clock_read(&now);
    s64 rem = time_spec_to_ns(*deadline) - time_spec_to_ns(now);
    return rem < 0 ? 0 : rem;
}

}  // namespace

u64 poll_deadline_slack(const time_spec* deadline) {
    task_record* t = current_task();
    if (t->priority < 100) return 0;
    s64 rem = remaining_ns(deadline);
    s64 sec = rem / ns_per_second, ns = rem % ns_per_second;
    u64 slack;
    if (task_nice(t) > 0)
        slack = sec <= 20 ? u64(sec * 5'000'000 + ns / 200) : 100'000'000;
    else
        slack = sec <= 100 ? u64(sec * 1'000'000 + ns / 1000) : 100'000'000;
    if (slack > 100'000'000) slack = 100'000'000;
    return slack > t->timer_slack ? slack : t->timer_slack;
}

int poll_deadline_from_timeout(time_spec* out, s64 seconds, s64 nanoseconds) {
    if (seconds < 0 || u64(nanoseconds) > 999'999'999) return -22;
    if (!seconds && !nanoseconds) {
        *out = {0, 0};
        return 0;
    }
    time_spec now;
    poll_clock_read(&now);
    s64 s = s64(now.seconds) + seconds;
    s64 ns = s64(now.nanoseconds) + nanoseconds;
    if (ns >= ns_per_second) {
        s++;
        ns -= ns_per_second;
    }
    if (s > 0x7fffffff) s = 0x7fffffff;
    *out = {s32(s), s32(ns)};
    return 0;
}

long poll_timeout_restore_user(const time_spec* deadline, void* user_time, bool microseconds, long result) {
    if (!user_time) return result;
    if (!(current_task()->personality & personality_sticky_timeouts)) {
        if (!deadline->seconds && !deadline->nanoseconds) return result;
        time_spec rem = ns_to_time_spec(remaining_ns(deadline));
        if (microseconds) rem.nanoseconds /= 1000;
        if (!copy_to_user_space(user_time, &rem, sizeof(rem))) return result;
    }
    if (result == -514) result = -4;
    return result;
}

}  // namespace kern
