// Records: the identity fields, samples, throttle, fork, exit and read records, and the
// side-band records of names and mappings (files by their paths) that let a reader make sense
// of the samples.
#include "base/lib/string.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "base/assertion.h"
#include "trace/perf/pmc_callchain.h"
#include "trace/perf/pmc_ring.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_render.h"
#include "x86/entry/register_frame.h"

namespace kern {

extern long mapping_users, name_users, task_users;

namespace {

u16 sample_misc(const register_frame* frame) {
    if (!frame) return 1;
    return (frame->cs & 3) ? 2 : 1;
}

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
    if (event_output_begin(&h, e, header.size)) return;
    ring_copy(&h, &header, sizeof(header));
    ring_copy(&h, fields, size);
    event_identity_write(&h, e);
    event_output_end(&h);
}

// Every event of a context that is on and asked for records of this kind.
template <typename F>
void context_deliver(pmc_context* ctx, u64 wanted, F f) {
    if (!ctx) return;
    u32 saved = spinlock_acquire_irqsave(&ctx->lock);
    list_for_each(n, &ctx->event_list) {
        pmc_event* e = container_of(n, pmc_event, context_link);
        if (e->state < pmc_state_inactive || !(e->attr.flags & wanted)) continue;
        if (e->cpu != -1 && e->cpu != this_cpu_id()) continue;
        f(e);
    }
    spinlock_release_irqrestore(&ctx->lock, saved);
}

// To the CPU contexts of this CPU, then to the running task's contexts; with `exiting` set, to
// the given context (or none) of its kind instead: the task has let go of its contexts.
template <typename F>
void deliver(u64 wanted, F f, bool exiting = false, pmc_context* given = nullptr) {
    task_record* t = current_task();
    list_for_each(n, &pmc_units) {
        pmc_unit_ops* unit = container_of(n, pmc_unit_ops, link);
        if (!unit->cpu_contexts) continue;
        pmc_cpu_context* cpuctx = cpu_context_of(unit, this_cpu_id());
        if (cpuctx->unique_unit != unit) continue;
        context_deliver(&cpuctx->ctx, wanted, f);
        if (unit->context_kind < 0) continue;
        if (exiting) {
            if (given && given->unit->context_kind == unit->context_kind) context_deliver(given, wanted, f);
        } else if (t) {
            context_deliver(static_cast<pmc_context*>(t->event_contexts[unit->context_kind]), wanted, f);
        }
    }
}

bool side_band_wanted() {
    return __atomic_load_n(&task_users, __ATOMIC_RELAXED) || __atomic_load_n(&mapping_users, __ATOMIC_RELAXED) ||
           __atomic_load_n(&name_users, __ATOMIC_RELAXED);
}

}  // namespace

u32 event_task_pid(pmc_event* e, task_record* t) { return pid_in(e, t, true); }
u32 event_task_tid(pmc_event* e, task_record* t) { return pid_in(e, t, false); }

void event_identity_write(pmc_output_handle* h, pmc_event* e) {
    if (!(e->attr.flags & pmc_ids_on_all_records)) return;
    u64 s = e->attr.sample_content;
    u64 out[6];
    u32 n = 0;
    task_record* t = current_task();
    if (s & sample_task_ids) out[n++] = u64(event_task_pid(e, t)) | u64(event_task_tid(e, t)) << 32;
    if (s & sample_time) out[n++] = pmc_clock();
    if (s & sample_event_id) out[n++] = e->parent ? e->parent->id : e->id;
    if (s & sample_stream_id) out[n++] = e->id;
    if (s & sample_cpu) out[n++] = u64(u32(this_cpu_id()));
    ring_copy(h, out, n * 8);
}

void event_throttle_record(pmc_event* e, int unthrottle) {
    u64 fields[3] = {pmc_clock(), e->parent ? e->parent->id : e->id, e->id};
    side_band_write(e, unthrottle ? record_unthrottle : record_throttle, 0, fields, sizeof(fields));
}

namespace {

// Read values in the event's read layout, each handed to `put`. `live`: inside a sample, where
// times run to now and group members active on this CPU are brought up to date through their
// unit first (an overflow cannot wait for another CPU); otherwise the totals as they stand.
template <typename F>
void read_values_emit(pmc_event* e, bool live, F put) {
    u64 layout = e->attr.read_layout;
    u64 now = pmc_clock() + e->shadow_time;
    auto value_of = [](pmc_event* m) {
        return __atomic_load_n(&m->count, __ATOMIC_RELAXED) + __atomic_load_n(&m->child_count, __ATOMIC_RELAXED);
    };
    auto id_of = [](pmc_event* m) { return m->parent ? m->parent->id : m->id; };
    auto times = [&](pmc_event* m) {
        if (layout & read_time_enabled)
            put(live ? now - m->enabled_stamp + m->child_time_enabled : m->total_time_enabled + m->child_time_enabled);
        if (layout & read_time_running)
            put(live ? now - m->running_stamp + m->child_time_running : m->total_time_running + m->child_time_running);
    };
    if (!(layout & read_group)) {
        put(value_of(e));
        times(e);
        if (layout & read_event_id) put(id_of(e));
        return;
    }
    pmc_event* leader = e->leader;
    put(u64(1 + leader->member_count));
    times(leader);
    auto member = [&](pmc_event* m) {
        if (live && m != e && m->state == pmc_state_active && m->on_cpu == this_cpu_id()) m->unit->read(m);
        put(value_of(m));
        if (layout & read_event_id) put(id_of(m));
    };
    member(leader);
    list_for_each(l, &leader->siblings) member(container_of(l, pmc_event, group_link));
}

u32 raw_padded(u32 size) { return ((size + 4 + 7) & ~7u) - 4; }

}  // namespace

