// The scan: every word of the roots and of referenced blocks that points into a tracked block
// counts for it; blocks left white, unchanged since the last scan and old enough are reported.
// Also the detector's commands, its boot parameter and the report of one object.
#include "base/lib/crc.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "core/kernel/extable_search.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/leaks/leak_objects.h"
#include "memory/pages/page_record.h"
#include "services/symbol_table.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/stack_trace.h"
#include "x86/task/thread.h"

extern "C" __attribute__((weak)) char zeroed_data_start[], zeroed_data_end[];
// The boot task's stack lies in the zeroed data; weak for the host build, which has none.
extern "C" __attribute__((weak)) char boot_stack[];

namespace kern {

bool leakdet_stack_scan = true;
bool leakdet_skip_disable;
u32 leakdet_min_age_ticks = 500;          // 5 s: younger blocks may not be linked in yet
u32 leakdet_scan_period_ticks = 60000;    // 10 minutes
u32 leakdet_last_scan_tick;
bool leakdet_error;
sleeping_mutex leakdet_scan_mutex = SLEEPING_MUTEX_INIT(leakdet_scan_mutex);

namespace {

// Each entry owns one reference, handed over by whoever calls grey_add and dropped by
// grey_list_scan. The list has no lock of its own: leakdet_scan_mutex keeps two scans from sharing
// it.
list_node grey_list = KERN_LIST_HEAD_INIT(grey_list);

// Asked before each word is read, so turning the detector off, a pending signal or a stop of the
// scan thread ends a scan quickly. Without a current task only the first test counts.
bool scan_should_stop() {
    if (!__atomic_load_n(&leakdet_enabled, __ATOMIC_ACQUIRE)) return true;
    task_record* t = current_task();
    if (!t) return false;
    if (t->stack && thread_flag_test(t->stack, tif_signal_pending)) return true;
    return system_thread_stop_requested();
}

void grey_add(leakdet_object* o) { list_add_tail(&o->grey_link, &grey_list); }

void object_scan(leakdet_object* o) {
    u32 f = spinlock_acquire_irqsave(&o->lock);
    if ((o->flags & leakdet_no_scan) || !(o->flags & leakdet_allocated)) {
        spinlock_release_irqrestore(&o->lock, f);
        return;
    }
    if (!list_empty(&o->scan_areas)) {
        list_for_each(n, &o->scan_areas) {
            auto* a = list_entry(n, leakdet_scan_area, link);
            leakdet_scan_block(a->start, a->start + a->size, nullptr, false);
        }
        spinlock_release_irqrestore(&o->lock, f);
        return;
    }
    // Large blocks in pieces, with a reschedule between them.
    uptr start = o->address, end = o->address + o->size;
    // A block of 10000 bytes is read as 4096, 4096 and 1808. The lock is dropped between pieces,
    // so the block may be freed meanwhile and the flags are tested again; the grey list's
    // reference keeps the record itself.
    for (;;) {
        uptr piece = end - start > 4096 ? start + 4096 : end;
        leakdet_scan_block(start, piece, o, false);
        start = piece;
        if (start >= end) break;
        spinlock_release_irqrestore(&o->lock, f);
        voluntary_resched();
        f = spinlock_acquire_irqsave(&o->lock);
        if ((o->flags & leakdet_no_scan) || !(o->flags & leakdet_allocated)) break;
    }
    spinlock_release_irqrestore(&o->lock, f);
}

void grey_list_scan() {
    // Objects appended while the walk goes on are scanned in their turn.
    while (!list_empty(&grey_list)) {
        leakdet_object* o = list_entry(grey_list.next, leakdet_object, grey_link);
        // When the scan stops, the list is still emptied without reading the blocks: each
        // reference must be given back and each link reset, or the next scan would take the object
        // for one already queued.
        if (!scan_should_stop()) object_scan(o);
        list_del_init(&o->grey_link);
        leakdet_object_put(o);
    }
}

// The zeroed data without the stacks in it (the boot task's, every CPU's interrupt stacks):
// a stack is a root only while stack scanning is on (the boot task's then with the other
// tasks' below, the interrupt stacks here, whole). Dead words of finished frames stay on a
// stack until something runs that deep again, and would keep a dropped block referenced.
void zeroed_data_scan() {
    uptr stack_start[3], stack_end[3];
    irq_stacks_ranges(stack_start, stack_end);
    stack_start[2] = uptr(boot_stack);
    stack_end[2] = uptr(boot_stack) + 8192;
    uptr start = uptr(zeroed_data_start), end = uptr(zeroed_data_end);
    for (uptr at = start; at < end;) {
        // The next stack at or after `at` that lies in the zeroed data.
        uptr next = end, next_end = end;
        bool interrupt_stack = false;
        // With data from 0x10000 to 0x20000 and one stack at 0x14000 to 0x16000, the first round
        // scans up to 0x14000 and jumps to 0x16000; the second finds no stack and runs to the end.
        for (int i = 0; i < 3; i++)
            if (stack_start[i] >= at && stack_start[i] < next && stack_end[i] <= end) {
                next = stack_start[i];
                next_end = stack_end[i];
                interrupt_stack = i < 2;
            }
        leakdet_scan_block(at, next, nullptr, true);
        if (interrupt_stack && leakdet_stack_scan) leakdet_scan_block(next, next_end, nullptr, false);
        at = next_end;
    }
}

void image_roots_scan() {
    if (image_bounds.data_start) leakdet_scan_block(image_bounds.data_start, image_bounds.data_end, nullptr, true);
    if (zeroed_data_start) zeroed_data_scan();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        uptr base = uptr(__start_percpu_data) + percpu_offsets[cpu];
        if (percpu_offsets[cpu] || cpu == 0) leakdet_scan_block(base, base + percpu_area_size(), nullptr, true);
    }
    for (u32 pfn = 0; pfn < page_frame_limit; pfn++) {
        page_record* p = pfn_to_page(pfn);
        // What the record of an unused page still holds must not keep a block referenced.
        if (page_ref_count(compound_head(p)) == 0) continue;
        leakdet_scan_block(uptr(p), uptr(p + 1), nullptr, true);
    }
    if (!leakdet_stack_scan) return;
    rwlock_read_acquire(&task_list_lock);
    list_for_each(n, &all_tasks) {
        task_record* leader = list_entry(n, task_record, all_tasks_link);
        task_record* t = leader;
        do {
            if (t->stack) leakdet_scan_block(uptr(t->stack), uptr(t->stack) + 8192, nullptr, false);
            t = thread_group_next(t);
        } while (t != leader);
    }
    rwlock_read_release(&task_list_lock);
}

}  // namespace

