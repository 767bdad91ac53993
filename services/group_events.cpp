// The event-control file: "<counter fd> <control fd>[ <arguments>]" hooks an event counter to
// a control file of the same group through the file's registration callback. The notifier
// sits on the counter's wait queue; when the counter's file is closed (a hang-up) or the
// group goes, the notifier is unhooked and a work item unregisters and frees it.
//
//   write -> notifier { counter context, wait entry on the counter's queue } -> group's list
//   hang-up or removal -> off the list -> work: unregister, context put, free, entry put
#include "base/assertion.h"
#include "base/lib/list.h"
#include "memory/objects/sized_alloc.h"
#include "sched/work/work_queue.h"
#include "services/control_group.h"
#include "services/group_internal.h"
#include "vfs/events/event_counter.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/poll.h"

namespace kern {

struct group_event_notifier {
    control_group* group;
    const group_control_file* file;
    event_counter_context* counter;
    wait_entry_record wait;
    poll_table_record table;
    wait_head_record* queue;  // the counter's, once polled
    work_item removal;
    list_node link;  // in the group's list; linked to itself once off it
};

namespace {

group_event_notifier* notifier_of_table(poll_table_record* t) { return container_of(t, group_event_notifier, table); }

void unhook(group_event_notifier* n) {
    if (n->queue) wait_entry_remove(n->queue, &n->wait);
}

void remove_work(work_item* w) {
    group_event_notifier* n = container_of(w, group_event_notifier, removal);
    control_group* g = n->group;
    n->file->unregister_event(g, n->file, n->counter);
    event_counter_context_put(n->counter);
    direntry* entry = g->entry;
    object_free(n);
    direntry_put(entry);
}

// The counter's file was closed: off the group's list (unless removal got there first), off
// the counter's queue (whose lock the wake-up holds), and the rest from a work item.
int event_wakeup(wait_entry_record* w, u32, int, void* key) {
    if (!(u32(uptr(key)) & poll_hangup)) return 0;
    group_event_notifier* n = container_of(w, group_event_notifier, wait);
    control_group* g = n->group;
    bool mine = false;
    {
        spinlock_irqsave_guard guard(&g->event_lock);
        if (!list_empty(&n->link)) {
            list_del_init(&n->link);
            mine = true;
        }
    }
    if (mine) {
        list_del_init(&n->wait.link);
        group_event_work_queue(&n->removal);
    }
    return 0;
}

void queue_hook(open_file*, wait_head_record* queue, poll_table_record* table) {
    group_event_notifier* n = notifier_of_table(table);
    n->queue = queue;
    wait_entry_add(queue, &n->wait);
}

// A decimal of at most 2^31 - 1: the character after it, or null.
const char* decimal(const char* s, u32* value) {
    if (*s < '0' || *s > '9') return nullptr;
    u64 v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + u32(*s - '0');
        if (v > 0x7fffffff) return nullptr;
    }
    *value = u32(v);
    return s;
}

void default_queue(work_item* w) { system_work_enqueue(w); }

}  // namespace

void (*group_event_work_queue)(work_item* w) = default_queue;

int group_event_control_parse(const char* text, u32* counter_fd, u32* control_fd, const char** args) {
    const char* s = decimal(text, counter_fd);
    if (!s || *s != ' ') return -einval;
    s = decimal(s + 1, control_fd);
    if (!s || (*s && *s != ' ')) return -einval;
    *args = *s ? s + 1 : s;
    return 0;
}

int group_event_control_write(control_group* g, const group_control_file*, const char* text) {
    u32 counter_fd, control_fd;
    const char* args;
    if (int err = group_event_control_parse(text, &counter_fd, &control_fd, &args)) return err;

    auto* n = static_cast<group_event_notifier*>(sized_alloc(sizeof(group_event_notifier), alloc_kernel | alloc_zero));
    if (!n) return -enomem;
    open_file* counter_file = event_counter_file_get(int(counter_fd));
    if (is_err(counter_file)) {
        object_free(n);
        return int(ptr_err(counter_file));
    }
    n->counter = event_counter_context_from_file(counter_file);
    // Every error from here on gives back the notifier, the counter context and both files.
    int err = 0;
    open_file* control = file_from_descriptor(control_fd);
    const group_control_file* d = nullptr;
    if (!control) err = -ebadf;
    if (!err) err = inode_access_check(control->path.entry->inode, may_read);
    if (!err && control->ops != &group_control_file_ops) err = -einval;
    // The callback works on this group's state of the file's subsystem: a file of another
    // group (perhaps of another hierarchy, without that state) is refused.
    if (!err && group_of_file_entry(control->path.entry) != g) err = -einval;
    if (!err) {
        d = group_file_of_entry(control->path.entry);
        if (!d->register_event || !d->unregister_event) err = -einval;
    }
    if (!err) err = d->register_event(g, d, n->counter, args);
    if (err) {
        if (control) file_put(control);
        event_counter_context_put(n->counter);
        file_put(counter_file);
        object_free(n);
        return err;
    }
    n->group = g;
    n->file = d;
    list_init(&n->link);
    work_item_init(&n->removal, remove_work);
    wait_entry_init(&n->wait, nullptr, event_wakeup);
    n->wait.private_data = n;
    n->table.queue = queue_hook;
    n->table.key = ~0u;
    u32 mask = counter_file->ops->poll(counter_file, &n->table);
    if (mask & poll_hangup) {
        // Closed already: nothing will ever arrive.
        unhook(n);
        d->unregister_event(g, d, n->counter);
        event_counter_context_put(n->counter);
        object_free(n);
    } else {
        direntry_hold(g->entry);
        spinlock_irqsave_guard guard(&g->event_lock);
        list_add(&n->link, &g->event_notifiers);
    }
    file_put(control);
    file_put(counter_file);
    return 0;
}

void group_event_notifiers_remove(control_group* g) {
    for (;;) {
        group_event_notifier* n = nullptr;
        {
            spinlock_irqsave_guard guard(&g->event_lock);
            if (list_empty(&g->event_notifiers)) return;
            n = list_first_entry(&g->event_notifiers, group_event_notifier, link);
            list_del_init(&n->link);
        }
        unhook(n);
        event_counter_signal(n->counter, 1);
        group_event_work_queue(&n->removal);
    }
}

}  // namespace kern
