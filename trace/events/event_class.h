#pragma once
// Event classes as tables. A class is a list of fields; this template yields its four
// routines (field declarations, record, print, counter) and its family record from that list,
// so every class records, prints and describes itself in one shape:
//
//   struct state_cpu_layout {
//       static constexpr event_field fields[] = {{"u32", "state", 12, 4}, {"u32", "cpu_id", 16, 4}};
//       static constexpr u32 fixed_size = 20;
//   };
//   using state_cpu_class = event_class<state_cpu_layout, u32, u32>;
//
// The trace point's arguments fill the fields in order: an integer is stored in the field's
// width (a 64-bit field from a 32-bit argument gets a zero high word), a string becomes a
// location word in the fixed part and its bytes with the terminator after the fixed part:
//
//   | header 0-11 | fixed fields ... | string 1 \0 | string 2 \0 |
//                   loc word = (offset from record start) | (length + 1) << 16
//
// A layout may adapt its arguments (a device to its two names) with a static values(), and
// print its record its own way with a static print(text buffer, record) that ends the line
// (or print(text buffer, scratch buffer, record) when it prints names from value tables).
#include <type_traits>
#include <utility>

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/trace_perf_buffer.h"
#include "trace/events/counter_deliver.h"
#include "trace/events/event_framework.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "x86/entry/register_frame.h"

namespace kern {

struct event_field {
    const char* type;
    const char* name;
    u16 offset;
    u8 size;          // 4 for a string's location word
    u8 is_signed = 0;
    bool string = false;
    bool hex = false;  // printed in hexadecimal
    bool chars = false;  // a text cut to the field's size, zero-filled (type text "char[N]")
};

inline constexpr const char event_string_type[] = "__data_loc char[]";

// A text that is no C string, such as a range of a ring that wraps: its two pieces, recorded
// in a string field as one string with a terminator.
struct event_text {
    const char* first;
    u32 first_length;
    const char* second;
    u32 second_length;
};
constexpr u32 event_counter_record_max = 2048;

namespace event_class_detail {

inline u32 string_length(const char* s) { return u32(strlen(s ? s : "(null)")) + 1; }

// Inlined, so that each field's offset and width are constants at the store.
template <typename V>
__attribute__((always_inline)) inline u32 variable_size(const event_field& f, V v) {
    if constexpr (std::is_same_v<V, event_text>) {
        return f.string ? v.first_length + v.second_length + 1 : 0;
    } else if constexpr (std::is_pointer_v<V>) {
        return f.string ? string_length(v) : 0;
    } else {
        return 0;
    }
}

template <typename V>
__attribute__((always_inline)) inline void store(u8* record, u32& tail, const event_field& f, V v) {
    if constexpr (std::is_same_v<V, event_text>) {
        u32 length = v.first_length + v.second_length + 1;
        u32 word = tail | (length << 16);
        memcpy(record + f.offset, &word, 4);
        memcpy(record + tail, v.first, v.first_length);
        memcpy(record + tail + v.first_length, v.second, v.second_length);
        record[tail + length - 1] = 0;
        tail += length;
    } else if constexpr (std::is_pointer_v<V>) {
        const char* s = v ? v : "(null)";
        if (f.chars) {
            u32 n = 0;
            while (n + 1 < f.size && s[n]) n++;
            memcpy(record + f.offset, s, n);
            memset(record + f.offset + n, 0, f.size - n);
            return;
        }
        u32 length = string_length(s);
        u32 word = tail | (length << 16);
        memcpy(record + f.offset, &word, 4);
        memcpy(record + tail, s, length);
        tail += length;
    } else {
        // Little-endian: the low bytes of the value, as wide as the field.
        u64 x = std::is_signed_v<V> && f.size == 8 ? u64(s64(v)) : u64(std::make_unsigned_t<V>(v));
        memcpy(record + f.offset, &x, f.size);
    }
}

// The value of a fixed field, widened for printing.
inline u64 load(const u8* record, const event_field& f) {
    u64 x = 0;
    memcpy(&x, record + f.offset, f.size);
    if (f.is_signed && f.size < 8 && (x >> (f.size * 8 - 1)) & 1) x |= ~u64(0) << (f.size * 8);
    return x;
}

int print_fields(tracetext_buffer* b, const u8* record, u32 size, const event_field* fields, u32 count);

}  // namespace event_class_detail

// A fixed field's value, for layouts that print themselves.
template <typename T>
T event_record_word(const u8* record, u32 offset) {
    T v;
    memcpy(&v, record + offset, sizeof v);
    return v;
}

namespace event_class_detail {

}  // namespace event_class_detail

template <typename L, typename... A>
struct event_class {
    static constexpr u32 field_count = sizeof(L::fields) / sizeof(L::fields[0]);

    static int fields_declare(trace_event_desc* desc) {
        int result = 0;
        for (const event_field& f : L::fields) {
            int err = event_field_declare(desc, f.string ? event_string_type : f.type, f.name, f.offset, f.size,
                                          f.is_signed, 0);
            if (f.string) continue;   // a variable part's result is not checked
            if (err) return err;
            result = err;
        }
        return result;
    }

