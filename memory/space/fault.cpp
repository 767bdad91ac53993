// Page faults: missing tables, the zero page and fresh pages for anonymous memory, file pages
// through the region's fault operation, and copy-on-write. Entries change only under the
// space's table lock; a fault that finds its entry changed when it re-locks undoes its work
// and returns 0 (the access is simply repeated).
#include "memory/space/fault.h"

#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/huge/huge_pages.h"
#include "memory/space/commit.h"
#include "memory/space/mm_assert.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "x86/paging/fixmap.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Gets a user address mapped to a page, either because an access faulted or because kernel code
// wants to pin the page. fault_entry walks and fills the upper tables, then fault_entry_level
// picks the handler from the state of the last-level entry. Pinning alternates between
// page_lookup_for_pin and fault_entry until the lookup yields a page or an error. The handlers
// prepare, allocate and charge a new page before they take the table lock, then compare the entry
// again before storing. The region list is read under the region semaphore, while stack growth is
// serialized by the mutex of the region's anonymous root.
u32 vm_fault_counter[4];

namespace {

// Pinning: the fault made a private copy the region may not write; a dirty anonymous entry
// that is read-only is then the copy and may be returned for the forced write.
constexpr u32 lookup_copy_done = 0x200;

// Returns one page, or null when none is free. Without zeroed the contents are whatever the page
// held before, so the caller must overwrite the whole page before it maps it.
page_record* user_page_alloc(bool zeroed) {
    page_record* p = pages_alloc(user_page_alloc_flags, 0);
    if (!p) return nullptr;
    if (zeroed) {
        void* a = temp_map_atomic(p);
        memset(a, 0, page_size);
        temp_map_atomic_release(a);
    }
    return p;
}

// The two temporary mappings nest, so the one taken last is released first.
void page_copy(page_record* dst, page_record* src) {
    void* d = temp_map_atomic(dst);
    void* s = temp_map_atomic(src);
    memcpy(d, s, page_size);
    temp_map_atomic_release(s);
    temp_map_atomic_release(d);
}

// n may be negative, as when a file page is replaced by a private copy. Relaxed order is enough
// because the counter publishes no other data.
void resident_add(address_space_record* space, int item, s32 n) {
    __atomic_fetch_add(&space->resident[item], n, __ATOMIC_RELAXED);
}

// The low two bits of owner are a tag, and only the value 1 matches. A merged page also has bit 0
// set but fails this test, so a write to it takes the copy path instead of reusing the page.
bool page_is_anon_owned(const page_record* p) { return (uptr(p->owner) & 3) == 1; }

// Signals are numbered from 1 and bits from 0, so SIGKILL, number 9, is tested with the mask
// 0x100. A null task has nothing pending.
bool kill_pending(task_record* t) { return t && (t->pending.signals.bits & (u64(1) << (sig_kill - 1))); }

u64 region_prot(region_record* r) { return pte_mask_prot(r->protection); }

u32 fault_copy_on_write(address_space_record* space, region_record* r, uptr address, u64* pte, u64 old);

u32 fault_anonymous(address_space_record* space, region_record* r, uptr address, u64* pte, u32 flags) {
    uptr page_addr = page_round_down(address);
    // A fault on the lowest page of a downward-growing region also deals with what lies below it.
    // A mapping that ends exactly there leaves no gap, so the fault fails instead of letting the
    // stack run up against it; a neighbour that itself grows down is accepted.
    if ((r->flags & rf_grows_down) && page_addr == r->start) {
        region_record* prev = r->prev;
        if (prev && prev->end == r->start) {
            if (!(prev->flags & rf_grows_down)) return fault_bus_error;
        } else if (page_addr >= user_page) {
            region_grow_stack(r, page_addr - user_page);
        }
    }
    // Shared anonymous memory needs a backing file that does not exist yet.
    if (r->flags & rf_shared) return fault_bus_error;
    // A read of untouched memory costs no page: it maps the shared zero page, which is not counted
    // as resident. The first write later comes through fault_copy_on_write, which does the
    // counting then.
    if (!(flags & fault_flag_write)) {
        // The zero page is never writable, whatever the region allows.
        u64 e = pte_make(zero_page_frame, region_prot(r) & ~pte_write) | pte_special;
        spinlock_acquire(&space->table_lock);
        // Another thread may have filled the entry in the meantime; its mapping is kept and this
        // one simply dropped.
        if (pte_read(pte) == 0) pte_store(pte, e);
        spinlock_release(&space->table_lock);
        return 0;
    }
    // Must come before the table lock and before the page enters the reverse mapping, which needs
    // the region's anonymous record.
    if (anon_region_prepare(r)) return fault_oom;
    page_record* page = user_page_alloc(true);
    if (!page) return fault_oom;
    page_flag_set(page, pg_uptodate);
    if (memgroup_charge_new_page(page, space, alloc_kernel)) {
        page_ref_drop(page);
        return fault_oom;
    }
    u64 e = pte_make(page_to_pfn(page), region_prot(r));
    // A forced write into a region without rf_write leaves the entry read-only and clean. The
    // pinning loop then faults again, and fault_copy_on_write finds the page unshared, sets the
    // dirty bit and returns fault_write_done.
    if (r->flags & rf_write) e |= pte_write | pte_dirty;
    spinlock_acquire(&space->table_lock);
    if (pte_read(pte) == 0) {
        resident_add(space, resident_anon, 1);
        anon_rmap_add_new(page, r, page_addr);
        pte_store(pte, e);
        // The allocation's reference now belongs to the entry. A page still set after the unlock
        // means the race was lost, and its charge and reference are given back.
        page = nullptr;
    }
    spinlock_release(&space->table_lock);
    if (page) {
        memgroup_uncharge_page(page);
        page_ref_drop(page);
    }
    return 0;
}

// old is the entry the caller saw: 0 for a first touch, or the stored offset entry of a nonlinear
// region. The new entry is stored only if that value is still in place under the table lock.
u32 fault_file_page(address_space_record* space, region_record* r, uptr address, u64* pte, u32 page_offset,
                    u32 flags, u64 old) {
    bool write = flags & fault_flag_write;
    page_record* copy = nullptr;
    uptr page_addr = page_round_down(address);
    // A write to a private region needs its own page. It is allocated and charged before the fault
    // operation runs, so running out of memory cannot happen while the file page is held locked.
    if (write && !(r->flags & rf_shared)) {
        if (anon_region_prepare(r)) return fault_oom;
        copy = user_page_alloc(false);
        if (!copy) return fault_oom;
        if (memgroup_charge_new_page(copy, space, alloc_kernel)) {
            page_ref_drop(copy);
            return fault_oom;
        }
    }
    fault_request req = {flags, page_offset, page_addr, nullptr};
    u32 ret = r->ops->fault(r, &req);
    if (ret & (fault_error_set | fault_no_page | fault_retry)) {
        if (copy) {
            memgroup_uncharge_page(copy);
            page_ref_drop(copy);
        }
        return ret;
    }
    page_record* page = req.page;
    // The operation may return the page locked or not; from here on it is locked either way, so
    // its contents and mapping hold still during the copy and the install.
    if (!(ret & fault_locked)) page_lock(page);
    bool anon = false;
    if (write) {
        if (copy) {
            page_copy(copy, page);
            page_flag_set(copy, pg_uptodate);
            anon = true;
        } else if (r->ops->page_becomes_writable) {
            // The callback is entered with the page unlocked and may return it locked or unlocked.
            // During that gap the page can be taken out of its file, hence the mapping test after
            // relocking; returning 0 makes the access repeat and look the page up anew.
            page_unlock_and_wake(page);
            fault_request wreq = {fault_flag_write | fault_flag_mkwrite, page_offset, page_addr, page};
            u32 w = r->ops->page_becomes_writable(r, &wreq);
            if (w & (fault_error_set | fault_no_page)) {
                page_ref_drop(page);
                return w;
            }
            if (!(w & fault_locked)) page_lock(page);
            if (!page_mapping(page)) {
                page_unlock_and_wake(page);
                page_ref_drop(page);
                return 0;
            }
        }
    }
    page_record* mapped = anon ? copy : page;
    bool installed = false;
    spinlock_acquire(&space->table_lock);
    if (pte_read(pte) == old) {
        u64 e = pte_make(page_to_pfn(mapped), region_prot(r));
        // The dirty bit is set even when the region forbids writing. A forced write thus leaves a
        // dirty, read-only private copy, which pinning can tell apart from the file's own page.
        if (write) {
            e |= pte_dirty;
            if (r->flags & rf_write) e |= pte_write;
        }
        if (anon) {
            resident_add(space, resident_anon, 1);
            anon_rmap_add_new(copy, r, page_addr);
        } else {
            resident_add(space, resident_file, 1);
            file_rmap_add(page);
        }
        pte_store(pte, e);
        installed = true;
    }
    spinlock_release(&space->table_lock);
    if (installed && !anon) {
        // The lookup's reference now belongs to the entry.
        if (write) page_mark_dirty(page);
        page_unlock_and_wake(page);
    } else {
        page_unlock_and_wake(page);
        // With a copy installed, or nothing installed, no entry refers to the file page, so the
        // reference from the fault operation is dropped here.
        page_ref_drop(page);
        if (!installed && copy) {
            memgroup_uncharge_page(copy);
            page_ref_drop(copy);
        }
    }
    // The page has been unlocked by now, so the locked bit must not reach the caller.
    return ret & ~fault_locked;
}

// An empty entry goes to the file or anonymous handler, an offset entry to the file handler, and a
// present one is either copied or has its access bits refreshed. The first read is made without
// the lock, so each path compares the entry again before acting on it.
u32 fault_entry_level(address_space_record* space, region_record* r, uptr address, u64* pte, u32 flags) {
    u64 e = pte_read(pte);
    if (!pte_is_present(e)) {
        if (e == 0) {
            if (r->ops && r->ops->fault)
                return fault_file_page(space, r, address, pte, region_linear_index(r, page_round_down(address)), flags, 0);
            return fault_anonymous(space, r, address, pte, flags);
        }
        // Confirms the unlocked read before the value is judged: an entry caught in the middle of
        // a change must not be reported as bad.
        spinlock_acquire(&space->table_lock);
        bool same = pte_read(pte) == e;
        spinlock_release(&space->table_lock);
        if (!same) return 0;
        if (e & pte_file_offset) {
            if (!(r->flags & rf_nonlinear) || !r->ops || !r->ops->fault) {
                pte_report_bad(r, address, e, nullptr);
                return fault_bus_error;
            }
            // The upper 32 bits of the entry hold the file page offset, so an entry with 7 there
            // asks for file page 7 whatever the address is.
            return fault_file_page(space, r, address, pte, u32(e >> 32), flags | fault_flag_nonlinear, e);
        }
        // A swap entry, yet this system has no swap: nothing can bring the page back.
        return fault_oom;
    }
    spinlock_acquire(&space->table_lock);
    if (pte_read(pte) != e) {
        spinlock_release(&space->table_lock);
        return 0;
    }
    bool write = flags & fault_flag_write;
    if (write) {
        // The table lock passes to the callee, which releases it on each of its paths.
        if (!(e & pte_write)) return fault_copy_on_write(space, r, address, pte, e);
        e |= pte_dirty;
    }
    e |= pte_accessed;
    pte_update_access(r, page_round_down(address), pte, e, write);
    spinlock_release(&space->table_lock);
    return 0;
}

// Entered with the table lock held and a present entry without write access; returns with it
// released.
u32 fault_copy_on_write(address_space_record* space, region_record* r, uptr address, u64* pte, u64 old) {
    uptr page_addr = page_round_down(address);
    page_record* old_page = pte_normal_page(r, page_addr, old);
    bool shared_writable = (r->flags & (rf_write | rf_shared)) == (rf_write | rf_shared);
    page_record* dirty_page = nullptr;
    if (!old_page) {
        // Frames without records may become writable in place; the zero page never does.
        if (shared_writable && pte_frame(old) != zero_page_frame) goto reuse;
        goto copy;
    }
    if (page_is_anon_owned(old_page)) {
        // page_lock may sleep and so cannot be called under the table lock. If the quick attempt
        // fails, a reference keeps the page alive while the table lock is dropped, and the entry
        // must be compared again afterwards.
        if (!page_trylock(old_page)) {
            page_ref_get(old_page);
            spinlock_release(&space->table_lock);
            page_lock(old_page);
            spinlock_acquire(&space->table_lock);
            if (pte_read(pte) != old) {
                page_unlock_and_wake(old_page);
                spinlock_release(&space->table_lock);
                page_ref_drop(old_page);
                return 0;
            }
            page_ref_drop(old_page);  // the entry, unchanged under the lock, still holds one
        }
        // This entry maps the page, so a count of 0 stands for exactly one mapping and the page
        // can be written in place. A page mapped by two spaces holds 1 and is copied.
        if (old_page->map_count == 0) {
            anon_rmap_move(old_page, r, page_addr);
            page_unlock_and_wake(old_page);
            goto reuse;
        }
        page_unlock_and_wake(old_page);
        goto copy;
    }
    if (shared_writable) {
        // The page is marked dirty only after the table lock is released; this reference keeps it
        // alive until then.
        page_ref_get(old_page);
        dirty_page = old_page;
        goto reuse;
    }
copy : {
    // Once the lock is dropped the entry may change and release its page, so the source needs its
    // own reference until the copy is done.
    if (old_page) page_ref_get(old_page);
    spinlock_release(&space->table_lock);
    if (anon_region_prepare(r)) {
        if (old_page) page_ref_drop(old_page);
        return fault_oom;
    }
    // The zero page has no record to copy from; a freshly cleared page is already its exact copy.
    bool from_zero = pte_frame(old) == zero_page_frame && (old & pte_special);
    page_record* fresh = user_page_alloc(from_zero || !old_page);
    if (!fresh) {
        if (old_page) page_ref_drop(old_page);
        return fault_oom;
    }
    if (memgroup_charge_new_page(fresh, space, alloc_kernel)) {
        page_ref_drop(fresh);
        if (old_page) page_ref_drop(old_page);
        return fault_oom;
    }
    if (old_page) page_copy(fresh, old_page);
    page_flag_set(fresh, pg_uptodate);
    u32 ret = 0;
    spinlock_acquire(&space->table_lock);
    if (pte_read(pte) == old) {
        // Replacing the zero page adds one anonymous page, replacing a file page moves one from
        // the file count to the anonymous count, and replacing an anonymous page changes neither.
        if (!old_page) {
            resident_add(space, resident_anon, 1);
        } else if (!(uptr(old_page->owner) & 1)) {  // a shared merged page counts as anonymous
            resident_add(space, resident_file, -1);
            resident_add(space, resident_anon, 1);
        }
        u64 e = pte_make(page_to_pfn(fresh), region_prot(r)) | pte_dirty | pte_accessed;
        if (r->flags & rf_write) e |= pte_write;
        else e &= ~pte_write;
        // The old translation is removed and flushed before the new entry appears, so that no
        // processor still reads the old page while another writes to the new one.
        pte_clear_flush(r, page_addr, pte);
        anon_rmap_add_new(fresh, r, page_addr);
        pte_store(pte, e);
        if (old_page) {
            // Comes after the flush on purpose. Once the mapping count drops, another space may
            // find itself the sole user and write to the old page in place, which a stale
            // translation here would still show.
            rmap_remove(old_page);
            page_ref_drop(old_page);  // the reference of the entry just replaced
        }
        fresh = nullptr;
        ret = fault_write_done;
    }
    spinlock_release(&space->table_lock);
    if (fresh) {
        memgroup_uncharge_page(fresh);
        page_ref_drop(fresh);
    }
    if (old_page) page_ref_drop(old_page);
    return ret;
}
reuse : {
    // Write permission is added only if the region has it. After a forced write the entry stays
    // read-only but dirty, which is what page_lookup_for_pin checks together with
    // lookup_copy_done.
    u64 e = old | pte_accessed | pte_dirty;
    if (r->flags & rf_write) e |= pte_write;
    pte_update_access(r, page_addr, pte, e, true);
    spinlock_release(&space->table_lock);
    if (dirty_page) {
        page_mark_dirty(dirty_page);
        page_ref_drop(dirty_page);
    }
    return fault_write_done;
}
}

}  // namespace

