// Notification groups and marks: adding a mark to an object's list in priority order,
// destroying it (once), clearing an object's or a group's marks, and the reaper that frees
// destroyed marks after a grace period of the mark domain.
#include "base/assertion.h"
#include "base/init_calls.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "sched/core/run_queue.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/notify.h"
#include "vfs/objects/inode.h"

namespace kern {

// Lets walkers read the object lists without the list locks: an unlinked mark keeps its list
// reference until a grace period of this domain has passed.
sleepable_rcu_record notify_mark_domain;
// When set, it replaces the wake-up of the reaper thread, so whoever sets it must see that
// fs_event_mark_reaper_run gets called.
void (*fs_event_reaper_wake_hook)();
// Called between a successful lookup and the caller's locking of the mark, the window in which the
// mark can still be destroyed.
void (*notify_mark_found_hook)(notify_mark* mark);
void notify_overflow_event_init();

namespace {

bool core_ready;
spinlock destroy_lock = SPINLOCK_INIT("notify_destroy_lock");
list_node destroy_list = KERN_LIST_HEAD_INIT(destroy_list);
wait_head_record destroy_wait;
// Null until fs_event_reaper_start succeeds. Marks queued earlier wait on destroy_list for the
// thread's first pass.
task_record* reaper_task;
// Guards the mark lists of mounts (an inode's list has the inode's own lock).
spinlock mount_marks_lock = SPINLOCK_INIT("notify_mount_marks");

void reaper_wake() {
    if (fs_event_reaper_wake_hook) fs_event_reaper_wake_hook();
    else if (reaper_task) wait_queue_wake(&destroy_wait, wake_mode_normal, 1, nullptr);
}

// The caller hands over one reference to the mark, which the reaper drops. The entry is added
// before the wake, so a woken reaper finds it.
void destroy_list_add(notify_mark* m) {
    {
        spinlock_guard g(&destroy_lock);
        list_add_tail(&m->destroy_link, &destroy_list);
    }
    reaper_wake();
}

void group_destroy(notify_group* g) {
    fs_event_queue_flush(g);
    if (g->ops->free_group_private) g->ops->free_group_private(g);
    object_free(g);
}

// The count is one for the group itself plus one for each attached mark. A group with two marks
// stands at 3, and it is freed by whichever drop comes last, its own or a mark's.
void group_mark_count_drop(notify_group* g) {
    if (__atomic_sub_fetch(&g->mark_count, 1, __ATOMIC_ACQ_REL) == 0) group_destroy(g);
}

// Higher priority first; among equals the higher group address first.
bool ranks_before(const notify_group* a, const notify_group* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    // The address breaks ties, giving one total order, so marks of the same group are always
    // neighbours in an object's list.
    return uptr(a) > uptr(b);
}

// The caller holds the lock of the list. An empty list gives 0, meaning no group is interested.
u32 marks_mask(list_node* head) {
    u32 m = 0;
    list_for_each_entry(k, head, notify_mark, object_link) m |= k->mask;
    return m;
}

// Insertion keeps the list readable by a concurrent walker: its links are published last.
void link_before(list_node* e, list_node* next) {
    list_node* prev = next->prev;
    // The new entry's own links must be complete before prev->next exposes it. A forward walker
    // then sees either the old list or the whole entry, never a half-linked one. Writers are kept
    // apart by the list's lock.
    e->next = next;
    e->prev = prev;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&prev->next, e, __ATOMIC_RELEASE);
    next->prev = e;
}

// Finds the first mark that ranks after m and links m before it. With priorities 2, 1, 0 in the
// list, a new mark of priority 1 and a lower group address goes between 1 and 0. If none ranks
// after it, pos stays at head and m becomes the last.
int attach(notify_mark* m, list_node* head, bool allow_duplicates) {
    list_node* pos = head;
    for (list_node* n = head->next; n != head; n = n->next) {
        notify_mark* k = list_entry(n, notify_mark, object_link);
        // Stopping at the first lower-ranked mark cannot miss a duplicate, because a mark of the
        // same group would have to stand before it.
        if (k->group == m->group && !allow_duplicates) return -17;
        if (ranks_before(k->group, m->group) || k->group == m->group) continue;
        pos = n;
        break;
    }
    link_before(&m->object_link, pos);
    return 0;
}

int reaper_thread(void*) {
    for (;;) {
        fs_event_mark_reaper_run();
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        // Joining the wait queue before testing the list closes a race: a mark added after the
        // test wakes this entry, so the following run_scheduler does not sleep through it.
        wait_entry_prepare(&destroy_wait, &w, task_interruptible);
        bool empty;
        {
            spinlock_guard g(&destroy_lock);
            empty = list_empty(&destroy_list);
        }
        if (empty) run_scheduler();
        wait_entry_finish(&destroy_wait, &w);
    }
    return 0;
}

}  // namespace

