// Mapping calls: where a mapping goes, its checks and creation, unmapping, the program break
// and the end of a whole space.
#include "memory/space/mmap.h"
#include "memory/huge/huge_pages.h"
#include "memory/ramstore/ramstore.h"
#include "core/kernel/profiler.h"

#include "base/preempt.h"

#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/process/task_record.h"
#include "memory/space/commit.h"
#include "memory/space/fault.h"
#include "memory/merging/merge.h"
#include "memory/space/mlock.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/open_file.h"
#include "vfs/files/file_lock.h"
#include "vfs/block/async_io.h"
#include "trace/perf/pmc.h"
#include "x86/task/ldt.h"

namespace kern {

namespace {

// Chooses addresses for mappings, creates and removes regions, moves the program break, and
// builds, copies and destroys whole address spaces. A mapping passes from map_syscall through
// region_map_core, which checks the request and picks an address, to region_map, which clears the
// range, charges memory and links or merges the region. Regions sit in both a list and a tree, and
// changes to them in a live space need region_sem held for writing. The placement searches share
// free_area_hint and cached_hole_size, which region_unmap corrects through the space's unmap_hint.
constexpr u32 personality_read_implies_exec = 0x400000;

u32 task_personality() {
    task_record* t = current_task();
    return t ? t->personality : 0;
}

// The byte limit is cut down to whole pages: 65536 allows 16 pages of 4 KB, so 10 locked pages
// plus 6 pass and plus 7 do not, unless the task has the capability.
bool locked_limit_exceeded(address_space_record* space, u32 pages) {
    u32 limit = resource_limit_current(limit_memlock);
    if (limit == limit_infinity) return false;
    return u64(space->locked_pages) + pages > limit / user_page && !capability_check(capability_ipc_lock);
}

}  // namespace

// Placement -----------------------------------------------------------------------------

namespace {
// What both placement directions decide before searching: a length that cannot fit, a fixed
// address, or a hint whose range is free: true with the answer in *result. False when a search
// is needed.
bool placement_prologue(address_space_record* space, uptr address, u32 length, u32 flags, long* result) {
    if (length > user_space_end) return *result = -enomem, true;
    // A fixed address is returned unchecked, even if it is occupied. mapping_address_choose tests
    // its range and alignment, and region_map unmaps what is there.
    if (flags & map_fixed) return *result = long(address), true;
    if (address) {
        address = page_round_up(address);
        if (address <= user_space_end - length) {
            region_record* r = region_find(space, address);
            // region_find gives the first region ending above the address, so the range is free if
            // it ends at or before that region's start.
            if (!r || address + length <= r->start) return *result = long(address), true;
        }
    }
    return false;
}
}  // namespace

// First-fit search upwards. cached_hole_size records the largest gap passed over below
// free_area_hint, which lets a longer request start at the hint directly.
long unmapped_area_bottom_up(address_space_record* space, open_file*, uptr address, u32 length, u32, u32 flags) {
    if (long early; placement_prologue(space, address, length, flags, &early)) return early;
    uptr start;
    // The request may fit a gap skipped earlier, so the search starts over from the bottom and
    // measures the gaps anew.
    if (length <= space->cached_hole_size) {
        start = mmap_legacy_base;
        space->cached_hole_size = 0;
    } else {
        start = space->free_area_hint;
    }
    uptr candidate = start;
full_search:
    for (region_record* r = region_find(space, candidate);; r = r->next) {
        if (candidate > user_space_end - length) {
            // If the search began at the hint, one more pass from the bottom is made. As start is
            // then the base, a second failure ends with -enomem.
            if (start != mmap_legacy_base) {
                start = candidate = mmap_legacy_base;
                space->cached_hole_size = 0;
                goto full_search;
            }
            return -enomem;
        }
        // With regions at base to +0x1000 and +0x2000 to +0x5000, a length of 0x3000 skips the
        // 0x1000 gap, records its size, returns base + 0x5000 and sets the hint to base + 0x8000.
        if (!r || candidate + length <= r->start) {
            space->free_area_hint = candidate + length;
            return long(candidate);
        }
        if (candidate + space->cached_hole_size < r->start) space->cached_hole_size = u32(r->start - candidate);
        candidate = r->end;
    }
}

// Searches downwards from free_area_hint, then once more from mmap_base, and finally falls back to
// the upward search.
long unmapped_area_top_down(address_space_record* space, open_file* file, uptr address, u32 length, u32 page_offset,
                            u32 flags) {
    if (long early; placement_prologue(space, address, length, flags, &early)) return early;
    // Some gap above the hint may be large enough, so the search goes back to the top.
    if (length <= space->cached_hole_size) {
        space->cached_hole_size = 0;
        space->free_area_hint = space->mmap_base;
    }
    for (;;) {
        uptr start = space->free_area_hint;
        if (start >= length) {
            uptr candidate = start - length;
            for (;;) {
                region_record* r = region_find(space, candidate);
                if (!r || candidate + length <= r->start) {
                    space->free_area_hint = candidate;
                    return long(candidate);
                }
                if (candidate + space->cached_hole_size < r->start)
                    space->cached_hole_size = u32(r->start - candidate);
                // Nothing of this length fits below the region, and the subtraction on the next
                // line would wrap.
                if (length >= r->start) break;
                // Try directly below the blocking region. With hint 0xb7000000, length 0x2000 and
                // a region at 0xb6ffe000, the second candidate is 0xb6ffc000.
                candidate = r->start - length;
            }
        }
        if (start == space->mmap_base) break;
        space->free_area_hint = space->mmap_base;
        space->cached_hole_size = 0;
    }
    // The largest possible size makes the upward search begin at its base whatever the length.
    space->cached_hole_size = ~0u;
    space->free_area_hint = mmap_legacy_base;
    long a = unmapped_area_bottom_up(space, file, address, length, page_offset, flags);
    // Both values are put back for searching downwards, and the next request begins again at
    // mmap_base.
    space->free_area_hint = space->mmap_base;
    space->cached_hole_size = ~0u;
    return a;
}

// Freed space below the hint would be missed by a search starting there, so the hint moves down.
// Addresses under the search base are ignored.
void unmapped_area_hint_bottom_up(address_space_record* space, uptr freed) {
    if (freed >= mmap_legacy_base && freed < space->free_area_hint) space->free_area_hint = freed;
}

// Mirror of the upward case: freed space above the hint raises it, but never beyond mmap_base,
// where downward searches begin.
void unmapped_area_hint_top_down(address_space_record* space, uptr freed) {
    if (freed > space->free_area_hint) space->free_area_hint = freed;
    if (space->free_area_hint > space->mmap_base) space->free_area_hint = space->mmap_base;
}

// The file's own method goes first, then the space's, then the upward search. Whatever was chosen,
// fixed addresses included, passes the checks at the end.
long mapping_address_choose(address_space_record* space, open_file* file, uptr address, u32 length, u32 page_offset,
                            u32 flags) {
    if (length > user_space_end) return -enomem;
    long a;
    if (file && file->ops && file->ops->get_unmapped_area)
        a = file->ops->get_unmapped_area(file, address, length, page_offset, flags);
    else if (space->placement)
        a = space->placement(space, file, address, length, page_offset, flags);
    else
        a = unmapped_area_bottom_up(space, file, address, length, page_offset, flags);
    // Error codes -1 to -4095 appear as 0xffffffff down to 0xfffff001, so a value above this bound
    // is passed on as an error.
    if (uptr(a) > 0xfffff000u) return a;
    if (uptr(a) > user_space_end - length) return -enomem;
    if (uptr(a) & (user_page - 1)) return -einval;
    return a;
}

// Mapping ----------------------------------------------------------------------------

namespace {
// A file's mmap operation may insert entries before it fails; the region is not linked yet,
// so its range is free and the tables are freed only up to the neighbours' ranges.
void failed_mapping_entries_remove(address_space_record* space, region_record* r) {
    // As the region is not linked yet, this lookup finds its real neighbours, whose page tables
    // must survive.
    region_position pos;
    region_position_find(space, r->start, &pos);
    region_record* next = pos.prev ? pos.prev->next : space->first_region;
    unmap_batch b;
    unmap_batch_begin(&b, space, false);
    region_range_unmap_entries(&b, r, r->start, r->end, nullptr, nullptr);
    pagetables_free_range(&b, r->start, r->end, pos.prev ? pos.prev->end : 0, next ? next->start : 0);
    unmap_batch_end(&b, r->start, r->end);
}
}  // namespace

long region_map_core(address_space_record* space, open_file* file, uptr address, u32 length, u32 prot, u32 flags,
                     u32 page_offset) {
    // Under this personality readable mappings also become executable, except for files on a mount
    // that forbids execution.
    if ((prot & rf_read) && (task_personality() & personality_read_implies_exec) && (!file || !file->no_exec_mount))
        prot |= rf_exec;
    if (length == 0) return -einval;
    if (!(flags & map_fixed)) {
        address = page_round_down(address);
        // A low hint is raised to the lowest permitted address; a fixed request is not moved here.
        if (address && address < mmap_min_address) address = page_round_up(mmap_min_address);
    }
    uptr len = page_round_up(length);
    // A length above the last page boundary, such as 0xfffff001, rounds up to zero.
    if (len == 0) return -enomem;
    // A range that runs past the largest file offset is an overflow whatever its length.
    if (u64(page_offset) + len / user_page > 0xffffffffull) return -eoverflow;
    if (len > user_space_end) return -enomem;
    if (space->region_count > region_count_limit) return -enomem;
    u32 type = flags & map_type_mask;
    if (type != map_shared && type != map_private) return -einval;
    long a = mapping_address_choose(space, file, address, u32(len), page_offset, flags);
    // A valid address has its page-offset bits clear, while error codes from -1 to -4095 do not,
    // so this one test tells them apart.
    if (uptr(a) & (user_page - 1)) return a;
    address = uptr(a);
    u32 rflags = (flags & 0x3900) | (prot & 7) | space->default_flags | rf_may_read | rf_may_write | rf_may_exec;
    if (flags & map_locked) {
        if (!lock_allowed()) return -eperm;
    }
    // default_flags can bring in rf_locked after lock_all_flags_set asked for future mappings, so
    // a request without map_locked can also fail here.
    if ((rflags & rf_locked) && locked_limit_exceeded(space, u32(len / user_page))) return -eagain;
    if (file) {
        // A file that cannot be mapped at all says so before its open mode is judged.
        if (!file->ops || !file->ops->mmap) return -enodev;
        if (type == map_shared) {
            if ((prot & rf_write) && !(file->mode & file_mode_write)) return -eacces;
            // Writes through a shared mapping could change existing contents, which an append-only
            // descriptor does not permit.
            if ((file->status_flags & file_status_append) && (file->mode & file_mode_write)) return -eacces;
            // A shared mapping changes the file without asking the locks: not beside another
            // owner's mandatory lock.
            inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
            if (lock_mandatory_inode(inode))
                if (int e = mandatory_lock_check(inode)) return e;
            rflags |= rf_shared | rf_may_share;
            // A file opened without write access can never be written through this mapping, so it
            // loses rf_shared as well as the right to become writable; rf_may_share still records
            // the request.
            if (!(file->mode & file_mode_write)) rflags &= ~(rf_may_write | rf_shared);
        }
        if (!(file->mode & file_mode_read)) return -eacces;
        if (file->no_exec_mount) {
            if (prot & rf_exec) return -eperm;
            rflags &= ~rf_may_exec;
        }
    } else if (type == map_shared) {
        page_offset = 0;
        rflags |= rf_shared | rf_may_share;
    } else {
        // Tying the offset to the address makes neighbouring anonymous regions run on: with 4 KB
        // pages, 0x40000000 gives 0x40000, and a mapping two pages later gives 0x40002, so they
        // can merge.
        page_offset = u32(address / user_page);
    }
    if (int err = sechook_mmap_check(file, prot, prot, flags, address, 0)) return err;
    return region_map(space, file, address, u32(len), flags, rflags, page_offset);
}

// Needs region_sem for writing and a page-aligned range that has passed region_map_core's checks.
// Returns the address, or an error after giving back its charge and references.
long region_map(address_space_record* space, open_file* file, uptr address, u32 length, u32 flags,
                u32 rflags, u32 page_offset) {
    uptr end = address + length;
    for (;;) {
        region_record* r = region_find(space, address);
        if (!r || r->start >= end) break;
        // Old mappings in the range are removed first, which matters for fixed addresses. They are
        // not restored if a later step fails.
        if (region_unmap(space, address, length)) return -enomem;
    }
    if (!address_space_may_grow(space, length / user_page)) return -enomem;
    // Under strict overcommit the request to skip the reservation is ignored, so the mapping is
    // charged like others.
    if ((flags & map_no_reserve) && overcommit_mode != overcommit_never) rflags |= rf_no_reserve;
    u32 pages = length / user_page;
    bool charged = false;
    // Huge pages are promised by the pool's own reservations, not by the commit charge.
    if ((rflags & (rf_no_reserve | rf_shared | rf_write)) == rf_write && !(file && huge_file_is(file))) {
        if (commit_charge_hook(space, pages)) return -enomem;
        charged = true;
        rflags |= rf_accounted;
    }
    region_position at;
    region_position_find(space, address, &at);
    // Only mappings without a file are offered for merging; a file must have its mmap operation
    // called on a new region.
    region_record* r = file ? nullptr : region_merge(space, at.prev, address, end, rflags, nullptr, file, page_offset);
    if (!r) {
        r = region_record_alloc();
        if (!r) {
            if (charged) commit_uncharge(pages);
            return -enomem;
        }
        r->owner = space;
        r->start = address;
        r->end = end;
        r->flags = rflags;
        r->protection = region_page_protection(rflags);
        r->page_offset = page_offset;
        if (file) {
            if (rflags & rf_grows_down) {
                region_record_free(r);
                if (charged) commit_uncharge(pages);
                return -einval;
            }
            // The region holds its own file reference, taken before the operation runs and given
            // back if it fails.
            file_get(file);
            r->file = file;
            int err = file->ops->mmap(file, r);
            if (err) {
                // Entries are removed while r->file is still set and referenced; only then are the
                // file and the record released.
                failed_mapping_entries_remove(space, r);
                r->file = nullptr;
                file_put(file);
                region_record_free(r);
                if (charged) commit_uncharge(pages);
                return err;
            }
            // The file's operation may have changed the start and flags, so the accounting below
            // must use the region's values.
            address = r->start;
            rflags = r->flags;
            if (rflags & rf_executable) space->exe_map_count++;
        } else if (rflags & rf_shared) {
            // Shared anonymous memory is an unlinked file of the in-memory file system.
            int err = (rflags & rf_grows_down) ? -einval : ramstore_shared_anon_setup(r);
            if (err) {
                region_record_free(r);
                if (charged) commit_uncharge(pages);
                return err;
            }
            rflags = r->flags;
        }
        // Protection is computed as for a private region although r->flags keeps rf_shared, so
        // that writes can be noticed.
        if (region_wants_write_notify(r)) r->protection = region_page_protection(rflags & ~rf_shared);
        region_position pos;
        // Looked up again because the mmap operation may have moved r->start since the first
        // lookup.
        region_position_find(space, r->start, &pos);
        region_link(space, r, &pos);
    }
    event_mapping_notify(r);
    space->total_pages += pages;
    region_account_pages(space, rflags, file, s32(pages));
    if (rflags & rf_locked) {
        // A nonzero result means that rf_locked was dropped again, so those pages must not enter
        // locked_pages.
        if (region_pages_lock(r, address, address + length) == 0) space->locked_pages += pages;
    } else if ((flags & (map_populate | map_non_blocking)) == map_populate) {
        // Population faults the pages in through the running task's space; a space being
        // built for someone else is left to fault on first touch.
        if (current_address_space() == space) range_fault_in(address, address + length);
    }
    return long(address);
}

long map_core_by_offset(address_space_record* space, open_file* file, uptr address, u32 length, u32 prot,
                        u32 flags, u32 byte_offset) {
    // The offset must be whole pages and the end must stay below 4 GB: 0xfffff000 with one 4 KB
    // page reaches 0x100000000 and is refused.
    if (byte_offset & (user_page - 1)) return -einval;
    if (u64(byte_offset) + page_round_up(length) > 0xffffffffull) return -einval;
    return region_map_core(space, file, address, length, prot, flags, byte_offset / user_page);
}

long map_region_locked(open_file* file, uptr address, u32 length, u32 prot, u32 flags, u32 byte_offset) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    rw_sem_write(&space->region_sem);
    long a = map_core_by_offset(space, file, address, length, prot, flags, byte_offset);
    rw_sem_release_write(&space->region_sem);
    return a;
}