// Fills what the event's sample content selects and sizes the record:
//   header | ip | pid tid | time | addr | id | stream | cpu | period | read | chain | raw | branches
void event_sample_prepare(pmc_sample_data* d, pmc_event* e, register_frame* frame) {
    u64 s = e->attr.sample_content;
    task_record* t = current_task();
    d->content = s;
    d->misc = sample_misc(frame);
    u32 size = 8 + e->header_size + e->identity_size;
    if (s & sample_ip) d->ip = frame ? frame->ip : 0;
    if (s & sample_task_ids) {
        d->pid = event_task_pid(e, t);
        d->tid = event_task_tid(e, t);
    }
    if (s & sample_time) d->time = pmc_clock();
    if (s & sample_event_id) d->id = e->parent ? e->parent->id : e->id;
    if (s & sample_stream_id) d->stream_id = e->id;
    if (s & sample_cpu) d->cpu = u32(this_cpu_id());
    if (s & sample_call_chain) {
        d->call_chain = frame ? event_callchain_capture(frame) : nullptr;
        size += d->call_chain ? 8 * u32(1 + d->call_chain->count) : 8;
    }
    if (s & sample_raw) {
        if (d->raw) {
            // The record must stay 8-byte aligned in the ring: an odd-sized trace record goes
            // out zero-padded, its size field counting the padding.
            static bool warned;
            if (((d->raw_size + 4) & 7) && !warned) {
                warned = true;
                KERN_ASSERT_WARN(!((d->raw_size + 4) & 7));
            }
            size += 4 + raw_padded(d->raw_size);
        } else {
            size += 8;
        }
    }
    if (s & sample_branches) size += d->branches ? 8 + 24 * u32(d->branches[0]) : 8;
    d->size = size;
}

void event_sample_write(pmc_sample_data* d, pmc_event* e) {
    u64 s = d->content;
    if (d->size > 0xffff) return;  // past what a record header can say: dropped
    pmc_output_handle h;
    if (event_output_begin(&h, e, d->size)) return;
    pmc_record_header header{record_sample, d->misc, u16(d->size)};
    ring_copy(&h, &header, sizeof(header));
    u64 fields[8];
    u32 n = 0;
    if (s & sample_ip) fields[n++] = d->ip;
    if (s & sample_task_ids) fields[n++] = u64(d->pid) | u64(d->tid) << 32;
    if (s & sample_time) fields[n++] = d->time;
    if (s & sample_address) fields[n++] = d->address;
    if (s & sample_event_id) fields[n++] = d->id;
    if (s & sample_stream_id) fields[n++] = d->stream_id;
    if (s & sample_cpu) fields[n++] = d->cpu;
    if (s & sample_period) fields[n++] = d->period;
    ring_copy(&h, fields, n * 8);
    if (s & sample_read_values) read_values_emit(e, true, [&](u64 v) { ring_copy(&h, &v, 8); });
    const u64 zero = 0;
    if (s & sample_call_chain) {
        if (d->call_chain) ring_copy(&h, d->call_chain, 8 * u32(1 + d->call_chain->count));
        else ring_copy(&h, &zero, 8);
    }
    if (s & sample_raw) {
        if (d->raw) {
            u32 padded = raw_padded(d->raw_size);
            ring_copy(&h, &padded, 4);
            ring_copy(&h, d->raw, d->raw_size);
            ring_copy(&h, &zero, padded - d->raw_size);
        } else {
            u32 empty[2] = {4, 0};
            ring_copy(&h, empty, 8);
        }
    }
    pmc_ring* ring = h.ring;
    if (!(e->attr.flags & pmc_wake_by_bytes) && e->attr.wakeup_count_or_bytes) {
        if (++ring->sample_counter >= e->attr.wakeup_count_or_bytes) {
            ring->sample_counter -= e->attr.wakeup_count_or_bytes;
            ring->wakeup++;  // moves past the begin's mark: the end wakes readers
        }
    }
    if (s & sample_branches) {
        if (d->branches) ring_copy(&h, d->branches, 8 + 24 * u32(d->branches[0]));
        else ring_copy(&h, &zero, 8);
    }
    event_output_end(&h);
}

