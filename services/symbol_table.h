#pragma once
// The kernel's own symbol table, made by the build from the linked image: names for addresses
// in warnings, call chains and reports, and addresses for names. Module symbols are asked of
// the module loader whenever an address or a name is not the kernel's own.
#include "base/types.h"

namespace kern {

// The table's parts as the build lays them out (see tools/kernel_symbols.py), with the bounds
// that decide which addresses are the kernel's.
struct symbol_table_view {
    const u32* count;           // symbols
    const u32* addresses;       // ascending; equal values for aliases
    const u8* names;            // per symbol: a length byte, then that many token numbers
    const u16* token_index;     // 256 offsets into token_table
    const char* token_table;    // NUL-terminated token strings
    const u32* markers;         // name-stream offset of every 256th symbol
    const char* text_start;     // kernel addresses: text_start .. image_end, both inclusive
    const char* image_end;
    const char* init_start;     // the start-up area: the last symbol there ends at init_end
    const char* init_end;
};

// The table the lookups use: the image's own (empty in the host build unless a test sets one).
extern const symbol_table_view* symbol_table_active;

constexpr u32 symbol_name_size = 128;
constexpr u32 symbol_module_name_size = 60;

// Writes the expansion of the name at `offset` without its type letter; returns the offset of
// the next name.
u32 symbol_name_expand(u32 offset, char* buf);
// Index of the symbol covering `addr` (the first of aliases), with its size and the offset of
// `addr` in it. Only for kernel addresses of a non-empty table.
u32 symbol_position_of_address(uptr addr, u32* size, u32* offset);
bool symbol_is_kernel_address(uptr addr);
// The name of the symbol covering `addr` in `buf` (symbol_name_size bytes), or null. `module`
// gets the module's name, null for the kernel's own symbols.
const char* symbol_lookup_address(uptr addr, u32* size, u32* offset, const char** module, char* buf);
int symbol_size_offset(uptr addr, u32* size, u32* offset);
// 0 with the name in `buf` (empty when none covers it), or the module routine's result.
int symbol_name_of_address(uptr addr, char* buf);
int symbol_attrs_of_address(uptr addr, u32* size, u32* offset, char* module_name, char* name);
uptr symbol_address_by_name(const char* name);
int symbol_table_each(int (*each)(void* data, const char* name, void* module, uptr addr), void* data);

// "name+0xoff/0xsize [module]", or "0x<addr>" when no symbol covers it; `symbol_offset` is added
// to the address for the lookup (a return address is looked up one byte earlier) and taken off
// the printed offset. `buf` needs symbol_format_size bytes. Return the length.
constexpr u32 symbol_format_size = 128 + 2 * 11 + 3 + symbol_module_name_size + 3;
int symbol_name_of_address_full(char* buf, uptr addr, int symbol_offset);
int symbol_format_with_offset(char* buf, uptr addr);
int symbol_format_backtrace(char* buf, uptr addr);
// Logs `format` (one %s) with the formatted address.
void symbol_print_formatted(const char* format, uptr addr);

}  // namespace kern