long map_syscall(uptr address, u32 length, u32 prot, u32 flags, int descriptor, u32 page_offset) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    open_file* file = nullptr;
    if (!(flags & map_anonymous)) {
        if (flags & map_huge) return -einval;
        // A negative descriptor becomes a number no table holds.
        file = file_from_descriptor(u32(descriptor));
        if (!file) return -ebadf;
    } else if (flags & map_huge) {
        // Anonymous huge pages are an unlinked file of the huge-page file system's own mount;
        // the mapping itself reserves its pages (unless it asks for none).
        file = huge_file_setup("anon_hugepage", length, rf_no_reserve);
        if (is_err(file)) return ptr_err(file);
        flags &= ~map_anonymous;
        page_offset = 0;
    }
    // Deny-write and executable-file are the program loader's to ask for, not a user's.
    flags &= ~(map_deny_write | map_executable);
    long a = -einval;
    // Protection bits beyond the lowest three are refused without an early return, so the file
    // reference below is still dropped.
    if (!(prot & ~7u)) {
        rw_sem_write(&space->region_sem);
        a = region_map_core(space, file, address, length, prot, flags, page_offset);
        rw_sem_release_write(&space->region_sem);
    }
    // Drops the reference taken here; a region that was created holds its own.
    if (file) file_put(file);
    return a;
}

