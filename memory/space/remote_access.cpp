// Remote access to address spaces, the cross-process copy calls and adoption.
#include "memory/huge/huge_pages.h"
#include "x86/paging/huge_entry.h"
#include "memory/space/remote_access.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/process/task_access.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/space/fault.h"
#include "memory/space/mm_assert.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "memory/objects/sized_alloc.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/page_table.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

constexpr u32 pin_pass_max = 2048;
constexpr u32 stack_pages = 16;
constexpr u32 stack_segments = 8;

void page_dirty_locked(page_record* p) {
    if (p == zero_page) return;
    page_lock(p);
    page_mark_dirty(p);
    page_unlock_and_wake(p);
}

int segments_copy_in(uptr user, u32 count, io_segment* stack, io_segment** out, bool check) {
    if (count > io_segments_max) return -einval;
    io_segment* s = stack;
    if (count > stack_segments) {
        s = static_cast<io_segment*>(sized_alloc(count * sizeof(io_segment), alloc_kernel));
        if (!s) return -enomem;
    }
    u32 left = check ? copy_from_user_space(s, reinterpret_cast<const void*>(user), count * u32(sizeof(io_segment)))
                     : copy_from_user_space_nocheck(s, reinterpret_cast<const void*>(user),
                                                    count * u32(sizeof(io_segment)));
    int err = left ? -efault : 0;
    u32 total = 0;
    for (u32 i = 0; !err && i < count; i++) {
        if (s[i].length > 0x7fffffffu - total) err = -einval;
        total += s[i].length;
        if (!err && check && !user_range_ok(s[i].base, s[i].length, current_thread()->user_address_limit)) err = -efault;
    }
    if (err) {
        if (s != stack) object_free(s);
        return err;
    }
    *out = s;
    return 0;
}

}  // namespace

int pagetable_range_walk(uptr start, uptr end, pagetable_walk_record* walk) {
    if (start >= end) return 0;
    address_space_record* space = walk->space;
    if (!space) return -einval;
    for (u64 a = start; a < end;) {
        u64 top_end = (a & ~u64(span_1g - 1)) + span_1g;
        uptr span_end = top_end < end ? uptr(top_end) : end;
        if (walk->huge_entry) {
            // A huge-page region's span goes page by huge page to the huge callback.
            region_record* r = region_find(space, uptr(a));
            if (r && r->start <= a && (r->flags & rf_huge)) {
                uptr stop = r->end < span_end ? r->end : span_end;
                uptr mask = ~uptr(region_page_size(r) - 1);
                for (u64 h = a; h < stop;) {
                    u64 next = (h & mask) + region_page_size(r);
                    uptr hend = next < stop ? uptr(next) : stop;
                    u64* e = huge_pte_find(space, uptr(h));
                    if (e) {
                        if (int res = walk->huge_entry(e, mask, uptr(h), hend, walk)) return res;
                    } else if (walk->hole) {
                        if (int res = walk->hole(uptr(h), hend, walk)) return res;
                    }
                    h = next;
                }
                a = stop;
                continue;
            }
        }
        u64* top = top_entry_of(space, uptr(a));
        if (walk->top_entry)
            if (int r = walk->top_entry(top, uptr(a), span_end, walk)) return r;
        if (walk->upper_entry || walk->middle_entry || walk->last_entry) {
            u64 t = pte_read(top);
            if (t && top_entry_bad(t)) {
                pagetable_top_clear_bad(top);
                t = 0;
            }
            if (!t) {
                if (walk->hole)
                    if (int r = walk->hole(uptr(a), span_end, walk)) return r;
                a = top_end;
                continue;
            }
            if (walk->upper_entry)
                if (int r = walk->upper_entry(top, uptr(a), span_end, walk)) return r;
            for (u64 m = a; m < span_end;) {
                u64 mid_end = (m & ~u64(span_2m - 1)) + span_2m;
                uptr me = mid_end < span_end ? uptr(mid_end) : span_end;
                u64* mid = middle_entry_of(t, uptr(m));
                u64 mv = pte_read(mid);
                if (!mv) {
                    if (walk->hole)
                        if (int r = walk->hole(uptr(m), me, walk)) return r;
                    m = mid_end;
                    continue;
                }
                if (walk->middle_entry)
                    if (int r = walk->middle_entry(mid, uptr(m), me, walk)) return r;
                if (walk->last_entry) {
                    if (mv & pte_large) {
                        // A huge page without a huge callback: nothing of it is a 4 KB entry.
                    } else if (middle_entry_bad(mv)) {
                        pagetable_middle_clear_bad(mid);
                    } else {
                        for (uptr p = uptr(m); p < me; p += user_page)
                            if (int r = walk->last_entry(last_entry_of(mv, p), p, p + user_page, walk)) return r;
                    }
                }
                m = mid_end;
            }
        }
        a = top_end;
    }
    return 0;
}

