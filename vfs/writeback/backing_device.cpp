// Backing devices: set-up, the device list, congestion state and its waits, the delayed
// wake-up of a device's flusher, and the readahead attribute's parser.
#include "vfs/writeback/backing_device.h"

#include "base/lib/format.h"
#include "base/log.h"
#include "base/block/block_layer.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "sched/waits/wait.h"
#include "vfs/writeback/writeback.h"
#include "vfs/writeback/writeback_events.h"
#include "sched/core/run_queue.h"

namespace kern {

// Manages the records through which dirty data is written back, from set-up and registration to
// removal. A record is initialised first, then registered, which puts it on the global list;
// destroying it hands leftover dirty inodes to the default device and unregisters it. Congestion
// is a state bit per device and direction, summed in global counts, with sleepers on queues shared
// by all devices. Timers lead to the flusher: one wakes it after a delay, the other starts
// writeback after idleness. The ratio setters share one lock and one running sum of guaranteed
// shares.
backing_device_record default_backing_device;
backing_device_record noop_backing_device;
list_node backing_device_list = KERN_LIST_HEAD_INIT(backing_device_list);
spinlock backing_device_list_lock = SPINLOCK_INIT("backing_device_list_lock");

namespace {
// Index 0 is for writes and 1 for reads, in the queues and the counts alike.
wait_head_record congestion_wait_queues[2] = {WAIT_HEAD_INIT(congestion_wait_queues[0]),
                                              WAIT_HEAD_INIT(congestion_wait_queues[1])};
s32 congested_device_counts[2];
u32 registration_sequence;

u32 congestion_bit(int direction) { return direction ? backing_state_read_congested : backing_state_write_congested; }
}  // namespace

// Leaves name, capabilities, state, readahead_pages and idle_timer as it finds them, so callers
// may fill those in beforehand. It zeroes minimum_ratio without touching the global sum, so it
// must not run on a device that still holds a guaranteed share.
int backing_device_init(backing_device_record* d) {
    d->device = nullptr;
    d->debug_dir = d->debug_stats = nullptr;
    d->files = nullptr;
    d->minimum_ratio = 0;
    d->maximum_ratio = 100;
    // The full fraction: backing_device_set_max_ratio gives the same 128 for 100 percent.
    d->maximum_fraction = 128;
    spinlock_init(&d->writeback_lock, "backing_device.writeback_lock");
    list_init(&d->list_link);
    list_init(&d->work_list);
    writeback_state* wb = &d->wb;
    *wb = writeback_state{};
    wb->device = d;
    wb->last_periodic_flush = u32(tick_count_read());
    wb->last_active = wb->last_periodic_flush;
    list_init(&wb->dirty);
    list_init(&wb->io);
    list_init(&wb->more_io);
    spinlock_init(&wb->list_lock, "writeback.list_lock");
    wheel_timer_init(&wb->wakeup_timer);
    wb->wakeup_timer.callback = backing_device_wakeup_timer;
    // The timer carries a 32-bit word, so the record's address must fit in one;
    // backing_device_wakeup_timer casts it back.
    wb->wakeup_timer.data = u32(uptr(d));
    for (batched_counter& c : d->counters)
        batched_counter_init(&c, 0);
    d->bandwidth_stamp = wb->last_periodic_flush;
    d->dirtied_snapshot = d->written_snapshot = 0;
    d->dirty_exceeded = 0;
    d->write_bandwidth = d->average_write_bandwidth = backing_initial_bandwidth;
    d->dirty_rate_limit = d->balanced_dirty_rate_limit = backing_initial_bandwidth;
    d->completions = share_local{};
    return 0;
}

// Clamps the signed sum to 32 bits: -1 reads as 0 instead of wrapping to 4294967295, and larger
// sums stop at the maximum.
u32 backing_device_counter_sum(backing_device_record* d, backing_counter item) {
    s64 v = batched_counter_sum(&d->counters[item]);
    return v < 0 ? 0 : v > 0xffffffffll ? 0xffffffffu : u32(v);
}

// A non-null device field marks a registered record, so a repeated call returns 0 and never links
// the record into the list twice. The name argument is used only if the record has none yet.
int backing_device_register(backing_device_record* d, const char* name) {
    if (d->device)
        return 0;
    if (!d->name)
        d->name = name;
    d->device = d;  // no device model for these yet: the record stands for itself
    __atomic_fetch_or(&d->state, 1u << backing_state_registered, __ATOMIC_ACQ_REL);
    {
        spinlock_guard g(&backing_device_list_lock);
        list_add_tail(&d->list_link, &backing_device_list);
    }
    backing_device_debug_add(d);
    backing_device_files_add(d);
    tracepoint_fire(tracepoint_writeback_device_registered, static_cast<const backing_device_record*>(d));
    return 0;
}

int backing_device_register_dev(backing_device_record* d, u32 device_number) {
    // The name lives in the record: every device keeps a name of its own.
    if (d->device)
        return 0;
    // The major is above bit 20 and the minor in the low 20 bits: 0x800001 gives "8:1". The check
    // above keeps a repeated call from rewriting a name already in use.
    snprintf(d->number_name, sizeof d->number_name, "%u:%u", device_number >> 20, device_number & 0xfffff);
    return backing_device_register(d, d->number_name);
}

int backing_device_setup_named(backing_device_record* d, const char* name, u32 capabilities) {
    d->name = name;
    d->capabilities = capabilities;
    if (int err = backing_device_init(d))
        return err;
    __atomic_fetch_add(&registration_sequence, 1, __ATOMIC_RELAXED);
    int err = backing_device_register(d, name);
    if (err)
        backing_device_destroy(d);
    return err;
}

// Does nothing for a record that is not registered, so it may be called again. The files and
// timers go first, then the list link, then the flusher; device becomes null last, and until then
// a new registration returns 0 without doing anything.
void backing_device_unregister(backing_device_record* d) {
    if (!d->device)
        return;
    tracepoint_fire(tracepoint_writeback_device_unregistered, static_cast<const backing_device_record*>(d));
    backing_device_set_min_ratio(d, 0);  // its guaranteed share goes back to the others
    backing_device_files_remove(d);
    backing_device_debug_remove(d);
    // The synchronous form also waits for a callback that is already running, since that callback
    // uses the record.
    backing_timer_cancel_sync(&d->wb.wakeup_timer);
    backing_timer_cancel_sync(&d->idle_timer);
    {
        spinlock_guard g(&backing_device_list_lock);
        list_del_init(&d->list_link);
    }
    __atomic_fetch_and(&d->state, ~(1u << backing_state_registered), __ATOMIC_ACQ_REL);
    flusher_stop(d);
    spinlock_bh_guard g(&d->writeback_lock);
    d->device = nullptr;
}

void backing_device_destroy(backing_device_record* d) {
    // The default device is left out because it is the target: its lists cannot be spliced onto
    // themselves.
    if (d != &default_backing_device && backing_device_has_dirty_io(d)) {
        writeback_state* to = &default_backing_device.wb;
        writeback_lock_pair(&d->wb, to);
        list_splice_init(&d->wb.dirty, &to->dirty);
        list_splice_init(&d->wb.io, &to->io);
        list_splice_init(&d->wb.more_io, &to->more_io);
        writeback_unlock_pair(&d->wb, to);
    }
    backing_device_unregister(d);
    // Unregistering returns early for a record that was initialised but never registered; this
    // cancel covers that case.
    backing_timer_cancel_sync(&d->wb.wakeup_timer);
    for (batched_counter& c : d->counters)
        batched_counter_destroy(&c);
}

bool backing_device_has_dirty_io(backing_device_record* d) {
    writeback_state* wb = &d->wb;
    return !list_empty(&wb->dirty) || !list_empty(&wb->io) || !list_empty(&wb->more_io);
}

// Takes the lock at the lower address first, whatever the argument order, so two callers naming
// the same pair in opposite order cannot deadlock. If both are the same, the lock is taken once,
// and writeback_unlock_pair likewise releases it once.
void writeback_lock_pair(writeback_state* a, writeback_state* b) {
    if (a == b) {
        spinlock_acquire(&a->list_lock);
        return;
    }
    if (uptr(a) > uptr(b)) {
        writeback_state* t = a;
        a = b;
        b = t;
    }
    spinlock_acquire(&a->list_lock);
    spinlock_acquire(&b->list_lock);
}

void writeback_unlock_pair(writeback_state* a, writeback_state* b) {
    if (a != b)
        spinlock_release(&b->list_lock);
    spinlock_release(&a->list_lock);
}

void backing_device_congestion_set(backing_device_record* d, int direction) {
    u32 bit = 1u << congestion_bit(direction);
    // The old value tells whether this call set the bit, so the count grows once per congested
    // device, not once per call.
    if (!(__atomic_fetch_or(&d->state, bit, __ATOMIC_ACQ_REL) & bit))
        __atomic_fetch_add(&congested_device_counts[direction ? 1 : 0], 1, __ATOMIC_RELAXED);
}

void backing_device_congestion_clear(backing_device_record* d, int direction) {
    u32 bit = 1u << congestion_bit(direction);
    if (__atomic_fetch_and(&d->state, ~bit, __ATOMIC_ACQ_REL) & bit)
        __atomic_fetch_sub(&congested_device_counts[direction ? 1 : 0], 1, __ATOMIC_RELAXED);
    wait_head_record* q = &congestion_wait_queues[direction ? 1 : 0];
    // Reached even if the bit was already clear. The queue serves all devices, so a woken sleeper
    // learns nothing about a particular one.
    if (wait_head_has_waiters(q))
        wait_queue_wake(q, wake_mode_normal, 1, nullptr);
}

namespace {

long congestion_sleep(int direction, long timeout) {
    // Writes that finished may be waiting for delivery: ending them is what uncongests.
    block_completions_run();
    wait_head_record* q = &congestion_wait_queues[direction ? 1 : 0];
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wake_entry_and_unlink);
    // Queued and marked as sleeping before the timeout starts, so a wake-up arriving in between
    // ends the sleep early instead of being lost.
    wait_entry_prepare(q, &e, u32(task_state_uninterruptible));
    long left = sleep_timeout(timeout);
    wait_entry_finish(q, &e);
    return left;
}

// At 250 ticks a second a tick is 4000 us, so 25 ticks give 100000. Only the trace events use the
// result.
u32 ticks_to_us(long ticks) { return u32(ticks) * (1000000 / ticks_per_second); }

}  // namespace

