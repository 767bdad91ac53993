// Protection change, move and resize, sync and nonlinear remap of existing mappings.
#include "memory/space/mprotect.h"
#include "memory/huge/huge_pages.h"

#include "base/preempt.h"
#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/process/task_record.h"
#include "memory/space/commit.h"
#include "memory/space/fault.h"
#include "memory/cache/file_index.h"
#include "memory/space/mlock.h"
#include "memory/space/mm_assert.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "vfs/files/file_sync.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

constexpr u32 personality_read_implies_exec = 0x400000;
// Bits an entry keeps from its old protection: the frame and write-through, cache-disable,
// accessed, dirty and special.
constexpr u64 kept_bits = pte_frame_mask | 0x278;
constexpr uptr move_chunk = 0x40000;

u32 task_personality() {
    task_record* t = current_task();
    return t ? t->personality : 0;
}

// Rewrites every present entry of [start, end) with the region's new protection.
void entries_protect(region_record* r, uptr start, uptr end, u64 prot, bool dirty_writable) {
    address_space_record* space = r->owner;
    mm_assert(start < end);
    if (r->flags & rf_huge) {
        huge_protection_change(r, start, end, prot);
        return;
    }
    bool changed = false;
    for (uptr a = start; a < end;) {
        uptr mid_end = (a & ~(span_2m - 1)) + span_2m;
        if (mid_end > end || mid_end == 0) mid_end = end;
        u64* pte = pagetable_entry_find(space, a);
        if (!pte) {
            a = mid_end;
            continue;
        }
        spinlock_acquire(&space->table_lock);
        for (; a < mid_end; a += user_page, pte++) {
            u64 e = pte_read(pte);
            if (!pte_is_present(e)) continue;
            u64 old = pte_take(pte);
            u64 n = (old & kept_bits) | pte_mask_prot(prot);
            if (dirty_writable && (old & pte_dirty)) n |= pte_write;
            // The zero page stays read-only whatever the region now allows.
            if ((old & pte_special) && pte_frame(old) == zero_page_frame) n &= ~pte_write;
            pte_store(pte, n);
            changed = true;
        }
        spinlock_release(&space->table_lock);
    }
    if (changed) mm_tlb_flush(space);
}

}  // namespace

int region_protection_change(region_record* r, region_record** prev, uptr start, uptr end, u32 new_flags) {
    address_space_record* space = r->owner;
    u32 old_flags = r->flags;
    if (new_flags == old_flags) {
        *prev = r;
        return 0;
    }
    u32 pages = u32((end - start) / user_page);
    u32 charged = 0;
    if ((new_flags & rf_write) && !(old_flags & (rf_accounted | rf_write | rf_huge | rf_shared | rf_no_reserve))) {
        if (commit_charge_hook(space, pages)) return -enomem;
        charged = pages;
        new_flags |= rf_accounted;
    }
    u32 pgoff = r->page_offset + u32((start - r->start) / user_page);
    region_record* m = region_merge(space, *prev, start, end, new_flags, r->anon, r->file, pgoff);
    if (m) {
        r = m;
    } else {
        *prev = r;
        int err = 0;
        if (start != r->start) err = region_split_checked(space, r, start, true);
        if (!err && end != r->end) err = region_split_checked(space, r, end, false);
        if (err) {
            if (charged) commit_uncharge(charged);
            return err;
        }
    }
    *prev = r;
    r->flags = new_flags;
    u64 prot = (r->protection & kept_bits & ~pte_frame_mask) | region_page_protection(new_flags);
    bool notify = region_wants_write_notify(r);
    if (notify) prot = region_page_protection(new_flags & ~rf_shared);
    r->protection = prot;
    entries_protect(r, start, end, prot, notify);
    region_account_pages(space, old_flags, r->file, -s32(pages));
    region_account_pages(space, new_flags, r->file, s32(pages));
    return 0;
}

