// The graph tracer's text: each entry/return record becomes a line of a nested call tree.
// An entry whose return is the very next record of its CPU is a leaf, one line with its
// duration; any other entry opens a block that its return closes.
//
//   0)   1.234 us    |    leaf();
//   0)               |    outer() {
//   0)   0.512 us    |      inner();
//   0) + 12.345 us   |    }
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/latency.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "trace/trace_text.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {
// Prints graph records as an indented call tree, for the stored listing and for the pipe that
// consumes records as it reads. graph_line_print picks the printer by record type, and the
// printers share a graph_print_state with per-CPU depth, last pid, open functions and hidden
// interrupt depth. An entry looks one record ahead to see whether it is a leaf, which in the pipe
// means consuming the entry first. An entry line that then doesn't fit is saved and printed on the
// next call. Without that state, lines still come out, but with no tracking between records.
tracer_opt graph_tracer_opts[] = {
    {"graph-overrun", graph_opt_overrun}, {"graph-cpu", graph_opt_cpu},
    {"graph-overhead", graph_opt_overhead}, {"graph-proc", graph_opt_proc},
    {"graph-duration", graph_opt_duration}, {"graph-abstime", graph_opt_abstime},
    {"graph-irqs", graph_opt_irqs}, {"graph-raw", graph_opt_raw}, {nullptr, 0}};
}  // namespace
// Interrupts are shown by default, which agrees with graph_skip_irqs starting at 0 in the plugin.
tracer_option graph_tracer_options = {graph_opt_cpu | graph_opt_overhead | graph_opt_duration | graph_opt_irqs,
                                      graph_tracer_opts};
// Half-open range, filled in when the plugin registers in the kernel image. While both ends are 0,
// no address counts as interrupt code.
uptr graph_irq_text_start, graph_irq_text_end;

