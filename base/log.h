#pragma once
// The log printer. Messages start with a level prefix "<N>" (0 most urgent .. 7 debug); the
// macros below build it. Until the kernel log exists, formatted text goes to one sink (the
// early serial console in the image, a capture buffer or stderr in the host build).
#include <cstdarg>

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

void dump_call_stack();
[[noreturn]] void panic_halt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int lock_debugging_off();

}  // namespace kern