// Takes the six arguments from a block in user memory. The last is a byte offset and is converted
// to pages.
long map_syscall_block(uptr user_block) {
    u32 w[6];
    if (copy_from_user_space(w, reinterpret_cast<const void*>(user_block), sizeof w)) return -efault;
    if (w[5] & (user_page - 1)) return -einval;
    return map_syscall(w[0], w[1], w[2], w[3], int(w[4]), w[5] / user_page);
}

// Unmapping ------------------------------------------------------------------------------

void region_range_unmap_pages(address_space_record* space, region_record* r, region_record* prev, uptr start,
                              uptr end) {
    unmap_batch b;
    unmap_batch_begin(&b, space, false);
    // The peak is noted before the pages go, as the resident counts are about to fall.
    u32 rss = u32(space->resident[resident_file] + space->resident[resident_anon]);
    if (rss > space->hiwater_resident) space->hiwater_resident = rss;
    u32 accounted = 0;
    regions_unmap_pages(&b, r, start, end, &accounted, nullptr);
    if (accounted) commit_uncharge(accounted);
    region_record* last = r;
    while (last->next && last->next->start < end) last = last->next;
    // The neighbours' edges bound which page tables may be freed, because a table can also serve
    // addresses outside this range. A zero upper edge means that no region follows.
    pagetables_free_for_regions(&b, r, prev ? prev->end : 0, last->next ? last->next->start : 0);
    unmap_batch_end(&b, start, end);
}

