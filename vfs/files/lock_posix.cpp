// Byte-range locks: user descriptions to records, the conflict rule, the insertion that merges
// and splits one owner's ranges, deadlock detection, the get and set commands, removal at close
// and the mandatory-locking checks.
#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Keeps an inode's byte-range locks as inclusive ranges on its lock list, with the records of one
// owner standing together as a run. A user description becomes a record, and lock_file_apply hands
// it to the file's own lock operation or to lock_posix_core, which refuses it, queues it behind a
// conflicting record or works it into the owner's run. A result of 1 means queued: the wait loops
// sleep and then apply the request again from the start. The head of each run carries a summary
// that first_conflict uses to skip runs, so the summary must be renewed before the list lock is
// dropped.
constexpr u32 status_non_blocking = 0x800;
// Deadlock detection gives up after this many steps along the chain of blockers.
constexpr int deadlock_steps = 12;

inode_record* inode_of(open_file* file) { return file->path.entry ? file->path.entry->inode : file->inode; }

// Both ends are inclusive, so 0..9 and 10..19 do not touch. Two read locks may overlap; a write on
// either side makes a conflict.
bool ranges_conflict(lock_record* request, lock_record* held) {
    if (!lock_is_range(held) || lock_owner_match(request, held)) return false;
    if (held->end < request->start || request->end < held->start) return false;
    return request->type == lock_type_write || held->type == lock_type_write;
}

// The runs of one owner's records are kept by owner value; a request whose agent compares
// owners its own way looks at every record instead.
bool owners_by_value(const lock_record* request) {
    return !(request->agent_ops && request->agent_ops->compare_owner);
}

// Records the summary of the run that head begins; its last record.
lock_record* run_summarise(lock_record* head) {
    lock_record* tail = head;
    s64 low = head->start, high = head->end;
    for (lock_record* r = head->next; r && lock_is_range(r) && r->owner == head->owner; r = r->next) {
        tail = r;
        if (r->start < low) low = r->start;
        if (r->end > high) high = r->end;
    }
    head->run_tail = tail;
    head->run_start = low;
    head->run_end = high;
    return tail;
}

void runs_summarise_all(lock_record** head) {
    // Steps from the last record of one run to whatever follows it, so each run is summarised
    // once, from its head.
    for (lock_record* r = *head; r;) r = lock_is_range(r) ? run_summarise(r)->next : r->next;
}

// One pass over an inode's list for a request: the link to the first record in conflict with
// it (when check is set), else null. On the way, the link to the first of the owner's byte-range
// records (mine; a pass without check stops there) and, when nothing stopped the pass, the
// link that ends the list (end). Runs of another owner that cannot touch the request are
// passed whole.
lock_record** first_conflict(lock_record** head, lock_record* request, bool check, lock_record*** mine,
                             lock_record*** end) {
    bool runs = owners_by_value(request);
    lock_record** at = head;
    while (lock_record* held = *at) {
        if (!lock_is_range(held)) {
            at = &held->next;  // whole-file locks and leases never meet a byte range here
            continue;
        }
        if (!runs) {
            if (!*mine && lock_owner_match(request, held)) *mine = at;
            if (check && ranges_conflict(request, held)) return at;
            at = &held->next;
            continue;
        }
        lock_record* tail = held->run_tail;
        // An owner's own locks cannot conflict with its request, so the run is passed whole.
        // Without a check its start is all the caller wants, and end stays null.
        if (held->owner == request->owner) {
            if (!*mine) *mine = at;
            if (!check) return nullptr;
        } else if (check && held->run_end >= request->start && request->end >= held->run_start) {
            // The summary can span gaps: records 0..9 and 100..109 give 0..109, which a request
            // for 50..59 touches without any conflict. A touch therefore only leads to a look at
            // each record, up to the tail.
            for (lock_record** r = at;; r = &(*r)->next) {
                if (ranges_conflict(request, *r)) return r;
                if (*r == tail) break;
            }
        }
        at = &tail->next;
    }
    *end = at;
    return nullptr;
}

