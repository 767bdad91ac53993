// The owner of an open file (the process, process group or thread that receives its I/O
// signals), sending the readiness and urgent-data signals, and the asynchronous-notification
// lists of drivers and pipes.
#include "base/assertion.h"
#include "base/lib/list.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

// The band word of each reason: in, out, message, error, priority, hang-up.
constexpr s32 reason_band[6] = {
    s32(poll_in | poll_read_normal | poll_error),
    s32(poll_out | poll_write_normal | poll_write_band | poll_error),
    s32(poll_in | poll_read_normal | poll_error | 0x400),
    s32(poll_error),
    s32(poll_urgent | poll_read_band),
    s32(poll_hangup | poll_error),
};

// Serializes changes to all notification lists; signallers walk under read-copy-update without it.
// Changes nest file->lock, then this lock, then the entry's lock, while signallers go from the
// entry's lock to the owner's lock and on to task_list_lock.
spinlock async_notify_lock = SPINLOCK_INIT("async_notify_lock");

// Whoever set the owner may signal the task: root, or a matching real or saved user id; and
// the security policy must allow this signal to it.
bool owner_may_signal(task_record* task, open_file_owner* owner, int sig) {
    // The read section keeps the task's credentials from being freed during the comparison.
    rcu_reader_enter();
    const credentials* c = task->real_credentials;
    bool ok = owner->euid == 0 || owner->euid == c->saved_uid || owner->euid == c->real_uid ||
              owner->uid == c->saved_uid || owner->uid == c->real_uid;
    // The policy is asked only after the ids have passed, and 0 means it agrees.
    ok = ok && sechook_file_sigio(task, owner, sig) == 0;
    rcu_reader_exit();
    return ok;
}

// Steps back from a link inside a task to the task itself: past the link's offset in its slot,
// past the slots of lower types, and past the offset of id_links. For type 2 that includes two
// whole slots.
task_record* task_of_link(hash_link* l, int type) {
    return reinterpret_cast<task_record*>(reinterpret_cast<char*>(l) - offsetof(task_record, id_links) -
                                          type * sizeof(id_link_slot) - offsetof(id_link_slot, link));
}

// Calls fn for the tasks the owner names: the first task of a process or thread id, every
// task of a process group.
template <typename F>
void owner_tasks_walk(open_file_owner* owner, F fn) {
    // The callers hold the owner's lock, so the id cannot be replaced or dropped during the walk.
    auto* id = static_cast<process_id_record*>(owner->pid);
    if (!id) return;
    bool group = true;
    int type = int(owner->id_type);
    // A thread id is looked up like a process id; the difference is that fn gets group = false, so
    // the signal is aimed at that one task.
    if (type == int(owner_type_thread)) {
        type = 0;
        group = false;
    }
    // Keeps tasks from leaving the links while they are visited.
    rwlock_read_acquire(&task_list_lock);
    if (type == 0) {
        if (task_record* t = id_record_first_task(id, id_link_task)) fn(t, group);
    } else {
        for (hash_link* l = id->tasks[id_link_group].first; l; l = l->next) fn(task_of_link(l, id_link_group), group);
    }
    rwlock_read_release(&task_list_lock);
}

}  // namespace

// With force 0 an existing owner stays in place and the result is still 0. The setter's user ids
// are stored beside the id, because owner_may_signal later judges by them and not by whoever
// triggers the signal.
int file_owner_set(open_file* file, process_id_record* id, u32 type, int force) {
    if (int e = sechook_file_set_owner(file)) return e;
    open_file_owner* o = &file->owner;
    // Interrupts stay off so that a sender running in one cannot spin on a lock its own processor
    // holds.
    u32 flags = rwlock_write_acquire_irqsave(&o->lock);
    process_id_record* old = nullptr;
    if (force || !o->pid) {
        old = static_cast<process_id_record*>(o->pid);
        o->pid = id ? id_record_get(id) : nullptr;
        o->id_type = type;
        const credentials* c = current_creds();
        o->uid = c->real_uid;
        o->euid = c->effective_uid;
    }
    rwlock_write_release_irqrestore(&o->lock, flags);
    // The old reference is dropped only after the unlock, when senders can no longer reach it
    // through the owner.
    if (old) id_record_put(old);
    return 0;
}

