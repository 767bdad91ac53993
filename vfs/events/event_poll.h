#pragma once
// Event poll: many open files registered with one instance (itself a file), waited on at once,
// level- or edge-triggered, optionally one-shot. Each registration is an item hooked into the
// wait queues the watched file's poll operation names; a wake on one of them puts the item on
// the instance's ready list.
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"

namespace kern {

struct open_file;
struct per_user_record;
struct wake_source;
struct event_poll_item;

constexpr u32 event_poll_wakeup = 0x20000000;
constexpr u32 event_poll_oneshot = 0x40000000;
constexpr u32 event_poll_edge = 0x80000000;
constexpr u32 event_poll_private_bits = 0xe0000000;
constexpr u32 event_poll_always = 0x18;   // error and hang-up
constexpr u32 poll_queue_freeing = 0x4000;  // wake key: the queue is going away
constexpr int event_poll_add = 1, event_poll_delete = 2, event_poll_modify = 3;
constexpr int event_poll_max_events = 178956970;   // the most 12-byte records below 2^31
constexpr int event_poll_max_nests = 4;

struct event_poll_event {
    u32 events;
    u64 data;
} __attribute__((packed));
static_assert(sizeof(event_poll_event) == 12);

inline event_poll_item* const event_poll_chain_inactive = reinterpret_cast<event_poll_item*>(~uptr(0));

struct event_poll_instance {
    spinlock lock;  // interrupts off: the ready list, the overflow chain
    sleeping_mutex mutex;
    wait_head_record wait_queue;
    wait_head_record poll_queue;
    list_node ready_list;
    rbtree_root tree;
    event_poll_item* overflow;
    wake_source* wake;
    per_user_record* user;
    open_file* file;
    bool visited;
    list_node visited_link;
};

struct event_poll_item {
    rbtree_node node;
    list_node ready_link;
    event_poll_item* next_overflow;
    open_file* file;
    int fd;
    int wait_count;   // -1 after a wait-link allocation failed
    list_node wait_links;
    event_poll_instance* instance;
    list_node file_link;
    wake_source* wake;
    u32 events;
    u64 data;
};

struct event_poll_wait_link {
    wait_entry_record wait;
    wait_head_record* queue;   // cleared when the queue announces its destruction
    event_poll_item* item;
    list_node link;
};

struct nested_call_list {
    spinlock lock;
    list_node calls;
};

long event_poll_create_flags_call(u32 flags);
long event_poll_create_call(int size);
long event_poll_control_call(int epfd, int op, int fd, event_poll_event* user_event);
long event_poll_wait_call(int epfd, event_poll_event* user_events, int maximum, int timeout);
long event_poll_wait_masked_call(int epfd, event_poll_event* user_events, int maximum, int timeout,
                                 const void* user_mask, u32 mask_size);

// Called when a watched file is closed for the last time.
void event_poll_file_close_cleanup(open_file* file);

int event_poll_nested_call(nested_call_list* list, int (*callback)(void* priv, void* cookie, int depth),
                           void* priv, void* cookie, void* context);
void event_poll_wake_safe(wait_head_record* queue);
bool event_poll_is_instance(const open_file* file);

extern u32 event_poll_max_user_watches;
// Publishes this limit and the watch-notification ones under fs/ in the tunables tree.
int event_tunables_register();
extern u32 event_poll_path_limits[event_poll_max_nests + 1];
// Host tests cannot enter the scheduler: when set, called (instance lock released) in place of
// the sleep of a wait, with the deadline (null: none); returns 0 when the time ran out.
extern int (*event_poll_sleep_hook)(event_poll_instance* instance, const s64* deadline_ns);
// Tests: called by a modify right after it destroyed the item's wake-up source, with the item
// still hooked on its queues.
extern void (*event_poll_wake_source_drop_hook)();

}  // namespace kern
