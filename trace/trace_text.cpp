// The trace text buffer. Usable room is 4095 bytes: the last byte keeps every text
// terminated, so a line can be handed on as a string.
#include "trace/trace_text.h"

#include "base/lib/binary_printf.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/space/address_space.h"
#include "sched/waits/rwsem.h"
#include "services/symbol_table.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_render.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

const char return_probe_trampoline_name[21] = "ret_probe_trampoline";

namespace {

u32 room(const tracetext_buffer* b) { return tracetext_usable - b->length; }

// All or nothing: the full flag when it does not fit.
int append(tracetext_buffer* b, const void* bytes, u32 n) {
    if (b->full) return 0;
    if (n > room(b)) {
        b->full = 1;
        return 0;
    }
    memcpy(b->text + b->length, bytes, n);
    b->length += n;
    b->text[b->length] = 0;
    return int(n);
}

// A formatted piece: when nothing is left the result is 0 without the flag.
int append_formatted(tracetext_buffer* b, int needed) {
    u32 free = room(b);
    if (needed < 0) {
        b->text[b->length] = 0;
        return 0;
    }
    if (u32(needed) > free) {
        b->text[b->length] = 0;
        if (free) b->full = 1;
        return 0;
    }
    b->length += u32(needed);
    return needed;
}

}  // namespace

int tracetext_vprintf(tracetext_buffer* b, const char* fmt, va_list ap) {
    if (b->full || !room(b)) return 0;
    int n = vsnprintf(b->text + b->length, room(b) + 1, fmt, ap);
    return append_formatted(b, n);
}

int tracetext_printf(tracetext_buffer* b, const char* fmt, ...) {
    if (b->full || !room(b)) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b->text + b->length, room(b) + 1, fmt, ap);
    va_end(ap);
    return append_formatted(b, n) ? 1 : 0;
}

int tracetext_bprintf(tracetext_buffer* b, const char* fmt, const u32* words) {
    if (b->full || !room(b)) return 0;
    // The words come from a record whose length the caller checked; the format bounds them.
    int n = binary_printf_format(b->text + b->length, room(b) + 1, fmt, words, 1024);
    return append_formatted(b, n);
}

int tracetext_puts(tracetext_buffer* b, const char* s) { return append(b, s, u32(strlen(s))); }

int tracetext_putc(tracetext_buffer* b, char c) { return append(b, &c, 1); }

int tracetext_putmem(tracetext_buffer* b, const void* bytes, u32 n) { return append(b, bytes, n); }

int tracetext_putmem_hex(tracetext_buffer* b, const void* bytes, u32 n) {
    // Most significant byte first, as a little-endian number reads.
    static const char digits[] = "0123456789abcdef";
    char hex[2 * 16 + 1];
    if (n > 16) n = 16;
    const u8* p = static_cast<const u8*>(bytes);
    u32 j = 0;
    for (u32 i = n; i-- > 0;) {
        hex[j++] = digits[p[i] >> 4];
        hex[j++] = digits[p[i] & 15];
    }
    hex[j++] = ' ';
    return append(b, hex, j) ? int(n) : 0;
}

void* tracetext_reserve(tracetext_buffer* b, u32 n) {
    if (b->full) return nullptr;
    if (n > room(b)) {
        b->full = 1;
        return nullptr;
    }
    void* p = b->text + b->length;
    b->length += n;
    return p;
}

namespace {

const char* piece_end(tracetext_buffer* b, u32 start) {
    tracetext_putc(b, 0);
    return b->text + start;
}

}  // namespace

const char* tracetext_print_symbol(tracetext_buffer* b, unsigned long value, const tracetext_symbol* table) {
    u32 start = b->length;
    int printed = 0;
    for (const tracetext_symbol* s = table; s && s->name; s++) {
        if (s->value == value) {
            printed = tracetext_puts(b, s->name);
            break;
        }
    }
    if (!printed) tracetext_printf(b, "0x%lx", value);
    return piece_end(b, start);
}