// Can be called repeatedly, as it is from the init call, the reaper start and each group
// allocation. The flag is set last, so a failed domain setup is tried again next time.
int notify_core_init() {
    if (core_ready) return 0;
    if (int e = sleepable_rcu_init(&notify_mark_domain)) return e;
    wait_head_init(&destroy_wait);
    notify_overflow_event_init();
    core_ready = true;
    return 0;
}

KERN_INIT_CALL(notify_core_init);

void dir_notify_reset();

void notify_core_reset() {
    core_ready = false;
    list_init(&destroy_list);
    dir_notify_reset();
}

int fs_event_reaper_start() {
    // The thread's first pass may use the domain and the wait queue, so both must be ready before
    // it is spawned.
    if (int e = notify_core_init()) return e;
    task_record* t = system_thread_spawn(reaper_thread, nullptr, -1, "notify-reaper");
    if (is_err(t)) return int(ptr_err(t));
    reaper_task = t;
    task_wake(t);
    return 0;
}

// Returns 1 if marks were processed and 0 if there were none. May sleep in the grace period, so it
// must not be called under a spinlock or from inside the domain, where it would wait for itself.
int fs_event_mark_reaper_run() {
    list_node batch;
    list_init(&batch);
    {
        spinlock_guard g(&destroy_lock);
        // Taking the whole list lets one grace period serve the entire batch. Marks added from
        // here on go to the next pass, since this wait might not cover their walkers.
        list_splice_init(&destroy_list, &batch);
    }
    if (list_empty(&batch)) return 0;
    sleepable_rcu_wait(&notify_mark_domain);
    while (!list_empty(&batch)) {
        notify_mark* m = list_first_entry(&batch, notify_mark, destroy_link);
        list_del_init(&m->destroy_link);
        notify_mark_drop(m);
    }
    return 1;
}

// ---------------------------------------------------------------- groups

notify_group* notify_group_alloc(const notify_group_ops* ops) {
    if (notify_core_init()) return err_ptr<notify_group>(-12);
    auto* g = static_cast<notify_group*>(sized_alloc(sizeof(notify_group), alloc_kernel | alloc_zero));
    if (!g) return err_ptr<notify_group>(-12);
    // use_count belongs to users of the group; together they own the single initial mark_count.
    // The memory outlives the last user for as long as marks still point at it.
    g->use_count = 1;
    g->mark_count = 1;
    g->ops = ops;
    g->max_queue_length = notify_queue_unlimited;
    mutex_init(&g->notification_mutex);
    list_init(&g->queue);
    wait_head_init(&g->readers);
    spinlock_init(&g->mark_lock, "notify_group.mark_lock");
    list_init(&g->marks);
    return g;
}

void notify_group_hold(notify_group* g) { __atomic_fetch_add(&g->use_count, 1, __ATOMIC_RELAXED); }

// The last user detaches the marks, then waits so that walkers which reached the group through a
// mark have left, and only then drops the group's own share of mark_count. Sleeps, so no spinlock
// may be held.
void notify_group_put(notify_group* g) {
    if (__atomic_sub_fetch(&g->use_count, 1, __ATOMIC_ACQ_REL) != 0) return;
    notify_group_marks_clear_all(g);
    sleepable_rcu_wait(&notify_mark_domain);
    group_mark_count_drop(g);
}

// ---------------------------------------------------------------- marks

void notify_mark_init(notify_mark* m, notify_mark_free_fn free_mark) {
    *m = {};
    // This reference is the caller's. The lists get another one in notify_mark_add, so the caller
    // still has to drop its own after adding.
    m->use_count = 1;
    spinlock_init(&m->lock, "notify_mark.lock");
    list_init(&m->group_link);
    list_init(&m->object_link);
    list_init(&m->free_group_link);
    list_init(&m->free_object_link);
    list_init(&m->destroy_link);
    m->free_mark = free_mark;
}

void notify_mark_hold(notify_mark* m) { __atomic_fetch_add(&m->use_count, 1, __ATOMIC_RELAXED); }

// With a null free_mark, reaching zero releases nothing and the storage stays with its owner.
void notify_mark_drop(notify_mark* m) {
    if (__atomic_sub_fetch(&m->use_count, 1, __ATOMIC_ACQ_REL) == 0 && m->free_mark) m->free_mark(m);
}

// Takes at most one inode reference per mark, on the first non-zero mask. Clearing the mask later
// does not unpin; notify_mark_destroy gives the reference back.
void notify_inode_mark_pin(notify_mark* m, u32 mask) {
    KERN_ASSERT(spinlock_is_held(&m->lock));
    if (!mask || !(m->flags & mark_flag_inode) || (m->flags & mark_flag_pinned)) return;
    // A destroyed mark keeps its kind but has no inode left to pin.
    if (!(m->flags & mark_flag_alive) || !m->inode) return;
    inode_record* got = inode_grab(m->inode);
    KERN_ASSERT(got);
    m->flags |= mark_flag_pinned;
}

