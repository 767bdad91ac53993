#pragma once
// File locks: byte-range locks that belong to a descriptor table, whole-file locks that belong
// to an open file, and leases that warn their holder before another open or a truncation. All
// three kinds are lock records in one list per inode (leases first, then whole-file locks, then
// byte-range locks), guarded by one spin lock.
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/waits/wait.h"
#include "vfs/objects/inode.h"

namespace kern {

struct async_notify_entry;
struct descriptor_table;
struct inode_record;
struct open_file;
struct process_id_record;

// Record flags.
constexpr u32 lock_flag_range = 0x1;
constexpr u32 lock_flag_whole_file = 0x2;
constexpr u32 lock_flag_access = 0x8;
constexpr u32 lock_flag_exists = 0x10;
constexpr u32 lock_flag_lease = 0x20;
constexpr u32 lock_flag_close = 0x40;
constexpr u32 lock_flag_sleep = 0x80;
constexpr u32 lock_flag_downgrade_pending = 0x100;
constexpr u32 lock_flag_unlock_pending = 0x200;

// Record types; share modes carry 0x20 with 0x40 (others read) and 0x80 (others write).
constexpr u8 lock_type_read = 0;
constexpr u8 lock_type_write = 1;
constexpr u8 lock_type_unlock = 2;
constexpr u8 lock_type_share = 0x20;
constexpr u8 lock_share_read = 0x40;
constexpr u8 lock_share_write = 0x80;

constexpr s64 lock_offset_max = 0x7fffffffffffffffll;

// Lock commands of the file-control call (and of a file's own lock slot).
constexpr int lock_cmd_get = 5;
constexpr int lock_cmd_set = 6;
constexpr int lock_cmd_set_wait = 7;
constexpr int lock_cmd_get64 = 12;
constexpr int lock_cmd_set64 = 13;
constexpr int lock_cmd_set_wait64 = 14;
constexpr int lock_cmd_cancel = 1029;

struct lock_record;

struct lock_ops {
    void (*copy_private)(lock_record* to, lock_record* from);
    void (*release_private)(lock_record* record);
};

struct lock_agent_ops {
    int (*compare_owner)(lock_record* a, lock_record* b);
    void (*notify)(lock_record* waiter);
    void (*grant)(lock_record* record);
    void (*release_private)(lock_record* record);
    void (*break_lease)(lock_record* lease);
    int (*change)(lock_record** position, int type);
};

struct lock_record {
    lock_record* next;     // in the inode list the follower; for a waiter its blocker
    list_node global;      // held_lock_list or blocked_lock_list
    list_node waiters;     // held: head of its waiters; waiting: link in the blocker's list
    void* owner;
    u32 flags;
    u8 type;
    s32 pid;
    process_id_record* pid_record;
    wait_head_record wait;
    open_file* file;
    s64 start, end;        // inclusive; end lock_offset_max runs to the end of the file
    async_notify_entry* notify_list;
    u32 break_deadline, downgrade_deadline;   // ticks; 0 none
    const lock_ops* ops;
    const lock_agent_ops* agent_ops;
    void* private_data[2];
    // Valid on the first record of each run of one owner's byte-range records (an owner's
    // records sit together, sorted by start): the run's last record and the lowest start and
    // highest end in it, so that a search passes whole runs that cannot touch a request.
    lock_record* run_tail;
    s64 run_start, run_end;
};

// The 32-bit and 64-bit user lock descriptions.
struct user_lock32 {
    s16 type, whence;
    s32 start, length;
    s32 pid;
};
struct [[gnu::packed]] user_lock64 {
    s16 type, whence;
    s64 start, length;
    s32 pid;
};
static_assert(sizeof(user_lock32) == 16 && sizeof(user_lock64) == 24);

// The one lock over every inode's lock list and both global lists.
void lock_list_lock();
void lock_list_unlock();
extern list_node held_lock_list;
extern list_node blocked_lock_list;

lock_record* lock_record_alloc();
void lock_record_init(lock_record* record);
void lock_record_free(lock_record* record);
void lock_record_release_private(lock_record* record);
void lock_record_copy(lock_record* to, lock_record* from);
void lock_conflict_copy(lock_record* to, const lock_record* from);
// Records the allocator still holds (tests see leaks through it).
extern s32 lock_records_live;

inline bool lock_is_range(const lock_record* r) { return r->flags & lock_flag_range; }
inline bool lock_is_whole_file(const lock_record* r) { return r->flags & lock_flag_whole_file; }
inline bool lock_is_lease(const lock_record* r) { return r->flags & lock_flag_lease; }
inline lock_record** inode_lock_list(inode_record* inode) {
    return reinterpret_cast<lock_record**>(&inode->file_locks);
}

// List plumbing shared by the three kinds (all under the list lock).
void lock_entry_insert(lock_record** position, lock_record* record);
void lock_entry_remove(lock_record** position);
void lock_blocked_wake_all(lock_record* blocker);
void lock_block_insert(lock_record* blocker, lock_record* waiter);
void lock_block_remove(lock_record* waiter);
bool lock_owner_match_by_agent(lock_record* a, lock_record* b);
// Owners match through the first record's compare slot when it has one, else by value.
inline bool lock_owner_match(lock_record* a, lock_record* b) {
    if (a->agent_ops && a->agent_ops->compare_owner) return lock_owner_match_by_agent(a, b);
    return a->owner == b->owner;
}

// Sleeps interruptibly until the request no longer waits on a blocker, up to ticks (0: no
// limit). 0 when woken, -512 on a signal (still queued), 1 when the time ran out.
int lock_wait_unblocked(lock_record* request, long ticks);
// Host tests cannot enter the scheduler: when set, called (list lock released) in place of it.
extern void (*lock_sleep_hook)(lock_record* request);

// Byte-range locks.
int lock_from_user(open_file* file, lock_record* record, const user_lock32* description);
int lock_from_user64(open_file* file, lock_record* record, const user_lock64* description);
int lock_posix_core(inode_record* inode, lock_record* request, lock_record* conflict);
int lock_posix_apply(open_file* file, lock_record* request, lock_record* conflict);
int lock_file_apply(open_file* file, int command, lock_record* request, lock_record* conflict);
int lock_posix_wait(open_file* file, int command, lock_record* request);
int lock_posix_apply_wait(open_file* file, lock_record* request);
int lock_test(open_file* file, lock_record* request);
void lock_test_posix(open_file* file, lock_record* request);
int lock_request_cancel(open_file* file, lock_record* request);
int lock_blocked_cancel(open_file* file, lock_record* request);
int lock_get_fcntl(open_file* file, void* user);
int lock_get_fcntl_large(open_file* file, void* user);
int lock_set_fcntl(int fd, open_file* file, int command, void* user);
int lock_set_fcntl_large(int fd, open_file* file, int command, void* user);
// Removes the byte-range locks that the table holds on a closing file.
void lock_posix_remove_on_close(open_file* file, descriptor_table* table);
void lock_posix_remove_owner(open_file* file, void* owner);
// Reads (direction other than 2) and writes of a mandatory-locked file: 0, -11 or -512.
int lock_mandatory_area(int direction, inode_record* inode, open_file* file, s64 offset, s64 count);
// True when the inode lies under mandatory locking (its mount allows it, set-group-id without
// group execute).
bool lock_mandatory_inode(const inode_record* inode);
// 0, or -11 when a byte-range lock of a descriptor table other than the caller's is held on the
// inode (shared mappings and size changes under mandatory locking).
int mandatory_lock_check(inode_record* inode);
int range_read_allowed(inode_record* inode, s64 start, s64 length);
int range_write_allowed(inode_record* inode, s64 start, s64 length);

// Whole-file locks.
long whole_file_lock_call(int fd, u32 command);
int lock_whole_file_core(open_file* file, lock_record* request);
void lock_release_on_close(open_file* file);

// Leases.
extern s32 lease_allowed;       // 0 refuses new leases
extern s32 lease_break_limit;   // seconds a holder gets; 0 or less: no deadline
extern const lock_agent_ops lease_agent_ops;
lock_record* lease_record_alloc(open_file* file, int type, int* error);
// Breaks conflicting leases before an open (mode: the open flags) or a truncation (1); 0 or an
// error.
int lease_break(inode_record* inode, u32 mode);
int lease_fcntl(int fd, open_file* file, int type);
int lease_query(open_file* file);
int lease_set(open_file* file, long type, lock_record** lease);
int lease_set_dispatch(open_file* file, long type, lock_record** lease);
int lease_set_locked(open_file* file, long type, lock_record** lease);
int lease_type_change(lock_record** position, int type);
void lease_expire(inode_record* inode);

}  // namespace kern
