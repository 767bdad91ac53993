#pragma once
// What every trace record starts with, and how a record's fields are described to filters
// and format files.
#include <cstddef>

#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

// The first 12 bytes of every record written to a trace ring (little-endian, user-visible).
struct trace_record_header {
    u16 type;           // record type id (1 function ... 15 and above trace events)
    u8 flags;           // trace_flag_*
    u8 preempt_count;   // low byte of the writer's preemption count
    s32 pid;
    s32 reserved;       // 0
};
static_assert(sizeof(trace_record_header) == 12);
static_assert(offsetof(trace_record_header, pid) == 4 && offsetof(trace_record_header, reserved) == 8);

constexpr u8 trace_flag_irqs_off = 1u << 0;
constexpr u8 trace_flag_irqs_unknown = 1u << 1;   // never set here
constexpr u8 trace_flag_need_resched = 1u << 2;
constexpr u8 trace_flag_in_interrupt = 1u << 3;
constexpr u8 trace_flag_in_soft_interrupt = 1u << 4;

// Record type ids of the trace core's own records.
constexpr u16 trace_type_function = 1, trace_type_context_switch = 2, trace_type_wakeup = 3,
              trace_type_kernel_stack = 4, trace_type_text = 5, trace_type_binary = 6,
              trace_type_function_return = 10, trace_type_function_entry = 11, trace_type_user_stack = 12,
              trace_type_block_io = 13, trace_type_first_event = 15;

// How a filter reads a field.
enum filter_field_kind : u32 {
    filter_kind_numeric = 0,
    filter_kind_char_array = 1,    // characters inside the record, up to the field's size
    filter_kind_dyn_string = 2,    // a location word: low 16 bits offset from the record, high 16 length
    filter_kind_string_ptr = 3,    // a pointer to a string
    filter_kind_function_address = 4,
};

// One declared field of an event (or of the common header). Lists are built at the head, so
// walking from the tail gives declaration order.
struct trace_field_record {
    list_node link;
    const char* name;
    const char* type;
    u32 filter_kind;
    u32 offset;        // from the record start, header included
    u32 size;          // 0 for a variable-length array at the end
    u32 is_signed;
};

// The common header's fields, which every filter and format file also knows.
extern list_node common_field_list;

}  // namespace kern