    template <typename... V>
    static u32 size_of(V... v) {
        return fill_size(std::make_index_sequence<sizeof...(V)>{}, v...);
    }
    template <size_t... I, typename... V>
    __attribute__((always_inline)) static u32 fill_size(std::index_sequence<I...>, V... v) {
        static_assert(sizeof...(V) == field_count, "one value per field");
        return L::fixed_size + (0 + ... + event_class_detail::variable_size(L::fields[I], v));
    }
    template <size_t... I, typename... V>
    __attribute__((always_inline)) static void fill(u8* record, std::index_sequence<I...>, V... v) {
        u32 tail = L::fixed_size;
        (event_class_detail::store(record, tail, L::fields[I], v), ...);
    }

    template <typename... V>
    static void record_values(trace_event_desc* desc, V... v) {
        u32 flags = flags_read();
        u32 preempt = preempt_count();
        u32 size = size_of(v...);
        trace_ring* ring;
        ring_event* e = tracebuf_reserve_current(&ring, u16(desc->output.type), size, flags, preempt);
        if (!e) return;
        auto* record = static_cast<u8*>(ring_event_payload(e));
        fill(record, std::make_index_sequence<sizeof...(V)>{}, v...);
        if (trace_record_filter_out(desc, record, ring, e)) return;
        tracebuf_commit_current(ring, e, flags, preempt);
    }

    static void record(void* data, A... a) {
        auto* desc = static_cast<trace_event_desc*>(data);
        adapt([desc](auto... v) { record_values(desc, v...); }, a...);
    }

    template <typename... V>
    __attribute__((noinline)) static void counter_values(trace_event_desc* desc, V... v) {
        register_frame regs{};
        regs.ip = u32(uptr(__builtin_return_address(0)));
        // This routine's own frame: a walk from it reaches the site's, and no build needs
        // frame pointers kept for it to be safe.
        regs.bp = u32(uptr(__builtin_frame_address(0)));
        regs.sp = u32(uptr(__builtin_frame_address(0)));
        regs.cs = 0x60;
        // With the performance record's 4-byte size word in front, a multiple of 8.
        u32 size = ((size_of(v...) + 4 + 7) & ~7u) - 4;
        if (size > event_counter_record_max) {
            static bool warned;
            if (!warned) log_printf(KERN_WARNING "trace: record of %s too large for a counter\n", desc->name);
            warned = true;
            return;
        }
        int rctx;
        auto* record = static_cast<u8*>(trace_perf_buffer_prepare(size, u16(desc->output.type), &regs, &rctx));
        if (!record) return;
        fill(record, std::make_index_sequence<sizeof...(V)>{}, v...);
        void** lists = static_cast<void**>(desc->counter_lists);
        event_tracepoint_deliver(0, 1, record, size, &regs, lists ? lists[this_cpu_id()] : nullptr, rctx);
    }

    static void counter(void* data, A... a) {
        auto* desc = static_cast<trace_event_desc*>(data);
        adapt([desc](auto... v) { counter_values(desc, v...); }, a...);
    }

    // The listing's line: the event's name, then each field as name=value.
    static int print(trace_iterator* iter, u32) {
        trace_event_type* t = trace_event_type_find(iter->ent->type);
        if (!t || t->functions != &output_ops) {
            static bool warned;
            if (!warned) log_printf(KERN_WARNING "trace: record type %u is not of this class\n", iter->ent->type);
            warned = true;
            return trace_line_unhandled;
        }
        trace_event_desc* desc = container_of(t, trace_event_desc, output);
        tracetext_init(&iter->tmp_seq);
        if (!tracetext_printf(&iter->seq, "%s: ", desc->name)) return trace_line_partial;
        auto* record = reinterpret_cast<const u8*>(iter->ent);
        int ok;
        if constexpr (requires(tracetext_buffer* b, const u8* r) { L::print(b, b, r); }) {
            // Value-to-name tables print their pieces into the scratch buffer first.
            ok = L::print(&iter->seq, &iter->tmp_seq, record);
        } else if constexpr (requires(tracetext_buffer* b, const u8* r) { L::print(b, r); }) {
            ok = L::print(&iter->seq, record);   // a layout with a text of its own
        } else {
            ok = event_class_detail::print_fields(&iter->seq, record, iter->ent_size, L::fields, field_count);
        }
        if (!ok) return trace_line_partial;
        return trace_line_handled;
    }

    // Function addresses are no constants to the compiler as data pointers: the family
    // learns its two routines when its first event is installed.
    static int raw_init(trace_event_desc* desc) {
        desc->family->record_routine = reinterpret_cast<void*>(&record);
        desc->family->counter_routine = reinterpret_cast<void*>(&counter);
        desc->output.functions = &output_ops;
        return event_output_type_register(desc);
    }

    static constexpr trace_event_output_ops output_ops = {print, trace_output_nop, trace_output_nop, trace_output_nop};

    static constexpr trace_event_family family(const char* system) {
        return {system, nullptr, nullptr, event_reg_default, fields_declare, nullptr, {nullptr, nullptr}, raw_init};
    }

private:
    template <typename F>
    static void adapt(F f, A... a) {
        if constexpr (requires { L::values(f, a...); }) {
            L::values(f, a...);
        } else {
            f(a...);
        }
    }
};

// A static event of a class: its desc, named as its trace point.
#define KERN_TRACE_EVENT(family_var, event_name, format)                               \
    ::kern::trace_event_desc trace_event_##event_name = {                                  \
        {nullptr, nullptr}, &family_var, #event_name, nullptr, {}, format, nullptr,         \
        nullptr, nullptr, 0, 0, nullptr};                                                  \
    KERN_TRACE_EVENT_INSTALL(trace_event_##event_name)

}  // namespace kern
