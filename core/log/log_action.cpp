// The reading side of the kernel log: the log action call, copies for kernel readers, the log
// dumpers and the per-tick wake-up of readers.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/log/kernel_log.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"

namespace kern {

wait_head_record log_reader_wait_queue = WAIT_HEAD_INIT(log_reader_wait_queue);

KERN_PERCPU(u32, log_tick_pending);

namespace {
// The caller's capabilities in the initial user namespace: turning the console off, setting its
// level and clearing the log are the administrator's, not every user's.
int capable_in_initial_ns(int capability) { return capability_check(capability); }
int store_user_byte(void* addr, u8 c) { return user_write_1(addr, c); }


spinlock log_dumper_lock = SPINLOCK_INIT("log_dumper_lock");
list_node log_dumper_list = KERN_LIST_HEAD_INIT(log_dumper_list);

u8 admin_capability_warned;

u32 load(const u32* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

bool signal_pending_here() {
    thread_record* t = current_thread();
    return t && thread_flag_test(t, tif_signal_pending);
}

int access_check(int action, int from_file) {
    if (from_file && action != log_action_open) return 0;
    if (!log_restricted && (action == log_action_read_all || action == log_action_buffer_size)) {
        // free for everybody
    } else if (!log_capability_test(capability_log)) {
        if (!log_capability_test(capability_admin)) return -eperm;
        if (!__atomic_exchange_n(&admin_capability_warned, 1, __ATOMIC_RELAXED)) {
            task_record* t = current_task();
            log_core_printf(KERN_WARNING "%.16s (%d): the log is read with the administrator "
                            "capability; the log capability is meant for it\n",
                            t ? t->command_name : "?", t ? t->id_number : 0);
        }
    }
    return sechook_log_action ? sechook_log_action(action) : 0;
}

// Sleeps until the consuming reader has text; 0, or -512 when a signal came first.
int wait_for_unread_text() {
    wait_entry_record entry;
    wait_entry_init(&entry, current_task(), wait_entry_default_wake);
    int err = 0;
    for (;;) {
        wait_entry_prepare(&log_reader_wait_queue, &entry, task_interruptible);
        if (load(&log_reader_index) != load(&log_end_index)) break;
        if (signal_pending_here()) {
            err = -512;
            break;
        }
        run_scheduler();
    }
    wait_entry_finish(&log_reader_wait_queue, &entry);
    return err;
}

// Consuming read. Each character is claimed under the ring lock (the reader position moves
// past it) before it is stored, so concurrent readers never get the same character. A fault
// gives the character back unless a later one was claimed meanwhile. A reader that finds
// nothing left, because another took it, waits again.
int read_consuming(char* buf, int len) {
    int done = 0;
    while (done < len) {
        u32 flags = spinlock_acquire_irqsave(&log_ring_lock);
        if (log_reader_index == log_end_index) {
            spinlock_release_irqrestore(&log_ring_lock, flags);
            if (done) break;
            if (int err = wait_for_unread_text()) return err;
            continue;
        }
        const u32 pos = log_reader_index++;
        char c = log_ring[pos & (log_ring_size - 1)];
        spinlock_release_irqrestore(&log_ring_lock, flags);
        if (log_user_write_byte(buf + done, u8(c))) {
            flags = spinlock_acquire_irqsave(&log_ring_lock);
            if (log_reader_index == pos + 1 && log_end_index - pos <= log_ring_size) log_reader_index = pos;
            spinlock_release_irqrestore(&log_ring_lock, flags);
            return done ? done : -efault;
        }
        done++;
        voluntary_resched();
    }
    return done;
}

// Non-consuming read of the newest text, copied backwards so that the newest characters win
// when the ring moves meanwhile.
int read_all(char* buf, int len, bool clear) {
    u32 flags = spinlock_acquire_irqsave(&log_ring_lock);
    u32 count = u32(len);
    if (count > log_logged_count) count = log_logged_count;
    if (count > log_ring_size) count = log_ring_size;
    if (clear) log_logged_count = 0;
    const u32 limit = log_end_index;
    u32 copied = 0;
    while (copied < count) {
        u32 pos = limit - 1 - copied;
        if (s32(log_end_index - pos) > s32(log_ring_size)) break;  // overwritten meanwhile
        char c = log_ring[pos & (log_ring_size - 1)];
        spinlock_release_irqrestore(&log_ring_lock, flags);
        if (log_user_write_byte(buf + (count - 1 - copied), u8(c))) return -efault;
        voluntary_resched();
        flags = spinlock_acquire_irqsave(&log_ring_lock);
        copied++;
    }
    spinlock_release_irqrestore(&log_ring_lock, flags);
    if (copied < count) {
        u32 from = count - copied;
        for (u32 i = 0; i < copied; i++) {
            u8 c;
            if (user_read_1(buf + from + i, &c) || log_user_write_byte(buf + i, c)) return -efault;
        }
    }
    return int(copied);
}

}  // namespace

int (*log_capability_test)(int capability) = capable_in_initial_ns;
int (*sechook_log_action)(int action) = nullptr;
int (*log_user_write_byte)(void* user_addr, u8 c) = store_user_byte;

int log_action(int action, char* user_buf, int len, int from_file) {
    int err = access_check(action, from_file);
    if (err) return err;
    if (action < 0 || action > log_action_buffer_size) return -einval;

    switch (action) {
    case log_action_read:
    case log_action_read_all:
    case log_action_read_clear:
        if (len < 0 || !user_buf) return -einval;
        if (len == 0) return 0;
        if (!user_range_ok(user_buf, u32(len))) return -efault;
        if (action == log_action_read) return read_consuming(user_buf, len);
        return read_all(user_buf, len, action == log_action_read_clear);
    case log_action_clear:
        log_unread_clear();
        return 0;
    case log_action_console_off: {
        spinlock_irqsave_guard g(log_ring_lock);
        if (saved_console_level == -1) saved_console_level = console_level;
        console_level = minimum_console_level;
        return 0;
    }
    case log_action_console_on: {
        spinlock_irqsave_guard g(log_ring_lock);
        if (saved_console_level != -1) {
            console_level = saved_console_level;
            saved_console_level = -1;
        }
        return 0;
    }
    case log_action_console_level: {
        if (len < 1 || len > 8) return -einval;
        spinlock_irqsave_guard g(log_ring_lock);
        console_level = len < minimum_console_level ? minimum_console_level : len;
        saved_console_level = -1;
        return 0;
    }
    case log_action_unread_size: {
        spinlock_irqsave_guard g(log_ring_lock);
        return int(log_end_index - log_reader_index);
    }
    case log_action_buffer_size:
        return int(log_ring_size);
    default:  // open, close
        return 0;
    }
}

long log_action_call(int action, char* user_buf, int len) { return log_action(action, user_buf, len, 0); }

void log_unread_clear() {
    spinlock_irqsave_guard g(log_ring_lock);
    log_logged_count = 0;
}

int log_ring_copy_out(char* dst, int offset, int len) {
    const bool locked = !crash_report_active;
    u32 flags = 0;
    if (locked) flags = spinlock_acquire_irqsave(&log_ring_lock);
    int result = -1;
    if (offset >= 0 && u32(offset) < log_logged_count) {
        u32 avail = log_logged_count - u32(offset);
        u32 count = len > 0 ? (u32(len) < avail ? u32(len) : avail) : 0;
        u32 pos = log_end_index - log_logged_count + u32(offset);
        for (u32 i = 0; i < count; i++) dst[i] = log_ring[(pos + i) & (log_ring_size - 1)];
        result = int(count);
    }
    if (locked) spinlock_release_irqrestore(&log_ring_lock, flags);
    return result;
}

namespace {
// Set on a CPU while it walks the dumpers: a dump that ends in another dump (a dumper that
// crashes) does not walk again, and a dumper that unregisters from inside its dump cannot wait
// for the grace period its own walk holds up.
KERN_PERCPU(u8, dump_walking);
}  // namespace

// The list is changed under log_dumper_lock and walked inside a read-copy-update section: an
// entry is published whole, and an unlinked one keeps its next pointer for a walk standing on it.
int log_dumper_register(log_dumper* dumper) {
    if (!dumper->dump) return -einval;
    spinlock_irqsave_guard g(&log_dumper_lock);
    if (dumper->registered) return -ebusy;
    dumper->registered = 1;
    list_node* last = log_dumper_list.prev;
    dumper->link.next = &log_dumper_list;
    dumper->link.prev = last;
    __atomic_store_n(&last->next, &dumper->link, __ATOMIC_RELEASE);
    log_dumper_list.prev = &dumper->link;
    return 0;
}

int log_dumper_unregister(log_dumper* dumper) {
    {
        spinlock_irqsave_guard g(&log_dumper_lock);
        if (!dumper->registered) return -einval;
        dumper->registered = 0;
        list_node* e = &dumper->link;
        __atomic_store_n(&e->prev->next, e->next, __ATOMIC_RELEASE);
        e->next->prev = e->prev;
        e->prev = reinterpret_cast<list_node*>(list_poison_prev);
    }
    // Inside a dump this CPU's own walk is the one that could still see the entry, and it steps
    // on through the kept next pointer.
    if (!this_cpu(dump_walking)) rcu_wait_grace_period();
    return 0;
}

void log_dump_all(int reason) {
    if (reason > log_dump_crash_report && !log_dump_always) return;
    u32 end, chars, size;
    {
        u32 flags = 0;
        const bool locked = !crash_report_active;
        if (locked) flags = spinlock_acquire_irqsave(&log_ring_lock);
        size = log_ring_size;
        end = log_end_index & (size - 1);
        chars = log_logged_count;
        if (locked) spinlock_release_irqrestore(&log_ring_lock, flags);
    }
    const char *first, *second;
    u32 first_len, second_len;
    if (end >= chars) {
        first = log_ring;
        first_len = 0;
        second = log_ring + end - chars;
        second_len = chars;
    } else {
        first = log_ring + size - (chars - end);
        first_len = chars - end;
        second = log_ring;
        second_len = end;
    }
    if (this_cpu(dump_walking)) return;
    this_cpu(dump_walking) = 1;
    rcu_reader_enter();
    for (list_node* n = __atomic_load_n(&log_dumper_list.next, __ATOMIC_ACQUIRE); n != &log_dumper_list;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
        log_dumper* d = list_entry(n, log_dumper, link);
        // One unregistered meanwhile (by a dumper of this walk, or another CPU) is stepped over.
        if (__atomic_load_n(&d->registered, __ATOMIC_ACQUIRE)) d->dump(d, reason, first, first_len, second, second_len);
    }
    rcu_reader_exit();
    this_cpu(dump_walking) = 0;
}

void log_wakeup_tick() {
    u32 pending = __atomic_exchange_n(&this_cpu(log_tick_pending), 0, __ATOMIC_ACQ_REL);
    if (pending & log_tick_deferred_text) deferred_log_flush();
    if (pending & log_tick_wake_readers)
        wait_queue_wake(&log_reader_wait_queue, task_interruptible, 1, nullptr);
}

void log_readers_wake_later() {
    if (wait_head_has_waiters(&log_reader_wait_queue))
        __atomic_fetch_or(&this_cpu(log_tick_pending), log_tick_wake_readers, __ATOMIC_RELAXED);
}

u32 log_cpu_needs_tick(int cpu) {
    // A CPU going offline gets no further tick: what waits is printed (and woken) now.
    if (!cpu_is_online(cpu) && cpu == this_cpu_id()) log_wakeup_tick();
    return __atomic_load_n(&per_cpu(log_tick_pending, cpu), __ATOMIC_RELAXED);
}

}  // namespace kern