long protection_core(address_space_record* space, uptr start, u32 length, u32 prot) {
    u32 grows = prot & (prot_grows_down | prot_grows_up);
    prot &= ~(prot_grows_down | prot_grows_up);
    if (grows == (prot_grows_down | prot_grows_up)) return -einval;
    if (start & (user_page - 1)) return -einval;
    if (!length) return 0;
    uptr end = page_round_up(start + length);
    if (end <= start) return -enomem;
    if (prot & ~0xfu) return -einval;
    if ((prot & rf_read) && (task_personality() & personality_read_implies_exec)) prot |= rf_exec;
    u32 access = prot & 7;
    rw_sem_write(&space->region_sem);
    long err = 0;
    region_record* r = region_find(space, start);
    do {
        if (!r) {
            err = -enomem;
            break;
        }
        if (grows & prot_grows_down) {
            if (r->start >= end) {
                err = -enomem;
                break;
            }
            start = r->start;
            if (!(r->flags & rf_grows_down)) {
                err = -einval;
                break;
            }
        } else if (grows) {
            err = -einval;
            break;
        } else if (r->start > start) {
            err = -enomem;
            break;
        }
        region_record* prev = start > r->start ? r : r->prev;
        for (uptr cur = start;;) {
            u32 nf = access | (r->flags & ~u32(rf_read | rf_write | rf_exec));
            if (nf & ~(nf >> 4) & 7) {
                err = -eacces;
                break;
            }
            if ((err = sechook_mprotect_check(r, prot, prot))) break;
            uptr tmp = r->end < end ? r->end : end;
            if ((err = region_protection_change(r, &prev, cur, tmp, nf))) break;
            cur = tmp;
            if (cur < prev->end) cur = prev->end;
            if (cur >= end) break;
            r = prev->next;
            if (!r || r->start != cur) {
                err = -enomem;
                break;
            }
        }
    } while (false);
    rw_sem_release_write(&space->region_sem);
    return err;
}

u32 pagetables_move_range(region_record* r, uptr old_address, region_record* new_region, uptr new_address,
                          u32 length) {
    address_space_record* space = r->owner;
    // A file's truncation walks its regions under the index mutex and clears what they map:
    // holding it while entries change regions keeps every entry where that walk looks.
    file_mapping_record* index = r->file ? r->file->mapping : nullptr;
    u32 done = 0;
    bool flush_pending = false;
    while (done < length) {
        uptr o = old_address + done, n = new_address + done;
        u32 step = u32(span_2m - (o & (span_2m - 1)));
        u32 step_n = u32(span_2m - (n & (span_2m - 1)));
        if (step_n < step) step = step_n;
        if (step > move_chunk) step = u32(move_chunk);
        if (step > length - done) step = length - done;
        if (preemptible()) voluntary_resched();
        u64* src = pagetable_entry_find(space, o);
        if (!src) {
            done += step;
            continue;
        }
        // Tables are made before the index mutex is taken: their allocation may reclaim, and
        // reclaim walks file mappings under that mutex.
        u64* dst = pagetable_locked_entry(space, n);
        if (!dst) break;
        if (index) {
            spinlock_release(&space->table_lock);
            mutex_acquire(&index->region_mutex);
            dst = pagetable_locked_entry(space, n);
            if (!dst) {
                mutex_release(&index->region_mutex);
                break;
            }
        }
        // The locked entry took the table lock; the source table is in the same space.
        bool moved = false;
        for (u32 k = 0; k < step; k += user_page, src++, dst++) {
            if (!pte_read(src)) continue;
            pte_store(dst, pte_take(src));
            moved = true;
        }
        spinlock_release(&space->table_lock);
        // A file's old translations go before the mutex does: a truncation that then clears
        // the new entries leaves no way to the cut pages. Anonymous memory flushes once.
        if (moved && index) mm_tlb_flush(space);
        flush_pending |= moved && !index;
        if (index) mutex_release(&index->region_mutex);
        done += step;
    }
    if (flush_pending) mm_tlb_flush(space);
    (void)new_region;
    return done;
}