// The sign selects the kind of owner: 250 names process 250, -250 names group 250, and 0 passes a
// null id.
int file_owner_set_pid(open_file* file, s32 number, int force) {
    u32 type = owner_type_process;
    if (number < 0) {
        type = owner_type_group;
        number = -number;
    }
    rcu_reader_enter();
    process_id_record* id = number ? id_record_lookup(number) : nullptr;
    int r = file_owner_set(file, id, type, force);
    rcu_reader_exit();
    return r;
}

// Gives back the signed form that file_owner_set_pid takes, as numbered in the caller's namespace;
// 0 means no owner.
s32 file_owner_pid_get(open_file* file) {
    open_file_owner* o = &file->owner;
    rwlock_read_acquire(&o->lock);
    s32 n = 0;
    if (o->pid) {
        n = id_record_number_ns(static_cast<process_id_record*>(o->pid), task_id_namespace(current_task()));
        if (o->id_type == owner_type_group) n = -n;
    }
    rwlock_read_release(&o->lock);
    return n;
}

void file_owner_clear(open_file* file) {
    open_file_owner* o = &file->owner;
    u32 flags = rwlock_write_acquire_irqsave(&o->lock);
    auto* old = static_cast<process_id_record*>(o->pid);
    // A null id is enough to silence the owner: owner_tasks_walk returns at once, so the stored
    // user ids are not consulted.
    o->pid = nullptr;
    o->id_type = 0;
    rwlock_write_release_irqrestore(&o->lock, flags);
    if (old) id_record_put(old);
}

void io_signal_to_task(task_record* task, open_file_owner* owner, int fd, s32 reason, bool group) {
    if (!owner_may_signal(task, owner, owner->signal)) return;
    // The upper half of a reason must be 2, as in 0x20001.
    KERN_ASSERT((reason & 0xffff0000) == 0x20000);
    int sig = owner->signal;
    if (sig) {
        signal_info_record info{};
        info.signal_number = sig;
        info.error_number = 0;
        info.code = reason;
        // Reason 0x20003 gives index 2, the message band. A reason below io_reason_in wraps to a
        // large index and gets band -1.
        u32 i = u32(reason - io_reason_in);
        info.band = i < 6 ? reason_band[i] : -1;
        info.fd = fd;
        // Success ends here. If the detailed signal could not be sent, the plain io_signal below
        // still tells the task that something happened, though without descriptor or reason.
        if (!signal_send_info(sig, &info, task, group)) return;
    }
    signal_send_info(io_signal, signal_info_private, task, group);
}

void io_signal_send(open_file_owner* owner, int fd, s32 reason) {
    // Held over the whole walk, so the id, the user ids and the signal number belong to one
    // setting of the owner.
    u32 flags = rwlock_read_acquire_irqsave(&owner->lock);
    owner_tasks_walk(owner, [&](task_record* t, bool group) { io_signal_to_task(t, owner, fd, reason, group); });
    rwlock_read_release_irqrestore(&owner->lock, flags);
}

// The result tells whether an owner was set, even when no task was allowed to receive the signal.
int io_urgent_signal_send(open_file_owner* owner) {
    u32 flags = rwlock_read_acquire_irqsave(&owner->lock);
    int set = owner->pid ? 1 : 0;
    owner_tasks_walk(owner, [&](task_record* t, bool group) {
        if (owner_may_signal(t, owner, urgent_signal)) signal_send_info(urgent_signal, signal_info_private, t, group);
    });
    rwlock_read_release_irqrestore(&owner->lock, flags);
    return set;
}

// ---------------------------------------------------------------- notification lists

async_notify_entry* async_notify_entry_alloc() {
    return static_cast<async_notify_entry*>(sized_alloc(sizeof(async_notify_entry), alloc_kernel));
}

// Frees at once, which is right only for an entry that was never linked; a linked one goes through
// async_notify_entry_free.
void async_notify_entry_release(async_notify_entry* entry) { object_free(entry); }

