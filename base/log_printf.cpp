// The log printer: hands a message to the kernel log, or formats it, makes sure it starts with
// a level prefix and hands the text to the sink. The prefix stays in the text; whoever shows it
// to a person strips it.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/kernel_log.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "irq_time/time/tick.h"

namespace kern {

// Where messages go unless a sink is set: the kernel log ring in the image (the consoles show
// it from there); standard error in the host build (base/host/log_host.cpp).
extern const log_sink_fn log_initial_sink;
#if KERN_IMAGE
const log_sink_fn log_initial_sink = log_store_formatted;
#endif

namespace {

// Longer messages are cut at the size the kernel log formats into. Messages for the kernel log
// are formatted there, under its lock; the other paths format on the caller's stack, so that
// any context (interrupts, a fault inside printing, a panic) can print without a shared buffer.
constexpr size_t message_max = log_format_buffer_size;

// The prefix put before a message whose format has none: the default level, continuing an
// open line, exactly what the log makes of text without a prefix. Text from the message's
// values then never counts as a prefix.
constexpr char no_prefix[] = "<c>";
constexpr size_t no_prefix_len = sizeof(no_prefix) - 1;

log_sink_fn current_sink;

log_sink_fn sink_now() {
    log_sink_fn s = __atomic_load_n(&current_sink, __ATOMIC_ACQUIRE);
    return s ? s : log_initial_sink;
}

bool has_level_prefix(const char* fmt) {
    s32 level;
    char special;
    return log_level_prefix_parse(fmt, &level, &special) != 0;
}

// Formats the message into buf (room bytes) behind its level prefix; returns its length.
size_t format_message(char* buf, size_t room, const char* fmt, va_list ap) {
    size_t off = 0;
    if (!has_level_prefix(fmt)) {
        memcpy(buf, no_prefix, no_prefix_len);
        off = no_prefix_len;
    }
    int n = vsnprintf(buf + off, room - off, fmt, ap);
    size_t len = off + (n < 0 ? 0 : size_t(n));
    return len < room ? len : room - 1;
}

void emit(const char* text, size_t len) {
    if (log_sink_fn s = sink_now()) s(text, len);
}

}  // namespace

void log_set_sink(log_sink_fn sink) { __atomic_store_n(&current_sink, sink, __ATOMIC_RELEASE); }

int log_vprintf(const char* fmt, va_list ap) {
    if (sink_now() == log_store_formatted) return log_core(fmt, ap);
    char buf[message_max];
    size_t len = format_message(buf, sizeof(buf), fmt, ap);
    emit(buf, len);
    return int(len);
}

int log_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = log_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

// Deferred messages: each CPU queues into its own small buffer with interrupts off; the tick
// prints the queue. Messages are stored one after another, each with its terminator.
namespace {

constexpr size_t deferred_size = 1024;

struct deferred_queue {
    u32 used;
    u32 dropped;
    char text[deferred_size];
};

KERN_PERCPU(deferred_queue, deferred_messages);

}  // namespace

// Formats straight into this CPU's queue. A message that does not fit whole behind the queued
// ones is dropped; into an empty queue it goes cut, like any message longer than the printer's.
int deferred_log_printf(const char* fmt, ...) {
    irq_guard g;
    deferred_queue& q = this_cpu(deferred_messages);
    const size_t room = deferred_size - q.used;
    va_list ap;
    va_start(ap, fmt);
    size_t len = room > no_prefix_len + 1 ? format_message(q.text + q.used, room, fmt, ap) : room;
    va_end(ap);
    // Either way the tick has something to print (the text, or the count of what was dropped).
    __atomic_fetch_or(&this_cpu(log_tick_pending), log_tick_deferred_text, __ATOMIC_RELAXED);
    if (len + 1 >= room && (q.used || len >= room)) {
        q.dropped++;
        return 0;
    }
    q.text[q.used + len] = 0;
    q.used += u32(len + 1);
    return int(len);
}

void deferred_log_flush() {
    char copy[deferred_size];
    u32 used, dropped;
    {
        irq_guard g;
        deferred_queue& q = this_cpu(deferred_messages);
        used = q.used;
        dropped = q.dropped;
        memcpy(copy, q.text, used);
        q.used = 0;
        q.dropped = 0;
    }
    for (u32 off = 0; off < used;) {
        size_t len = strlen(copy + off);
        emit(copy + off, len);
        off += u32(len + 1);
    }
    if (dropped) log_printf(KERN_WARNING "deferred log: %u messages dropped\n", dropped);
}

int device_log_printf_level(const char* level, const device_record* dev, const char* fmt, ...) {
    char buf[message_max];
    // The device model will supply real names; until then a device is shown by its address.
    int head = dev ? snprintf(buf, message_max, "%s<device %p>: ", level, static_cast<const void*>(dev))
                   : snprintf(buf, message_max, "%s(no device): ", level);
    size_t off = size_t(head) < message_max ? size_t(head) : message_max - 1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + off, message_max - off, fmt, ap);
    va_end(ap);
    size_t len = off + (n < 0 ? 0 : size_t(n));
    if (len >= message_max) len = message_max - 1;
    emit(buf, len);
    return int(len);
}