region_record* region_resize_check(address_space_record* space, uptr address, u32 old_length, u32 new_length,
                                   u32* charged) {
    region_record* r = region_find(space, address);
    if (!r || r->start > address) return err_ptr<region_record>(-efault);
    if (r->flags & rf_huge) return err_ptr<region_record>(-einval);
    if (old_length > r->end - address) return err_ptr<region_record>(-efault);
    // An empty source duplicates a mapping: only shared memory can be seen twice. A private
    // copy would be fresh memory while the source kept its pages and lost its charge.
    if (!old_length && !(r->flags & (rf_shared | rf_may_share))) return err_ptr<region_record>(-einval);
    if (new_length > old_length) {
        if (r->flags & (rf_dont_expand | rf_raw_frames)) return err_ptr<region_record>(-efault);
        u32 pgoff = r->page_offset + u32((address - r->start) / user_page);
        if (pgoff + new_length / user_page < pgoff) return err_ptr<region_record>(-einval);
    }
    if (r->flags & rf_locked) {
        u32 limit = resource_limit_current(limit_memlock);
        if (limit != limit_infinity && u64(space->locked_pages) * user_page + (new_length - old_length) > limit &&
            !capability_check(capability_ipc_lock))
            return err_ptr<region_record>(-eagain);
    }
    if (!address_space_may_grow(space, (new_length - old_length) / user_page)) return err_ptr<region_record>(-enomem);
    if (r->flags & rf_accounted) {
        u32 pages = (new_length - old_length) / user_page;
        if (commit_charge_hook(space, pages)) return err_ptr<region_record>(-enomem);
        *charged = pages;
    }
    return r;
}

long region_move(region_record* r, uptr old_address, u32 old_length, u32 new_length, uptr new_address) {
    address_space_record* space = r->owner;
    if (space->region_count >= region_count_limit - 3) return -enomem;
    u32 pgoff = r->page_offset + u32((old_address - r->start) / user_page);
    region_record* n = region_copy_for_move(&r, new_address, new_length, pgoff);
    if (!n) return -enomem;
    u32 moved = pagetables_move_range(r, old_address, n, new_address, old_length);
    long result = long(new_address);
    if (moved < old_length) {
        // Out of tables part way: put the entries back and drop the new mapping instead.
        anon_links_move_to_tail(r);
        pagetables_move_range(n, new_address, r, old_address, moved);
        region_record* tmp = r;
        r = n;
        n = tmp;
        old_address = new_address;
        old_length = new_length;
        new_address = n->start;
        result = -enomem;
    }
    u32 excess = 0;
    uptr source_start = r->start, source_end = r->end;
    // A duplicated (empty) source stays as it was, charge and all.
    if (old_length && (r->flags & rf_accounted)) {
        r->flags &= ~rf_accounted;
        excess = u32(r->end - r->start) - old_length;
    }
    u32 hiwater = space->hiwater_total;
    space->total_pages += new_length / user_page;
    region_account_pages(space, n->flags, n->file, s32(new_length / user_page));
    if (old_length && region_unmap(space, old_address, old_length)) {
        commit_uncharge(excess / user_page);
        excess = 0;
    }
    space->hiwater_total = hiwater;
    if (excess) {
        // The parts of the source left around the moved range keep their charge; a region
        // that merely borders the range is someone else's and keeps its own flags.
        uptr above_start = old_address + old_length;
        if (old_address > source_start) {
            region_record* below = region_find(space, old_address - 1);
            if (below && below->end == old_address) below->flags |= rf_accounted;
        }
        if (above_start < source_end) {
            region_record* above = region_find(space, above_start);
            if (above && above->start == above_start) above->flags |= rf_accounted;
        }
    }
    if (n->flags & rf_locked) {
        space->locked_pages += new_length / user_page;
        if (new_length > old_length && current_address_space() == space)
            region_pages_fault_locked(n, new_address + old_length, new_address + new_length, nullptr);
    }
    return result;
}