// A tail page of a huge page first tries its own way of counting. If that does not apply or fails,
// the reference is taken on the head page.
void page_ref_take(page_record* page) {
    if (page_flag_test(page, pg_tail) && page_is_huge(page) && page_ref_take_tail(page)) return;
    page_ref_get(compound_head(page));
}

// Returns fault result bits, not an error number. The walk allocates missing tables on the way
// down, and fault_oom from it leaves the tables built so far in place for the next attempt.
u32 fault_entry(address_space_record* space, region_record* r, uptr address, u32 flags) {
    if (task_record* t = current_task()) t->run_state = task_state_running;
    // Atomic: a task preempted here may resume on another CPU sharing the slot.
    __atomic_fetch_add(&vm_fault_counter[this_cpu_id() & 3], 1u, __ATOMIC_RELAXED);
    memgroup_count_fault_event(space, memgroup_fault_event);
    if (r->flags & rf_huge) return huge_page_fault_handle(space, r, address, flags);
    // A corrupt table entry is reported and cleared; the fault then builds a fresh table.
    u64* top = top_entry_of(space, address);
    if (u64 t = pte_read(top); t && top_entry_bad(t)) pagetable_top_clear_bad(top);
    // The entry is read again because the line above may just have cleared it; a cleared entry
    // then gets a new table like one that was empty from the start.
    if (!pte_read(top) && pagetable_middle_alloc(space, top, address)) return fault_oom;
    u64 t = pte_read(top);
    u64* mid = middle_entry_of(t, address);
    if (u64 m = pte_read(mid); m && middle_entry_bad(m)) pagetable_middle_clear_bad(mid);
    if (!pte_read(mid) && pagetable_entry_table_alloc(space, r, mid, address)) return fault_oom;
    u64 m = pte_read(mid);
    return fault_entry_level(space, r, address, last_entry_of(m, address), flags);
}

