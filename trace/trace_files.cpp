// The tracing directory of the debug file system: control files, the listing and the pipe,
// the options directory and one directory per CPU. Made when the debug file system's
// instance first exists; every file refuses to open once tracing is disabled for good.
#include "trace/trace_files.h"
#include "trace/trace_formats.h"

#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_record.h"
#include "pseudofs/debug_fs.h"
#include "trace/function/fnhook.h"
#include "trace/ring_buffer.h"
#include "trace/events/event_framework.h"
#include "trace/events/probe_events.h"
#include "trace/probe_switch.h"
#include "trace/saved_names.h"
#include "trace/trace_clock.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_listing.h"
#include "trace/trace_stat.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "vfs/pipes/splice.h"

namespace kern {

namespace {

constexpr u32 open_nonblocking = 0x800;

direntry* top_dir;
direntry* options_dir;
direntry* percpu_dir;
direntry* tracer_option_files[32];
u32 tracer_option_file_count;
sleeping_mutex cpumask_mutex;

direntry* ctl_file_add(const char* name, u16 mode, direntry* parent, void* data, const file_ops* ops) {
    direntry* d = debug_fs_file_create(name, mode, parent, data, ops);
    if (is_err_or_null(d)) {
        log_printf(KERN_WARNING "trace: could not create file '%s'\n", name);
        return nullptr;
    }
    return d;
}

// A decimal number written by the user, newline allowed: 0 or -22/-14.
int user_number(const char* user_buffer, u32 count, u64* value) {
    char text[24];
    if (count >= sizeof text) return -22;
    if (copy_from_user_space(text, user_buffer, count)) return -14;
    text[count] = 0;
    return parse_uint64(text, 10, value) ? -22 : 0;
}

long text_out(char* user_buffer, u32 count, s64* position, const char* text, u32 length) {
    return buffer_copy_to_user(user_buffer, count, position, text, length);
}

int refuse_when_disabled(inode_record*, open_file*) { return trace_disabled ? -19 : 0; }

// current tracer
long current_tracer_read(open_file*, char* user_buffer, u32 count, s64* position) {
    char text[104];
    int n = snprintf(text, sizeof text, "%s\n", trace_current_tracer->name);
    return text_out(user_buffer, count, position, text, u32(n));
}

}  // namespace

long trace_current_tracer_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    // Up to 100 bytes and the terminator.
    char name[101];
    if (count > 100) return -22;
    if (copy_from_user_space(name, user_buffer, count)) return -14;
    name[count] = 0;
    u32 n = count;
    if (n > 1)
        while (n && (name[n - 1] == ' ' || name[n - 1] == '\n' || name[n - 1] == '\t')) name[--n] = 0;
    if (int err = trace_tracer_switch(name)) return err;
    *position += count;
    return long(count);
}

namespace {

const file_ops current_tracer_ops = {.read = current_tracer_read, .write = trace_current_tracer_write,
                                     .open = refuse_when_disabled};

// available tracers
int tracers_show(text_iterator* it, void*) {
    mutex_acquire(&trace_types_mutex);
    for (tracer_ops* t = trace_tracers; t; t = t->next) text_printf(it, "%s%s", t->name, t->next ? " " : "\n");
    mutex_release(&trace_types_mutex);
    return 0;
}
int tracers_open(inode_record* inode, open_file* file) {
    if (int err = refuse_when_disabled(inode, file)) return err;
    return text_single_open(file, tracers_show, nullptr);
}
const file_ops tracers_ops = {.seek = text_seek, .read = text_read, .open = tracers_open, .release = text_single_release};

// trace options
int options_show(text_iterator* it, void*) {
    mutex_acquire(&trace_types_mutex);
    for (u32 i = 0; trace_option_names[i]; i++)
        text_printf(it, "%s%s\n", (trace_option_word & (1u << i)) ? "" : "no", trace_option_names[i]);
    tracer_ops* t = trace_current_tracer;
    if (t->flags && t->flags->opts)
        for (tracer_opt* o = t->flags->opts; o->name; o++)
            text_printf(it, "%s%s\n", (t->flags->value & o->bit) ? "" : "no", o->name);
    mutex_release(&trace_types_mutex);
    return 0;
}
int options_open(inode_record* inode, open_file* file) {
    if (int err = refuse_when_disabled(inode, file)) return err;
    return text_single_open(file, options_show, nullptr);
}

}  // namespace

