// The block-I/O tracer plugin: records into the trace ring while it is the current tracer,
// their text lines and their binary form (the channel files' record, so one reader serves both).
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "trace/block/blk_trace.h"
#include "trace/saved_names.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "trace/trace_text.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Turns block trace records into text lines and binary records, and offers them as a tracer. A
// record's action word steers the printing: its upper 16 bits are category flags that give the
// RWBS letters, its lower 16 bits a step code that picks a row of the print table. blk_line_print
// writes a prefix and then the row's details into the iterator's buffer, for both the event's own
// output and the classic layout. The options word chooses between the two, while the tracer's
// start and stop just flip blk_tracer_on.
u32 blk_tracer_options;

// Letters keep a fixed order, so an F before D, W, R or N is a flush and an F after it is fua. A
// synchronous write with both reads "FWFS". At most six letters and the terminator are written, so
// text needs seven bytes.
void blk_rwbs_fill(char* text, u32 bytes, u32 action) {
    u32 i = 0;
    if (action == blk_tn_message) {
        text[i++] = 'N';
        text[i] = 0;
        return;
    }
    u32 c = action >> 16;
    if (c & blk_tc_flush) text[i++] = 'F';
    if (c & blk_tc_discard) text[i++] = 'D';
    else if (c & blk_tc_write) text[i++] = 'W';
    else text[i++] = bytes ? 'R' : 'N';
    if (c & blk_tc_fua) text[i++] = 'F';
    if (c & blk_tc_ahead) text[i++] = 'A';
    if (c & blk_tc_sync) text[i++] = 'S';
    if (c & blk_tc_meta) text[i++] = 'M';
    text[i] = 0;
}

// The same letters from request flags, discard before write as above.
void blk_flags_rwbs_fill(char* text, u32 rq_flags, u32 bytes) {
    // The secure flag adds an E that the action form lacks, so this one can write seven letters
    // and needs eight bytes.
    u32 i = 0;
    if (rq_flags & blk_rq_flush) text[i++] = 'F';
    if (rq_flags & blk_rq_discard) text[i++] = 'D';
    else if (rq_flags & blk_rq_write) text[i++] = 'W';
    else text[i++] = bytes ? 'R' : 'N';
    if (rq_flags & blk_rq_fua) text[i++] = 'F';
    if (rq_flags & blk_rq_ahead) text[i++] = 'A';
    if (rq_flags & blk_rq_sync) text[i++] = 'S';
    if (rq_flags & blk_rq_meta) text[i++] = 'M';
    if (rq_flags & blk_rq_secure) text[i++] = 'E';
    text[i] = 0;
}

