#pragma once
// The notification core: groups of listeners attach marks (an event mask each) to inodes and
// mounts; an event dispatched on an object is created once and queued, by reference, on every
// interested group's queue. Mark lists are read inside sections of one sleepable
// read-copy-update domain, and marks are freed only by the reaper after a grace period.
//
//   inode.notify_marks -> mark(group A, prio 2) -> mark(group B, prio 0) -> ...
//   group.marks        -> its marks, one per object at most
//   group.queue        -> holder -> holder -> ...   (each holder points at a shared event)
#include "base/lib/id_allocator.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/sleepable_rcu.h"
#include "sched/waits/wait.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/mount.h"

namespace kern {

struct inode_record;
struct notify_group;
struct notify_mark;
struct notify_event;
struct per_user_record;
struct process_id_record;
struct async_notify_entry;

// Mark flags.
constexpr u32 mark_flag_inode = 0x1;
constexpr u32 mark_flag_mount = 0x2;
constexpr u32 mark_flag_pinned = 0x4;
constexpr u32 mark_flag_ignored_survives = 0x8;
constexpr u32 mark_flag_alive = 0x10;

// Event bits not in fs_event.h.
constexpr u32 fs_event_access = 0x1;
constexpr u32 fs_event_modify = 0x2;
constexpr u32 fs_event_attrib = 0x4;
constexpr u32 fs_event_close_write = 0x8;
constexpr u32 fs_event_close_nowrite = 0x10;
constexpr u32 fs_event_moved_from = 0x40;
constexpr u32 fs_event_moved_to = 0x80;
constexpr u32 fs_event_deleted = 0x200;
constexpr u32 fs_event_delete_self = 0x400;
constexpr u32 fs_event_move_self = 0x800;
constexpr u32 fs_event_unmount = 0x2000;
constexpr u32 fs_event_overflow = 0x4000;
constexpr u32 fs_event_ignored = 0x8000;
constexpr u32 fs_event_open_perm = 0x10000;
constexpr u32 fs_event_access_perm = 0x20000;
constexpr u32 fs_event_exclude_unlinked = 0x04000000;
constexpr u32 fs_event_same_dir = 0x10000000;
constexpr u32 fs_event_keep_armed = 0x20000000;
constexpr u32 fs_event_one_shot = 0x80000000;
constexpr u32 fs_event_child_events = 0x3ff;

struct notify_event_holder {
    notify_event* event;
    list_node link;
};

struct notify_event_private {
    notify_group* group;
    list_node link;
};

struct notify_event {
    notify_event_holder holder;  // serves the first queue
    spinlock lock;               // holder and private lists
    inode_record* target;
    path_pair path;              // data kind 1 (references held)
    inode_record* inode;         // data kind 2 (no reference)
    int data_kind;
    s32 use_count;  // atomic
    u32 mask;
    u32 cookie;
    char* name;
    u32 name_length;
    process_id_record* process;
    list_node privates;
};

struct notify_group_ops {
    bool (*should_send)(notify_group* group, inode_record* inode, notify_mark* inode_mark, notify_mark* mount_mark,
                        u32 mask, const void* data, int data_kind);
    int (*handle_event)(notify_group* group, notify_mark* inode_mark, notify_mark* mount_mark, notify_event* event);
    void (*free_group_private)(notify_group* group);
    void (*freeing_mark)(notify_mark* mark, notify_group* group);
    void (*free_event_private)(notify_event_private* record);
};

struct watch_notify_private {
    spinlock id_lock;
    id_table ids;
    s32 last_id;
    async_notify_entry* async_list;
    per_user_record* user;
};

struct access_notify_private {
    u32 open_flags;
    per_user_record* user;
    s32 max_marks;
};

struct notify_group {
    s32 use_count;  // atomic
    const notify_group_ops* ops;
    sleeping_mutex notification_mutex;  // the queue fields
    list_node queue;
    wait_head_record readers;
    u32 queue_length;
    u32 max_queue_length;
    u32 priority;
    spinlock mark_lock;
    s32 mark_count;  // atomic; 1 for the group itself
    list_node marks;
    union {
        watch_notify_private watch;
        access_notify_private access;
    };
};

using notify_mark_free_fn = void (*)(notify_mark* mark);

struct notify_mark {
    u32 mask;
    s32 use_count;  // atomic
    notify_group* group;
    list_node group_link;
    spinlock lock;  // mask, ignored mask, flags, object
    inode_record* inode;
    mount_record* mount;
    list_node object_link;
    list_node free_group_link;
    list_node free_object_link;
    u32 ignored_mask;
    u32 flags;
    list_node destroy_link;
    notify_mark_free_fn free_mark;
};

constexpr u32 notify_queue_unlimited = 0xffffffffu;

// Start-up: the mark domain and the overflow event (0 or -12); idempotent.
int notify_core_init();
// Host tests start on fresh memory: forget the domain, the destroy list and the groups of start-up.
void notify_core_reset();
// The reaper thread; without it destroyed marks wait on the destroy list.
int fs_event_reaper_start();
// One round of the reaper: 1 when it freed something. Host tests call it at chosen points.
int fs_event_mark_reaper_run();
extern sleepable_rcu_record notify_mark_domain;
extern notify_event* notify_overflow_event;

// Groups.
notify_group* notify_group_alloc(const notify_group_ops* ops);
void notify_group_hold(notify_group* group);
void notify_group_put(notify_group* group);

// Events.
notify_event* fs_event_create(inode_record* inode, u32 mask, const void* data, int data_kind, const char* name,
                              u32 cookie, allocation_flags flags);
void fs_event_hold(notify_event* event);
void fs_event_put(notify_event* event);
notify_event* fs_event_clone(notify_event* event);
int fs_event_replace(notify_event_holder* old_holder, notify_event* event);
notify_event_private* fs_event_private_remove(notify_group* group, notify_event* event);

// Queue. The merge callback returns null (queue the event), an event (with a reference for the
// caller) or an error value; so does fs_event_queue_add, whose 0 means queued.
using notify_merge_fn = notify_event* (*)(list_node* queue, notify_event* event);
notify_event* fs_event_queue_add(notify_group* group, notify_event* event, notify_event_private* record,
                                 notify_merge_fn merge);
notify_event* fs_event_queue_remove_first(notify_group* group);
notify_event* fs_event_queue_peek(notify_group* group);
bool fs_event_queue_empty(notify_group* group);
void fs_event_queue_flush(notify_group* group);

// Marks.
void notify_mark_init(notify_mark* mark, notify_mark_free_fn free_mark);
int notify_mark_add(notify_mark* mark, notify_group* group, inode_record* inode, mount_record* mount,
                    bool allow_duplicates);
void notify_mark_destroy(notify_mark* mark);
void notify_mark_hold(notify_mark* mark);
void notify_mark_drop(notify_mark* mark);
void notify_mark_mask_set(notify_mark* mark, u32 mask);
void notify_mark_ignored_mask_set(notify_mark* mark, u32 mask);
notify_mark* notify_inode_mark_find(notify_group* group, inode_record* inode);
notify_mark* notify_mount_mark_find(notify_group* group, mount_record* mount);
void notify_inode_mask_update(inode_record* inode);
void notify_mount_mask_update(mount_record* mount);
void notify_group_marks_clear(notify_group* group, u32 flags);
inline void notify_group_inode_marks_clear(notify_group* g) { notify_group_marks_clear(g, mark_flag_inode); }
inline void notify_group_mount_marks_clear(notify_group* g) { notify_group_marks_clear(g, mark_flag_mount); }
inline void notify_group_marks_clear_all(notify_group* g) { notify_group_marks_clear(g, ~0u); }
void notify_inode_marks_clear(inode_record* inode);
void notify_mount_marks_clear(mount_record* mount);
void notify_inode_mark_pin(notify_mark* mark, u32 mask);
void notify_mark_copy(notify_mark* to, const notify_mark* from);

// Host tests: called in place of waking the reaper thread when set.
extern void (*fs_event_reaper_wake_hook)();
// Host tests: called with each mark a find returns, after the object's lock was released and
// before the caller takes the mark's own lock.
extern void (*notify_mark_found_hook)(notify_mark* mark);

}  // namespace kern