// One option by name: the core table first, then the current tracer's. 0 or -22.
int trace_option_by_name(const char* name, int set) {
    for (u32 i = 0; trace_option_names[i]; i++)
        if (!strcmp(name, trace_option_names[i])) {
            mutex_acquire(&trace_types_mutex);
            int err = trace_option_set(1u << i, set);
            mutex_release(&trace_types_mutex);
            return err;
        }
    mutex_acquire(&trace_types_mutex);
    int err = -22;
    tracer_ops* t = trace_current_tracer;
    if (t->flags && t->flags->opts)
        for (tracer_opt* o = t->flags->opts; o->name; o++)
            if (!strcmp(name, o->name)) {
                err = tracer_option_set(t->flags, o, set);
                break;
            }
    mutex_release(&trace_types_mutex);
    return err;
}

long trace_options_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    char text[64];
    if (count >= sizeof text) return -22;
    if (copy_from_user_space(text, user_buffer, count)) return -14;
    text[count] = 0;
    char* s = text;
    while (*s == ' ' || *s == '\t' || *s == '\n') s++;
    u32 n = u32(strlen(s));
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n')) s[--n] = 0;
    int set = 1;
    if (!strncmp(s, "no", 2)) {
        set = 0;
        s += 2;
    }
    if (int err = trace_option_by_name(s, set)) return err;
    *position += count;
    return long(count);
}

namespace {

const file_ops options_ops = {.seek = text_seek, .read = text_read, .write = trace_options_write,
                              .open = options_open, .release = text_single_release};

// One file per core option: its data is the bit index plus one.
u32 option_bit_of(open_file* file) { return u32(uptr(file->inode->private_data)) - 1; }
long option_file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    const char* text = (trace_option_word & (1u << option_bit_of(file))) ? "1\n" : "0\n";
    return text_out(user_buffer, count, position, text, 2);
}
long option_file_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    u64 v;
    if (int err = user_number(user_buffer, count, &v)) return err;
    if (v > 1) return -22;
    mutex_acquire(&trace_types_mutex);
    int err = trace_option_set(1u << option_bit_of(file), int(v));
    mutex_release(&trace_types_mutex);
    if (err) return err;
    *position += count;
    return long(count);
}
const file_ops option_file_ops = {.read = option_file_read, .write = option_file_write, .open = refuse_when_disabled};

// One file per option of the current tracer: its data is the tracer_opt.
long tracer_option_file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    auto* o = static_cast<tracer_opt*>(file->inode->private_data);
    mutex_acquire(&trace_types_mutex);
    bool on = trace_current_tracer->flags && (trace_current_tracer->flags->value & o->bit);
    mutex_release(&trace_types_mutex);
    return text_out(user_buffer, count, position, on ? "1\n" : "0\n", 2);
}
long tracer_option_file_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    auto* o = static_cast<tracer_opt*>(file->inode->private_data);
    u64 v;
    if (int err = user_number(user_buffer, count, &v)) return err;
    if (v > 1) return -22;
    mutex_acquire(&trace_types_mutex);
    int err = trace_current_tracer->flags ? tracer_option_set(trace_current_tracer->flags, o, int(v)) : -22;
    mutex_release(&trace_types_mutex);
    if (err) return err;
    *position += count;
    return long(count);
}
const file_ops tracer_option_file_ops = {.read = tracer_option_file_read, .write = tracer_option_file_write,
                                         .open = refuse_when_disabled};