namespace {

const blk_trace_record* record_of(trace_iterator* iter) { return reinterpret_cast<const blk_trace_record*>(iter->ent); }
// The payload lies directly behind the fixed record, payload_length bytes long.
const u8* payload_of(const blk_trace_record* t) { return reinterpret_cast<const u8*>(t + 1); }
u64 payload_u64(const blk_trace_record* t) {
    u64 v = 0;
    // A payload too short for the number yields 0. The copy avoids an unaligned read, and the swap
    // is needed because the value is stored big-endian.
    if (t->payload_length >= sizeof v) memcpy(&v, payload_of(t), sizeof v);
    return __builtin_bswap64(v);
}
bool is_pc(const blk_trace_record* t) { return (t->action >> 16) & blk_tc_pc; }
// A device number keeps the minor in its low 20 bits: 0x800001 is major 8, minor 1.
u32 major_of(u32 dev) { return dev >> 20; }
u32 minor_of(u32 dev) { return dev & 0xfffff; }

// Payload bytes in hexadecimal, trailing zero bytes cut (and marked).
int pdu_dump(tracetext_buffer* b, const blk_trace_record* t) {
    u32 n = t->payload_length;
    if (!n) return 1;
    const u8* p = payload_of(t);
    // Bytes 12 00 34 00 00 print as "(12 00 34 ..) ", and a payload of only zeros as "(..) ".
    // Zeros between other bytes stay.
    u32 end = n;
    while (end && !p[end - 1]) end--;
    tracetext_putc(b, '(');
    for (u32 i = 0; i < end; i++) tracetext_printf(b, i ? " %02x" : "%02x", p[i]);
    if (end < n) tracetext_puts(b, end ? " .." : "..");
    return tracetext_puts(b, ") ");
}

int command(tracetext_buffer* b, const blk_trace_record* t) {
    char name[saved_cmdline_name_size];
    command_name_find(s32(t->pid), name);
    return tracetext_printf(b, "[%s]\n", name);
}

// Packet commands show their byte count and payload, other records their sector range: 4096 bytes
// at sector 100 give "100 + 8". Under 512 bytes there is no whole sector to show, so only the
// process name follows.
int print_generic(tracetext_buffer* b, const blk_trace_record* t) {
    if (is_pc(t)) {
        tracetext_printf(b, "%u ", t->bytes);
        pdu_dump(b, t);
    } else if (t->bytes >= 512) {
        tracetext_printf(b, "%llu + %u ", t->sector, t->bytes >> 9);
    }
    return command(b, t);
}
// Ends with the error number where print_generic puts the process name. Without a whole sector the
// start sector is still printed, without a length.
int print_with_error(tracetext_buffer* b, const blk_trace_record* t) {
    if (is_pc(t)) {
        pdu_dump(b, t);
        return tracetext_printf(b, "[%d]\n", t->error);
    }
    if (t->bytes >= 512) return tracetext_printf(b, "%llu + %u [%d]\n", t->sector, t->bytes >> 9, t->error);
    return tracetext_printf(b, "%llu [%d]\n", t->sector, t->error);
}
int print_plug(tracetext_buffer* b, const blk_trace_record* t) { return command(b, t); }
int print_unplug(tracetext_buffer* b, const blk_trace_record* t) {
    char name[saved_cmdline_name_size];
    command_name_find(s32(t->pid), name);
    return tracetext_printf(b, "[%s] %llu\n", name, payload_u64(t));
}
int print_split(tracetext_buffer* b, const blk_trace_record* t) {
    char name[saved_cmdline_name_size];
    command_name_find(s32(t->pid), name);
    return tracetext_printf(b, "%llu / %llu [%s]\n", t->sector, payload_u64(t), name);
}
int print_remap(tracetext_buffer* b, const blk_trace_record* t) {
    blk_remap_info r = {};
    // A short payload leaves the zeroed structure in place, so the source prints as (0,0) 0.
    if (t->payload_length >= sizeof r) memcpy(&r, payload_of(t), sizeof r);
    u32 from = __builtin_bswap32(r.device_from);
    return tracetext_printf(b, "%llu + %u <- (%u,%u) %llu\n", t->sector, t->bytes >> 9, major_of(from), minor_of(from),
                            __builtin_bswap64(r.sector_from));
}

// One step of a request: its name in the short and verbose listing, and the function that prints
// what follows the prefix and ends the line.
struct action_entry {
    const char* short_name;
    const char* long_name;
    int (*print)(tracetext_buffer* b, const blk_trace_record* t);
};
// Codes 1 to 15; 16 (abort) and 17 (driver data) print as unknown.
const action_entry actions[] = {
    {"Q", "queue", print_generic},        {"M", "backmerge", print_generic}, {"F", "frontmerge", print_generic},
    {"G", "getrq", print_generic},        {"S", "sleeprq", print_generic},   {"R", "requeue", print_with_error},
    {"D", "issue", print_generic},        {"C", "complete", print_with_error}, {"P", "plug", print_plug},
    {"U", "unplug_io", print_unplug},     {"UT", "unplug_timer", print_unplug}, {"I", "insert", print_generic},
    {"X", "split", print_split},          {"B", "bounce", print_generic},    {"A", "remap", print_remap},
};
// Ties the table to the range check in blk_line_print: code n uses row n - 1, so a row added or
// dropped must change both.
static_assert(sizeof actions / sizeof actions[0] == 15);

int prefix(trace_iterator* iter, const blk_trace_record* t, const char* name, bool classic) {
    char rwbs[blk_rwbs_size];
    blk_rwbs_fill(rwbs, t->bytes, t->action);
    tracetext_buffer* b = &iter->seq;
    if (classic) return tracetext_printf(b, "%3u,%-3u %2s %3s ", major_of(t->device), minor_of(t->device), name, rwbs);
    // The time splits into seconds and nine digits of nanoseconds: 1500000000 prints as
    // 1.500000000. The classic form leaves out CPU, time and pid.
    u64 ns = iter->ts;
    return tracetext_printf(b, "%3u,%-3u %2d %5llu.%09llu %5u %2s %3s ", major_of(t->device), minor_of(t->device), iter->cpu,
                            ns / 1000000000ull, ns % 1000000000ull, t->pid, name, rwbs);
}

}  // namespace

