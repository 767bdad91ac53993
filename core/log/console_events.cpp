// The console event: the text of each range the consoles are given, one record a range. A
// range that wraps round the ring's end is put back together; a line feed that ends it is
// left out, so that every record is one line of the listing.
#include "core/log/console_trace.h"
#include "core/log/kernel_log.h"
#include "trace/events/event_class.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(console);

namespace {

// One message's worth; the ring may hold a longer unbroken range, but no trace record would.
constexpr u32 console_event_text_max = log_format_buffer_size;

struct console_layout {
    static constexpr event_field fields[] = {{"", "msg", 12, 4, 0, true}};
    static constexpr u32 fixed_size = 16;
    template <typename F>
    static void values(F f, const char* ring, u32 start, u32 end, u32 size) {
        const u32 mask = size - 1;
        u32 length = end - start;
        if (length > console_event_text_max) length = console_event_text_max;
        if (length && ring[(start + length - 1) & mask] == '\n') length--;
        u32 first = size - (start & mask);
        if (first > length) first = length;
        f(event_text{ring + (start & mask), first, ring, length - first});
    }
};

using console_class = event_class<console_layout, const char*, u32, u32, u32>;

constinit trace_event_family console_family = console_class::family("console");

}  // namespace

KERN_TRACE_EVENT(console_family, console, "\"msg=%s\", STR(msg)");

}  // namespace kern
