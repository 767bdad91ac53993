// Moving charges: with a task whose address space it owns (when the target group asks for
// it), and out of a group that is emptied, to its parent. Pages move one at a time under the
// page-record lock; the target is charged in advance for what the task maps, so a move
// never fails half-way for want of room.
//
//   can-attach: count target pages -> precharge the target (refuse when it cannot hold them)
//   attach:     walk the space, move each target page's account; leftover precharge returned
#include "base/sched_api.h"
#include "core/process/task_address_space.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/open_file.h"
#include "vfs/writeback/backing_device.h"
#include "x86/task/thread.h"

namespace kern {

// Moves page charges between groups, either along with a task or from an emptied group to its
// parent. For a task, memgroup_attach_check records both groups in memgroup_move, counts the pages
// and charges the target; memgroup_move_task walks the space again, hands the pages over and
// settles what is left. A check that set up a move must be followed by the move or by
// memgroup_move_cancel, or the groups stay recorded. Emptying instead makes repeated passes over
// the group's page lists, charging the parent page by page. Both paths meet in
// memgroup_move_account, which rewrites the page's group.
s32 memgroup_moving_count;
// Both paths call through this pointer before they touch pages, so that pages waiting in per-CPU
// batches reach the lists they can be isolated from.
int (*memgroup_lru_drain_all)() = lru_drain_all_cpus;
// There is one record, so one task move at a time. The lock covers from and to, which
// memgroup_wait_for_move reads from other tasks. precharged counts pages charged to the target but
// not yet used; moved counts pages already handed over whose charge on the source still has to be
// cancelled.
memgroup_move_state memgroup_move = {
    .lock = SPINLOCK_INIT("memgroup_move.lock"),
    .from = nullptr,
    .to = nullptr,
    .precharged = 0,
    .moved = 0,
    .moved_swap = 0,
    .mover = nullptr,
    .waitq = WAIT_HEAD_INIT(memgroup_move.waitq),
};


namespace {

bool signal_waiting() {
    task_record* t = current_task();
    return t && t->stack && thread_flag_test(t->stack, tif_signal_pending);
}

// A count of zero means the page is on its way to being freed and must not be revived. A failed
// exchange reloads c, so the zero test is repeated on the fresh value.
bool ref_take_unless_zero(page_record* p) {
    u32 c = page_ref_count(p);
    while (c != 0)
        if (__atomic_compare_exchange_n(&p->ref_count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

// The page an entry of the region makes a move target, with a reference; null when none.
page_record* move_target(region_record* r, uptr address, u64 entry) {
    memgroup_move_state* mv = &memgroup_move;
    // Bit 0 of the setting lets anonymous pages move, bit 1 lets file pages move. With no target
    // recorded the setting is 0 and nothing qualifies.
    u32 setting = mv->to ? mv->to->move_charge : 0;
    page_record* page = nullptr;
    if (entry & (pte_present | pte_prot_none)) {
        page = pte_normal_page(r, address, entry);
        if (!page || page->map_count < 0) return nullptr;
        // The low two bits of owner are a tag, and 01 marks an anonymous page. map_count is one
        // less than the number of mappings: 0 is one mapping, 1 is two, and 2 is refused.
        if ((uptr(page->owner) & 3) == 1) {
            // A page shared by more than two spaces stays where its charge was made.
            if (!(setting & 1) || page->map_count > 1) return nullptr;
        } else if (!(setting & 2)) {
            return nullptr;
        }
        if (!ref_take_unless_zero(page)) return nullptr;
    } else {
        // A non-empty entry that is neither mapped nor a file offset names no page that can be
        // moved here.
        if (entry && !(entry & pte_file_offset)) return nullptr;
        if (!r->file || !r->file->mapping || !(setting & 2)) return nullptr;
        // Unmapped file pages can still be charged to the source, so they are looked up in the
        // cache. A file-offset entry carries its index in the upper half: with 5 in the top 32
        // bits, page 5 is looked up. An empty entry takes the index from its address.
        u32 index = entry ? u32(entry >> 32) : region_linear_index(r, address);
        page = page_cache_find(r->file->mapping, index);
        if (!page || uptr(page) & 3) return nullptr;  // a value entry is no page
    }
    memgroup_page_record* pr = memgroup_page_record_find(page);
    // Only pages charged to the source qualify. A page paid for by a third group stays there, and
    // one already moved is not taken twice. From here on the caller owns the reference and has to
    // drop it.
    if (pr && memgroup_page_record_charged(pr) && __atomic_load_n(&pr->group, __ATOMIC_ACQUIRE) == mv->from)
        return page;
    page_ref_drop(page);
    return nullptr;
}

// Visits every entry of the space's ordinary regions, a 2 MB table at a time under the space's
// table lock; fn returns false to stop the walk (its error in *err), or asks (via *again)
// for the same entry once the lock is let go.
template <typename F>
int space_walk(address_space_record* space, F&& fn) {
    // The caller holds region_sem for reading, which keeps the region list stable while the table
    // lock is let go between tables.
    for (region_record* r = space->first_region; r; r = r->next) {
        if (r->flags & memgroup_region_huge) continue;
        for (uptr a = r->start; a < r->end;) {
            // Rounds up to the next 2 MB boundary, then clips to the region: 0x201000 gives
            // 0x400000. At the very top of the address range the sum wraps to 0, which would
            // otherwise end the inner loop at once and never advance.
            uptr table_end = (a + span_2m) & ~(span_2m - 1);
            if (table_end > r->end || table_end == 0) table_end = r->end;
            int err = 0;
            bool redo = false;
            spinlock_acquire(&space->table_lock);
            for (; a < table_end; a += user_page) {
                u64* pte = pagetable_entry_find(space, a);
                if (!pte) {
                    // No table here means no entries up to table_end. Stepping to its last page
                    // lets the loop's own increment land exactly on table_end.
                    a = table_end - user_page;
                    continue;
                }
                int r2 = fn(r, a, pte_read(pte));
                if (r2 > 0) {
                    // Breaking out skips the increment, so a still names this entry and the next
                    // round offers it to fn again.
                    redo = true;
                    break;
                }
                if (r2 < 0) {
                    err = r2;
                    break;
                }
            }
            spinlock_release(&space->table_lock);
            if (err) return err;
            voluntary_resched();
            if (redo) {
                // Charging may sleep, so it waits until the table lock is released. One page is
                // enough, because the walk asks again whenever it runs out.
                if (int e = memgroup_precharge(1)) return e;
            }
        }
    }
    return 0;
}

// Needs from and to already recorded in memgroup_move, since move_target reads them. The count is
// an estimate: the space can change before the move, which is why move_charges can charge more and
// why leftovers are returned.
u32 precharge_count(address_space_record* space) {
    u32 count = 0;
    rw_sem_read(&space->region_sem);
    space_walk(space, [&](region_record* r, uptr a, u64 e) {
        if (page_record* p = move_target(r, a, e)) {
            count++;
            page_ref_drop(p);
        }
        return 0;
    });
    rw_sem_release_read(&space->region_sem);
    return count;
}

// Returns 0, or the error of a charge that failed during the walk. Pages handed over before the
// error stay with the target, and the rest stay with the source.
int move_charges(address_space_record* space) {
    memgroup_lru_drain_all();
    while (!rw_sem_try_read(&space->region_sem)) {
        // A holder of the semaphore may be a charge waiting for this move: let it go on.
        memgroup_move_finish_charges();
        voluntary_resched();
        yield_cpu();
    }
    memgroup_move_state* mv = &memgroup_move;
    int err = space_walk(space, [&](region_record* r, uptr a, u64 e) {
        if (!mv->precharged) return 1;  // more room is charged outside the lock
        page_record* p = move_target(r, a, e);
        if (!p) return 0;
        // Page lists are kept per group, so a page has to be off its list while its group changes.
        // Putting it back links it on the new group's list.
        bool isolated = lru_isolate_page(p) == 0;
        // Anonymous pages are on no list (nothing reclaims them without swap): with no list
        // count to carry over, their account moves as it is.
        bool anonymous = (uptr(p->owner) & 3) == 1;
        // The source is not uncharged here (last argument false). The precharged page becomes this
        // page's charge on the target, and moved remembers the source's share for one bulk cancel
        // later. A page that cannot be isolated is left where it is.
        if ((isolated || (anonymous && !page_flag_test(p, pg_lru))) &&
            !memgroup_move_account(p, memgroup_page_record_find(p), mv->from, mv->to, false)) {
            mv->precharged--;
            mv->moved++;
        }
        if (isolated) lru_putback_page(p);
        page_ref_drop(p);
        return 0;
    });
    rw_sem_release_read(&space->region_sem);
    return err;
}

}  // namespace

// The raised counter sends memgroup_page_stat_begin to the group's move_lock. Waiting a grace
// period lets RCU readers that may still have seen zero finish before any account changes.
void memgroup_move_begin(memgroup_record* g) {
    __atomic_fetch_add(&memgroup_moving_count, 1, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&g->moving_account, 1, __ATOMIC_ACQ_REL);
    rcu_wait_grace_period();
}

// Undoes one memgroup_move_begin on the same group; null is accepted, so a clear with no source
// recorded does nothing here.
void memgroup_move_end(memgroup_record* g) {
    if (!g) return;
    __atomic_fetch_sub(&memgroup_moving_count, 1, __ATOMIC_ACQ_REL);
    __atomic_fetch_sub(&g->moving_account, 1, __ATOMIC_ACQ_REL);
}

// Changes the group that pays for one page. The target must already hold a charge for it. With
// uncharge the source's charge is cancelled at once; without it the caller has to do that later.
// Returns -22 when the page has no record, is not charged or belongs to another group, and then
// nothing has changed.
int memgroup_move_account(page_record* page, memgroup_page_record* pr, memgroup_record* from, memgroup_record* to,
                          bool uncharge) {
    if (!pr) return -einval;
    memgroup_page_record_lock(pr);
    // Checked again under the record lock, as the page may have been uncharged or moved since the
    // caller looked.
    if (!memgroup_page_record_charged(pr) || pr->group != from) {
        memgroup_page_record_unlock(pr);
        return -einval;
    }
    bool anonymous = uptr(page->owner) & 1;
    {
        // Keeps out mapped-file updates that hold the same lock through memgroup_page_stat_begin,
        // so the mapped count and the group pointer change together.
        spinlock_irqsave_guard guard(&from->move_lock);
        // A mapped file page also counts in the mapped-file statistic. Without this transfer a
        // later unmap would subtract from a group that never added it.
        if (!anonymous && page->map_count >= 0) {
            preempt_disable();
            this_cpu_ptr(from->cpu_stats)->counts[mgs_file_mapped]--;
            this_cpu_ptr(to->cpu_stats)->counts[mgs_file_mapped]++;
            preempt_enable();
        }
        memgroup_charge_statistics(from, anonymous, -1);
        if (uncharge) memgroup_charge_cancel(from, 1);
        __atomic_store_n(&pr->group, to, __ATOMIC_RELEASE);
        memgroup_charge_statistics(to, anonymous, 1);
    }
    memgroup_page_record_unlock(pr);
    // Runs after both locks are dropped, since it walks ancestors and checks their thresholds.
    memgroup_events_check(to, page);
    memgroup_events_check(from, page);
    return 0;
}

// Adds count pages to the precharge, or returns an error. On error, pages charged so far stay in
// mv->precharged, so the caller must still reach memgroup_move_finish_charges.
int memgroup_precharge(u32 count) {
    memgroup_move_state* mv = &memgroup_move;
    memgroup_record* to = mv->to;
    // The root group is not charged; the pages are only noted so the walk can spend them.
    if (to == memgroup_root) {
        mv->precharged += count;
        return 0;
    }
    // Tries the whole amount in one step first. When that does not fit, the loop charges page by
    // page, so a target with too little room fails part-way through.
    if (count > 1) {
        resource_counter* failing;
        if (!resource_counter_charge(&to->usage, count * page_size, &failing)) {
            mv->precharged += count;
            return 0;
        }
    }
    for (u32 i = 0; i < count; i++) {
        // Tested for each page so that a large move can be interrupted.
        if (signal_waiting()) return -eintr;
        if (i && i % 256 == 0) voluntary_resched();
        memgroup_record* g = to;
        int err = memgroup_charge_try(nullptr, alloc_kernel, &g, false);
        if (err) return err;
        mv->precharged++;
    }
    return 0;
}

// Settles both sides: unused pages go back to the target and handed-over pages come off the
// source. With 10 precharged and 7 moved, 3 are left to cancel on the target and 7 on the source.
// Zeroing the counts makes a second call harmless, which move_charges relies on.
void memgroup_move_finish_charges() {
    memgroup_move_state* mv = &memgroup_move;
    if (mv->precharged) {
        memgroup_charge_cancel(mv->to, mv->precharged);
        mv->precharged = 0;
    }
    if (mv->moved) {
        memgroup_charge_cancel(mv->from, mv->moved);
        mv->moved = 0;
    }
    // Both groups may have gained room, so tasks sleeping over either limit are woken.
    memgroup_oom_recover(mv->from);
    memgroup_oom_recover(mv->to);
    wait_queue_wake(&mv->waitq, wake_mode_normal, 0, nullptr);
}

void memgroup_move_clear() {
    memgroup_move_state* mv = &memgroup_move;
    memgroup_record* from = mv->from;
    // Cleared before the wake in memgroup_move_finish_charges, so a woken or late waiter finds no
    // mover and does not sleep again.
    mv->mover = nullptr;
    memgroup_move_finish_charges();
    {
        spinlock_guard guard(&mv->lock);
        mv->from = nullptr;
        mv->to = nullptr;
    }
    memgroup_move_end(from);
}

// Lets a task that is over a limit wait for a running move that may free room there. Returns false
// when no move concerns the group, and true once it has waited or found the move just finished.
bool memgroup_wait_for_move(memgroup_record* over) {
    memgroup_move_state* mv = &memgroup_move;
    task_record* mover = __atomic_load_n(&mv->mover, __ATOMIC_ACQUIRE);
    // The mover must not wait for itself: its own charges pass through here with nobody else left
    // to end the move.
    if (!mover || mover == current_task()) return false;
    memgroup_record *from, *to;
    {
        spinlock_guard guard(&mv->lock);
        from = mv->from;
        to = mv->to;
    }
    if (!from || !(memgroup_in_subtree(over, from) || memgroup_in_subtree(over, to))) return false;
    wait_entry_record w;
    wait_entry_init(&w, current_task(), wait_entry_default_wake);
    wait_entry_prepare(&mv->waitq, &w, task_interruptible);
    // The entry is queued before the mover is read again. A move that ends in between is either
    // seen here or wakes the entry, so the wake cannot be lost.
    if (__atomic_load_n(&mv->mover, __ATOMIC_ACQUIRE)) run_scheduler();
    wait_entry_finish(&mv->waitq, &w);
    return true;
}

// Runs before the task changes group and can refuse by returning an error. Most early exits return
// 0, meaning the attach goes ahead without moving charges.
int memgroup_attach_check(group_subsystem_ops*, control_group* cg, migrating_tasks* tasks) {
    if (memgroup_disabled()) return 0;
    memgroup_record* to = memgroup_of_group(cg);
    if (!to->move_charge) return 0;
    task_record* t = migrating_tasks_first(tasks);
    if (!t) return 0;
    memgroup_record* from = memgroup_of_task(t);
    if (!from || from == to) return 0;
    address_space_record* space = task_address_space_get(t);
    if (!space) return 0;
    int err = 0;
    // Only the task that owns the space takes its charges along; other tasks sharing it move
    // without them.
    if (space->owner == t) {
        memgroup_move_state* mv = &memgroup_move;
        memgroup_move_begin(from);
        {
            spinlock_guard guard(&mv->lock);
            mv->from = from;
            mv->to = to;
        }
        u32 count = precharge_count(space);
        // Published after counting and before charging, because the precharge is what others may
        // have to wait for.
        __atomic_store_n(&mv->mover, current_task(), __ATOMIC_RELEASE);
        err = memgroup_precharge(count);
        if (err) memgroup_move_clear();
    }
    address_space_put(space);
    return err;
}

void memgroup_move_task(group_subsystem_ops*, control_group*, migrating_tasks* tasks) {
    memgroup_move_state* mv = &memgroup_move;
    // No target recorded means the check decided against moving, so there is nothing to settle.
    if (!mv->to) return;
    task_record* t = migrating_tasks_first(tasks);
    if (address_space_record* space = t ? task_address_space_get(t) : nullptr) {
        // The result is dropped: the task has changed group already, and pages that did not move
        // simply stay charged to the source.
        move_charges(space);
        address_space_put(space);
    }
    memgroup_move_clear();
}

void memgroup_move_cancel(group_subsystem_ops*, control_group*, migrating_tasks*) {
    if (memgroup_move.to) memgroup_move_clear();
}

namespace {

// Moves one page's charge from g to its parent: 0, -22 for the top, -16 when the page is
// busy, or the parent's charge error.
int move_to_parent(page_record* page, memgroup_record* g) {
    control_group* pcg = g->state.group->parent;
    if (!pcg) return -einval;
    if (!ref_take_unless_zero(page)) return -ebusy;
    if (lru_isolate_page(page)) {
        page_ref_drop(page);
        return -ebusy;
    }
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr || !memgroup_page_record_charged(pr)) {
        // Nobody pays for it any more: putting it back links it on the root's lists.
        lru_putback_page(page);
        page_ref_drop(page);
        return 0;
    }
    memgroup_record* parent = memgroup_of_group(pcg);
    memgroup_record* charged = parent;
    // The parent is charged before the source is released, so the page is paid for throughout. If
    // the account does not move, that charge is cancelled again.
    int err = memgroup_charge_try(nullptr, alloc_kernel, &charged, false);
    if (!err) {
        err = memgroup_move_account(page, pr, g, parent, true);
        if (err) memgroup_charge_cancel(parent, 1);
    }
    lru_putback_page(page);
    page_ref_drop(page);
    return err;
}

page_record* page_of_link(list_node* l) {
    return reinterpret_cast<page_record*>(reinterpret_cast<char*>(l) - offsetof(page_record, link));
}

// Moves one list's pages to the parent, oldest end first. Returns 0 once the list is empty, -16
// when pages remain after its tries, and stops at once on no memory or a signal.
int empty_list(memgroup_record* g, int zone_index, int list) {
    zone_record* z = &memory_node.zones[zone_index];
    memgroup_zone_record* zr = &g->zones[zone_index];
    list_node* head = &memgroup_zone_list_set(z, g)[list];
    // Bounds the pass with slack for busy pages and new arrivals: 10 listed pages give 266 turns.
    // Rotating a busy page also uses a turn.
    u32 n = zr->counts[list] + 256;
    page_record* busy = nullptr;
    int err = 0;
    for (u32 i = 0; i < n; i++) {
        page_record* page;
        {
            spinlock_irqsave_guard guard(&z->lru_lock);
            if (list_empty(head)) return 0;
            page = page_of_link(head->prev);
            // Forgetting the busy page after rotating it allows another try when it comes round,
            // even if it is the only one left.
            if (page == busy) {
                // Tried already in this pass: to the head, the others come first.
                list_del(&page->link);
                list_add(&page->link, head);
                busy = nullptr;
                continue;
            }
        }
        err = move_to_parent(page, g);
        if (err == -enomem || err == -eintr) return err;
        if (err == -ebusy || err == -einval) {
            busy = page;
            voluntary_resched();
        } else {
            busy = nullptr;
        }
    }
    spinlock_irqsave_guard guard(&z->lru_lock);
    return list_empty(head) ? 0 : -ebusy;
}

constexpr int empty_stall_rounds = 64;

bool group_has_tasks_or_children(control_group* cg) {
    return !list_empty(&cg->children) || group_task_count(cg) > 0;
}

}  // namespace

// Empties the group until its usage reads zero. With free_all it first tries to reclaim the pages;
// otherwise it reclaims only when charging the parent runs out of memory. Returns 0, -16 for a
// group in use or stuck, or -4 on a signal.
int memgroup_empty(memgroup_record* g, bool free_all) {
    control_group* cg = g->state.group;
    if (g != memgroup_root) group_state_ref_add(&g->state, 1);
    int result = 0;
    bool reclaimed = false;
    bool reclaim = free_all;
    // Rounds that leave the usage where it was: past a bound the group is reported busy
    // rather than spun on for ever.
    int stalls = 0;
    u64 last_usage = ~0ull;
    for (;;) {
        if (reclaim) {
            reclaim = false;
            // Reclaim is done at most once per call, so a second shortage of memory ends in busy
            // rather than a loop.
            if (group_has_tasks_or_children(cg) || reclaimed) {
                result = -ebusy;
                break;
            }
            memgroup_lru_drain_all();
            reclaimed = true;
            int retries = 5;
            result = 0;
            while (retries > 0 && resource_counter_read(&g->usage, resource_usage) > 0) {
                if (signal_waiting()) {
                    result = -eintr;
                    break;
                }
                // Only rounds that free nothing use up a retry, so steady progress can go on for
                // as long as it takes.
                if (!memgroup_reclaim(g, alloc_kernel, false)) {
                    retries--;
                    device_congestion_sleep(1, 10);
                }
            }
            if (result) break;
            lru_drain_this_cpu();
        }
        if (group_has_tasks_or_children(cg)) {
            result = -ebusy;
            break;
        }
        if (signal_waiting()) {
            result = -eintr;
            break;
        }
        memgroup_lru_drain_all();
        mutex_acquire(memgroup_drain_mutex());
        memgroup_stock_drain_all(g, true);
        mutex_release(memgroup_drain_mutex());
        memgroup_move_begin(g);
        result = 0;
        for (int z = 0; z < zone_count && !result; z++)
            for (int l = 0; l < lru_list_count && !result; l++) result = empty_list(g, z, l);
        memgroup_move_end(g);
        memgroup_oom_recover(g);
        if (result == -enomem) {
            reclaim = true;
            continue;
        }
        if (result == -eintr) break;
        voluntary_resched();
        u64 usage = resource_counter_read(&g->usage, resource_usage);
        if (!result && usage == 0) break;
        // The first round never stalls, as last_usage starts at the maximum. With usage stuck at
        // 40960, round 2 is the first stall and round 65 the 64th, which gives up. Any drop resets
        // the count.
        if (usage >= last_usage && ++stalls >= empty_stall_rounds) {
            if (!result) result = -ebusy;
            break;
        }
        if (usage < last_usage) stalls = 0;
        last_usage = usage;
    }
    if (g != memgroup_root) group_state_ref_drop(&g->state, 1);
    return result;
}

int memgroup_empty_trigger(control_group* cg, u32) {
    if (memgroup_disabled()) return 0;
    return memgroup_empty(memgroup_of_group(cg), true);
}

int memgroup_pre_destroy(group_subsystem_ops*, control_group* cg) {
    if (memgroup_disabled()) return 0;
    return memgroup_empty(memgroup_of_group(cg), false);
}

}  // namespace kern