int remote_memory_access_core(task_record* task, address_space_record* space, uptr address, void* buffer, int length,
                              bool write) {
    auto* buf = static_cast<u8*>(buffer);
    int done = 0;
    rw_sem_read(&space->region_sem);
    while (done < length) {
        page_record* page = nullptr;
        long n = user_pages_pin(task, space, address, 1, write, true, &page, nullptr);
        int left = length - done;
        if (n <= 0) {
            region_record* r = region_find(space, address);
            if (!r || r->start > address || !r->ops || !r->ops->remote_access) break;
            int got = r->ops->remote_access(r, address, buf + done, left, write);
            if (got <= 0) break;
            done += got;
            address += uptr(got);
            continue;
        }
        u32 offset = address & (user_page - 1);
        int bytes = int(user_page - offset);
        if (bytes > left) bytes = left;
        u8* k = static_cast<u8*>(temp_map_page(page));
        if (write) {
            memcpy(k + offset, buf + done, u32(bytes));
            page_dirty_locked(page);
        } else {
            memcpy(buf + done, k + offset, u32(bytes));
        }
        temp_unmap_page(page);
        page_ref_drop(page);
        done += bytes;
        address += uptr(bytes);
    }
    rw_sem_release_read(&space->region_sem);
    return done;
}

int remote_memory_access_space(address_space_record* space, uptr address, void* buffer, int length, bool write) {
    return remote_memory_access_core(nullptr, space, address, buffer, length, write);
}

int remote_memory_access(task_record* task, uptr address, void* buffer, int length, bool write) {
    spinlock_acquire(&task->task_pointer_lock);
    address_space_record* space = task->own_address_space;
    if (space) __atomic_fetch_add(&space->user_count, 1, __ATOMIC_RELAXED);
    spinlock_release(&task->task_pointer_lock);
    if (!space) return 0;
    int n = remote_memory_access_core(task, space, address, buffer, length, write);
    address_space_put(space);
    return n;
}

long cross_process_copy(address_space_record* target, const io_segment* local, u32 local_count,
                        const io_segment* remote, u32 remote_count, bool write) {
    u32 max_pages = 0;
    for (u32 i = 0; i < remote_count; i++) {
        if (s32(remote[i].length) <= 0) continue;
        u32 n = (remote[i].base + remote[i].length) / user_page - remote[i].base / user_page + 1;
        if (n > max_pages) max_pages = n;
    }
    if (!max_pages) return 0;
    if (max_pages > pin_pass_max) max_pages = pin_pass_max;
    page_record* stack[stack_pages];
    page_record** pages = stack;
    if (max_pages > stack_pages) {
        u32 bytes = 4 * max_pages < 8192 ? 4 * max_pages : 8192;
        pages = static_cast<page_record**>(sized_alloc(bytes, alloc_kernel));
        if (!pages) return -enomem;
        if (max_pages > bytes / 4) max_pages = bytes / 4;
    }
    long copied = 0;
    long err = 0;
    u32 li = 0;
    u32 loff = 0;
    for (u32 ri = 0; ri < remote_count && li < local_count && !err; ri++) {
        if (!remote[ri].length) continue;
        uptr rbase = remote[ri].base;
        u32 rleft = remote[ri].length;
        u32 total = u32((rbase + rleft - 1) / user_page - rbase / user_page + 1);
        while (total && li < local_count && !err) {
            u32 pass = total < max_pages ? total : max_pages;
            rw_sem_read(&target->region_sem);
            long got = user_pages_pin(nullptr, target, page_round_down(rbase), long(pass), write, false, pages, nullptr);
            rw_sem_release_read(&target->region_sem);
            if (got < 0) {
                err = got;
                break;
            }
            for (long p = 0; p < got && rleft && li < local_count; p++) {
                u32 offset = rbase & (user_page - 1);
                u32 in_page = user_page - offset;
                if (in_page > rleft) in_page = rleft;
                u8* k = static_cast<u8*>(temp_map_page(pages[p])) + offset;
                while (in_page && li < local_count) {
                    if (local[li].length == loff) {
                        li++;
                        loff = 0;
                        continue;
                    }
                    u32 n = local[li].length - loff;
                    if (n > in_page) n = in_page;
                    void* lu = reinterpret_cast<void*>(uptr(local[li].base) + loff);
                    u32 left = write ? copy_from_user_space(k, lu, n) : copy_to_user_space(lu, k, n);
                    copied += n - left;
                    if (left) {
                        err = -efault;
                        break;
                    }
                    if (write) page_dirty_locked(pages[p]);
                    k += n;
                    in_page -= n;
                    rleft -= n;
                    rbase += n;
                    loff += n;
                }
                temp_unmap_page(pages[p]);
                if (err) break;
            }
            for (long p = 0; p < got; p++) page_ref_drop(pages[p]);
            if (got < long(pass) && !err) err = -efault;
            total -= pass;
        }
    }
    if (pages != stack) object_free(pages);
    return copied ? copied : err;
}

