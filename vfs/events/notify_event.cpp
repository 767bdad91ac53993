// Notification events and the group queues: one event record per dispatch, shared by reference
// among the queues that take it; each queue reaches it through a holder.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/notify.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

// The shared overflow event: never freed, so its count only guards against a stray last put.
notify_event overflow_event;

// The creator owns the single starting reference. A self-linked holder means the embedded holder
// is free, which is what holder_in_use tests. Mask, name and path are left alone, so the memory
// must already be zeroed, as it is for the static overflow event and for both allocations here.
void event_fields_init(notify_event* e) {
    e->holder.event = nullptr;
    list_init(&e->holder.link);
    spinlock_init(&e->lock, "notify_event.lock");
    list_init(&e->privates);
    e->use_count = 1;
}

// This works because each removal re-initialises the link: list_del_init on dequeue, list_init
// after a replace. Stable only under the event's lock.
bool holder_in_use(const notify_event* e) { return !list_empty(&e->holder.link); }

notify_event_holder* holder_alloc() {
    auto* h = static_cast<notify_event_holder*>(sized_alloc(sizeof(notify_event_holder), alloc_kernel));
    if (h) {
        h->event = nullptr;
        list_init(&h->link);
    }
    return h;
}

void wake_readers(notify_group* g) { wait_queue_wake(&g->readers, wake_mode_normal, 1, nullptr); }

}  // namespace

notify_event* notify_overflow_event = &overflow_event;

void notify_overflow_event_init() {
    event_fields_init(&overflow_event);
    // Each queue's hold is matched by a later put, so the count hovers around 1 << 30 and does not
    // reach the zero that would free static storage.
    overflow_event.use_count = 1 << 30;
    overflow_event.mask = fs_event_overflow;
}

// Returns an event with one reference for the caller, or null when either allocation fails. A path
// is held until the last put, while target and an inode passed as data are stored as bare
// pointers, so the event does not keep them alive.
notify_event* fs_event_create(inode_record* inode, u32 mask, const void* data, int data_kind, const char* name,
                              u32 cookie, allocation_flags flags) {
    KERN_ASSERT(data_kind >= fs_event_data_none && data_kind <= fs_event_data_inode);
    auto* e = static_cast<notify_event*>(sized_alloc(sizeof(notify_event), flags | alloc_zero));
    if (!e) return nullptr;
    event_fields_init(e);
    if (name) {
        e->name = string_duplicate(name, flags);
        if (!e->name) {
            // Nothing but the event's own memory has been acquired yet, so a plain free is enough
            // and fs_event_put is not needed.
            object_free(e);
            return nullptr;
        }
        e->name_length = u32(strlen(name));
    }
    // The event records the thread group's leader, so events from different threads of one process
    // carry the same id. A task with no leader pointer stands for itself.
    if (task_record* t = current_task()) e->process = task_id_record_get(t->leader_task ? t->leader_task : t, id_link_task);
    e->target = inode;
    e->mask = mask;
    e->cookie = cookie;
    e->data_kind = data_kind;
    if (data_kind == fs_event_data_path) {
        e->path = *static_cast<const path_pair*>(data);
        path_hold(&e->path);
    } else if (data_kind == fs_event_data_inode) {
        e->inode = static_cast<inode_record*>(const_cast<void*>(data));
    }
    return e;
}

void fs_event_hold(notify_event* e) { __atomic_fetch_add(&e->use_count, 1, __ATOMIC_RELAXED); }

void fs_event_put(notify_event* e) {
    if (!e) return;
    // Release ordering publishes each holder's writes and acquire lets the last one see them
    // before it tears the event down.
    if (__atomic_sub_fetch(&e->use_count, 1, __ATOMIC_ACQ_REL) != 0) return;
    KERN_ASSERT(e != &overflow_event);
    if (e->data_kind == fs_event_data_path) path_drop(&e->path);
    // A private record still linked here would point into freed memory, so each group must take
    // its record off before giving up its reference.
    KERN_ASSERT(list_empty(&e->privates));
    object_free(e->name);
    if (e->process) id_record_put(e->process);
    object_free(e);
}

// The copy has one reference, a free holder and no private records: queue membership and per-group
// data stay with the old event. Name, path and process id are duplicated or held again, so both
// events can be put independently.
notify_event* fs_event_clone(notify_event* old) {
    auto* e = static_cast<notify_event*>(sized_alloc(sizeof(notify_event), alloc_kernel | alloc_zero));
    if (!e) return nullptr;
    event_fields_init(e);
    if (old->name) {
        e->name = string_duplicate(old->name, alloc_kernel);
        if (!e->name) {
            object_free(e);
            return nullptr;
        }
        e->name_length = old->name_length;
    }
    e->target = old->target;
    e->mask = old->mask;
    e->cookie = old->cookie;
    e->data_kind = old->data_kind;
    e->inode = old->inode;
    e->path = old->path;
    if (e->data_kind == fs_event_data_path) path_hold(&e->path);
    if (old->process) e->process = id_record_get(old->process);
    return e;
}

