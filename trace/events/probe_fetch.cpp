// Fetch routines of probe events, one per kind and size, and the table of the ten types.
// Every read of kernel memory is fault-safe: a fault records zeros.
#include "base/lib/string.h"
#include "memory/cache/fault_safe_access.h"
#include "memory/objects/sized_alloc.h"
#include "services/symbol_table.h"
#include "trace/events/probe_events.h"
#include "trace/trace_text.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

// Turns the place a probe argument names into the bytes of a trace record, and those bytes into
// text when the record is printed. An argument pairs a fetch routine with an opaque data word
// whose meaning depends on the kind of fetch; dereferences and bit fields run an inner routine
// first, so fetches nest. The type table ties each type to its routines and its print function.
// Routine pointers also serve as tags: looking one up in the table tells freeing and symbol
// resolution what its data word is. A symbol must be resolved before its fetch can read anything.
template <u32 Size>
void store(void* destination, u64 value) {
    memcpy(destination, &value, Size);
}

template <u32 Size>
void memory_read(uptr address, void* destination) {
    // A non-zero result clears the whole destination, so no partly copied value stays in the
    // record.
    if (fault_safe_kernel_read(destination, reinterpret_cast<const void*>(address), Size)) memset(destination, 0, Size);
}

// The data word is a byte offset into the saved frame, not a pointer. The register is read as 32
// bits: an 8-byte type gets it zero-extended, a 1-byte type gets its low byte.
template <u32 Size>
void fetch_register(register_frame* f, void* data, void* destination) {
    u32 v;
    memcpy(&v, reinterpret_cast<const u8*>(f) + uptr(data), 4);
    store<Size>(destination, v);
}

// The data word is the slot number: $stack3 reads 12 bytes above the stack pointer. The step is 4
// bytes whatever the size, so an 8-byte type covers two slots.
template <u32 Size>
void fetch_stack(register_frame* f, void* data, void* destination) {
    memory_read<Size>(uptr(frame_stack_pointer(f)) + 4 * uptr(data), destination);
}

template <u32 Size>
void fetch_retval(register_frame* f, void*, void* destination) {
    store<Size>(destination, f->ax);
}

template <u32 Size>
void fetch_memory(register_frame*, void* data, void* destination) {
    memory_read<Size>(uptr(data), destination);
}

template <u32 Size>
void fetch_symbol(register_frame*, void* data, void* destination) {
    auto* s = static_cast<probe_symbol_record*>(data);
    // Address 0 means the name did not resolve; the field is then zeros and no read is tried.
    if (s->address) memory_read<Size>(s->address, destination);
    else memset(destination, 0, Size);
}

template <u32 Size>
void fetch_deref(register_frame* f, void* data, void* destination) {
    auto* d = static_cast<probe_deref_record*>(data);
    u32 base = 0;
    // The inner routine must write no more than 4 bytes, because base is a single u32.
    d->fetch(f, d->data, &base);
    // A zero base ends the chain here; otherwise offset 16 on a null pointer would read address
    // 16. Negative offsets work by wrapping: base 0xc0001000 with -8 reads 0xc0000ff8.
    if (base) memory_read<Size>(uptr(base) + uptr(s32(d->offset)), destination);
    else memset(destination, 0, Size);
}

template <u32 Size>
void fetch_bitfield(register_frame* f, void* data, void* destination) {
    auto* b = static_cast<probe_bitfield_record*>(data);
    // Must start at 0: the inner routine fills only the container's low bytes, and the shifts work
    // on all 64 bits.
    u64 v = 0;
    b->fetch(f, b->data, &v);
    // Within the container: the field's top bit to the top, then down to bit 0.
    u32 extra = 64 - b->container_bits;
    // With container_bits 32, left_shift 20 and right_shift 28, extra is 32: left by 52, then
    // right by 60, keeps bits 8 to 11, so 0xa00 becomes 0xa. As v is unsigned, zeros come in from
    // the top.
    v <<= extra + b->left_shift;
    v >>= extra + b->right_shift;
    store<Size>(destination, v);
}

template <typename T>
int print_number(tracetext_buffer* b, const char* name, const void* value, const void*, const char* fmt) {
    T v;
    // Copied out, so the value may lie at any alignment in the record.
    memcpy(&v, value, sizeof v);
    if constexpr (sizeof(T) == 8) return tracetext_printf(b, fmt, name, static_cast<unsigned long long>(v));
    else return tracetext_printf(b, fmt, name, v);
}

int print_u8(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<u8>(b, n, v, r, " %s=%u"); }
int print_u16(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<u16>(b, n, v, r, " %s=%u"); }
int print_u32(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<u32>(b, n, v, r, " %s=%u"); }
int print_u64(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<u64>(b, n, v, r, " %s=%llu"); }
int print_s8(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<s8>(b, n, v, r, " %s=%d"); }
int print_s16(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<s16>(b, n, v, r, " %s=%d"); }
int print_s32(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<s32>(b, n, v, r, " %s=%d"); }
// Bypasses print_number, whose 8-byte branch casts to unsigned and would not match %lld.
int print_s64(tracetext_buffer* b, const char* n, const void* v, const void*) {
    s64 x;
    memcpy(&x, v, 8);
    return tracetext_printf(b, " %s=%lld", n, static_cast<long long>(x));
}
int print_x32(tracetext_buffer* b, const char* n, const void* v, const void* r) { return print_number<u32>(b, n, v, r, " %s=0x%x"); }

