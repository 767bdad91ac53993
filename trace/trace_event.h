#pragma once
// Trace events as filters and format files see them: an event, its class with the class's
// declared fields, and the systems that group events.
#include "base/lib/list.h"
#include "base/types.h"
#include "trace/trace_record.h"

namespace kern {

struct direntry;
struct module_record;
struct trace_event_desc;
struct event_filter;

// The output registration of an event's record type (hash link, list link, type id, the four
// output functions).
struct trace_output_registration {
    void* hash_next;
    void** hash_pprev;
    list_node link;
    u32 type;
    const void* functions;
};

struct trace_event_family {
    const char* system;
    void* record_routine;
    void* counter_routine;
    int (*registration)(trace_event_desc* desc, int kind, void* data);
    int (*fields_declare)(trace_event_desc* desc);
    list_node* (*fields_get)(trace_event_desc* desc);   // null: the class's own list serves
    list_node fields;                                  // trace_field_record, newest first
    int (*raw_init)(trace_event_desc* desc);
};

constexpr u32 trace_event_flag_enabled = 1u << 0;
constexpr u32 trace_event_flag_filtered = 1u << 1;

struct trace_event_desc {
    list_node link;          // in trace_event_list
    trace_event_family* family;
    const char* name;
    direntry* directory;
    trace_output_registration output;
    const char* print_format;
    event_filter* filter;    // read by writers without locks; replaced under trace_event_mutex
    module_record* module;
    void* private_data;
    u32 flags;
    s32 counter_users;
    void* counter_lists;
};

// One system name with a directory; its filter holds only the text last written.
struct event_system_record {
    list_node link;          // in event_system_list
    const char* name;
    direntry* directory;
    event_filter* filter;
    s32 event_count;
    s32 reference_count;
};

extern list_node trace_event_list;
extern list_node event_system_list;
struct sleeping_mutex;
extern sleeping_mutex trace_event_mutex;

// The fields of the event's class (the getter's list when the class has one).
list_node* trace_event_fields(trace_event_desc* desc);
// The name the class's events are grouped under.
inline const char* trace_event_system(const trace_event_desc* desc) { return desc->family ? desc->family->system : nullptr; }

}  // namespace kern
