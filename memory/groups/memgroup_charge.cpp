// Charging and uncharging pages. A charge that reaches the counter takes 32 pages at once and
// leaves 31 in this CPU's stock, so the next charges of the same group touch no shared line;
// uncharges inside a batch (unmap, truncation) are summed and reach the counter once.
//
//   charge_try: stock? --yes--> done
//                 | no
//               counter += 32 pages --ok--> stock += 31
//                 | over the limit (the refusing counter names the group)
//               reclaim that group, retry one page at a time ... out-of-memory handling
#include "base/assertion.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/space/address_space.h"
#include "sched/rcu/rcu.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Fruitless one-page passes allowed before out-of-memory handling. With 5, passes one to five each
// lower the count and the sixth finds it at 0. Any jump back to the stock check starts the count
// afresh.
constexpr int oom_retries = 5;

// Steps back from the embedded counter to the record around it. This holds just for a usage
// counter; the address of a memsw counter would give a wrong record.
memgroup_record* record_of_counter(resource_counter* c) {
    return reinterpret_cast<memgroup_record*>(reinterpret_cast<char*>(c) - offsetof(memgroup_record, usage));
}

// Thread flags are reached through the task's stack, so a task without one counts as unmarked.
bool has_reserve_mark(const task_record* t) { return t && t->stack && thread_flag_test(t->stack, tif_memory_reserve); }
bool kill_pending(const task_record* t) { return t && t->stack && fatal_signal_pending(t); }

// The root is charged without taking a reference, so dropping one for it would unbalance its
// count.
void ref_drop(memgroup_record* g) {
    if (g && g != memgroup_root) group_state_ref_drop(&g->state, 1);
}

memgroup_uncharge_batch* batch_of(task_record* t) { return reinterpret_cast<memgroup_uncharge_batch*>(t->memgroup_batch); }

// The group of the space's owner: the root (no reference), or a group whose stock held a page
// for this charge (*consumed, no reference), or else the group with a reference.
memgroup_record* owner_group_get(address_space_record* space, bool* consumed) {
    *consumed = false;
    // Each turn reads the owner again: once a group is marked removed, its tasks may belong to
    // another group by the next look.
    for (;;) {
        // The read section keeps the owner and its group from being freed between loading the
        // pointers and taking the reference.
        rcu_reader_enter();
        task_record* owner = __atomic_load_n(&space->owner, __ATOMIC_ACQUIRE);
        memgroup_record* g = owner ? memgroup_of_task(owner) : nullptr;
        if (!g) g = memgroup_root;
        // The root is tested first, so its stock is never asked and *consumed stays false for it.
        if (g == memgroup_root || (*consumed = memgroup_stock_consume(g))) {
            rcu_reader_exit();
            return g;
        }
        for (;;) {
            if (memgroup_try_get(g)) {
                rcu_reader_exit();
                return g;
            }
            // A refused reference without the removed mark is tried again on the same group; with
            // the mark, the lookup starts over from the space.
            if (__atomic_load_n(&g->state.flags, __ATOMIC_ACQUIRE) & group_state_removed) break;
            cpu_relax();
        }
        rcu_reader_exit();
    }
}

}  // namespace

// Takes one page's charge before the page is tied to a group. A group preset in *group is used as
// it is, otherwise the space's owner decides. Returns 0 with the charged group, -enomem with null,
// or -eintr with the root when the charge is bypassed.
int memgroup_charge_try(address_space_record* space, allocation_flags flags, memgroup_record** group, bool oom) {
    task_record* self = current_task();
    if (has_reserve_mark(self) || kill_pending(self)) goto bypass;
    if (!*group && !space) *group = memgroup_root;
    {
        u32 batch = memgroup_charge_batch;
    again:
        memgroup_record* g;
        if (*group) {
            g = *group;
            if (g == memgroup_root) return 0;
            if (memgroup_stock_consume(g)) return 0;
            // Added without a try, so a caller that presets *group must keep that group alive. The
            // reference lasts for one attempt, across any sleep in reclaim, and each way out of
            // the loop below drops it.
            group_state_ref_add(&g->state, 1);
        } else {
            bool consumed;
            g = owner_group_get(space, &consumed);
            if (g == memgroup_root || consumed) {
                *group = g;
                return 0;
            }
        }
        int retries = oom_retries;
        for (;;) {
            // Tested on each pass, because the task may have been killed while it slept in reclaim
            // or waited; it then goes on against the root instead of looping.
            if (kill_pending(self)) {
                ref_drop(g);
                goto bypass;
            }
            bool check_oom = oom && retries == 0;
            if (check_oom) retries = oom_retries;
            resource_counter* failing = nullptr;
            // The refusing counter need not be g's own, which is why reclaim and out-of-memory
            // handling below work on over and not on g.
            if (!resource_counter_charge(&g->usage, batch * page_size, &failing)) {
                if (batch == memgroup_charge_batch) memgroup_stock_refill(g, batch - 1);
                ref_drop(g);
                *group = g;
                return 0;
            }
            memgroup_record* over = record_of_counter(failing);
            // A refused batch does not prove the group is full. With room for 10 pages, 32 are
            // refused, the retry asks for 1 and succeeds, and nothing is reclaimed or put in
            // stock.
            if (batch == memgroup_charge_batch) goto retry;
            if (!(flags & alloc_may_sleep)) {
                ref_drop(g);
                *group = nullptr;
                return -enomem;
            }
            {
                u32 reclaimed = memgroup_reclaim_loop(over, flags, 0);
                // Either room for one page or some reclaimed pages is enough to try again; another
                // CPU may still take the room first.
                if (memgroup_margin_pages(over) >= 1 || reclaimed) goto retry;
            }
            if (memgroup_wait_for_move(over)) goto retry;
            // Without oom the first fruitless pass fails the charge. With it, the pass is repeated
            // with the same reference until the retries run out.
            if (!check_oom) {
                if (!oom) {
                    ref_drop(g);
                    *group = nullptr;
                    return -enomem;
                }
                retries--;
                continue;
            }
            if (!memgroup_oom_handle(over, flags, 0)) {
                ref_drop(g);
                goto bypass;
            }
        retry:
            ref_drop(g);
            batch = 1;
            goto again;
        }
    }
bypass:
    *group = memgroup_root;
    return -eintr;
}