// A removed entry is freed after a grace period: signallers may still be walking over it.
void async_notify_entry_free(rcu_callback_head* head) { object_free(container_of(head, async_notify_entry, rcu)); }

// Null means the given entry was linked and now belongs to the list. Otherwise the file already
// had one, whose descriptor was updated, and the caller still owns the spare.
async_notify_entry* async_notify_entry_insert(int fd, open_file* file, async_notify_entry** list,
                                              async_notify_entry* entry) {
    spinlock_guard fg(&file->lock);
    spinlock_guard lg(&async_notify_lock);
    for (async_notify_entry* e = *list; e; e = e->next) {
        if (e->file != file) continue;
        // Signallers read fd under the entry's lock, not under the two locks held here.
        u32 f = spinlock_acquire_irqsave(&e->lock);
        e->fd = fd;
        spinlock_release_irqrestore(&e->lock, f);
        return e;
    }
    spinlock_init(&entry->lock, "async_notify_entry");
    entry->magic = async_notify_magic;
    entry->file = file;
    entry->fd = fd;
    entry->next = *list;
    // Published last, so a walker that finds the entry sees its fields and next pointer filled in.
    __atomic_store_n(list, entry, __ATOMIC_RELEASE);
    file->status_flags |= file_status_async;
    return nullptr;
}

int async_notify_entry_remove(open_file* file, async_notify_entry** list) {
    spinlock_guard fg(&file->lock);
    spinlock_guard lg(&async_notify_lock);
    // Walking the pointers instead of the entries makes unlinking the first one no special case.
    for (async_notify_entry** at = list; *at; at = &(*at)->next) {
        async_notify_entry* e = *at;
        if (e->file != file) continue;
        u32 f = spinlock_acquire_irqsave(&e->lock);
        e->file = nullptr;   // inert at once for signallers still walking
        spinlock_release_irqrestore(&e->lock, f);
        // The entry's own next pointer is left intact, so a signaller standing on it can still
        // reach the rest.
        __atomic_store_n(at, e->next, __ATOMIC_RELEASE);
        rcu_defer_call(&e->rcu, async_notify_entry_free);
        file->status_flags &= ~file_status_async;
        return 1;
    }
    return 0;
}

// Returns 1 when an entry was added or removed, 0 when the list kept its entries, and -12 without
// memory. status_flags_set counts only negative results as failure.
int async_notify_switch(int fd, open_file* file, int on, async_notify_entry** list) {
    if (!on) return async_notify_entry_remove(file, list);
    // Allocated before the insert takes its spinlocks, because a kernel allocation may sleep.
    async_notify_entry* fresh = async_notify_entry_alloc();
    if (!fresh) return -12;
    if (async_notify_entry_insert(fd, file, list, fresh)) {
        async_notify_entry_release(fresh);
        return 0;
    }
    return 1;
}

void async_notify_signal_all(async_notify_entry** list, int signal, s32 reason) {
    if (!__atomic_load_n(list, __ATOMIC_ACQUIRE)) return;
    rcu_reader_enter();
    for (async_notify_entry* e = __atomic_load_n(list, __ATOMIC_ACQUIRE); e; e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
        // A wrong magic means the next pointer cannot be relied on either, so the walk ends here.
        if (e->magic != async_notify_magic) {
            log_printf("<3>async notification list %p: bad entry %p (magic %x)\n", list, e, e->magic);
            break;
        }
        // Held while sending: async_notify_entry_remove needs this lock to clear the file, so it
        // waits for a signal in progress and later walkers find null.
        u32 f = spinlock_acquire_irqsave(&e->lock);
        open_file* file = e->file;
        // An urgent announcement is skipped when the owner chose no signal, since
        // io_signal_to_task would send io_signal in its place.
        if (file && !(signal == urgent_signal && !file->owner.signal)) io_signal_send(&file->owner, e->fd, reason);
        spinlock_release_irqrestore(&e->lock, f);
    }
    rcu_reader_exit();
}

}  // namespace kern