// Moves the region's start down to the page of address. Faults hold the region semaphore only for
// reading, so two threads may grow the same stack at once; the mutex of the anonymous root puts
// them in order. That is why the anonymous record has to exist first.
int region_grow_stack(region_record* r, uptr address) {
    if (anon_region_prepare(r)) return -enomem;
    address = page_round_down(address);
    if (sechook_mmap_check(nullptr, 0, 0, 0, address, 1)) return -enomem;
    anon_region_record* root = r->anon->root;
    mutex_acquire(&root->mutex);
    int err = 0;
    address_space_record* space = r->owner;
    // Tested under the mutex: if another thread has already grown the region far enough, nothing
    // is left to do and 0 is returned.
    if (address < r->start) {
        u32 size = u32(r->end - address);
        u32 grow = u32((r->start - address) / user_page);
        // page_offset falls along with start, so it must not drop below 0. With 4096-byte pages,
        // going from start 0xbffeb000 to 0xbffe8000 gives a grow of 3 and needs a page_offset of
        // at least 3.
        if (grow > r->page_offset) {
            err = -enomem;
        } else if (!address_space_may_grow(space, grow) || size > resource_limit_current(limit_stack) ||
                   ((r->flags & rf_locked) && resource_limit_current(limit_memlock) != limit_infinity &&
                    u64(space->locked_pages + grow) * user_page > resource_limit_current(limit_memlock) &&
                    !capability_check(capability_ipc_lock))) {
            err = -enomem;
        } else if (r->prev && r->prev->end > address) {
            err = -enomem;  // never into the region below (checked before anything is charged)
        } else if ((r->flags & rf_accounted) && commit_charge_hook(space, grow)) {
            err = -enomem;
        } else {
            // The commit charge was the last check that could fail, so from here on nothing has to
            // be undone.
            space->total_pages += grow;
            if (r->flags & rf_locked) space->locked_pages += grow;
            region_account_pages(space, r->flags, r->file, s32(grow));
            r->start = address;
            // Start and offset move together, so addresses already mapped keep their linear index,
            // on which the reverse mapping relies.
            r->page_offset -= grow;
        }
    }
    mutex_release(&root->mutex);
    return err;
}

