#pragma once
// The machine-check event log: 32 records kept without a lock, written by the exception
// handler, the poller and the thermal code; offered to a chain of decoders first, announced to
// readers of the log device and to an optional trigger program, and read out (and cleared)
// through the log device, misc minor 227.
#include "base/types.h"
#include "sched/waits/notifier.h"
#include "sched/waits/wait.h"
#include "x86/mce/mce.h"

namespace kern {

struct inode_record;
struct open_file;
struct poll_table_record;
struct text_iterator;
struct file_ops;

constexpr u32 mce_log_slots = 32;
constexpr u32 mce_log_overflow = 1;
constexpr u32 mce_log_bytes = mce_log_slots * sizeof(machine_check_record);  // 2816

struct mce_log_buffer {
    u32 next;     // the first free slot
    u32 flags;    // mce_log_overflow: records were dropped
    machine_check_record entry[mce_log_slots];
};
static_assert(sizeof(mce_log_buffer) == 8 + 32 * 88);

extern mce_log_buffer mce_log;
extern u32 mce_notify_pending;
extern notify_chain_atomic mce_decoder_chain;
extern wait_head_record mce_log_waitq;

// The single entry point for logging; any context, no lock.
void mce_log_record(machine_check_record* m);
// 1 when records were logged since the last call, else 0.
int mce_notify();
// From exception context, later: notify, then run the action-optional work when queued.
void mce_deferred_notify();
void mce_record_print(const machine_check_record* m);

// Decoders see every record before it is logged (event 0, the record); one answering
// notify_stop keeps it out of the log. A new decoder is shown what the log holds.
int mce_decoder_register(notify_block* block);
int mce_decoder_unregister(notify_block* block);

// The log device: character major 10, minor 227.
constexpr u32 mce_device_major = 10, mce_device_minor = 227;
constexpr u32 mce_ioctl_record_length = 0x80044d01;
constexpr u32 mce_ioctl_log_length = 0x80044d02;
constexpr u32 mce_ioctl_flags_take = 0x80044d03;
constexpr u32 mce_open_exclusive_flag = 0x80;

int mce_device_open(inode_record* inode, open_file* file);
int mce_device_release(inode_record* inode, open_file* file);
long mce_device_read(open_file* file, char* user_buffer, u32 count, s64* position);
u32 mce_device_poll(open_file* file, poll_table_record* table);
long mce_device_ioctl(open_file* file, u32 command, uptr argument);
long mce_device_write(open_file* file, const char* user_buffer, u32 count, s64* position);
extern const file_ops mce_device_ops;
// An error-injection facility may take the device's writes; none by default.
extern long (*mce_write_hook)(open_file* file, const char* user_buffer, u32 count, s64* position);

// The trigger program, run (without waiting) when events were logged.
constexpr u32 mce_trigger_path_size = 128;
extern char mce_trigger_path[mce_trigger_path_size];
long mce_trigger_show(char* page);
long mce_trigger_store(const char* text, size_t count);

// The debug files' contents: one line per severity row, and any write clears the flags.
int mce_severity_coverage_show(text_iterator* it, void* unused);
void mce_severity_coverage_clear();

// Published once the kernel-object tree exists: a directory per CPU with the settings.
int mce_device_files_publish();
// Called at the debug file system's first mount: its machine-check directory.
void mce_debug_files_publish();

#if !KERN_IMAGE
// Host tests: the device's open and first-read state, the trigger and the hook as at boot.
void mce_log_device_reset();
#endif

}  // namespace kern
