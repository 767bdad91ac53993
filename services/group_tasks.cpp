// A group's tasks: walking them through the sets linked to the group, and the two listing
// files (thread ids and process ids, as the reader's id namespace numbers them), whose write
// moves a thread or a whole process into the group.
#include "base/assertion.h"
#include "base/lib/prio_heap.h"
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/rwsem.h"
#include "services/control_group.h"
#include "services/group_internal.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

bool linked(const task_record* t) { return t->group_set_link.next && !list_empty(&t->group_set_link); }

// The first time anyone walks a group, every live thread joins its set's task list; fork
// links new ones from then on.
void task_links_on() {
    if (__atomic_load_n(&group_task_links_on, __ATOMIC_ACQUIRE)) return;
    rwlock_write_acquire_irq(&membership_lock);
    if (!group_task_links_on) {
        rwlock_read_acquire(&task_list_lock);
        list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
            task_record* t = leader;
            do {
                spinlock_acquire(&t->task_pointer_lock);
                if (!(t->task_flags & task_flag_exiting) && !linked(t))
                    list_add_tail(&t->group_set_link, &task_membership(t)->tasks);
                spinlock_release(&t->task_pointer_lock);
            } while ((t = thread_group_next(t)) != leader);
        }
        rwlock_read_release(&task_list_lock);
        __atomic_store_n(&group_task_links_on, 1, __ATOMIC_RELEASE);
    }
    rwlock_write_release_irq(&membership_lock);
}

// Moves to the first task at or after the iterator's link whose set has tasks.
void settle(control_group* g, group_task_iterator* it) {
    for (; it->link != &g->membership_links; it->link = it->link->next) {
        membership_set* s = list_entry(it->link, membership_link, group_link)->set;
        if (!list_empty(&s->tasks)) {
            it->task = s->tasks.next;
            return;
        }
    }
    it->task = nullptr;
}

}  // namespace

void group_task_iter_start(control_group* g, group_task_iterator* it) {
    task_links_on();
    rwlock_read_acquire(&membership_lock);
    it->link = g->membership_links.next;
    settle(g, it);
}

task_record* group_task_iter_next(control_group* g, group_task_iterator* it) {
    if (!it->task) return nullptr;
    task_record* t = list_entry(it->task, task_record, group_set_link);
    membership_set* s = list_entry(it->link, membership_link, group_link)->set;
    it->task = it->task->next;
    if (it->task == &s->tasks) {
        it->link = it->link->next;
        settle(g, it);
    }
    return t;
}

void group_task_iter_end(control_group*, group_task_iterator*) { rwlock_read_release(&membership_lock); }

// Scanning in start order.
//
//   pass 1: heap keeps the N earliest tasks  -> processed, sorted; latest = last of them
//   pass 2: only tasks started after latest  -> the next N ...
//   until a pass leaves nobody out
namespace {

constexpr u32 scan_heap_bytes = 4096;

u64 start_time(const task_record* t) { return u64(t->monotonic_start[1]) << 32 | t->monotonic_start[0]; }

bool started_after_point(const task_record* t, u64 time, const task_record* other) {
    u64 mine = start_time(t);
    if (mine != time) return mine > time;
    return uptr(t) > uptr(other);
}

bool started_after(void* a, void* b) {
    auto* other = static_cast<task_record*>(b);
    return started_after_point(static_cast<task_record*>(a), start_time(other), other);
}

int start_order(const void* a, const void* b) {
    void* x = *static_cast<void* const*>(a);
    void* y = *static_cast<void* const*>(b);
    return started_after(x, y) ? 1 : started_after(y, x) ? -1 : 0;
}

}  // namespace

