#pragma once
// Personalities: the low byte of a task's personality word selects an execution-domain
// handler for calls made through the foreign-system call gate; the upper bits are flags
// other parts read.
#include "base/types.h"

namespace kern {

struct register_frame;
struct module_record;

using execution_domain_handler = void (*)(u32 segment, register_frame* frame);

struct execution_domain_record {
    const char* name;
    execution_domain_handler handler;
    u8 lowest;
    u8 highest;
    const void* translation;  // signal and error maps, read elsewhere
    module_record* owner;     // null for built-in records
    execution_domain_record* next;
};

constexpr u32 personality_query = 0xffffffff;

extern execution_domain_record default_execution_domain;

u32 personality_call(u32 word);
int personality_set(u32 word);
int personality_handler_add(execution_domain_record* record);
int personality_handler_remove(execution_domain_record* record);
void personality_default_call_handler(u32 segment, register_frame* frame);
// The registered records as text, one per line: "lowest-highest\tname\t[owner]". Returns the
// length the whole text needs (as the formatting routines do).
u32 personality_handler_list_show(char* buffer, u32 size);
int personality_stub_zero();

}  // namespace kern