int debug_printf_site(const debug_site* site, const char* fmt, ...) {
    if (!__atomic_load_n(&site->enabled, __ATOMIC_RELAXED)) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n;
    if (has_level_prefix(fmt)) {
        n = log_vprintf(fmt, ap);
    } else {
        char buf[message_max];
        memcpy(buf, KERN_DEBUG, 3);
        int m = vsnprintf(buf + 3, message_max - 3, fmt, ap);
        size_t len = 3 + (m < 0 ? 0 : size_t(m));
        if (len >= message_max) len = message_max - 1;
        emit(buf, len);
        n = int(len);
    }
    va_end(ap);
    return n;
}

// The section exists only once some file has a debug_printf; weak references keep a build
// without any site linking.
extern "C" debug_site __start_debug_sites[] __attribute__((weak));
extern "C" debug_site __stop_debug_sites[] __attribute__((weak));

int debug_sites_switch(const char* name, bool on) {
    int n = 0;
    if (!__start_debug_sites) return 0;
    for (debug_site* s = __start_debug_sites; s < __stop_debug_sites; s++) {
        if (name && strcmp(s->function, name) && strcmp(s->file, name)) continue;
        __atomic_store_n(&s->enabled, u8(on), __ATOMIC_RELAXED);
        n++;
    }
    return n;
}

namespace {
spinlock ratelimit_lock = SPINLOCK_INIT("ratelimit");
}

bool ratelimit_allow(ratelimit_state* rs, const char* caller) {
    if (!rs->interval_ticks) return true;
    u32 flags;
    // Never wait here: a message from inside another message's path would deadlock.
    if (!spinlock_try_acquire_irqsave(&ratelimit_lock, &flags)) return false;
    u32 now = u32(tick_count_read());
    if (!rs->begin) rs->begin = now;
    u32 missed = 0;
    if (s32(now - rs->begin) >= s32(rs->interval_ticks)) {
        missed = rs->missed;
        rs->begin = now;
        rs->printed = 0;
        rs->missed = 0;
    }
    bool ok = rs->printed < rs->burst;
    if (ok) rs->printed++;
    else rs->missed++;
    spinlock_release_irqrestore(&ratelimit_lock, flags);
    if (missed) log_printf(KERN_WARNING "%s: %u callbacks suppressed\n", caller ? caller : "ratelimit", missed);
    return ok;
}

int lock_checking_enabled = 1;

int lock_debugging_off() { return __atomic_exchange_n(&lock_checking_enabled, 0, __ATOMIC_RELAXED); }

}  // namespace kern
