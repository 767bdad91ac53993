// Probe events' records: what a hit writes, how its line reads, its fields and print format.
//
//   entry:  | header | ip 12 | args from 16 ... | strings |
//   return: | header | func 12 | ret_ip 16 | args from 20 ... | strings |
//   string argument: location word = offset from the record | length (with terminator) << 16
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/trace_perf_buffer.h"
#include "memory/cache/fault_safe_access.h"
#include "services/symbol_table.h"
#include "trace/events/counter_deliver.h"
#include "trace/events/event_framework.h"
#include "trace/events/probe_events.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

// Turns a probe hit into a record and a record back into text. A dispatch function finds the
// probe_event around the probe that fired, and hit sends a record to the trace buffer, to the
// counters or to both. On either way probe_record_measure gives the size to reserve and
// probe_record_fill writes the bytes. The field, print and format functions describe the same
// layout, so the bases 16 and 20, the argument offsets and the string words must stay the same in
// all of them.
u32 fixed_base(const probe_event* pe) { return pe->is_return ? 20 : 16; }

bool is_string(const probe_arg& a) { return a.type == probe_string_type; }

// A text's length with its terminator, at most probe_string_max; 0 when it cannot be read.
u32 text_length(uptr address) {
    if (!address) return 0;
    for (u32 n = 0; n < probe_string_max; n++) {
        char c;
        // One unreadable byte gives up the whole text. So 0 means no text, an empty string counts
        // 1 and "abc" counts 4.
        if (fault_safe_kernel_read(&c, reinterpret_cast<const void*>(address + n), 1)) return 0;
        if (!c) return n + 1;
    }
    // No terminator within the limit: the text is cut here, and probe_record_fill overwrites its
    // last byte with a zero.
    return probe_string_max;
}

// Fetches the address of a string argument, not its text. Without a size_fetch the address stays
// 0, which text_length takes as no text.
uptr string_address(const probe_arg& a, register_frame* f) {
    u32 address = 0;
    if (a.size_fetch) a.size_fetch(f, a.size_data, &address);
    return address;
}

void counter_send(probe_event* pe, register_frame* f, uptr return_address) {
    u32 size = probe_record_measure(pe, f);
    int rctx;
    auto* record = static_cast<u8*>(trace_perf_buffer_prepare(size, u16(pe->desc.output.type), f, &rctx));
    if (!record) return;
    u32 used = probe_record_fill(pe, f, record, size, return_address);
    void** lists = static_cast<void**>(pe->desc.counter_lists);
    // used can be below size when a text got shorter after it was measured, and the counters are
    // then given just the bytes that were filled.
    event_tracepoint_deliver(0, 1, record, used ? used : size, f, lists ? lists[this_cpu_id()] : nullptr, rctx);
}

void trace_send(probe_event* pe, register_frame* f, uptr return_address) {
    u32 size = probe_record_measure(pe, f);
    trace_ring* ring;
    ring_event* e = tracebuf_reserve_current(&ring, u16(pe->desc.output.type), size, 0, 0);
    if (!e) return;
    auto* record = static_cast<u8*>(ring_event_payload(e));
    probe_record_fill(pe, f, record, size, return_address);
    // The filter needs the finished record, so it runs after the fill and before the commit. A
    // record it turns away is not committed here.
    if (trace_record_filter_out(&pe->desc, record, ring, e)) return;
    trace_commit_wake(ring, e, 0, 0);
}

// Counts the hit before looking at the flags, so the profile also counts hits that write no
// record. The flags are loaded once, as enabling and disabling can change them while probes fire.
void hit(probe_event* pe, register_frame* f, uptr return_address) {
    __atomic_add_fetch(&pe->hits, 1, __ATOMIC_RELAXED);
    u32 flags = __atomic_load_n(&pe->flags, __ATOMIC_RELAXED);
    if (flags & probe_event_trace) trace_send(pe, f, return_address);
    if (flags & probe_event_counter) counter_send(pe, f, return_address);
}

}  // namespace

