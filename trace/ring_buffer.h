#pragma once
// The trace ring buffer: per CPU, a circular list of 4096-byte data pages holding
// variable-length binary events. Writers never lock: they reserve with same-CPU atomics, may
// nest (an interrupt or an NMI inside an open reservation) and publish only when the
// outermost one commits. Readers take whole pages out by swapping a spare page in at the head.
//
//            head link flag (1) on prev->next
//                  v
//   ... -> [P] ==> [H] -> [ ] -> [C] -> [T] -> ...      reader page R lives outside the ring
//          oldest unread ^        commit  tail (being written)
//
// The data pages and the event header are a binary interface read by user space.
#include "base/lib/local_atomic.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"

namespace kern {

// ---------------------------------------------------------------- page and event formats

constexpr u32 ring_page_size = 4096;
constexpr u32 ring_data_size = 4084;         // data area of a page
constexpr u32 ring_max_payload = 4076;       // data area less a long-form header
constexpr u32 ring_commit_mask = 0xfffff;    // bits 0-19 of the commit word and write index
constexpr u32 ring_commit_lost_events = 1u << 31;
constexpr u32 ring_commit_lost_stored = 1u << 30;

struct ring_data_page {
    u64 time_stamp;
    u32 commit;
    u8 data[ring_data_size];
};
static_assert(sizeof(ring_data_page) == ring_page_size);
static_assert(__builtin_offsetof(ring_data_page, commit) == 8);
static_assert(__builtin_offsetof(ring_data_page, data) == 12);

// First word of every event: bits 0-4 the type/length code, bits 5-31 the time delta.
using ring_event_header = u32;
constexpr u32 ring_code_long = 0;            // length in word 1
constexpr u32 ring_code_short_max = 28;
constexpr u32 ring_code_padding = 29;
constexpr u32 ring_code_time_extend = 30;
constexpr u32 ring_code_time_stamp = 31;
constexpr u32 ring_short_payload_max = 112;
constexpr u32 ring_delta_bits = 27;
constexpr u32 ring_delta_max = (1u << ring_delta_bits) - 1;

struct ring_event {
    u32 word[1];   // header, then word 1 (long form, padding, time extend) or payload
};

inline u32 ring_event_code(const ring_event* e) { return e->word[0] & 0x1f; }
inline u32 ring_event_delta(const ring_event* e) { return e->word[0] >> 5; }

// ---------------------------------------------------------------- records

constexpr uptr ring_page_flag_head = 1;
constexpr uptr ring_page_flag_update = 2;
constexpr uptr ring_page_flag_mask = 3;
constexpr u32 ring_write_count_unit = 1u << 20;   // update count in bits 20-31 of the write index

struct alignas(4) ring_page_desc {
    uptr next;                  // ring_page_desc*, flags in the low 2 bits
    ring_page_desc* prev;
    local_word write;           // reserved end offset | update count
    u32 read;                   // next unread offset (reader page)
    local_word entries;         // events reserved on the page | update count
    u32 real_end;               // where the data ends when the rest was padded
    ring_data_page* page;
    u32 head_overrun;           // atomic: the buffer's overrun count when this page became the head
};

struct trace_ring;

struct alignas(64) trace_ring_cpu {
    int cpu;
    s32 record_disabled;        // atomic; writing only at 0
    trace_ring* ring;
    spinlock reader_lock;
    spinlock buffer_lock;       // readers and resets only, with interrupts off
    ring_page_desc* pages;      // page anchor
    ring_page_desc* head_page;
    ring_page_desc* tail_page;
    ring_page_desc* commit_page;
    ring_page_desc* reader_page;
    u32 lost_events;
    u32 last_overrun;
    local_word bytes_written;
    local_word commit_overrun;
    local_word overrun;
    local_word entries;
    local_word committing;
    local_word commits;
    u32 entries_read;
    u32 bytes_read;
    u64 write_stamp;
    u64 read_stamp;
};

using ring_clock_fn = u64 (*)();

constexpr u32 ring_flag_overwrite = 1;
constexpr s32 ring_recording_off_bit = 0x100000;

struct trace_ring {
    u32 pages;
    u32 flags;
    int cpu_count;
    s32 record_disabled;        // atomic: nested disables | recording-off switch
    u32 cpu_mask;
    const lock_class_key* lock_key;
    sleeping_mutex mutex;
    trace_ring_cpu** buffers;
    notify_block cpu_notify;
    ring_clock_fn clock;
};

// Bit 0 rings on, bit 1 rings off for good; writers and swaps run only at exactly 1.
extern u32 ring_buffers_state;

// Where the rings get memory and how they wait for writers already inside to leave. The
// kernel's allocators and the scheduler-flavour grace period by default; tests put their own.
struct ring_environment {
    ring_data_page* (*page_alloc)();            // zeroed, no retries
    void (*page_free)(ring_data_page* page);
    void* (*record_alloc)(size_t size);         // zeroed, 64-byte aligned
    void (*record_free)(void* record);
    void (*grace_wait)();
    void (*swap_pause)();                       // none in the kernel: tests hold a reader in its page swap here
};
extern const ring_environment* ring_env;
extern const ring_environment ring_kernel_environment;

// ---------------------------------------------------------------- creation and settings

trace_ring* ring_alloc(u32 size, u32 flags, const lock_class_key* key);
trace_ring_cpu* ring_cpu_alloc(trace_ring* ring, int cpu);
int ring_cpu_hotplug_notify(notify_block* block, unsigned long action, void* cpu);
void ring_destroy(trace_ring* ring);
void ring_clock_set(trace_ring* ring, ring_clock_fn clock);
void ring_overwrite_set(trace_ring* ring, int on);
u32 ring_size_bytes(const trace_ring* ring);

// ---------------------------------------------------------------- enabling

void ring_record_disable(trace_ring* ring);
void ring_record_enable(trace_ring* ring);
void ring_recording_off(trace_ring* ring);
void ring_recording_on(trace_ring* ring);
int ring_record_is_on(const trace_ring* ring);
void ring_cpu_record_disable(trace_ring* ring, int cpu);
void ring_cpu_record_enable(trace_ring* ring, int cpu);
void ring_buffers_off_permanent();

// ---------------------------------------------------------------- writing

ring_event* ring_reserve(trace_ring* ring, u32 length);
void* ring_event_payload(ring_event* event);
s32 ring_event_length(const ring_event* event);
int ring_commit(trace_ring* ring, ring_event* event);
void ring_discard_commit(trace_ring* ring, ring_event* event);
int ring_write(trace_ring* ring, u32 length, const void* data);
u64 ring_clock_read(trace_ring* ring, int cpu);
inline void ring_time_normalize(trace_ring*, int, u64*) {}

// ---------------------------------------------------------------- counters

u32 ring_cpu_bytes(trace_ring* ring, int cpu);
u32 ring_cpu_entries(trace_ring* ring, int cpu);
u32 ring_cpu_overruns(trace_ring* ring, int cpu);
u32 ring_cpu_commit_overruns(trace_ring* ring, int cpu);
u32 ring_entries(trace_ring* ring);
u32 ring_overruns(trace_ring* ring);
u64 ring_oldest_ts(trace_ring* ring, int cpu);

// ---------------------------------------------------------------- reading

ring_event* ring_consume(trace_ring* ring, int cpu, u64* ts, u32* lost);
ring_event* ring_peek(trace_ring* ring, int cpu, u64* ts, u32* lost);
// The time of the event after the one ring_peek shows, for a reader that prints a record
// before it consumes it: 1, or 0 when no later one is committed.
int ring_peek_next_ts(trace_ring* ring, int cpu, u64* ts);
ring_data_page* ring_read_page_alloc();
void ring_read_page_free(ring_data_page* page);
int ring_read_page(trace_ring* ring, ring_data_page** page, u32 length, int cpu, int whole_only);

struct ring_iter {
    trace_ring_cpu* cpu_buffer;
    u32 head;                   // offset within the current page
    ring_page_desc* head_page;
    ring_page_desc* cache_reader_page;
    u32 cache_read;
    u64 read_stamp;
};

ring_iter* ring_iter_prepare(trace_ring* ring, int cpu);
void ring_iter_prepare_sync();
void ring_iter_start(ring_iter* iter);
void ring_iter_reset(ring_iter* iter);
ring_event* ring_iter_peek(ring_iter* iter, u64* ts);
ring_event* ring_iter_read(ring_iter* iter, u64* ts);
int ring_iter_at_end(ring_iter* iter);
void ring_iter_finish(ring_iter* iter);

int ring_cpu_empty(trace_ring* ring, int cpu);
int ring_empty(trace_ring* ring);
void ring_reset_cpu(trace_ring* ring, int cpu);
void ring_reset(trace_ring* ring);
int ring_swap_cpu(trace_ring* a, trace_ring* b, int cpu);
s32 ring_resize(trace_ring* ring, u32 size);

}  // namespace kern
