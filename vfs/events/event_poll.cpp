// Event poll: instances, items, the wake callback, the ready-list scan and the calls.
#include "vfs/events/event_poll.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "base/wake_source.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "irq_time/timers/precise_timer.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/pipes/poll.h"
#include "x86/task/thread.h"

namespace kern {

// Lets a task watch many files through one descriptor and wait for whichever become ready. Adding
// a file polls it once with a table that hooks an item on the file's wait queues; later wakes run
// event_poll_wake_callback, which lists the item as ready and wakes a waiter. A wait scans that
// list, polls the items again and copies out what is really ready, while new wakes collect on the
// overflow chain. Instances can watch other instances, so adding one checks for loops and for too
// many wake-up paths. Locks nest in the order change_mutex, instance mutex, instance lock.
u32 event_poll_max_user_watches = 65536;
// Wake-up paths allowed through 1 to 4 levels of nesting (depth 0 is not limited).
u32 event_poll_path_limits[event_poll_max_nests + 1] = {0, 500, 100, 50, 10};
// When set, it replaces the sleep in wait_sleep, and a result of 0 counts as the deadline passing.
int (*event_poll_sleep_hook)(event_poll_instance* instance, const s64* deadline_ns);
void (*event_poll_wake_source_drop_hook)();

namespace {

constexpr int capability_block_suspend = 36;

// Held for adds, deletes, the release of an instance and the cleanup of a watched file. It keeps
// the graph of watches still while the loop and path checks walk it.
sleeping_mutex change_mutex = SLEEPING_MUTEX_INIT(change_mutex);
// Each kind of recursion has its own list, so a wake or a peek does not add to the depth of a loop
// check. The path check reuses this one after the loop check has unwound.
nested_call_list loop_calls = {SPINLOCK_INIT("event_poll.loop_calls"), KERN_LIST_HEAD_INIT(loop_calls.calls)};
nested_call_list wake_calls = {SPINLOCK_INIT("event_poll.wake_calls"), KERN_LIST_HEAD_INIT(wake_calls.calls)};
nested_call_list peek_calls = {SPINLOCK_INIT("event_poll.peek_calls"), KERN_LIST_HEAD_INIT(peek_calls.calls)};
list_node check_list = KERN_LIST_HEAD_INIT(check_list);
list_node visited_list = KERN_LIST_HEAD_INIT(visited_list);
// Paths found at each depth for one file; reverse_path_check zeroes the array before it starts on
// the next.
u32 path_counts[event_poll_max_nests + 1];

// Lives on the stack of event_poll_nested_call while the callback runs. The cookie names the
// object being visited, the context the task or CPU visiting it.
struct nested_call_record {
    list_node link;
    void* cookie;
    void* context;
};

u32 bits_of(void* key) { return u32(uptr(key)); }

event_poll_instance* instance_of(open_file* f) { return static_cast<event_poll_instance*>(f->private_data); }

u32 file_poll_now(event_poll_item* item) {
    // The table carries no queueing function, so this asks for the present state without hooking
    // anything.
    poll_table_record none{nullptr, ~0u};
    return item->file->ops->poll(item->file, &none);
}

bool on_ready_list(const event_poll_item* item) { return !list_empty(&item->ready_link); }
// Null cannot mean "not chained", because it ends the chain: the first item to arrive has a null
// link and still counts as chained.
bool on_chain(const event_poll_item* item) { return item->next_overflow != event_poll_chain_inactive; }
// The overflow field has three states: the inactive marker when no scan runs, null when a scan
// runs and nothing has arrived, else the newest arrival.
bool events_available(const event_poll_instance* ep) {
    return !list_empty(&ep->ready_list) || (ep->overflow != event_poll_chain_inactive && ep->overflow != nullptr);
}

// Wakes one waiter of a queue; the safe-wake guard bounds the nesting of instances.
int wake_one_cb(void*, void* cookie, int) {
    wait_queue_wake(static_cast<wait_head_record*>(cookie), wake_mode_normal, 1, nullptr);
    return 0;
}

// --------------------------------------------------------------------------- wake callback

int event_poll_wake_callback(wait_entry_record* w, u32, int, void* key) {
    auto* link = container_of(w, event_poll_wait_link, wait);
    event_poll_item* item = link->item;
    event_poll_instance* ep = item->instance;
    u32 k = bits_of(key);
    if (k & poll_queue_freeing) {
        // Called with the queue's lock held: nobody else unlinks the entry now.
        list_del_init(&w->link);
        __atomic_store_n(&link->queue, nullptr, __ATOMIC_RELEASE);
    }
    bool poll_waiters = false;
    u32 f = spinlock_acquire_irqsave(&ep->lock);
    // An item left with only private bits is disarmed, as after a one-shot report. A zero key
    // means the waker did not say what happened, so it passes and the later poll decides.
    if (!(item->events & ~event_poll_private_bits) || (k && !(k & item->events))) {
        spinlock_release_irqrestore(&ep->lock, f);
        return 1;
    }
    if (ep->overflow != event_poll_chain_inactive) {
        // A scan is copying events: collect the item on the chain, moved over when it ends.
        if (!on_chain(item)) {
            // The first arrival A stores null and becomes the head; a second, B, stores A, so the
            // chain reads B, A. ready_link is left alone because the scan walks its private list
            // without the instance lock.
            item->next_overflow = ep->overflow;
            ep->overflow = item;
            if (item->wake) wakeup_hold(ep->wake);
        }
        spinlock_release_irqrestore(&ep->lock, f);
        return 1;
    }
    if (!on_ready_list(item)) {
        list_add_tail(&item->ready_link, &ep->ready_list);
        wakeup_hold(item->wake);
    }
    // Waiters queue as exclusive, so this releases one task; the scan passes the wake on if items
    // remain.
    if (wait_head_has_waiters(&ep->wait_queue)) wait_queue_wake(&ep->wait_queue, wake_mode_normal, 1, nullptr);
    // Only noted here and woken after the unlock: the poll queue can lead to outer instances,
    // whose callbacks take their own instance locks.
    poll_waiters = wait_head_has_waiters(&ep->poll_queue);
    spinlock_release_irqrestore(&ep->lock, f);
    if (poll_waiters) event_poll_wake_safe(&ep->poll_queue);
    return 1;
}

// --------------------------------------------------------------------------- ready-list scan

using scan_fn = int (*)(event_poll_instance* ep, list_node* list, void* priv);

// Moves the whole ready list to a private one, so the callback can poll files and copy to user
// space under the mutex alone, which it could not do under the spinlock. The callback unlinks what
// it has dealt with; the rest goes back at the end.
int event_poll_ready_list_scan(event_poll_instance* ep, scan_fn callback, void* priv) {
    list_node private_list;
    list_init(&private_list);
    mutex_acquire(&ep->mutex);
    irq_disable();
    spinlock_acquire(&ep->lock);
    list_splice_init(&ep->ready_list, &private_list);
    // Null opens the chain in the same locked section that empties the ready list, so no wake
    // falls between the two.
    ep->overflow = nullptr;
    spinlock_release(&ep->lock);
    irq_enable();

    int result = callback(ep, &private_list, priv);

    irq_disable();
    spinlock_acquire(&ep->lock);
    for (event_poll_item* item = ep->overflow; item;) {
        event_poll_item* next = item->next_overflow;
        item->next_overflow = event_poll_chain_inactive;
        // An item still on the private list counts as linked and returns with the splice below;
        // adding it here too would corrupt the lists.
        if (!on_ready_list(item)) {
            list_add_tail(&item->ready_link, &ep->ready_list);
            wakeup_hold(item->wake);
        }
        item = next;
    }
    ep->overflow = event_poll_chain_inactive;
    list_splice_init(&private_list, &ep->ready_list);
    // Dropped only after the items' own sources are held again, so there is no gap in which the
    // system could suspend with events pending.
    wakeup_release(ep->wake);
    bool poll_waiters = false;
    // Callbacks woke nobody while the chain was open, and a scan that reached its maximum leaves
    // items behind, so another waiter is told here.
    if (!list_empty(&ep->ready_list)) {
        if (wait_head_has_waiters(&ep->wait_queue)) wait_queue_wake(&ep->wait_queue, wake_mode_normal, 1, nullptr);
        poll_waiters = wait_head_has_waiters(&ep->poll_queue);
    }
    spinlock_release(&ep->lock);
    irq_enable();
    mutex_release(&ep->mutex);
    if (poll_waiters) event_poll_wake_safe(&ep->poll_queue);
    return result;
}

struct copy_request {
    event_poll_event* user;
    int maximum;
};

int event_poll_events_copy_out(event_poll_instance* ep, list_node* list, void* priv) {
    auto* req = static_cast<copy_request*>(priv);
    int written = 0;
    while (written < req->maximum && !list_empty(list)) {
        event_poll_item* item = container_of(list->next, event_poll_item, ready_link);
        // The instance's source takes over before the item's is released, which keeps the system
        // awake while the event is on its way to the caller.
        if (wake_source_active(item->wake)) wakeup_hold(ep->wake);
        wakeup_release(item->wake);
        // Once unlinked, an item that is woken again during the scan goes on the chain and is
        // listed afresh at the end. That is how a new event on an edge-triggered item gets its own
        // report.
        list_del_init(&item->ready_link);
        u32 mask = file_poll_now(item) & item->events;
        // The wake was stale, so the item stays off the list until its next one. If this happens
        // to all items, the scan returns 0 and the wait goes on.
        if (!mask) continue;
        event_poll_event record{mask, item->data};
        if (copy_to_user_space(&req->user[written], &record, sizeof(record))) {
            // The item goes back on the private list, so the end of the scan returns it for a
            // later wait. Records already copied still count: a fault on the third returns 2.
            list_add(&item->ready_link, list);
            wakeup_hold(item->wake);
            return written ? written : -14;
        }
        written++;
        if (item->events & event_poll_oneshot) {
            // With its event bits gone, the item is ignored by the wake callback until
            // event_poll_modify sets new ones. It stays in the tree.
            item->events &= event_poll_private_bits;
        } else if (!(item->events & event_poll_edge)) {
            // Level-triggered: reported again by the next wait while the event lasts. Wake
            // callbacks use the overflow chain meanwhile; waiters still peek at the list.
            u32 f = spinlock_acquire_irqsave(&ep->lock);
            list_add_tail(&item->ready_link, &ep->ready_list);
            spinlock_release_irqrestore(&ep->lock, f);
            wakeup_hold(item->wake);
        }
    }
    return written;
}

// --------------------------------------------------------------------------- polling an instance

int ready_peek(event_poll_instance*, list_node* list, void*) {
    // Stops at the first item that is really ready and leaves it listed. Stale items ahead of it
    // are dropped, so the next peek need not poll them again.
    for (list_node* n = list->next; n != list;) {
        event_poll_item* item = container_of(n, event_poll_item, ready_link);
        n = n->next;
        if (file_poll_now(item) & item->events) return poll_in | poll_read_normal;
        wakeup_release(item->wake);
        list_del_init(&item->ready_link);
    }
    return 0;
}

int event_poll_poll_nested_cb(void* priv, void*, int) {
    return event_poll_ready_list_scan(static_cast<event_poll_instance*>(priv), ready_peek, nullptr);
}

u32 instance_poll(open_file* file, poll_table_record* table) {
    event_poll_instance* ep = instance_of(file);
    poll_wait(file, &ep->poll_queue, table);
    int r = event_poll_nested_call(&peek_calls, event_poll_poll_nested_cb, ep, ep, current_task());
    // An instance nested too deeply, or met again in the same chain, counts as not ready, since
    // the mask cannot carry an error code.
    return r < 0 ? 0 : u32(r);
}

// --------------------------------------------------------------------------- items

void wait_links_remove(event_poll_item* item) {
    // The reader section covers the load of link->queue and the locking of it, so a queue whose
    // memory is freed only after a grace period stays valid in between.
    rcu_reader_enter();
    while (!list_empty(&item->wait_links)) {
        auto* link = container_of(item->wait_links.next, event_poll_wait_link, link);
        list_del(&link->link);
        // A queue going away clears the pointer under its own lock.
        if (wait_head_record* q = __atomic_load_n(&link->queue, __ATOMIC_ACQUIRE)) {
            u32 f = spinlock_acquire_irqsave(&q->lock);
            list_del_init(&link->wait.link);
            spinlock_release_irqrestore(&q->lock, f);
        }
        object_free(link);
    }
    item->wait_count = 0;
    rcu_reader_exit();
}

// The poll table of an item registration: the table, then the item.
struct item_poll_table {
    poll_table_record table;
    event_poll_item* item;
};

void event_poll_queue_wait_entry(open_file*, wait_head_record* queue, poll_table_record* table) {
    // A poll handler hands back only the table pointer; the item is found through the structure
    // around it.
    event_poll_item* item = container_of(table, item_poll_table, table)->item;
    // The failure mark is sticky. A file with several queues calls this once for each, and a later
    // success must not count up from -1 and hide the failure from item_insert.
    if (item->wait_count < 0) return;
    auto* link = static_cast<event_poll_wait_link*>(sized_alloc(sizeof(event_poll_wait_link), alloc_kernel | alloc_zero));
    if (!link) {
        item->wait_count = -1;
        return;
    }
    wait_entry_init(&link->wait, nullptr, event_poll_wake_callback);
    link->wait.private_data = nullptr;
    link->queue = queue;
    link->item = item;
    // The callback may run as soon as the entry is on the queue, so the item and queue fields are
    // filled in first.
    wait_entry_add(queue, &link->wait);
    list_add_tail(&link->link, &item->wait_links);
    item->wait_count++;
}

// The item's source (the instance's made first when missing), not yet stored in the item.
wake_source* item_source_make(event_poll_item* item) {
    event_poll_instance* ep = item->instance;
    if (!ep->wake) {
        ep->wake = wake_source_create("eventpoll");
        if (!ep->wake) return nullptr;
    }
    const char* name = item->file->path.entry ? item->file->path.entry->name.name : "";
    return wake_source_create(name);
}

int event_poll_wakeup_source_create(event_poll_item* item) {
    item->wake = item_source_make(item);
    return item->wake ? 0 : -12;
}

void item_free(event_poll_item* item) {
    wake_source_destroy(item->wake);
    object_free(item);
}

// Removes an item everywhere; the instance mutex is held.
void event_poll_item_remove(event_poll_instance* ep, event_poll_item* item) {
    // Unhooked first, so no wake can list the item again while it is taken apart. The mutex keeps
    // scans out, so it cannot be on the overflow chain.
    wait_links_remove(item);
    {
        spinlock_guard g(&item->file->lock);
        list_del_init(&item->file_link);
    }
    rbtree_erase(&item->node, &ep->tree);
    u32 f = spinlock_acquire_irqsave(&ep->lock);
    if (on_ready_list(item)) list_del_init(&item->ready_link);
    spinlock_release_irqrestore(&ep->lock, f);
    item_free(item);
    __atomic_fetch_sub(&ep->user->event_poll_items, 1, __ATOMIC_RELAXED);
}

bool key_less(open_file* f1, int fd1, const event_poll_item* b) {
    // Orders by file address, then by descriptor number, so one file watched through two
    // descriptors makes two items.
    return f1 != b->file ? uptr(f1) < uptr(b->file) : fd1 < b->fd;
}

event_poll_item* item_find(event_poll_instance* ep, open_file* f, int fd) {
    rbtree_node* n = ep->tree.node;
    while (n) {
        auto* it = container_of(n, event_poll_item, node);
        if (it->file == f && it->fd == fd) return it;
        n = key_less(f, fd, it) ? n->left : n->right;
    }
    return nullptr;
}

void item_tree_insert(event_poll_instance* ep, event_poll_item* item) {
    rbtree_node** link = &ep->tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        auto* it = container_of(parent, event_poll_item, node);
        // An equal key would go right and become a duplicate; the control call rules that out by
        // searching first under the same mutex.
        link = key_less(item->file, item->fd, it) ? &parent->left : &parent->right;
    }
    rbtree_link_node(&item->node, parent, link);
    rbtree_insert_fixup(&item->node, &ep->tree);
}

// Queues the item as ready unless it is; wakes the instance's waiters. Returns whether the
// poll queue wants a safe wake. The instance lock is held.
bool ready_now_locked(event_poll_instance* ep, event_poll_item* item) {
    if (on_ready_list(item)) return false;
    list_add_tail(&item->ready_link, &ep->ready_list);
    wakeup_hold(item->wake);
    if (wait_head_has_waiters(&ep->wait_queue)) wait_queue_wake(&ep->wait_queue, wake_mode_normal, 1, nullptr);
    return wait_head_has_waiters(&ep->poll_queue);
}

// --------------------------------------------------------------------------- loop and path checks

void check_list_add(open_file* f) {
    // The link doubles as the membership test, so a file met through several instances is listed
    // and referenced once.
    if (list_empty(&f->event_poll_check_link)) {
        file_get(f);
        list_add_tail(&f->event_poll_check_link, &check_list);
    }
}

void check_list_clear() {
    while (!list_empty(&check_list)) {
        open_file* f = container_of(check_list.next, open_file, event_poll_check_link);
        list_del_init(&f->event_poll_check_link);
        file_put(f);
    }
}

// Walks down from the file about to be watched. The adding instance is already a cookie on
// loop_calls, so reaching it again, or going too deep, makes event_poll_nested_call return -1.
// Ordinary files met on the way go on check_list, because the new link changes their path counts.
int event_poll_loop_check_cb(void* priv, void*, int) {
    event_poll_instance* ep = instance_of(static_cast<open_file*>(priv));
    int error = 0;
    mutex_acquire(&ep->mutex);
    // The mark prunes the walk, so an instance reachable by two routes is entered once; loop_check
    // clears it afterwards.
    ep->visited = true;
    list_add(&ep->visited_link, &visited_list);
    for (rbtree_node* n = rbtree_first(&ep->tree); n && !error; n = rbtree_next(n)) {
        auto* item = container_of(n, event_poll_item, node);
        if (event_poll_is_instance(item->file)) {
            event_poll_instance* inner = instance_of(item->file);
            if (!inner->visited)
                error = event_poll_nested_call(&loop_calls, event_poll_loop_check_cb, item->file, inner,
                                               current_task());
        } else {
            check_list_add(item->file);
        }
    }
    mutex_release(&ep->mutex);
    return error;
}

int loop_check(event_poll_instance* ep, open_file* watched) {
    // The private argument is the watched file, but the cookie is the adding instance. If A is to
    // watch B and B already watches A, the walk through B meets A as a cookie in use and fails.
    int r = event_poll_nested_call(&loop_calls, event_poll_loop_check_cb, watched, ep, current_task());
    while (!list_empty(&visited_list)) {
        auto* v = container_of(visited_list.next, event_poll_instance, visited_link);
        v->visited = false;
        list_del_init(&v->visited_link);
    }
    return r;
}

// Climbs from a file to the instances watching it and counts a path at each one that nobody
// watches. For a file in A, with A in B, depth 0 finds A watched; the call for A at depth 1 finds
// B unwatched and adds one to path_counts[1], whose default limit is 500.
int event_poll_reverse_path_check_cb(void* priv, void*, int depth) {
    auto* f = static_cast<open_file*>(priv);
    list_for_each_entry(item, &f->event_poll_links, event_poll_item, file_link) {
        open_file* owner = item->instance->file;
        if (!event_poll_is_instance(owner)) {
            log_printf("<6>event poll: an item owned by something else\n");
            continue;
        }
        if (!list_empty(&owner->event_poll_links)) {
            if (event_poll_nested_call(&loop_calls, event_poll_reverse_path_check_cb, owner, owner, current_task()))
                return -1;
        } else if (depth) {
            // The index stays within the array, because event_poll_nested_call refuses depths
            // above event_poll_max_nests.
            if (++path_counts[depth] > event_poll_path_limits[depth]) return -1;
        }
    }
    return 0;
}

int reverse_path_check() {
    list_for_each_entry(f, &check_list, open_file, event_poll_check_link) {
        for (u32& c : path_counts) c = 0;
        if (event_poll_nested_call(&loop_calls, event_poll_reverse_path_check_cb, f, f, current_task())) return -1;
    }
    return 0;
}

// --------------------------------------------------------------------------- control

int item_insert(event_poll_instance* ep, const event_poll_event* ev, open_file* tfile, int fd) {
    // The count covers all instances of the user, not just this one.
    if (u32(__atomic_load_n(&ep->user->event_poll_items, __ATOMIC_RELAXED)) >= event_poll_max_user_watches) return -28;
    auto* item = static_cast<event_poll_item*>(sized_alloc(sizeof(event_poll_item), alloc_kernel | alloc_zero));
    if (!item) return -12;
    list_init(&item->ready_link);
    list_init(&item->wait_links);
    list_init(&item->file_link);
    rbtree_clear_node(&item->node);
    item->file = tfile;
    item->fd = fd;
    item->instance = ep;
    item->events = ev->events;
    item->data = ev->data;
    // Zeroed memory is not enough: a null link would make on_chain true, and wakes during a scan
    // would skip the item.
    item->next_overflow = event_poll_chain_inactive;
    if ((ev->events & event_poll_wakeup) && event_poll_wakeup_source_create(item)) {
        item_free(item);
        return -12;
    }
    item_poll_table t{{event_poll_queue_wait_entry, ev->events}, item};
    // This one poll both hooks the item on the file's queues and reports what is already pending.
    // Wakes can reach the item from here on, before it is in the tree.
    u32 revents = tfile->ops->poll(tfile, &t.table);
    if (item->wait_count < 0) {
        wait_links_remove(item);
        item_free(item);
        return -12;
    }
    {
        spinlock_guard g(&tfile->lock);
        list_add_tail(&item->file_link, &tfile->event_poll_links);
    }
    item_tree_insert(ep, item);
    // The walk must count the new path, so it runs after the item is linked. The undoing is
    // written out because event_poll_item_remove would also lower the user's count, which has not
    // been raised yet.
    if (reverse_path_check()) {
        wait_links_remove(item);
        {
            spinlock_guard g(&tfile->lock);
            list_del_init(&item->file_link);
        }
        rbtree_erase(&item->node, &ep->tree);
        // A wake may have queued it meanwhile.
        u32 f = spinlock_acquire_irqsave(&ep->lock);
        if (on_ready_list(item)) list_del_init(&item->ready_link);
        spinlock_release_irqrestore(&ep->lock, f);
        item_free(item);
        return -22;
    }
    bool poll_waiters = false;
    u32 f = spinlock_acquire_irqsave(&ep->lock);
    // An event from before the hooking brings no wake, so it lists the item here. If a wake has
    // done so already, ready_now_locked changes nothing.
    if (revents & ev->events) poll_waiters = ready_now_locked(ep, item);
    spinlock_release_irqrestore(&ep->lock, f);
    __atomic_fetch_add(&ep->user->event_poll_items, 1, __ATOMIC_RELAXED);
    if (poll_waiters) event_poll_wake_safe(&ep->poll_queue);
    return 0;
}

int item_modify(event_poll_instance* ep, event_poll_item* item, const event_poll_event* ev) {
    if (ev->events & event_poll_wakeup) {
        if (!item->wake) {
            // Published under the instance lock, where wake callbacks read it.
            wake_source* made = item_source_make(item);
            // Leaves before the events and data are touched, so a failed change keeps the old
            // settings.
            if (!made) return -12;
            u32 f = spinlock_acquire_irqsave(&ep->lock);
            item->wake = made;
            spinlock_release_irqrestore(&ep->lock, f);
        }
    } else if (item->wake) {
        // The item stays hooked on its queues, so a wake callback may be using the source right
        // now; callbacks touch it only under the instance lock, so once it is unpublished there
        // none can reach it and it can go.
        u32 f = spinlock_acquire_irqsave(&ep->lock);
        wake_source* old = item->wake;
        item->wake = nullptr;
        spinlock_release_irqrestore(&ep->lock, f);
        wake_source_destroy(old);
        if (event_poll_wake_source_drop_hook) event_poll_wake_source_drop_hook();
    }
    __atomic_store_n(&item->events, ev->events, __ATOMIC_RELAXED);
    item->data = ev->data;
    // The new mask must be visible before the file is polled. An event arriving now is then seen
    // by the wake callback with the new mask or by this poll; without the order both could miss
    // it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u32 revents = file_poll_now(item);
    bool poll_waiters = false;
    if (revents & ev->events) {
        u32 f = spinlock_acquire_irqsave(&ep->lock);
        poll_waiters = ready_now_locked(ep, item);
        spinlock_release_irqrestore(&ep->lock, f);
    }
    if (poll_waiters) event_poll_wake_safe(&ep->poll_queue);
    return 0;
}

// --------------------------------------------------------------------------- instance file

int event_poll_file_release(inode_record*, open_file* file) {
    event_poll_instance* ep = instance_of(file);
    if (wait_head_has_waiters(&ep->poll_queue)) event_poll_wake_safe(&ep->poll_queue);
    // Keeps out event_poll_file_close_cleanup, which follows item->instance from a watched file
    // and must not find the instance freed.
    mutex_acquire(&change_mutex);
    mutex_acquire(&ep->mutex);
    // The first pass unhooks all items and leaves the tree alone, so stepping with rbtree_next
    // works. The second changes the tree with each removal and therefore starts from the first
    // node every time.
    for (rbtree_node* n = rbtree_first(&ep->tree); n; n = rbtree_next(n))
        wait_links_remove(container_of(n, event_poll_item, node));
    while (rbtree_node* n = rbtree_first(&ep->tree)) event_poll_item_remove(ep, container_of(n, event_poll_item, node));
    mutex_release(&ep->mutex);
    mutex_release(&change_mutex);
    user_record_put(ep->user);
    wake_source_destroy(ep->wake);
    object_free(ep);
    return 0;
}

const file_ops event_poll_file_ops = {
    .poll = instance_poll,
    .release = event_poll_file_release,
};

// The signal mask of a masked wait: installed, and put back afterwards unless a handler must
// run under it first.
int wait_mask_install(const void* user_mask, u32 size, signal_set* old) {
    if (size != sizeof(signal_set)) return -22;
    signal_set set;
    if (copy_from_user_space(&set, user_mask, sizeof(set))) return -14;
    set.bits &= ~signal_classes_unblockable;
    *old = current_task()->blocked;
    blocked_mask_set(&set);
    return 0;
}

void wait_mask_finish(bool interrupted, const signal_set* old) {
    task_record* t = current_task();
    // After an interruption the temporary mask stays until the signal is handled, or the old mask
    // might block that very signal. The old one waits in saved_blocked, and the two flags have it
    // put back on the way to user mode.
    if (interrupted) {
        t->saved_blocked = *old;
        current_thread()->status_word |= ts_restore_sigmask;
        thread_flag_set(t->stack, tif_signal_pending);
    } else {
        blocked_mask_set(old);
    }
}

// One sleep of a wait: 0 when the deadline passed.
int wait_sleep(event_poll_instance* ep, const s64* deadline, u64 slack) {
    if (event_poll_sleep_hook) return event_poll_sleep_hook(ep, deadline);
    // Here -4 says only that no deadline ended the sleep; wait_core looks for events and signals
    // itself.
    if (!deadline) {
        run_scheduler();
        return -4;
    }
    precise_sleeper ps;
    precise_timer_init(&ps.timer, clock_id_monotonic, precise_mode_abs);
    precise_sleeper_init(&ps, current_task());
    precise_timer_start_core(&ps.timer, *deadline, slack, precise_mode_abs, true);
    // Expiry clears the task pointer. If the timer has fired already, nothing is left to wake the
    // task, so it must not sleep.
    if (__atomic_load_n(&ps.task, __ATOMIC_ACQUIRE)) run_scheduler();
    precise_timer_cancel(&ps.timer);
    return __atomic_load_n(&ps.task, __ATOMIC_ACQUIRE) ? -4 : 0;
}

s64 mono_now() {
    time_spec now;
    poll_clock_read(&now);
    return time_spec_to_ns(now);
}

long wait_core(event_poll_instance* ep, event_poll_event* user, int maximum, int timeout) {
    s64 deadline = 0;
    u64 slack = 0;
    // Zero looks once without sleeping, a negative timeout waits without a deadline, and a
    // positive one counts milliseconds.
    bool timed_out = timeout == 0;
    if (timeout > 0) {
        time_spec now;
        poll_clock_read(&now);
        // At 10 s 700000000 ns, a timeout of 2500 gives 12 s 1200000000 ns, carried below to 13 s
        // 200000000 ns. The nanosecond sum stays under 2000000000, so it fits an s32 and one carry
        // is enough.
        time_spec end{s32(now.seconds + timeout / 1000), s32(now.nanoseconds + (timeout % 1000) * 1000000)};
        if (end.nanoseconds >= s32(ns_per_second)) {
            end.seconds++;
            end.nanoseconds -= s32(ns_per_second);
        }
        if (end.seconds < now.seconds) end = {0x7fffffff, 0};
        deadline = time_spec_to_ns(end);
        slack = poll_deadline_slack(&end);
    }
    for (;;) {
        int error = 0;
        irq_disable();
        spinlock_acquire(&ep->lock);
        if (!events_available(ep) && !timed_out) {
            wait_entry_record w;
            wait_entry_init(&w, current_task(), wait_entry_default_wake);
            // The host seam wakes nobody: its waits are not queued.
            if (!event_poll_sleep_hook) wait_entry_add_exclusive(&ep->wait_queue, &w);
            for (;;) {
                // Set before the test, so a wake that lands between the test and the sleep makes
                // the task runnable again instead of being lost.
                __atomic_store_n(&current_task()->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
                // Tested before the signal, so events already there are reported rather than -4.
                if (events_available(ep) || timed_out) break;
                if (event_signal_pending()) {
                    error = -4;
                    break;
                }
                spinlock_release(&ep->lock);
                irq_enable();
                if (!wait_sleep(ep, timeout > 0 ? &deadline : nullptr, slack)) timed_out = true;
                else if (timeout > 0 && mono_now() >= deadline) timed_out = true;
                irq_disable();
                spinlock_acquire(&ep->lock);
            }
            __atomic_store_n(&current_task()->run_state, s32(task_running), __ATOMIC_SEQ_CST);
            if (!event_poll_sleep_hook) {
                spinlock_release(&ep->lock);
                wait_entry_remove(&ep->wait_queue, &w);
                spinlock_acquire(&ep->lock);
            }
        }
        bool available = events_available(ep);
        spinlock_release(&ep->lock);
        irq_enable();
        if (error) return error;
        if (available) {
            copy_request req{user, maximum};
            int r = event_poll_ready_list_scan(ep, event_poll_events_copy_out, &req);
            // Zero means the listed items proved stale or another waiter took them first, so the
            // loop waits again against the same deadline.
            if (r) return r;
        }
        if (timed_out) return 0;
    }
}

}  // namespace

bool event_poll_is_instance(const open_file* file) { return file->ops == &event_poll_file_ops; }

// Runs the callback unless this context is already inside it for the same cookie or has too many
// calls open. The depth passed on is the number of open calls: the first gets 0, and with a limit
// of 4 the fifth gets 4 and a sixth is refused with -1.
int event_poll_nested_call(nested_call_list* list, int (*callback)(void*, void*, int), void* priv, void* cookie,
                           void* context) {
    u32 f = spinlock_acquire_irqsave(&list->lock);
    int depth = 0;
    list_for_each_entry(c, &list->calls, nested_call_record, link) {
        if (c->context != context) continue;
        if (c->cookie == cookie || ++depth > event_poll_max_nests) {
            spinlock_release_irqrestore(&list->lock, f);
            return -1;
        }
    }
    nested_call_record me{{}, cookie, context};
    list_add(&me.link, &list->calls);
    spinlock_release_irqrestore(&list->lock, f);
    // The list lock is not held here, because callbacks may sleep on a mutex or call back into
    // this function. The record must be unlinked before returning, as it is on this stack.
    int r = callback(priv, cookie, depth);
    f = spinlock_acquire_irqsave(&list->lock);
    list_del(&me.link);
    spinlock_release_irqrestore(&list->lock, f);
    return r;
}

void event_poll_wake_safe(wait_head_record* queue) {
    // The CPU number is the context, since a wake may come from an interrupt that belongs to no
    // task. The task must stay on this CPU until its record is gone.
    preempt_disable();
    event_poll_nested_call(&wake_calls, wake_one_cb, nullptr, queue, reinterpret_cast<void*>(uptr(this_cpu_id())));
    preempt_enable();
}

long event_poll_create_flags_call(u32 flags) {
    if (flags & ~anon_flag_cloexec) return -22;
    per_user_record* user = user_record_get(current_creds()->user);
    auto* ep = static_cast<event_poll_instance*>(sized_alloc(sizeof(event_poll_instance), alloc_kernel | alloc_zero));
    if (!ep) {
        user_record_put(user);
        return -12;
    }
    spinlock_init(&ep->lock, "event_poll.lock");
    mutex_init(&ep->mutex);
    wait_head_init(&ep->wait_queue);
    wait_head_init(&ep->poll_queue);
    list_init(&ep->ready_list);
    list_init(&ep->visited_link);
    ep->tree.node = nullptr;
    ep->overflow = event_poll_chain_inactive;
    ep->user = user;
    int fd = fd_alloc(0, flags);
    if (fd < 0) {
        user_record_put(user);
        object_free(ep);
        return fd;
    }
    open_file* f = anonymous_file_create("[eventpoll]", &event_poll_file_ops, ep, 2 | (flags & anon_flag_cloexec));
    if (is_err(f)) {
        fd_number_release(u32(fd));
        user_record_put(user);
        object_free(ep);
        return long(f);
    }
    // Set before the descriptor is installed: from then on other threads can watch through the
    // instance, and the path check reads this field.
    ep->file = f;
    fd_slot_install(u32(fd), f);
    return fd;
}

// The size only has to be positive; it has no other effect.
long event_poll_create_call(int size) { return size <= 0 ? -22 : event_poll_create_flags_call(0); }

long event_poll_control_call(int epfd, int op, int fd, event_poll_event* user_event) {
    event_poll_event ev{};
    // A delete never reads the event, so its pointer may be null.
    if (op != event_poll_delete && copy_from_user_space(&ev, user_event, sizeof(ev))) return -14;
    open_file* file = file_from_descriptor(u32(epfd));
    if (!file) return -9;
    open_file* tfile = file_from_descriptor(u32(fd));
    long error = -9;
    if (!tfile) goto out_file;
    error = -1;
    if (!tfile->ops || !tfile->ops->poll) goto out_tfile;
    // Without the capability the wakeup bit is dropped quietly and the call goes on.
    if ((ev.events & event_poll_wakeup) && !capability_check(capability_block_suspend)) ev.events &= ~event_poll_wakeup;
    error = -22;
    if (file == tfile || !event_poll_is_instance(file)) goto out_tfile;
    if (op != event_poll_add && op != event_poll_delete && op != event_poll_modify) goto out_tfile;
    {
        event_poll_instance* ep = instance_of(file);
        bool global = op == event_poll_add || op == event_poll_delete;
        if (global) mutex_acquire(&change_mutex);
        if (op == event_poll_add) {
            // Only an instance can close a loop, so its watches are walked first. A plain file has
            // nothing below it and goes straight on the check list for the path count.
            if (event_poll_is_instance(tfile)) {
                if (loop_check(ep, tfile)) {
                    check_list_clear();
                    mutex_release(&change_mutex);
                    error = -40;
                    goto out_tfile;
                }
            } else {
                check_list_add(tfile);
            }
        }
        mutex_acquire(&ep->mutex);
        event_poll_item* item = item_find(ep, tfile, fd);
        switch (op) {
        case event_poll_add:
            if (item) error = -17;
            else {
                // These bits are added whether or not the caller asked for them, and they also
                // keep a new item from starting out disarmed.
                ev.events |= event_poll_always;
                error = item_insert(ep, &ev, tfile, fd);
            }
            break;
        case event_poll_delete:
            if (!item) error = -2;
            else {
                event_poll_item_remove(ep, item);
                error = 0;
            }
            break;
        default:
            if (!item) error = -2;
            else {
                ev.events |= event_poll_always;
                error = item_modify(ep, item, &ev);
            }
        }
        check_list_clear();
        mutex_release(&ep->mutex);
        if (global) mutex_release(&change_mutex);
    }
out_tfile:
    file_put(tfile);
out_file:
    file_put(file);
    return error;
}

long event_poll_wait_call(int epfd, event_poll_event* user_events, int maximum, int timeout) {
    if (maximum <= 0 || maximum > event_poll_max_events) return -22;
    if (!user_range_ok(user_events, u32(maximum) * sizeof(event_poll_event))) return -14;
    open_file* file = file_from_descriptor(u32(epfd));
    if (!file) return -9;
    long r = event_poll_is_instance(file) ? wait_core(instance_of(file), user_events, maximum, timeout) : -22;
    file_put(file);
    return r;
}

long event_poll_wait_masked_call(int epfd, event_poll_event* user_events, int maximum, int timeout,
                                 const void* user_mask, u32 mask_size) {
    if (!user_mask) return event_poll_wait_call(epfd, user_events, maximum, timeout);
    signal_set old;
    if (int e = wait_mask_install(user_mask, mask_size, &old)) return e;
    long r = event_poll_wait_call(epfd, user_events, maximum, timeout);
    // Only -4 leaves the temporary mask in place for a handler; with other results the old mask
    // returns at once.
    wait_mask_finish(r == -4, &old);
    return r;
}

void event_poll_file_close_cleanup(open_file* file) {
    // Nothing can add an item now (the last reference is going): an empty list stays empty.
    if (list_empty(&file->event_poll_links)) return;
    mutex_acquire(&change_mutex);
    while (!list_empty(&file->event_poll_links)) {
        // Items hold no reference to the file they watch, so they must go before it does. Each
        // removal unlinks the item from this list, which moves the loop on, and change_mutex keeps
        // the instance from being released meanwhile.
        auto* item = container_of(file->event_poll_links.next, event_poll_item, file_link);
        event_poll_instance* ep = item->instance;
        mutex_acquire(&ep->mutex);
        event_poll_item_remove(ep, item);
        mutex_release(&ep->mutex);
    }
    mutex_release(&change_mutex);
}

}  // namespace kern