// region_find yields the first region that ends above the address, so the address may lie in the
// gap below it. That gap is bridged only for a region that grows down, and a refused growth looks
// the same as no region.
region_record* region_find_or_grow(address_space_record* space, uptr address) {
    region_record* r = region_find(space, page_round_down(address));
    if (!r) return nullptr;
    if (r->start <= address) return r;
    if (!(r->flags & rf_grows_down)) return nullptr;
    if (region_grow_stack(r, address)) return nullptr;
    return r;
}

s32 region_is_task_stack(task_record* t, const region_record* r, bool whole_group) {
    // Thread groups are not kept yet, so the whole group is the task itself.
    (void)whole_group;
    if (!t || !t->arch.kernel_stack_top) return 0;
    // The registers saved on entry from user mode lie at the very top of the kernel stack, so one
    // frame below the top gives the user stack pointer. A pointer equal to the region's end is an
    // empty stack and still counts.
    const auto* f = reinterpret_cast<const register_frame*>(t->arch.kernel_stack_top) - 1;
    return (r->start <= f->sp && f->sp <= r->end) ? t->thread_group_id : 0;
}

int user_address_fault_in(task_record* task, address_space_record* space, uptr address, u32 flags) {
    region_record* r = region_find_or_grow(space, address);
    if (!r || address < r->start) return -efault;
    u32 ret = fault_entry(space, r, address, flags);
    if (ret & fault_oom) return -enomem;
    if (ret & (fault_poison | fault_poison_large)) return -133;
    if (ret & fault_bus_error) return -efault;
    fault_count(task, ret);
    return 0;
}

