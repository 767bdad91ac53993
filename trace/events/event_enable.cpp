// Enabling events: the default registration callback, enabling one event, and enabling by
// name, system or pattern.
#include "base/lib/string.h"
#include "base/log.h"
#include "trace/events/event_framework.h"
#include "trace/events/event_internal.h"
#include "trace/tracepoint.h"

namespace kern {

int event_reg_default(trace_event_desc* desc, int kind, void* data) {
    (void)data;
    trace_event_family* c = desc->family;
    switch (kind) {
    case event_reg_trace_on: return tracepoint_probe_add(desc->name, c->record_routine, desc);
    case event_reg_trace_off: tracepoint_probe_remove(desc->name, c->record_routine, desc); return 0;
    case event_reg_counter_on: return tracepoint_probe_add(desc->name, c->counter_routine, desc);
    case event_reg_counter_off: tracepoint_probe_remove(desc->name, c->counter_routine, desc); return 0;
    default: return 0;   // the counter users' kinds: nothing to do for a generated class
    }
}

// Command-name recording follows enabled events once the scheduler probes that save names
// exist; until then bit 2 is never set and nothing is started.
int trace_event_enable_set(trace_event_desc* desc, int enable) {
    if (enable == 0) {
        if (!(desc->flags & trace_event_flag_enabled)) return 0;
        desc->flags &= ~(trace_event_flag_enabled | trace_event_flag_recording_names);
        desc->family->registration(desc, event_reg_trace_off, desc);
        return 0;
    }
    if (enable != 1 || (desc->flags & trace_event_flag_enabled)) return 0;
    int err = desc->family->registration(desc, event_reg_trace_on, desc);
    if (err) {
        log_printf(KERN_WARNING "trace: could not enable event %s\n", desc->name);
        return err;
    }
    desc->flags |= trace_event_flag_enabled;
    return 0;
}

int events_set_clear_by_name(const char* match, const char* system, const char* event, int set) {
    event_mutex_hold hold;
    int result = -22;
    list_for_each_entry(e, &trace_event_list, trace_event_desc, link) {
        if (!e->name || !e->family || !e->family->registration || (e->flags & trace_event_flag_no_enable))
            continue;
        const char* s = trace_event_system(e);
        if (match && strcmp(match, e->name) != 0 && (!s || strcmp(match, s) != 0)) continue;
        if (system && (!s || strcmp(system, s) != 0)) continue;
        if (event && strcmp(event, e->name) != 0) continue;
        trace_event_enable_set(e, set);
        result = 0;
    }
    return result;
}

// "sched", "sched:switch", "sched:", ":switch", "*:*", "!sched:switch".
int event_pattern_apply(char* word) {
    int set = 1;
    if (*word == '!') {
        set = 0;
        word++;
    }
    if (!*word) return -22;
    char* sep = strchr(word, event_system_separator);
    if (!sep) return events_set_clear_by_name(word, nullptr, nullptr, set);
    *sep = 0;
    const char* system = word;
    const char* event = sep + 1;
    if (!*system || strcmp(system, event_wildcard) == 0) system = nullptr;
    if (!*event || strcmp(event, event_wildcard) == 0) event = nullptr;
    return events_set_clear_by_name(nullptr, system, event, set);
}

}  // namespace kern
