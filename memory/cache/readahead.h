#pragma once
// Readahead of file pages: each open file keeps a window that follows sequential streams,
// ramps up to the file's window limit and falls back to reading only what was asked for on
// random access. A forced form reads a fixed range for the readahead call and the advice calls.
#include "base/types.h"

namespace kern {

struct file_mapping_record;
struct open_file;
struct page_record;
struct readahead_state;

// Window limit of files on the default device (128 KB of pages); the memory-only device reads
// nothing ahead. Set in pages; the device attribute file shows and takes it in KB.
extern u32 readahead_default_pages;
u32 readahead_device_pages(const file_mapping_record* m);

// A fresh file's state: the window limit from the mapping's backing device, no previous read.
void readahead_state_init(readahead_state* ra, file_mapping_record* m);
void readahead_on_marker(file_mapping_record* m, readahead_state* ra, open_file* f, page_record* page, u32 index,
                         u32 size);
void readahead_on_miss(file_mapping_record* m, readahead_state* ra, open_file* f, u32 index, u32 size);
u32 readahead_window_logic(file_mapping_record* m, readahead_state* ra, open_file* f, bool marker_hit, u32 index,
                           u32 requested);
u32 readahead_memory_bound(u32 pages);
u32 readahead_init_size(u32 requested, u32 maximum);
u32 readahead_next_size(u32 size, u32 maximum);
// Reads the window (start, size) with the marker at size - asynchronous size.
u32 readahead_submit(file_mapping_record* m, open_file* f, readahead_state* ra);
// Allocates and reads the pages of [first, first + count) not cached yet, marking the one at
// count - marker_distance; returns how many it allocated.
u32 readahead_pages_submit(file_mapping_record* m, open_file* f, u32 first, u32 count, u32 marker_distance);
long readahead_forced(file_mapping_record* m, open_file* f, u32 first, u32 count);

long readahead_syscall(u32 fd, s64 offset, u32 count);
// The register form: the offset comes as two words.
long readahead_call(u32 fd, u32 offset_low, u32 offset_high, u32 count);

}  // namespace kern