void leakdet_cleanup_queue();

namespace {

bool prefix(const char* text, const char* word, u32 n) { return strncmp(text, word, n) == 0; }

}  // namespace

void (*leakdet_roots_scan)() = image_roots_scan;

// Treats each aligned word as a possible pointer into any part of a block. From 0x1001 to 0x100e
// it reads the words at 0x1004 and 0x1008, since the one at 0x100c would pass the end. may_resched
// must be false when the caller holds a spinlock.
void leakdet_scan_block(uptr start, uptr end, leakdet_object* scanned, bool may_resched) {
    for (uptr p = (start + 3) & ~uptr(3); p + 4 <= end; p += 4) {
        if (may_resched) voluntary_resched();
        if (scan_should_stop()) return;
        uptr value = *reinterpret_cast<const uptr*>(p);
        leakdet_object* o = leakdet_object_find(value, true);
        if (!o) continue;
        if (o == scanned) {  // a block pointing into itself keeps nothing alive
            leakdet_object_put(o);
            continue;
        }
        u32 f = spinlock_acquire_irqsave(&o->lock);
        bool keep = false;
        // Counting stops once the object is grey. With a minimum of 2 the first pointer leaves it
        // white at 1, and the second makes it grey and queues it, once.
        if (leakdet_is_white(o)) {
            o->count++;
            // Just turned grey: its contents are scanned in turn, holding this reference.
            if (leakdet_is_grey(o) && list_empty(&o->grey_link)) {
                grey_add(o);
                keep = true;
            }
        }
        spinlock_release_irqrestore(&o->lock, f);
        if (!keep) leakdet_object_put(o);
    }
}