long move_resize_core(address_space_record* space, uptr address, u32 old_length, u32 new_length, u32 flags,
                      uptr new_address) {
    if (flags & ~(move_may_move | move_fixed)) return -einval;
    if (address & (user_page - 1)) return -einval;
    // A source range that wraps past the top of the address space would have the shrink below
    // unmap from address 0 upward.
    if (u64(address) + ((u64(old_length) + user_page - 1) & ~u64(user_page - 1)) > 0x100000000ull) return -einval;
    old_length = u32(page_round_up(old_length));
    new_length = u32(page_round_up(new_length));
    if (!new_length) return -einval;
    u32 charged = 0;
    long result;
    if (flags & move_fixed) {
        if (!(flags & move_may_move)) return -einval;
        if ((new_address & (user_page - 1)) || new_length > user_space_end || new_address > user_space_end - new_length)
            return -einval;
        if (new_address < address + old_length && address < new_address + new_length) return -einval;
        if (int err = sechook_mmap_check(nullptr, 0, 0, 0, new_address, 1)) return err;
        if (int err = region_unmap(space, new_address, new_length)) return err;
        if (old_length > new_length) {
            if (int err = region_unmap(space, address + new_length, old_length - new_length)) return err;
            old_length = new_length;
        }
        region_record* r = region_resize_check(space, address, old_length, new_length, &charged);
        if (is_err(r)) return ptr_err(r);
        result = region_move(r, address, old_length, new_length, new_address);
        if (result < 0 && result > -4096 && charged) commit_uncharge(charged);
        return result;
    }
    if (old_length >= new_length) {
        int err = region_unmap(space, address + new_length, old_length - new_length);
        if (err && old_length != new_length) return err;
        return long(address);
    }
    region_record* r = region_resize_check(space, address, old_length, new_length, &charged);
    if (is_err(r)) return ptr_err(r);
    if (address + old_length == r->end) {
        uptr new_end = address + new_length;
        bool room = new_end > address && (!r->next || r->next->start >= new_end) && new_end <= user_space_end;
        if (room) {
            u32 delta = (new_length - old_length) / user_page;
            if (region_adjust(r, r->start, new_end, r->page_offset, nullptr)) {
                result = -enomem;
            } else {
                space->total_pages += delta;
                region_account_pages(space, r->flags, r->file, s32(delta));
                if (r->flags & rf_locked) {
                    space->locked_pages += delta;
                    if (current_address_space() == space)
                        region_pages_fault_locked(r, address + old_length, new_end, nullptr);
                }
                return long(address);
            }
            if (charged) commit_uncharge(charged);
            return result;
        }
    }
    if (!(flags & move_may_move)) {
        result = -enomem;
    } else {
        u32 pgoff = r->page_offset + u32((address - r->start) / user_page);
        long a = mapping_address_choose(space, r->file, 0, new_length, pgoff,
                                        (r->flags & rf_may_share) ? map_shared : 0);
        if (uptr(a) & (user_page - 1)) {
            result = a;
        } else if (int err = sechook_mmap_check(nullptr, 0, 0, 0, uptr(a), 1)) {
            result = err;
        } else {
            result = region_move(r, address, old_length, new_length, uptr(a));
        }
    }
    if (uptr(result) > 0xfffff000u && charged) commit_uncharge(charged);
    return result;
}