// A location word: offset from the record's start in the low half, length in the high half.
int print_string(tracetext_buffer* b, const char* name, const void* value, const void* record) {
    u32 loc;
    memcpy(&loc, value, 4);
    const char* text = static_cast<const char*>(record) + (loc & 0xffff);
    u32 length = loc >> 16;
    // A word of 0x0006001c means text at byte 28 with length 6, terminator included, so five
    // characters print. Length 0 means no text was recorded.
    if (!length) return tracetext_printf(b, " %s=(fault)", name);
    return tracetext_printf(b, " %s=\"%.*s\"", name, int(length - 1), text);
}

// The order must follow probe_fetch_kind, since kind_of turns the column index straight into a
// kind.
#define KERN_PROBE_FETCHES(size)                                                                          \
    {fetch_register<size>, fetch_stack<size>, fetch_retval<size>, fetch_memory<size>, fetch_symbol<size>, \
     fetch_deref<size>, fetch_bitfield<size>}

}  // namespace

// Absent from the type table, so kind_of reports no kind and freeing and resolving leave its data
// word alone. It writes 4 bytes.
void probe_fetch_stack_address(register_frame* f, void*, void* destination) {
    u32 sp = frame_stack_pointer(f);
    memcpy(destination, &sp, 4);
}

// A string is fetched as the address of its text (the 4-byte routines); the record routine
// copies the text itself behind the fixed fields.
const probe_fetch_type probe_fetch_types[probe_fetch_type_count] = {
    {"u8", 1, 0, print_u8, "%u", "u8", KERN_PROBE_FETCHES(1)},
    {"u16", 2, 0, print_u16, "%u", "u16", KERN_PROBE_FETCHES(2)},
    {"u32", 4, 0, print_u32, "%u", "u32", KERN_PROBE_FETCHES(4)},
    {"u64", 8, 0, print_u64, "%llu", "u64", KERN_PROBE_FETCHES(8)},
    {"s8", 1, 1, print_s8, "%d", "s8", KERN_PROBE_FETCHES(1)},
    {"s16", 2, 1, print_s16, "%d", "s16", KERN_PROBE_FETCHES(2)},
    {"s32", 4, 1, print_s32, "%d", "s32", KERN_PROBE_FETCHES(4)},
    {"s64", 8, 1, print_s64, "%lld", "s64", KERN_PROBE_FETCHES(8)},
    {"x32", 4, 0, print_x32, "0x%x", "u32", KERN_PROBE_FETCHES(4)},
    {"string", 4, 0, print_string, "\\\"%s\\\"", "__data_loc char[]", KERN_PROBE_FETCHES(4)},
};
// These indexes depend on the row order of the table above; a row inserted before them changes the
// types they name.
const probe_fetch_type* const probe_default_type = &probe_fetch_types[2];
const probe_fetch_type* const probe_string_type = &probe_fetch_types[9];

// The match is exact and case-sensitive; an unknown name gives null, while a null name gives the
// default type.
const probe_fetch_type* probe_fetch_type_find(const char* name) {
    if (!name) return probe_default_type;
    for (const probe_fetch_type& t : probe_fetch_types)
        if (!strcmp(t.name, name)) return &t;
    return nullptr;
}

namespace {

// Types of equal size share routines, u32 and string for instance, but a routine keeps its column
// in every row, so the first match gives the right kind.
probe_fetch_kind kind_of(probe_fetch_fn f) {
    for (const probe_fetch_type& t : probe_fetch_types)
        for (u32 k = 0; k < probe_fetch_kinds; k++)
            if (t.fetch[k] == f) return probe_fetch_kind(k);
    return probe_fetch_kinds;
}

}  // namespace

void probe_fetch_data_free(probe_fetch_fn fetch, void* data) {
    if (!fetch || !data) return;
    switch (kind_of(fetch)) {
    case probe_fetch_symbol: {
        auto* s = static_cast<probe_symbol_record*>(data);
        object_free(s->name);
        object_free(s);
        break;
    }
    case probe_fetch_deref: {
        auto* d = static_cast<probe_deref_record*>(data);
        // The inner data goes first, while the record that points to it still exists.
        probe_fetch_data_free(d->fetch, d->data);
        object_free(d);
        break;
    }
    case probe_fetch_bitfield: {
        auto* b = static_cast<probe_bitfield_record*>(data);
        probe_fetch_data_free(b->fetch, b->data);
        object_free(b);
        break;
    }
    // The other kinds keep a number in the data word, an offset, slot or address, which must not
    // be freed.
    default: break;
    }
}

uptr probe_symbol_resolve(probe_symbol_record* s) {
    uptr a = symbol_address_by_name(s->name);
    // A name that is not found overwrites any earlier address with 0, so fetch_symbol cannot read
    // through a stale one.
    s->address = a ? a + s->offset : 0;
    return s->address;
}

// Every symbol fetch of an argument resolved again (inside dereferences and bit fields too).
void probe_fetch_resolve_all(probe_fetch_fn fetch, void* data) {
    if (!fetch || !data) return;
    switch (kind_of(fetch)) {
    case probe_fetch_symbol: probe_symbol_resolve(static_cast<probe_symbol_record*>(data)); break;
    case probe_fetch_deref: {
        auto* d = static_cast<probe_deref_record*>(data);
        probe_fetch_resolve_all(d->fetch, d->data);
        break;
    }
    case probe_fetch_bitfield: {
        auto* b = static_cast<probe_bitfield_record*>(data);
        probe_fetch_resolve_all(b->fetch, b->data);
        break;
    }
    default: break;
    }
}

}  // namespace kern