namespace {

constexpr int graph_cpu_width = 1;   // CPUs 0-3
// Negative, so they can travel in the duration argument of duration_column, where real durations
// are 0 or more.
constexpr s32 fill_blank = -1, fill_start = -2, fill_end = -3;

graph_print_state* state_of(trace_iterator* iter) { return static_cast<graph_print_state*>(iter->tracer_data); }
bool context_on(trace_iterator* iter) { return iter->options & trace_opt_context_info; }
bool is_irq_function(uptr f) { return f >= graph_irq_text_start && f < graph_irq_text_end; }

void indent(tracetext_buffer* b, s32 depth) {
    for (s32 i = 0; i < depth; i++) tracetext_puts(b, "  ");
}

void fill_print(tracetext_buffer* b, s32 fill) {
    if (fill == fill_blank) tracetext_puts(b, "              |  ");
    else if (fill == fill_start) tracetext_puts(b, "  ");
    else tracetext_puts(b, "| ");
}

// Prints a duration or, for a negative value, the matching filler that keeps the call tree
// aligned. The marks compare nanoseconds: 12345 gets a plus, 100001 an exclamation mark, and
// exactly 10000 neither.
void duration_column(trace_iterator* iter, tracetext_buffer* b, s64 duration, u32 flags) {
    if (!(flags & graph_opt_duration) || !context_on(iter)) return;
    if (duration < 0) {
        fill_print(b, s32(duration));
        return;
    }
    const char* mark = "  ";
    if (flags & graph_opt_overhead) {
        if (duration > 100000) mark = "! ";
        else if (duration > 10000) mark = "+ ";
    }
    tracetext_puts(b, mark);
    graph_duration_print(u64(duration), b);
    tracetext_puts(b, "|  ");
}

// Centres name and pid in 14 characters. For "bash" with pid 1234 the text takes 9, leaving 2
// spaces before and 3 after; a longer text gets no padding and widens the column.
void task_print(tracetext_buffer* b, s32 pid) {
    char name[saved_cmdline_name_size];
    command_name_find(pid, name);
    char pid_text[12];
    int pid_len = snprintf(pid_text, sizeof pid_text, "%d", pid);
    int pad = 14 - int(strlen(name) + pid_len + 1);
    int before = pad > 0 ? pad / 2 : 0, after = pad > 0 ? pad - before : 0;
    tracetext_printf(b, "%*s%s-%s%*s", before, "", name, pid_text, after, "");
}

// The order of the columns has to agree with graph_header_print, which puts the titles out in the
// same order under the same flags.
void columns_print(trace_iterator* iter, tracetext_buffer* b, const trace_record_header* h, int cpu, u32 flags) {
    if (!context_on(iter)) return;
    if (flags & graph_opt_abstime) {
        u64 ts = iter->ts;
        // Seconds and microseconds from nanoseconds: 12345678901 prints as 12.345678, the rest cut
        // off, not rounded.
        tracetext_printf(b, "%5llu.%06llu |  ", (unsigned long long)(ts / 1000000000ull),
                         (unsigned long long)(ts % 1000000000ull / 1000));
    }
    if (flags & graph_opt_cpu) tracetext_printf(b, " %*d) ", graph_cpu_width, cpu);
    if (flags & graph_opt_proc) {
        task_print(b, h->pid);
        tracetext_puts(b, " | ");
    }
    if (iter->options & trace_opt_latency_format) {
        tracetext_putc(b, ' ');
        trace_print_lat_flags(b, h->flags, h->preempt_count);
    }
}

// Prints the arrow line around interrupt code: before the entry's line, by way of prologue_print,
// and after the return's closing line, by a direct call.
void irq_print(trace_iterator* iter, tracetext_buffer* b, const trace_record_header* h, int cpu, uptr f, u32 flags) {
    if (!is_irq_function(f)) return;
    columns_print(iter, b, h, cpu, flags);
    duration_column(iter, b, fill_start, flags);
    tracetext_puts(b, h->type == trace_type_function_entry ? "==========>" : "<==========");
    duration_column(iter, b, fill_end, flags);
    tracetext_putc(b, '\n');
}

// Starts a line, with a banner first when the CPU has moved to another task. A last pid of -1
// means nothing was printed for this CPU yet, so its first record gets no banner. Returns pass 0
// for f, as their arrow comes later.
void prologue_print(trace_iterator* iter, tracetext_buffer* b, const trace_record_header* h, int cpu, uptr f,
                    u32 flags) {
    if (graph_print_state* s = state_of(iter)) {
        s32 last = s->cpu[cpu].last_pid;
        if (last != h->pid) {
            s->cpu[cpu].last_pid = h->pid;
            if (last != -1) {
                tracetext_puts(b, " ------------------------------------------\n");
                tracetext_printf(b, " %*d) ", graph_cpu_width, cpu);
                task_print(b, last);
                tracetext_puts(b, " => ");
                task_print(b, h->pid);
                tracetext_puts(b, "\n ------------------------------------------\n\n");
            }
        }
    }
    if (f) irq_print(iter, b, h, cpu, f, flags);
    columns_print(iter, b, h, cpu, flags);
}

// The record after the current one on its CPU, without losing the current one's copy.
const trace_record_header* next_on_cpu(trace_iterator* iter) {
    ring_event* e;
    if (ring_iter* ri = iter->ring_iters[iter->cpu]) {
        e = ring_iter_peek(ri, nullptr);
    } else {
        // The pipe has no iterator to look ahead with, so the current record is consumed to bring
        // the next one to the front. The caller must have copied the current record before this.
        ring_consume(iter->tr->ring, iter->cpu, nullptr, nullptr);
        e = ring_peek(iter->tr->ring, iter->cpu, nullptr, nullptr);
    }
    return e ? static_cast<const trace_record_header*>(ring_event_payload(e)) : nullptr;
}

// Prints an entry as a leaf line or as an opening brace. With peek false no next record is looked
// at and the line always opens a block.
int entry_print(trace_iterator* iter, const graph_entry_trace_record* rec, int cpu, u32 flags, bool peek) {
    tracetext_buffer* b = &iter->seq;
    graph_print_state* s = state_of(iter);
    if (!(flags & graph_opt_irqs) && s) {
        graph_cpu_state* c = &s->cpu[cpu];
        // With interrupts hidden, irq_depth holds the depth at which interrupt code was entered,
        // and entries are dropped while it is 0 or more. If it was entered at depth 3, a return at
        // depth 3 or less ends the stretch, and that return is hidden as well.
        if (c->irq_depth >= 0) return trace_line_handled;
        if (is_irq_function(rec->func)) {
            c->irq_depth = rec->depth;
            return trace_line_handled;
        }
    }
    graph_entry_trace_record entry = *rec;   // the ring may move on under the peek
    prologue_print(iter, b, &entry.header, cpu, entry.func, flags);
    const trace_record_header* next = peek ? next_on_cpu(iter) : nullptr;
    auto* ret = reinterpret_cast<const graph_return_trace_record*>(next);
    int result;
    // A leaf needs the very next record to be the return of the same function in the same task; an
    // interrupt's record or a task switch in between makes it a block.
    if (ret && ret->header.type == trace_type_function_return && ret->header.pid == entry.header.pid &&
        ret->func == entry.func) {
        graph_return_trace_record r = *ret;
        // Steps the listing past the return that is merged into this line. In the pipe the return
        // is still at the front, and the handled result lets the reader consume it.
        if (iter->ring_iters[cpu]) ring_iter_read(iter->ring_iters[cpu], nullptr);
        if (s) {
            // The call is over, so the current depth falls back to its caller's, and the slot is
            // cleared because no closing brace will follow.
            s->cpu[cpu].depth = r.depth - 1;
            if (r.depth >= 0 && r.depth < graph_stack_depth) s->cpu[cpu].entered[r.depth] = 0;
        }
        duration_column(iter, b, s64(r.rettime - r.calltime), flags);
        indent(b, entry.depth);
        tracetext_print_sym_short(b, entry.func);
        tracetext_puts(b, "();\n");
        result = trace_line_handled;
    } else {
        if (s) {
            s->cpu[cpu].depth = entry.depth;
            // Remembered for return_print, which compares the closing function with the one opened
            // at this depth.
            if (entry.depth >= 0 && entry.depth < graph_stack_depth) s->cpu[cpu].entered[entry.depth] = entry.func;
        }
        duration_column(iter, b, fill_blank, flags);
        indent(b, entry.depth);
        tracetext_print_sym_short(b, entry.func);
        tracetext_puts(b, "() {\n");
        // Without the ring iterator the entry was consumed already: the reader must not
        // consume the record that follows it.
        result = iter->ring_iters[cpu] ? trace_line_handled : trace_line_no_consume;
    }
    if (s) {
        // Only the pipe has consumed the entry by now; a listing prints its record again.
        if (b->full && !iter->ring_iters[cpu]) {
            // A full buffer means the line is lost while its record is already gone from the ring;
            // the copy lets graph_line_print try again.
            s->retry = 1;
            s->retry_cpu = cpu;
            s->saved = entry;
        } else {
            s->retry = 0;
        }
    }
    return b->full ? trace_line_partial : result;
}

// Closes a block. The function name is added after the brace when it doesn't match the entry
// remembered at that depth, as happens when the listing begins in the middle of a call.
int return_print(trace_iterator* iter, const graph_return_trace_record* r, int cpu, u32 flags) {
    tracetext_buffer* b = &iter->seq;
    graph_print_state* s = state_of(iter);
    if (!(flags & graph_opt_irqs) && s) {
        graph_cpu_state* c = &s->cpu[cpu];
        if (c->irq_depth >= 0) {
            if (r->depth <= c->irq_depth) c->irq_depth = -1;
            return trace_line_handled;
        }
    }
    // Stays true without listing state, so the brace is then printed bare.
    bool matched = true;
    if (s) {
        s->cpu[cpu].depth = r->depth - 1;
        if (r->depth >= 0 && r->depth < graph_stack_depth) {
            matched = s->cpu[cpu].entered[r->depth] == r->func;
            if (matched) s->cpu[cpu].entered[r->depth] = 0;
        }
    }
    prologue_print(iter, b, &r->header, cpu, 0, flags);
    duration_column(iter, b, s64(r->rettime - r->calltime), flags);
    indent(b, r->depth);
    if (matched) {
        tracetext_putc(b, '}');
    } else {
        tracetext_puts(b, "} /* ");
        tracetext_print_sym_short(b, r->func);
        tracetext_puts(b, " */");
    }
    if (flags & graph_opt_overrun) tracetext_printf(b, " (Overruns: %u)", r->overrun);
    tracetext_putc(b, '\n');
    irq_print(iter, b, &r->header, cpu, r->func, flags);
    return b->full ? trace_line_partial : trace_line_handled;
}

}  // namespace