u32 leakdet_scan() {
    // Taken at the start, so a block allocated while the scan runs is younger than the minimum age
    // and cannot be reported by it.
    leakdet_last_scan_tick = u32(tick_count);
    // Painted-grey objects are roots of their own.
    u32 f;
    // Here the tree lock is taken before an object's lock, while object_scan takes them the other
    // way round through leakdet_object_find. Only leakdet_scan_mutex, held by the caller, keeps
    // the two orders from meeting in a deadlock.
    u32 tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
    list_for_each(n, &leakdet_object_list) {
        leakdet_object* o = list_entry(n, leakdet_object, object_link);
        f = spinlock_acquire_irqsave(&o->lock);
        o->count = 0;
        if (o->min_count == 0 && list_empty(&o->grey_link) && leakdet_object_get(o)) grey_add(o);
        spinlock_release_irqrestore(&o->lock, f);
    }
    rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
    leakdet_roots_scan();
    grey_list_scan();
    // A block that changed since the last scan is still being set up: not reported yet.
    tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
    list_for_each(n, &leakdet_object_list) {
        leakdet_object* o = list_entry(n, leakdet_object, object_link);
        f = spinlock_acquire_irqsave(&o->lock);
        if ((o->flags & leakdet_allocated) && leakdet_is_white(o)) {
            u32 sum = crc32_le(0, reinterpret_cast<const void*>(o->address), o->size);
            // The checksum of a new record is 0, so a white block with any other sum counts as
            // changed in its first scan and can be reported in the next at the earliest. Raising
            // its count to the minimum makes it grey, and the drain below then follows its
            // pointers too.
            bool changed = sum != o->checksum;
            o->checksum = sum;
            if (changed && list_empty(&o->grey_link) && leakdet_object_get(o)) {
                o->count = o->min_count;
                grey_add(o);
            }
        }
        spinlock_release_irqrestore(&o->lock, f);
    }
    rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
    grey_list_scan();
    // A scan cut short has missed pointers, so its white blocks prove nothing and none is
    // reported.
    if (scan_should_stop()) return 0;
    u32 fresh = 0;
    tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
    list_for_each(n, &leakdet_object_list) {
        leakdet_object* o = list_entry(n, leakdet_object, object_link);
        f = spinlock_acquire_irqsave(&o->lock);
        // The flag makes a leak count as new only once. It stays set, so report_show repeats the
        // leakdet_is_leak test to leave out blocks that a later scan found referenced.
        if (leakdet_is_leak(o) && !(o->flags & leakdet_reported)) {
            o->flags |= leakdet_reported;
            fresh++;
        }
        spinlock_release_irqrestore(&o->lock, f);
    }
    rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
    if (fresh) log_printf(KERN_INFO "leak detector: %u new suspected memory leaks\n", fresh);
    return fresh;
}

