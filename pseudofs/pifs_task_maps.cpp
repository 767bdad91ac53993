// The mapping listings of a task (for its process and for one thread): one line per mapping
// with its range, permissions, offset, backing file and a name for the heap, the stack and the
// system-call page.
#include "core/process/task_address_space.h"
#include "core/process/task_list.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/huge/huge_pages.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/remote_access.h"
#include "pseudofs/pifs_task.h"
#include "sched/waits/rwsem.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/page_table.h"
#include "x86/entry/register_frame.h"
#include "x86/task/tls.h"

namespace kern {

namespace {

// Walks a task's region list through the text iterator and prints either a line per mapping or
// that line followed by page totals taken from the page tables. Open stores the inode; start turns
// it into a task and an address space, takes region_sem for reading and leaves both references in
// the private record, and stop gives them back. The show functions run in between and rely on that
// lock to keep the region list still. The process and thread variants share this path and differ
// in the group flag, which decides whose stack pointers can earn a region the stack name.
struct pifs_maps_private {
    inode_record* inode;
    // Referenced by start and put by stop; null tells stop that there is nothing to put.
    task_record* task;
    // Non-null also means that region_sem is held for reading, because start takes the two
    // together and stop drops them together.
    address_space_record* space;
    bool group;
};

pifs_maps_private* priv(text_iterator* it) { return static_cast<pifs_maps_private*>(it->private_data); }

// Resolves the task again from the inode on each call. A missing task or a refused trace check
// gives an error pointer, while a task without an address space gives null, which is an empty
// listing.
void* pifs_maps_start(text_iterator* it, u64* position) {
    pifs_maps_private* p = priv(it);
    p->task = pifs_inode_task_get(p->inode);
    if (!p->task)
        return err_ptr<void>(-esrch);
    if (!pifs_may_trace(p->task)) {
        task_record_put(p->task);
        // Cleared after the put because stop puts whatever task it finds here, and a stale pointer
        // would be put twice.
        p->task = nullptr;
        return err_ptr<void>(-eacces);
    }
    p->space = task_address_space_get(p->task);
    if (!p->space)
        return nullptr;
    rw_sem_read(&p->space->region_sem);
    region_record* r = p->space->first_region;
    // The position counts mappings, not bytes: 2 steps over two regions and returns the third.
    // Running off the list leaves null, which ends the listing.
    for (u64 n = *position; r && n; n--)
        r = r->next;
    return r;
}

// Follows the list without locking, since region_sem is still held from start.
void* pifs_maps_next(text_iterator*, void* current, u64* position) {
    ++*position;
    return static_cast<region_record*>(current)->next;
}

void pifs_maps_stop(text_iterator* it, void*) {
    pifs_maps_private* p = priv(it);
    if (p->space) {
        // The semaphore lives inside the address space, so it is released before the put that may
        // end the space's life.
        rw_sem_release_read(&p->space->region_sem);
        address_space_put(p->space);
        p->space = nullptr;
    }
    if (p->task) {
        task_record_put(p->task);
        p->task = nullptr;
    }
}

// Is the user stack pointer of the task (or, for a process, of any of its threads) inside r?
bool region_is_task_stack(const region_record* r, task_record* task, bool group) {
    bool found = false;
    // Keeps the thread ring from changing while it is walked.
    rwlock_read_acquire(&task_list_lock);
    task_record* t = task;
    do {
        if (register_frame* f = task_user_frame(t))
            if (f->sp >= r->start && f->sp < r->end)
                found = true;
        // With group false the step leads back to task itself, so the body runs once; otherwise it
        // goes round the ring until a match or the starting thread.
        t = group ? thread_group_next(t) : task;
    } while (!found && t != task);
    rwlock_read_release(&task_list_lock);
    return found;
}

// Needs region_sem held, as it looks at the neighbouring region as well. It also prints the first
// line of the detailed record.
int pifs_maps_line(text_iterator* it, region_record* r, bool group) {
    pifs_maps_private* p = priv(it);
    address_space_record* s = p->space;
    uptr start = r->start;
    // A region that grows down is listed without its lowest page: with 4096-byte pages,
    // bf800000-bf821000 prints as bf801000-bf821000. If the region just below touches it and also
    // grows down, the page stays, so the two list without a gap between them.
    if ((r->flags & rf_grows_down) && !(r->prev && r->prev->end == start && (r->prev->flags & rf_grows_down)))
        start += user_page;
    u32 major = 0, minor = 0, number = 0;
    open_file* file = r->file;
    if (file) {
        inode_record* inode = file->path.entry->inode;
        u32 dev = inode->sb->device_number;
        // The minor number takes the low 20 bits: device 0x00800001 splits into 8 and 1 and prints
        // as 08:01.
        major = dev >> 20;
        minor = dev & 0xFFFFF;
        number = inode->number;
    }
    u32 before = it->count;
    text_printf(it, "%08x-%08x %c%c%c%c %08llx %02x:%02x %u", u32(start), u32(r->end), (r->flags & rf_read) ? 'r' : '-',
                (r->flags & rf_write) ? 'w' : '-', (r->flags & rf_exec) ? 'x' : '-',
                (r->flags & rf_may_share) ? 's' : 'p', (unsigned long long)(u64(r->page_offset) << 12), major,
                minor, number);
    const char* name = nullptr;
    if (!file) {
        // The first match wins, and the stack test comes last because it takes a lock and may
        // visit many threads. The break comparison includes both ends, so a region that merely
        // touches the break area is named as the heap.
        if (s->vdso_base && r->start == s->vdso_base)
            name = "[vdso]";
        else if (r->start <= s->break_end && r->end >= s->break_start)
            name = "[heap]";
        else if (region_is_task_stack(r, p->task, group))
            name = "[stack]";
    }
    if (file || name) {
        u32 printed = it->count - before;
        // Names line up at column 49. Up to the inode number the line usually takes 38 characters,
        // so inode 0 makes 39 and gets 10 spaces; a line already that long still gets one.
        for (u32 n = printed < 49 ? 49 - printed : 1; n; n--)
            text_putc(it, ' ');
        if (file) {
            text_put_path(it, &file->path, "\n");
        } else {
            text_puts(it, name);
        }
    }
    text_putc(it, '\n');
    return 0;
}

int pifs_maps_pid_show(text_iterator* it, void* record) {
    return pifs_maps_line(it, static_cast<region_record*>(record), true);
}
int pifs_maps_tid_show(text_iterator* it, void* record) {
    return pifs_maps_line(it, static_cast<region_record*>(record), false);
}

// Per-mapping page counts, in bytes; the proportional size carries 12 fraction bits.
struct pifs_region_detail_counts {
    region_record* region;
    u32 resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous, reserved,
        swap;
    u64 proportional;
};

// Called by the page-table walk for a last-level entry. It returns 0 on each path, so an odd entry
// is passed over and the walk continues.
int pifs_region_detail_range(u64* entry, uptr, uptr, pagetable_walk_record* walk) {
    auto* c = static_cast<pifs_region_detail_counts*>(walk->private_data);
    u64 pte = pte_read(entry);
    if (!pte)
        return 0;
    // A nonzero entry that is not present counts as swap, unless it is marked as holding a file
    // offset.
    if (!pte_is_present(pte)) {
        if (!(pte & pte_file_offset))
            c->swap += user_page;
        return 0;
    }
    u64 frame = pte_frame(pte);
    // Must come before pfn_to_page: a frame past the limit has no page record to read.
    if (frame >= page_frame_limit || (pte & pte_special))
        return 0;
    const page_record* page = pfn_to_page(u32(frame));
    c->resident += user_page;
    if (uptr(page->owner) & 1)
        c->anonymous += user_page;
    if ((pte & pte_accessed) || (page->flags & page_flag(pg_referenced)))
        c->referenced += user_page;
    bool dirty = (pte & pte_dirty) || (page->flags & page_flag(pg_dirty));
    // The stored count is one below the number of mappings, so 0 means mapped once and lands in
    // the private totals.
    s32 maps = page->map_count + 1;
    if (maps > 1) {
        (dirty ? c->shared_dirty : c->shared_clean) += user_page;
        // A page mapped three times adds 16777216 / 3 = 5592405, about 1365.3 bytes; the fraction
        // bits save the third of a byte that whole bytes would lose on each such page.
        c->proportional += (u64(user_page) << 12) / u32(maps);
    } else {
        (dirty ? c->private_dirty : c->private_clean) += user_page;
        c->proportional += u64(user_page) << 12;
    }
    return 0;
}

int pifs_region_detail_show(text_iterator* it, region_record* r, bool group) {
    pifs_maps_private* p = priv(it);
    pifs_region_detail_counts c = {};
    c.region = r;
    // Regions flagged huge are not walked, so their page totals print as 0.
    if (r->owner && !(r->flags & rf_huge)) {
        pagetable_walk_record walk = {};
        walk.last_entry = pifs_region_detail_range;
        walk.space = p->space;
        walk.private_data = &c;
        pagetable_range_walk(r->start, r->end, &walk);
    }
    pifs_maps_line(it, r, group);
    // The first shift drops the fraction and leaves bytes, the second turns them into kB. A locked
    // region reports this same figure as its locked size.
    u32 pss_kb = u32((c.proportional >> 12) >> 10);
    text_printf(it,
                "Size:           %8u kB\nRss:            %8u kB\nPss:            %8u kB\n"
                "Shared_Clean:   %8u kB\nShared_Dirty:   %8u kB\nPrivate_Clean:  %8u kB\n"
                "Private_Dirty:  %8u kB\nReferenced:     %8u kB\nAnonymous:      %8u kB\n"
                "AnonHugePages:  %8u kB\nSwap:           %8u kB\nKernelPageSize: %8u kB\n"
                "MMUPageSize:    %8u kB\nLocked:         %8u kB\n",
                u32(r->end - r->start) >> 10, c.resident >> 10, pss_kb, c.shared_clean >> 10, c.shared_dirty >> 10,
                c.private_clean >> 10, c.private_dirty >> 10, c.referenced >> 10, c.anonymous >> 10,
                c.reserved >> 10, c.swap >> 10, region_page_size(r) >> 10, region_mmu_page_size(r) >> 10, (r->flags & rf_locked) ? pss_kb : 0);
    return 0;
}

int pifs_region_detail_process_show(text_iterator* it, void* record) {
    return pifs_region_detail_show(it, static_cast<region_record*>(record), true);
}
int pifs_region_detail_thread_show(text_iterator* it, void* record) {
    return pifs_region_detail_show(it, static_cast<region_record*>(record), false);
}

const text_iterator_ops detail_pid_ops = {
    .start = pifs_maps_start, .stop = pifs_maps_stop, .next = pifs_maps_next, .show = pifs_region_detail_process_show};
const text_iterator_ops detail_tid_ops = {
    .start = pifs_maps_start, .stop = pifs_maps_stop, .next = pifs_maps_next, .show = pifs_region_detail_thread_show};

const text_iterator_ops maps_pid_ops = {
    .start = pifs_maps_start, .stop = pifs_maps_stop, .next = pifs_maps_next, .show = pifs_maps_pid_show};
const text_iterator_ops maps_tid_ops = {
    .start = pifs_maps_start, .stop = pifs_maps_stop, .next = pifs_maps_next, .show = pifs_maps_tid_show};

// Takes no reference on the task or its space, so an open listing that is not being read pins
// neither. The ops table passed in fixes which variant the file shows.
int pifs_maps_open_common(inode_record* inode, open_file* file, const text_iterator_ops* ops) {
    auto* p = static_cast<pifs_maps_private*>(text_open_private_alloc(file, ops, sizeof(pifs_maps_private)));
    if (!p)
        return -enomem;
    p->inode = inode;
    return 0;
}
int pifs_maps_pid_open(inode_record* inode, open_file* file) { return pifs_maps_open_common(inode, file, &maps_pid_ops); }
int pifs_maps_tid_open(inode_record* inode, open_file* file) { return pifs_maps_open_common(inode, file, &maps_tid_ops); }
int pifs_region_detail_process_open(inode_record* inode, open_file* file) {
    return pifs_maps_open_common(inode, file, &detail_pid_ops);
}
int pifs_region_detail_thread_open(inode_record* inode, open_file* file) {
    return pifs_maps_open_common(inode, file, &detail_tid_ops);
}

}  // namespace

// The release function pairs with the private record that open allocates.
const file_ops pifs_maps_pid_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_maps_pid_open, .release = text_release_private};
const file_ops pifs_maps_tid_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_maps_tid_open, .release = text_release_private};
const file_ops pifs_smaps_pid_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_region_detail_process_open, .release = text_release_private};
const file_ops pifs_smaps_tid_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_region_detail_thread_open, .release = text_release_private};

}  // namespace kern