const char* tracetext_print_symbol64(tracetext_buffer* b, u64 value, const tracetext_symbol64* table) {
    u32 start = b->length;
    int printed = 0;
    for (const tracetext_symbol64* s = table; s && s->name; s++) {
        if (s->value == value) {
            printed = tracetext_puts(b, s->name);
            break;
        }
    }
    if (!printed) tracetext_printf(b, "0x%llx", (unsigned long long)value);
    return piece_end(b, start);
}

const char* tracetext_print_flags(tracetext_buffer* b, const char* delimiter, unsigned long flags,
                                  const tracetext_flag* table) {
    u32 start = b->length;
    bool first = true;
    for (const tracetext_flag* f = table; f && f->name && flags; f++) {
        if (!f->mask || (flags & f->mask) != f->mask) continue;
        flags &= ~f->mask;
        if (!first && delimiter) tracetext_puts(b, delimiter);
        first = false;
        tracetext_puts(b, f->name);
    }
    if (flags) {
        if (!first && delimiter) tracetext_puts(b, delimiter);
        tracetext_printf(b, "0x%lx", flags);
    }
    return piece_end(b, start);
}

const char* tracetext_hex_bytes(tracetext_buffer* b, const void* bytes, u32 n) {
    u32 start = b->length;
    const u8* p = static_cast<const u8*>(bytes);
    for (u32 i = 0; i < n; i++) tracetext_printf(b, i ? " %02x" : "%02x", p[i]);
    return piece_end(b, start);
}

namespace {

int print_symbol_text(tracetext_buffer* b, const char* name) {
    if (!memcmp(name, return_probe_trampoline_name, sizeof return_probe_trampoline_name))
        return tracetext_puts(b, "<return probe>") ? 1 : 0;
    return tracetext_puts(b, name) ? 1 : 0;
}

}  // namespace

int tracetext_print_sym_short(tracetext_buffer* b, uptr address) {
    char name[symbol_name_size];
    name[0] = 0;
    symbol_name_of_address(address, name);
    if (!name[0]) return tracetext_printf(b, "0x%lx", (unsigned long)address);
    return print_symbol_text(b, name);
}

int tracetext_print_sym_offset(tracetext_buffer* b, uptr address) {
    char text[symbol_format_size];
    char name[symbol_name_size];
    name[0] = 0;
    symbol_name_of_address(address, name);
    if (name[0] && !memcmp(name, return_probe_trampoline_name, sizeof return_probe_trampoline_name))
        return print_symbol_text(b, name);
    symbol_format_with_offset(text, address);
    return tracetext_puts(b, text) ? 1 : 0;
}

int trace_print_ip_sym(tracetext_buffer* b, uptr address, u32 options) {
    if (!address) return tracetext_putc(b, '0');
    int ok = (options & (1u << 1)) ? tracetext_print_sym_offset(b, address) : tracetext_print_sym_short(b, address);
    if (!ok) return 0;
    if (options & (1u << 2)) return tracetext_printf(b, " <0x%08lx>", (unsigned long)address);
    return 1;
}

int tracetext_print_path(tracetext_buffer* b, const path_pair* path) {
    char text[256];
    char* p = path ? path_render(path, text, sizeof text) : nullptr;
    if (!p || is_err(p)) return tracetext_putc(b, '?');
    return tracetext_puts(b, p) ? 1 : 0;
}

int trace_print_user_address(tracetext_buffer* b, address_space_record* space, uptr address, u32 options) {
    int ret = 1;
    bool done = false;
    if (space) {
        rw_sem_read(&space->region_sem);
        region_record* r = region_find(space, address);
        if (r && r->file && address >= r->start) {
            ret = tracetext_print_path(b, &r->file->path);
            if (ret) ret = tracetext_printf(b, "[+0x%lx]", (unsigned long)(address - r->start));
            done = true;
        }
        rw_sem_release_read(&space->region_sem);
    }
    if (!done || (options & (1u << 2))) ret = ret && tracetext_printf(b, done ? " <0x%08lx>" : "0x%08lx", (unsigned long)address);
    return ret;
}

int tracetext_flush_to_file(tracetext_buffer* b, text_iterator* it) {
    u32 n = b->length < tracetext_usable ? b->length : tracetext_usable;
    if (text_write_bytes(it, b->text, n)) return -1;
    tracetext_init(b);
    return 0;
}

}  // namespace kern