// Follows the chain "the request's blocker's owner waits on ..." through the waiting byte-range
// requests; true when it comes back to the request's owner.
bool posix_deadlock(lock_record* request, lock_record* blocker) {
    for (int step = 1;; ++step) {
        lock_record* waiting = nullptr;
        list_for_each_entry(w, &blocked_lock_list, lock_record, global) {
            if (lock_owner_match(w, blocker)) {
                waiting = w;
                break;
            }
        }
        if (!waiting) return false;
        // For a waiting request, next points to the record that blocks it and not to a list
        // neighbour. Example: A asks for a range B holds while B waits on a record of A; the first
        // step finds B's request, its next belongs to A, and the result is true.
        blocker = waiting->next;
        if (!blocker || step >= deadlock_steps) return false;
        if (lock_owner_match(request, blocker)) return true;
    }
}

void private_copy_into(lock_record* to, lock_record* from) {
    lock_record_release_private(to);
    to->ops = from->ops;
    to->agent_ops = from->agent_ops;
    if (from->ops && from->ops->copy_private) from->ops->copy_private(to, from);
}

// Leaves the type to the caller. The owner is the descriptor table, so threads that share a table
// share their locks and do not conflict with each other.
void record_fill(open_file* file, lock_record* r, s64 start, s64 end) {
    task_record* t = current_task();
    r->start = start;
    r->end = end;
    r->owner = t->files;
    r->flags = lock_flag_range;
    r->pid = t->thread_group_id;
    r->file = file;
    r->ops = nullptr;
    r->agent_ops = nullptr;
}

s64 whence_base(open_file* file, int whence, bool* bad) {
    switch (whence) {
    case 0: return 0;
    case 1: return file->position;
    case 2: return inode_size_read(inode_of(file));
    default: *bad = true; return 0;
    }
}

int from_user(open_file* file, lock_record* r, const user_lock32* d) { return lock_from_user(file, r, d); }
int from_user(open_file* file, lock_record* r, const user_lock64* d) { return lock_from_user64(file, r, d); }

// The range answered to the get command: -75 when the 32-bit form cannot hold it.
template <class D>
int description_from_record(D* d, const lock_record* r, bool narrow) {
    d->type = r->type;
    // With no conflict only the type changes, and the caller's own range goes back to it as it was
    // given.
    if (r->type == lock_type_unlock) return 0;
    d->pid = r->pid;
    if (narrow && (r->start > 0x7fffffff || (r->end != lock_offset_max && r->end > 0x7fffffff))) return -75;
    d->start = decltype(d->start)(r->start);
    // Turns the inclusive end back into a length: 100..109 gives 10, and a range to the largest
    // offset gives 0, the form that means "to the end".
    d->length = r->end == lock_offset_max ? 0 : decltype(d->length)(r->end - r->start + 1);
    d->whence = 0;
    return 0;
}

template <class D>
int get_common(open_file* file, void* user, bool narrow) {
    if (!inode_of(file)) return -22;
    D d;
    if (copy_from_user_space(&d, user, sizeof(d))) return -14;
    if (d.type != lock_type_read && d.type != lock_type_write) return -22;
    lock_record r;
    lock_record_init(&r);
    int e = from_user(file, &r, &d);
    if (e) return e;
    // The request is overwritten with the lock that stands in its way, or its type becomes unlock
    // when nothing does. Private data that came along with the copy is released below.
    e = lock_test(file, &r);
    if (e) return e;
    e = description_from_record(&d, &r, narrow);
    lock_record_release_private(&r);
    if (e) return e;
    return copy_to_user_space(user, &d, sizeof(d)) ? -14 : 0;
}

template <class D>
int set_common(int fd, open_file* file, int command, void* user) {
    if (!inode_of(file)) return -22;
    lock_record* r = lock_record_alloc();
    if (!r) return -37;
    D d;
    int e = 0;
    inode_record* inode = inode_of(file);
    bool wait = command == lock_cmd_set_wait || command == lock_cmd_set_wait64;
    if (copy_from_user_space(&d, user, sizeof(d))) {
        e = -14;
    } else if (lock_mandatory_inode(inode) && inode->mapping &&
               __atomic_load_n(&inode->mapping->writable_region_count, __ATOMIC_RELAXED)) {
        // A shared writable mapping changes the file without asking the locks.
        e = -11;
    } else {
        for (;;) {
            // The record is built from the description in each round, because the round that takes
            // a lock off again has changed the type in the description.
            e = from_user(file, r, &d);
            if (e) break;
            if (wait) r->flags |= lock_flag_sleep;
            // A read lock needs a file open for reading and a write lock one open for writing; an
            // unlock needs neither.
            if (r->type == lock_type_read && !(file->mode & file_mode_read)) e = -9;
            else if (r->type == lock_type_write && !(file->mode & file_mode_write)) e = -9;
            else if (r->type > lock_type_unlock) e = -22;
            if (e) break;
            e = sechook_file_lock(file, r->type);
            if (!e) e = lock_posix_wait(file, command, r);
            // A lock set while another thread closed the descriptor would outlive every close:
            // take it off again.
            descriptor_table* t = current_task()->files;
            // The table lock keeps the descriptor from changing between the bounds check and the
            // comparison.
            spinlock_acquire(&t->lock);
            descriptor_array* a = t->current;
            bool same = u32(fd) < a->size && a->files[fd] == file;
            spinlock_release(&t->lock);
            if (same || e || r->type == lock_type_unlock) break;
            // The next round removes the range just locked. It is the last one, since an unlock
            // leaves the loop whatever the descriptor refers to by then.
            d.type = lock_type_unlock;
            wait = false;
        }
    }
    lock_record_free(r);
    return e;
}

}  // namespace

