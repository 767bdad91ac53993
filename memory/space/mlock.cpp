// Advice on regions, the residency query and memory locking.
#include "memory/space/mlock.h"

#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/process/task_record.h"
#include "memory/space/commit.h"
#include "memory/space/fault.h"
#include "memory/merging/merge.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "memory/space/pagetable.h"
#include "vfs/files/open_file.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Changes region flags for locking and advice, faults locked pages in, and reports which pages are
// resident. Locking runs in two phases: under region_sem held for writing, the walks split or
// merge regions, set rf_locked and adjust locked_pages; then range_populate_locked takes the
// semaphore for reading and brings the pages in. Unlocking needs one phase, as region_pages_unlock
// clears the page marks under the same write hold. The syscall functions choose the current
// address space and pass it to the core functions, which take the semaphore themselves.
constexpr u32 lock_never = rf_io | rf_raw_frames;

// Splits or merges so that one region covers exactly [start, end) with the new flags.
int region_flags_fixup(address_space_record* space, region_record* r, region_record** prev, uptr start, uptr end,
                       u32 new_flags) {
    // File or anonymous page offset of start. With 4 KB pages, a region at 0x10000 with offset 4
    // gives 7 for start 0x13000; merging needs it to check that the offsets run on.
    u32 pgoff = r->page_offset + u32((start - r->start) / user_page);
    // A merge is tried first. When it succeeds r may be gone, so callers must go on from *prev and
    // not from r.
    region_record* m = region_merge(space, *prev, start, end, new_flags, r->anon, r->file, pgoff);
    if (m) {
        *prev = m;
        m->flags = new_flags;
        return 0;
    }
    *prev = r;
    // The two splits leave r as the middle piece: the first makes the lower part a new region, the
    // second the upper part. If the second fails, the first split stays, but both pieces still
    // carry the old flags.
    if (start != r->start) {
        if (int err = region_split_checked(space, r, start, true)) return err;
    }
    if (end != r->end) {
        if (int err = region_split_checked(space, r, end, false)) return err;
    }
    r->flags = new_flags;
    return 0;
}

}  // namespace

// Asks only whether locking is permitted at all: the capability, or a limit other than zero. How
// much may be locked is checked by the callers.
int lock_allowed() {
    return capability_check(capability_ipc_lock) || resource_limit_current(limit_memlock) != 0;
}

namespace {
// Event counters are per-CPU and bumped without atomics: the CPU must not change under them.
void lock_event(memory_event ev) {
    preempt_disable();
    memory_event_add(ev, 1);
    preempt_enable();
}
}  // namespace

void page_lock_locked(page_record* page) {
    // The atomic exchange tells whether this call set the bit, so a page locked through several
    // regions is counted once.
    if (!(__atomic_fetch_or(&page->flags, page_flag(pg_mlocked), __ATOMIC_SEQ_CST) & page_flag(pg_mlocked))) {
        page_zone_counter_inc(page, stat_mlocked);
        lock_event(ev_unevictable_mlocked);
    }
}

void page_unlock_locked(page_record* page) {
    if (page_flag_test_clear(page, pg_mlocked)) {
        page_zone_counter_dec(page, stat_mlocked);
        lock_event(ev_unevictable_munlocked);
    }
}

// Adjusts the counters without touching the flag, which the caller has already cleared. A page
// without a mapping is left uncounted.
void page_lock_clear(page_record* page) {
    if (!page_mapping(page)) return;
    page_zone_counter_dec(page, stat_mlocked);
    lock_event(ev_unevictable_cleared);
}

// Needs region_sem. Returns the page count from the pin call or a negative error; the count may be
// below the range, so range_populate_locked advances by it and calls again.
long region_pages_fault_locked(region_record* r, uptr start, uptr end, int* nonblocking) {
    u32 lookup = lookup_touch | lookup_mlock;
    // A private writable region is faulted in as for writing, so its private copies are made now
    // instead of at the first write. A shared one is not, so locking alone does not write to its
    // pages.
    if ((r->flags & (rf_write | rf_shared)) == rf_write) lookup |= lookup_write;
    if (r->flags & (rf_read | rf_write | rf_exec)) lookup |= lookup_force;
    long n = user_pages_pin_core(current_task(), r->owner, start, long((end - start) / user_page), lookup, nullptr,
                                 nullptr, nonblocking);
    if (n <= 0) return n;
    // Mark what is now mapped as locked in memory.
    for (uptr a = start; a < end; a += user_page) {
        // Looked up without lookup_get, so there is no reference to drop here, unlike in
        // region_pages_unlock.
        page_record* p = page_lookup_for_pin(r, a, 0);
        if (p && !is_err(p) && p != zero_page) page_lock_locked(p);
    }
    return n;
}