// The final counts of an inherited copy, with the ids of the task it counted, into the ring
// its parent writes (the copy has none of its own).
void event_read_record(pmc_event* e, task_record* t) {
    pmc_event* target = e->parent ? e->parent : e;
    pmc_output_handle h;
    pmc_record_header header{record_read, 0, u16(16 + e->read_size + event_identity_bytes(target))};
    if (event_output_begin(&h, target, header.size)) return;
    u32 ids[2] = {event_task_pid(target, t), event_task_tid(target, t)};
    ring_copy(&h, &header, sizeof(header));
    ring_copy(&h, ids, sizeof(ids));
    read_values_emit(e, false, [&](u64 v) { ring_copy(&h, &v, 8); });
    event_identity_write(&h, target);
    event_output_end(&h);
}

// Fork and exit records: the task's ids, and as the parent's those of the task running the
// notification (the forking parent; at exit the task itself), to every event that wants task,
// mapping or name records.
void event_task_notify(task_record* task, pmc_context* ctx, bool fork) {
    if (!side_band_wanted()) return;
    task_record* running = current_task();
    struct {
        u32 pid, ppid, tid, ptid;
        u64 time;
    } fields{};
    fields.time = pmc_clock();
    auto write = [&](pmc_event* e) {
        fields.pid = event_task_pid(e, task);
        fields.tid = event_task_tid(e, task);
        fields.ppid = event_task_pid(e, running);
        fields.ptid = event_task_tid(e, running);
        side_band_write(e, fork ? record_fork : record_exit, 0, &fields, sizeof(fields));
    };
    deliver(pmc_report_tasks | pmc_report_mappings | pmc_report_data_mappings | pmc_report_names, write, !fork, ctx);
}

void event_fork_notify(task_record* task) { event_task_notify(task, nullptr, true); }

void event_name_change_notify(task_record* task) {
    if (!__atomic_load_n(&name_users, __ATOMIC_RELAXED)) return;
    struct {
        u32 pid, tid;
        char name[16];
    } fields{};
    u32 len = 0;
    while (len < 15 && task->command_name[len]) {
        fields.name[len] = task->command_name[len];
        len++;
    }
    u32 size = 8 + ((len + 1 + 7) & ~7u);
    deliver(pmc_report_names, [&](pmc_event* e) {
        fields.pid = event_task_pid(e, task);
        fields.tid = event_task_tid(e, task);
        side_band_write(e, record_name, 0, &fields, size);
    });
}

// The record names the region's file by its path, built in a page; a region without a file by
// a label. The name is zero-padded to a multiple of 8 with at least one zero byte.
void event_mapping_notify(void* region_pointer) {
    if (!__atomic_load_n(&mapping_users, __ATOMIC_RELAXED)) return;
    auto* r = static_cast<region_record*>(region_pointer);
    struct fixed_fields {
        u32 pid, tid;
        u64 start, length, offset;
    };
    char label[16] = {};
    const char* name = label;
    char* page = nullptr;
    address_space_record* space = r->owner;
    const char* fixed = nullptr;
    if (r->file) {
        page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
        if (!page) fixed = "//enomem";
        else {
            char* text = path_render(&r->file->path, page, 4096 - 8);
            if (is_err(text)) fixed = "//toolong";
            else name = text;
        }
    } else if (!space) fixed = "//anon";
    else if (r->start <= space->break_start && r->end >= space->break_end) fixed = "[heap]";
    else if (r->start <= space->stack_start && r->end >= space->stack_start) fixed = "[stack]";
    else fixed = "//anon";
    if (fixed) {
        memcpy(label, fixed, strlen(fixed));
        name = label;
    }
    u32 len = u32(strlen(name));
    u32 name_size = (len + 1 + 7) & ~7u;
    fixed_fields fields{0, 0, r->start, r->end - r->start, u64(r->page_offset) * 4096};
    u64 wanted = (r->flags & rf_exec) ? pmc_report_mappings : pmc_report_data_mappings;
    task_record* t = current_task();
    deliver(wanted, [&](pmc_event* e) {
        fields.pid = event_task_pid(e, t);
        fields.tid = event_task_tid(e, t);
        u32 size = 8 + sizeof(fields) + name_size + event_identity_bytes(e);
        if (size > 0xffff) return;
        pmc_output_handle h;
        pmc_record_header header{record_mapping, 2, u16(size)};
        if (event_output_begin(&h, e, size)) return;
        ring_copy(&h, &header, sizeof(header));
        ring_copy(&h, &fields, sizeof(fields));
        ring_copy(&h, name, len);
        const u64 zero = 0;
        ring_copy(&h, &zero, name_size - len);
        event_identity_write(&h, e);
        event_output_end(&h);
    });
    if (page) object_free(page);
}

}  // namespace kern
