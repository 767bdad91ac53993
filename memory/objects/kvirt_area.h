#pragma once
// Kernel virtual areas: a reserved kernel virtual range and what it holds (pages allocated one
// at a time and mapped contiguously, an I/O remap, a caller's page array). Every area ends in
// one unmapped guard page, so an overrun past its end faults.
#include "base/rwlock.h"
#include "memory/objects/kvirt_range.h"
#include "memory/pages/page_alloc.h"

namespace kern {

struct region_record;
struct text_iterator;
struct text_iterator_ops;

struct kernel_virtual_area_record {
    kernel_virtual_area_record* next;
    uptr address;
    u32 size;  // with the guard page while live; 4096 less once removed
    u32 flags;
    page_record** pages;
    u32 page_count;
    u64 phys_addr;
    const void* caller;
};
static_assert(sizeof(kernel_virtual_area_record) == 36);

constexpr u32 kvirt_area_io_remap = 0x1;
constexpr u32 kvirt_area_allocated = 0x2;
constexpr u32 kvirt_area_page_array = 0x4;
constexpr u32 kvirt_area_user = 0x8;
constexpr u32 kvirt_area_array_in_kvirt = 0x10;
constexpr u32 kvirt_area_unlisted = 0x20;

// Kernel protection: present, writable, accessed, dirty, global, no-execute.
constexpr u64 kvirt_kernel_prot = 0x163 | (u64(1) << 63);
constexpr u64 kvirt_kernel_exec_prot = 0x163;

extern kernel_virtual_area_record* kvirt_list_head;
extern rwlock kvirt_list_lock;  // guards the list

// Area records.
kernel_virtual_area_record* kvirt_area_reserve_range(uptr size, uptr alignment, u32 flags, uptr span_start,
                                                     uptr span_end, allocation_flags aflags, const void* caller);
kernel_virtual_area_record* kvirt_area_get_in(uptr size, u32 flags, uptr span_start, uptr span_end);
kernel_virtual_area_record* kvirt_area_reserve_in(uptr size, u32 flags, uptr span_start, uptr span_end,
                                                  const void* caller);
kernel_virtual_area_record* kvirt_area_get(uptr size, u32 flags);
kernel_virtual_area_record* kvirt_area_reserve(uptr size, u32 flags, const void* caller);
kernel_virtual_area_record* kvirt_area_lookup(const void* address);
kernel_virtual_area_record* kvirt_area_remove(const void* address);
void kvirt_area_free(kernel_virtual_area_record* area);
void kvirt_list_insert(kernel_virtual_area_record* area);
kernel_virtual_area_record* kvirt_area_alloc_ptes(uptr size, u64** entries);

// Virtually contiguous allocation.
void* kvirt_alloc_range(uptr size, uptr alignment, uptr span_start, uptr span_end, allocation_flags flags,
                        u64 protection, int node, const void* caller);
void* kvirt_alloc_node(uptr size, uptr alignment, allocation_flags flags, u64 protection, int node,
                       const void* caller);
void* kvirt_alloc(uptr size);
void* kvirt_alloc_zeroed(uptr size);
void* kvirt_alloc_on_node(uptr size, int node);
void* kvirt_alloc_zeroed_on_node(uptr size, int node);
void* kvirt_alloc_low(uptr size);
void* kvirt_alloc_user(uptr size);
void* kvirt_alloc_low_user(uptr size);
void* kvirt_alloc_executable(uptr size);
void* kvirt_alloc_with_protection(uptr size, allocation_flags flags, u64 protection);
void kvirt_free(const void* address);
void kvirt_unmap(const void* address);
void kvirt_release(const void* address, bool free_pages);

// Mapping.
void* kvirt_map_pages(page_record** pages, u32 count, u32 flags, u64 protection);
int kvirt_area_map_pages(kernel_virtual_area_record* area, u64 protection, page_record*** pages);
int kvirt_map_to_user(region_record* region, void* address, u32 page_offset);

// Byte access through every area, for the core-image file (never reachable from user space
// directly: its callers clamp and check what they pass).
u32 kvirt_read(char* buffer, const char* address, u32 count);
u32 kvirt_write(const char* buffer, char* address, u32 count);

// The area listing, record by record (one line per area).
int kvirt_list_open(text_iterator* it);
void* kvirt_list_start(text_iterator* it, u64* position);
void* kvirt_list_next(text_iterator* it, void* current, u64* position);
void kvirt_list_stop(text_iterator* it, void* current);
int kvirt_list_show(text_iterator* it, void* current);
// The four walking callbacks together (open first: it decides what the reads may show).
extern const text_iterator_ops kvirt_list_ops;

}  // namespace kern
