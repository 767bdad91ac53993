#pragma once
// The mapped ring of an event: the control page user space reads counts and the ring's head
// from, the data pages records go into, and the output handle a writer fills a record through.
//
//   mapping:  | control page | data 0 | data 1 | ... | data n-1 |      n = 0 or a power of two
//   head/tail: 32-bit byte counts since creation; a record sits at head mod (n x 4096) and may
//   run over the end of the data area into data 0.
#include "base/types.h"
#include "trace/perf/pmc.h"

namespace kern {

struct open_file;
struct region_record;

// Capability word bits: one for direct counter reads, one for the time fields, so a reader
// never tries a counter read that faults only because the time fields are valid.
constexpr u64 control_user_reads = 1, control_user_time = 2;

struct pmc_control_page {
    u32 version;
    u32 compatible_version;
    u32 sequence;
    u32 counter_index;
    s64 count_offset;
    u64 time_enabled;
    u64 time_running;
    u64 capabilities;
    u16 counter_width;
    u16 time_shift;
    u32 time_multiplier;
    u64 time_offset;
    u8 reserved[1024 - 64];
    u64 data_head;
    u64 data_tail;
};
static_assert(__builtin_offsetof(pmc_control_page, capabilities) == 40);
static_assert(__builtin_offsetof(pmc_control_page, time_offset) == 56);
static_assert(__builtin_offsetof(pmc_control_page, data_head) == 1024);

struct pmc_record_header {
    u32 type;
    u16 misc;
    u16 size;
};
static_assert(sizeof(pmc_record_header) == 8);

constexpr u32 record_mapping = 1, record_lost = 2, record_name = 3, record_exit = 4, record_throttle = 5,
              record_unthrottle = 6, record_fork = 7, record_read = 8, record_sample = 9;
constexpr u32 ring_page = 4096;
constexpr u32 ring_flag_writable = 1;

struct pmc_ring {
    long refs;
    rcu_callback_head rcu;
    s32 page_count;
    s32 writable;
    u32 pending;      // poll bits the next poll reports
    u32 head;         // local atomics: written from the ring's one CPU, nested
    long nesting;
    u32 sample_counter;
    u32 wakeup;
    u32 lost;
    u32 wakeup_mark;
    spinlock event_lock;
    list_node event_list;  // events writing into or polling this ring
    pmc_control_page* control;
    u8* pages[];
};

struct pmc_output_handle {
    pmc_ring* ring;
    pmc_event* event;
    u32 wakeup;
    u32 page;
    u8* address;
    u32 left;
};

// The identity fields other records than samples carry (none unless asked for).
inline u32 event_identity_bytes(const pmc_event* e) {
    return (e->attr.flags & pmc_ids_on_all_records) ? e->identity_size : 0;
}

inline u32 ring_data_size(const pmc_ring* r) { return u32(r->page_count) * ring_page; }

pmc_ring* event_ring_alloc(int pages, u32 wakeup_mark, int cpu, u32 flags);
pmc_ring* ring_get(pmc_event* event);
void ring_put(pmc_ring* ring);
// Joins/leaves the ring's event list (a leaving event's readers are woken).
void ring_attach(pmc_event* event, pmc_ring* ring);
void ring_detach(pmc_event* event, pmc_ring* ring);
int event_output_begin(pmc_output_handle* handle, pmc_event* event, u32 size);
void ring_copy(pmc_output_handle* handle, const void* source, u32 length);
void event_output_end(pmc_output_handle* handle);
void event_user_page_update(pmc_event* event);
void ring_readers_wake(pmc_event* event);
int event_file_mmap(open_file* file, region_record* region);
u32 event_file_poll_mask(pmc_event* event);

// The processor's part of the control page: capability bits, counter width, time conversion.
void pmc_arch_page_fill(pmc_event* event, pmc_control_page* page, u64 now);

// Records (the identity fields and the side-band records).
void event_identity_write(pmc_output_handle* handle, pmc_event* event);
void event_throttle_record(pmc_event* event, int unthrottle);
u32 event_task_pid(pmc_event* event, task_record* task);
u32 event_task_tid(pmc_event* event, task_record* task);

// Deferred work of an event: a pending disable, a pending wake-up.
void event_pending_work(nmi_callback_item* item);
void event_deferred_queue(pmc_event* event);

}  // namespace kern