void fault_count(task_record* task, u32 result) {
    // The task's two counters split faults into major and minor, while the memory events count a
    // major fault in both ev_faults and ev_major_faults.
    bool major = result & fault_major;
    if (task) {
        if (major)
            task->major_faults++;
        else
            task->minor_faults++;
    }
    preempt_disable();
    memory_event_add(ev_faults, 1);
    if (major)
        memory_event_add(ev_major_faults, 1);
    preempt_enable();
}

// There are three outcomes: a page, null when the caller should fault and look again, or an error
// pointer when faulting would not help. With lookup_get the reference is taken under the table
// lock, before the entry can change and let the page go.
page_record* page_lookup_for_pin(region_record* r, uptr address, u32 lookup) {
    mm_assert(!(r->flags & rf_huge));  // huge regions are pinned in whole huge pages
    address_space_record* space = r->owner;
    bool dump = lookup & lookup_dump;
    // For a dump, a hole in a region without a fault operation is an error, not a reason to fault:
    // faulting would only fill it with zeroes that need not be written out.
    bool missing_is_fault = dump && !(r->ops && r->ops->fault);
    u64* pte = pagetable_entry_find(space, address);
    if (!pte) return missing_is_fault ? err_ptr<page_record>(-efault) : nullptr;
    spinlock_acquire(&space->table_lock);
    u64 e = pte_read(pte);
    // An entry can count as present and still lack the hardware present bit; it is treated as
    // missing too.
    if (!pte_is_present(e) || !(e & pte_present)) {
        spinlock_release(&space->table_lock);
        if (e) return nullptr;
        return missing_is_fault ? err_ptr<page_record>(-efault) : nullptr;
    }
    page_record* page = pte_normal_page(r, address, e);
    if ((lookup & lookup_write) && !(e & pte_write)) {
        // A write normally needs a writable entry. The exception is the private copy a forced
        // write has just made: flagged by the caller, dirty and anonymous, so the file's page
        // cannot be handed out for writing.
        bool copied = (lookup & lookup_copy_done) && (e & pte_dirty) && page && page_is_anon_owned(page);
        if (!copied) {
            spinlock_release(&space->table_lock);
            return nullptr;
        }
    }
    if (!page) {
        // An ordinary lookup may return the zero page. A dump gets an error for it, and other
        // frames without a record cannot be pinned at all.
        if (dump || pte_frame(e) != zero_page_frame) {
            spinlock_release(&space->table_lock);
            return err_ptr<page_record>(-efault);
        }
        page = zero_page;
    }
    if (lookup & lookup_get) page_ref_take(page);
    if (lookup & lookup_touch) {
        // Through the mapping, as any other dirtying: a bare bit would be cleared by write-out
        // with the dirty count taken down for a page that never went up on it.
        if ((lookup & lookup_write) && !(e & pte_dirty) && !page_flag_test(page, pg_dirty) && page != zero_page)
            page_mark_dirty(page);
        page_flag_set(page, pg_referenced);
    }
    spinlock_release(&space->table_lock);
    return page;
}