// tracing enabled
long enabled_read(open_file*, char* user_buffer, u32 count, s64* position) {
    char text[8];
    int n = snprintf(text, sizeof text, "%d\n", trace_enabled ? 1 : 0);
    return text_out(user_buffer, count, position, text, u32(n));
}
long enabled_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    u64 v;
    if (int err = user_number(user_buffer, count, &v)) return err;
    bool on = v != 0;
    mutex_acquire(&trace_types_mutex);
    if (on != trace_enabled) {
        tracer_ops* t = trace_current_tracer;
        if (on) {
            trace_enabled = true;
            if (t->start) t->start(&trace_global);
            tracing_start();
        } else {
            trace_enabled = false;
            tracing_stop();
            if (t->stop) t->stop(&trace_global);
        }
    }
    mutex_release(&trace_types_mutex);
    *position += count;
    return long(count);
}
const file_ops enabled_ops = {.read = enabled_read, .write = enabled_write, .open = refuse_when_disabled};

// recording switch
long recording_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return text_out(user_buffer, count, position, tracing_is_on() ? "1\n" : "0\n", 2);
}
long recording_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    u64 v;
    if (int err = user_number(user_buffer, count, &v)) return err;
    if (v) trace_recording_start();
    else trace_recording_stop();
    *position += count;
    return long(count);
}
const file_ops recording_ops = {.read = recording_read, .write = recording_write, .open = refuse_when_disabled};

// buffer size, total size, freeing
long buffer_size_read(open_file*, char* user_buffer, u32 count, s64* position) {
    char text[48];
    int n = trace_buffers_expanded
                ? snprintf(text, sizeof text, "%u\n", trace_global.entries >> 10)
                : snprintf(text, sizeof text, "%u (expanded: %u)\n", trace_global.entries >> 10,
                           trace_buffer_bytes_per_cpu >> 10);
    return text_out(user_buffer, count, position, text, u32(n));
}
}  // namespace

long trace_buffer_size_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    u64 kb;
    if (int err = user_number(user_buffer, count, &kb)) return err;
    if (!kb || kb > (0xffffffffull >> 10)) return -22;
    long r = trace_resize(u32(kb << 10));
    if (r < 0) return r;
    *position += count;
    return long(count);
}
namespace {

const file_ops buffer_size_ops = {.read = buffer_size_read, .write = trace_buffer_size_write,
                                  .open = refuse_when_disabled};

long total_size_read(open_file*, char* user_buffer, u32 count, s64* position) {
    u32 cpus = 0;
    for (int c = 0; c < trace_cpus; c++)
        if (trace_global.ring && c < trace_global.ring->cpu_count && trace_global.ring->buffers[c]) cpus++;
    char text[48];
    u32 kb = (trace_global.entries >> 10) * cpus;
    int n = trace_buffers_expanded
                ? snprintf(text, sizeof text, "%u\n", kb)
                : snprintf(text, sizeof text, "%u (expanded: %u)\n", kb, (trace_buffer_bytes_per_cpu >> 10) * cpus);
    return text_out(user_buffer, count, position, text, u32(n));
}
const file_ops total_size_ops = {.read = total_size_read, .open = refuse_when_disabled};

long free_write(open_file*, const char*, u32 count, s64*) { return long(count); }
int free_release(inode_record*, open_file*) {
    if (trace_option_word & trace_opt_stop_on_free) trace_recording_stop();
    trace_resize(trace_buffer_min_bytes);
    return 0;
}
const file_ops free_ops = {.write = free_write, .open = refuse_when_disabled, .release = free_release};

// trace clock
long clock_read(open_file*, char* user_buffer, u32 count, s64* position) {
    char text[64];
    size_t n = trace_clock_names_show(text, sizeof text);
    return text_out(user_buffer, count, position, text, u32(n));
}
long clock_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    char text[64];
    if (count > 63) return -22;
    if (copy_from_user_space(text, user_buffer, count)) return -14;
    text[count] = 0;
    int i = trace_clock_lookup(text, count);
    if (i < 0) return i;
    if (int err = trace_clock_select(i)) return err;
    *position += count;
    return long(count);
}
const file_ops clock_ops = {.read = clock_read, .write = clock_write, .open = refuse_when_disabled};