// Returns how many pages the caller should leave out of locked_pages. Zero means the region stays
// locked; otherwise rf_locked has been cleared again and the whole range is left out.
u32 region_pages_lock(region_record* r, uptr start, uptr end) {
    mm_assert(r->flags & rf_locked);
    u32 pages = u32((end - start) / user_page);
    if (r->flags & lock_never) {
        r->flags &= ~rf_locked;
        return pages;
    }
    if (r->flags & (rf_dont_expand | rf_reserved | rf_huge)) {
        // These regions are faulted in once but not kept locked. Faulting works through the
        // running task's space, hence the owner test.
        if (current_address_space() == r->owner) range_fault_in(start, end);
        r->flags &= ~rf_locked;
        return pages;
    }
    if (current_address_space() == r->owner) region_pages_fault_locked(r, start, end, nullptr);
    return 0;
}

// Clears the flag on the whole region, so r must already cover exactly the range being unlocked.
// The caller adjusts locked_pages.
void region_pages_unlock(region_record* r, uptr start, uptr end) {
    r->flags &= ~rf_locked;
    for (uptr a = start; a < end; a += user_page) {
        page_record* p = page_lookup_for_pin(r, a, lookup_get);
        if (!p || is_err(p)) continue;
        if (p != zero_page) {
            // The page lock is held while the mark and its counter change, and the reference from
            // lookup_get keeps the page alive until the drop below.
            page_lock(p);
            page_unlock_locked(p);
            page_unlock_and_wake(p);
        }
        page_ref_drop(p);
    }
}

// Needs region_sem for writing. On success *prev is the region holding the range, from which the
// caller continues its walk.
int region_lock_fixup(region_record* r, region_record** prev, uptr start, uptr end, u32 new_flags) {
    // Read before the fixup, since a merge there can free r.
    address_space_record* space = r->owner;
    // Nothing changes here, and neither does locked_pages: counting a region that already has the
    // wanted flags would count it twice.
    if (new_flags == r->flags || (r->flags & (rf_special | rf_huge))) {
        *prev = r;
        return 0;
    }
    if (int err = region_flags_fixup(space, r, prev, start, end, new_flags)) return err;
    region_record* t = *prev;
    u32 pages = u32((end - start) / user_page);
    if (new_flags & rf_locked) {
        // The pages are only counted at this point; they are brought in later by
        // range_populate_locked, once the write hold has ended.
        space->locked_pages += pages;
    } else {
        space->locked_pages -= pages;
        region_pages_unlock(t, start, end);
    }
    return 0;
}

int region_range_lock_flags(address_space_record* space, uptr start, u32 length, bool on) {
    uptr end = start + length;
    // The sum wrapped past the top of the 32-bit range. An empty range is a success.
    if (end < start) return -einval;
    if (end == start) return 0;
    region_record* prev;
    region_record* r = region_find_with_prev(space, start, &prev);
    if (!r || r->start > start) return -enomem;
    // When start lies inside r, r itself is the left neighbour of the piece to be changed, so it
    // becomes the merge candidate.
    if (start > r->start) prev = r;
    for (uptr cur = start;;) {
        u32 nf = on ? (r->flags | rf_locked) : (r->flags & ~rf_locked);
        uptr tmp = r->end < end ? r->end : end;
        if (int err = region_lock_fixup(r, &prev, cur, tmp, nf)) return err;
        cur = tmp;
        if (cur >= end) return 0;
        r = prev->next;
        if (!r || r->start != cur) return -enomem;
    }
}