void memgroup_charge_cancel(memgroup_record* g, u32 pages) {
    // Charges to the root never reach its counter here, so there is nothing to give back.
    if (!g || g == memgroup_root || !pages) return;
    resource_counter_uncharge(&g->usage, pages * page_size);
}

// Ties a charge already taken to the page. If the page turns out to be charged, the new charge is
// returned and the page keeps its group.
void memgroup_charge_commit(memgroup_record* g, page_record* page, int type, bool lru_care) {
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr || !g) return;
    memgroup_page_record_lock(pr);
    if (memgroup_page_record_charged(pr)) {
        memgroup_page_record_unlock(pr);
        memgroup_charge_cancel(g, 1);
        return;
    }
    zone_record* z = page_zone(page);
    u32 irq = 0;
    bool was_on_lru = false;
    if (lru_care) {
        // Lock order: the page record's lock, then the zone's LRU lock with interrupts off. The
        // page must leave its list while the record still names the old group, or the wrong
        // group's counts would drop.
        irq = spinlock_acquire_irqsave(&z->lru_lock);
        if (page_flag_test(page, pg_lru)) {
            // Off its current group's list (counts lowered), back on under the new group below.
            page_flag_clear(page, pg_lru);
            int list = page_lru_list(page);
            lru_unlink(z, page, list);
            was_on_lru = true;
        }
    }
    // The group is stored before the charged bit is set, so a reader that sees the bit with
    // acquire order also sees this group.
    __atomic_store_n(&pr->group, g, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memgroup_charge_statistics(g, type == mgc_mapped, 1);
    if (lru_care) {
        // The list the page goes back on is picked by its charge: the bit is set first.
        __atomic_fetch_or(&pr->flags, 1u << mgp_charged, __ATOMIC_RELEASE);
        if (was_on_lru) {
            page_flag_set(page, pg_lru);
            lru_link(z, page, page_lru_list(page), false);
        }
        spinlock_release_irqrestore(&z->lru_lock, irq);
        memgroup_page_record_unlock(pr);
    } else {
        // The release store that drops the lock publishes the group with the bit.
        memgroup_page_record_unlock_set(pr, 1u << mgp_charged, 0);
    }
    memgroup_events_check(g, page);
}

int memgroup_charge_page(page_record* page, address_space_record* space, allocation_flags flags, int type) {
    memgroup_record* g = nullptr;
    int err = memgroup_charge_try(space, flags, &g, true);
    // Just -enomem is a failure. A bypass returns -eintr with g set to the root, and the page is
    // committed there.
    if (err == -enomem) return err;
    memgroup_charge_commit(g, page, type, false);
    return 0;
}

int memgroup_charge_new_page(page_record* page, address_space_record* space, allocation_flags flags) {
    if (memgroup_disabled()) return 0;
    if (page_flag_test(page, pg_head) || page_flag_test(page, pg_tail)) return 0;
    return memgroup_charge_page(page, space, flags, mgc_mapped);
}

int memgroup_charge_cache_page(page_record* page, address_space_record* space, allocation_flags flags) {
    if (memgroup_disabled()) return 0;
    if (page_flag_test(page, pg_head) || page_flag_test(page, pg_tail)) return 0;
    // Without a space the page is the kernel's own, whose space has no owner: the root's.
    return memgroup_charge_page(page, space, flags, page_flag_test(page, pg_swap_backed) ? mgc_ramstore : mgc_cache);
}

