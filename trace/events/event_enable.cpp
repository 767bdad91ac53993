// Enabling events: the default registration callback, enabling one event, and enabling by
// name, system or pattern.
#include "base/lib/string.h"
#include "base/log.h"
#include "trace/events/event_framework.h"
#include "trace/events/event_internal.h"
#include "trace/latency/latency.h"
#include "trace/trace_core.h"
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

// An enabled event keeps command names saved while the record-names option is on, so its
// listing can name the tasks behind the process ids; bit 2 says it counted itself a user.
int trace_event_enable_set(trace_event_desc* desc, int enable) {
    if (enable == 0) {
        if (!(desc->flags & trace_event_flag_enabled)) return 0;
        desc->flags &= ~trace_event_flag_enabled;
        if (desc->flags & trace_event_flag_recording_names) {
            command_recording_stop();
            desc->flags &= ~trace_event_flag_recording_names;
        }
        desc->family->registration(desc, event_reg_trace_off, desc);
        return 0;
    }
    if (enable != 1 || (desc->flags & trace_event_flag_enabled)) return 0;
    bool names = __atomic_load_n(&trace_option_word, __ATOMIC_RELAXED) & trace_opt_record_cmd;
    if (names) command_recording_start();
    int err = desc->family->registration(desc, event_reg_trace_on, desc);
    if (err) {
        if (names) command_recording_stop();
        log_printf(KERN_WARNING "trace: could not enable event %s\n", desc->name);
        return err;
    }
    desc->flags |= trace_event_flag_enabled | (names ? trace_event_flag_recording_names : 0);
    return 0;
}

// Only events whose bit 2 differs from the option change: an event that counted itself a
// user once is never counted twice, so the users stay balanced whatever order the option and
// the enable files are written in.
void events_command_recording_set(bool on) {
    event_mutex_hold hold;
    list_for_each_entry(e, &trace_event_list, trace_event_desc, link) {
        if (!(e->flags & trace_event_flag_enabled)) continue;
        bool recording = e->flags & trace_event_flag_recording_names;
        if (on && !recording) {
            command_recording_start();
            e->flags |= trace_event_flag_recording_names;
        } else if (!on && recording) {
            command_recording_stop();
            e->flags &= ~trace_event_flag_recording_names;
        }
    }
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