// Flags of 0 undo both kinds: new regions are no longer locked by default and existing ones are
// unlocked. Failures for single regions are ignored.
void lock_all_flags_set(address_space_record* space, u32 flags) {
    space->default_flags = (flags & lock_all_future) ? u32(rf_locked) : 0u;
    // Asking only for future mappings leaves the existing regions as they are.
    if (flags == lock_all_future) return;
    // The walk goes on from the region the fixup leaves in prev: a merge may have freed the
    // region that followed this one.
    region_record* prev = nullptr;
    for (region_record* r = space->first_region; r; r = prev->next) {
        u32 nf = (flags & lock_all_current) ? (r->flags | rf_locked) : (r->flags & ~rf_locked);
        region_lock_fixup(r, &prev, r->start, r->end, nf);
    }
}

// Call without region_sem held. Regions may have changed since the flags were set, so each step
// looks its region up afresh and skips gaps and regions that are not locked.
int range_populate_locked(address_space_record* space, uptr start, u32 length, bool ignore_errors) {
    uptr end = start + length;
    rw_sem_read(&space->region_sem);
    int result = 0;
    for (uptr a = start; a < end;) {
        region_record* r = region_find(space, a);
        if (!r || r->start >= end) break;
        if (a < r->start) a = r->start;
        uptr e = r->end < end ? r->end : end;
        if ((r->flags & (rf_io | rf_raw_frames)) || !(r->flags & rf_locked)) {
            a = e;
            continue;
        }
        long n = region_pages_fault_locked(r, a, e, nullptr);
        if (n < 0) {
            if (ignore_errors) {
                a = e;
                continue;
            }
            // Translated for the lock calls: an address that cannot be faulted becomes -enomem,
            // and a shortage of memory becomes -eagain.
            result = n == -efault ? -int(enomem) : n == -enomem ? -int(eagain) : int(n);
            break;
        }
        a += uptr(n) * user_page;
        // No progress without an error would repeat the same address for ever, so the rest of this
        // region is skipped.
        if (n == 0) a = e;
    }
    rw_sem_release_read(&space->region_sem);
    return result;
}

long lock_range_core(address_space_record* space, uptr start, u32 length) {
    if (!lock_allowed()) return -eperm;
    // The offset of start within its page is added before rounding. With 4 KB pages, start 0x1ff0
    // and length 0x20 give 0x1010, rounded to 0x2000 from 0x1000: both touched pages.
    u32 len = u32(page_round_up(length + (start & (user_page - 1))));
    start = page_round_down(start);
    rw_sem_write(&space->region_sem);
    u32 limit = resource_limit_current(limit_memlock);
    int err;
    // The limit is in bytes and compared in whole pages. It is checked under the write hold, so
    // locked_pages cannot change before the flags are set.
    if (limit != limit_infinity && u64(space->locked_pages) + len / user_page > limit / user_page &&
        !capability_check(capability_ipc_lock))
        err = -enomem;
    else
        err = region_range_lock_flags(space, start, len, true);
    rw_sem_release_write(&space->region_sem);
    // Run after the write hold is released, because population takes the same semaphore for
    // reading.
    if (!err) err = range_populate_locked(space, start, len, false);
    return err;
}

long unlock_range_core(address_space_record* space, uptr start, u32 length) {
    u32 len = u32(page_round_up(length + (start & (user_page - 1))));
    start = page_round_down(start);
    rw_sem_write(&space->region_sem);
    int err = region_range_lock_flags(space, start, len, false);
    rw_sem_release_write(&space->region_sem);
    return err;
}

long lock_all_core(address_space_record* space, u32 flags) {
    if (!flags || (flags & ~(lock_all_current | lock_all_future))) return -einval;
    if (!lock_allowed()) return -eperm;
    rw_sem_write(&space->region_sem);
    u32 limit = resource_limit_current(limit_memlock);
    int err = 0;
    // Locking everything is judged by the size of the whole space. A request for future mappings
    // alone is not checked here, but when each mapping is made.
    if ((flags & lock_all_current) && limit != limit_infinity && space->total_pages > limit / user_page &&
        !capability_check(capability_ipc_lock))
        err = -enomem;
    else
        lock_all_flags_set(space, flags);
    rw_sem_release_write(&space->region_sem);
    // Best effort: regions that cannot be populated are skipped and the call still succeeds.
    if (!err && (flags & lock_all_current)) range_populate_locked(space, 0, u32(user_space_end), true);
    return err;
}

