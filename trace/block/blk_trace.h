#pragma once
// Block-I/O tracing: fixed binary records of every step a device's requests take, written by
// probes on the block layer's trace points into a data channel of per-CPU files (or, with the
// block tracer current, into the trace ring).
//
//   control request / attribute ─> blk_trace_state ──(one exchange)──> queue->trace_state
//   trace point ─> probe ─> blk_trace_add ─> filter ─> channel buffer of this CPU
//                                                   └─> trace ring (tracer plugin on)
//
// The state is published whole with one compare-exchange and taken out with one exchange;
// probes read it with preemption off, so it is freed one scheduler grace period later.
#include <cstdarg>

#include "base/types.h"
#include "trace/trace_core.h"

namespace kern {

struct block_device_record;
struct block_queue;
struct block_request;
struct data_channel;
struct direntry;
struct trace_iterator;

// The binary record of the channel files (little-endian), followed by its payload.
struct blk_trace_record {
    u32 magic;      // blk_trace_magic
    u32 sequence;   // per CPU, first record 1
    u64 time;       // monotonic nanoseconds
    u64 sector;
    u32 bytes;
    u32 action;     // categories in bits 16-31, code in bits 0-15
    u32 pid;
    u32 device;     // major << 20 | minor
    u32 cpu;
    u16 error;
    u16 payload_length;
};
static_assert(sizeof(blk_trace_record) == 48);
static_assert(offsetof(blk_trace_record, sector) == 16 && offsetof(blk_trace_record, action) == 28);
static_assert(offsetof(blk_trace_record, cpu) == 40 && offsetof(blk_trace_record, payload_length) == 46);

constexpr u32 blk_trace_magic = 0x65617407;  // magic in the upper 24 bits, version 7

// Payload of a remap record; every field big-endian.
struct blk_remap_info {
    u32 device_from;
    u32 device_to;
    u64 sector_from;
};
static_assert(sizeof(blk_remap_info) == 16);

// The set-up control request's argument, read from and written back to user space.
struct blk_trace_setup_request {
    char name[32];         // filled in by the system
    u16 category_mask;     // 0: all
    u16 unused;
    u32 subbuf_size;
    u32 subbuf_count;
    u64 first_sector;      // 0 keeps the default
    u64 last_sector;       // 0 keeps the default
    u32 pid;               // 0: every process
};
static_assert(sizeof(blk_trace_setup_request) == 64);
static_assert(offsetof(blk_trace_setup_request, subbuf_size) == 36 && offsetof(blk_trace_setup_request, first_sector) == 44);
static_assert(offsetof(blk_trace_setup_request, last_sector) == 52 && offsetof(blk_trace_setup_request, pid) == 60);

// Control request codes.
constexpr u32 blk_trace_cmd_setup = 0xC0401273;
constexpr u32 blk_trace_cmd_start = 0x1274;
constexpr u32 blk_trace_cmd_stop = 0x1275;
constexpr u32 blk_trace_cmd_teardown = 0x1276;

// A channel's per-CPU buffer may hold at most this much: set-up asks more only by mistake,
// and the pages come out of the kernel's own address space.
constexpr u64 blk_trace_buffer_max = 16u << 20;

// Action codes (bits 0-15).
enum : u32 {
    blk_ta_queue = 1, blk_ta_backmerge = 2, blk_ta_frontmerge = 3, blk_ta_getrq = 4, blk_ta_sleeprq = 5,
    blk_ta_requeue = 6, blk_ta_issue = 7, blk_ta_complete = 8, blk_ta_plug = 9, blk_ta_unplug_io = 10,
    blk_ta_unplug_timer = 11, blk_ta_insert = 12, blk_ta_split = 13, blk_ta_bounce = 14, blk_ta_remap = 15,
    blk_ta_abort = 16, blk_ta_drv_data = 17,
};
// Categories: bit n of the 16-bit mask is bit 16 + n of an action.
enum : u32 {
    blk_tc_read = 1u << 0, blk_tc_write = 1u << 1, blk_tc_flush = 1u << 2, blk_tc_sync = 1u << 3,
    blk_tc_queue = 1u << 4, blk_tc_requeue = 1u << 5, blk_tc_issue = 1u << 6, blk_tc_complete = 1u << 7,
    blk_tc_fs = 1u << 8, blk_tc_pc = 1u << 9, blk_tc_notify = 1u << 10, blk_tc_ahead = 1u << 11,
    blk_tc_meta = 1u << 12, blk_tc_discard = 1u << 13, blk_tc_drv_data = 1u << 14, blk_tc_fua = 1u << 15,
};
constexpr u32 blk_tc_act(u32 category) { return category << 16; }
// Note records.
constexpr u32 blk_tn_process = blk_tc_act(blk_tc_notify) | 0;
constexpr u32 blk_tn_timestamp = blk_tc_act(blk_tc_notify) | 1;
constexpr u32 blk_tn_message = blk_tc_act(blk_tc_notify) | 2;

// The request flag word the records are built from (the block layer's modes translated).
enum : u32 {
    blk_rq_write = 0x1, blk_rq_sync = 0x10, blk_rq_meta = 0x20, blk_rq_discard = 0x80, blk_rq_secure = 0x100,
    blk_rq_fua = 0x400, blk_rq_flush = 0x800, blk_rq_ahead = 0x1000,
};
u32 blk_mode_trace_flags(u32 mode);

constexpr u32 blk_message_size = 128;

// States of a trace.
constexpr int blk_state_setup = 1, blk_state_running = 2, blk_state_stopped = 3;

struct blk_trace_state {
    int state;
    data_channel* channel;          // null for a trace made through the attributes
    u32* sequence;                  // per CPU
    char* message_buffers;          // per CPU, blk_message_size each
    u16 category_mask;
    u64 first_sector;
    u64 last_sector;
    u32 pid;
    u32 device;
    direntry* directory;
    direntry* dropped_file;
    direntry* message_file;
    u32 dropped;                    // atomic: sub-buffer switches refused
};

extern s32 blk_probe_users;
extern direntry* blk_debug_root;
extern sleeping_mutex blk_tree_mutex;
extern u32 blk_trace_generation;
extern int blk_tracer_on;
extern trace_array* blk_tracer_array;
extern u32 blk_tracer_options;  // bit 0 classic output

// Control requests, under the device's mutex; -1 without capability 21, -25 for other codes.
long blk_trace_control(block_device_record* dev, u32 code, uptr user_argument);
// The user's set-up request as it stands: 0, or -22 for a size or count of 0 or a buffer
// beyond blk_trace_buffer_max, or a last sector before the first.
int blk_trace_setup_check(const blk_trace_setup_request* req);
// The request's name from the device's: at most 31 characters, '/' replaced by '_', the rest 0.
void blk_trace_name_fill(blk_trace_setup_request* req, const char* name);
// 0, -14 (copy fault; the set-up undone) or the set-up's error: -22, -12, -2, -5, -16.
int blk_trace_setup(block_queue* q, const char* name, u32 device, block_device_record* bdev, uptr user_argument);
// With the request in kernel memory: fills its name and installs the trace.
int blk_trace_setup_core(block_queue* q, const char* name, u32 device, block_device_record* bdev,
                         blk_trace_setup_request* req);
// A trace without data channel (the attributes' enable): full mask, the device's default
// range, probes attached; 0, -12 or -16.
int blk_trace_setup_queue(block_queue* q, block_device_record* bdev);
int blk_trace_startstop(block_queue* q, int start);  // 0 or -22
int blk_trace_remove(block_queue* q);                // 0 or -22
void blk_trace_shutdown(block_queue* q);             // the queue goes away

// Records.
void blk_trace_add(blk_trace_state* bt, u64 sector, u32 bytes, u32 rq_flags, u32 action, int error, u32 payload_length,
                   const void* payload);
void blk_trace_note(blk_trace_state* bt, u32 pid, u32 action, const void* data, u32 length);
void blk_trace_message(blk_trace_state* bt, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void blk_driver_data_add(block_queue* q, block_request* r, u32 payload_length, const void* payload);
// The 17 probes; a failure to attach one draws a warning.
void blk_probes_register();
void blk_probes_unregister();

// Device attributes of a queue's trace (the store side needs capability 21).
enum blk_attr : int { blk_attr_enable = 0, blk_attr_act_mask, blk_attr_pid, blk_attr_start_lba, blk_attr_end_lba };
long blk_attr_show(block_device_record* dev, int attr, char* page);
long blk_attr_store(block_device_record* dev, int attr, const char* text, u32 count);
// Those attributes as the trace/ directory of every disk and partition directory.
struct kofs_group;
extern const kofs_group blk_trace_attr_group;

// Text of records (the tracer plugin).
constexpr u32 blk_rwbs_size = 8;
void blk_rwbs_fill(char* text, u32 bytes, u32 action);
void blk_flags_rwbs_fill(char* text, u32 rq_flags, u32 bytes);
extern tracer_ops blk_tracer;
int blk_event_print(trace_iterator* iter, u32 flags);
int blk_record_binary_print(trace_iterator* iter, u32 flags);
int blk_line_print(trace_iterator* iter, bool classic);
int blk_tracer_register();

#if !KERN_IMAGE
// Host tests: forget the debug directory (the file system instance went away).
void blk_trace_forget();
#endif

}  // namespace kern
