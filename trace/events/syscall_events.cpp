// System-call events. Each call's metadata comes from the published table (the generated
// syscall_metadata.inc); both events of a call carry it as their private data.
//
//   entry record: | header 0-11 | number 12 | arg 0 at 16 | arg 1 at 20 | ... |  16 + 4 x count
//   exit record:  | header 0-11 | number 12 | result 16 |                        20
//
// Arguments are the frame's register words, recorded as numbers and never followed.
#include "trace/events/syscall_events.h"

#include "base/assertion.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/trace_perf_buffer.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "trace/events/counter_deliver.h"
#include "trace/events/event_framework.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "trace/tracepoint.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Records system calls on entry and exit, into the trace ring or for counters, from one metadata
// object per call. Initialising an event builds the table from call number to metadata and
// registers its output; switching it on sets the call's bit in one of four bitmaps and, for the
// first call there, attaches the recording routine to the trace point. That routine then runs for
// every system call, checks the bit, finds the metadata and writes the record. The print routines
// go the other way, from the record's type back to the event and its metadata.
syscall_metadata** syscall_metadata_table;
// Entry or exit, trace or counter: each pair has its own bitmap and user count, so one call can be
// traced and counted at the same time.
syscall_bits syscall_enter_trace_bits, syscall_exit_trace_bits, syscall_enter_counter_bits, syscall_exit_counter_bits;