// Changes the mark alone. The combined mask on the inode or mount stays stale until the matching
// mask update is called.
void notify_mark_mask_set(notify_mark* m, u32 mask) {
    KERN_ASSERT(spinlock_is_held(&m->lock));
    m->mask = mask;
    if (m->flags & mark_flag_inode) notify_inode_mark_pin(m, mask);
}

void notify_mark_ignored_mask_set(notify_mark* m, u32 mask) {
    KERN_ASSERT(spinlock_is_held(&m->lock));
    m->ignored_mask = mask;
}

// Takes no references and leaves flags, count and links alone, so the copy is not alive until it
// goes through notify_mark_add.
void notify_mark_copy(notify_mark* to, const notify_mark* from) {
    to->mask = from->mask;
    to->group = from->group;
    to->inode = from->inode;
    to->mount = from->mount;
    to->free_mark = from->free_mark;
}

// Recomputed from the list instead of adjusted, because a bit may be shared: with marks 0x28 and
// 0x20, removing the first must clear 0x8 but keep 0x20.
void notify_inode_mask_update(inode_record* inode) {
    spinlock_guard g(&inode->lock);
    inode->notify_mask = marks_mask(&inode->notify_marks);
}

void notify_mount_mask_update(mount_record* mount) {
    spinlock_guard g(&mount_marks_lock);
    mount->notify_mask = marks_mask(&mount->notify_marks);
}

// Locks nest as mark, then group, then object list, and notify_mark_destroy uses the same order.
// Exactly one of inode and mount must be given. Returns 0, or -17 when the group already has a
// mark there and duplicates are not allowed.
int notify_mark_add(notify_mark* m, notify_group* group, inode_record* inode, mount_record* mount,
                    bool allow_duplicates) {
    KERN_ASSERT((inode != nullptr) != (mount != nullptr));
    spinlock_acquire(&m->lock);
    spinlock_acquire(&group->mark_lock);
    m->flags |= mark_flag_alive;
    m->group = group;
    list_add_tail(&m->group_link, &group->marks);
    __atomic_fetch_add(&group->mark_count, 1, __ATOMIC_RELAXED);
    // This reference belongs to the lists. On destruction or on a failed add it passes to the
    // reaper.
    notify_mark_hold(m);
    int r;
    if (inode) {
        spinlock_guard g(&inode->lock);
        m->flags |= mark_flag_inode;
        m->inode = inode;
        r = attach(m, &inode->notify_marks, allow_duplicates);
        if (r) m->inode = nullptr;
        inode->notify_mask = marks_mask(&inode->notify_marks);
    } else {
        spinlock_guard g(&mount_marks_lock);
        m->flags |= mark_flag_mount;
        m->mount = mount;
        r = attach(m, &mount->notify_marks, allow_duplicates);
        if (r) m->mount = nullptr;
        mount->notify_mask = marks_mask(&mount->notify_marks);
    }
    if (r) {
        m->flags &= ~(mark_flag_alive | mark_flag_inode | mark_flag_mount);
        list_del_init(&m->group_link);
        // The count cannot reach zero here, because the caller's use of the group still covers its
        // initial share.
        __atomic_fetch_sub(&group->mark_count, 1, __ATOMIC_RELAXED);
        spinlock_release(&group->mark_lock);
        spinlock_release(&m->lock);
        destroy_list_add(m);
        return r;
    }
    spinlock_release(&group->mark_lock);
    // A mask set before the add could not pin the inode, as the mark had neither its kind flag nor
    // its inode then. Setting the same mask again takes the pin now.
    notify_mark_mask_set(m, m->mask);
    spinlock_release(&m->lock);
    if (inode) fs_event_children_flag_update(inode);
    return 0;
}