int group_tasks_scan(group_scan_record* scan) {
    prio_heap own;
    prio_heap* heap = scan->heap;
    if (!heap) {
        if (prio_heap_init(&own, scan_heap_bytes, alloc_kernel, started_after)) return -enomem;
        heap = &own;
    }
    heap->greater = started_after;
    u64 latest_time = 0;
    task_record* latest = nullptr;
    for (bool more = true; more;) {
        more = false;
        heap->size = 0;
        group_task_iterator it;
        group_task_iter_start(scan->group, &it);
        while (task_record* t = group_task_iter_next(scan->group, &it)) {
            if (scan->test_task && !scan->test_task(t, scan)) continue;
            if (latest && !started_after_point(t, latest_time, latest)) continue;
            void* dropped = prio_heap_insert(heap, t);
            if (dropped != t) task_record_get(t);
            if (dropped) {
                more = true;
                if (dropped != t) task_record_put(static_cast<task_record*>(dropped));
            }
        }
        group_task_iter_end(scan->group, &it);
        sort_array(heap->ptrs, u32(heap->size), sizeof(void*), start_order, nullptr);
        for (int i = 0; i < heap->size; i++) {
            auto* t = static_cast<task_record*>(heap->ptrs[i]);
            latest = t;
            latest_time = start_time(t);
            scan->process_task(t, scan);
            task_record_put(t);
        }
    }
    if (heap == &own) prio_heap_free(&own);
    return 0;
}

// Listings.

struct group_pid_list {
    int kind;  // 0 thread ids, 1 process ids
    id_namespace* ns;
    s32* ids;
    int length;
    int capacity;  // what the array was allocated for
    int use_count;
    list_node link;
    control_group* group;
    rw_semaphore_record sem;
};