// Needs region_sem for writing. An unmapped range is a success. Splitting comes first, as it can
// fail; from the detaching onwards no step returns an error.
int region_unmap(address_space_record* space, uptr start, u32 length) {
    if ((start & (user_page - 1)) || start > user_space_end || length > user_space_end - start) return -einval;
    uptr len = page_round_up(length);
    if (len == 0) return -einval;
    uptr end = start + len;
    region_record* r = region_find(space, start);
    if (!r || r->start >= end) return 0;
    region_record* prev = r->prev;
    if (r->start < start) {
        // Cutting a hole in the middle of one region leaves one more than before, so the limit is
        // tested first.
        if (end < r->end && space->region_count >= region_count_limit) return -enomem;
        if (int err = region_split(space, r, start, false)) return err;
        // r keeps the part below start, and the new region after it is the first to go. For 0x3000
        // to 0x5000 out of 0x1000 to 0x9000, prev ends at 0x3000 and the next split leaves 0x5000
        // to 0x9000.
        prev = r;
        r = r->next;
    }
    region_record* last = region_find(space, end);
    if (last && last->start < end) {
        if (int err = region_split(space, last, end, true)) return err;
        // The lower part is the new region; the detached run now starts again at r.
        r = prev ? prev->next : space->first_region;
    }
    if (space->locked_pages) {
        for (region_record* x = r; x && x->start < end; x = x->next)
            if (x->flags & rf_locked) {
                // After the splits each region in the run lies wholly inside the range, so its
                // full size is subtracted.
                space->locked_pages -= region_pages(x);
                region_pages_unlock(x, x->start, x->end);
            }
    }
    // Detach [r, tail] from the tree and count; the list stays linked until the pages are gone
    // so the removal walks can follow it.
    region_record* tail = r;
    while (tail->next && tail->next->start < end) tail = tail->next;
    region_record* after = tail->next;
    for (region_record* x = r;; x = x->next) {
        rbtree_erase(&x->tree_node, &space->region_tree);
        space->region_count--;
        if (x == tail) break;
    }
    // The cached region may be one of those just detached.
    space->find_cache = nullptr;
    uptr freed;
    // The freed gap is reported by its lower edge for upward searches and by its upper edge for
    // downward ones.
    if (space->unmap_hint == unmapped_area_hint_bottom_up || !space->unmap_hint)
        freed = prev ? prev->end : space->mmap_base;
    else
        freed = after ? after->start : space->mmap_base;
    if (space->unmap_hint) space->unmap_hint(space, freed);
    // Cut the run out of the list, keeping its own links for the walks below.
    tail->next = nullptr;
    if (prev)
        prev->next = after;
    else
        space->first_region = after;
    if (after) after->prev = prev;
    region_record* detached = r;
    // The run is now a list of its own, ending at tail, so the walks below cannot reach regions
    // that stay mapped.
    detached->prev = nullptr;
    {
        unmap_batch b;
        unmap_batch_begin(&b, space, false);
        u32 rss = u32(space->resident[resident_file] + space->resident[resident_anon]);
        if (rss > space->hiwater_resident) space->hiwater_resident = rss;
        u32 accounted = 0;
        regions_unmap_pages(&b, detached, start, end, &accounted, nullptr);
        if (accounted) commit_uncharge(accounted);
        pagetables_free_for_regions(&b, detached, prev ? prev->end : 0, after ? after->start : 0);
        unmap_batch_end(&b, start, end);
    }
    // The peak of total_pages is saved before the loop below lowers it.
    if (space->total_pages > space->hiwater_total) space->hiwater_total = space->total_pages;
    for (region_record* x = detached; x;) {
        u32 pages = region_pages(x);
        space->total_pages -= pages;
        region_account_pages(space, x->flags, x->file, -s32(pages));
        // region_free returns the following region, since x cannot be read after it.
        x = region_free(x);
    }
    return 0;
}

