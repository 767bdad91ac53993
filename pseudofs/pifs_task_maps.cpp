// The mapping listings of a task (for its process and for one thread): one line per mapping
// with its range, permissions, offset, backing file and a name for the heap, the stack and the
// system-call page.
#include "core/process/task_address_space.h"
#include "core/process/task_list.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "pseudofs/pifs_task.h"
#include "sched/rwsem.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "x86/register_frame.h"
#include "x86/tls.h"

namespace kern {

namespace {

struct pifs_maps_private {
    inode_record* inode;
    task_record* task;
    address_space_record* space;
    bool group;
};

pifs_maps_private* priv(text_iterator* it) { return static_cast<pifs_maps_private*>(it->private_data); }

void* pifs_maps_start(text_iterator* it, u64* position) {
    pifs_maps_private* p = priv(it);
    p->task = pifs_inode_task_get(p->inode);
    if (!p->task)
        return err_ptr<void>(-esrch);
    if (!pifs_may_trace(p->task)) {
        task_record_put(p->task);
        p->task = nullptr;
        return err_ptr<void>(-eacces);
    }
    p->space = task_address_space_get(p->task);
    if (!p->space)
        return nullptr;
    rw_sem_read(&p->space->region_sem);
    region_record* r = p->space->first_region;
    for (u64 n = *position; r && n; n--)
        r = r->next;
    return r;
}

void* pifs_maps_next(text_iterator*, void* current, u64* position) {
    ++*position;
    return static_cast<region_record*>(current)->next;
}

void pifs_maps_stop(text_iterator* it, void*) {
    pifs_maps_private* p = priv(it);
    if (p->space) {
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
    rwlock_read_acquire(&task_list_lock);
    task_record* t = task;
    do {
        if (register_frame* f = task_user_frame(t))
            if (f->sp >= r->start && f->sp < r->end)
                found = true;
        t = group ? thread_group_next(t) : task;
    } while (!found && t != task);
    rwlock_read_release(&task_list_lock);
    return found;
}

int pifs_maps_line(text_iterator* it, region_record* r, bool group) {
    pifs_maps_private* p = priv(it);
    address_space_record* s = p->space;
    uptr start = r->start;
    if ((r->flags & rf_grows_down) && !(r->prev && r->prev->end == start && (r->prev->flags & rf_grows_down)))
        start += user_page;
    u32 major = 0, minor = 0, number = 0;
    open_file* file = r->file;
    if (file) {
        inode_record* inode = file->path.entry->inode;
        u32 dev = inode->sb->device_number;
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
        if (s->vdso_base && r->start == s->vdso_base)
            name = "[vdso]";
        else if (r->start <= s->break_end && r->end >= s->break_start)
            name = "[heap]";
        else if (region_is_task_stack(r, p->task, group))
            name = "[stack]";
    }
    if (file || name) {
        u32 printed = it->count - before;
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

const text_iterator_ops maps_pid_ops = {
    .start = pifs_maps_start, .stop = pifs_maps_stop, .next = pifs_maps_next, .show = pifs_maps_pid_show};
const text_iterator_ops maps_tid_ops = {
    .start = pifs_maps_start, .stop = pifs_maps_stop, .next = pifs_maps_next, .show = pifs_maps_tid_show};

int pifs_maps_open_common(inode_record* inode, open_file* file, const text_iterator_ops* ops) {
    auto* p = static_cast<pifs_maps_private*>(text_open_private_alloc(file, ops, sizeof(pifs_maps_private)));
    if (!p)
        return -enomem;
    p->inode = inode;
    return 0;
}
int pifs_maps_pid_open(inode_record* inode, open_file* file) { return pifs_maps_open_common(inode, file, &maps_pid_ops); }
int pifs_maps_tid_open(inode_record* inode, open_file* file) { return pifs_maps_open_common(inode, file, &maps_tid_ops); }

}  // namespace

const file_ops pifs_maps_pid_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_maps_pid_open, .release = text_release_private};
const file_ops pifs_maps_tid_file_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_maps_tid_open, .release = text_release_private};

}  // namespace kern