// Adds the fixed part and the current length of each text. An entry event with a 4-byte number and
// the string "abc" needs 16 + 8 + 4 = 28 bytes.
u32 probe_record_measure(probe_event* pe, register_frame* f) {
    u32 size = fixed_base(pe) + pe->record_size;
    for (u32 i = 0; i < pe->arg_count; i++)
        if (is_string(pe->args[i])) size += text_length(string_address(pe->args[i], f));
    return size;
}

u32 probe_record_fill(probe_event* pe, register_frame* f, u8* record, u32 room, uptr return_address) {
    u32 base = fixed_base(pe);
    u32 fixed = base + pe->record_size;
    // Past this test at never exceeds room, so room - at below cannot wrap.
    if (room < fixed) return 0;
    probe_record& p = pe->probe.probe;
    u32 words[2] = {u32(p.address), u32(return_address)};
    // A return record stores the function and the return address, an entry record just the probe's
    // address.
    memcpy(record + 12, words, pe->is_return ? 8 : 4);
    u32 at = fixed;
    for (u32 i = 0; i < pe->arg_count; i++) {
        probe_arg& a = pe->args[i];
        u8* slot = record + base + a.offset;
        if (!is_string(a)) {
            // Cleared first, so that a slot whose fetch is missing does not keep old bytes of the
            // buffer.
            memset(slot, 0, a.type->size);
            if (a.fetch) a.fetch(f, a.fetch_data, slot);
            continue;
        }
        // The text may have changed since it was measured: cut it to what is left.
        uptr address = string_address(a, f);
        u32 length = text_length(address);
        if (length > room - at) length = room - at;
        if (length && fault_safe_kernel_read(record + at, reinterpret_cast<const void*>(address), length)) length = 0;
        // A cut may have lost the terminator, so the last byte kept becomes one.
        if (length) record[at + length - 1] = 0;
        // With the 28-byte record above, the text starts at 24 and takes 4 bytes: 24 | 4 << 16 =
        // 0x00040018. A text that could not be read still gets a word, with length 0.
        u32 loc = at | (length << 16);
        memcpy(slot, &loc, 4);
        at += length;
    }
    return at;
}

// An entry event uses the probe inside its return_probe member, so two steps lead from the probe
// to the event.
int probe_entry_dispatch(probe_record* p, register_frame* f) {
    auto* pe = container_of(container_of(p, return_probe, probe), probe_event, probe);
    hit(pe, f, 0);
    return 0;
}

int probe_return_event_dispatch(return_instance* ri, register_frame* f) {
    return_probe* rp = ri->owner;
    // An instance without an owner leads to no event, so the hit is passed over.
    if (!rp) return 0;
    hit(container_of(rp, probe_event, probe), f, ri->return_address);
    return 0;
}