int region_unmap_locked(uptr start, u32 length) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    rw_sem_write(&space->region_sem);
    int err = region_unmap(space, start, length);
    rw_sem_release_write(&space->region_sem);
    return err;
}

long unmap_syscall(uptr start, u32 length) {
    profile_unmap_notify(start);
    return region_unmap_locked(start, length);
}

// Program break ---------------------------------------------------------------------------

long break_core(address_space_record* space, uptr address, u32 length) {
    uptr len = page_round_up(length);
    if (!len) return long(address);
    if (int err = sechook_mmap_check(nullptr, 0, 0, 0, address, 1)) return err;
    u32 rflags = 0x100077u & ~u32(rf_exec);
    if (task_personality() & personality_read_implies_exec) rflags |= rf_exec;
    rflags |= space->default_flags;
    long a = mapping_address_choose(space, nullptr, address, u32(len), 0, map_fixed);
    if (uptr(a) & (user_page - 1)) return a;
    u32 pages = u32(len / user_page);
    if ((rflags & rf_locked) && locked_limit_exceeded(space, pages)) return -eagain;
    for (;;) {
        region_record* r = region_find(space, address);
        if (!r || r->start >= address + len) break;
        if (region_unmap(space, address, u32(len))) return -enomem;
    }
    if (!address_space_may_grow(space, pages)) return -enomem;
    if (space->region_count > region_count_limit) return -enomem;
    if (commit_charge_hook(space, pages)) return -enomem;
    region_position pos;
    region_position_find(space, address, &pos);
    region_record* r = region_merge(space, pos.prev, address, address + len, rflags, nullptr, nullptr,
                                    u32(address / user_page));
    if (!r) {
        r = region_record_alloc();
        if (!r) {
            // The charge was taken before the record was allocated, so it goes back here. After a
            // merge it stays with the enlarged region.
            commit_uncharge(pages);
            return -enomem;
        }
        r->owner = space;
        r->start = address;
        r->end = address + len;
        r->page_offset = u32(address / user_page);
        r->flags = rflags;
        r->protection = region_page_protection(rflags);
        region_position_find(space, address, &pos);
        region_link(space, r, &pos);
    }
    space->total_pages += pages;
    if (rflags & rf_locked) {
        space->locked_pages += pages;
        region_pages_lock(r, address, address + len);
    }
    return long(address);
}

