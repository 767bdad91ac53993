#pragma once
// Probe events: trace events defined at run time on dynamic probes. A definition names a place
// (a symbol with an offset, or an address), entry or return, and the values each hit records:
//
//   p[:[GROUP/]EVENT] SYMBOL[+OFFSET]|ADDRESS [NAME=]FETCH[:TYPE] ...
//   r[:[GROUP/]EVENT] SYMBOL [NAME=]FETCH[:TYPE] ...
//   -:[GROUP/]EVENT
//
//   FETCH: %REG  @ADDRESS  @SYMBOL[+OFFSET]  $stackN  $stack  $retval  +|-OFFSET(FETCH)
//   TYPE:  u8 u16 u32 u64 s8 s16 s32 s64 x32 string, or bWIDTH@OFFSET/CONTAINER
//
//   entry record:  | header 0-11 | ip 12 | arguments from 16 |
//   return record: | header 0-11 | func 12 | ret_ip 16 | arguments from 20 |
#include "base/lib/list.h"
#include "base/probes/probe.h"
#include "base/types.h"
#include "trace/trace_event.h"

namespace kern {

struct register_frame;
struct open_file;
struct inode_record;
struct direntry;
struct notify_block;
struct tracetext_buffer;

using probe_fetch_fn = void (*)(register_frame* frame, void* data, void* destination);
using probe_print_fn = int (*)(tracetext_buffer* b, const char* name, const void* value, const void* record);

enum probe_fetch_kind : u32 {
    probe_fetch_register = 0,
    probe_fetch_stack = 1,
    probe_fetch_retval = 2,
    probe_fetch_memory = 3,
    probe_fetch_symbol = 4,
    probe_fetch_deref = 5,
    probe_fetch_bitfield = 6,
    probe_fetch_kinds = 7,
};

struct probe_fetch_type {
    const char* name;
    u32 size;
    u32 is_signed;
    probe_print_fn print;
    const char* print_format;
    const char* field_type;
    probe_fetch_fn fetch[probe_fetch_kinds];
};

constexpr u32 probe_fetch_type_count = 10;
extern const probe_fetch_type probe_fetch_types[probe_fetch_type_count];
// The type of a fetch text without one.
extern const probe_fetch_type* const probe_default_type;
extern const probe_fetch_type* const probe_string_type;

// Fetch records: a symbol (resolved again at each arming), a dereference, a bit field.
struct probe_symbol_record {
    char* name;
    u32 offset;
    uptr address;
};
struct probe_deref_record {
    probe_fetch_fn fetch;
    void* data;
    s32 offset;
};
struct probe_bitfield_record {
    probe_fetch_fn fetch;
    void* data;
    u8 left_shift;
    u8 right_shift;
    u8 container_bits;
};
static_assert(sizeof(probe_symbol_record) == 12 && sizeof(probe_deref_record) == 12 &&
              sizeof(probe_bitfield_record) == 12);
// The stack address itself ($stack alone).
void probe_fetch_stack_address(register_frame* frame, void* data, void* destination);

struct probe_arg {
    probe_fetch_fn fetch;
    void* fetch_data;
    probe_fetch_fn size_fetch;   // strings: the text's length with its terminator
    void* size_data;
    u32 offset;                  // in the argument area
    char* name;
    char* text;                  // the fetch as written
    const probe_fetch_type* type;
};
static_assert(sizeof(probe_arg) == 32);

constexpr u32 probe_event_trace = 1u << 0, probe_event_counter = 1u << 1, probe_event_registered = 1u << 2;

struct probe_event {
    list_node link;              // in probe_event_list
    return_probe probe;          // an entry probe uses probe.probe alone
    u32 hits;
    u32 flags;
    char* symbol;                // own copy, null for an address
    trace_event_family family;
    trace_event_desc desc;
    u32 record_size;             // bytes of the argument area
    u32 arg_count;
    u32 is_return;
    probe_arg args[];
};

constexpr u32 probe_line_max = 4095;
constexpr u32 probe_fetch_text_max = 63;
constexpr u32 probe_args_max = 128;
constexpr u32 probe_name_buffer = 64;
constexpr u32 probe_string_max = 256;   // bytes a string argument records, terminator included
inline constexpr const char probe_default_group[] = "probes";

extern list_node probe_event_list;
extern sleeping_mutex probe_events_mutex;

// The grammar, one line at a time (comments and blank lines allowed): 0 or an error.
int probe_events_line_run(char* line);
long probe_events_write(open_file* file, const char* user_buffer, u32 count, s64* position);
int probe_events_open(inode_record* inode, open_file* file);
// Removes every probe event: 0, or the error of the first one in use (the rest stay).
int probe_events_clear();
probe_event* probe_event_find(const char* event, const char* group);
int probe_event_enable(probe_event* event, u32 kind);
int probe_event_disable(probe_event* event, u32 kind);
int probe_module_hook(notify_block* block, unsigned long state, void* data);
void probe_event_files_create(direntry* top);
struct file_ops;
extern const file_ops probe_events_fops, probe_profile_fops;

// The parts of the grammar.
bool probe_name_valid(const char* name);
int probe_symbol_offset_split(char* text, u32* offset);
const probe_fetch_type* probe_fetch_type_find(const char* name);
int probe_arg_parse(char* text, const probe_fetch_type* type, probe_fetch_fn* fetch, void** data, bool is_return);
void probe_fetch_data_free(probe_fetch_fn fetch, void* data);
void probe_fetch_resolve_all(probe_fetch_fn fetch, void* data);
uptr probe_symbol_resolve(probe_symbol_record* record);
// snprintf-style: the print format of an event, its total length.
int probe_print_format_build(const probe_event* event, char* buffer, int length);

// The record routines the probes call.
int probe_entry_dispatch(probe_record* probe, register_frame* frame);
int probe_return_event_dispatch(return_instance* instance, register_frame* frame);
int probe_entry_fields(trace_event_desc* desc);
int probe_return_fields(trace_event_desc* desc);
int probe_event_reg(trace_event_desc* desc, int kind, void* data);
extern const struct trace_event_output_ops probe_entry_output, probe_return_output;

// Bytes one hit records (0 when nothing fits): the header, the fixed fields, the strings.
u32 probe_record_fill(probe_event* event, register_frame* frame, u8* record, u32 room, uptr return_address);
u32 probe_record_measure(probe_event* event, register_frame* frame);

}  // namespace kern
