#pragma once
// The event framework: installing, enabling and removing trace events, the field lists of
// their classes, and the events directory their control files live in.
//
//   events/                      enable (every event), enabled_events, all_events
//     <system>/                  enable, filter (every event of the system)
//       <event>/                 enable, id, filter, format
#include "base/types.h"
#include "trace/trace_event.h"

namespace kern {

struct file_ops;
struct notify_block;
struct direntry;

// Registration kinds handed to a class's registration callback.
enum event_reg_kind : int {
    event_reg_trace_on = 0,
    event_reg_trace_off = 1,
    event_reg_counter_on = 2,
    event_reg_counter_off = 3,
    event_reg_counter_open = 4,
    event_reg_counter_close = 5,
    event_reg_counter_add = 6,
    event_reg_counter_del = 7,
};

constexpr u32 trace_event_flag_recording_names = 1u << 2;
constexpr u32 trace_event_flag_raw_unprivileged = 1u << 3;
constexpr u32 trace_event_flag_no_enable = 1u << 5;

// Events of this system get no system directory of their own.
inline constexpr const char event_default_system[] = "core";
// Type texts of variable-length fields start with this 10-character marker.
inline constexpr const char event_dynamic_prefix[] = "__data_loc";   // as the filters read it
static_assert(sizeof(event_dynamic_prefix) == 11);
// The system separator and wildcard of the enabled-events listing's words.
constexpr char event_system_separator = ':';
inline constexpr const char event_wildcard[] = "*";

// Fields. 0 or -12 (event_field_declare: -22 for a desc without a class).
int event_field_declare(trace_event_desc* desc, const char* type, const char* name, u32 offset, u32 size,
                        u32 is_signed, u32 filter_kind);
int event_field_add(list_node* list, const char* type, const char* name, u32 offset, u32 size, u32 is_signed,
                    u32 filter_kind);
void event_fields_free(list_node* list);

// The registration callback of every generated class.
int event_reg_default(trace_event_desc* desc, int kind, void* data);
// Caller holds trace_event_mutex. 0 or the registration callback's error.
int trace_event_enable_set(trace_event_desc* desc, int enable);
// Under trace_event_mutex: 0 when at least one event matched, else -22. A null test passes.
int events_set_clear_by_name(const char* match, const char* system, const char* event, int set);
// One word of the enabled-events listing ("!" disables): 0 or -22.
int event_pattern_apply(char* word);
// The listing's write: one word per call, the bytes consumed, or -22 (also for 0 bytes), -12, -14.
struct open_file;
long event_set_write(open_file* file, const char* user_buffer, u32 count, s64* position);

// Installation. trace_event_dir_create: caller holds trace_event_mutex.
int trace_event_dir_create(trace_event_desc* desc, module_record* module, const file_ops* id_ops,
                           const file_ops* enable_ops, const file_ops* filter_ops, const file_ops* format_ops);
int trace_event_add(trace_event_desc* desc);
void trace_event_delete(trace_event_desc* desc);
// Both trace_event_mutex and the output registrations' write lock held.
void trace_event_remove(trace_event_desc* desc);
int event_output_type_register(trace_event_desc* desc);
void event_system_put(event_system_record* system);
direntry* events_root_dir_get();

// Modules: the notifier (1 coming, 2 going; data the module_record), and what it reads of a
// module handed over directly.
int trace_events_install(notify_block* block, unsigned long state, void* data);
void trace_events_module_coming(module_record* module, trace_event_desc* const* descs, u32 count);
void trace_events_module_going(module_record* module);

// Whether desc is the function tracer's record event.
bool is_function_event(const trace_event_desc* desc);

// Start-up: every built-in event of the image's `trace_events` section, once the tracing
// directory exists.
int trace_events_start();
// A built-in event: its pointer in the section start-up walks.
#define KERN_TRACE_EVENT_INSTALL(desc)                                                     \
    static ::kern::trace_event_desc* const trace_event_slot_##desc                         \
        __attribute__((section("trace_events"), used, aligned(4))) = &desc

// The default file tables of event files, and the system and listing files'.
extern const file_ops event_id_fops, event_enable_fops, event_filter_fops, event_format_fops;
extern const file_ops system_enable_fops, system_filter_fops, event_set_fops, event_available_fops;

#if !KERN_IMAGE
// Tests: the built-in table to install, and everything installed forgotten.
void trace_events_builtin_set(trace_event_desc* const* start, trace_event_desc* const* end);
void trace_events_forget();
#endif

}  // namespace kern