//   digits: 1.234 | 123456.7 | 12345678   (at most 7 digits, then the unit)
int graph_duration_print(u64 duration, tracetext_buffer* b) {
    char text[32];
    u64 us = duration / 1000;
    int n = snprintf(text, sizeof text, "%llu", (unsigned long long)us);
    if (n < 7) {
        char ns[4];
        snprintf(ns, sizeof ns, "%03u", u32(duration % 1000));
        int keep = 7 - n < 3 ? 7 - n : 3;
        text[n++] = '.';
        for (int i = 0; i < keep; i++) text[n++] = ns[i];
        text[n] = 0;
    }
    int pad = 8 - n;   // seven digits and the point
    // The result is 0 if the text didn't go in or the buffer is now full.
    int ok = tracetext_printf(b, "%s us %*s", text, pad > 0 ? pad : 0, "");
    return ok && !b->full;
}

void graph_listing_open(trace_iterator* iter) {
    auto* s = static_cast<graph_print_state*>(sized_alloc(sizeof(graph_print_state), alloc_kernel | alloc_zero));
    if (!s) {
        log_printf("function graph: no listing state, printing without depth tracking\n");
        iter->tracer_data = nullptr;
        return;
    }
    for (graph_cpu_state& c : s->cpu) {
        // The zeroed allocation already covers retry and the open functions. The pid and the
        // interrupt depth need -1, because 0 is a valid value for both.
        c.last_pid = -1;
        c.depth = 0;
        c.irq_depth = -1;
    }
    iter->tracer_data = s;
}

