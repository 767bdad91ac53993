// The trace core's own records published as events of the default system: each has a format
// file and a filter, but no enable file, since the core and its tracers write these records.
//
// One table row per field; each record type's routine declares its rows and stops at the
// first error.
#include "trace/events/event_counter.h"
#include "trace/events/event_framework.h"
#include "trace/event_filter.h"
#include "trace/trace_record.h"

namespace kern {

namespace {

struct core_field {
    const char* type;
    const char* name;
    u16 offset;
    u16 size;
    u8 is_signed;
    u8 filter_kind;
};

template <const core_field* Fields, u32 Count>
int core_fields_declare(trace_event_desc* desc) {
    for (u32 i = 0; i < Count; i++) {
        const core_field& f = Fields[i];
        if (int err = event_field_declare(desc, f.type, f.name, f.offset, f.size, f.is_signed, f.filter_kind))
            return err;
    }
    return 0;
}

#define KERN_CORE_FIELDS(var, ...) constexpr core_field var[] = {__VA_ARGS__};

// The function tracer's address field is named as filters expect it.
KERN_CORE_FIELDS(function_fields, {"unsigned long", "ip", 12, 4, 0, filter_kind_function_address},
                 {"unsigned long", "parent_ip", 16, 4, 0, filter_kind_function_address})
KERN_CORE_FIELDS(graph_entry_fields, {"unsigned long", "func", 12, 4, 0, 0}, {"int", "depth", 16, 4, 1, 0})
KERN_CORE_FIELDS(graph_return_fields, {"unsigned long", "func", 12, 4, 0, 0},
                 {"unsigned long long", "calltime", 16, 8, 0, 0}, {"unsigned long long", "rettime", 24, 8, 0, 0},
                 {"unsigned long", "overrun", 32, 4, 0, 0}, {"int", "depth", 36, 4, 1, 0})
KERN_CORE_FIELDS(switch_fields, {"unsigned int", "prev_pid", 12, 4, 0, 0}, {"unsigned int", "next_pid", 16, 4, 0, 0},
                 {"unsigned int", "next_cpu", 20, 4, 0, 0}, {"unsigned char", "prev_prio", 24, 1, 0, 0},
                 {"unsigned char", "prev_state", 25, 1, 0, 0}, {"unsigned char", "next_prio", 26, 1, 0, 0},
                 {"unsigned char", "next_state", 27, 1, 0, 0})
// The stack record's entry count is stored unsigned, and declared so.
KERN_CORE_FIELDS(kernel_stack_fields, {"unsigned int", "size", 12, 4, 0, 0},
                 {"unsigned long[]", "caller", 16, 0, 0, 0})
KERN_CORE_FIELDS(user_stack_fields, {"unsigned int", "tgid", 12, 4, 0, 0}, {"unsigned long[8]", "caller", 16, 32, 0, 0})
KERN_CORE_FIELDS(text_fields, {"unsigned long", "ip", 12, 4, 0, 0}, {"char[]", "buf", 16, 0, 1, 0})
KERN_CORE_FIELDS(binary_fields, {"unsigned long", "ip", 12, 4, 0, 0}, {"unsigned long", "fmt", 16, 4, 0, 0},
                 {"unsigned int[]", "buf", 20, 0, 0, 0})

#define KERN_CORE_FAMILY(var, fields)                                                                           \
    trace_event_family var = {event_default_system, nullptr, nullptr, nullptr,                                  \
                              core_fields_declare<fields, sizeof(fields) / sizeof(fields[0])>, nullptr,         \
                              {nullptr, nullptr}, nullptr};

// The function record's class also feeds performance events, from a hook of each event's own.
trace_event_family function_family = {event_default_system, nullptr, nullptr, function_event_reg,
                                       core_fields_declare<function_fields, 2>, nullptr, {nullptr, nullptr},
                                       nullptr};
KERN_CORE_FAMILY(graph_entry_family, graph_entry_fields)
KERN_CORE_FAMILY(graph_return_family, graph_return_fields)
KERN_CORE_FAMILY(switch_family, switch_fields)
KERN_CORE_FAMILY(wakeup_family, switch_fields)
KERN_CORE_FAMILY(kernel_stack_family, kernel_stack_fields)
KERN_CORE_FAMILY(user_stack_family, user_stack_fields)
KERN_CORE_FAMILY(text_family, text_fields)
KERN_CORE_FAMILY(binary_family, binary_fields)

#define KERN_CORE_EVENT_FLAGS(var, family, event_name, type_id, format, flags)                                \
    trace_event_desc var = {{nullptr, nullptr}, &family, event_name, nullptr,                                  \
                            {nullptr, nullptr, {nullptr, nullptr}, type_id, nullptr}, format, nullptr, nullptr,  \
                            nullptr, flags, 0, nullptr};                                                       \
    KERN_TRACE_EVENT_INSTALL(var)
#define KERN_CORE_EVENT(var, family, event_name, type_id, format) \
    KERN_CORE_EVENT_FLAGS(var, family, event_name, type_id, format, 0)

}  // namespace

// The tracer writes these records itself: the registration serves performance events only,
// so the event has no enable file.
KERN_CORE_EVENT_FLAGS(function_event, function_family, "function", trace_type_function,
                      "\" %lx <-- %lx\", REC->ip, REC->parent_ip", trace_event_flag_no_enable);
KERN_CORE_EVENT(context_switch_event, switch_family, "context_switch", trace_type_context_switch,
                "\"%u:%u:%u ==> %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, REC->next_pid, "
                "REC->next_prio, REC->next_state, REC->next_cpu");
KERN_CORE_EVENT(wakeup_event, wakeup_family, "wakeup", trace_type_wakeup,
                "\"%u:%u:%u ==+ %u:%u:%u [%03u]\", REC->prev_pid, REC->prev_prio, REC->prev_state, REC->next_pid, "
                "REC->next_prio, REC->next_state, REC->next_cpu");
KERN_CORE_EVENT(kernel_stack_event, kernel_stack_family, "kernel_stack", trace_type_kernel_stack,
                "\"\\t=> (%08lx)\\n\", REC->caller[0]");
KERN_CORE_EVENT(text_event, text_family, "text", trace_type_text, "\"%08lx %s\", REC->ip, REC->buf");
KERN_CORE_EVENT(binary_event, binary_family, "binary", trace_type_binary, "\"%08lx fmt:%p\", REC->ip, REC->fmt");
KERN_CORE_EVENT(graph_return_event, graph_return_family, "function_return", trace_type_function_return,
                "\"<-- %lx (%d) (start: %llx  end: %llx) over: %d\", REC->func, REC->depth, REC->calltime, "
                "REC->rettime, REC->depth");
KERN_CORE_EVENT(graph_entry_event, graph_entry_family, "function_entry", trace_type_function_entry,
                "\"--> %lx (%d)\", REC->func, REC->depth");
KERN_CORE_EVENT(user_stack_event, user_stack_family, "user_stack", trace_type_user_stack,
                "\"\\t=> (%08lx)\\n\\t=> (%08lx)\\n\", REC->caller[0], REC->caller[1]");

trace_event_desc* function_record_event = &function_event;

bool is_function_event(const trace_event_desc* desc) { return desc == function_record_event; }

}  // namespace kern
