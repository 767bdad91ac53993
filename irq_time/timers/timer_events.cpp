// The timers' trace events: nine classes for the twelve events of a timer's life.
#include "irq_time/timers/timer_events.h"

#include "irq_time/timers/precise_timer.h"
#include "irq_time/timers/wheel_timer.h"
#include "trace/events/event_class.h"

namespace kern {

// Ties each timer trace point to a record layout and a text form. A layout lists its fields with
// byte offsets, its values function turns the arguments of a trace site into those fields, and its
// print function, where there is one, reads the raw record back by the same offsets. event_class
// joins a layout to its argument types, family() makes one family from each class, and the
// KERN_TRACE_EVENT lines at the end join a family, an event name and a format text that refers to
// the fields by name. A change to a field therefore has to be carried through fields, fixed_size,
// values, print and the format text together.
KERN_TRACEPOINT_DEFINE(wheel_timer_init);
KERN_TRACEPOINT_DEFINE(wheel_timer_start);
KERN_TRACEPOINT_DEFINE(wheel_timer_expire_entry);
KERN_TRACEPOINT_DEFINE(wheel_timer_expire_exit);
KERN_TRACEPOINT_DEFINE(wheel_timer_cancel);
KERN_TRACEPOINT_DEFINE(precise_timer_init);
KERN_TRACEPOINT_DEFINE(precise_timer_start);
KERN_TRACEPOINT_DEFINE(precise_timer_expire_entry);
KERN_TRACEPOINT_DEFINE(precise_timer_expire_exit);
KERN_TRACEPOINT_DEFINE(precise_timer_cancel);
KERN_TRACEPOINT_DEFINE(interval_timer_state);
KERN_TRACEPOINT_DEFINE(interval_timer_expire);

namespace {

constexpr const char* timer_system = "timer";

// Narrows a pointer to the four bytes its field holds. That keeps the whole address only where
// pointers are 32 bits wide, as the size 4 on the "void*" fields takes for granted.
u32 address(const void* p) { return u32(uptr(p)); }
// Function pointers do not convert to const void* by themselves, so address() cannot take a
// callback. F is deduced as the function's type, which lets one template serve wheel callbacks and
// precise routines alike.
template <typename F>
u32 address_fn(F* p) {
    return u32(reinterpret_cast<uptr>(p));
}

// Records the address and never reads the timer itself, so values does not depend on what the
// object holds at that moment. That suits the three events that use it: init, expire_exit and
// cancel.
struct wheel_layout {
    // The two numbers after the name are offset and size in bytes. In these layouts the first
    // field starts at 12 and each later one where the field before it ends, and fixed_size is the
    // end of the last: here 12 + 4 = 16.
    static constexpr event_field fields[] = {{"void*", "timer", 12, 4, 0, false, true}};
    static constexpr u32 fixed_size = 16;
    template <typename F>
    static void values(F f, const wheel_timer* t) {
        f(address(t));
    }
};
// The expiry and the current tick come in as arguments, while the callback is read from the timer,
// so t->callback must already be set when the site fires.
struct wheel_start_layout {
    static constexpr event_field fields[] = {{"void*", "timer", 12, 4, 0, false, true},
                                             {"void*", "function", 16, 4, 0, false, true},
                                             {"unsigned long", "expires", 20, 4},
                                             {"unsigned long", "now", 24, 4}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const wheel_timer* t, u32 expiry, u32 now) {
        // The values go out in the order of the fields array: timer at 12, function at 16, expires
        // at 20, now at 24.
        f(address(t), address_fn(t->callback), expiry, now);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The timeout is not stored but worked out here. The unsigned difference wraps and is then
        // read as signed, so it stays right across a tick counter overflow: expiry 5 with now
        // 0xfffffffb gives 10, and expiry 990 with now 1000 gives -10.
        u32 expiry = event_record_word<u32>(r, 20), now = event_record_word<u32>(r, 24);
        return tracetext_printf(b, "timer=0x%x function=0x%x expires=%u [timeout=%d]\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 16), expiry, s32(expiry - now));
    }
};
// Here now comes before function in the record, the reverse of the printed order.
struct wheel_expire_layout {
    static constexpr event_field fields[] = {{"void*", "timer", 12, 4, 0, false, true},
                                             {"unsigned long", "now", 16, 4},
                                             {"void*", "function", 20, 4, 0, false, true}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const wheel_timer* t, u32 now) {
        f(address(t), now, address_fn(t->callback));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The arguments follow the text and not the record, hence offset 20 for the function
        // before offset 16 for now.
        return tracetext_printf(b, "timer=0x%x function=0x%x now=%u\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 16));
    }
};
struct precise_layout {
    static constexpr event_field fields[] = {{"void*", "timer", 12, 4, 0, false, true}};
    static constexpr u32 fixed_size = 16;
    template <typename F>
    static void values(F f, const precise_timer* t) {
        f(address(t));
    }
};
// Clock and mode are passed by the site and not read from the timer, so values needs nothing but
// the timer's address from an object that is just being set up.
struct precise_init_layout {
    static constexpr event_field fields[] = {
        {"void*", "timer", 12, 4, 0, false, true}, {"int", "clock_id", 16, 4, 1}, {"unsigned int", "mode", 20, 4}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const precise_timer* t, s32 clock_id, u32 mode) {
        f(address(t), clock_id, mode);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        s32 clock = event_record_word<s32>(r, 16);
        u32 mode = event_record_word<u32>(r, 20);
        // Both choices have only two outcomes: each clock other than clock_id_realtime prints as
        // monotonic, and each mode other than precise_mode_abs as relative.
        return tracetext_printf(b, "timer=0x%x clockid=%s mode=%s\n", event_record_word<u32>(r, 12),
                                clock == clock_id_realtime ? "real" : "monotonic",
                                mode == precise_mode_abs ? "absolute" : "relative");
    }
};
struct precise_start_layout {
    // The 64-bit times are packed directly behind the two addresses, at 20 and 28, so they are not
    // aligned to 8 bytes. Padding them would move the offsets; the record ends at 28 + 8 = 36.
    static constexpr event_field fields[] = {{"void*", "timer", 12, 4, 0, false, true},
                                             {"void*", "function", 16, 4, 0, false, true},
                                             {"s64", "expires", 20, 8, 1},
                                             {"s64", "softexpires", 28, 8, 1}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const precise_timer* t) {
        // Everything but the address is read from the timer at the moment of the event, so the
        // routine and both expiry times have to be in place before the site fires.
        f(address(t), address_fn(t->routine), t->expiry_ns, t->soft_expiry_ns);
    }
};
// The eight-byte now pushes function to 16 + 8 = 24, unlike the wheel timer's expiry record, where
// a four-byte now leaves it at 20.
struct precise_expire_layout {
    static constexpr event_field fields[] = {{"void*", "timer", 12, 4, 0, false, true},
                                             {"s64", "now", 16, 8, 1},
                                             {"void*", "function", 24, 4, 0, false, true}};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const precise_timer* t, s64 now) {
        f(address(t), now, address_fn(t->routine));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // %lld needs a long long argument, and the cast gives it one whatever type s64 is built
        // on.
        return tracetext_printf(b, "timer=0x%x function=0x%x now=%lld\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 24), static_cast<long long>(event_record_word<s64>(r, 16)));
    }
};
// The fields stand in the order of the arguments of interval_state_class, four bytes each: which,
// expiry, then seconds and microseconds of the value and of the interval.
struct interval_state_layout {
    static constexpr event_field fields[] = {{"int", "which", 12, 4, 1},          {"unsigned long", "expires", 16, 4},
                                             {"long", "value_sec", 20, 4, 1},     {"long", "value_usec", 24, 4, 1},
                                             {"long", "interval_sec", 28, 4, 1}, {"long", "interval_usec", 32, 4, 1}};
    static constexpr u32 fixed_size = 36;
};
// All three arguments are plain numbers and no timer object is passed. The order is which, pid,
// now, as in interval_expire_class.
struct interval_expire_layout {
    static constexpr event_field fields[] = {
        {"int", "which", 12, 4, 1}, {"int", "pid", 16, 4, 1}, {"unsigned long", "now", 20, 4}};
    static constexpr u32 fixed_size = 24;
};

using wheel_timer_class = event_class<wheel_layout, const wheel_timer*>;
using wheel_start_class = event_class<wheel_start_layout, const wheel_timer*, u32, u32>;
using wheel_expire_class = event_class<wheel_expire_layout, const wheel_timer*, u32>;
using precise_timer_class = event_class<precise_layout, const precise_timer*>;
using precise_init_class = event_class<precise_init_layout, const precise_timer*, s32, u32>;
using precise_start_class = event_class<precise_start_layout, const precise_timer*>;
using precise_expire_class = event_class<precise_expire_layout, const precise_timer*, s64>;
using interval_state_class = event_class<interval_state_layout, s32, u32, s32, s32, s32, s32>;
using interval_expire_class = event_class<interval_expire_layout, s32, s32, u32>;

// constinit makes the build fail if a family could not be set up as a constant, so no family
// depends on the order in which start-up code runs.
constinit trace_event_family wheel_timer_family = wheel_timer_class::family(timer_system);
constinit trace_event_family wheel_start_family = wheel_start_class::family(timer_system);
constinit trace_event_family wheel_expire_family = wheel_expire_class::family(timer_system);
// Used by expire_exit and cancel only. The init event of a precise timer carries clock and mode
// and so needs a family of its own, unlike that of a wheel timer.
constinit trace_event_family precise_timer_family = precise_timer_class::family(timer_system);
constinit trace_event_family precise_init_family = precise_init_class::family(timer_system);
constinit trace_event_family precise_start_family = precise_start_class::family(timer_system);
constinit trace_event_family precise_expire_family = precise_expire_class::family(timer_system);
constinit trace_event_family interval_state_family = interval_state_class::family(timer_system);
constinit trace_event_family interval_expire_family = interval_expire_class::family(timer_system);

}  // namespace

KERN_TRACE_EVENT(wheel_timer_family, wheel_timer_init, "\"timer=%p\", REC->timer");
// This text repeats in words what wheel_start_layout::print does in code. The names after REC->
// must be those in the fields array, and the timeout is again the difference of expires and now.
KERN_TRACE_EVENT(wheel_start_family, wheel_timer_start,
                 "\"timer=%p function=%p expires=%lu [timeout=%ld]\", REC->timer, REC->function, REC->expires, "
                 "(long)REC->expires - REC->now");
KERN_TRACE_EVENT(wheel_expire_family, wheel_timer_expire_entry,
                 "\"timer=%p function=%p now=%lu\", REC->timer, REC->function, REC->now");
KERN_TRACE_EVENT(wheel_timer_family, wheel_timer_expire_exit, "\"timer=%p\", REC->timer");
KERN_TRACE_EVENT(wheel_timer_family, wheel_timer_cancel, "\"timer=%p\", REC->timer");
// The text spells the two constants as 0, whereas print compares with clock_id_realtime and
// precise_mode_abs. The two forms agree only as long as both constants are 0.
KERN_TRACE_EVENT(precise_init_family, precise_timer_init,
                 "\"timer=%p clockid=%s mode=%s\", REC->timer, REC->clock_id == 0 ? \"real\" : \"monotonic\", "
                 "REC->mode == 0 ? \"absolute\" : \"relative\"");
KERN_TRACE_EVENT(precise_start_family, precise_timer_start,
                 "\"timer=%p function=%p expires=%lld softexpires=%lld\", REC->timer, REC->function, REC->expires, "
                 "REC->softexpires");
KERN_TRACE_EVENT(precise_expire_family, precise_timer_expire_entry,
                 "\"timer=%p function=%p now=%lld\", REC->timer, REC->function, REC->now");
KERN_TRACE_EVENT(precise_timer_family, precise_timer_expire_exit, "\"timer=%p\", REC->timer");
KERN_TRACE_EVENT(precise_timer_family, precise_timer_cancel, "\"timer=%p\", REC->timer");
// expires takes four bytes in the record, so it is widened by a cast to match %llu.
KERN_TRACE_EVENT(interval_state_family, interval_timer_state,
                 "\"which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld\", REC->which, "
                 "(unsigned long long)REC->expires, REC->value_sec, REC->value_usec, REC->interval_sec, "
                 "REC->interval_usec");
KERN_TRACE_EVENT(interval_expire_family, interval_timer_expire,
                 "\"which=%d pid=%d now=%llu\", REC->which, REC->pid, (unsigned long long)REC->now");

}  // namespace kern
