// Records: the identity fields, samples, throttle records and the side-band records of names
// and mappings that let a reader make sense of the samples.
#include "base/lib/string.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "trace/perf/pmc_ring.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Raised by event_alloc and lowered by counters_undo, for events without a parent only.
extern long mapping_users, name_users, task_users;

namespace {

// The low two bits of cs hold the privilege level on x86: a user selector such as 0x33 gives 2, a
// kernel one such as 0x10 gives 1. Without a frame the sample counts as kernel.
u16 sample_misc(const register_frame* frame) {
    if (!frame) return 1;
    return (frame->cs & 3) ? 2 : 1;
}

// Numbers are given as the event's own id namespace sees them, so the same task can have different
// numbers in two events' records. A child uses its parent's namespace; without a namespace the
// global numbers are used, and no task gives 0.
u32 pid_in(pmc_event* e, task_record* t, bool process) {
    if (!t) return 0;
    if (e->parent) e = e->parent;
    auto* ns = static_cast<const id_namespace*>(e->id_namespace);
    if (!ns) return u32(process ? t->thread_group_id : t->id_number);
    return u32(process ? task_process_number_ns(t, ns) : task_number_ns(t, id_link_task, ns));
}

// Writes a side-band record (header, fixed fields, then the identity fields) to one event.
void side_band_write(pmc_event* e, u32 type, u16 misc, const void* fields, u32 size) {
    pmc_output_handle h;
    pmc_record_header header{type, misc, u16(8 + size + event_identity_bytes(e))};
    // A nonzero result means no space was reserved: the record is dropped and event_output_end
    // must not be called. Otherwise the copies below must add up to exactly header.size.
    if (event_output_begin(&h, e, header.size)) return;
    ring_copy(&h, &header, sizeof(header));
    ring_copy(&h, fields, size);
    event_identity_write(&h, e);
    event_output_end(&h);
}

// Every event of a context that is on and asked for records of this kind.
template <typename F>
void context_deliver(pmc_context* ctx, u64 wanted, F f) {
    // A task may have no context for a unit. The callback runs under the context's spinlock with
    // interrupts off, so it must not sleep or take that lock again.
    if (!ctx) return;
    u32 saved = spinlock_acquire_irqsave(&ctx->lock);
    list_for_each(n, &ctx->event_list) {
        pmc_event* e = container_of(n, pmc_event, context_link);
        // Inactive events still get records, as they are enabled but merely not counting now;
        // lower states are skipped. One matching bit of wanted is enough.
        if (e->state < pmc_state_inactive || !(e->attr.flags & wanted)) continue;
        if (e->cpu != -1 && e->cpu != this_cpu_id()) continue;
        f(e);
    }
    spinlock_release_irqrestore(&ctx->lock, saved);
}

// Visits the contexts of this CPU and of the current task, not those of the task a record
// describes, so a notifier must run in the context whose events should hear of it.
template <typename F>
void deliver(u64 wanted, F f) {
    task_record* t = current_task();
    list_for_each(n, &pmc_units) {
        pmc_unit_ops* unit = container_of(n, pmc_unit_ops, link);
        if (!unit->cpu_contexts) continue;
        pmc_cpu_context* cpuctx = cpu_context_of(unit, this_cpu_id());
        // Units can share one CPU context; only the one marked as its unique unit delivers, or
        // events would get the record twice.
        if (cpuctx->unique_unit != unit) continue;
        context_deliver(&cpuctx->ctx, wanted, f);
        if (t && unit->context_kind >= 0) context_deliver(static_cast<pmc_context*>(t->event_contexts[unit->context_kind]), wanted, f);
    }
}

}  // namespace

u32 event_task_pid(pmc_event* e, task_record* t) { return pid_in(e, t, true); }
u32 event_task_tid(pmc_event* e, task_record* t) { return pid_in(e, t, false); }