bool lock_mandatory_inode(const inode_record* inode) {
    // Needs the superblock flag, mode bit 0x400 set and mode bit 0x8 clear: mode 0x5a4 qualifies,
    // 0x5ed does not.
    return inode && inode->sb && (inode->sb->flags & sb_mandatory_locks) && (inode->mode & 0x408) == 0x400;
}

// From a start of 100, length 10 gives 100..109, length -10 gives 90..99 and length 0 runs to the
// largest offset. The sums are done unsigned so that they may wrap: an end past the largest offset
// turns negative, falls below start and gives -75. A start below zero gives -22.
int lock_from_user64(open_file* file, lock_record* r, const user_lock64* d) {
    bool bad = false;
    s64 base = whence_base(file, d->whence, &bad);
    if (bad) return -22;
    s64 start = s64(u64(base) + u64(d->start));
    if (start < 0) return -22;
    s64 end = lock_offset_max;
    if (d->length > 0) {
        end = s64(u64(start) + u64(d->length) - 1);
    } else if (d->length < 0) {
        end = start - 1;
        start = s64(u64(start) + u64(d->length));
        if (start < 0) return -22;
    }
    if (start > end) return -75;
    record_fill(file, r, start, end);
    // The cast to u16 turns a negative type into a large number, so one comparison refuses both
    // sides of the range.
    if (u16(d->type) > lock_type_unlock) return -22;
    r->type = u8(d->type);
    return 0;
}

// Works like lock_from_user64 but with a 32-bit start and end. Start 0x7ffffff0 with length 0x10
// ends at 0x7fffffff and is accepted; length 0x11 would end one byte further and gives -75. Length
// 0 still means the 64-bit largest offset.
int lock_from_user(open_file* file, lock_record* r, const user_lock32* d) {
    bool bad = false;
    s64 base = whence_base(file, d->whence, &bad);
    if (bad) return -22;
    s32 start = s32(u32(base) + u32(d->start));
    if (start < 0) return -22;
    s64 end = lock_offset_max;
    if (d->length > 0) {
        // The end must fit the 32-bit form as well.
        if (s32(u32(start) + u32(d->length) - 1) < 0) return -75;
        end = s64(start) + d->length - 1;
    } else if (d->length < 0) {
        end = s64(start) - 1;
        start = s32(u32(start) + u32(d->length));
        if (start < 0) return -22;
    }
    if (start > end) return -75;
    record_fill(file, r, start, end);
    if (u16(d->type) > lock_type_unlock) return -22;
    r->type = u8(d->type);
    return 0;
}