long break_extend_locked(uptr address, u32 length) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    rw_sem_write(&space->region_sem);
    long a = break_core(space, address, length);
    rw_sem_release_write(&space->region_sem);
    return a;
}

// Refusals do not return an error once a space exists: the caller gets the unchanged break and
// must compare it with the request.
long break_syscall(uptr new_break) {
    address_space_record* space = current_address_space();
    if (!space) return -einval;
    rw_sem_write(&space->region_sem);
    uptr result = space->break_end;
    do {
        if (new_break < space->break_start) break;
        u32 limit = resource_limit_current(2);  // data size
        // The limit covers the break area together with the program's data segment.
        if (limit != limit_infinity &&
            u64(new_break - space->break_start) + (space->data_end - space->data_start) > limit)
            break;
        uptr new_aligned = page_round_up(new_break);
        uptr old_aligned = page_round_up(space->break_end);
        // Within the same page only the number changes: with 4 KB pages, 0x804a100 and 0x804a800
        // both round up to 0x804b000.
        if (new_aligned == old_aligned) {
            result = space->break_end = new_break;
            break;
        }
        if (new_break <= space->break_end) {
            // Only whole pages above the new break are removed, and the break moves only if that
            // succeeds.
            if (!region_unmap(space, new_aligned, u32(old_aligned - new_aligned))) result = space->break_end = new_break;
            break;
        }
        if (new_aligned > user_space_end - user_page) break;
        region_record* r = region_find(space, old_aligned);
        // One page beyond the new break must be free too, which keeps a gap before the next
        // region.
        if (r && r->start < new_aligned + user_page) break;
        if (break_core(space, old_aligned, u32(new_aligned - old_aligned)) != long(old_aligned)) break;
        result = space->break_end = new_break;
    } while (false);
    rw_sem_release_write(&space->region_sem);
    return long(result);
}