// The order of these fields is part of the record format, and their number must agree with the
// size reserved by the caller. Without the flag nothing is written.
void event_identity_write(pmc_output_handle* h, pmc_event* e) {
    if (!(e->attr.flags & pmc_ids_on_all_records)) return;
    u64 s = e->attr.sample_content;
    u64 out[6];
    u32 n = 0;
    task_record* t = current_task();
    // The process number fills the low half and the thread number the high half, so on x86 a
    // reader finds the process number first in memory.
    if (s & sample_task_ids) out[n++] = u64(event_task_pid(e, t)) | u64(event_task_tid(e, t)) << 32;
    if (s & sample_time) out[n++] = pmc_clock();
    // The event id is the parent's for a child, so samples of all children group together, while
    // the stream id tells them apart.
    if (s & sample_event_id) out[n++] = e->parent ? e->parent->id : e->id;
    if (s & sample_stream_id) out[n++] = e->id;
    if (s & sample_cpu) out[n++] = u64(u32(this_cpu_id()));
    ring_copy(h, out, n * 8);
}

void event_throttle_record(pmc_event* e, int unthrottle) {
    u64 fields[3] = {pmc_clock(), e->parent ? e->parent->id : e->id, e->id};
    side_band_write(e, unthrottle ? record_unthrottle : record_throttle, 0, fields, sizeof(fields));
}

// A sample: the fields the sample content selects, in their fixed order.
void event_sample_output(pmc_event* e, void* sample, register_frame* frame) {
    u64 s = e->attr.sample_content;
    u64 fields[16];
    u32 n = 0;
    task_record* t = current_task();
    if (s & sample_ip) fields[n++] = frame ? frame->ip : 0;
    if (s & sample_task_ids) fields[n++] = u64(event_task_pid(e, t)) | u64(event_task_tid(e, t)) << 32;
    if (s & sample_time) fields[n++] = pmc_clock();
    // The pointer's value itself is the address reported; nothing is read through it.
    if (s & sample_address) fields[n++] = u64(uptr(sample));
    if (s & sample_event_id) fields[n++] = e->parent ? e->parent->id : e->id;
    if (s & sample_stream_id) fields[n++] = e->id;
    if (s & sample_cpu) fields[n++] = u64(u32(this_cpu_id()));
    if (s & sample_period) fields[n++] = e->hw.last_period;
    u64 read[3 + 2];
    u32 r = 0;
    if (s & sample_read_values) {
        // The single layout; counts are taken as they stand (no cross-CPU read in an overflow).
        u64 now = pmc_clock() + e->shadow_time;
        read[r++] = e->count + e->child_count;
        if (e->attr.read_layout & read_time_enabled) read[r++] = now - e->enabled_stamp + e->child_time_enabled;
        if (e->attr.read_layout & read_time_running) read[r++] = now - e->running_stamp + e->child_time_running;
        if (e->attr.read_layout & read_event_id) read[r++] = e->parent ? e->parent->id : e->id;
        // Leaves before any ring space is reserved, so the sample is dropped whole and the ring
        // stays consistent.
        if (e->attr.read_layout & read_group) return;  // group values in samples are not built
    }
    u64 tail[3];
    u32 k = 0;
    // A zero count tells the reader that no chain entries follow; the branch word below works the
    // same way.
    if (s & sample_call_chain) tail[k++] = 0;
    if (s & sample_raw) tail[k++] = 4;  // size 4, a zero word: no raw data
    if (s & sample_branches) tail[k++] = 0;
    // The header plus one word per field: three fixed fields, one read value and an empty call
    // chain give 8 + 8 x 5 = 48 bytes.
    u32 size = 8 + 8 * (n + r + k);
    pmc_output_handle h;
    if (event_output_begin(&h, e, size)) return;
    pmc_record_header header{record_sample, sample_misc(frame), u16(size)};
    ring_copy(&h, &header, sizeof(header));
    ring_copy(&h, fields, n * 8);
    ring_copy(&h, read, r * 8);
    u32 at = 0;
    if (s & sample_call_chain) ring_copy(&h, &tail[at++], 8);
    if (s & sample_raw) ring_copy(&h, &tail[at++], 8);
    pmc_ring* ring = h.ring;
    if (!(e->attr.flags & pmc_wake_by_bytes) && e->attr.wakeup_count_or_bytes) {
        // The counter sits in the ring, so events redirected to one ring share it. With a wakeup
        // count of 4, the fourth sample brings the counter back to 0 and marks a wakeup.
        if (++ring->sample_counter >= e->attr.wakeup_count_or_bytes) {
            ring->sample_counter -= e->attr.wakeup_count_or_bytes;
            ring->wakeup++;  // moves past the begin's mark: the end wakes readers
        }
    }
    if (s & sample_branches) ring_copy(&h, &tail[at++], 8);
    event_output_end(&h);
}