long unlock_all_core(address_space_record* space) {
    rw_sem_write(&space->region_sem);
    lock_all_flags_set(space, 0);
    rw_sem_release_write(&space->region_sem);
    return 0;
}

long advice_core(address_space_record* space, uptr start, u32 length, int advice) {
    static constexpr u32 valid = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 9) |
                                 (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 16) | (1u << 17);
    // The mask accepts 0 to 4, 9 to 13, 16 and 17; the range test before it keeps the shift within
    // the word.
    if (advice < 0 || advice > 17 || !((valid >> advice) & 1)) return -einval;
    // These values leave the regions themselves unchanged, so holding the semaphore for reading is
    // enough; the others may split or merge.
    bool reader = advice == 3 || advice == 4 || advice == 9;
    if (start & (user_page - 1)) return -einval;
    uptr len = page_round_up(length);
    // A length near the top of the range rounds up to zero, which must not pass for an empty
    // request.
    if (length && !len) return -einval;
    uptr end = start + len;
    if (end < start) return -einval;
    if (end == start) return 0;
    if (reader)
        rw_sem_read(&space->region_sem);
    else
        rw_sem_write(&space->region_sem);
    long result = 0;
    long pending = 0;
    region_record* prev;
    region_record* r = region_find_with_prev(space, start, &prev);
    if (r && start > r->start) prev = r;
    for (;;) {
        if (!r) {
            result = -enomem;
            break;
        }
        if (start < r->start) {
            // A gap is remembered but does not stop the walk. For 0x1000 to 0x6000 over regions
            // 0x1000-0x2000 and 0x4000-0x8000, both parts get the advice and the result is still
            // -enomem.
            pending = -enomem;
            start = r->start;
            if (start >= end) {
                result = pending;
                break;
            }
        }
        uptr tmp = r->end < end ? r->end : end;
        long err = 0;
        switch (advice) {
        case 3:
            prev = r;
            if (!r->file) {
                err = -ebadf;
            } else if (r->file->mapping && !(r->file->mapping->ops && r->file->mapping->ops->direct_access)) {
                // First file page of the range: the distance into the region plus the region's own
                // offset. Mappings with direct_access are skipped and count as success.
                u32 first = u32((start - r->start) / user_page) + r->page_offset;
                readahead_forced(r->file->mapping, r->file, first, u32((tmp - start + user_page - 1) / user_page));
            }
            break;
        case 4:
            prev = r;
            // Dropping pages would break the promise of a locked region, and huge or raw-frame
            // regions are refused as well.
            if (r->flags & (rf_locked | rf_huge | rf_raw_frames)) {
                err = -einval;
                break;
            }
            region_range_zap(r, start, u32(tmp - start), nullptr);
            break;
        case 9:
            // Punching holes needs the file layer; refuse as a region it cannot apply to.
            prev = r;
            err = (r->flags & (rf_locked | rf_nonlinear | rf_huge)) || !r->file ? -einval : -eopnotsupp;
            break;
        default: {
            u32 nf = r->flags;
            switch (advice) {
            case 0: nf &= ~(rf_sequential | rf_random); break;
            case 1: nf = (nf & ~rf_sequential) | rf_random; break;
            case 2: nf = (nf & ~rf_random) | rf_sequential; break;
            case 10: nf |= rf_dont_copy; break;
            case 11:
                if (nf & rf_io) err = -einval;
                nf &= ~rf_dont_copy;
                break;
            case 12:
            case 13: err = merge_advice(r, start, tmp, advice, &nf); break;
            case 16: nf |= rf_dont_dump; break;
            case 17: nf &= ~rf_dont_dump; break;
            }
            if (err) break;
            if (nf == r->flags) {
                prev = r;
                break;
            }
            err = region_flags_fixup(space, r, &prev, start, tmp, nf);
            // A failed split is reported as -eagain, which keeps -enomem for addresses that are
            // not mapped.
            if (err == -enomem) err = -eagain;
        }
        }
        if (err) {
            result = err;
            break;
        }
        start = tmp;
        // A merge can make prev reach beyond tmp; that part already has the wanted flags and is
        // passed over.
        if (prev && start < prev->end) start = prev->end;
        if (start >= end) {
            result = pending;
            break;
        }
        r = prev ? prev->next : region_find(space, start);
    }
    if (reader)
        rw_sem_release_read(&space->region_sem);
    else
        rw_sem_release_write(&space->region_sem);
    return result;
}

