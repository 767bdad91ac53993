// Reading the trace: merging the per-CPU buffers by time, printing a line per record, and the
// pipe's consuming read. The listing's text file is in trace_listing.cpp, the dump on fatal
// errors in trace_dump.cpp.
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "trace/ring_buffer.h"
#include "trace/trace_iterator.h"
#include "trace/trace_listing.h"
#include "trace/trace_output.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"
#include "x86/task/thread.h"

namespace kern {

void trace_iterator_init(trace_iterator* iter, trace_array* tr, int cpu_file) {
    memset(static_cast<void*>(iter), 0, sizeof *iter);
    iter->tr = tr;
    iter->trace_copy = *trace_current_tracer;
    iter->trace = &iter->trace_copy;
    iter->cpu_file = cpu_file;
    iter->pos = -1;
    iter->idx = -1;
    iter->cpu = -1;
    iter->options = trace_option_word;
    mutex_init(&iter->mutex);
    tracetext_init(&iter->seq);
    tracetext_init(&iter->tmp_seq);
}

namespace {

void off_raise(int cpu) { __atomic_add_fetch(&trace_function_off[cpu], 1, __ATOMIC_RELAXED); }
void off_lower(int cpu) { __atomic_sub_fetch(&trace_function_off[cpu], 1, __ATOMIC_RELAXED); }

trace_record_header* cpu_peek(trace_iterator* iter, int cpu, u64* ts, u32* lost) {
    ring_event* e;
    off_raise(this_cpu_id());
    if (iter->ring_iters[cpu]) {
        e = ring_iter_peek(iter->ring_iters[cpu], ts);
        if (lost) *lost = 0;
    } else {
        e = ring_peek(iter->tr->ring, cpu, ts, lost);
    }
    off_lower(this_cpu_id());
    if (!e) return nullptr;
    iter->ent_size = u32(ring_event_length(e));
    return static_cast<trace_record_header*>(ring_event_payload(e));
}

bool cpu_has_data(trace_iterator* iter, int cpu) {
    if (iter->ring_iters[cpu]) return !ring_iter_at_end(iter->ring_iters[cpu]);
    return !ring_cpu_empty(iter->tr->ring, cpu);
}

}  // namespace

// The smallest time stamp wins; on equal stamps the lower CPU (the first found).
trace_record_header* trace_earliest_entry_find(trace_iterator* iter, int* ent_cpu, u64* ent_ts, u32* missing) {
    if (!iter->tr->ring) return nullptr;
    u32 saved_size = iter->ent_size;
    trace_record_header* best = nullptr;
    u32 best_size = 0, best_lost = 0;
    u64 best_ts = 0;
    int best_cpu = -1;
    for (int cpu = 0; cpu < trace_cpus; cpu++) {
        if (iter->cpu_file != trace_all_cpus && cpu != iter->cpu_file) continue;
        if (iter->cpu_file == trace_all_cpus && !(trace_cpu_mask & (1u << cpu))) continue;
        if (cpu >= iter->tr->ring->cpu_count || !iter->tr->ring->buffers[cpu] || !cpu_has_data(iter, cpu)) continue;
        u64 ts = 0;
        u32 lost = 0;
        trace_record_header* h = cpu_peek(iter, cpu, &ts, &lost);
        if (h && (!best || ts < best_ts)) {
            best = h;
            best_ts = ts;
            best_cpu = cpu;
            best_lost = lost;
            best_size = iter->ent_size;
        }
    }
    iter->ent_size = best ? best_size : saved_size;
    if (ent_cpu) *ent_cpu = best_cpu;
    if (ent_ts) *ent_ts = best_ts;
    if (missing) *missing = best_lost;
    return best;
}

trace_record_header* trace_iter_next_entry(trace_iterator* iter) {
    int cpu;
    u64 ts;
    u32 lost;
    trace_record_header* h = trace_earliest_entry_find(iter, &cpu, &ts, &lost);
    iter->ent = h;
    if (!h) return nullptr;
    iter->cpu = cpu;
    iter->ts = ts;
    iter->lost_events = lost;
    iter->idx++;
    if (iter->ring_iters[cpu]) {
        off_raise(this_cpu_id());
        ring_iter_read(iter->ring_iters[cpu], nullptr);
        off_lower(this_cpu_id());
    }
    return h;
}

void trace_event_consume(trace_iterator* iter) {
    off_raise(this_cpu_id());
    u32 lost = 0;
    ring_consume(iter->tr->ring, iter->cpu, &iter->ts, &lost);
    off_lower(this_cpu_id());
    if (lost) iter->lost_events = lost;
}

int trace_iter_empty(trace_iterator* iter) {
    if (!iter->tr->ring) return 1;
    for (int cpu = 0; cpu < trace_cpus; cpu++) {
        if (iter->cpu_file != trace_all_cpus && cpu != iter->cpu_file) continue;
        if (cpu >= iter->tr->ring->cpu_count || !iter->tr->ring->buffers[cpu]) continue;
        if (cpu_has_data(iter, cpu)) return 0;
    }
    return 1;
}

namespace {

int unknown_type_line(trace_iterator* iter) {
    return tracetext_printf(&iter->seq, "Unknown type %d\n", iter->ent->type) ? trace_line_handled : trace_line_partial;
}

int print_form(trace_iterator* iter, int form) {
    trace_event_type* t = trace_event_type_find(iter->ent->type);
    u32 opts = iter->options;
    if (!t) return form >= 2 ? trace_line_handled : unknown_type_line(iter);
    const trace_event_output_ops* ops = trace_event_type_ops(t);
    switch (form) {
    case 0: return ops->text(iter, opts & (trace_opt_print_parent | trace_opt_sym_offset | trace_opt_sym_addr));
    case 1: return ops->raw(iter, opts);
    case 2: return ops->hex(iter, opts);
    default: return ops->binary(iter, opts);
    }
}

}  // namespace

int trace_line_print(trace_iterator* iter) {
    tracetext_buffer* b = &iter->seq;
    u32 opts = iter->options;
    trace_record_header* h = iter->ent;
    if (iter->lost_events) {
        if (!tracetext_printf(b, "CPU:%d [LOST %u EVENTS]\n", iter->cpu, iter->lost_events)) return trace_line_partial;
    }
    if (iter->trace && iter->trace->print_line) {
        int r = iter->trace->print_line(iter);
        if (r != trace_line_unhandled) return r;
    }
    if ((h->type == trace_type_text || h->type == trace_type_binary) &&
        (opts & trace_opt_printk_msgonly) && (opts & trace_opt_printk))
        return h->type == trace_type_text ? trace_print_msg_only(iter) : trace_bprint_msg_only(iter);
    bool context = opts & trace_opt_context_info;
    if (opts & trace_opt_bin) {
        if (context) {
            s32 pid = h->pid;
            s32 cpu = iter->cpu;
            u64 ts = iter->ts;
            if (!tracetext_putmem(b, &pid, 4) || !tracetext_putmem(b, &cpu, 4) || !tracetext_putmem(b, &ts, 8))
                return trace_line_partial;
        }
        return print_form(iter, 3);
    }
    if (opts & trace_opt_hex) {
        if (context) {
            s32 pid = h->pid, cpu = iter->cpu;
            u64 ts = iter->ts;
            if (!tracetext_putmem_hex(b, &pid, 4) || !tracetext_putmem_hex(b, &cpu, 4) || !tracetext_putmem_hex(b, &ts, 8))
                return trace_line_partial;
        }
        int r = print_form(iter, 2);
        if (r != trace_line_handled) return r;
        return tracetext_putc(b, '\n') ? trace_line_handled : trace_line_partial;
    }
    if (opts & trace_opt_raw) {
        if (context && !tracetext_printf(b, "%d %d %llu ", h->pid, iter->cpu, (unsigned long long)iter->ts))
            return trace_line_partial;
        return print_form(iter, 1);
    }
    if ((opts & trace_opt_annotate) && (iter->iter_flags & trace_iter_overrun) && iter->cpu >= 0 &&
        !(iter->started & (1u << iter->cpu))) {
        iter->started |= 1u << iter->cpu;
        // Only from the second record on: the first line of the listing needs no marker.
        if (iter->idx > 0 && !tracetext_printf(b, "##### CPU %d buffer started ####\n", iter->cpu))
            return trace_line_partial;
    }
    if (context) {
        int ok = (iter->iter_flags & trace_iter_latency_format) ? trace_print_lat_context(iter) : trace_print_context(iter);
        if (!ok) return trace_line_partial;
    }
    return print_form(iter, 0);
}

// Waiting for the pipe.

namespace {

bool global_rings_empty() {
    trace_ring* ring = trace_global.ring;
    if (!ring) return true;
    for (int cpu = 0; cpu < trace_cpus && cpu < ring->cpu_count; cpu++)
        if (ring->buffers[cpu] && !ring_cpu_empty(ring, cpu)) return false;
    return true;
}

}  // namespace

void tracer_default_wait(trace_iterator*) {
    wait_entry_record entry;
    wait_entry_init(&entry, this_cpu(running_task), wait_entry_default_wake);
    wait_entry_prepare(&trace_wait_queue, &entry, task_interruptible);
    // Re-checked after joining the queue: a wake-up between the caller's test and here is kept.
    // The rings themselves are asked: an iterator holds two 4 KB text buffers, more than a
    // kernel stack has room for.
    if (!thread_flag_test(current_thread(), tif_signal_pending) && global_rings_empty()) run_scheduler();
    wait_entry_finish(&trace_wait_queue, &entry);
}

void trace_pipe_poll_wait(trace_iterator*) { sleep_timeout_interruptible(10); }

namespace {

// Step 3 of the read: 1 when there is something to read, or 0 / an error to return.
long pipe_wait(trace_iterator* iter, bool nonblocking, bool read_some) {
    while (trace_iter_empty(iter)) {
        if (nonblocking) return -11;
        mutex_release(&iter->mutex);
        iter->trace->wait_pipe(iter);
        mutex_acquire(&iter->mutex);
        if (thread_flag_test(current_thread(), tif_signal_pending)) return -4;
        // Once recording is off, a reader that has had something gets end of file.
        if (!trace_enabled && read_some) break;
        if (!tracing_is_on() && read_some) break;
    }
    return 1;
}

}  // namespace

long trace_pipe_read_iter(trace_iterator* iter, bool nonblocking, char* user_buffer, u32 count) {
    tracetext_buffer* b = &iter->seq;
    // Leftover text from the previous read first.
    if (b->read_position < b->length) {
        u32 n = b->length - b->read_position;
        if (n > count) n = count;
        if (copy_to_user_space(user_buffer, b->text + b->read_position, n)) return -14;
        b->read_position += n;
        if (b->read_position >= b->length) tracetext_init(b);
        return long(n);
    }
    tracetext_init(b);
    if (!count) return 0;
    mutex_acquire(&iter->mutex);
    iter->trace_copy = *trace_current_tracer;
    iter->options = trace_option_word;
    long result = 0;
    for (;;) {
        long w = pipe_wait(iter, nonblocking, iter->pos >= 0 || iter->idx >= 0);
        if (w <= 0) {
            result = w;
            break;
        }
        if (trace_iter_empty(iter)) break;   // end of file
        tracetext_init(b);
        iter->ent = nullptr;
        iter->lost_events = 0;
        iter->pos = -1;
        u32 limit = count < tracetext_usable ? count : tracetext_usable;
        trace_event_types_read_lock();
        trace_access_lock(iter->cpu_file);
        while (trace_iter_next_entry(iter)) {
            u32 before = b->length;
            int r = trace_line_print(iter);
            if (r == trace_line_partial) {
                b->full = 0;
                if (before) {
                    // Left for the next read, which starts with an empty buffer.
                    b->length = before;
                    b->text[before] = 0;
                    break;
                }
                // A line longer than the whole buffer never fits: what did fit is handed
                // out and the record consumed, or the reader would retry it for good.
                trace_event_consume(iter);
                break;
            }
            if (r != trace_line_no_consume) trace_event_consume(iter);
            if (b->length >= limit) break;
            if (b->full) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    warn_file_line_fmt(__FILE__, __LINE__, "trace: full text buffer after type %d\n", iter->ent->type);
                }
            }
        }
        trace_access_unlock(iter->cpu_file);
        trace_event_types_read_unlock();
        u32 n = b->length < limit ? b->length : limit;
        if (n && copy_to_user_space(user_buffer, b->text, n)) {
            result = -14;
            tracetext_init(b);
            break;
        }
        b->read_position = n;
        if (b->read_position >= b->length) tracetext_init(b);
        if (n) {
            result = long(n);
            break;
        }
        // The records taken printed nothing: wait for more.
    }
    mutex_release(&iter->mutex);
    return result;
}