// A fork: the child's ids, the forking task's as the parents', to every event that wants task,
// mapping or name records.
void event_fork_notify(task_record* task) {
    // The cheap way out when nobody listens. All three counts are tested because an event asking
    // for any of these records gets forks too.
    if (!__atomic_load_n(&task_users, __ATOMIC_RELAXED) && !__atomic_load_n(&mapping_users, __ATOMIC_RELAXED) &&
        !__atomic_load_n(&name_users, __ATOMIC_RELAXED))
        return;
    task_record* parent = current_task();
    struct {
        u32 pid, ppid, tid, ptid;
        u64 time;
    } fields{};
    fields.time = pmc_clock();
    deliver(pmc_report_tasks | pmc_report_mappings | pmc_report_data_mappings | pmc_report_names, [&](pmc_event* e) {
        // Filled in again for each event, since the numbers depend on that event's namespace.
        fields.pid = event_task_pid(e, task);
        fields.tid = event_task_tid(e, task);
        fields.ppid = event_task_pid(e, parent);
        fields.ptid = event_task_tid(e, parent);
        side_band_write(e, record_fork, 0, &fields, sizeof(fields));
    });
}

void event_name_change_notify(task_record* task) {
    if (!__atomic_load_n(&name_users, __ATOMIC_RELAXED)) return;
    struct {
        u32 pid, tid;
        char name[16];
    } fields{};
    u32 len = 0;
    // Stops at 15 characters, so the zeroed 16-byte buffer always keeps a terminator.
    while (len < 15 && task->command_name[len]) {
        fields.name[len] = task->command_name[len];
        len++;
    }
    // Two ids, then the name with its terminator rounded up to 8 bytes: "bash" takes 5, rounded to
    // 8, for 16 in all.
    u32 size = 8 + ((len + 1 + 7) & ~7u);
    deliver(pmc_report_names, [&](pmc_event* e) {
        fields.pid = event_task_pid(e, task);
        fields.tid = event_task_tid(e, task);
        side_band_write(e, record_name, 0, &fields, size);
    });
}

void event_mapping_notify(void* region_pointer) {
    if (!__atomic_load_n(&mapping_users, __ATOMIC_RELAXED)) return;
    auto* r = static_cast<region_record*>(region_pointer);
    struct {
        u32 pid, tid;
        u64 start, length, offset;
        char name[16];
    } fields{};
    const char* label;
    address_space_record* space = r->owner;
    // The file test comes first, so a file mapping is never labelled heap or stack, and the null
    // test must precede the lines that read the address space.
    if (r->file) label = "//file";  // the path is not built here: a fixed label
    else if (!space) label = "//no-space";
    else if (r->start <= space->break_start && r->end >= space->break_end) label = "[heap]";
    else if (r->start <= space->stack_start && r->end >= space->stack_start) label = "[stack]";
    else label = "//anon";
    // A label must stay under 16 characters, as the copy below adds no terminator and relies on
    // the zeroed array for it.
    u32 len = u32(strlen(label));
    memcpy(fields.name, label, len);
    fields.start = r->start;
    fields.length = r->end - r->start;
    // The region keeps its offset in 4096-byte pages, the record in bytes: page 3 becomes 12288.
    fields.offset = u64(r->page_offset) * 4096;
    // The fixed part is 32 bytes; "[stack]" with its terminator fills exactly 8 more, giving 40.
    u32 size = 32 + ((len + 1 + 7) & ~7u);
    // Executable and data mappings are asked for separately, so an event that wants only one kind
    // does not see the other.
    u64 wanted = (r->flags & rf_exec) ? pmc_report_mappings : pmc_report_data_mappings;
    task_record* t = current_task();
    deliver(wanted, [&](pmc_event* e) {
        fields.pid = event_task_pid(e, t);
        fields.tid = event_task_tid(e, t);
        side_band_write(e, record_mapping, 2, &fields, size);
    });
}

}  // namespace kern
