#pragma once
// Warning reports and the bracketing of fatal-error reports.
//
// A warning prints where it fired (file, line, caller), its message, the call stack and a
// report id, then sets a taint flag; it never stops the system. The macros pass the calling
// file's name and line and give the condition's truth value back:
//
//   if (KERN_WARN_IF(len > max)) return -einval;
//   KERN_WARN_ONCE_IF_FMT(!ok, "bad state %d\n", state);   // at most once per call site
#include <cstdarg>

#include "base/types.h"

namespace kern {

// Nonzero while a fatal-error report is being printed: the log and the consoles then avoid
// locks that the failing code may hold, and lock checks stay silent.
extern u32 crash_report_active;

struct warning_message {
    const char* format;
    va_list* args;
};

void warn_file_line(const char* file, int line);
void warn_file_line_fmt(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void warn_file_line_taint_fmt(const char* file, int line, int taint_flag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void warning_report_common(const char* file, int line, void* caller, int taint_flag,
                           warning_message* message);

// Fatal-error reports.
extern u64 report_id;
extern u32 pause_on_crash_seconds;
extern const char* board_report_text;
void crash_report_begin();
void crash_report_end();
int crash_report_may_print();
void report_end_marker();
void report_id_advance();
[[noreturn]] void spin_forever();

}  // namespace kern

// The once-only forms keep one flag byte per call site.
#define KERN_WARN_ONCE_FLAG_()                                                              \
    ({                                                                                      \
        static ::kern::u8 kern_warned_;                                                             \
        !__atomic_exchange_n(&kern_warned_, ::kern::u8(1), __ATOMIC_RELAXED);                       \
    })

#define KERN_WARN_IF(cond)                                                                  \
    ({                                                                                      \
        bool kern_c_ = !!(cond);                                                            \
        if (kern_unlikely(kern_c_)) ::kern::warn_file_line(__FILE__, __LINE__);             \
        kern_unlikely(kern_c_);                                                             \
    })
#define KERN_WARN_IF_FMT(cond, ...)                                                         \
    ({                                                                                      \
        bool kern_c_ = !!(cond);                                                            \
        if (kern_unlikely(kern_c_)) ::kern::warn_file_line_fmt(__FILE__, __LINE__, __VA_ARGS__); \
        kern_unlikely(kern_c_);                                                             \
    })
#define KERN_WARN_TAINT_IF(cond, flag, ...)                                                 \
    ({                                                                                      \
        bool kern_c_ = !!(cond);                                                            \
        if (kern_unlikely(kern_c_))                                                         \
            ::kern::warn_file_line_taint_fmt(__FILE__, __LINE__, (flag), __VA_ARGS__);      \
        kern_unlikely(kern_c_);                                                             \
    })
#define KERN_WARN_ONCE_IF(cond)                                                             \
    ({                                                                                      \
        bool kern_c_ = !!(cond);                                                            \
        if (kern_unlikely(kern_c_) && KERN_WARN_ONCE_FLAG_())                               \
            ::kern::warn_file_line(__FILE__, __LINE__);                                     \
        kern_unlikely(kern_c_);                                                             \
    })
#define KERN_WARN_ONCE_IF_FMT(cond, ...)                                                    \
    ({                                                                                      \
        bool kern_c_ = !!(cond);                                                            \
        if (kern_unlikely(kern_c_) && KERN_WARN_ONCE_FLAG_())                               \
            ::kern::warn_file_line_fmt(__FILE__, __LINE__, __VA_ARGS__);                    \
        kern_unlikely(kern_c_);                                                             \
    })