long region_sync_core(address_space_record* space, uptr start, u32 length, u32 flags) {
    if (flags & ~7u) return -einval;
    if ((flags & sync_async) && (flags & sync_sync)) return -einval;
    if (start & (user_page - 1)) return -einval;
    uptr end = start + page_round_up(length);
    if (end < start) return -enomem;
    if (end == start) return 0;
    rw_sem_read(&space->region_sem);
    long pending = 0, err = 0;
    region_record* r = region_find(space, start);
    for (;;) {
        if (!r) {
            err = -enomem;
            break;
        }
        if (start < r->start) {
            pending = -enomem;
            start = r->start;
            if (start >= end) break;
        }
        if ((flags & sync_invalidate) && (r->flags & rf_locked)) {
            err = -ebusy;
            break;
        }
        start = r->end;
        if ((flags & sync_sync) && r->file && (r->flags & rf_shared) && r->file->mapping) {
            open_file* f = r->file;
            file_get(f);
            rw_sem_release_read(&space->region_sem);
            // The file's own sync: the data, and the blocks and inode a write-back allocated.
            err = file_sync_all(f);
            file_put(f);
            if (err || start >= end) return err ? err : pending;
            rw_sem_read(&space->region_sem);
            r = region_find(space, start);
            continue;
        }
        if (start >= end) break;
        r = r->next;
    }
    rw_sem_release_read(&space->region_sem);
    return err ? err : pending;
}

long nonlinear_remap_core(address_space_record* space, uptr start, u32 size, u32 prot, u32 page_offset, u32 flags) {
    if (prot) return -einval;
    start = page_round_down(start);
    size = u32(page_round_down(size));
    if (!size || start + size < start) return -einval;
    if (page_offset + size / user_page < page_offset) return -einval;
    rw_sem_write(&space->region_sem);
    long err = 0;
    region_record* r = region_find(space, start);
    do {
        if (!r || !(r->flags & rf_shared) || (r->private_word && !(r->flags & rf_nonlinear)) ||
            !(r->flags & rf_may_nonlinear) || r->start > start || start + size > r->end || !r->file) {
            err = -einval;
            break;
        }
        if (!(r->flags & rf_nonlinear)) {
            if (page_offset == region_linear_index(r, start)) break;
            file_mapping_record* m = r->file->mapping;
            mutex_acquire(&m->region_mutex);
            region_file_index_unlink_locked(r, m);
            r->flags |= rf_nonlinear;
            region_file_index_link(r);
            mutex_release(&m->region_mutex);
        }
        for (uptr a = start; a < start + size; a += user_page, page_offset++) {
            u64* pte = pagetable_locked_entry(space, a);
            if (!pte) {
                err = -enomem;
                break;
            }
            u64 e = pte_read(pte);
            if (pte_is_present(e)) {
                u64 old = pte_clear_flush(r, a, pte);
                if (page_record* p = pte_normal_page(r, a, old)) {
                    if (old & pte_dirty) page_mark_dirty(p);
                    rmap_remove(p);
                    page_ref_drop(p);
                    __atomic_fetch_sub(&space->resident[resident_file], 1, __ATOMIC_RELAXED);
                }
            } else if (e) {
                pte_take(pte);
            }
            pte_store(pte, (u64(page_offset) << 32) | pte_file_offset);
            spinlock_release(&space->table_lock);
        }
    } while (false);
    rw_sem_release_write(&space->region_sem);
    (void)flags;
    return err;
}

long protection_syscall(uptr start, u32 length, u32 prot) {
    address_space_record* space = current_address_space();
    return space ? protection_core(space, start, length, prot) : -einval;
}

long move_resize_syscall(uptr address, u32 old_length, u32 new_length, u32 flags, uptr new_address) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    rw_sem_write(&space->region_sem);
    long a = move_resize_core(space, address, old_length, new_length, flags, new_address);
    rw_sem_release_write(&space->region_sem);
    return a;
}

long region_sync_syscall(uptr start, u32 length, u32 flags) {
    address_space_record* space = current_address_space();
    return space ? region_sync_core(space, start, length, flags) : -einval;
}

long nonlinear_remap_syscall(uptr start, u32 size, u32 prot, u32 page_offset, u32 flags) {
    address_space_record* space = current_address_space();
    return space ? nonlinear_remap_core(space, start, size, prot, page_offset, flags) : -einval;
}

}  // namespace kern