// Returns 0 when done, 1 when the request was queued, -11 on a conflict, -35 when waiting would
// close a circle, -37 without records and -2 for an unlock that had to find something and did not.
// It takes the list lock itself, so callers must not hold it. Merging may widen the range in
// request.
int lock_posix_core(inode_record* inode, lock_record* request, lock_record* conflict) {
    // Spare records are taken only when a pass finds it needs them: the pass gives up before it
    // changed anything, the lock is dropped for the allocation, and the pass runs again.
    lock_record* spare = nullptr;
    lock_record* spare2 = nullptr;
    bool allocated = false;
    // A lock that is not merged needs one new record: it is taken at once.
    if (request->type != lock_type_unlock && !(request->flags & lock_flag_access)) spare = lock_record_alloc();
    lock_record** head = inode_lock_list(inode);
    lock_record** mine;
    lock_record** end;
    int result;
again:
    result = 0;
    mine = end = nullptr;
    lock_list_lock();
    // One walk finds the first conflict and where this owner's records begin.
    if (lock_record** at = first_conflict(head, request, request->type != lock_type_unlock, &mine, &end)) {
        lock_record* held = *at;
        if (conflict) lock_conflict_copy(conflict, held);
        result = -11;
        // Without the sleep flag a conflict ends here with -11; with it, the request is queued
        // unless that would deadlock.
        if (!(request->flags & lock_flag_sleep)) goto out;
        result = -35;
        if (posix_deadlock(request, held)) goto out;
        result = 1;
        // Queued under the same hold of the lock that found the conflict, so the holder cannot
        // unlock in between and leave this request asleep.
        lock_block_insert(held, request);
        goto out;
    }
    // An access request only asks whether the range is free; it leaves the list as it is.
    if (request->flags & lock_flag_access) goto out;
    {
        // The owner's run begins at this link before and after the changes.
        lock_record** const run = mine ? mine : end;
        // Starts at the owner's first record, or at the end of the list when it has none, where a
        // new run then begins.
        lock_record** position = run;
        bool added = false;
        lock_record* left = nullptr;
        lock_record* right = nullptr;
        lock_record* req = request;
        lock_record* fl;
        // Walks the owner's records in order of their ranges. The request req is first the
        // caller's record; once a list record has absorbed it, req points to that one, and later
        // records are merged into it or cut against it.
        while ((fl = *position) && lock_is_range(fl) && lock_owner_match(request, fl)) {
            if (fl->type == req->type) {
                // The -1 lets neighbours merge as well as overlaps: held 0..9 with a request for
                // 10..19 of the same type passes both tests and becomes 0..19.
                if (fl->end < req->start - 1) {
                    position = &fl->next;
                    continue;
                }
                // Written as start - 1 so that a request to the end of the file still merges.
                if (fl->start - 1 > req->end) break;
                if (fl->start > req->start) fl->start = req->start;
                else req->start = fl->start;
                if (fl->end < req->end) fl->end = req->end;
                else req->end = fl->end;
                if (added) {
                    // The range is already in the record req points to, which has just grown over
                    // this one, so this one goes.
                    lock_entry_remove(position);
                    continue;
                }
                req = fl;
                added = true;
            } else {
                if (fl->end < req->start) {
                    position = &fl->next;
                    continue;
                }
                if (fl->start > req->end) break;
                // An unlock needs no record of its own, so it counts as placed as soon as it meets
                // something to cut.
                if (req->type == lock_type_unlock) added = true;
                // The request lies strictly inside one record of another type, which must become
                // two. Unlocking 40..59 out of 0..99 leaves 0..39 and 60..99. The cutting itself
                // waits until after the loop, when the spare records are known to be there.
                if (fl->start < req->start && fl->end > req->end) {
                    left = right = fl;
                    if (!spare2) {
                        result = -37;
                        goto short_of_records;
                    }
                    break;
                }
                // Only the tail of this record overlaps. It is shortened after the loop, and the
                // walk goes on because later records may overlap too.
                if (fl->start < req->start) {
                    left = fl;
                } else if (fl->end > req->end) {
                    right = fl;
                    break;
                } else {
                    // The request covers this record completely. It is removed if the request
                    // already has its place, or else is turned into the request's record.
                    if (added) {
                        lock_entry_remove(position);
                        continue;
                    }
                    // Reused in place of a new record: whoever waited on it looks again.
                    lock_blocked_wake_all(fl);
                    fl->start = req->start;
                    fl->end = req->end;
                    fl->type = req->type;
                    private_copy_into(fl, req);
                    req = fl;
                    added = true;
                }
            }
            position = &fl->next;
        }
        if (!added) {
            if (req->type == lock_type_unlock) {
                // Nothing of the owner's was in the range. That is an error only for a caller that
                // asked for the lock to exist.
                if (req->flags & lock_flag_exists) result = -2;
                goto out;
            }
            if (!spare) {
                result = -37;
                goto short_of_records;
            }
            lock_record_copy(spare, req);
            lock_entry_insert(position, spare);
            spare = nullptr;
        }
        if (right) {
            if (left == right) {
                // The copy goes in at position, in front of the original and of a record just
                // inserted there, so the order is left part, new range, right part. The original
                // serves as the right part.
                lock_record_copy(spare2, right);
                lock_entry_insert(position, spare2);
                left = spare2;
                spare2 = nullptr;
            }
            right->start = req->end + 1;
            // The record has shrunk, so what its waiters want may be free now; they wake and apply
            // again.
            lock_blocked_wake_all(right);
        }
        if (left) {
            left->end = req->start - 1;
            lock_blocked_wake_all(left);
        }
        // When an agent compares owners its own way, the records touched may carry different owner
        // values, so every run is summarised again. Otherwise only this owner's run changed. If it
        // was removed entirely, *run is another owner's record or null, hence the test.
        if (!owners_by_value(request)) runs_summarise_all(head);
        else if (*run && lock_is_range(*run) && (*run)->owner == request->owner) run_summarise(*run);
    }
out:
    lock_list_unlock();
    lock_record_free(spare);
    lock_record_free(spare2);
    return result;
short_of_records:
    // Nothing was changed yet; with the records in hand the pass runs again.
    lock_list_unlock();
    // The allocation is tried once. If the second pass still lacks a record, the request fails
    // with -37 and does not loop.
    if (allocated) {
        lock_record_free(spare);
        lock_record_free(spare2);
        return result;
    }
    allocated = true;
    if (!spare) spare = lock_record_alloc();
    spare2 = lock_record_alloc();
    goto again;
}

