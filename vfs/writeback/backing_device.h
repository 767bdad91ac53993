#pragma once
// Backing devices: the storage behind a set of mappings. Each says how far to read ahead,
// whether its pages are dirtied and written back, whether it is congested, and holds the
// write-back state its flusher works on. Block queues embed one each; `default_backing_device`
// serves mappings without their own, and `noop_backing_device` memory-only file systems.
#include "base/lib/batched_counter.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/cache/share_estimator.h"

namespace kern {

struct backing_device_record;
struct direntry;
struct text_iterator;
struct task_record;

// Capabilities.
constexpr u32 backing_cap_no_dirty_accounting = 0x1;
constexpr u32 backing_cap_no_writeback = 0x2;
constexpr u32 backing_cap_no_writeback_accounting = 0x80;
constexpr u32 backing_cap_no_accounting = 0x81;

// State bits.
constexpr u32 backing_state_pending = 0;          // the forker is starting or stopping its flusher
constexpr u32 backing_state_write_congested = 2;
constexpr u32 backing_state_read_congested = 3;
constexpr u32 backing_state_registered = 4;
constexpr u32 backing_state_writeback_running = 5;

// The device's page counters.
enum backing_counter : u32 {
    backing_reclaimable,  // dirty pages waiting to be written
    backing_writeback,    // pages under write-back
    backing_dirtied,      // pages ever dirtied
    backing_written,      // pages ever written
    backing_counter_count,
};
// A CPU folds its share of a counter every 8 x (1 + log2 CPUs) pages.
constexpr s32 backing_counter_batch = 8 * (1 + (max_cpus >= 4 ? 2 : max_cpus >= 2 ? 1 : 0));
// Bandwidths and rate limits start at 100 MB/s (in pages per second).
constexpr u32 backing_initial_bandwidth = 25600;

// The lists of dirty inodes of one device and the flusher that writes them.
struct writeback_state {
    backing_device_record* device;
    u32 last_periodic_flush;   // tick
    u32 last_active;           // tick
    task_record* flusher_task;
    wheel_timer wakeup_timer;
    list_node dirty;           // newest at the head
    list_node io;              // taken from the tail
    list_node more_io;
    spinlock list_lock;
};

struct backing_device_record {
    list_node list_link;
    u32 readahead_pages;
    u32 state;
    u32 capabilities;
    const char* name;
    batched_counter counters[backing_counter_count];
    // Write-back bandwidth and the throttle's rates, in pages per second; changed by the
    // bandwidth update only, under the write-back state's list lock.
    u32 bandwidth_stamp;       // tick of the last update
    u32 dirtied_snapshot;      // the dirtied and written counters then
    u32 written_snapshot;
    u32 write_bandwidth;
    u32 average_write_bandwidth;
    u32 dirty_rate_limit;
    u32 balanced_dirty_rate_limit;
    share_local completions;   // its share of recent write completions
    s32 dirty_exceeded;        // the throttle found it over its share of the limit
    u32 minimum_ratio;
    u32 maximum_ratio;
    u32 maximum_fraction;      // out of 128
    writeback_state wb;
    spinlock writeback_lock;   // the flusher task field and the work list; soft interrupts off (the wake-up timer takes it)
    list_node work_list;
    void* device;              // set once registered
    wheel_timer idle_timer;
    direntry* debug_dir;       // its debug directory and statistics file, while they exist
    direntry* debug_stats;
    struct kernel_object* files;  // its attribute directory in the kernel-object tree, or null
    char number_name[16];      // the name of a block device's record: its device number
};

extern backing_device_record default_backing_device;
extern backing_device_record noop_backing_device;
extern list_node backing_device_list;
extern spinlock backing_device_list_lock;

inline bool backing_device_writes_back(const backing_device_record* d) {
    return !(d->capabilities & backing_cap_no_writeback);
}
inline bool backing_device_state_test(const backing_device_record* d, u32 bit) {
    return __atomic_load_n(&d->state, __ATOMIC_ACQUIRE) & (1u << bit);
}

int backing_device_init(backing_device_record* d);
// The debug entries: a directory per registered device with its statistics file. Publishing
// adds those of the devices registered before the debug file system's first mount.
void backing_devices_debug_publish();
void backing_device_debug_add(backing_device_record* d);
void backing_device_debug_remove(backing_device_record* d);
// The attribute directories (class/backing_devices/<name>: readahead_kb, min_ratio, max_ratio) of every
// registered device. Publishing, once the kernel-object tree exists, adds those registered
// before it; later registrations add their own, unregistration removes it.
int backing_devices_files_publish();
void backing_device_files_add(backing_device_record* d);
void backing_device_files_remove(backing_device_record* d);
#if !KERN_IMAGE
void backing_devices_files_forget();  // host tests: the tree was emptied
#endif
// A single-record show: the device is the iterator's private pointer.
int backing_device_stats_show(text_iterator* it, void* record);
#if !KERN_IMAGE
void backing_devices_debug_forget();  // host tests: the debug instance is gone
#endif
// Names it, sets its capabilities, initialises and registers it; destroys it on failure.
int backing_device_setup_named(backing_device_record* d, const char* name, u32 capabilities);
int backing_device_register(backing_device_record* d, const char* name);
int backing_device_register_dev(backing_device_record* d, u32 device_number);
void backing_device_unregister(backing_device_record* d);
// Unregisters; dirty inodes still listed move to the default device rather than being lost.
void backing_device_destroy(backing_device_record* d);

bool backing_device_has_dirty_io(backing_device_record* d);

inline void backing_device_counter_add(backing_device_record* d, backing_counter item, s64 amount) {
    batched_counter_add_batch(&d->counters[item], amount, backing_counter_batch);
}
// The folded total, 0 when it reads negative; the exact form adds every CPU's part.
inline u32 backing_device_counter_read(const backing_device_record* d, backing_counter item) {
    s64 v = batched_counter_read_positive(&d->counters[item]);
    return v > 0xffffffffll ? 0xffffffffu : u32(v);
}
u32 backing_device_counter_sum(backing_device_record* d, backing_counter item);
// How far a folded read may be from the exact count.
constexpr u32 backing_counter_error = u32(max_cpus * backing_counter_batch);
// Both list locks, lower address first.
void writeback_lock_pair(writeback_state* a, writeback_state* b);
void writeback_unlock_pair(writeback_state* a, writeback_state* b);

void backing_device_congestion_set(backing_device_record* d, int direction);
void backing_device_congestion_clear(backing_device_record* d, int direction);
// Sleeps up to timeout ticks on the direction's queue (0 write, 1 read): the ticks left.
long device_congestion_sleep(int direction, long timeout);
// How many devices are congested in the direction now.
s32 backing_devices_congested(int direction);
// Reclaim's back-off: sleeps like device_congestion_sleep while some device is congested (or
// the caller saw its zone congested), else only gives up the CPU; the ticks left.
long zone_congestion_wait(bool zone_congested, int direction, long timeout);

void backing_device_wakeup_timer(u32 device);
// A timer made where no timer base exists yet (host tests) is never armed, nor cancelled.
inline bool backing_timer_usable(const wheel_timer* t) { return (t->base_ref & ~wheel_deferrable_flag) != 0; }
inline void backing_timer_cancel_sync(wheel_timer* t) {
    if (backing_timer_usable(t))
        timer_cancel_sync(t);
}
// Arms the device's wake-up one write-back interval from now.
void backing_device_wakeup_delayed(backing_device_record* d);
void backing_device_pending_clear(backing_device_record* d);

// The readahead attribute: KB text in (one trailing newline allowed), pages set; 0 or -22.
int backing_device_readahead_store(backing_device_record* d, const char* text, u32 length);
// Shares of the dirty limit: a minimum (percent; all devices' minimums sum below 100) and a
// maximum (at most 100, not below the minimum); 0 or -22. The attribute forms take text.
extern u32 backing_device_minimum_ratio_sum;
int backing_device_set_min_ratio(backing_device_record* d, u32 ratio);
int backing_device_set_max_ratio(backing_device_record* d, u32 ratio);
int backing_device_min_ratio_store(backing_device_record* d, const char* text, u32 length);
int backing_device_max_ratio_store(backing_device_record* d, const char* text, u32 length);
// Start-up: the default and no-op devices.
void backing_devices_init();
// Idle write-back: while the delay (ticks) is nonzero, a device's dirty pages are all
// written once no activity has postponed its idle timer for that long, and reclaim starts
// without writing pages itself. 0 (the default) turns it off.
extern u32 idle_writeback_delay;
inline bool idle_writeback_on() { return __atomic_load_n(&idle_writeback_delay, __ATOMIC_RELAXED) != 0; }
// Pushes the device's idle timer a whole delay past now (nothing while the delay is 0).
void idle_writeback_postpone(backing_device_record* d);
// The idle timer's callback; its data word is the block queue that embeds the device.
void idle_writeback_timer_fired(u32 queue);
void backing_devices_stop_idle_timers();

}  // namespace kern
