// The kernel log ring: storing messages with their level prefixes and time stamps, and the
// hand-off to the consoles. Reading, dumping and the per-tick work are in log_action.cpp.
#include "core/log/kernel_log.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/numbers.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/log/console.h"
#include "core/kernel/init_runner.h"
#include "core/log/warn.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"

namespace kern {

namespace {
constexpr u32 default_ring_size = 1u << 16;
alignas(64) char default_ring[default_ring_size];

u64 clock_this_cpu_ns() { return clock_cpu_ns(this_cpu_id()); }
}  // namespace

char* log_ring = default_ring;
u32 log_ring_size = default_ring_size;
u32 log_end_index;
u32 log_reader_index;
u32 log_console_index;
u32 log_logged_count;
spinlock log_ring_lock = SPINLOCK_INIT("log_ring_lock");
s32 log_owner_cpu = -1;
u32 log_line_start = 1;
char log_format_buffer[log_format_buffer_size];
u32 log_recursion_flag;
u32 log_lock_reset_stamp;
s32 log_line_level = -1;

s32 console_level = 7;
s32 default_message_level = 4;
s32 minimum_console_level = 1;
s32 saved_console_level = -1;
u8 console_ignore_level;
u8 log_print_time = 1;
u32 log_restricted;
u8 console_sleep_switch = 1;
u32 keep_boot_consoles;
u8 log_dump_always;
u32 boot_print_delay_ms;
u64 boot_delay_loops_per_ms;
u32 print_delay_ms;

u64 (*log_clock_ns)() = clock_this_cpu_ns;

void log_ring_setup(char* buf, u32 size) {
    u32 flags = spinlock_acquire_irqsave(&log_ring_lock);
    log_ring = buf;
    log_ring_size = size;
    log_end_index = log_reader_index = log_console_index = log_logged_count = 0;
    log_line_start = 1;
    log_line_level = -1;
    log_recursion_flag = 0;
    spinlock_release_irqrestore(&log_ring_lock, flags);
}

// Positions at or past len count as the end of the text, so a text that is not terminated
// (a piece of the ring, a formatted message with its length) can be parsed in place.
int log_level_prefix_parse_n(const char* text, size_t len, s32* level, char* special) {
    auto at = [&](size_t i) { return i < len ? text[i] : '\0'; };
    if (at(0) != '<' || at(1) == 0) return 0;
    if (at(2) == '>') {
        char c = at(1);
        if (c >= '0' && c <= '7') {
            *level = c - '0';
            if (special) *special = 0;
            return 3;
        }
        if ((c == 'c' || c == 'd') && special) {
            *special = c;
            return 3;
        }
        return 0;
    }
    // "<digits>": the number modulo 8. Only the low three bits matter, so long numbers
    // cannot overflow anything.
    u32 n = 0;
    size_t i = 1;
    while (at(i) >= '0' && at(i) <= '9') n = (n * 10 + u32(at(i++) - '0')) & 7;
    if (at(i) != '>') return 0;
    *level = s32(n);
    if (special) *special = 0;
    return int(i + 1);
}

int log_level_prefix_parse(const char* text, s32* level, char* special) {
    return log_level_prefix_parse_n(text, size_t(-1), level, special);
}

void log_ring_put_char(char c) {
    const u32 size = log_ring_size;
    log_ring[log_end_index & (size - 1)] = c;
    log_end_index++;
    if (log_end_index - log_reader_index > size) log_reader_index = log_end_index - size;
    if (log_end_index - log_console_index > size) log_console_index = log_end_index - size;
    if (log_logged_count < size) log_logged_count++;
}

namespace {

const char recursion_notice[] = "[log re-entered on this CPU: a message was lost] ";

u32 put_text(const char* s, u32 n) {
    for (u32 i = 0; i < n; i++) log_ring_put_char(s[i]);
    return n;
}

// What a message's prefix asks of the ring: the level, whether the text continues the open
// line ('c') or has the default level ('d'), and the prefix as written when it is a number,
// which then opens each of its lines.
struct message_prefix {
    int len = 0;
    s32 level = default_message_level;
    char special = 0;
    const char* copy = nullptr;
};

message_prefix prefix_of(const char* text, size_t len) {
    message_prefix p;
    p.len = log_level_prefix_parse_n(text, len, &p.level, &p.special);
    if (p.len && !p.special) p.copy = text;
    if (p.special == 'd') p.level = default_message_level;
    return p;
}

// The level prefix and time stamp that open every line of the ring.
u32 put_line_head(const message_prefix& p) {
    u32 n;
    if (p.copy) {
        n = put_text(p.copy, u32(p.len));
    } else {
        const char head[3] = {'<', char('0' + p.level), '>'};
        n = put_text(head, 3);
    }
    if (log_print_time) {
        char stamp[32];
        u64 rest;
        u64 sec = div_u64_by_u64(log_clock_ns(), 1000000000u, &rest);
        u32 usec = u32(rest) / 1000;
        int m = snprintf(stamp, sizeof(stamp), "[%5u.%06u] ", u32(sec), usec);
        if (m > 0) n += put_text(stamp, u32(m) < sizeof(stamp) ? u32(m) : u32(sizeof(stamp) - 1));
    }
    return n;
}

// Stores one message (text without its prefix) under log_ring_lock; returns the characters
// stored for line heads and forced line ends.
u32 store_locked(const message_prefix& p, const char* text, u32 len) {
    u32 extra = 0;
    if (p.len && p.special != 'c' && !log_line_start) {
        log_ring_put_char('\n');
        log_line_start = 1;
        extra++;
    }
    for (u32 i = 0; i < len; i++) {
        if (log_line_start) {
            log_line_start = 0;
            extra += put_line_head(p);
        }
        log_ring_put_char(text[i]);
        if (text[i] == '\n') log_line_start = 1;
    }
    return extra;
}

void ring_lock_reinit() {
    spinlock_init(&log_ring_lock, "log_ring_lock");
    semaphore_init(&console_semaphore, 1);
}

// Generation of log_ring_lock: a forced re-initialisation during a crash report starts a new
// one, and a holder from the old generation must not release the new lock.
u32 lock_generation;

// Decides whether a CPU that already owns the log may go on. Returns false when the message
// must be dropped. During a crash report the locks are forced free at most once per 3000
// ticks; inside that window the CPU would spin on its own lock, so the message is dropped
// instead.
bool reentry_may_go_on() {
    if (!crash_report_active) {
        log_recursion_flag = 1;
        return false;
    }
    u32 now = u32(tick_count_read());
    s32 since = s32(now - log_lock_reset_stamp);
    if (log_lock_reset_stamp != 0 && since >= 0 && since <= 3000) {
        log_recursion_flag = 1;
        return false;
    }
    log_lock_reset_stamp = now ? now : 1;  // 0 means "never reset"
    lock_debugging_off();
    __atomic_add_fetch(&lock_generation, 1, __ATOMIC_RELAXED);
    // The outer holder's preemption level stays counted; it is dropped when it unwinds.
    ring_lock_reinit();
    return true;
}

void busy_delays() {
    if (system_run_state == 0 && boot_print_delay_ms) {
        u64 turns = u64(boot_print_delay_ms) * boot_delay_loops_per_ms;
        u64 start = tick_count_read();
        u64 ticks = div_u64_by_u64(u64(boot_print_delay_ms) * ticks_per_second + 999, 1000);
        for (u64 i = 0; i < turns && tick_count_read() - start < ticks; i++) cpu_relax();
    }
    for (u32 i = 0; i < print_delay_ms; i++) delay_us(1000);
}

// Takes the ring for a message. Returns false (interrupts restored) when it must be dropped.
bool ring_enter(u32* flags, u32* generation) {
    busy_delays();
    *flags = irq_save();
    int cpu = this_cpu_id();
    if (__atomic_load_n(&log_owner_cpu, __ATOMIC_RELAXED) == cpu && !reentry_may_go_on()) {
        irq_restore(*flags);
        return false;
    }
    spinlock_acquire(&log_ring_lock);
    *generation = __atomic_load_n(&lock_generation, __ATOMIC_RELAXED);
    log_owner_cpu = cpu;
    return true;
}

void ring_unlock(u32 generation) {
    if (__atomic_load_n(&lock_generation, __ATOMIC_RELAXED) == generation)
        spinlock_release(&log_ring_lock);
    else
        preempt_enable_no_resched();  // the lock we took was replaced; only our level remains
}

// Hands new text to the consoles if the console lock can be had without waiting.
void ring_leave_and_flush(u32 flags, u32 generation) {
    if (!console_try_take()) {
        log_owner_cpu = -1;
        ring_unlock(generation);
    } else if (console_may_print_here()) {
        log_owner_cpu = -1;
        ring_unlock(generation);
        console_release_and_flush();
    } else {
        console_locked_flag = 0;
        log_owner_cpu = -1;
        semaphore_release(&console_semaphore);
        ring_unlock(generation);
    }
    irq_restore(flags);
}

u32 put_recursion_notice(char* buf) {
    if (!log_recursion_flag) return 0;
    log_recursion_flag = 0;
    u32 n = sizeof(recursion_notice) - 1;
    memcpy(buf, recursion_notice, n);
    return n;
}

}  // namespace

int log_core(const char* fmt, va_list ap) {
    u32 flags, generation;
    if (!ring_enter(&flags, &generation)) return 0;

    // Only the caller's own format chooses the level: text that a "%s" brings in is never
    // taken for a prefix.
    message_prefix p = prefix_of(fmt, size_t(-1));

    u32 n = put_recursion_notice(log_format_buffer);
    int m = vsnprintf(log_format_buffer + n, log_format_buffer_size - n, fmt + p.len, ap);
    if (m > 0) n += u32(m) < log_format_buffer_size - n ? u32(m) : log_format_buffer_size - n - 1;
    // The count covers the prefix as the format wrote it, like the rest of the text.
    u32 extra = u32(p.len) + store_locked(p, log_format_buffer, n);

    ring_leave_and_flush(flags, generation);
    return int(n + extra);
}

int log_core_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = log_core(fmt, ap);
    va_end(ap);
    return n;
}

void log_store_formatted(const char* text, size_t len) {
    u32 flags, generation;
    if (!ring_enter(&flags, &generation)) return;

    // The printer puts its own prefix first; exactly that one is parsed. A prefix-like text
    // after it (from the message's values) is stored as plain text.
    message_prefix p = prefix_of(text, len);
    u32 n = put_recursion_notice(log_format_buffer);
    if (n) store_locked(p, log_format_buffer, n);
    store_locked(p, text + p.len, u32(len - size_t(p.len)));

    ring_leave_and_flush(flags, generation);
}

namespace {
ratelimit_state log_ratelimit_state = KERN_RATELIMIT_INIT(5 * ticks_per_second, 10);
}

bool log_ratelimit(const char* caller) { return ratelimit_allow(&log_ratelimit_state, caller); }

int log_timed_ratelimit(u32* stamp, u32 interval_ms) {
    u32 now = u32(tick_count_read());
    u32 interval = u32(div_u64_by_u64(u64(interval_ms) * ticks_per_second + 999, 1000));
    u32 s = *stamp;
    if (s == 0 || s32(s - now) > 0 || s32(now - s) > s32(interval)) {
        *stamp = now;
        return 1;
    }
    return 0;
}

}  // namespace kern