int lock_posix_apply(open_file* file, lock_record* request, lock_record* conflict) {
    return lock_posix_core(inode_of(file), request, conflict);
}

// A file with its own lock operation handles the request entirely, and conflict is then not filled
// in here.
int lock_file_apply(open_file* file, int command, lock_record* request, lock_record* conflict) {
    if (file->ops && file->ops->lock) return file->ops->lock(file, command, request);
    return lock_posix_apply(file, request, conflict);
}

namespace {

template <class Apply>
int apply_and_wait(lock_record* request, Apply apply) {
    // Waking up does not grant anything: another owner may have taken the range first, so the
    // request is applied again until the answer is something other than 1.
    for (;;) {
        int r = apply();
        if (r != 1) return r;
        if (lock_wait_unblocked(request, 0) < 0) {
            // The wait was cut short and the request may still be queued. It is taken off under
            // the lock, because the caller is free to release the record afterwards.
            lock_list_lock();
            lock_block_remove(request);
            lock_list_unlock();
            return -512;
        }
    }
}

}  // namespace

int lock_posix_wait(open_file* file, int command, lock_record* request) {
    return apply_and_wait(request, [&] { return lock_file_apply(file, command, request, nullptr); });
}

int lock_posix_apply_wait(open_file* file, lock_record* request) {
    return apply_and_wait(request, [&] { return lock_posix_apply(file, request, nullptr); });
}

// Answers through request itself: it becomes a copy of the first conflicting lock, or just changes
// its type to unlock when the range is free.
void lock_test_posix(open_file* file, lock_record* request) {
    inode_record* inode = inode_of(file);
    lock_list_lock();
    lock_record** mine = nullptr;
    lock_record** end = nullptr;
    if (lock_record** at = first_conflict(inode_lock_list(inode), request, true, &mine, &end)) {
        lock_record* held = *at;
        lock_conflict_copy(request, held);
        if (held->pid_record) request->pid = id_record_number_own_ns(held->pid_record);
        lock_list_unlock();
        return;
    }
    request->type = lock_type_unlock;
    lock_list_unlock();
}

int lock_test(open_file* file, lock_record* request) {
    if (file->ops && file->ops->lock) return file->ops->lock(file, lock_cmd_get, request);
    lock_test_posix(file, request);
    return 0;
}

int lock_request_cancel(open_file* file, lock_record* request) {
    if (file->ops && file->ops->lock) return file->ops->lock(file, lock_cmd_cancel, request);
    return 0;
}

int lock_blocked_cancel(open_file*, lock_record* request) {
    lock_list_lock();
    // A request that waits on nothing has a null next. It was then already let go, and -2 tells
    // the caller there was nothing to cancel.
    int r = request->next ? 0 : -2;
    if (!r) lock_block_remove(request);
    lock_list_unlock();
    return r;
}

int lock_get_fcntl(open_file* file, void* user) { return get_common<user_lock32>(file, user, true); }
int lock_get_fcntl_large(open_file* file, void* user) { return get_common<user_lock64>(file, user, false); }