// Life of a space ---------------------------------------------------------------------------

address_space_record* address_space_alloc() {
    auto* s = static_cast<address_space_record*>(sized_alloc(sizeof(address_space_record), alloc_kernel));
    if (!s) return nullptr;
    address_space_init(s);
    s->placement = unmapped_area_bottom_up;
    s->unmap_hint = unmapped_area_hint_bottom_up;
    if (!page_dir_alloc(s)) {
        object_free(s);
        return nullptr;
    }
    return s;
}

// Runs when the last user is gone. The record and top table stay, as structural references may
// remain.
void address_space_teardown(address_space_record* space) {
    // The program file exec recorded for the image.
    if (open_file* exe = space->exe_file) {
        space->exe_file = nullptr;
        file_put(exe);
    }
    if (space->locked_pages) {
        for (region_record* r = space->first_region; r; r = r->next)
            if (r->flags & rf_locked) region_pages_unlock(r, r->start, r->end);
    }
    region_record* first = space->first_region;
    if (!first) return;
    unmap_batch b;
    unmap_batch_begin(&b, space, true);
    u32 accounted = 0;
    // The range covers all addresses, and the zero bounds below mean that no neighbour needs a
    // table kept.
    regions_unmap_pages(&b, first, 0, ~uptr(0), &accounted, nullptr);
    if (accounted) commit_uncharge(accounted);
    pagetables_free_for_regions(&b, first, 0, 0);
    unmap_batch_end(&b, 0, ~uptr(0));
    for (region_record* r = first; r;) r = region_free(r);
    space->first_region = nullptr;
    space->region_tree.node = nullptr;
    space->find_cache = nullptr;
    space->region_count = 0;
    // With the regions gone, the table count must have come back to zero; anything else means a
    // table was lost or counted wrongly.
    mm_assert(space->table_pages == 0);
}

// The order matters: flush, leave the tables on this CPU, then free the local descriptor table,
// the page directory and finally the record that points to them.
void address_space_free(address_space_record* space) {
    // No CPU may keep the tables loaded, even lazily, once they are freed.
    mm_tlb_flush(space);
    {
        preempt_guard g;  // the check and the leave on one CPU
        if (this_cpu(tlb_state_active_space) == space) {
            if (this_cpu(tlb_state_mode) == tlb_mode_active) this_cpu(tlb_state_mode) = tlb_mode_lazy;
            tlb_leave_lazy(this_cpu_id());
        }
    }
    ldt_destroy(space);
    page_dir_free(space, space->top_table);
    object_free(space);
}

// structural_count keeps the record and top table; user_count in address_space_put keeps the
// mappings. The users together hold one structural count.
void address_space_drop(address_space_record* space) {
    if (__atomic_sub_fetch(&space->structural_count, 1, __ATOMIC_ACQ_REL) == 0) address_space_free(space);
}

