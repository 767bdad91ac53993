#pragma once
// System-call events: an entry and an exit event per call, two classes shared by all calls.
// One record routine sits on each of the two system-call trace points and picks the call's
// event by its number through per-call bitmaps, so that an enabled call costs one bit test.
#include "base/types.h"
#include "trace/trace_event.h"

namespace kern {

struct register_frame;

constexpr u32 syscall_slots = 349;
constexpr u32 syscall_max_arguments = 6;

struct syscall_metadata {
    const char* name;
    s32 number;
    u32 argument_count;
    const char* const* types;
    const char* const* names;
    list_node enter_fields;
    trace_event_desc enter_event;
    trace_event_desc exit_event;
};

// Indexed by call number; null entries for numbers without metadata; null until built.
extern syscall_metadata** syscall_metadata_table;

struct syscall_bits {
    u32 words[(syscall_slots + 31) / 32];
    s32 users;
};
extern syscall_bits syscall_enter_trace_bits, syscall_exit_trace_bits, syscall_enter_counter_bits,
    syscall_exit_counter_bits;

// The record and counter routines, on the entry (frame, call number) and exit (frame, result)
// trace points; the frame's words are what they read.
void syscall_entry_event_record(void* data, register_frame* frame, long number);
void syscall_exit_event_record(void* data, register_frame* frame, long result);
void syscall_enter_counter_record(void* data, register_frame* frame, long number);
void syscall_exit_counter_record(void* data, register_frame* frame, long result);

int syscall_enter_reg(trace_event_desc* desc, int kind, void* data);
int syscall_exit_reg(trace_event_desc* desc, int kind, void* data);
int syscall_event_init(trace_event_desc* desc);
// snprintf-style: the entry event's print format, its total length.
int syscall_enter_format_build(u32 count, const char* const* names, char* buffer, int length);
// Start-up (the first system-call event's installation): the table from the metadata.
void syscall_metadata_table_build();
// The metadata of a call (null when none or the table is not built).
syscall_metadata* syscall_metadata_of(long number);

}  // namespace kern
