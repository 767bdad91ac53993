#pragma once
// The system-information call: uptime, load and memory figures in one 64-byte record.
#include "base/types.h"

namespace kern {

struct system_info_record {
    s32 uptime;
    u32 loads[3];
    u32 total_ram;
    u32 free_ram;
    u32 shared_ram;
    u32 buffer_ram;
    u32 total_swap;
    u32 free_swap;
    u16 threads;
    u8 pad[2];
    u32 total_high;
    u32 free_high;
    u32 mem_unit;
    u8 pad2[8];
};
static_assert(sizeof(system_info_record) == 64);
static_assert(offsetof(system_info_record, total_high) == 44);

int system_info_fill(system_info_record* info);
long system_info_call(void* user_record);
// The memory half of the record (pages, unit 4096); the memory manager fills it.
void memory_info_fill(system_info_record* info);

}  // namespace kern