// Writes one byte per page to a kernel buffer that must hold the rounded-up page count. On an
// unmapped address it returns -enomem, and bytes written before that stay.
long residency_core(address_space_record* space, uptr start, u32 length, u8* vector) {
    if (start & (user_page - 1)) return -einval;
    if (start > user_space_end || length > user_space_end - start) return -enomem;
    u32 pages = u32((u64(length) + user_page - 1) / user_page);
    u32 done = 0;
    while (done < pages) {
        // Taken and released for each region, so the answer is a snapshot that can change while
        // the call runs.
        rw_sem_read(&space->region_sem);
        region_record* r = region_find(space, start);
        if (!r || start < r->start) {
            rw_sem_release_read(&space->region_sem);
            return -enomem;
        }
        uptr end = r->end;
        if (end > start + uptr(pages - done) * user_page) end = start + uptr(pages - done) * user_page;
        for (uptr a = start; a < end; a += user_page) {
            u8 v = 0;
            u64* pte = pagetable_entry_find(space, a);
            u64 e = pte ? pte_read(pte) : 0;
            if (e && pte_is_present(e)) {
                v = 1;
            } else if (r->file && r->file->mapping) {
                // A file-offset entry carries its page index in the upper 32 bits; otherwise the
                // index follows from the position in the region.
                u32 index = (e & pte_file_offset) ? u32(e >> 32) : region_linear_index(r, a);
                if (page_record* p = page_cache_find(r->file->mapping, index)) {
                    // A cached page counts as resident only once its contents are up to date. The
                    // lookup's reference is dropped again.
                    v = page_flag_test(p, pg_uptodate) ? 1 : 0;
                    page_ref_drop(p);
                }
            } else if (e) {
                v = 1;  // a swap-type entry: reported as resident, as such entries cannot occur
            }
            vector[done++] = v;
        }
        rw_sem_release_read(&space->region_sem);
        start = end;
    }
    return 0;
}

long advice_syscall(uptr start, u32 length, int advice) {
    address_space_record* space = current_address_space();
    return space ? advice_core(space, start, length, advice) : -einval;
}

long residency_syscall(uptr start, u32 length, uptr user_vector) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    if (start & (user_page - 1)) return -einval;
    if (start > user_space_end || length > user_space_end - start) return -enomem;
    u32 pages = u32((u64(length) + user_page - 1) / user_page);
    if (!user_range_ok(user_vector, pages, current_thread()->user_address_limit)) return -efault;
    // Results go through a kernel page, so the copy to user memory happens after residency_core
    // has released region_sem; a fault during that copy may need the semaphore.
    auto* buffer = static_cast<u8*>(pages_get_free_address(alloc_kernel, 0));
    if (!buffer) return -eagain;
    long err = 0;
    while (pages && !err) {
        // One byte stands for one page, so a single buffer page serves page_size pages in each
        // round.
        u32 n = pages < page_size ? pages : page_size;
        err = residency_core(space, start, n * user_page, buffer);
        if (!err && copy_to_user_space(reinterpret_cast<void*>(user_vector), buffer, n)) err = -efault;
        start += uptr(n) * user_page;
        user_vector += n;
        pages -= n;
    }
    pages_free_by_address(buffer, 0);
    return err;
}

long lock_range_syscall(uptr start, u32 length) {
    address_space_record* space = current_address_space();
    return space ? lock_range_core(space, start, length) : -einval;
}

long unlock_range_syscall(uptr start, u32 length) {
    address_space_record* space = current_address_space();
    return space ? unlock_range_core(space, start, length) : -einval;
}

long lock_all_syscall(u32 flags) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    return lock_all_core(space, flags);
}

long unlock_all_syscall() {
    address_space_record* space = current_address_space();
    return space ? unlock_all_core(space) : -einval;
}

}  // namespace kern