long device_congestion_sleep(int direction, long timeout) {
    long left = congestion_sleep(direction, timeout);
    tracepoint_fire(tracepoint_writeback_device_congestion_wait, ticks_to_us(timeout), ticks_to_us(timeout - left));
    return left;
}

s32 backing_devices_congested(int direction) {
    return __atomic_load_n(&congested_device_counts[direction ? 1 : 0], __ATOMIC_RELAXED);
}

// Sleeps if the zone or some device is congested in this direction. Otherwise it only delivers
// completions and offers to reschedule, and returns the whole timeout as unused.
long zone_congestion_wait(bool zone_congested, int direction, long timeout) {
    if (!zone_congested && backing_devices_congested(direction) == 0) {
        block_completions_run();
        voluntary_resched();
        return timeout;
    }
    long left = congestion_sleep(direction, timeout);
    tracepoint_fire(tracepoint_writeback_zone_congestion_wait, ticks_to_us(timeout), ticks_to_us(timeout - left));
    return left;
}

void backing_device_wakeup_timer(u32 device) {
    flusher_wake_from_timer(reinterpret_cast<backing_device_record*>(uptr(device)));
}

void backing_device_wakeup_delayed(backing_device_record* d) {
    if (!backing_timer_usable(&d->wb.wakeup_timer))
        return;
    // The interval is in hundredths of a second: 500 means five seconds from now.
    u32 ticks = centiseconds_to_ticks(writeback_interval_cs);
    timer_modify(&d->wb.wakeup_timer, u32(tick_count_read()) + ticks);
}