namespace {

// One page of the splice: the lines that fit in `room` bytes, each record consumed as its
// line is taken; a line that would pass the end is rolled back and left for the next page. On
// the first page of a splice a line that does not fit at all goes out cut, the rest kept as
// leftover (as a read keeps it), or a short splice would never get past it.
void page_lines_fill(trace_iterator* iter, u32 room, bool may_cut) {
    tracetext_buffer* b = &iter->seq;
    while (b->length < room && trace_iter_next_entry(iter)) {
        u32 before = b->length;
        int r = trace_line_print(iter);
        bool too_long = r == trace_line_partial || b->length > room;
        if (too_long && (before || !may_cut)) {
            b->full = 0;
            b->length = before;
            b->text[before] = 0;
            break;
        }
        b->full = 0;
        if (r != trace_line_no_consume) trace_event_consume(iter);
        if (too_long) break;
    }
}

}  // namespace

long trace_pipe_splice_iter(trace_iterator* iter, bool nonblocking, pipe_record* pipe, u32 length, u32 flags) {
    if (!length) return 0;
    page_record* pages[splice_desc_inline];
    splice_partial partial[splice_desc_inline];
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &trace_splice_page_ops, splice_desc_page_release};
    if (splice_desc_grow(pipe, &d)) return -12;
    tracetext_buffer* b = &iter->seq;
    mutex_acquire(&iter->mutex);
    iter->trace_copy = *trace_current_tracer;
    iter->options = trace_option_word;
    long result = 0;
    for (;;) {
        bool leftover = b->read_position < b->length;
        result = leftover ? 1 : pipe_wait(iter, nonblocking, iter->pos >= 0 || iter->idx >= 0);
        if (result <= 0) break;
        if (!leftover && trace_iter_empty(iter)) {
            result = 0;   // end of file
            break;
        }
        if (!leftover) {
            tracetext_init(b);
            iter->ent = nullptr;
            iter->lost_events = 0;
            iter->pos = -1;
        }
        trace_event_types_read_lock();
        trace_access_lock(iter->cpu_file);
        u32 most = d.capacity < pipe->count ? d.capacity : pipe->count;
        while (d.count < most && length) {
            u32 room = length < ring_page_size ? length : ring_page_size;
            if (b->read_position >= b->length) {
                tracetext_init(b);
                page_lines_fill(iter, room, d.count == 0);
            }
            u32 n = b->length - b->read_position;
            if (!n) break;
            if (n > room) n = room;
            page_record* page = pages_alloc(alloc_kernel, 0);
            if (!page) break;
            memcpy(page_address(page), b->text + b->read_position, n);
            b->read_position += n;
            d.pages[d.count] = page;
            d.partial[d.count] = {0, n, 0};
            d.count++;
            length -= n;
        }
        trace_access_unlock(iter->cpu_file);
        trace_event_types_read_unlock();
        if (b->read_position >= b->length) tracetext_init(b);
        // Records already consumed went onto the pages; only a pipe that refuses them loses
        // them, as a read into a faulting buffer would.
        if (d.count) {
            result = splice_pages_into_pipe(pipe, &d);
            break;
        }
        // The records taken printed nothing: wait for more.
    }
    mutex_release(&iter->mutex);
    splice_desc_shrink(&d);
    return result;
}

// Pages the trace filled for a pipe: the pipe holds a reference, the last drop frees them.
void trace_cpu_raw_page_get(pipe_record*, pipe_buffer_slot* slot) { page_ref_get(slot->page); }
void trace_cpu_raw_page_release(pipe_record*, pipe_buffer_slot* slot) { page_ref_drop(slot->page); }
namespace {
int page_steal_refused(pipe_record*, pipe_buffer_slot*) { return 1; }
}  // namespace
const pipe_buffer_ops trace_splice_page_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = pipe_buffer_confirm_noop,
    .release = trace_cpu_raw_page_release,
    .steal = page_steal_refused,
    .get = trace_cpu_raw_page_get,
};

}  // namespace kern
