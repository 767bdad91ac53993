#pragma once
// The log printer. Messages start with a level prefix "<N>" (0 most urgent .. 7 debug); the
// macros below build it. Until the kernel log exists, formatted text goes to one sink (the
// early serial console in the image, a capture buffer or stderr in the host build).
#include <cstdarg>

#include "base/percpu.h"
#include "base/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

namespace kern {

using log_sink_fn = void (*)(const char* text, size_t len);
void log_set_sink(log_sink_fn sink);

int log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_vprintf(const char* fmt, va_list ap);
int deferred_log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void deferred_log_flush();  // called from the tick: prints what was queued

// Per CPU, the kernel log's work for the next tick: wake the log readers, print the deferred
// queue. A CPU with either bit set keeps its tick.
constexpr u32 log_tick_wake_readers = 0x1, log_tick_deferred_text = 0x2;
extern KERN_PERCPU(u32, log_tick_pending);

struct device_record;
int device_log_printf_level(const char* level, const device_record* dev, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define device_log_info(dev, ...) ::kern::device_log_printf_level(KERN_INFO, dev, __VA_ARGS__)
#define device_log_error(dev, ...) ::kern::device_log_printf_level(KERN_ERR, dev, __VA_ARGS__)

struct ratelimit_state {
    u32 interval_ticks;
    u32 burst;
    u32 begin;
    u32 printed;
    u32 missed;
};
#define KERN_RATELIMIT_INIT(interval, burst) {(interval), (burst), 0, 0, 0}
bool ratelimit_allow(ratelimit_state* rs, const char* caller);

// Per-call-site debug messages: each debug_printf site owns a record in the debug_sites section,
// off until switched on (by the record or through debug_sites_switch).
struct debug_site {
    const char* function;
    const char* file;
    const char* format;
    u32 line;
    u8 enabled;
};
int debug_printf_site(const debug_site* site, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Switches every site whose function or file name equals `name` (all sites for null); returns
// how many sites were switched.
int debug_sites_switch(const char* name, bool on);
#define debug_printf(fmt, ...)                                                                 \
    do {                                                                                       \
        static ::kern::debug_site kern_debug_site_                                             \
            __attribute__((section("debug_sites"), used, aligned(4))) = {                      \
                __func__, __FILE__, (fmt), __LINE__, 0};                                       \
        if (kern_unlikely(__atomic_load_n(&kern_debug_site_.enabled, __ATOMIC_RELAXED)))       \
            ::kern::debug_printf_site(&kern_debug_site_, fmt __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)

void dump_call_stack();
// Stores up to `max` return addresses of the calling code's callers, innermost first, after
// skipping `skip` of them (the first is the caller's own return address); returns how many.
u32 call_stack_capture(void** entries, u32 max, u32 skip);
[[noreturn]] void panic_halt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// What a panic does after its report: 0 halts for good, N > 0 restarts the machine after N
// seconds, N < 0 at once (the parameter kernel.panic_restart).
extern s32 panic_timeout_s;
#if KERN_HOST
// The host build runs this (if set) with the panic text before it aborts the process.
extern void (*panic_host_hook)(const char* text);
#endif

// Lock checking is on until its first report; lock_debugging_off switches it off for good and
// returns nonzero if it was on.
extern int lock_checking_enabled;
int lock_debugging_off();

}  // namespace kern