// Swaps e into the exact queue position of the old event, so order and queue_length stay as they
// were. The embedded holder of e must be free, since it becomes the queue's link.
int fs_event_replace(notify_event_holder* old_holder, notify_event* e) {
    notify_event* old = old_holder->event;
    {
        spinlock_guard a(&old->lock);
        spinlock_guard b(&e->lock);
        KERN_ASSERT(!holder_in_use(e));
        e->holder.event = e;
        list_replace(&old_holder->link, &e->holder.link);
        list_init(&old_holder->link);
        old_holder->event = nullptr;
    }
    // An allocated holder has no further use, while the embedded one is part of the event. The
    // comparison must come before the put, which may free old.
    if (old_holder != &old->holder) object_free(old_holder);
    // The queue's reference moves from old to e; the caller keeps its own reference to e.
    fs_event_hold(e);
    fs_event_put(old);
    return 0;
}

// Unlinks the group's record and hands it to the caller, who must free it. Returning at once makes
// it harmless to unlink during the walk. Null means the group attached nothing.
notify_event_private* fs_event_private_remove(notify_group* group, notify_event* e) {
    KERN_ASSERT(spinlock_is_held(&e->lock));
    list_for_each_entry(p, &e->privates, notify_event_private, link) {
        if (p->group == group) {
            list_del_init(&p->link);
            return p;
        }
    }
    return nullptr;
}

// Returns null when the event was queued, the merge result when merge absorbed it, the overflow
// event when the queue was full, or an error pointer. The record is linked in the first case
// alone; otherwise it remains the caller's.
notify_event* fs_event_queue_add(notify_group* g, notify_event* event, notify_event_private* record,
                                 notify_merge_fn merge) {
    for (;;) {
        notify_event* e = event;
        // A holder of its own when the embedded one serves another queue (the overflow event's
        // too: the queue may turn out to be full).
        notify_event_holder* extra = nullptr;
        // Allocation happens before the mutex and lock are taken. This check is unlocked and may
        // be outdated by the time they are, so the answer is tested again below.
        if ((holder_in_use(e) || holder_in_use(&overflow_event)) && !(extra = holder_alloc()))
            return err_ptr<notify_event>(-12);
        mutex_acquire(&g->notification_mutex);
        notify_event* overflow = nullptr;
        notify_event_private* priv = record;
        // With a limit of 2 and two events queued, the third is replaced by the overflow event,
        // which is itself counted and brings the length to 3.
        if (g->queue_length >= g->max_queue_length) {
            e = overflow = &overflow_event;
            // This reference is for the returned pointer and is separate from the one the queue
            // takes below.
            fs_event_hold(overflow);
            priv = nullptr;
        }
        if (!list_empty(&g->queue) && merge) {
            if (notify_event* m = merge(&g->queue, e)) {
                mutex_release(&g->notification_mutex);
                if (overflow) fs_event_put(overflow);
                object_free(extra);
                return m;
            }
        }
        spinlock_acquire(&e->lock);
        bool in_use = holder_in_use(e);
        // Another queue took the embedded holder after the first check. Everything is undone and
        // the loop restarts, now seeing it in use and allocating. There is no extra holder to free
        // on this path.
        if (in_use && !extra) {
            spinlock_release(&e->lock);
            mutex_release(&g->notification_mutex);
            if (overflow) fs_event_put(overflow);
            continue;
        }
        notify_event_holder* h = &e->holder;
        if (!in_use) object_free(extra);
        else h = extra;
        ++g->queue_length;
        h->event = e;
        // This is the queue's own reference; fs_event_queue_remove_first passes it on to its
        // caller.
        fs_event_hold(e);
        list_add_tail(&h->link, &g->queue);
        if (priv) list_add_tail(&priv->link, &e->privates);
        spinlock_release(&e->lock);
        mutex_release(&g->notification_mutex);
        wake_readers(g);
        return overflow;
    }
}

// The returned event carries the queue's reference, so the caller must put it. That reference also
// keeps e valid while its holder is compared and freed.
notify_event* fs_event_queue_remove_first(notify_group* g) {
    KERN_ASSERT(mutex_is_held(&g->notification_mutex));
    KERN_ASSERT(!list_empty(&g->queue));
    notify_event_holder* h = list_first_entry(&g->queue, notify_event_holder, link);
    notify_event* e = h->event;
    {
        spinlock_guard l(&e->lock);
        list_del_init(&h->link);
        h->event = nullptr;
    }
    if (h != &e->holder) object_free(h);
    --g->queue_length;
    return e;
}

// Takes no reference, so the result can be relied on only while the mutex stays held.
notify_event* fs_event_queue_peek(notify_group* g) {
    KERN_ASSERT(mutex_is_held(&g->notification_mutex));
    KERN_ASSERT(!list_empty(&g->queue));
    return list_first_entry(&g->queue, notify_event_holder, link)->event;
}

bool fs_event_queue_empty(notify_group* g) {
    KERN_ASSERT(mutex_is_held(&g->notification_mutex));
    return list_empty(&g->queue);
}

void fs_event_queue_flush(notify_group* g) {
    mutex_acquire(&g->notification_mutex);
    while (!list_empty(&g->queue)) {
        notify_event* e = fs_event_queue_remove_first(g);
        if (g->ops->free_event_private) {
            notify_event_private* p;
            {
                spinlock_guard l(&e->lock);
                // Detach the record before the put, which asserts an empty list if it is the last.
                // The callback then runs without the event's spinlock. An overflow event has no
                // record, so p is null.
                p = fs_event_private_remove(g, e);
            }
            if (p) g->ops->free_event_private(p);
        }
        fs_event_put(e);
    }
    mutex_release(&g->notification_mutex);
}

}  // namespace kern