// Every piece goes into the line; a line that did not fit is marked full and printed again.
int blk_line_print(trace_iterator* iter, bool classic) {
    const blk_trace_record* t = record_of(iter);
    tracetext_buffer* b = &iter->seq;
    bool verbose = iter->options & trace_opt_verbose;
    u32 code = t->action & 0xffff;
    // Notes other than messages (process name, time stamp) carry no step of a request.
    bool note = (t->action >> 16) & blk_tc_notify;
    // Tested before the note check, which would otherwise print messages as unknown. The text is
    // copied by its length, so it needs no terminator.
    if (t->action == blk_tn_message) {
        prefix(iter, t, verbose ? "message" : "m", classic);
        tracetext_putmem(b, payload_of(t), t->payload_length);
        tracetext_putc(b, '\n');
    } else if (note || code < 1 || code > 15) {
        prefix(iter, t, "?", classic);
        tracetext_printf(b, "Unknown action %x\n", code);
    } else {
        const action_entry& a = actions[code - 1];
        prefix(iter, t, verbose ? a.long_name : a.short_name, classic);
        a.print(b, t);
    }
    return b->full ? trace_line_partial : trace_line_handled;
}

int blk_event_print(trace_iterator* iter, u32) { return blk_line_print(iter, false); }

int blk_record_binary_print(trace_iterator* iter, u32) {
    const blk_trace_record* t = record_of(iter);
    // The leading fields are rebuilt here, with the time taken from the iterator and split into
    // low and high half. From the sector on, the ring entry is copied as it stands, payload
    // included.
    u32 head[4] = {blk_trace_magic, 0, u32(iter->ts), u32(iter->ts >> 32)};
    tracetext_putmem(&iter->seq, head, sizeof head);
    tracetext_putmem(&iter->seq, &t->sector, sizeof *t - offsetof(blk_trace_record, sector) + t->payload_length);
    return iter->seq.full ? trace_line_partial : trace_line_handled;
}

namespace {

constexpr u32 blk_opt_classic = 1;

int tracer_init(trace_array* tr) {
    // The array is stored before the switch, so a reader that sees the switch on through an
    // acquire load also sees the array.
    __atomic_store_n(&blk_tracer_array, tr, __ATOMIC_RELEASE);
    __atomic_store_n(&blk_tracer_on, 1, __ATOMIC_RELEASE);
    return 0;
}
void tracer_reset(trace_array*) { __atomic_store_n(&blk_tracer_on, 0, __ATOMIC_RELEASE); }
void tracer_start(trace_array*) { __atomic_store_n(&blk_tracer_on, 1, __ATOMIC_RELEASE); }
void tracer_stop(trace_array*) { __atomic_store_n(&blk_tracer_on, 0, __ATOMIC_RELEASE); }

void header_print(text_iterator* it) {
    if (!(blk_tracer_options & blk_opt_classic)) return;
    text_puts(it, "# DEV   ACTION RWBS DETAILS\n#  |       |     |    |\n");
}

int line_print(trace_iterator* iter) {
    // With the option off the line is declined, which leaves it to the event's own print function.
    if (!(blk_tracer_options & blk_opt_classic)) return trace_line_unhandled;
    return blk_line_print(iter, true);
}

// Classic lines carry their own prefix: the listing's context goes with the option on.
int option_set(u32, u32 bit, int set) {
    // There is one option; other bits are refused before either word changes.
    if (bit != blk_opt_classic) return -einval;
    if (set) trace_option_word &= ~trace_opt_context_info;
    else trace_option_word |= trace_opt_context_info;
    if (set) blk_tracer_options |= blk_opt_classic;
    else blk_tracer_options &= ~blk_opt_classic;
    return 0;
}

tracer_opt options[] = {{"block_classic", blk_opt_classic}, {nullptr, 0}};
tracer_option option_set_record = {0, options};

// Text output uses the long prefix and binary output the channel layout; the two forms between
// them print nothing of their own.
const trace_event_output_ops event_ops = {blk_event_print, trace_output_nop, trace_output_nop, blk_record_binary_print};
trace_event_type event_type = {nullptr, nullptr, {}, trace_type_block_io, &event_ops};

}  // namespace

tracer_ops blk_tracer = {
    .name = "block",
    .init = tracer_init,
    .reset = tracer_reset,
    .start = tracer_start,
    .stop = tracer_stop,
    .print_header = header_print,
    .print_line = line_print,
    .set_flag = option_set,
    .flags = &option_set_record,
};

int blk_tracer_register() {
    // Looking the type up first makes a repeated call skip the second registration. A zero from
    // the registration means failure, and the tracer is then not added.
    if (trace_event_type_find(trace_type_block_io) != &event_type && !trace_event_type_register(&event_type))
        return -einval;
    return tracer_add(&blk_tracer);
}

#if KERN_IMAGE
KERN_INIT_CALL(blk_tracer_register);
#endif

}  // namespace kern