// Returns the number of pages pinned, or a negative error if the first one already failed. An
// error after some progress returns the shorter count, and with lookup_get the caller must drop
// the references on those pages. The caller holds the region semaphore.
long user_pages_pin_core(task_record* task, address_space_record* space, uptr start, long count, u32 lookup,
                         page_record** pages, region_record** regions, int* nonblocking) {
    if (count <= 0) return 0;
    u32 required = (lookup & lookup_write) ? (rf_write | rf_may_write) : (rf_read | rf_may_read);
    // The first line picks the read or write pair, this one picks the half that counts. A plain
    // write needs rf_write; a forced write needs only rf_may_write, so a debugger can write into a
    // read-only private region.
    required &= (lookup & lookup_force) ? (rf_may_read | rf_may_write) : (rf_read | rf_write);
    long done = 0;
    uptr address = start;
    do {
        region_record* r = region_find_or_grow(space, address);
        if (!r || address < r->start) return done ? done : -efault;
        if ((r->flags & (rf_io | rf_raw_frames)) || !(r->flags & required)) return done ? done : -efault;
        if (r->flags & rf_huge) {
            // Moves address and count forward itself through the pointers, so the loop just goes
            // on with the next region.
            long n = huge_pages_pin(space, r, pages, regions, &address, &count, done, lookup);
            if (n < 0) return n;
            done = n;
            continue;
        }
        do {
            if (kill_pending(task)) return done ? done : -512;
            if (preemptible()) voluntary_resched();
            // Starts afresh for each page, so that lookup_copy_done, set for one page, does not
            // carry over to the next.
            u32 flags = lookup;
            page_record* page = page_lookup_for_pin(r, address, flags);
            while (!page) {
                u32 fflags = (flags & lookup_write) ? fault_flag_write : 0;
                if (nonblocking) fflags |= fault_flag_allow_retry;
                if (flags & lookup_nowait) fflags |= fault_flag_allow_retry | fault_flag_retry_nowait;
                u32 ret = fault_entry(space, r, address, fflags);
                if (ret & fault_error_set) {
                    if (done) return done;
                    if (ret & fault_oom) return -enomem;
                    if (ret & (fault_poison | fault_poison_large))
                        return (lookup & lookup_hwpoison) ? -133 : -efault;
                    return -efault;
                }
                if (task) {
                    if (ret & fault_major)
                        task->major_faults++;
                    else
                        task->minor_faults++;
                }
                if (ret & fault_retry) {
                    // Tells the caller that the run ended early because a fault asked for a retry;
                    // the pages pinned before it are still reported.
                    if (nonblocking) *nonblocking = 0;
                    return done;
                }
                // The copy was made for a region this access may not write: the read-only
                // dirty copy is what the forced write gets (never the page-cache page).
                if ((ret & fault_write_done) && !(r->flags & rf_write)) flags |= lookup_copy_done;
                page = page_lookup_for_pin(r, address, flags);
            }
            if (is_err(page)) return done ? done : ptr_err(page);
            if (pages) pages[done] = page;
            if (regions) regions[done] = r;
            done++;
            address += user_page;
            count--;
        } while (count && address < r->end);
    } while (count);
    return done;
}