int lock_set_fcntl(int fd, open_file* file, int command, void* user) {
    return set_common<user_lock32>(fd, file, command, user);
}
int lock_set_fcntl_large(int fd, open_file* file, int command, void* user) {
    return set_common<user_lock64>(fd, file, command, user);
}

// Unlocks the whole range from 0 to the largest offset with a record on the stack. It goes through
// lock_file_apply so that a file with its own lock operation hears of it as well.
void lock_posix_remove_owner(open_file* file, void* owner) {
    lock_record r;
    lock_record_init(&r);
    r.type = lock_type_unlock;
    r.flags = lock_flag_range | lock_flag_close;
    r.start = 0;
    r.end = lock_offset_max;
    r.owner = owner;
    r.pid = current_task()->thread_group_id;
    r.file = file;
    lock_file_apply(file, lock_cmd_set, &r, nullptr);
    if (r.ops && r.ops->release_private) r.ops->release_private(&r);
}

// The owner is the table and not the descriptor, so closing one descriptor drops the table's range
// locks on that inode, including those set through another descriptor. An inode with an empty list
// returns at once without taking the lock.
void lock_posix_remove_on_close(open_file* file, descriptor_table* table) {
    inode_record* inode = inode_of(file);
    if (!inode || !__atomic_load_n(&inode->file_locks, __ATOMIC_ACQUIRE)) return;
    lock_posix_remove_owner(file, table);
}

// Checks an access against the range locks and waits if the file allows blocking. The access flag
// keeps the request from becoming a lock. A count of zero or less touches no bytes and succeeds.
int lock_mandatory_area(int direction, inode_record* inode, open_file* file, s64 offset, s64 count) {
    if (count <= 0) return 0;
    task_record* t = current_task();
    lock_record r;
    lock_record_init(&r);
    r.owner = t->files;
    r.pid = t->thread_group_id;
    r.file = file;
    r.flags = lock_flag_range | lock_flag_access;
    if (file && !(file->status_flags & status_non_blocking)) r.flags |= lock_flag_sleep;
    r.type = direction == 2 ? lock_type_write : lock_type_read;
    r.start = offset;
    // Compares before adding so that offset + count cannot overflow. Offset 4096 with count 100
    // gives 4096..4195; a count reaching past the largest offset is cut there.
    r.end = count > lock_offset_max - offset ? lock_offset_max : offset + count - 1;
    int result;
    for (;;) {
        result = lock_posix_core(inode, &r, nullptr);
        if (result != 1) break;
        if (lock_wait_unblocked(&r, 0) < 0) {
            result = -512;
            break;
        }
        // The holder may have turned mandatory locking off meanwhile.
        if (!lock_mandatory_inode(inode)) {
            result = 0;
            break;
        }
    }
    lock_list_lock();
    // The request lives on this stack frame, so it must be off the waiter list before the function
    // returns, whichever way the loop ended.
    if (r.next) lock_block_remove(&r);
    lock_list_unlock();
    return result;
}

// Gives -11 if any other owner has a range lock on the inode, whatever its range or type.
int mandatory_lock_check(inode_record* inode) {
    void* owner = current_task()->files;
    int r = 0;
    lock_list_lock();
    for (lock_record* held = *inode_lock_list(inode); held; held = held->next)
        if (lock_is_range(held) && held->owner != owner) {
            r = -11;
            break;
        }
    lock_list_unlock();
    return r;
}

namespace {

// Returns 1 when allowed. Owners are not compared, so the caller's own locks count too. A write is
// stopped by any range lock it meets, a read only by one that is not a read lock.
int range_allowed(inode_record* inode, s64 start, s64 length, bool write) {
    int allowed = 1;
    lock_list_lock();
    for (lock_record* held = *inode_lock_list(inode); held && allowed; held = held->next) {
        if (lock_is_range(held)) {
            if (held->end < start || held->start > start + length) continue;
            if (write || held->type != lock_type_read) allowed = 0;
        } else if (held->type & lock_type_share) {
            // A whole-file record with the share bit lets the access through only if it also
            // carries the bit for that direction.
            if (!(held->type & (write ? lock_share_write : lock_share_read))) allowed = 0;
        }
    }
    lock_list_unlock();
    return allowed;
}

}  // namespace

int range_read_allowed(inode_record* inode, s64 start, s64 length) { return range_allowed(inode, start, length, false); }
int range_write_allowed(inode_record* inode, s64 start, s64 length) { return range_allowed(inode, start, length, true); }

}  // namespace kern
