#pragma once
// The bounded text buffer every trace line is built in, and the printing helpers the record
// printers share. An append is all or nothing: a piece that does not fit sets the full flag,
// adds nothing, and every later append is refused until the buffer is emptied.
#include <cstdarg>

#include "base/types.h"

namespace kern {

struct text_iterator;
struct path_pair;
struct address_space_record;

constexpr u32 tracetext_size = 4096;
constexpr u32 tracetext_usable = tracetext_size - 1;

struct tracetext_buffer {
    char text[tracetext_size];
    u32 length;
    u32 read_position;
    u32 full;
};

inline void tracetext_init(tracetext_buffer* b) {
    b->length = 0;
    b->read_position = 0;
    b->full = 0;
}
inline u32 tracetext_used(const tracetext_buffer* b) { return b->length; }

int tracetext_printf(tracetext_buffer* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int tracetext_vprintf(tracetext_buffer* b, const char* fmt, va_list ap);
// A kept format over words packed by binary_printf_pack.
int tracetext_bprintf(tracetext_buffer* b, const char* fmt, const u32* words);
int tracetext_puts(tracetext_buffer* b, const char* s);
int tracetext_putc(tracetext_buffer* b, char c);
int tracetext_putmem(tracetext_buffer* b, const void* bytes, u32 n);
int tracetext_putmem_hex(tracetext_buffer* b, const void* bytes, u32 n);
void* tracetext_reserve(tracetext_buffer* b, u32 n);

struct tracetext_symbol {
    unsigned long value;
    const char* name;
};
struct tracetext_symbol64 {
    u64 value;
    const char* name;
};
struct tracetext_flag {
    unsigned long mask;
    const char* name;
};
// These print into a scratch buffer, end the piece with a zero byte and return where it
// starts, so that a record printer can hand it on as a string.
const char* tracetext_print_symbol(tracetext_buffer* b, unsigned long value, const tracetext_symbol* table);
const char* tracetext_print_symbol64(tracetext_buffer* b, u64 value, const tracetext_symbol64* table);
const char* tracetext_print_flags(tracetext_buffer* b, const char* delimiter, unsigned long flags,
                                  const tracetext_flag* table);
const char* tracetext_hex_bytes(tracetext_buffer* b, const void* bytes, u32 n);

// Name given to any address inside the return-probe trampoline (compared with its terminator).
extern const char return_probe_trampoline_name[21];
int tracetext_print_sym_short(tracetext_buffer* b, uptr address);
int tracetext_print_sym_offset(tracetext_buffer* b, uptr address);
int trace_print_ip_sym(tracetext_buffer* b, uptr address, u32 options);
int tracetext_print_path(tracetext_buffer* b, const path_pair* path);
int trace_print_user_address(tracetext_buffer* b, address_space_record* space, uptr address, u32 options);

// Hands the text to a text-file read; on success the buffer is emptied. 0 or -1 (did not fit).
int tracetext_flush_to_file(tracetext_buffer* b, text_iterator* it);

}  // namespace kern