// Hands the charge from the old page to the new one: the statistics drop by one and rise again in
// the commit, while the usage counter is left alone.
void memgroup_replace_cache_page(page_record* old_page, page_record* new_page) {
    if (memgroup_disabled()) return;
    memgroup_page_record* pr = memgroup_page_record_find(old_page);
    if (!pr || !memgroup_page_record_charged(pr)) return;
    memgroup_page_record_lock(pr);
    memgroup_record* g = pr->group;
    // The test before the lock is a cheap way out; this one decides, since the charge may have
    // gone in between.
    bool charged = memgroup_page_record_charged(pr);
    if (charged) {
        memgroup_charge_statistics(g, false, -1);
        __atomic_fetch_and(&pr->flags, ~(1u << mgp_charged), __ATOMIC_RELEASE);
    }
    memgroup_page_record_unlock(pr);
    if (!charged) return;
    memgroup_charge_commit(g, new_page, page_flag_test(old_page, pg_swap_backed) ? mgc_ramstore : mgc_cache, true);
}

// Returns the group that lost the charge, or null when nothing was uncharged.
memgroup_record* memgroup_uncharge_common(page_record* page, int type) {
    memgroup_page_record* pr = memgroup_page_record_find(page);
    if (!pr || !memgroup_page_record_charged(pr)) return nullptr;
    memgroup_page_record_lock(pr);
    memgroup_record* g = pr->group;
    if (!memgroup_page_record_charged(pr)) {
        memgroup_page_record_unlock(pr);
        return nullptr;
    }
    bool anonymous = (uptr(page->owner) & 1) || type == mgc_mapped;
    // A mapped-type uncharge does nothing while a mapping remains (map_count is -1 with none) or
    // while the page migrates; the charge then stays in place.
    if (type == mgc_mapped &&
        (page->map_count >= 0 || (__atomic_load_n(&pr->flags, __ATOMIC_ACQUIRE) & (1u << mgp_migrating)))) {
        memgroup_page_record_unlock(pr);
        return nullptr;
    }
    memgroup_charge_statistics(g, anonymous, -1);
    // Clears the bit but leaves the group pointer, which the page still needs to leave that
    // group's lists.
    memgroup_page_record_unlock_set(pr, 0, 1u << mgp_charged);
    memgroup_events_check(g, page);
    if (g != memgroup_root) {
        task_record* self = current_task();
        memgroup_uncharge_batch* b = self ? batch_of(self) : nullptr;
        if (b && !b->group) b->group = g;
        // A batch sums pages for one group, the first it meets. For pages of A, A and B, A's two
        // wait for the end of the batch while B's goes to its counter at once. A task with the
        // reserve mark also bypasses the sum, so usage falls immediately.
        if (b && b->depth > 0 && !has_reserve_mark(self) && b->group == g) {
            b->pages++;
        } else {
            resource_counter_uncharge(&g->usage, page_size);
            if (b && b->group != g) memgroup_oom_recover(g);
        }
    }
    return g;
}

void memgroup_uncharge_page(page_record* page) {
    if (memgroup_disabled()) return;
    if (page->map_count >= 0) return;
    memgroup_uncharge_common(page, mgc_mapped);
}

void memgroup_uncharge_cache_page(page_record* page) {
    if (memgroup_disabled()) return;
    // The cache type skips the mapping and migration tests that can refuse a mapped-type uncharge.
    memgroup_uncharge_common(page, mgc_cache);
}

void memgroup_uncharge_batch_start() {
    task_record* self = current_task();
    if (!self) return;
    memgroup_uncharge_batch* b = batch_of(self);
    // Batches nest: an inner start joins the outer batch, and clearing the sums there would lose
    // pages already counted.
    if (++b->depth == 1) {
        b->group = nullptr;
        b->pages = 0;
        b->memsw_pages = 0;
    }
}

void memgroup_uncharge_batch_end() {
    task_record* self = current_task();
    if (!self) return;
    memgroup_uncharge_batch* b = batch_of(self);
    if (!b->depth) return;
    // The sums are settled when the outermost batch closes; an inner end just lowers the depth.
    if (--b->depth) return;
    memgroup_record* g = b->group;
    if (!g) return;
    if (b->pages) resource_counter_uncharge(&g->usage, b->pages * page_size);
    if (b->memsw_pages) resource_counter_uncharge(&g->memsw, b->memsw_pages * page_size);
    // Comes after the counter has dropped, so a charge retried because of it can find the room.
    memgroup_oom_recover(g);
    b->group = nullptr;
    b->pages = b->memsw_pages = 0;
}

}  // namespace kern
