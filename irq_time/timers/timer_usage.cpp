// Timer usage statistics. Counting runs in expiry context on every CPU at once: each CPU
// counts under its own lookup lock, finds existing entries without any shared lock (an entry
// is written whole before it is linked, and none is removed while counting), and only the
// creation of an entry takes the table lock. Switching off cycles every CPU's lookup lock, so
// that no count is under way once the switch returns.
#include "irq_time/timers/timer_usage.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/mutex.h"
#include "services/symbol_table.h"
#include "vfs/objects/text_iterator.h"
#include "x86/interrupts/apic.h"

namespace kern {

// Counts how often each timer expires, keyed by timer, start site, callback and pid.
// timer_usage_start_note stamps who started a timer, timer_usage_note finds or creates the entry
// for an expiry and adds one, and a write of '1' or '0' to the file switches counting on or off.
// Entries come from a fixed array in order of creation and are also chained into hash buckets;
// counting uses the chains, the listing walks the array. Switching and listing exclude each other
// by a mutex, which the counting path never takes.
u32 timer_statistics_active;
// Both the number of entries in use and the index of the next free one. It only grows during a run
// and goes back to 0 when the next run is switched on.
u32 timer_usage_count;
// Counts expiries and not timers: one timer that found no room adds to it each time it fires.
u32 timer_usage_overflow;

namespace {

timer_usage_entry timer_usage_entries[timer_usage_capacity];
timer_usage_entry* timer_usage_table[timer_usage_buckets];
// The stop time is set by switching off, and also by each listing made while counting is on.
s64 timer_usage_start_time, timer_usage_stop_time;
spinlock timer_usage_table_lock = SPINLOCK_INIT("timer_usage_table");
// Each CPU's area starts as a copy of this one.
KERN_PERCPU(spinlock, timer_usage_lookup_lock) = SPINLOCK_INIT("timer_usage_lookup");
sleeping_mutex timer_usage_mutex = SLEEPING_MUTEX_INIT(timer_usage_mutex);

struct usage_guard {
    usage_guard() { mutex_acquire(&timer_usage_mutex); }
    ~usage_guard() { mutex_release(&timer_usage_mutex); }
};

// The mask works as a remainder only if timer_usage_buckets is a power of two. With 64 buckets,
// site 0x1000, timer 0x2034, callback 0x3008 and pid 5 combine to 0x39, bucket 57.
u32 bucket_of(uptr timer, uptr site, uptr callback, s32 pid) {
    return u32(site ^ timer ^ callback ^ uptr(pid)) & (timer_usage_buckets - 1);
}

// Name and deferrable are not part of the key, so an entry keeps those of the expiry that created
// it.
bool same(const timer_usage_entry* e, uptr timer, uptr site, uptr callback, s32 pid) {
    return e->timer == timer && e->start_site == site && e->callback == callback && e->pid == pid;
}

spinlock* lookup_lock(int cpu) { return &per_cpu(timer_usage_lookup_lock, cpu); }

}  // namespace

void timer_usage_print_symbol(text_iterator* it, uptr address) {
    char name[symbol_name_size];
    if (symbol_name_of_address(address, name) == 0 && name[0]) text_puts(it, name);
    else text_printf(it, "%#lx", static_cast<unsigned long>(address));
}

// Keeps the first start: once *start_site is nonzero, later calls change nothing until the owner
// clears it. Without a current task the pid becomes -1 and the name all zeros. start_name must
// have room for 16 bytes.
void timer_usage_start_note(uptr* start_site, s32* start_pid, char* start_name, uptr site) {
    if (!__atomic_load_n(&timer_statistics_active, __ATOMIC_RELAXED) || *start_site) return;
    task_record* t = current_task();
    *start_site = site;
    *start_pid = t ? id_record_number_own_ns(task_id_record(t, id_link_task)) : -1;
    if (t) memcpy(start_name, t->command_name, 16);
    else memset(start_name, 0, 16);
}

void timer_usage_note(const void* timer_address, s32 pid, uptr site, uptr callback, const char* name, u32 deferrable) {
    if (!__atomic_load_n(&timer_statistics_active, __ATOMIC_ACQUIRE)) return;
    uptr timer = reinterpret_cast<uptr>(timer_address);
    // Keeps the code on one CPU between asking for its number and taking that CPU's lock.
    preempt_guard pg;
    spinlock* own = lookup_lock(this_cpu_id());
    u32 flags = spinlock_acquire_irqsave(own);
    // The first test ran without the lock, so counting may have been switched off since. Switching
    // off clears the flag and then passes through each online CPU's lookup lock: a call either
    // sees 0 here or is waited for. Without this second test a late call could write into the
    // tables while the next run clears them.
    if (!__atomic_load_n(&timer_statistics_active, __ATOMIC_ACQUIRE)) {
        spinlock_release_irqrestore(own, flags);
        return;
    }
    timer_usage_entry** head = &timer_usage_table[bucket_of(timer, site, callback, pid)];
    timer_usage_entry* found = nullptr;
    // These acquire loads pair with the release store that links an entry, so an entry reached
    // here has its key fully written.
    for (timer_usage_entry* e = __atomic_load_n(head, __ATOMIC_ACQUIRE); e; e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
        if (same(e, timer, site, callback, pid)) {
            found = e;
            break;
        }
    if (!found) {
        // The raw form is enough because interrupts are already off through the CPU's own lock.
        // The order is lookup lock first, table lock second.
        spinlock_raw_acquire(&timer_usage_table_lock);
        timer_usage_entry* last = nullptr;
        // Searches again, since another CPU may have linked the same key after the search above.
        // It also leaves last at the tail of the chain, or null if the bucket is empty.
        for (timer_usage_entry* e = *head; e; e = e->next) {
            if (same(e, timer, site, callback, pid)) {
                found = e;
                break;
            }
            last = e;
        }
        // With the array full, keys already present go on counting and only new ones fall through
        // to the overflow counter.
        if (!found && timer_usage_count < timer_usage_capacity) {
            found = &timer_usage_entries[timer_usage_count++];
            found->next = nullptr;
            found->timer = timer;
            found->start_site = site;
            found->callback = callback;
            found->pid = pid;
            found->count = 0;
            found->deferrable = deferrable & 1;
            memcpy(found->name, name, 16);
            found->name[15] = 0;
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            // Has to come last: from this store on, other CPUs can find the entry without the
            // table lock.
            __atomic_store_n(last ? &last->next : head, found, __ATOMIC_RELEASE);
        }
        spinlock_raw_release(&timer_usage_table_lock);
    }
    // Several CPUs may count the same entry at once, each under its own lock only, so the addition
    // itself must be atomic.
    if (found) __atomic_fetch_add(&found->count, 1, __ATOMIC_RELAXED);
    else __atomic_fetch_add(&timer_usage_overflow, 1, __ATOMIC_RELAXED);
    spinlock_release_irqrestore(own, flags);
}

// Accepts exactly two bytes at position 0, such as "1" and a newline; the second byte is not
// looked at. Repeating the current state changes nothing and still returns 2.
long timer_usage_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    if (count != 2 || *position != 0) return -einval;
    char c[2];
    if (copy_from_user_space(c, user_buffer, 2)) return -efault;
    usage_guard g;
    switch (c[0]) {
    case '1':
        if (!timer_statistics_active) {
            // The tables are cleared with no table lock, which relies on the flag being off and on
            // the last switch-off having waited for the counters. The flag is set only after
            // everything is reset.
            timer_usage_count = 0;
            memset(timer_usage_entries, 0, sizeof timer_usage_entries);
            memset(timer_usage_table, 0, sizeof timer_usage_table);
            timer_usage_overflow = 0;
            timer_usage_start_time = mono_time_ns();
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            __atomic_store_n(&timer_statistics_active, 1u, __ATOMIC_RELEASE);
        }
        return 2;
    case '0':
        if (timer_statistics_active) {
            __atomic_store_n(&timer_statistics_active, 0u, __ATOMIC_RELEASE);
            timer_usage_stop_time = mono_time_ns();
            cpu_bits online = cpu_online_mask();
            for (int cpu = 0; cpu < max_cpus; cpu++)
                if (online & (1u << cpu)) {
                    // Taking the lock waits for a count under way on that CPU; it protects nothing
                    // here and is released at once. The entries stay, so the last run can still be
                    // listed.
                    u32 flags = spinlock_acquire_irqsave(lookup_lock(cpu));
                    spinlock_release_irqrestore(lookup_lock(cpu), flags);
                }
        }
        return 2;
    default:
        return -einval;
    }
}

int timer_usage_show(text_iterator* it, void*) {
    usage_guard g;
    // During a run the period reaches up to this moment; after it, the period stays as the switch
    // left it.
    if (timer_statistics_active) timer_usage_stop_time = mono_time_ns();
    s64 period = timer_usage_stop_time - timer_usage_start_time;
    if (period < 0) period = 0;
    // Cuts off and does not round: 2345678901 ns gives 2 s and 345 ms, shown as 2.345.
    u64 seconds = u64(period) / 1000000000u, ms = (u64(period) % 1000000000u) / 1000000u;
    text_puts(it, "timer usage, format 1\n");
    text_printf(it, "counted for %llu.%03llu s\n", static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(ms));
    u32 overflow = __atomic_load_n(&timer_usage_overflow, __ATOMIC_RELAXED);
    if (overflow) text_printf(it, "expiries not counted (table full): %u\n", overflow);
    u64 events = 0;
    for (u32 i = 0; i < timer_usage_count; i++) {
        const timer_usage_entry* e = &timer_usage_entries[i];
        // Read once, so that the line and the total use the same number even while the count goes
        // on rising.
        u32 n = __atomic_load_n(&e->count, __ATOMIC_RELAXED);
        text_printf(it, "%8u %s pid %d %s started at ", n, e->deferrable ? "deferrable" : "timer     ", int(e->pid),
                    e->name);
        timer_usage_print_symbol(it, e->start_site);
        text_puts(it, " runs ");
        timer_usage_print_symbol(it, e->callback);
        text_puts(it, "\n");
        events += n;
    }
    u64 period_ms = seconds * 1000 + ms;
    if (!period_ms) period_ms = 1;
    // A rate is given only from one second on. 700 expiries in 2345 ms give 700000 / 2345 = 298
    // and 700000000 / 2345 = 298507, whose last three digits are the decimals: 298.507. Expiries
    // that found no room are not in this total.
    if (events && period_ms >= 1000)
        text_printf(it, "%llu expiries in all, %llu.%03llu per second\n", static_cast<unsigned long long>(events),
                    static_cast<unsigned long long>(events * 1000 / period_ms),
                    static_cast<unsigned long long>((events * 1000000 / period_ms) % 1000));
    else
        text_printf(it, "%llu expiries in all\n", static_cast<unsigned long long>(events));
    return 0;
}

int timer_usage_open(inode_record*, open_file* file) { return text_single_open(file, timer_usage_show, nullptr); }
int timer_usage_release(inode_record* inode, open_file* file) { return text_single_release(inode, file); }

}  // namespace kern