// The alive flag, tested and cleared under the mark's lock, lets one caller do the work while
// later ones return at once. The caller needs its own reference, since the lists' reference is
// given away here.
void notify_mark_destroy(notify_mark* m) {
    spinlock_acquire(&m->lock);
    if (!(m->flags & mark_flag_alive)) {
        spinlock_release(&m->lock);
        return;
    }
    m->flags &= ~mark_flag_alive;
    notify_group* group = m->group;
    inode_record* inode = m->inode;
    spinlock_acquire(&group->mark_lock);
    if (m->flags & mark_flag_inode) {
        spinlock_guard g(&inode->lock);
        list_unlink(&m->object_link);  // a walker inside the domain may still stand on it
        m->inode = nullptr;
        inode->notify_mask = marks_mask(&inode->notify_marks);
    } else {
        KERN_ASSERT(m->flags & mark_flag_mount);
        spinlock_guard g(&mount_marks_lock);
        list_unlink(&m->object_link);
        m->mount->notify_mask = marks_mask(&m->mount->notify_marks);
        m->mount = nullptr;
    }
    list_del_init(&m->group_link);
    // Remember the pin before the flag is cleared; the inode itself is kept in a local because
    // m->inode is already null.
    bool pinned = (m->flags & (mark_flag_inode | mark_flag_pinned)) == (mark_flag_inode | mark_flag_pinned);
    m->flags &= ~mark_flag_pinned;
    spinlock_release(&group->mark_lock);
    spinlock_release(&m->lock);
    // The interface's farewell runs before the reaper may take the list's reference.
    if (group->ops->freeing_mark) group->ops->freeing_mark(m, group);
    destroy_list_add(m);
    // This may be the inode's last reference, so it is dropped after the spinlocks are released.
    if (pinned) inode_put(inode);
    // Must come last: it may free the group, which the callback and the locks above still needed.
    group_mark_count_drop(group);
}

namespace {

notify_mark* found(notify_mark* m) {
    if (m && notify_mark_found_hook) notify_mark_found_hook(m);
    return m;
}

// The reference is taken under the list lock, so the mark's memory stays valid for the caller. It
// may still be destroyed before the caller locks it, so the alive flag has to be checked then.
// With duplicates, the first in the list is returned.
notify_mark* inode_mark_lookup(notify_group* group, inode_record* inode) {
    spinlock_guard g(&inode->lock);
    list_for_each_entry(k, &inode->notify_marks, notify_mark, object_link) {
        if (k->group == group) {
            notify_mark_hold(k);
            return k;
        }
    }
    return nullptr;
}

notify_mark* mount_mark_lookup(notify_group* group, mount_record* mount) {
    spinlock_guard g(&mount_marks_lock);
    list_for_each_entry(k, &mount->notify_marks, notify_mark, object_link) {
        if (k->group == group) {
            notify_mark_hold(k);
            return k;
        }
    }
    return nullptr;
}

}  // namespace

// A non-null result carries a reference that the caller must give back with notify_mark_drop.
notify_mark* notify_inode_mark_find(notify_group* group, inode_record* inode) {
    return found(inode_mark_lookup(group, inode));
}

notify_mark* notify_mount_mark_find(notify_group* group, mount_record* mount) {
    return found(mount_mark_lookup(group, mount));
}

namespace {

// Destroys the collected marks (each with a reference taken) and drops the references.
void destroy_collected(list_node* batch, bool group_list) {
    while (!list_empty(batch)) {
        notify_mark* m = group_list ? list_first_entry(batch, notify_mark, free_group_link)
                                    : list_first_entry(batch, notify_mark, free_object_link);
        list_del_init(group_list ? &m->free_group_link : &m->free_object_link);
        // If someone else destroyed the mark after it was collected, this returns early, and the
        // reference taken while collecting is still dropped below.
        notify_mark_destroy(m);
        notify_mark_drop(m);
    }
}

}  // namespace

void notify_inode_marks_clear(inode_record* inode) {
    list_node batch;
    list_init(&batch);
    {
        spinlock_guard g(&inode->lock);
        // Marks are only collected under this lock. Destroying them here would take the mark's
        // lock and then this same lock again, against the nesting order and into a deadlock.
        list_for_each_entry(k, &inode->notify_marks, notify_mark, object_link) {
            notify_mark_hold(k);
            list_add_tail(&k->free_object_link, &batch);
        }
    }
    destroy_collected(&batch, false);
}

// Works in the same two steps, with the lock shared by the mark lists of mounts.
void notify_mount_marks_clear(mount_record* mount) {
    list_node batch;
    list_init(&batch);
    {
        spinlock_guard g(&mount_marks_lock);
        list_for_each_entry(k, &mount->notify_marks, notify_mark, object_link) {
            notify_mark_hold(k);
            list_add_tail(&k->free_object_link, &batch);
        }
    }
    destroy_collected(&batch, false);
}

// Selects marks having at least one of the given flag bits: mark_flag_mount clears the mount marks
// and leaves inode marks in place. The batch uses free_group_link, so a mark being collected
// through its inode at the same time is not linked twice through one field.
void notify_group_marks_clear(notify_group* group, u32 flags) {
    list_node batch;
    list_init(&batch);
    {
        spinlock_guard g(&group->mark_lock);
        list_for_each_entry(k, &group->marks, notify_mark, group_link) {
            if (!(k->flags & flags)) continue;
            notify_mark_hold(k);
            list_add_tail(&k->free_group_link, &batch);
        }
    }
    destroy_collected(&batch, true);
}

}  // namespace kern