void backing_device_pending_clear(backing_device_record* d) {
    // The bit must be clear before the wake-up, or a woken waiter could find it still set and
    // sleep again.
    __atomic_fetch_and(&d->state, ~(1u << backing_state_pending), __ATOMIC_SEQ_CST);
    bit_waiters_wake(&d->state, backing_state_pending);
}

namespace {
// An attribute's decimal text (one trailing newline allowed): 0, or -22.
int attribute_number(const char* text, u32 length, u32* out) {
    if (length && text[length - 1] == '\n')
        --length;
    // Ten digits cannot overflow the 64-bit sum; a value such as 4294967296 passes here and is
    // refused by the range check below.
    if (length == 0 || length > 10)
        return -einval;
    u64 v = 0;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -einval;
        v = v * 10 + u32(text[i] - '0');
    }
    if (v > 0xffffffffull)
        return -einval;
    *out = u32(v);
    return 0;
}

spinlock ratio_lock = SPINLOCK_INIT("backing_device.ratios");
}  // namespace

u32 backing_device_minimum_ratio_sum;

int backing_device_readahead_store(backing_device_record* d, const char* text, u32 length) {
    u32 kb;
    if (int err = attribute_number(text, length, &kb))
        return err;
    // Kilobytes become 4 KB pages, rounded down: "128\n" stores 32, and 3 stores 0.
    d->readahead_pages = kb / 4;
    return 0;
}

