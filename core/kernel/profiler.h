#pragma once
// The kernel profiler: one counter per 2^shift bytes of kernel text. The tick (or the scheduler
// and sleep paths, by mode) counts into small per-CPU hash buffers that flip between two
// halves; a full buffer, or a reader of the profile file, folds them into the shared counters.
// Three notifier chains tell a profiling tool of task exits, task releases and unmaps.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct notify_block;
struct pifs_entry;
struct register_frame;
struct sleeping_mutex;
struct task_record;
struct file_ops;

// What is counted; 0 is off.
constexpr u32 profile_mode_cpu = 1;
constexpr u32 profile_mode_sched = 2;
constexpr u32 profile_mode_sleep = 3;
constexpr u32 profile_mode_outside = 4;

extern u32 profiling_mode;
extern u32 profile_shift;
extern u32* profile_hit_array;   // atomic counters; null until set up
extern u32 profile_length;
extern u32 profile_cpu_mask;
extern void (*profile_timer_hook)(register_frame* frame);
// Where the counters' text starts (the image's text; tests set their own).
extern uptr profile_text_start;

// One per-CPU buffer: 512 {counter index, hits} entries probed in groups of 8.
struct profile_hit_entry {
    u32 index;
    u32 hits;
};
constexpr u32 profile_buffer_entries = 512;
constexpr u32 profile_group_entries = 8;
constexpr u32 profile_group_count = profile_buffer_entries / profile_group_entries;
static_assert(sizeof(profile_hit_entry) * profile_buffer_entries == 4096);
struct profile_cpu_buffers {
    profile_hit_entry* buffer[2];
    u32 flip;   // the buffer counting now
};
extern KERN_PERCPU(profile_cpu_buffers, profile_cpu_hits);

// The boot option (also the attribute file's store): "sleep", "schedule" or "external",
// optionally followed by ",shift", or a plain shift for CPU-time profiling. Returns 1; a text
// it refuses leaves profiling off and says so in the log.
int profile_boot_option(const char* text);
// The option parsed: 0 with the mode and shift, or -22 (bad word, not a number, shift >= 32).
int profile_option_parse(const char* text, u32 length, u32* mode, u32* shift);
// Start-up: sizes the counters from the text, gives every possible CPU its buffers and
// creates the profile file. 0, -22 when no mode is chosen, -12, or -17 when already set up.
int profile_setup(u32 mode, u32 shift);
// The attribute file's store: the text parsed and the profiler set up; 0 or the error.
int profile_start_from_text(const char* text, u32 length);

void profile_hit_record(u32 type, uptr address, u32 hits);
void profiler_tick_sample(u32 type);
// The tick sample with the frame given (the tick passes this CPU's interrupt frame).
void profiler_tick_sample_frame(u32 type, register_frame* frame);

int profile_timer_hook_set(void (*hook)(register_frame* frame));
void profile_timer_hook_clear(void (*hook)(register_frame* frame));
// type 0: the task-exit chain, 1: the unmap chain; else -22.
int profile_event_hook_add(int type, notify_block* block);
int profile_event_hook_remove(int type, notify_block* block);
int profile_task_free_hook_add(notify_block* block);
int profile_task_free_hook_remove(notify_block* block);
void profile_task_exit_notify(task_record* task);
void profile_unmap_notify(uptr address);
// 1 when a callback took the task record over (the caller must not free it).
int profile_task_free_handoff(task_record* task);

void profiler_hit_buffers_flip(void* unused);
// Serialises flipping with folding and discarding the idle halves.
extern sleeping_mutex profile_buffers_mutex;
// Flips every CPU's buffers and adds the now idle halves to the counters (the caller holds
// no profiler lock; the fold takes profile_buffers_mutex).
void profile_buffers_fold();

// The profile file: the step (a 32-bit word) then the counters; a write clears them, one of
// exactly 4 bytes first asks the processor layer for a timer multiplier. The files' write
// operations check the administrator capability (21) before these.
long profile_buffer_show(char* user_buffer, u32 count, s64* position);
long profile_buffer_write(const char* user_buffer, u32 count);
extern const file_ops profile_file_ops;
// The profiled-CPU mask as hexadecimal text, and its write (a hexadecimal bitmap within the
// possible CPUs, else -22).
int profile_cpu_mask_show(char* text, u32 room);
long profile_cpu_mask_write(const char* user_buffer, u32 count);
extern const file_ops profile_cpu_mask_file_ops;
// Creates the mask file (mode 0600) in the directory given: 0 or -12.
int profile_cpu_mask_file_create(pifs_entry* dir);

}  // namespace kern