namespace {

constexpr u32 small_array_max = 8192;

s32* ids_alloc(int count) {
    u32 bytes = u32(count) * sizeof(s32);
    if (bytes > small_array_max) return static_cast<s32*>(kvirt_alloc(bytes));
    return static_cast<s32*>(sized_alloc(bytes ? bytes : 4, alloc_kernel));
}

void ids_free(s32* ids, int count) {
    if (!ids) return;
    if (u32(count) * sizeof(s32) > small_array_max) kvirt_free(ids);
    else object_free(ids);
}

int id_compare(const void* a, const void* b) {
    s32 x = *static_cast<const s32*>(a), y = *static_cast<const s32*>(b);
    return x < y ? -1 : x > y;
}

// The group's ids of one kind, sorted (process ids once each), shared by every reader of the
// same kind in the same id namespace.
group_pid_list* pid_list_load(control_group* g, int kind) {
    id_namespace* ns = task_id_namespace(current_task());
    int room = group_task_count(g) + 1;
    s32* ids;
    int n;
    // Sized from the sets' counts; the initial set is not counted, so a walk that finds more
    // tasks than that sizes the array again.
    for (;;) {
        ids = ids_alloc(room);
        if (!ids) return err_ptr<group_pid_list>(-enomem);
        n = 0;
        int seen = 0;
        group_task_iterator it;
        group_task_iter_start(g, &it);
        while (task_record* t = group_task_iter_next(g, &it)) {
            seen++;
            if (n == room) continue;
            s32 id = kind ? task_process_number_ns(t, ns) : task_number_ns(t, id_link_task, ns);
            if (id > 0) ids[n++] = id;
        }
        group_task_iter_end(g, &it);
        if (seen <= room) break;
        ids_free(ids, room);
        room = seen + 16;
    }
    sort_array(ids, u32(n), sizeof(s32), id_compare, nullptr);
    int length = n;
    if (kind == 1 && n) {
        length = 1;
        for (int i = 1; i < n; i++)
            if (ids[i] != ids[length - 1]) ids[length++] = ids[i];
        // A big array that lost many duplicates shrinks, when memory allows.
        if (u32(room) * sizeof(s32) > small_array_max && n - length >= 4096) {
            if (s32* shorter = ids_alloc(length)) {
                memcpy(shorter, ids, u32(length) * sizeof(s32));
                ids_free(ids, room);
                ids = shorter;
                room = length;
            }
        }
    }
    mutex_acquire(&g->pid_lists_mutex);
    group_pid_list* l = nullptr;
    list_for_each_entry(c, &g->pid_lists, group_pid_list, link)
        if (c->kind == kind && c->ns == ns) {
            l = c;
            break;
        }
    if (!l) {
        l = static_cast<group_pid_list*>(sized_alloc(sizeof(group_pid_list), alloc_kernel | alloc_zero));
        if (!l) {
            mutex_release(&g->pid_lists_mutex);
            ids_free(ids, room);
            return err_ptr<group_pid_list>(-enomem);
        }
        l->kind = kind;
        l->ns = ns;
        l->group = g;
        rw_sem_init(&l->sem);
        list_add(&l->link, &g->pid_lists);
    }
    rw_sem_write(&l->sem);
    ids_free(l->ids, l->capacity);
    l->ids = ids;
    l->length = length;
    l->capacity = room;
    l->use_count++;
    rw_sem_release_write(&l->sem);
    mutex_release(&g->pid_lists_mutex);
    return l;
}

void group_pid_list_put(group_pid_list* l) {
    control_group* g = l->group;
    mutex_acquire(&g->pid_lists_mutex);
    if (--l->use_count == 0) {
        list_del(&l->link);
        ids_free(l->ids, l->capacity);
        object_free(l);
    }
    mutex_release(&g->pid_lists_mutex);
}

group_pid_list* list_of(text_iterator* it) { return static_cast<group_pid_list*>(it->private_data); }

// Positions are indexes into the sorted array: this file's iterator steps them one record at
// a time and starts again from the index after the last record a read took.
void* pid_start(text_iterator* it, u64* position) {
    group_pid_list* l = list_of(it);
    rw_sem_read(&l->sem);
    return *position < u64(l->length) ? &l->ids[*position] : nullptr;
}

void* pid_next(text_iterator* it, void*, u64* position) {
    group_pid_list* l = list_of(it);
    ++*position;
    return *position < u64(l->length) ? &l->ids[*position] : nullptr;
}

void pid_stop(text_iterator* it, void*) { rw_sem_release_read(&list_of(it)->sem); }

int pid_show(text_iterator* it, void* record) { return text_printf(it, "%d\n", *static_cast<s32*>(record)); }

const text_iterator_ops pid_ops = {.start = pid_start, .stop = pid_stop, .next = pid_next, .show = pid_show};

int listing_open(inode_record* inode, open_file* f) {
    if (!(f->mode & file_mode_read)) return 0;
    const group_control_file* d = group_file_of_entry(f->path.entry);
    group_pid_list* l = pid_list_load(group_of_file_entry(f->path.entry), int(d->private_value));
    if (is_err(l)) return int(ptr_err(l));
    if (int err = text_open(f, &pid_ops)) {
        group_pid_list_put(l);
        return err;
    }
    static_cast<text_iterator*>(f->private_data)->private_data = l;
    (void)inode;
    return 0;
}

int listing_release(inode_record* inode, open_file* f) {
    if (!(f->mode & file_mode_read)) return 0;
    group_pid_list_put(list_of(static_cast<text_iterator*>(f->private_data)));
    return text_release(inode, f);
}

long listing_read(control_group*, const group_control_file*, open_file* f, char* user_buffer, u32 count,
                  s64* position) {
    if (!(f->mode & file_mode_read)) return -ebadf;
    return text_read(f, user_buffer, count, position);
}

int listing_write(control_group* g, const group_control_file* d, u64 id) {
    if (id > 0x7fffffff) return -esrch;
    return group_attach_by_id(g, s32(id), d->private_value == 1);
}

}  // namespace

const group_control_file group_listing_files[2] = {
    {.name = "threads", .private_value = 0, .read = listing_read, .write_u64 = listing_write,
     .open = listing_open, .release = listing_release},
    {.name = "processes", .private_value = 1, .read = listing_read, .write_u64 = listing_write,
     .open = listing_open, .release = listing_release},
};

}  // namespace kern