namespace {

constexpr const char syscall_system[] = "syscalls";
constexpr const char entry_point[] = "syscall_entry";
constexpr const char exit_point[] = "syscall_exit";

// Guards the user counts of all four bitmaps together with attaching and detaching the routines.
// The recording routines do not take it; they only read the bits atomically.
sleeping_mutex syscall_trace_mutex = SLEEPING_MUTEX_INIT(syscall_trace_mutex);

// Shared by all calls, since each argument is recorded as a plain register word whatever its real
// type.
const char* const argument_types[syscall_max_arguments] = {"unsigned long", "unsigned long", "unsigned long",
                                                           "unsigned long", "unsigned long", "unsigned long"};

list_node* enter_fields_get(trace_event_desc* desc);
int enter_fields(trace_event_desc* desc);
int exit_fields(trace_event_desc* desc);

// Entry events supply their own field list getter because argument names and counts differ from
// call to call; exit events all declare the same two fields.
trace_event_family syscall_enter_family = {syscall_system, reinterpret_cast<void*>(syscall_entry_event_record),
                                           reinterpret_cast<void*>(syscall_enter_counter_record), syscall_enter_reg,
                                           enter_fields, enter_fields_get, {nullptr, nullptr}, syscall_event_init};
trace_event_family syscall_exit_family = {syscall_system, reinterpret_cast<void*>(syscall_exit_event_record),
                                          reinterpret_cast<void*>(syscall_exit_counter_record), syscall_exit_reg,
                                          exit_fields, nullptr, {nullptr, nullptr}, syscall_event_init};

// The closing null keeps the array non-empty for a call without arguments, and __VA_OPT__ adds the
// comma only when there are names.
#define KERN_SYSCALL(n, nm, count, ...) const char* const syscall_names_##n[] = {__VA_ARGS__ __VA_OPT__(, ) nullptr};
#include "trace/events/syscall_metadata.inc"
#undef KERN_SYSCALL

// Each object points back to itself through the private data of both its events, which is how
// meta_of gets from an event to its call. The assertion on count protects the fixed-size arrays
// and the copy of argument registers from the frame.
#define KERN_SYSCALL(n, nm, count, ...)                                                                   \
    syscall_metadata syscall_meta_##n = {                                                                  \
        nm, n, count, argument_types, syscall_names_##n, {nullptr, nullptr},                               \
        {{nullptr, nullptr}, &syscall_enter_family, "enter_" nm, nullptr, {}, nullptr, nullptr, nullptr,    \
         &syscall_meta_##n, 0, 0, nullptr},                                                                \
        {{nullptr, nullptr}, &syscall_exit_family, "exit_" nm, nullptr, {}, "\"0x%lx\", REC->result",       \
         nullptr, nullptr, &syscall_meta_##n, 0, 0, nullptr}};                                             \
    static_assert(count <= syscall_max_arguments);
#include "trace/events/syscall_metadata.inc"
#undef KERN_SYSCALL

syscall_metadata* const all_metadata[] = {
#define KERN_SYSCALL(n, nm, count, ...) &syscall_meta_##n,
#include "trace/events/syscall_metadata.inc"
#undef KERN_SYSCALL
};

// Indexed by call number. Static storage starts as nulls, so a number without metadata gives null.
syscall_metadata* table_storage[syscall_slots];

syscall_metadata* meta_of(trace_event_desc* desc) { return static_cast<syscall_metadata*>(desc->private_data); }

}  // namespace

void syscall_metadata_table_build() {
    // A later call returns at once, so every event's initialisation can call this without
    // checking.
    if (syscall_metadata_table) return;
    for (syscall_metadata* m : all_metadata)
        if (m->number >= 0 && u32(m->number) < syscall_slots) table_storage[m->number] = m;
    // Published only after the slots are filled; the release pairs with the acquire in
    // syscall_metadata_of, so a reader that sees the table also sees its entries.
    __atomic_store_n(&syscall_metadata_table, &table_storage[0], __ATOMIC_RELEASE);
}

namespace {

// Call 37 is bit 5 of word 1. Callers check the range first; nothing here does.
bool bit_test(const syscall_bits& b, u32 n) { return __atomic_load_n(&b.words[n / 32], __ATOMIC_RELAXED) & (1u << (n % 32)); }
// An atomic read-modify-write, so a recording routine testing another call's bit in the same word
// reads a consistent value without the mutex.
void bit_set(syscall_bits& b, u32 n) { __atomic_fetch_or(&b.words[n / 32], 1u << (n % 32), __ATOMIC_RELAXED); }
void bit_clear(syscall_bits& b, u32 n) { __atomic_fetch_and(&b.words[n / 32], ~(1u << (n % 32)), __ATOMIC_RELAXED); }

// The call's metadata when its bit is set in `bits`.
syscall_metadata* selected(const syscall_bits& bits, long n) {
    // The range check must come before the bit test, which indexes the bitmap with n. Numbers come
    // from the frame and may be negative or too large.
    if (n < 0 || n >= long(syscall_slots) || !bit_test(bits, u32(n))) return nullptr;
    return syscall_metadata_of(n);
}

// Enabling and disabling one call in one bitmap; the routine joins its trace point with the
// first call and leaves with the last.
int bits_on(syscall_bits& bits, const char* point, void* routine, trace_event_desc* desc, bool counter) {
    s32 n = meta_of(desc)->number;
    if (n < 0 || u32(n) >= syscall_slots) {
        static bool warned;
        if (!warned) log_printf(KERN_WARNING "trace: system call %d out of range\n", n);
        warned = true;
        return -38;
    }
    mutex_acquire(&syscall_trace_mutex);
    // The routine is attached before the bit is set. If attaching fails, neither the bit nor the
    // count has changed; until the bit is set, the attached routine finds nothing selected and
    // returns.
    if (bits.users == 0) {
        int err = tracepoint_probe_add(point, routine, nullptr);
        if (err) {
            if (counter) log_printf(KERN_WARNING "trace: could not attach the system-call counter\n");
            mutex_release(&syscall_trace_mutex);
            return err;
        }
    }
    bit_set(bits, u32(n));
    // Counts successful enables, so each one needs exactly one matching bits_off; the routine
    // stays attached while the count is above zero.
    bits.users++;
    mutex_release(&syscall_trace_mutex);
    return 0;
}

void bits_off(syscall_bits& bits, const char* point, void* routine, trace_event_desc* desc) {
    s32 n = meta_of(desc)->number;
    // bits_on refuses the same numbers, so there is no count to give back.
    if (n < 0 || u32(n) >= syscall_slots) return;
    mutex_acquire(&syscall_trace_mutex);
    bits.users--;
    // Cleared before the routine may be detached, so this call stops being selected even while
    // others keep the routine attached.
    bit_clear(bits, u32(n));
    if (bits.users == 0) tracepoint_probe_remove(point, routine, nullptr);
    mutex_release(&syscall_trace_mutex);
}

list_node* enter_fields_get(trace_event_desc* desc) {
    syscall_metadata* m = meta_of(desc);
    // The metadata starts with null links, so the list head is set up on first use; a head already
    // in use is kept.
    if (!m->enter_fields.next) list_init(&m->enter_fields);
    return &m->enter_fields;
}

int enter_fields(trace_event_desc* desc) {
    syscall_metadata* m = meta_of(desc);
    if (int err = event_field_declare(desc, "int", "call_number", 12, 4, 1, 0)) return err;
    int err = 0;
    for (u32 i = 0; i < m->argument_count; i++)
        err = event_field_declare(desc, m->types[i], m->names[i], 16 + 4 * i, 4, 0, 0);
    return err;
}

int exit_fields(trace_event_desc* desc) {
    if (int err = event_field_declare(desc, "int", "call_number", 12, 4, 1, 0)) return err;
    return event_field_declare(desc, "long", "result", 16, 4, 1, 0);
}

// The type number in the record leads to the output member embedded in an event descriptor, and
// container_of steps back to the descriptor. Null means the type is not registered, and desc is
// then left untouched.
syscall_metadata* printed(trace_iterator* iter, trace_event_desc** desc) {
    trace_event_type* t = trace_event_type_find(iter->ent->type);
    if (!t) return nullptr;
    *desc = container_of(t, trace_event_desc, output);
    return meta_of(*desc);
}

int enter_print(trace_iterator* iter, u32) {
    trace_event_desc* desc = nullptr;
    syscall_metadata* m = printed(iter, &desc);
    tracetext_buffer* b = &iter->seq;
    int ok = 1;
    // Both events of a call share one metadata object, so finding it is not enough: the descriptor
    // must be the entry event, and the record long enough for every argument.
    if (m && desc == &m->enter_event && iter->ent_size >= 16 + 4 * m->argument_count) {
        auto* record = reinterpret_cast<const u8*>(iter->ent);
        // Gives a line such as "name(a: 1, b: 2f)", values in hexadecimal; the verbose option puts
        // the type before each name. Once the text buffer is full, ok becomes 0 and the rest is
        // skipped.
        ok = tracetext_printf(b, "%s(", m->name);
        for (u32 i = 0; ok && i < m->argument_count; i++) {
            u32 v;
            memcpy(&v, record + 16 + 4 * i, 4);
            if (iter->options & trace_opt_verbose) ok = tracetext_printf(b, "%s ", m->types[i]);
            if (ok) ok = tracetext_printf(b, "%s: %x%s", m->names[i], v, i + 1 < m->argument_count ? ", " : "");
        }
        if (ok) ok = tracetext_putc(b, ')');
    } else if (m) {
        static bool warned;
        if (!warned) log_printf(KERN_WARNING "trace: record type %u is no system-call entry\n", iter->ent->type);
        warned = true;
    }
    // Reached for unknown and mismatched records too, which print as an empty line.
    if (ok) ok = tracetext_putc(b, '\n');
    return ok ? trace_line_handled : trace_line_partial;
}

int exit_print(trace_iterator* iter, u32) {
    trace_event_desc* desc = nullptr;
    syscall_metadata* m = printed(iter, &desc);
    tracetext_buffer* b = &iter->seq;
    if (!m) return tracetext_putc(b, '\n') ? trace_line_handled : trace_line_partial;
    // The result occupies bytes 16 to 19, so a shorter record cannot be decoded and is reported as
    // unhandled.
    if (desc != &m->exit_event || iter->ent_size < 20) {
        static bool warned;
        if (!warned) log_printf(KERN_WARNING "trace: record type %u is no system-call exit\n", iter->ent->type);
        warned = true;
        return trace_line_unhandled;
    }
    s32 result;
    memcpy(&result, reinterpret_cast<const u8*>(iter->ent) + 16, 4);
    return tracetext_printf(b, "%s -> 0x%x\n", m->name, u32(result)) ? trace_line_handled : trace_line_partial;
}

const trace_event_output_ops enter_output = {enter_print, trace_output_nop, trace_output_nop, trace_output_nop};
const trace_event_output_ops exit_output = {exit_print, trace_output_nop, trace_output_nop, trace_output_nop};

// The counter routines' frame: what the trace point's own frame says, as a sample reports it.
void counter_deliver(trace_event_desc* desc, register_frame* frame, u32 size, const void* body, u32 body_size) {
    int rctx;
    auto* record = static_cast<u8*>(trace_perf_buffer_prepare(size, u16(desc->output.type), frame, &rctx));
    if (!record) return;
    memcpy(record + 12, body, body_size);
    void** lists = static_cast<void**>(desc->counter_lists);
    // The counter lists are per CPU; an event without any passes a null list.
    event_tracepoint_deliver(0, 1, record, size, frame, lists ? lists[this_cpu_id()] : nullptr, rctx);
}

}  // namespace

// Gives null before the table is built, for a number out of range and for a call without metadata,
// so callers need only one check.
syscall_metadata* syscall_metadata_of(long n) {
    syscall_metadata** table = __atomic_load_n(&syscall_metadata_table, __ATOMIC_ACQUIRE);
    if (!table || n < 0 || n >= long(syscall_slots)) return nullptr;
    return table[n];
}

void syscall_entry_event_record(void*, register_frame* frame, long) {
    // The call number comes from orig_ax, as ax is used for the return value. The cast through s32
    // keeps a negative number negative, so selected rejects it.
    long n = long(s32(frame->orig_ax));
    syscall_metadata* m = selected(syscall_enter_trace_bits, n);
    if (!m) return;
    KERN_ASSERT(m->argument_count <= syscall_max_arguments);
    // Three arguments make 16 + 12 = 28 bytes, the length enter_print checks for.
    u32 size = 16 + 4 * m->argument_count;
    trace_ring* ring;
    ring_event* e = tracebuf_reserve_current(&ring, u16(m->enter_event.output.type), size, 0, 0);
    if (!e) return;
    auto* record = static_cast<u8*>(ring_event_payload(e));
    s32 number = s32(n);
    memcpy(record + 12, &number, 4);
    // Relies on the six argument registers being the first words of register_frame, in argument
    // order; a change to that layout would record wrong values.
    memcpy(record + 16, frame, 4 * m->argument_count);   // bx, cx, dx, si, di, bp
    // A filtered record returns here and must not reach the commit below.
    if (trace_record_filter_out(&m->enter_event, record, ring, e)) return;
    trace_commit_wake(ring, e, 0, 0);
}

void syscall_exit_event_record(void*, register_frame* frame, long) {
    long n = long(s32(frame->orig_ax));
    syscall_metadata* m = selected(syscall_exit_trace_bits, n);
    if (!m) return;
    trace_ring* ring;
    ring_event* e = tracebuf_reserve_current(&ring, u16(m->exit_event.output.type), 20, 0, 0);
    if (!e) return;
    auto* record = static_cast<u8*>(ring_event_payload(e));
    // By now ax holds the result while orig_ax still has the number. The two words are adjacent in
    // the record, at 12 and 16, so one copy writes both.
    s32 words[2] = {s32(n), s32(frame->ax)};
    memcpy(record + 12, words, 8);
    if (trace_record_filter_out(&m->exit_event, record, ring, e)) return;
    trace_commit_wake(ring, e, 0, 0);
}

void syscall_enter_counter_record(void*, register_frame* frame, long) {
    long n = long(s32(frame->orig_ax));
    syscall_metadata* m = selected(syscall_enter_counter_bits, n);
    if (!m) return;
    // Rounded so that size + 4 is a multiple of 8. Two arguments need 24 bytes and get 28; three
    // need 28 and get exactly that.
    u32 size = 8 * (m->argument_count / 2) + 20;
    // One word for the number, then up to six arguments, laid out as in the trace record from byte
    // 12 on.
    u32 body[1 + syscall_max_arguments];
    body[0] = u32(n);
    memcpy(body + 1, frame, 4 * m->argument_count);
    counter_deliver(&m->enter_event, frame, size, body, 4 + 4 * m->argument_count);
}

void syscall_exit_counter_record(void*, register_frame* frame, long) {
    long n = long(s32(frame->orig_ax));
    syscall_metadata* m = selected(syscall_exit_counter_bits, n);
    if (!m) return;
    u32 body[2] = {u32(n), frame->ax};
    // 20 bytes already satisfies the rounding used for entries, as 20 + 4 is 24.
    counter_deliver(&m->exit_event, frame, 20, body, 8);
}

// Trace and counter requests differ in both bitmap and routine. Off must name the same pair as on,
// or the wrong count drops and the routine stays attached. Other kinds are accepted and do
// nothing.
int syscall_enter_reg(trace_event_desc* desc, int kind, void*) {
    switch (kind) {
    case event_reg_trace_on:
        return bits_on(syscall_enter_trace_bits, entry_point, reinterpret_cast<void*>(syscall_entry_event_record), desc, false);
    case event_reg_trace_off:
        bits_off(syscall_enter_trace_bits, entry_point, reinterpret_cast<void*>(syscall_entry_event_record), desc);
        return 0;
    case event_reg_counter_on:
        return bits_on(syscall_enter_counter_bits, entry_point, reinterpret_cast<void*>(syscall_enter_counter_record), desc, true);
    case event_reg_counter_off:
        bits_off(syscall_enter_counter_bits, entry_point, reinterpret_cast<void*>(syscall_enter_counter_record), desc);
        return 0;
    default: return 0;
    }
}

// Same scheme as for entries, but on the exit trace point with the exit bitmaps and routines.
int syscall_exit_reg(trace_event_desc* desc, int kind, void*) {
    switch (kind) {
    case event_reg_trace_on:
        return bits_on(syscall_exit_trace_bits, exit_point, reinterpret_cast<void*>(syscall_exit_event_record), desc, false);
    case event_reg_trace_off:
        bits_off(syscall_exit_trace_bits, exit_point, reinterpret_cast<void*>(syscall_exit_event_record), desc);
        return 0;
    case event_reg_counter_on:
        return bits_on(syscall_exit_counter_bits, exit_point, reinterpret_cast<void*>(syscall_exit_counter_record), desc, true);
    case event_reg_counter_off:
        bits_off(syscall_exit_counter_bits, exit_point, reinterpret_cast<void*>(syscall_exit_counter_record), desc);
        return 0;
    default: return 0;
    }
}

// Works like snprintf: returns the full length without the terminator, and with a null buffer only
// measures. One argument named fd gives "fd: 0x%08lx", ((unsigned long)(REC->fd)) with its quotes,
// 41 characters; no arguments give just the two quotes.
int syscall_enter_format_build(u32 count, const char* const* names, char* buffer, int length) {
    int total = 0;
    auto put = [&](const char* fmt, const char* a, const char* b) {
        // Room falls to 0 once the text no longer fits, and later pieces are still counted but not
        // written.
        int room = buffer && total < length ? length - total : 0;
        total += snprintf(room ? buffer + total : nullptr, u32(room), fmt, a, b);
    };
    put("\"%s%s", "", "");
    // The doubled percent sign leaves a single one in the result, which is itself a format string.
    for (u32 i = 0; i < count; i++) put("%s: 0x%%08lx%s", names[i], i + 1 < count ? ", " : "");
    put("\"%s%s", "", "");
    for (u32 i = 0; i < count; i++) put(", ((unsigned long)(REC->%s))%s", names[i], "");
    return total;
}

int syscall_event_init(trace_event_desc* desc) {
    syscall_metadata* m = meta_of(desc);
    if (m->number < 0 || u32(m->number) >= syscall_slots) return -38;
    syscall_metadata_table_build();
    bool entry = desc == &m->enter_event;
    if (entry) {
        // First pass measures, second writes; both must get the same names and count, or the
        // allocation would not fit the text.
        int length = syscall_enter_format_build(m->argument_count, m->names, nullptr, 0);
        char* text = static_cast<char*>(sized_alloc(size_t(length) + 1, alloc_kernel));
        if (!text) return -12;
        syscall_enter_format_build(m->argument_count, m->names, text, length + 1);
        desc->print_format = text;
        desc->output.functions = &enter_output;
    } else {
        desc->output.functions = &exit_output;
    }
    int err = event_output_type_register(desc);
    // Only the entry format was allocated here; the exit format is a string literal and must not
    // be freed. Clearing the pointer keeps the descriptor from referring to freed memory.
    if (err && entry) {
        object_free(desc->print_format);
        desc->print_format = nullptr;
    }
    return err;
}

// Installed with the other built-in events.
#define KERN_SYSCALL(n, nm, count, ...)                                                                   \
    trace_event_desc* const syscall_enter_slot_##n __attribute__((section("trace_events"), used, aligned(4))) = \
        &syscall_meta_##n.enter_event;                                                                     \
    trace_event_desc* const syscall_exit_slot_##n __attribute__((section("trace_events"), used, aligned(4))) = \
        &syscall_meta_##n.exit_event;
#include "trace/events/syscall_metadata.inc"
#undef KERN_SYSCALL

}  // namespace kern