// Keeps the sum of all minimum ratios below 100 and each minimum no higher than its device's
// maximum. With a sum of 90, a device at 5 may go to 14 (sum 99) but not to 15 (sum 100). Lowering
// a share gives the difference back.
int backing_device_set_min_ratio(backing_device_record* d, u32 ratio) {
    spinlock_irqsave_guard g(&ratio_lock);
    if (ratio > d->maximum_ratio)
        return -einval;
    if (ratio > d->minimum_ratio) {
        // The guaranteed shares must leave something for the devices without one.
        u32 delta = ratio - d->minimum_ratio;
        if (backing_device_minimum_ratio_sum + delta >= 100)
            return -einval;
        backing_device_minimum_ratio_sum += delta;
    } else {
        backing_device_minimum_ratio_sum -= d->minimum_ratio - ratio;
    }
    d->minimum_ratio = ratio;
    return 0;
}

int backing_device_set_max_ratio(backing_device_record* d, u32 ratio) {
    spinlock_irqsave_guard g(&ratio_lock);
    if (ratio > 100 || ratio < d->minimum_ratio)
        return -einval;
    d->maximum_ratio = ratio;
    // Whole-number scaling to 128ths: 50 percent gives 64, and 33 gives 42.
    d->maximum_fraction = 128 * ratio / 100;
    return 0;
}

int backing_device_min_ratio_store(backing_device_record* d, const char* text, u32 length) {
    u32 ratio;
    if (int err = attribute_number(text, length, &ratio))
        return err;
    return backing_device_set_min_ratio(d, ratio);
}

int backing_device_max_ratio_store(backing_device_record* d, const char* text, u32 length) {
    u32 ratio;
    if (int err = attribute_number(text, length, &ratio))
        return err;
    return backing_device_set_max_ratio(d, ratio);
}

void backing_devices_init() {
    // Set by backing_device_init, so a second call changes nothing.
    if (default_backing_device.wb.device)
        return;
    // Memory-only file systems: nothing is accounted or written back.
    noop_backing_device.name = "noop";
    noop_backing_device.capabilities = backing_cap_no_accounting | backing_cap_no_writeback;
    // Initialised but not registered, so it never joins the device list.
    backing_device_init(&noop_backing_device);
    default_backing_device.name = "default";
    default_backing_device.readahead_pages = 32;
    backing_device_init(&default_backing_device);
    backing_device_register(&default_backing_device, "default");
}

u32 idle_writeback_delay = 0;

// Each call moves the deadline to a full delay from now, so the timer fires only after a quiet
// spell; a delay of 0 turns this off.
void idle_writeback_postpone(backing_device_record* d) {
    u32 delay = __atomic_load_n(&idle_writeback_delay, __ATOMIC_RELAXED);
    if (!delay || !backing_timer_usable(&d->idle_timer))
        return;
    timer_modify(&d->idle_timer, u32(tick_count_read()) + delay);
}

void idle_writeback_timer_fired(u32 queue) {
    backing_device_record* d = &reinterpret_cast<block_queue*>(uptr(queue))->backing;
    if (!backing_device_writes_back(d) || !backing_device_has_dirty_io(d))
        return;
    // The count can exceed a signed 32-bit number, so it is capped before the cast would turn it
    // negative.
    u32 n = dirty_pages_count();
    flusher_start(d, s32(n > 0x7fffffff ? 0x7fffffff : n), wb_reason_idle_timer);
}

// Cancels what is pending now; idle_writeback_postpone arms a timer again as long as
// idle_writeback_delay is not zero.
void backing_devices_stop_idle_timers() {
    // A callback already running elsewhere is not waited for: it only queues work.
    spinlock_guard g(&backing_device_list_lock);
    list_for_each_entry(d, &backing_device_list, backing_device_record, list_link) {
        if (backing_timer_usable(&d->idle_timer))
            timer_cancel(&d->idle_timer);
    }
}

}  // namespace kern
