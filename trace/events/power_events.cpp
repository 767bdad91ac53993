// The power and device event classes and their events. Offsets are from the record start;
// strings are location words with their text after the fixed part.
#include "trace/events/power_events.h"

#include "base/device.h"
#include "trace/events/event_class.h"

namespace kern {

// Gives the power and device trace points their storage and describes the record that a hit on
// each one writes. A layout struct lists the record's fields by offset and size, event_class joins
// it to the argument types of the trace point, family() makes a family from that, and
// KERN_TRACE_EVENT ties a family and a trace point to the text that prints the record. Each
// layout's first field is at offset 12. Offsets, fixed_size, argument types and print text have to
// agree, so a change to one field must be carried through all four.
KERN_TRACEPOINT_DEFINE(idle_start_event);
KERN_TRACEPOINT_DEFINE(idle_state_event);
KERN_TRACEPOINT_DEFINE(idle_end_event);
KERN_TRACEPOINT_DEFINE(suspend_state_event);
KERN_TRACEPOINT_DEFINE(wake_port_event);
KERN_TRACEPOINT_DEFINE(device_code_event);
KERN_TRACEPOINT_DEFINE(clock_name_event);
KERN_TRACEPOINT_DEFINE(cpu_frequency_event);
KERN_TRACEPOINT_DEFINE(wakeup_source_event);
KERN_TRACEPOINT_DEFINE(power_domain_event);
KERN_TRACEPOINT_DEFINE(clock_state_event);
KERN_TRACEPOINT_DEFINE(runtime_call_event);
KERN_TRACEPOINT_DEFINE(runtime_counts_event);

namespace {

// Passed to family() for all twelve families, so the events here share one system name.
constexpr const char* power_system = "power";

// A device as the two names its events carry; the device model keeps no driver name.
const char* device_name_of(const device_record* dev) {
    // A null device, or one with no name at all, gives an empty string and never null, so a string
    // field always gets text. The record's own name wins over that of its embedded object.
    if (!dev) return "";
    return dev->name ? dev->name : (dev->object.name ? dev->object.name : "");
}

// Two 4-byte location words at 12 and 16 and the value at 20 end at 24, which is fixed_size. A
// string field has a null type and the string flag set.
struct device_value_layout {
    static constexpr event_field fields[] = {
        {nullptr, "device", 12, 4, 0, true}, {nullptr, "driver", 16, 4, 0, true}, {"unsigned int", "value", 20, 4}};
    static constexpr u32 fixed_size = 24;
    // Turns the trace point's arguments into field values: the device becomes two strings, so two
    // arguments fill three fields. The values must be passed to f in the order of the table.
    // Layouts without this step take their arguments one for each field.
    template <typename F>
    static void values(F f, const device_record* dev, u32 value) {
        f(device_name_of(dev), "", value);
    }
};
// Inherits fixed_size and values and hides the base's fields with its own table, so the two
// records have the same shape. Moving a field in the base means moving it here too.
struct device_code_layout : device_value_layout {
    static constexpr event_field fields[] = {
        {nullptr, "device", 12, 4, 0, true}, {nullptr, "driver", 16, 4, 0, true}, {"unsigned int", "code", 20, 4, 0, false, true}};
};
struct two_name_layout {
    static constexpr event_field fields[] = {{nullptr, "name", 12, 4, 0, true}, {nullptr, "parent", 16, 4, 0, true}};
    static constexpr u32 fixed_size = 20;
};
// The trace point passes a u32, but the record holds 8 bytes: 12 + 8 = 20. The print text uses
// %llu for that reason.
struct cpu_only_layout {
    static constexpr event_field fields[] = {{"u64", "cpu_id", 12, 8}};
    static constexpr u32 fixed_size = 20;
};
struct name_state_layout {
    static constexpr event_field fields[] = {{nullptr, "name", 12, 4, 0, true}, {"u64", "state", 16, 8}};
    static constexpr u32 fixed_size = 24;
};
struct state_only_layout {
    static constexpr event_field fields[] = {{"u32", "state", 12, 4}};
    static constexpr u32 fixed_size = 16;
};
struct name_state_cpu_layout {
    static constexpr event_field fields[] = {
        {nullptr, "name", 12, 4, 0, true}, {"u64", "state", 16, 8}, {"u64", "cpu_id", 24, 8}};
    static constexpr u32 fixed_size = 32;
};
// The same layout with the same argument types would name the very same class. This derived type
// makes event_class instantiate a second one, with its own statics.
struct name_state_cpu_layout_b : name_state_cpu_layout {};
// Three 8-byte fields sit at 12, 20 and 28 and end at 36. These offsets are multiples of 4 but not
// of 8, so a reader must not count on 8-byte alignment.
struct type_state_cpu_layout {
    static constexpr event_field fields[] = {{"u64", "type", 12, 8}, {"u64", "state", 20, 8}, {"u64", "cpu_id", 28, 8}};
    static constexpr u32 fixed_size = 36;
};
// Both fields are 4 bytes wide here, unlike the state and cpu_id of the layouts above, so events
// of this family print them with %u.
struct state_cpu_layout {
    static constexpr event_field fields[] = {{"u32", "state", 12, 4}, {"u32", "cpu_id", 16, 4}};
    static constexpr u32 fixed_size = 20;
};
struct name_address_result_layout {
    static constexpr event_field fields[] = {
        {nullptr, "name", 12, 4, 0, true}, {"unsigned long", "address", 16, 4, 0, false, true}, {"int", "result", 20, 4, 1}};
    static constexpr u32 fixed_size = 24;
};
// One location word and seven signed 4-byte counts: 12 + 8 * 4 = 44. The seven neighbouring
// arguments are all plain int, so the compiler cannot notice two that are swapped; whoever fires
// the event must follow this order.
struct device_counts_layout {
    static constexpr event_field fields[] = {
        {nullptr, "name", 12, 4, 0, true},  {"int", "usage", 16, 4, 1},         {"int", "children", 20, 4, 1},
        {"int", "disable_depth", 24, 4, 1}, {"int", "runtime_error", 28, 4, 1}, {"int", "request", 32, 4, 1},
        {"int", "status", 36, 4, 1},        {"int", "idle_notify", 40, 4, 1}};
    static constexpr u32 fixed_size = 44;
};

}  // namespace

using device_value_event_class = event_class<device_value_layout, const device_record*, u32>;
using device_code_event_class = event_class<device_code_layout, const device_record*, u32>;
using two_name_event_class = event_class<two_name_layout, const char*, const char*>;
using cpu_only_event_class = event_class<cpu_only_layout, u32>;
using name_state_event_class = event_class<name_state_layout, const char*, u32>;
using state_only_event_class = event_class<state_only_layout, u32>;
using name_state_cpu_event_class_a = event_class<name_state_cpu_layout, const char*, u32, u32>;
using name_state_cpu_event_class_b = event_class<name_state_cpu_layout_b, const char*, u32, u32>;
using type_state_cpu_event_class = event_class<type_state_cpu_layout, u32, u32, u32>;
using state_cpu_event_class = event_class<state_cpu_layout, u32, u32>;
using name_address_result_event_class = event_class<name_address_result_layout, const char*, uptr, int>;
using device_counts_event_class = event_class<device_counts_layout, const char*, int, int, int, int, int, int, int>;

namespace {

// constinit makes the compiler refuse a start value that is not constant, so the families are
// ready before any start-up code runs.
constinit trace_event_family device_value_family = device_value_event_class::family(power_system);
constinit trace_event_family device_code_family = device_code_event_class::family(power_system);
constinit trace_event_family two_name_family = two_name_event_class::family(power_system);
constinit trace_event_family cpu_only_family = cpu_only_event_class::family(power_system);
constinit trace_event_family name_state_family = name_state_event_class::family(power_system);
constinit trace_event_family state_only_family = state_only_event_class::family(power_system);
constinit trace_event_family name_state_cpu_family_a = name_state_cpu_event_class_a::family(power_system);
constinit trace_event_family name_state_cpu_family_b = name_state_cpu_event_class_b::family(power_system);
constinit trace_event_family type_state_cpu_family = type_state_cpu_event_class::family(power_system);
// Shared by two events, idle_state_event and cpu_frequency_event, so a change to its layout
// changes the records of both.
constinit trace_event_family state_cpu_family = state_cpu_event_class::family(power_system);
constinit trace_event_family name_address_result_family = name_address_result_event_class::family(power_system);
constinit trace_event_family device_counts_family = device_counts_event_class::family(power_system);

}  // namespace

// The text is a format string and its arguments, quoted once more as a single string. REC-> and
// STR() refer to fields of the family's layout by name, so the compiler does not catch a field
// renamed in just one place.
KERN_TRACE_EVENT(type_state_cpu_family, idle_start_event,
                 "\"type=%llu state=%llu cpu_id=%llu\", REC->type, REC->state, REC->cpu_id");
// Leaving idle is fired with all ones, idle_state_leaving, which %u prints as state=4294967295.
KERN_TRACE_EVENT(state_cpu_family, idle_state_event, "\"state=%u cpu_id=%u\", REC->state, REC->cpu_id");
KERN_TRACE_EVENT(cpu_only_family, idle_end_event, "\"cpu_id=%llu\", REC->cpu_id");
KERN_TRACE_EVENT(state_only_family, suspend_state_event, "\"state=%u\", REC->state");
KERN_TRACE_EVENT(device_value_family, wake_port_event,
                 "\"device=%s driver=%s value=%u\", STR(device), STR(driver), REC->value");
KERN_TRACE_EVENT(device_code_family, device_code_event,
                 "\"device=%s driver=%s code=0x%x\", STR(device), STR(driver), REC->code");
KERN_TRACE_EVENT(two_name_family, clock_name_event, "\"name=%s parent=%s\", STR(name), STR(parent)");
KERN_TRACE_EVENT(state_cpu_family, cpu_frequency_event, "\"state=%u cpu_id=%u\", REC->state, REC->cpu_id");
KERN_TRACE_EVENT(name_state_family, wakeup_source_event, "\"name=%s state=%llu\", STR(name), REC->state");
KERN_TRACE_EVENT(name_state_cpu_family_b, power_domain_event,
                 "\"name=%s state=%llu cpu_id=%llu\", STR(name), REC->state, REC->cpu_id");
KERN_TRACE_EVENT(name_state_cpu_family_a, clock_state_event,
                 "\"name=%s state=%llu cpu_id=%llu\", STR(name), REC->state, REC->cpu_id");
KERN_TRACE_EVENT(name_address_result_family, runtime_call_event,
                 "\"name=%s address=0x%lx result=%d\", STR(name), REC->address, REC->result");
KERN_TRACE_EVENT(device_counts_family, runtime_counts_event,
                 "\"name=%s usage=%d children=%d disable_depth=%d runtime_error=%d request=%d status=%d "
                 "idle_notify=%d\", STR(name), REC->usage, REC->children, REC->disable_depth, "
                 "REC->runtime_error, REC->request, REC->status, REC->idle_notify");

}  // namespace kern
