// Leases: the holder of an open file is told by signal 29 before another open or a truncation
// changes what it may have cached; the opener waits until the holder gives the lease up or
// downgrades it, or until the break time runs out.
#include "base/assertion.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/pipes/fcntl.h"

namespace kern {

// Grants, changes and breaks leases, which sit as records at the front of an inode's lock list and
// are guarded by the lock list lock. A holder comes in through lease_fcntl, which prepares its
// records, takes the lock and goes through lease_set_dispatch to the file's own operation or to
// lease_set. An opener comes in through lease_break, which marks the leases, notifies the holders
// and sleeps as a blocked request until no lease conflicts. Deadlines have no timer of their own
// here: lease_expire enforces them when a set, a query or a break comes by.
s32 lease_allowed = 1;
// Multiplied by 100 to give ticks, so 45 allows a holder 4500 ticks. Zero or less means a break
// has no deadline.
s32 lease_break_limit = 45;

namespace {

constexpr int capability_lease = 28;
constexpr u32 open_writes = 0x3;
constexpr u32 status_non_blocking = 0x800;
constexpr u32 breaking = lock_flag_downgrade_pending | lock_flag_unlock_pending;

inode_record* inode_of(open_file* file) { return file->path.entry ? file->path.entry->inode : file->inode; }
u32 now() { return u32(tick_count); }
// The signed difference keeps this right when the tick counter wraps: with now at 0xfffffff0 and a
// deadline of 5 the difference is 21, so it has not passed. A deadline of 0 means none was set.
bool deadline_passed(u32 deadline) { return deadline && s32(deadline - now()) <= 0; }

void lease_break_notify(lock_record* r) { async_notify_signal_all(&r->notify_list, io_signal, io_reason_message); }

// Runs as the release_private operation of a lease. The record lease_break makes for itself has no
// file, so freeing that one leaves every file owner alone.
void lease_owner_drop(lock_record* r) {
    if (!r->file) return;
    file_owner_clear(r->file);
    r->file->owner.signal = 0;
}

void lease_fill(lock_record* r, open_file* file, int type) {
    task_record* t = current_task();
    r->type = u8(type);
    r->owner = t->files;
    r->file = file;
    r->flags = lock_flag_lease;
    r->start = 0;
    r->end = lock_offset_max;
    r->pid = t->thread_group_id;
    r->ops = nullptr;
    r->agent_ops = &lease_agent_ops;
}

// The deadline a breaker waits for on this lease: an unlock's, else a downgrade's.
u32 lease_deadline(const lock_record* r) {
    return (r->flags & lock_flag_unlock_pending) ? r->break_deadline : r->downgrade_deadline;
}

int lease_add_or_change(open_file* file, long type, lock_record** lease) {
    inode_record* inode = inode_of(file);
    // A read lease promises that nobody is writing, so it is refused while the inode has writers.
    if (type == lock_type_read && __atomic_load_n(&inode->writers, __ATOMIC_RELAXED) > 0) return -11;
    if (type == lock_type_write) {
        // Nobody else may have the file open: its name and inode are referenced once.
        direntry* e = file->path.entry;
        if ((e && __atomic_load_n(&e->count, __ATOMIC_RELAXED) > 1) ||
            __atomic_load_n(&inode->use_count, __ATOMIC_RELAXED) > 1)
            return -11;
    }
    lock_record** position = inode_lock_list(inode);
    lock_record** mine = nullptr;
    // The walk ends at the link after the last lease, which is where a new one is inserted; that
    // keeps leases together at the front of the list, as the other loops here expect.
    for (; *position && lock_is_lease(*position); position = &(*position)->next) {
        lock_record* fl = *position;
        if (fl->file == file) {
            mine = position;
            continue;
        }
        // A write lease tolerates no lease of another file. A read lease can join others, but not
        // while one of them is being broken for a writer.
        if (type == lock_type_write || (fl->flags & lock_flag_unlock_pending)) return -11;
    }
    if (mine) {
        int r = (*lease)->agent_ops->change(mine, int(type));
        // The caller gets the record already on the list in place of its own, and can tell from
        // the changed pointer that its own was not used.
        if (!r) *lease = *mine;
        return r;
    }
    // Checked only for a new lease: one that is already held can still be changed or given up when
    // leases are turned off.
    if (!lease_allowed) return -22;
    lock_entry_insert(position, *lease);
    return 0;
}

int lease_drop(open_file* file, lock_record** lease) {
    for (lock_record** p = inode_lock_list(inode_of(file)); *p && lock_is_lease(*p); p = &(*p)->next)
        if ((*p)->file == file) return (*lease)->agent_ops->change(p, lock_type_unlock);
    return -11;
}

bool lease_conflicts(const lock_record* breaker, const lock_record* lease) {
    return breaker->type == lock_type_write || lease->type == lock_type_write;
}

}  // namespace

const lock_agent_ops lease_agent_ops = {
    .compare_owner = nullptr,
    .notify = nullptr,
    .grant = nullptr,
    .release_private = lease_owner_drop,
    .break_lease = lease_break_notify,
    .change = lease_type_change,
};

lock_record* lease_record_alloc(open_file* file, int type, int* error) {
    if (type > lock_type_unlock || type < 0) {
        *error = -22;
        return nullptr;
    }
    lock_record* r = lock_record_alloc();
    if (!r) {
        *error = -12;
        return nullptr;
    }
    lease_fill(r, file, type);
    return r;
}

// Takes the link to the record so that an unlock can remove it in place; afterwards *position is
// the following record. Changing to read ends a pending downgrade but leaves a pending unlock
// standing, because a waiting writer needs the lease gone.
int lease_type_change(lock_record** position, int type) {
    if (type < 0 || type > lock_type_unlock) return -22;
    lock_record* r = *position;
    r->type = u8(type);
    if (type == lock_type_read) {
        r->flags &= ~lock_flag_downgrade_pending;
        r->downgrade_deadline = 0;
    } else if (type == lock_type_unlock) {
        r->flags &= ~breaking;
    }
    lock_blocked_wake_all(r);
    if (type == lock_type_unlock) lock_entry_remove(position);
    return 0;
}

void lease_expire(inode_record* inode) {
    lock_record** position = inode_lock_list(inode);
    while (lock_record* r = *position) {
        if (!lock_is_lease(r) || !(r->flags & breaking)) break;
        // Both deadlines may have passed, so a lease can be downgraded and then removed in one
        // pass. After a removal *position is no longer r, and the loop looks at the same link
        // again without advancing.
        if (deadline_passed(r->downgrade_deadline)) lease_type_change(position, lock_type_read);
        if (*position == r && deadline_passed(r->break_deadline)) lease_type_change(position, lock_type_unlock);
        if (*position == r) position = &r->next;
    }
}

int lease_break(inode_record* inode, u32 mode) {
    bool want_write = mode & open_writes;
    int result = 0;
    lock_record* breaker = lease_record_alloc(nullptr, want_write ? lock_type_write : lock_type_read, &result);
    if (!breaker) return result;
    lock_record** head = inode_lock_list(inode);
    lock_list_lock();
    lease_expire(inode);
    lock_record* first = *head;
    // A reader needs to look at the first lease only: lease_add_or_change grants a write lease
    // when no other file has one and appends later leases behind it.
    if (!first || !lock_is_lease(first) || (!want_write && first->type != lock_type_write)) goto out;
    {
        bool own = false;
        for (lock_record* r = first; r && lock_is_lease(r); r = r->next)
            if (r->owner == current_task()->files) own = true;
        u32 deadline = 0;
        if (lease_break_limit > 0) {
            deadline = now() + u32(lease_break_limit) * 100;
            // Zero is kept for "no deadline", so a sum that wraps to exactly 0 is moved to 1.
            if (!deadline) deadline = 1;
        }
        // Read before the loop, which sets these flags itself. If a break was already under way, a
        // reader has nobody new to notify.
        bool first_breaking = first->flags & breaking;
        for (lock_record* r = first; r && lock_is_lease(r); r = r->next) {
            if (want_write) {
                // This holder was already told to unlock; it gets no second signal and keeps its
                // earlier deadline.
                if (r->flags & lock_flag_unlock_pending) continue;
                r->flags |= lock_flag_unlock_pending;
                r->break_deadline = deadline;
            } else {
                if (first_breaking) break;
                r->flags |= lock_flag_downgrade_pending;
                r->downgrade_deadline = deadline;
            }
            r->agent_ops->break_lease(r);
        }
        // The holders have been notified by now, but this opener does not wait: it asked not to
        // block, or the lease belongs to its own descriptor table and it would be waiting for
        // itself.
        if (own || (mode & status_non_blocking)) {
            result = -11;
            goto out;
        }
        lock_record* waited = first;
        for (;;) {
            u32 d = lease_deadline(waited);
            if (deadline_passed(d)) {
                // Its time is up already: it goes now, without a sleep.
                lease_expire(inode);
            } else {
                // A tick count of 0 means waiting without a limit, which is why a deadline that
                // has passed is handled above and does not reach this line.
                long ticks = d ? long(s32(d - now())) : 0;
                // Queued before the list lock is dropped, so a holder that changes its lease right
                // afterwards finds this waiter and wakes it.
                lock_block_insert(waited, breaker);
                lock_list_unlock();
                int w = lock_wait_unblocked(breaker, ticks);
                lock_list_lock();
                lock_block_remove(breaker);
                if (w < 0) {
                    result = -512;
                    goto out;
                }
                if (w == 1) lease_expire(inode);
            }
            // The list may have changed while the lock was dropped, so the search restarts at the
            // head. A writer waits until no lease is left, a reader until no write lease is left.
            waited = nullptr;
            for (lock_record* r = *head; r && lock_is_lease(r); r = r->next)
                if (lease_conflicts(breaker, r)) {
                    waited = r;
                    break;
                }
            if (!waited) break;
        }
    }
out:
    lock_list_unlock();
    lock_record_free(breaker);
    return result;
}

// Reports what the holder is expected to move to, not what it still has: a write lease under a
// reader's break answers read, and one under a writer's break answers unlock.
int lease_query(open_file* file) {
    inode_record* inode = inode_of(file);
    int type = lock_type_unlock;
    if (!inode) return type;
    lock_list_lock();
    lease_expire(inode);
    for (lock_record* r = *inode_lock_list(inode); r && lock_is_lease(r); r = r->next) {
        if (r->file != file) continue;
        if (r->flags & lock_flag_unlock_pending) type = lock_type_unlock;
        else if (r->flags & lock_flag_downgrade_pending) type = lock_type_read;
        else type = r->type;
        break;
    }
    lock_list_unlock();
    return type;
}

int lease_set(open_file* file, long type, lock_record** lease) {
    inode_record* inode = inode_of(file);
    if (current_creds()->fs_uid != inode->owner && !capability_check(capability_lease)) return -13;
    if (!mode_is_regular(inode->mode)) return -22;
    if (int e = sechook_file_lock(file, int(type))) return e;
    lease_expire(inode);
    KERN_ASSERT((*lease)->agent_ops && (*lease)->agent_ops->break_lease);
    if (type == lock_type_read || type == lock_type_write) return lease_add_or_change(file, type, lease);
    if (type == lock_type_unlock) return lease_drop(file, lease);
    return -22;
}

int lease_set_dispatch(open_file* file, long type, lock_record** lease) {
    if (file->ops && file->ops->setlease) return file->ops->setlease(file, type, reinterpret_cast<void**>(lease));
    return lease_set(file, type, lease);
}

int lease_set_locked(open_file* file, long type, lock_record** lease) {
    lock_list_lock();
    int r = lease_set_dispatch(file, type, lease);
    lock_list_unlock();
    return r;
}

int lease_fcntl(int fd, open_file* file, int type) {
    if (!inode_of(file)) return -22;
    if (type == lock_type_unlock) {
        // A record on the stack is enough for an unlock: lease_drop only borrows its change
        // operation and does not put it on the list.
        lock_record r;
        lock_record_init(&r);
        lease_fill(&r, file, lock_type_unlock);
        lock_record* p = &r;
        return lease_set_locked(file, lock_type_unlock, &p);
    }
    int e = 0;
    lock_record* lease = lease_record_alloc(file, type, &e);
    if (!lease) return e;
    async_notify_entry* entry = async_notify_entry_alloc();
    if (!entry) {
        lock_record_free(lease);
        return -12;
    }
    lock_list_lock();
    lock_record* p = lease;
    e = lease_set_dispatch(file, type, &p);
    if (e) {
        lock_list_unlock();
        lease->agent_ops = nullptr;   // unused: the file's owner stays as it is
        lock_record_free(lease);
        async_notify_entry_release(entry);
        return e;
    }
    // An existing lease was changed and the new record is spare. Its operations are cleared first,
    // because releasing it as a lease would clear the owner of a file that still holds one.
    if (p != lease) {
        lease->agent_ops = nullptr;
        lock_record_free(lease);
    }
    // A null result means the list took the entry over, so it must not be released below.
    if (!async_notify_entry_insert(fd, file, &p->notify_list, entry)) entry = nullptr;
    task_record* t = current_task();
    e = file_owner_set(file, task_id_record(t->leader_task ? t->leader_task : t, id_link_task), owner_type_process, 0);
    lock_list_unlock();
    if (entry) async_notify_entry_release(entry);
    return e;
}

}  // namespace kern