// Only the first caller gets past the exchange. Clearing the enabled flag makes a running scan
// stop; the clean-up is queued, not called, because it takes leakdet_scan_mutex, which
// leakdet_command already holds when it gets here.
void leakdet_disable() {
    bool expected = false;
    if (!__atomic_compare_exchange_n(&leakdet_error, &expected, true, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    __atomic_store_n(&leakdet_enabled, false, __ATOMIC_RELEASE);
    leakdet_cleanup_queue();
    log_printf(KERN_INFO "leak detector: disabled\n");
}

// The caller holds the object's lock and a reference. put never passes room: snprintf returns the
// full length even when it cuts, so at 1020 of 1024 a piece of 10 gives 1030, clamped to 1024, and
// later pieces are dropped.
u32 leakdet_object_show(leakdet_object* o, char* buffer, u32 room) {
    u32 n = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (n < room) n += u32(snprintf(buffer + n, room - n, fmt, args...));
        if (n > room) n = room;
    };
    // Ticks count hundredths of a second: an age of 12345 prints as 123.450s, and the unsigned
    // subtraction survives a wrap.
    u32 age = u32(tick_count) - o->alloc_tick;
    put("unreferenced object 0x%08x (size %u):\n", u32(o->address), o->size);
    put("  comm \"%s\", pid %d, tick %u (age %u.%03us)\n", o->comm, o->pid, o->alloc_tick, age / 100,
        (age % 100) * 10);
    u32 dump = o->size < 32 ? o->size : 32;
    const u8* bytes = reinterpret_cast<const u8*>(o->address);
    for (u32 row = 0; row < dump; row += 16) {
        put("%s", "    ");
        u32 k = dump - row < 16 ? dump - row : 16;
        for (u32 i = 0; i < 16; i++) {
            if (i < k) put("%02x ", bytes[row + i]);
            else put("%s", "   ");
        }
        put("%s", " ");
        for (u32 i = 0; i < k; i++) {
            u8 c = bytes[row + i];
            put("%c", c >= 0x20 && c < 0x7f ? c : '.');
        }
        put("%s", "\n");
    }
    put("%s", "  backtrace:\n");
    for (u32 i = 0; i < o->trace_length && o->trace[i] != stack_trace_end; i++) {
        char name[symbol_format_size];
        symbol_format_backtrace(name, o->trace[i]);
        put("    [<%08x>] %s\n", o->trace[i], name);
    }
    return n;
}

long leakdet_command(const char* user_text, size_t count) {
    if (!__atomic_load_n(&leakdet_enabled, __ATOMIC_ACQUIRE)) return -16;
    char text[64];
    size_t n = count < 63 ? count : 63;
    memcpy(text, user_text, n);
    text[n] = 0;
    long result = long(count);
    mutex_acquire(&leakdet_scan_mutex);
    // Words are matched as prefixes, so a trailing newline after them does no harm, and the longer
    // ones must come first: scan=on before scan=, and scan= before scan, or scan=60 would run a
    // scan at once.
    if (prefix(text, "off", 3)) {
        leakdet_disable();
    } else if (prefix(text, "stack=on", 8)) {
        leakdet_stack_scan = true;
    } else if (prefix(text, "stack=off", 9)) {
        leakdet_stack_scan = false;
    } else if (prefix(text, "scan=on", 7)) {
        leakdet_thread_start();
    } else if (prefix(text, "scan=off", 8)) {
        leakdet_thread_stop();
    } else if (prefix(text, "scan=", 5)) {
        u64 seconds;
        // The limit is 21474836 seconds, whose 2147483600 ticks still fit the signed count that
        // the scan thread runs down; 600 seconds give 60000. Zero is accepted and starts no new
        // thread.
        if (parse_uint64(text + 5, 0, &seconds) || seconds > 0x7fffffffu / 100) {
            result = -22;
        } else {
            leakdet_thread_stop();
            if (seconds) {
                leakdet_scan_period_ticks = u32(seconds * 100);
                leakdet_thread_start();
            }
        }
    } else if (prefix(text, "scan", 4)) {
        leakdet_scan();
    } else if (prefix(text, "clear", 5)) {
        u32 tf = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
        list_for_each(l, &leakdet_object_list) {
            leakdet_object* o = list_entry(l, leakdet_object, object_link);
            spinlock_irqsave_guard g(&o->lock);
            // A minimum of 0 makes the object grey: it leaves the report, and later scans use it
            // as a root, so blocks it points at are no longer reported for want of a reference.
            if ((o->flags & leakdet_reported) && leakdet_is_leak(o)) o->min_count = 0;
        }
        rwlock_read_release_irqrestore(&leakdet_tree_lock, tf);
    } else if (prefix(text, "dump=", 5)) {
        u64 address;
        leakdet_object* o = nullptr;
        if (parse_uint64(text + 5, 0, &address) == 0 && address <= 0xffffffffu)
            o = leakdet_object_find(uptr(address), true);
        if (!o) {
            log_printf(KERN_INFO "leak detector: 0x%llx is not tracked\n", address);
            result = -22;
        } else {
            char report[512];
            {
                spinlock_irqsave_guard g(&o->lock);
                leakdet_object_show(o, report, sizeof report);
            }
            log_printf(KERN_INFO "%s", report);
            leakdet_object_put(o);
        }
    } else {
        result = -22;
    }
    mutex_release(&leakdet_scan_mutex);
    return result;
}

// The whole word must match, unlike leakdet_command's prefixes. "on" only sets
// leakdet_skip_disable, which leakdet_early_setup and leakdet_start test later; "off" goes through
// leakdet_disable, whose clean-up request is dropped while start-up has made no records.
int leakdet_boot_parameter(const char* text) {
    if (!text) return -22;
    if (strcmp(text, "off") == 0) {
        leakdet_disable();
        return 0;
    }
    if (strcmp(text, "on") == 0) {
        leakdet_skip_disable = true;
        return 0;
    }
    return -22;
}

}  // namespace kern