// CPU mask
long cpumask_read(open_file*, char* user_buffer, u32 count, s64* position) {
    char text[16];
    mutex_acquire(&cpumask_mutex);
    int n = snprintf(text, sizeof text, "%x\n", trace_cpu_mask);
    mutex_release(&cpumask_mutex);
    if (*position == 0 && count < u32(n)) return -22;
    return text_out(user_buffer, count, position, text, u32(n));
}
long cpumask_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    char text[24];
    if (count >= sizeof text) return -22;
    if (copy_from_user_space(text, user_buffer, count)) return -14;
    text[count] = 0;
    u64 v;
    if (parse_uint64(text, 16, &v) || v >> trace_cpus) return -22;
    u32 mask = u32(v);
    mutex_acquire(&cpumask_mutex);
    u32 flags = irq_save();
    spinlock_raw_acquire(&trace_max_lock);
    for (int c = 0; c < trace_cpus; c++) {
        bool was = trace_cpu_mask & (1u << c), now = mask & (1u << c);
        if (was == now || !trace_global.ring || c >= trace_global.ring->cpu_count || !trace_global.ring->buffers[c])
            continue;
        if (was) {
            __atomic_add_fetch(&trace_global.data[c]->disabled, 1, __ATOMIC_RELAXED);
            ring_cpu_record_disable(trace_global.ring, c);
        } else {
            __atomic_sub_fetch(&trace_global.data[c]->disabled, 1, __ATOMIC_RELAXED);
            ring_cpu_record_enable(trace_global.ring, c);
        }
    }
    trace_cpu_mask = mask;
    spinlock_raw_release(&trace_max_lock);
    irq_restore(flags);
    mutex_release(&cpumask_mutex);
    *position += count;
    return long(count);
}
const file_ops cpumask_ops = {.read = cpumask_read, .write = cpumask_write, .open = refuse_when_disabled};

}  // namespace

// marker
struct marker_record {
    trace_record_header header;
    u32 ip;
    char text[1];
};

long trace_marker_write_text(const char* user_buffer, u32 count) {
    if (trace_disabled) return -22;
    if (count > 1024) count = 1024;
    if (!user_range_ok(user_buffer, count)) return -14;
    trace_ring* ring;
    u32 size = 16 + count + 2;   // header, address, the text, a newline and a terminator
    ring_event* e = tracebuf_reserve_current(&ring, trace_type_text, size, flags_read(), u32(preempt_count()));
    if (!e) return -9;
    auto* r = static_cast<marker_record*>(ring_event_payload(e));
    r->ip = u32(uptr(&trace_marker_write_text));
    if (copy_from_user_space(r->text, user_buffer, count)) {
        // The record is committed as discarded: nothing of a faulting write is shown.
        ring_discard_commit(ring, e);
        return -14;
    }
    u32 n = count;
    if (!n || r->text[n - 1] != '\n') r->text[n++] = '\n';
    r->text[n] = 0;
    trace_commit_wake(ring, e, flags_read(), u32(preempt_count()));
    return long(count);
}

namespace {

long marker_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    long r = trace_marker_write_text(user_buffer, count);
    if (r > 0) *position += r;
    return r;
}
const file_ops marker_ops = {.write = marker_write, .open = refuse_when_disabled};

