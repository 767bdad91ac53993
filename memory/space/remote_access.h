#pragma once
// Looking at and borrowing address spaces from outside: the table walker, remote access page
// by page, the cross-process copy calls and adoption by kernel threads.
#include "base/types.h"
#include "memory/space/address_space.h"

namespace kern {

struct pagetable_walk_record {
    int (*top_entry)(u64* entry, uptr start, uptr end, pagetable_walk_record* walk);
    int (*upper_entry)(u64* entry, uptr start, uptr end, pagetable_walk_record* walk);
    int (*middle_entry)(u64* entry, uptr start, uptr end, pagetable_walk_record* walk);
    int (*last_entry)(u64* entry, uptr start, uptr end, pagetable_walk_record* walk);
    int (*hole)(uptr start, uptr end, pagetable_walk_record* walk);
    int (*huge_entry)(u64* entry, uptr mask, uptr start, uptr end, pagetable_walk_record* walk);
    address_space_record* space;
    void* private_data;
};

struct io_segment {
    u32 base;
    u32 length;
};
constexpr u32 io_segments_max = 1024;

int pagetable_range_walk(uptr start, uptr end, pagetable_walk_record* walk);
int remote_memory_access_core(task_record* task, address_space_record* space, uptr address, void* buffer, int length,
                              bool write);
int remote_memory_access_space(address_space_record* space, uptr address, void* buffer, int length, bool write);
int remote_memory_access(task_record* task, uptr address, void* buffer, int length, bool write);
// The copy between the caller's segments and a target space (the calls' core).
long cross_process_copy(address_space_record* target, const io_segment* local, u32 local_count,
                        const io_segment* remote, u32 remote_count, bool write);
long cross_process_read_syscall(s32 id, uptr local, u32 local_count, uptr remote, u32 remote_count, u32 flags);
long cross_process_write_syscall(s32 id, uptr local, u32 local_count, uptr remote, u32 remote_count, u32 flags);

void address_space_adopt(address_space_record* space);
void address_space_release_adopted(address_space_record* space);

}  // namespace kern