namespace {

probe_event* event_of(trace_event_desc* desc) { return static_cast<probe_event*>(desc->private_data); }

// Declares the fields in record order and stops at the first error. The base must equal what
// fixed_base gives for the same kind of event.
int fields_declare(trace_event_desc* desc, bool is_return) {
    probe_event* pe = event_of(desc);
    int err = is_return ? event_field_declare(desc, "unsigned long", "func", 12, 4, 0, 0)
                        : event_field_declare(desc, "unsigned long", "ip", 12, 4, 0, 0);
    if (!err && is_return) err = event_field_declare(desc, "unsigned long", "ret_ip", 16, 4, 0, 0);
    u32 base = is_return ? 20 : 16;
    for (u32 i = 0; i < pe->arg_count && !err; i++) {
        const probe_arg& a = pe->args[i];
        err = event_field_declare(desc, a.type->field_type, a.name, base + a.offset, a.type->size, a.type->is_signed, 0);
    }
    return err;
}

// Goes from the record's type id back to the event. The result is null when no type is found under
// that id.
probe_event* printed(trace_iterator* iter) {
    trace_event_type* t = trace_event_type_find(iter->ent->type);
    if (!t) return nullptr;
    return event_of(container_of(t, trace_event_desc, output));
}

int print_line(trace_iterator* iter, bool is_return) {
    probe_event* pe = printed(iter);
    tracetext_buffer* b = &iter->seq;
    auto* record = reinterpret_cast<const u8*>(iter->ent);
    u32 base = is_return ? 20 : 16;
    // A record too short for its fixed part is not parsed at all.
    if (!pe || iter->ent_size < base + pe->record_size) return trace_line_unhandled;
    u32 words[2];
    memcpy(words, record + 12, 8);
    char name[symbol_format_size];
    symbol_format_with_offset(name, words[0]);
    int ok = tracetext_printf(b, "%s: (%s", pe->desc.name, name);
    if (ok && is_return) {
        symbol_format_with_offset(name, words[1]);
        ok = tracetext_printf(b, " <- %s", name);
    }
    if (ok) ok = tracetext_putc(b, ')');
    for (u32 i = 0; ok && i < pe->arg_count; i++) {
        const probe_arg& a = pe->args[i];
        // The print function gets the record's start as well as the slot, because a string's
        // location word counts from there.
        ok = a.type->print(b, a.name, record + base + a.offset, record);
    }
    if (ok) ok = tracetext_putc(b, '\n');
    return ok ? trace_line_handled : trace_line_partial;
}

int entry_print(trace_iterator* iter, u32) { return print_line(iter, false); }
int return_print(trace_iterator* iter, u32) { return print_line(iter, true); }

}  // namespace

int probe_entry_fields(trace_event_desc* desc) { return fields_declare(desc, false); }
int probe_return_fields(trace_event_desc* desc) { return fields_declare(desc, true); }

const trace_event_output_ops probe_entry_output = {entry_print, trace_output_nop, trace_output_nop, trace_output_nop};
const trace_event_output_ops probe_return_output = {return_print, trace_output_nop, trace_output_nop, trace_output_nop};

// Builds the print format and returns its full length even when the buffer is null or too short,
// so one call measures and a second one writes. An entry event with one argument a gives "(0x%lx)
// a=..." followed by , REC->ip, REC->a.
int probe_print_format_build(const probe_event* pe, char* buffer, int length) {
    int total = 0;
    // The pieces are passed as %s arguments, so the percent signs inside them reach the output
    // unchanged. Once the room is used up, it goes on counting without writing.
    auto put = [&](const char* fmt, const char* a, const char* b) {
        int room = buffer && total < length ? length - total : 0;
        total += snprintf(room ? buffer + total : nullptr, u32(room), fmt, a, b);
    };
    put("\"(%s%s)", "0x%lx", pe->is_return ? " <- 0x%lx" : "");
    for (u32 i = 0; i < pe->arg_count; i++) put(" %s=%s", pe->args[i].name, pe->args[i].type->print_format);
    put("\"%s%s", "", "");
    put(", REC->%s%s", pe->is_return ? "func, REC->ret_ip" : "ip", "");
    for (u32 i = 0; i < pe->arg_count; i++) {
        if (pe->args[i].type == probe_string_type) put(", __get_str(%s)%s", pe->args[i].name, "");
        else put(", REC->%s%s", pe->args[i].name, "");
    }
    return total;
}

// Maps the four on and off requests to the two flag bits; any other request succeeds and changes
// nothing.
int probe_event_reg(trace_event_desc* desc, int kind, void*) {
    probe_event* pe = event_of(desc);
    switch (kind) {
    case event_reg_trace_on: return probe_event_enable(pe, probe_event_trace);
    case event_reg_trace_off: return probe_event_disable(pe, probe_event_trace);
    case event_reg_counter_on: return probe_event_enable(pe, probe_event_counter);
    case event_reg_counter_off: return probe_event_disable(pe, probe_event_counter);
    default: return 0;
    }
}

}  // namespace kern