// latency values (nanoseconds kept, microseconds shown)
long latency_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    u64 ns = *static_cast<u64*>(file->inode->private_data);
    char text[64];
    int n = ns == ~0ull ? snprintf(text, sizeof text, "-1\n")
                        : snprintf(text, sizeof text, "%llu\n", (unsigned long long)(ns / 1000));
    return text_out(user_buffer, count, position, text, u32(n));
}
long latency_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    u64 us;
    if (int err = user_number(user_buffer, count, &us)) return err;
    if (us > ~0ull / 1000) return -22;
    *static_cast<u64*>(file->inode->private_data) = us * 1000;
    *position += count;
    return long(count);
}
const file_ops latency_ops = {.read = latency_read, .write = latency_write, .open = refuse_when_disabled};

// help
const char help_text[] =
    "tracing directory:\n"
    "  trace            the buffer's records (truncate to clear)\n"
    "  trace_pipe       the records, consumed as read; blocks when empty\n"
    "  current_tracer   the tracer in use; write a name from 'tracers'\n"
    "  options          every option, 'no' before the cleared ones; write a name or no<name>\n"
    "  tracing_enabled  1/0 starts and stops the current tracer\n"
    "  recording        1/0 switches the buffer's recording\n"
    "  buffer_kb        kilobytes per CPU; total_kb all CPUs; closing buffer_free shrinks them\n"
    "  clock            the clock of the time stamps\n"
    "  cpu_mask         the CPUs that record, in hex\n"
    "  marker           text written here is recorded\n"
    "  per_cpu/cpuN     trace, trace_pipe and stats of one CPU\n";
long help_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return text_out(user_buffer, count, position, help_text, sizeof help_text - 1);
}
const file_ops help_ops = {.read = help_read, .open = refuse_when_disabled};

long saved_names_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    return saved_cmdlines_read(file, user_buffer, count, position);
}
const file_ops saved_names_ops = {.read = saved_names_read, .open = refuse_when_disabled};
const file_ops saved_tgids_ops = {.read = saved_tgids_read, .open = refuse_when_disabled};

// listing
const file_ops listing_ops = {.seek = trace_listing_seek, .read = text_read, .write = trace_listing_write,
                              .open = trace_listing_open, .release = trace_listing_release};

const file_ops formats_ops = {.seek = text_seek, .read = text_read, .open = trace_formats_open,
                              .release = text_release};

// pipe
int pipe_open(inode_record*, open_file* file) {
    if (trace_disabled) return -19;
    auto* iter = static_cast<trace_iterator*>(sized_alloc(sizeof(trace_iterator), alloc_kernel | alloc_zero));
    if (!iter) return -12;
    trace_iterator_init(iter, &trace_global, trace_file_cpu(file));
    iter->started = ~0u;
    if (iter->options & trace_opt_latency_format) iter->iter_flags |= trace_iter_latency_format;
    if (iter->trace->pipe_open) iter->trace->pipe_open(iter);
    file->private_data = iter;
    file->mode &= ~file_mode_seekable;
    return 0;
}
long pipe_read(open_file* file, char* user_buffer, u32 count, s64*) {
    auto* iter = static_cast<trace_iterator*>(file->private_data);
    if (iter->trace->read) {
        long r = iter->trace->read(iter, file, user_buffer, count, nullptr);
        if (r) return r;
    }
    return trace_pipe_read_iter(iter, file->status_flags & open_nonblocking, user_buffer, count);
}
u32 pipe_poll(open_file* file, poll_table_record* table) {
    auto* iter = static_cast<trace_iterator*>(file->private_data);
    if (trace_option_word & trace_opt_block) return poll_in | poll_read_normal;
    if (!trace_iter_empty(iter)) return poll_in | poll_read_normal;
    poll_wait(file, &trace_wait_queue, table);
    return trace_iter_empty(iter) ? 0 : poll_in | poll_read_normal;
}
long pipe_splice(open_file* file, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    auto* iter = static_cast<trace_iterator*>(file->private_data);
    if (iter->trace->splice_read) return iter->trace->splice_read(iter, file, position, pipe, length, flags);
    bool nonblocking = (file->status_flags & open_nonblocking) || (flags & splice_flag_nonblock);
    return trace_pipe_splice_iter(iter, nonblocking, pipe, length, flags);
}
int pipe_release(inode_record*, open_file* file) {
    auto* iter = static_cast<trace_iterator*>(file->private_data);
    if (iter->trace->pipe_close) iter->trace->pipe_close(iter);
    object_free(iter);
    return 0;
}
s64 no_seek(open_file*, s64, int) { return -29; }
const file_ops pipe_ops = {.seek = no_seek, .read = pipe_read, .poll = pipe_poll, .open = pipe_open,
                           .release = pipe_release, .splice_read = pipe_splice};