void address_space_put(address_space_record* space) {
    if (__atomic_sub_fetch(&space->user_count, 1, __ATOMIC_ACQ_REL) == 0) {
        // Asynchronous I/O is ended and the space leaves page merging while its regions still
        // exist; teardown then frees them, and the last step drops the users' structural count.
        async_io_exit_mm(space);
        if (__atomic_load_n(&space->flags, __ATOMIC_ACQUIRE) & space_flag_mergeable) merge_space_unregister(space);
        address_space_teardown(space);
        address_space_drop(space);
    }
}

// Returns a copy for a new process, or null after undoing the partial work. The parent's
// region_sem is held for writing so its regions stay still during the walk.
address_space_record* address_space_duplicate(address_space_record* parent) {
    address_space_record* child = address_space_alloc();
    if (!child) return nullptr;
    // The child runs on the parent's segments: it starts with a copy of its local table.
    if (ldt_copy_for_new_mm(current_task(), child)) {
        address_space_put(child);
        return nullptr;
    }
    rw_sem_write(&parent->region_sem);
    child->placement = parent->placement;
    child->unmap_hint = parent->unmap_hint;
    child->mmap_base = parent->mmap_base;
    child->free_area_hint = parent->free_area_hint;
    // Memory locks are not inherited: the default loses rf_locked here, and each copied region
    // loses it below.
    child->default_flags = parent->default_flags & ~rf_locked;
    child->break_start = parent->break_start;
    child->break_end = parent->break_end;
    child->stack_start = parent->stack_start;
    child->vdso_base = parent->vdso_base;
    // What exec recorded of the program (dumpable mode, layout, start-up vector) goes along.
    child->flags = parent->flags & ~space_flag_mergeable;
    child->code_start = parent->code_start, child->code_end = parent->code_end;
    child->data_start = parent->data_start, child->data_end = parent->data_end;
    child->arg_start = parent->arg_start, child->arg_end = parent->arg_end;
    child->env_start = parent->env_start, child->env_end = parent->env_end;
    memcpy(child->saved_auxv, parent->saved_auxv, sizeof child->saved_auxv);
    int err = 0;
    region_record* prev = nullptr;
    for (region_record* r = parent->first_region; r; r = r->next) {
        if (r->flags & rf_dont_copy) continue;
        u32 pages = region_pages(r);
        if ((r->flags & rf_accounted) && commit_charge_hook(child, pages)) {
            err = -enomem;
            break;
        }
        region_record* n = region_record_alloc();
        if (!n) {
            // The region is not linked yet, so its charge must be returned by hand. Once linked,
            // address_space_put cleans it up with the rest.
            if (r->flags & rf_accounted) commit_uncharge(pages);
            err = -enomem;
            break;
        }
        *n = *r;
        // The structure copy also brought the parent's list links and anonymous record; they are
        // reset here so that the child does not join the parent's lists.
        list_init(&n->chain_list);
        n->owner = child;
        n->flags &= ~rf_locked;
        n->anon = nullptr;
        n->next = n->prev = nullptr;
        if (anon_region_fork(n, r)) {
            region_record_free(n);
            if (r->flags & rf_accounted) commit_uncharge(pages);
            err = -enomem;
            break;
        }
        if (n->file) file_get(n->file);
        // A private child forgets its parent's promise: its faults are not guaranteed.
        if (n->flags & rf_huge) huge_region_reservations_reset(n);
        region_position pos;
        region_position_find(child, n->start, &pos);
        region_link(child, n, &pos);
        child->total_pages += pages;
        region_account_pages(child, n->flags, n->file, s32(pages));
        err = pagetables_copy_for_fork(child, parent, r);
        // Called even when copying the page tables failed: the region is already linked and will
        // be torn down like a complete one, so it must have been opened first.
        if (n->ops && n->ops->open) n->ops->open(n);
        if (err) break;
        prev = n;
    }
    (void)prev;
    // The child's mergeable regions are scanned as its parent's are, once they all exist.
    if (!err && (parent->flags & space_flag_mergeable)) err = merge_space_register(child);
    rw_sem_release_write(&parent->region_sem);
    if (err) {
        // Done after the parent's semaphore is released. Dropping the only user tears down the
        // regions copied so far.
        address_space_put(child);
        return nullptr;
    }
    return child;
}

}  // namespace kern