namespace {
long cross_process_call(s32 id, uptr local, u32 local_count, uptr remote, u32 remote_count, u32 flags, bool write) {
    if (flags) return -einval;
    io_segment lstack[stack_segments], rstack[stack_segments];
    io_segment *l = nullptr, *r = nullptr;
    if (int err = segments_copy_in(local, local_count, lstack, &l, true)) return err;
    if (int err = segments_copy_in(remote, remote_count, rstack, &r, false)) {
        if (l != lstack) object_free(l);
        return err;
    }
    long result;
    address_space_record* target = nullptr;
    rcu_reader_enter();
    task_record* task = id > 0 ? task_by_number(id) : nullptr;
    if (task) task_record_get(task);
    rcu_reader_exit();
    if (task) {
        target = task_address_space_for_access(task, task_access_attach);
        task_record_put(task);
    }
    if (!target) {
        result = -esrch;
    } else if (is_err(target)) {
        result = ptr_err(target) == -eacces ? -eperm : ptr_err(target);
    } else {
        result = cross_process_copy(target, l, local_count, r, remote_count, write);
        address_space_put(target);
    }
    if (l != lstack) object_free(l);
    if (r != rstack) object_free(r);
    return result;
}
}  // namespace

long cross_process_read_syscall(s32 id, uptr local, u32 local_count, uptr remote, u32 remote_count, u32 flags) {
    return cross_process_call(id, local, local_count, remote, remote_count, flags, false);
}

long cross_process_write_syscall(s32 id, uptr local, u32 local_count, uptr remote, u32 remote_count, u32 flags) {
    return cross_process_call(id, local, local_count, remote, remote_count, flags, true);
}

void address_space_adopt(address_space_record* space) {
    task_record* t = current_task();
    spinlock_acquire(&t->task_pointer_lock);
    address_space_record* old = t->active_address_space;
    if (old != space) {
        __atomic_fetch_add(&space->structural_count, 1, __ATOMIC_RELAXED);
        t->active_address_space = space;
    }
    t->own_address_space = space;
    u32 f = irq_save();
    address_space_load(space);
    irq_restore(f);
    spinlock_release(&t->task_pointer_lock);
    if (old && old != space) address_space_drop(old);
}

void address_space_release_adopted(address_space_record* space) {
    task_record* t = current_task();
    spinlock_acquire(&t->task_pointer_lock);
    mm_assert(t->own_address_space == space);
    t->own_address_space = nullptr;
    u32 f = irq_save();
    if (this_cpu(tlb_state_mode) == tlb_mode_active) this_cpu(tlb_state_mode) = tlb_mode_lazy;
    irq_restore(f);
    spinlock_release(&t->task_pointer_lock);
}

}  // namespace kern