// per-CPU statistics
long cpu_stats_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    int cpu = trace_file_cpu(file);
    trace_ring* r = trace_global.ring;
    char text[256];
    if (!r) return 0;
    auto us = [](u64 ns, unsigned long* s) {
        u64 u = (ns + 500) / 1000;
        *s = (unsigned long)(u / 1000000);
        return (unsigned long)(u % 1000000);
    };
    unsigned long s1, s2;
    unsigned long u1 = us(ring_oldest_ts(r, cpu), &s1);
    unsigned long u2 = us(ring_clock_read(r, cpu), &s2);
    int n = snprintf(text, sizeof text,
                     "entries: %u\noverrun: %u\ncommit overrun: %u\nbytes: %u\noldest event ts: %5lu.%06lu\nnow ts: %5lu.%06lu\n",
                     ring_cpu_entries(r, cpu), ring_cpu_overruns(r, cpu), ring_cpu_commit_overruns(r, cpu),
                     ring_cpu_bytes(r, cpu), s1, u1, s2, u2);
    return text_out(user_buffer, count, position, text, u32(n));
}
const file_ops cpu_stats_ops = {.read = cpu_stats_read, .open = refuse_when_disabled};

}  // namespace

// Raw pages of one CPU: the reader keeps one spare data page, refilled once copied out.
struct trace_raw_reader {
    int cpu;
    ring_data_page* page;
    u32 offset;     // bytes of the page handed out; 4096 when a new page is due
};

trace_raw_reader* trace_raw_reader_make(int cpu) {
    // From the ring's own allocator, as its pages are.
    auto* r = static_cast<trace_raw_reader*>(ring_env->record_alloc(sizeof(trace_raw_reader)));
    if (!r) return nullptr;
    r->page = trace_global.ring ? ring_read_page_alloc() : nullptr;
    if (!r->page) {
        ring_env->record_free(r);
        return nullptr;
    }
    r->cpu = cpu;
    r->offset = ring_page_size;
    return r;
}

void trace_raw_reader_free(trace_raw_reader* r) {
    ring_read_page_free(r->page);
    ring_env->record_free(r);
}

long trace_raw_pages_read(trace_raw_reader* r, char* user_buffer, u32 count) {
    if (!count) return 0;
    if (r->offset >= ring_page_size) {
        trace_access_lock(r->cpu);
        int got = ring_read_page(trace_global.ring, &r->page, ring_page_size, r->cpu, 0);
        trace_access_unlock(r->cpu);
        if (got) return 0;
        r->offset = 0;
    }
    u32 n = ring_page_size - r->offset;
    if (n > count) n = count;
    u32 left = copy_to_user_space(user_buffer, reinterpret_cast<u8*>(r->page) + r->offset, n);
    if (left == n) return -14;
    r->offset += n - left;
    return long(n - left);
}

