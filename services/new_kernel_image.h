#pragma once
// Loading a second kernel: the image record, its entry list of pages for the relocation code to
// move into place, and the two installed images (a restart target and a crash kernel).
//
//   head ──> [dest 0x100000|1][src a|8][src b|8][ind p|2] ──> page p: [src c|8][done|4]
//
// The relocation code walks the list, copying each source page to the current destination and
// advancing it one page; an indirection entry continues the walk in another page.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct page_record;
struct register_frame;
struct task_record;
struct sleeping_mutex;

constexpr u32 image_segments_max = 16;

// The user's description of one segment.
struct image_segment {
    const void* buffer;
    u32 buffer_size;
    u32 dest;       // physical
    u32 mem_size;
};
static_assert(sizeof(image_segment) == 16);

// Kind bits of an entry.
constexpr u32 image_entry_destination = 0x1;
constexpr u32 image_entry_indirection = 0x2;
constexpr u32 image_entry_done = 0x4;
constexpr u32 image_entry_source = 0x8;
constexpr u32 image_entries_per_page = 1024;

constexpr u8 image_type_normal = 0;
constexpr u8 image_type_crash = 1;

// Flags of the load call.
constexpr u32 image_flag_crash = 0x1;
constexpr u32 image_flag_bits_reserved = 0xfffe;
constexpr u32 image_arch_shift = 16;
constexpr u32 image_arch_i386 = 3;

struct kernel_image_record {
    u32 head;
    u32* entry;          // where the next entry goes
    u32* last_entry;     // the current page's last slot, kept for the link onward
    u32 destination;     // where the next source page goes
    u32 start;           // entry point
    page_record* control_code_page;
    page_record* swap_page;
    u32 segment_count;
    image_segment segments[image_segments_max];
    u8 type;
    u8 preserve_context;
    u64 control_page_next;  // crash images: next free control address; all ones otherwise
    list_node control_pages;
    list_node dest_pages;
    list_node unusable_pages;
    // The processor layer's identity tables for the control page: top, two middle, two leaf.
    page_record* arch_tables[5];
};

extern kernel_image_record* loaded_new_kernel;
extern kernel_image_record* loaded_crash_kernel;
extern sleeping_mutex image_mutex;

// The reserved physical range for the crash kernel (inclusive; end 0: none).
struct crash_range {
    u64 start;
    u64 end;
};
extern crash_range crash_reserved_range;

// Where image pages come from (tests hand out chosen frames). Blocks of 2^order pages.
struct image_page_source {
    page_record* (*alloc)(unsigned order);
    void (*free)(page_record* page, unsigned order);
};
extern const image_page_source* image_pages;
extern const image_page_source image_pages_default;

long image_load_syscall(u32 entry, u32 count, const image_segment* user_segments, u32 flags);

// Steps of the load, for the call and its tests. The record is the caller's to free on error.
int image_segments_copy(kernel_image_record** out, u32 entry, u32 count, const image_segment* user_segments);
int image_crash_checks(const kernel_image_record* image);
page_record* image_control_pages_alloc(kernel_image_record* image, unsigned order);
page_record* image_page_for_destination(kernel_image_record* image, u32 dest);
int image_entry_add(kernel_image_record* image, u32 entry);
int image_segment_load(kernel_image_record* image, const image_segment* segment);
int image_prepare(kernel_image_record* image, u8 type);
void image_free(kernel_image_record* image);

// Restart into loaded_new_kernel: -16 or -22; does not return otherwise.
int reboot_into_loaded_image();

// The crash path.
int crash_should_enter(const task_record* task);
void crash_enter(register_frame* frame);
// How the crash entry leaves for the crash kernel (tests stop here).
extern void (*crash_jump)(kernel_image_record* image);
u64 crash_reserve_size_get();
int crash_reserve_shrink(u64 size);

}  // namespace kern
