#pragma once
// The leak detector's records: one tracked object per block the allocators handed out, kept in
// an address tree and a list, and coloured by the scan like a conservative tracing collector:
//
//   white  count < minimum count (nothing seen pointing at it yet)  -> reported when old enough
//   grey   count >= minimum count (referenced: its contents are scanned in turn)
//   black  minimum count -1 (ignored: never reported, never scanned through)
#include "base/lib/list.h"
#include "base/lib/pstree.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"

namespace kern {

constexpr u32 leakdet_allocated = 0x1;
constexpr u32 leakdet_reported = 0x2;
constexpr u32 leakdet_no_scan = 0x4;
constexpr u32 leakdet_trace_max = 16;

struct leakdet_scan_area {
    list_node link;
    uptr start;
    u32 size;
};

struct leakdet_object {
    spinlock lock;
    u32 flags;
    list_node object_link;
    list_node grey_link;
    pstree_node tree_node;
    rcu_callback_head rcu;
    s32 use_count;
    uptr address;
    u32 size;
    s32 min_count;
    s32 count;
    u32 checksum;
    list_node scan_areas;
    u32 trace[leakdet_trace_max];
    u32 trace_length;
    u32 alloc_tick;
    s32 pid;
    char comm[16];
};

// Detector state.
extern bool leakdet_enabled;
extern bool leakdet_stack_scan;
extern bool leakdet_skip_disable;
extern bool leakdet_warned;
extern bool leakdet_error;   // set once when the detector gave up
extern u32 leakdet_min_age_ticks;
extern u32 leakdet_scan_period_ticks;
extern u32 leakdet_last_scan_tick;
extern sleeping_mutex leakdet_scan_mutex;
extern list_node leakdet_object_list;
// Guards the address tree, its bounds and the object list (interrupts saved).
extern rwlock leakdet_tree_lock;

// Start-up: the object caches (0 or -12) and the enabled state.
int leakdet_init(bool enable);

leakdet_object* leakdet_object_create(uptr address, u32 size, s32 min_count, u32 alloc_flags);
void leakdet_object_delete(leakdet_object* o);
void leakdet_object_delete_at(uptr address);
leakdet_object* leakdet_object_find(uptr address, bool alias);
bool leakdet_object_get(leakdet_object* o);
void leakdet_object_put(leakdet_object* o);
void leakdet_paint(uptr address, s32 min_count);
int leakdet_scan_area_add(uptr address, u32 size, u32 alloc_flags);

inline bool leakdet_is_white(const leakdet_object* o) { return o->min_count != -1 && o->count < o->min_count; }
inline bool leakdet_is_grey(const leakdet_object* o) { return o->min_count != -1 && o->count >= o->min_count; }
// White, allocated and older than the minimum age at the last scan's start.
bool leakdet_is_leak(const leakdet_object* o);

// The scan. The roots are scanned by leakdet_roots_scan (the image's data, per-CPU areas, page
// records and, when on, the task stacks); tests put their own in its place.
void leakdet_scan_block(uptr start, uptr end, leakdet_object* scanned, bool may_resched);
extern void (*leakdet_roots_scan)();
// The number of suspected leaks newly reported.
u32 leakdet_scan();
void leakdet_disable();
// Deletes every tracked object (after the detector turned off).
void leakdet_cleanup();
int leakdet_thread_start();
void leakdet_thread_stop();
int leakdet_scan_thread(void*);
// Start-up: the boot option, read before the first object cache (with the detector asked for,
// the hooks feed the early log from then on); then the records, the early log's blocks and the
// thread.
void leakdet_early_setup(const char* line, size_t max);
int leakdet_start();
// The early log (leak_early.cpp): begin, take a hook's call (false once logging ended), cross
// out a freed block, and turn what stands into tracked objects (-28 when the log ran full).
extern bool leakdet_early_logging;
void leakdet_early_begin();
bool leakdet_early_take(u8 op, uptr address, u32 size, s32 min_count, u32 flags);
bool leakdet_early_forget(uptr address, bool percpu);
int leakdet_early_replay();
// A per-CPU area as one object per CPU copy, and its removal.
void leakdet_track_percpu_as(const void* area, size_t size, allocation_flags flags);
void leakdet_untrack_percpu_now(const void* area);
void leakdet_debug_publish();

// One object's report text: address, size, owner, age, the first bytes and the call chain.
u32 leakdet_object_show(leakdet_object* o, char* buffer, u32 room);
// A command from the control file (at most 63 bytes of it): count or a negative error.
long leakdet_command(const char* text, size_t count);
int leakdet_boot_parameter(const char* text);
// The report file's open: a text file listing every reported suspected leak.
struct open_file;
struct inode_record;
int leakdet_report_open(inode_record* inode, open_file* file);

}  // namespace kern