// Whole ring pages into a pipe: each one the ring hands out is passed on as it is, the bytes
// after its data already zeroed by the ring.
long trace_cpu_raw_splice(trace_raw_reader* r, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    if (*position & (ring_page_size - 1)) {
        KERN_WARN_ONCE_IF_FMT(true, "trace: raw page splice at position %lld, not a page boundary\n",
                              (long long)*position);
        return -22;
    }
    if (length & (ring_page_size - 1)) {
        KERN_WARN_ONCE_IF_FMT(true, "trace: raw page splice of %u bytes, not whole pages\n", length);
        if (length < ring_page_size) return -22;
        length &= ~(ring_page_size - 1);
    }
    trace_ring* ring = trace_global.ring;
    if (!ring) return 0;
    page_record* pages[splice_desc_inline];
    splice_partial partial[splice_desc_inline];
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &trace_splice_page_ops, splice_desc_page_release};
    if (splice_desc_grow(pipe, &d)) return -12;
    u32 most = d.capacity < pipe->count ? d.capacity : pipe->count;
    trace_access_lock(r->cpu);
    for (; d.count < most && length && ring_cpu_entries(ring, r->cpu); length -= ring_page_size) {
        ring_data_page* page = ring_read_page_alloc();
        if (!page) break;
        if (ring_read_page(ring, &page, ring_page_size, r->cpu, 1)) {
            ring_read_page_free(page);
            break;
        }
        d.pages[d.count] = virt_to_page(page);
        d.partial[d.count] = {0, ring_page_size, 0};
        d.count++;
        *position += ring_page_size;
    }
    trace_access_unlock(r->cpu);
    long result = d.count ? splice_pages_into_pipe(pipe, &d) : (flags & splice_flag_nonblock) ? -11 : 0;
    splice_desc_shrink(&d);
    return result;
}

namespace {

int raw_open(inode_record* inode, open_file* file) {
    if (int err = refuse_when_disabled(inode, file)) return err;
    int cpu = trace_file_cpu(file);
    if (cpu < 0) return -22;
    trace_raw_reader* r = trace_raw_reader_make(cpu);
    if (!r) return -12;
    file->private_data = r;
    return 0;
}
long raw_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    long n = trace_raw_pages_read(static_cast<trace_raw_reader*>(file->private_data), user_buffer, count);
    if (n > 0) *position += n;
    return n;
}
long raw_splice(open_file* file, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    if (file->status_flags & open_nonblocking) flags |= splice_flag_nonblock;
    return trace_cpu_raw_splice(static_cast<trace_raw_reader*>(file->private_data), position, pipe, length, flags);
}
int raw_release(inode_record*, open_file* file) {
    trace_raw_reader_free(static_cast<trace_raw_reader*>(file->private_data));
    return 0;
}
const file_ops raw_ops = {.seek = no_seek, .read = raw_read, .open = raw_open, .release = raw_release,
                          .splice_read = raw_splice};

}  // namespace

direntry* trace_top_dir_get() {
    static bool logged;
    if (top_dir) return top_dir;
    if (!debug_fs_ready()) return nullptr;
    direntry* d = debug_fs_dir_create("tracing", nullptr);
    if (is_err_or_null(d)) {
        if (!logged) {
            logged = true;
            log_printf(KERN_WARNING "trace: could not create the tracing directory\n");
        }
        return nullptr;
    }
    top_dir = d;
    return top_dir;
}

namespace {

direntry* options_dir_get() {
    if (options_dir) return options_dir;
    direntry* top = trace_top_dir_get();
    if (!top) return nullptr;
    direntry* d = debug_fs_dir_create("option", top);
    if (is_err_or_null(d)) {
        log_printf(KERN_WARNING "trace: could not create the options directory\n");
        return nullptr;
    }
    return options_dir = d;
}

}  // namespace

void trace_tracer_option_files_update(tracer_ops* old_tracer, tracer_ops* new_tracer) {
    (void)old_tracer;
    for (u32 i = 0; i < tracer_option_file_count; i++) debug_fs_remove(tracer_option_files[i]);
    tracer_option_file_count = 0;
    direntry* dir = top_dir ? options_dir_get() : nullptr;
    if (!dir || !new_tracer->flags || !new_tracer->flags->opts) return;
    for (tracer_opt* o = new_tracer->flags->opts; o->name && tracer_option_file_count < 32; o++) {
        direntry* d = ctl_file_add(o->name, 0644, dir, o, &tracer_option_file_ops);
        if (d) tracer_option_files[tracer_option_file_count++] = d;
    }
}

