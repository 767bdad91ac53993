// The listing: a text file over the buffers that consumes nothing. While it is open recording
// is stopped and each CPU it walks has writes disabled by its ring iterator.
#include "base/lib/string.h"
#include "sched/core/run_queue.h"
#include "sched/waits/rwsem.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/trace_iterator.h"
#include "trace/trace_listing.h"
#include "trace/trace_output.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// All-CPU readers take the lock for writing; a one-CPU reader for reading plus its CPU's mutex.
namespace {
rw_semaphore_record access_sem;
sleeping_mutex access_cpu_mutex[trace_cpus];
bool access_ready;
}  // namespace

void trace_access_init() {
    if (access_ready) return;
    rw_sem_init(&access_sem);
    for (sleeping_mutex& m : access_cpu_mutex) mutex_init(&m);
    access_ready = true;
}

void trace_access_lock(int cpu) {
    trace_access_init();
    if (cpu == trace_all_cpus) {
        rw_sem_write(&access_sem);
    } else {
        rw_sem_read(&access_sem);
        mutex_acquire(&access_cpu_mutex[cpu]);
    }
}

void trace_access_unlock(int cpu) {
    if (cpu == trace_all_cpus) {
        rw_sem_release_write(&access_sem);
    } else {
        mutex_release(&access_cpu_mutex[cpu]);
        rw_sem_release_read(&access_sem);
    }
}

int trace_file_cpu(const open_file* file) {
    // The per-CPU files carry their CPU plus one; the top ones null.
    return file && file->inode ? int(uptr(file->inode->private_data)) - 1 : trace_all_cpus;
}

namespace {

// Skips the records older than the array's start time (kept from before the last reset).
void iter_cpu_reset(trace_iterator* iter, int cpu) {
    ring_iter* ri = iter->ring_iters[cpu];
    ring_iter_reset(ri);
    u32 skipped = 0;
    u64 ts;
    while (ring_event* e = ring_iter_peek(ri, &ts)) {
        if (ts >= iter->tr->start_time) break;
        (void)e;
        skipped++;
        ring_iter_read(ri, nullptr);
    }
    iter->tr->data[cpu]->skipped_entries = skipped;
}

void iter_rewind(trace_iterator* iter) {
    iter->idx = -1;
    iter->ent = nullptr;
    iter->pos = 0;
    iter->started = 0;
    for (int cpu = 0; cpu < trace_cpus; cpu++)
        if (iter->ring_iters[cpu]) iter_cpu_reset(iter, cpu);
}

trace_iterator* iter_of(text_iterator* it) { return static_cast<trace_iterator*>(it->private_data); }

void* listing_start(text_iterator* it, u64* position) {
    trace_iterator* iter = iter_of(it);
    iter->trace_copy = *trace_current_tracer;
    iter->options = trace_option_word;
    __atomic_add_fetch(&cmdline_record_disabled, 1, __ATOMIC_RELAXED);
    // Reads go forward: only a position behind the iterator walks again from the start.
    if (s64(*position) < iter->pos || iter->pos < 0) {
        iter_rewind(iter);
    }
    {
        while (iter->pos < s64(*position)) {
            if (!trace_iter_next_entry(iter)) break;
            iter->pos++;
        }
    }
    trace_event_types_read_lock();
    trace_access_lock(iter->cpu_file);
    if (*position == 0) {
        if (trace_iter_empty(iter) && !iter->ent) return nullptr;
        return text_start_token();
    }
    return iter->ent && iter->pos == s64(*position) ? iter : nullptr;
}

void* listing_next(text_iterator* it, void*, u64* position) {
    trace_iterator* iter = iter_of(it);
    ++*position;
    if (!trace_iter_next_entry(iter)) return nullptr;
    iter->pos = s64(*position);
    return iter;
}

void listing_stop(text_iterator* it, void*) {
    trace_iterator* iter = iter_of(it);
    trace_access_unlock(iter->cpu_file);
    trace_event_types_read_unlock();
    __atomic_sub_fetch(&cmdline_record_disabled, 1, __ATOMIC_RELAXED);
}

void default_header(trace_iterator* iter, text_iterator* it) {
    text_printf(it, "# tracer: %s\n#\n", iter->trace->name);
    if (iter->iter_flags & trace_iter_latency_format) {
        text_puts(it, "# name-pid cpu flags (irqs off d, resched N, hard h / soft s / both H, preemption depth)\n"
                      "#   time since the reset in microseconds, ! over 100 us to the next record, + over 1 us\n");
    } else if (!(iter->options & trace_opt_verbose)) {
        text_puts(it, "#             name-pid   cpu   flags      seconds: record\n");
    }
}

int listing_show(text_iterator* it, void* record) {
    trace_iterator* iter = iter_of(it);
    if (record == text_start_token()) {
        if (iter->trace->print_header) iter->trace->print_header(it);
        else default_header(iter, it);
        return 0;
    }
    tracetext_init(&iter->seq);
    trace_line_print(iter);
    // A line the text buffer cannot take is rendered again into a larger one.
    tracetext_flush_to_file(&iter->seq, it);
    return 0;
}

const text_iterator_ops listing_ops = {listing_start, listing_stop, listing_next, listing_show};

}  // namespace

int trace_listing_open(inode_record*, open_file* file) {
    if (trace_disabled) return -19;
    int cpu = trace_file_cpu(file);
    if ((file->mode & file_mode_write) && (file->status_flags & open_truncate)) {
        if (cpu == trace_all_cpus) trace_reset_online_cpus(&trace_global);
        else trace_reset_cpu(&trace_global, cpu);
    }
    if (!(file->mode & file_mode_read)) return 0;
    void* area = text_open_private_alloc(file, &listing_ops, sizeof(trace_iterator));
    if (!area) return -12;
    auto* iter = static_cast<trace_iterator*>(area);
    trace_array* tr = trace_current_tracer->print_max ? &trace_max : &trace_global;
    trace_iterator_init(iter, tr, cpu);
    if (iter->options & trace_opt_latency_format) iter->iter_flags |= trace_iter_latency_format;
    if (iter->trace->open) iter->trace->open(iter);
    if (tr->ring && ring_overruns(tr->ring)) iter->iter_flags |= trace_iter_overrun;
    tracing_stop();
    if (tr->ring) {
        for (int c = 0; c < trace_cpus; c++) {
            if (cpu != trace_all_cpus && c != cpu) continue;
            if (c >= tr->ring->cpu_count || !tr->ring->buffers[c]) continue;
            iter->ring_iters[c] = ring_iter_prepare(tr->ring, c);
        }
        ring_iter_prepare_sync();
        for (int c = 0; c < trace_cpus; c++) {
            if (!iter->ring_iters[c]) continue;
            ring_iter_start(iter->ring_iters[c]);
            iter_cpu_reset(iter, c);
        }
    }
    iter->pos = -1;
    return 0;
}

int trace_listing_release(inode_record* inode, open_file* file) {
    if (!(file->mode & file_mode_read)) return 0;
    auto* it = static_cast<text_iterator*>(file->private_data);
    trace_iterator* iter = iter_of(it);
    for (ring_iter*& r : iter->ring_iters) {
        if (r) ring_iter_finish(r);
        r = nullptr;
    }
    if (iter->trace->close) iter->trace->close(iter);
    tracing_start();
    return text_release_private(inode, file);
}

long trace_listing_write(open_file*, const char*, u32 count, s64*) { return long(count); }

s64 trace_listing_seek(open_file* file, s64 offset, int whence) {
    if (file->mode & file_mode_read) return text_seek(file, offset, whence);
    file->position = 0;
    return 0;
}

}  // namespace kern
