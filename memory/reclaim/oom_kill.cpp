// The out-of-memory killer.
#include "memory/reclaim/oom_kill.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/identity/per_user.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/pages/page_alloc.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/reclaim_trace.h"
#include "memory/space/address_space.h"
#include "memory/space/commit.h"
#include "services/placement_set.h"
#include "sched/waits/notifier.h"
#include "x86/task/thread.h"

namespace kern {

// Picks a task to kill when memory has run out, by scoring footprints against the memory
// available, and sends it a forced kill signal. The global path, the memory group path and the
// page fault path share the same steps: oom_select_victim scores threads through oom_task_score,
// then oom_kill_and_report settles on the final victim and signals it. Selection and killing walk
// the task list, so the entry points hold task_list_lock for reading around both. A memory-reserve
// mark on a task's stack record tells later passes that a victim is already dying. Separately, an
// out-of-memory flag on the zones, guarded by oom_zone_mark_lock, keeps concurrent callers from
// killing over the same zones.
u32 oom_kill_caller_setting = 0;
// Any nonzero value halts the system on a global shortage; a memory group running out halts it
// only at 2.
u32 oom_panic_setting = 0;

namespace {

spinlock oom_zone_mark_lock = SPINLOCK_INIT("oom_zone_mark_lock");
notify_chain_blocking oom_notify_chain = NOTIFY_CHAIN_BLOCKING_INIT(oom_notify_chain);
// Limits only the detailed state report; the lines naming the killed processes are logged each
// time.
ratelimit_state oom_report_limit = KERN_RATELIMIT_INIT(500, 10);
constexpr int capability_system_admin = 21;
constexpr u32 trace_option_exit = 0x200;

bool has_reserve_mark(const task_record* t) { return t->stack && thread_flag_test(t->stack, tif_memory_reserve); }
void give_reserve_mark(task_record* t) {
    if (t->stack) thread_flag_set(t->stack, tif_memory_reserve);
}

// A counter below zero counts as zero, so it cannot wrap into a huge footprint. The first term is
// widened to u64, which makes the whole sum 64-bit.
u64 footprint_pages(const address_space_record* s) {
    return u64(u32(s->resident[resident_file] > 0 ? s->resident[resident_file] : 0)) +
           u32(s->resident[resident_anon] > 0 ? s->resident[resident_anon] : 0) +
           u32(s->resident[resident_swap] > 0 ? s->resident[resident_swap] : 0) +
           u32(s->table_pages > 0 ? s->table_pages : 0);
}

s32 adjustment_of(const task_record* t) { return t->signal_record ? t->signal_record->oom_score_adjust : 0; }

// Visits each thread of each process; f returning false ends the whole walk, not just the current
// thread group. The caller holds task_list_lock.
template <typename F>
void for_each_thread(F&& f) {
    for (list_node* l = all_tasks.next; l != &all_tasks; l = l->next) {
        task_record* leader = reinterpret_cast<task_record*>(reinterpret_cast<char*>(l) -
                                                             offsetof(task_record, all_tasks_link));
        task_record* t = leader;
        do {
            if (!f(t)) return;
            t = thread_group_next(t);
        } while (t != leader);
    }
}

}  // namespace

// Score in thousandths of total, kept within 1 to 1000. With 65536 pages of 262144 the base is
// 250; an administrator gets 220, and an adjustment of +100 then makes it 320. With -300 instead
// the sum is -80 and the result 1. Zero is left to oom_task_score as the sign of a task that must
// not be chosen.
u32 oom_points(u64 pages, u32 total, bool administrator, s32 adjustment) {
    if (total == 0) total = 1;
    s64 points = s64(pages * 1000 / total);
    if (administrator) points -= 30;
    points += adjustment;
    if (points <= 0) return 1;
    return points > 1000 ? 1000 : u32(points);
}

bool oom_task_ineligible(task_record* task, const void* group) {
    if (task->id_number == 1 || (task->task_flags & task_flag_kernel_thread)) return true;
    return group && !memgroup_task_member(task, static_cast<const memgroup_record*>(group));
}

// Looks through the thread group, starting at the given task, because one thread may have dropped
// its address space while another still has it. The thread found is returned with its
// task_pointer_lock held, which keeps the pointer in place while the caller reads through it.
// Release it with task_find_with_space_unlock on the returned thread, not on the one passed in;
// after null there is nothing to release.
task_record* task_find_with_space(task_record* task) {
    task_record* t = task;
    do {
        spinlock_acquire(&t->task_pointer_lock);
        if (t->own_address_space) return t;
        spinlock_release(&t->task_pointer_lock);
        t = thread_group_next(t);
    } while (t != task);
    return nullptr;
}

void task_find_with_space_unlock(task_record* task) { spinlock_release(&task->task_pointer_lock); }

u32 oom_task_score(task_record* task, const void* group, u32 total) {
    if (oom_task_ineligible(task, group)) return 0;
    task_record* p = task_find_with_space(task);
    if (!p) return 0;
    s32 adjustment = adjustment_of(p);
    u64 pages = footprint_pages(p->own_address_space);
    task_find_with_space_unlock(p);
    // The minimum adjustment exempts a task outright; passed on to oom_points it would still come
    // out as at least 1.
    if (adjustment == oom_adjust_min) return 0;
    bool admin = task_capability_test_quiet(task, &initial_user_namespace, capability_system_admin);
    return oom_points(pages, total, admin, adjustment);
}

// Returns the highest scorer, null when nobody qualifies, or oom_kill_in_progress when an earlier
// victim or an exiting task should be waited for. Waiting overrides a candidate already found;
// force turns it off. On equal scores the first one met stays.
task_record* oom_select_victim(u32* points, u32 total, const void* group, bool force) {
    task_record* chosen = nullptr;
    *points = 0;
    bool wait = false;
    for_each_thread([&](task_record* p) {
        if ((p->exit_phase & (exit_phase_zombie | exit_phase_dead)) || oom_task_ineligible(p, group)) return true;
        if (has_reserve_mark(p)) {
            // A victim that is still on its way out; its memory comes back soon.
            if (!force) {
                wait = true;
                return false;
            }
        }
        if (!p->own_address_space) return true;
        if (p->task_flags & task_flag_exiting) {
            // The caller is itself exiting, so it is the best choice. Scores stop at 1000 and the
            // test below is strict, so no later task can displace it.
            if (p == current_task()) {
                chosen = p;
                *points = 1000;
            } else if (!force && !(p->leader_task && (p->leader_task->trace_flags & trace_option_exit))) {
                wait = true;
                return false;
            }
        }
        u32 s = oom_task_score(p, group, total);
        if (s > *points) {
            chosen = p;
            *points = s;
        }
        return true;
    });
    return wait ? oom_kill_in_progress : chosen;
}

namespace {

void kill_forced(task_record* t) { signal_send_group(sig_kill, signal_info_forced, t); }

}  // namespace

void oom_kill_and_report(task_record* task, allocation_flags flags, int order, u32 points, u32 total,
                         const void* group, const char* reason) {
    // An exiting task needs no signal and no report, only the mark.
    if (task->task_flags & task_flag_exiting) {
        give_reserve_mark(task);
        return;
    }
    if (ratelimit_allow(&oom_report_limit, "oom_kill_and_report")) {
        log_printf(KERN_WARNING "%s invoked the out-of-memory killer: flags %#x, order %d, %lu pages free\n",
                   current_task() ? current_task()->command_name : "?", flags, order,
                   long(global_stat_read(stat_free_pages)));
        if (current_task()) placement_oom_info_print(current_task());
        memgroup_oom_info_report(static_cast<memgroup_record*>(const_cast<void*>(group)), task);
    }
    log_printf(KERN_ERR "%s: kill process %d (%s) score %u or sacrifice child\n", reason, task->id_number,
               task->command_name, points);
    // A child with its own address space and a higher score goes instead of its parent.
    task_record* victim = task;
    // Starts at zero, not at the task's own points, so children compete only with each other: with
    // a parent at 600 and children at 40 and 90, the child at 90 goes. The parent stays the victim
    // only if no child scores above zero.
    u32 best = 0;
    task_record* t = task;
    do {
        for (list_node* l = t->children.next; l != &t->children; l = l->next) {
            task_record* c = reinterpret_cast<task_record*>(reinterpret_cast<char*>(l) - offsetof(task_record, sibling_link));
            // Killing a child that shares this address space would free little while the parent
            // still holds it.
            if (c->own_address_space == task->own_address_space) continue;
            u32 s = oom_task_score(c, group, total);
            if (s > best) {
                best = s;
                victim = c;
            }
        }
        t = thread_group_next(t);
    } while (t != task);
    // Switches to the thread that still has the address space. If the whole group has dropped it,
    // nobody is signalled.
    victim = task_find_with_space(victim);
    if (!victim) return;
    // Read through only until the unlock below; after that the pointer serves just for comparison.
    address_space_record* space = victim->own_address_space;
    log_printf(KERN_ERR "killed process %d (%s) total:%ukB anon:%ukB file:%ukB\n", victim->id_number,
               victim->command_name, space->total_pages * 4, u32(space->resident[resident_anon]) * 4,
               u32(space->resident[resident_file]) * 4);
    task_find_with_space_unlock(victim);
    // Other processes sharing the address space hold its memory too.
    for (list_node* l = all_tasks.next; l != &all_tasks; l = l->next) {
        task_record* p = reinterpret_cast<task_record*>(reinterpret_cast<char*>(l) - offsetof(task_record, all_tasks_link));
        // The victim's own threads are skipped here, since the group signal at the end reaches
        // them.
        if (p->own_address_space != space || p->thread_group_id == victim->thread_group_id) continue;
        if ((p->task_flags & task_flag_kernel_thread) || adjustment_of(p) == oom_adjust_min) continue;
        log_printf(KERN_ERR "killed process %d (%s) sharing the same memory\n", p->id_number, p->command_name);
        kill_forced(p);
    }
    // From here on oom_select_victim sees this thread as a victim on its way out and, unless
    // forced, picks no other.
    give_reserve_mark(victim);
    memory_event_add(ev_oom_kills, 1);
    kill_forced(victim);
}

// Returns false only when there is no current task or it has no stack; a kill, a wait for an
// earlier victim and memory freed by a notifier all return true.
bool oom_kill_entry(zone_list*, allocation_flags flags, int order, const void*, bool force) {
    unsigned long freed = 0;
    // Registered notifiers get the first chance to give memory back; a single freed page is enough
    // to spare every task.
    notify_chain_blocking_run(&oom_notify_chain, 0, &freed);
    if (freed > 0) return true;
    task_record* self = current_task();
    if (!self || !self->stack) return false;
    // The caller is already dying, so its own exit will release memory and no other victim is
    // needed.
    if (fatal_signal_pending(self)) {
        give_reserve_mark(self);
        return true;
    }
    u32 total = ram_pages_total;
    if (oom_panic_setting) panic_halt("out of memory: system halted by the panic setting");
    rwlock_read_acquire(&task_list_lock);
    // With this setting the allocating task pays without a scan, though one of its children may
    // still be taken in its place.
    if (oom_kill_caller_setting && self && !oom_task_ineligible(self, nullptr) && self->own_address_space) {
        oom_kill_and_report(self, flags, order, 0, total, nullptr, "out of memory (allocating task)");
        rwlock_read_release(&task_list_lock);
        return true;
    }
    u32 points = 0;
    task_record* chosen = oom_select_victim(&points, total, nullptr, force);
    // The lock is dropped before the halt. Halting must not return, since the lines below would
    // use the null choice.
    if (!chosen) {
        rwlock_read_release(&task_list_lock);
        panic_halt("out of memory and no killable task");
    }
    if (chosen != oom_kill_in_progress) oom_kill_and_report(chosen, flags, order, points, total, nullptr, "out of memory");
    rwlock_read_release(&task_list_lock);
    // Let the victim run and exit.
    if (chosen != oom_kill_in_progress && !has_reserve_mark(self)) sleep_timeout_uninterruptible(1);
    return true;
}

// Checks all zones up to the highest one the flags allow before marking any, under one hold of the
// lock, so a refusal (0) leaves no partial marks. After a 1, the caller must unlock with the same
// list and flags, or the set of zones cleared would differ.
int oom_zone_list_trylock(zone_list* zl, allocation_flags flags) {
    int highest = highest_zone_for(flags);
    spinlock_irqsave_guard g(&oom_zone_mark_lock);
    for (zone_list_entry* e = zl->entries; e->zone; e++)
        if (e->zone_idx <= highest && (e->zone->flags & zone_flag_oom_locked)) return 0;
    for (zone_list_entry* e = zl->entries; e->zone; e++)
        if (e->zone_idx <= highest) e->zone->flags |= zone_flag_oom_locked;
    return 1;
}

void oom_zone_list_unlock(zone_list* zl, allocation_flags flags) {
    int highest = highest_zone_for(flags);
    spinlock_irqsave_guard g(&oom_zone_mark_lock);
    for (zone_list_entry* e = zl->entries; e->zone; e++)
        if (e->zone_idx <= highest) e->zone->flags &= ~zone_flag_oom_locked;
}

// Scores are relative to the group's limit, not to all memory: 500 pages under a limit of 1000
// give a base of 500. Unlike the global path, finding no victim just returns.
void memgroup_oom_kill(memgroup_record* group, allocation_flags flags, int order) {
    task_record* self = current_task();
    if (!self || !self->stack) return;
    if (fatal_signal_pending(self)) {
        give_reserve_mark(self);
        return;
    }
    if (oom_panic_setting == 2) panic_halt("out of memory in a memory group: system halted by the panic setting");
    u32 limit = memgroup_limit_pages(group);
    rwlock_read_acquire(&task_list_lock);
    u32 points = 0;
    task_record* chosen = oom_select_victim(&points, limit, group, false);
    if (chosen && chosen != oom_kill_in_progress)
        oom_kill_and_report(chosen, flags, order, points, limit, group, "memory group out of memory");
    rwlock_read_release(&task_list_lock);
}

// A fault brings no zone list, so all populated zones are claimed at once, and only if none is
// marked yet. The flags, not the spinlock, cover the kill, because that path can sleep.
void fault_oom_entry() {
    bool ours = true;
    {
        spinlock_irqsave_guard g(&oom_zone_mark_lock);
        for (zone_record& z : memory_node.zones)
            if (zone_populated(&z) && (z.flags & zone_flag_oom_locked)) ours = false;
        if (ours)
            for (zone_record& z : memory_node.zones)
                if (zone_populated(&z)) z.flags |= zone_flag_oom_locked;
    }
    if (ours) {
        oom_kill_entry(nullptr, 0, 0, nullptr, false);
        spinlock_irqsave_guard g(&oom_zone_mark_lock);
        for (zone_record& z : memory_node.zones)
            if (zone_populated(&z)) z.flags &= ~zone_flag_oom_locked;
    }
    task_record* self = current_task();
    // Callers that lost the claim also pause here, giving the victim time to exit before they go
    // on.
    if (!(self && has_reserve_mark(self))) sleep_timeout_uninterruptible(1);
}

int oom_notifier_register(notify_block* block) { return notify_chain_blocking_add(&oom_notify_chain, block); }
int oom_notifier_unregister(notify_block* block) { return notify_chain_blocking_remove(&oom_notify_chain, block); }

// Returns the previous value so that the caller can restore it through oom_adjustment_swap. The
// value is stored as given, without a range check.
s32 oom_adjustment_set(s32 value) {
    task_record* self = current_task();
    spinlock_irqsave_guard g(&self->handler_table->lock);
    s32 old = self->signal_record->oom_score_adjust;
    self->signal_record->oom_score_adjust = value;
    tracepoint_fire(tracepoint_oom_adjust, static_cast<const task_record*>(self), value);
    return old;
}

// Replaces the adjustment only if it still equals old_value, so a change made in between survives.
// After oom_adjustment_set(1000) returned 0, swapping 1000 for 0 restores it, but leaves a 300
// written meanwhile alone. The trace reports the value in force either way.
void oom_adjustment_swap(s32 old_value, s32 new_value) {
    task_record* self = current_task();
    spinlock_irqsave_guard g(&self->handler_table->lock);
    if (self->signal_record->oom_score_adjust == old_value) self->signal_record->oom_score_adjust = new_value;
    tracepoint_fire(tracepoint_oom_adjust, static_cast<const task_record*>(self),
                    self->signal_record->oom_score_adjust);
}

}  // namespace kern