void graph_listing_close(trace_iterator* iter) {
    object_free(iter->tracer_data);
    iter->tracer_data = nullptr;
}

int graph_line_print(trace_iterator* iter, u32 flags) {
    // Raw mode leaves the record to another printer, as do the function and stack records below.
    if (flags & graph_opt_raw) return trace_line_unhandled;
    graph_print_state* s = state_of(iter);
    int cpu = iter->cpu;
    if (s && s->retry) {
        // The pipe consumed an entry whose line did not fit: its line first (as a block, its
        // return is still to come); the record at hand stays for the next line.
        graph_entry_trace_record saved = s->saved;
        int r = entry_print(iter, &saved, s->retry_cpu, flags, false);
        // If the buffer fills again, retry stays set and the same entry is tried once more.
        // Otherwise the reader is told not to consume, because the record at hand has not been
        // printed.
        return r == trace_line_partial ? r : trace_line_no_consume;
    }
    const trace_record_header* h = iter->ent;
    switch (h->type) {
    case trace_type_function_entry:
        return entry_print(iter, reinterpret_cast<const graph_entry_trace_record*>(h), cpu, flags, true);
    case trace_type_function_return:
        return return_print(iter, reinterpret_cast<const graph_return_trace_record*>(h), cpu, flags);
    case trace_type_function:
    case trace_type_kernel_stack:
        return trace_line_unhandled;
    default: {
        tracetext_buffer* b = &iter->seq;
        prologue_print(iter, b, h, cpu, 0, flags);
        duration_column(iter, b, fill_blank, flags);
        // Placed one level inside the innermost open call: with a block open at depth 2, the note
        // is indented by 3 levels.
        indent(b, s ? s->cpu[cpu].depth + 1 : 0);
        tracetext_printf(b, "/* record type %u */\n", h->type);
        return b->full ? trace_line_partial : trace_line_handled;
    }
    }
}

int graph_print(trace_iterator* iter) { return graph_line_print(iter, graph_tracer_options.value); }

// Prints two title lines whose pieces follow the same flags, so a column switched on or off
// changes both lines together.
void graph_header_print(text_iterator* it, u32 flags) {
    if (flags & graph_opt_raw) return;
    bool lat = trace_option_word & trace_opt_latency_format;
    // The latency tracers' listings start with the worst latency's header.
    if (lat && it->private_data) trace_latency_header_print(static_cast<trace_iterator*>(it->private_data), it);
    text_puts(it, "#");
    if (flags & graph_opt_abstime) text_puts(it, "     TIME       ");
    if (flags & graph_opt_cpu) text_puts(it, " CPU");
    if (flags & graph_opt_proc) text_puts(it, "  TASK/PID       ");
    if (lat) text_puts(it, "|||||");
    if (flags & graph_opt_duration) text_puts(it, "  DURATION    ");
    text_puts(it, "               FUNCTION CALLS\n#");
    if (flags & graph_opt_abstime) text_puts(it, "      |         ");
    if (flags & graph_opt_cpu) text_puts(it, " |  ");
    if (flags & graph_opt_proc) text_puts(it, "  |    |         ");
    if (lat) text_puts(it, "|||||");
    if (flags & graph_opt_duration) text_puts(it, "   |   |      ");
    text_puts(it, "                |   |   |   |\n");
}

void graph_header_print_default(text_iterator* it) { graph_header_print(it, graph_tracer_options.value); }

}  // namespace kern