long user_pages_pin(task_record* task, address_space_record* space, uptr start, long count, bool write,
                    bool force, page_record** pages, region_record** regions) {
    u32 lookup = lookup_touch;
    if (write) lookup |= lookup_write;
    // References are taken only if there is an array to return the pages in; otherwise nobody
    // could drop them, and the call merely faults the range in.
    if (pages) lookup |= lookup_get;
    if (force) lookup |= lookup_force;
    return user_pages_pin_core(task, space, start, count, lookup, pages, regions, nullptr);
}

long user_pages_pin_current(uptr start, long count, bool write, page_record** pages) {
    address_space_record* space = current_address_space();
    if (!space) return -efault;
    rw_sem_read(&space->region_sem);
    long n = user_pages_pin(current_task(), space, start, count, write, false, pages, nullptr);
    rw_sem_release_read(&space->region_sem);
    return n;
}

// Requires a range inside one region. The count is exact for a page-aligned start: 0x1000 to
// 0x2800 rounds up to 0x3000 and gives 2 pages of 4096 bytes. Fewer pages than asked for is
// reported as -efault.
int range_fault_in(uptr start, uptr end) {
    address_space_record* space = current_address_space();
    region_record* r = region_find(space, start);
    if (!r) return -enomem;
    mm_assert(start < end && end <= r->end);
    long count = long((page_round_up(end) - start) / user_page);
    // Private writable memory is faulted for writing, so its copies are made now. Shared memory is
    // faulted for reading, which avoids dirtying file pages nobody has written.
    bool write = (r->flags & (rf_write | rf_shared)) == rf_write;
    long n = user_pages_pin(current_task(), space, start, count, write, false, nullptr, nullptr);
    if (n < 0) return int(n);
    return n < count ? -efault : 0;
}

// Returns the page with a reference that the caller must drop. Null covers holes, the zero page
// and failed faults alike, and lookup_force lets regions through that are not readable now but may
// be made so.
page_record* core_dump_page_get(uptr address) {
    page_record* page = nullptr;
    address_space_record* space = current_address_space();
    if (!space) return nullptr;
    long n = user_pages_pin_core(current_task(), space, address, 1, lookup_force | lookup_dump | lookup_get, &page,
                                 nullptr, nullptr);
    return n == 1 ? page : nullptr;
}

address_space_record* current_address_space() {
    task_record* t = current_task();
    return t ? t->own_address_space : nullptr;
}

}  // namespace kern