namespace {
u32 files_made;
}  // namespace

int trace_files_create() {
    u32& made = files_made;
    if (!debug_fs_ready() || __atomic_exchange_n(&made, 1u, __ATOMIC_ACQ_REL)) return 0;
    mutex_init(&cpumask_mutex);
    direntry* top = trace_top_dir_get();
    if (!top) return -12;
    ctl_file_add("trace", 0644, top, nullptr, &listing_ops);
    ctl_file_add("trace_pipe", 0444, top, nullptr, &pipe_ops);
    ctl_file_add("current_tracer", 0644, top, nullptr, &current_tracer_ops);
    ctl_file_add("tracers", 0444, top, nullptr, &tracers_ops);
    ctl_file_add("options", 0644, top, nullptr, &options_ops);
    ctl_file_add("tracing_enabled", 0644, top, nullptr, &enabled_ops);
    ctl_file_add("recording", 0644, top, nullptr, &recording_ops);
    ctl_file_add("buffer_kb", 0644, top, nullptr, &buffer_size_ops);
    ctl_file_add("total_kb", 0444, top, nullptr, &total_size_ops);
    ctl_file_add("buffer_free", 0200, top, nullptr, &free_ops);
    ctl_file_add("clock", 0644, top, nullptr, &clock_ops);
    ctl_file_add("cpu_mask", 0644, top, nullptr, &cpumask_ops);
    ctl_file_add("marker", 0220, top, nullptr, &marker_ops);
    ctl_file_add("max_latency", 0644, top, &trace_max_latency, &latency_ops);
    ctl_file_add("threshold", 0644, top, &trace_threshold_ns, &latency_ops);
    ctl_file_add("help", 0444, top, nullptr, &help_ops);
    ctl_file_add("saved_names", 0444, top, nullptr, &saved_names_ops);
    ctl_file_add("saved_tgids", 0444, top, nullptr, &saved_tgids_ops);
    ctl_file_add("formats", 0444, top, nullptr, &formats_ops);
    fnhook_files_create();
    if (direntry* opt = options_dir_get())
        for (u32 i = 0; trace_option_names[i]; i++)
            ctl_file_add(trace_option_names[i], 0644, opt, reinterpret_cast<void*>(uptr(i + 1)), &option_file_ops);
    trace_tracer_option_files_update(nullptr, trace_current_tracer);
    trace_events_start();
    probe_switch_files_create();
    probe_event_files_create(top);
    direntry* per = debug_fs_dir_create("per_cpu", top);
    if (is_err_or_null(per)) {
        log_printf(KERN_WARNING "trace: could not create the per-CPU directory\n");
        return 0;
    }
    percpu_dir = per;
    for (int c = 0; c < trace_cpus; c++) {
        if (!trace_global.ring || c >= trace_global.ring->cpu_count || !trace_global.ring->buffers[c]) continue;
        char name[8];
        snprintf(name, sizeof name, "cpu%d", c);
        direntry* d = debug_fs_dir_create(name, per);
        if (is_err_or_null(d)) continue;
        void* data = reinterpret_cast<void*>(uptr(c + 1));
        ctl_file_add("trace", 0644, d, data, &listing_ops);
        ctl_file_add("trace_pipe", 0444, d, data, &pipe_ops);
        ctl_file_add("stats", 0444, d, data, &cpu_stats_ops);
        ctl_file_add("raw_pages", 0444, d, data, &raw_ops);
    }
    return 0;
}

#if !KERN_IMAGE
void trace_files_forget() {
    top_dir = options_dir = percpu_dir = nullptr;
    tracer_option_file_count = 0;
    files_made = 0;
    stat_files_forget();
}
#endif

}  // namespace kern
