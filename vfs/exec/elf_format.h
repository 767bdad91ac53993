#pragma once
// ELF programs and libraries: the 32-bit records as the file holds them, and the checks a file
// passes before any of it is mapped. Every check reads only the bytes it is given: a file is
// outside input.
#include "base/types.h"

namespace kern {

struct elf32_header {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u32 entry;
    u32 program_header_offset;
    u32 section_header_offset;
    u32 flags;
    u16 header_size;
    u16 program_header_size;
    u16 program_header_count;
    u16 section_header_size;
    u16 section_header_count;
    u16 section_name_index;
};
static_assert(sizeof(elf32_header) == 52);
static_assert(offsetof(elf32_header, entry) == 24 && offsetof(elf32_header, program_header_count) == 44);

struct elf32_program_header {
    u32 type;
    u32 offset;
    u32 vaddr;
    u32 paddr;
    u32 file_size;
    u32 memory_size;
    u32 flags;
    u32 align;
};
static_assert(sizeof(elf32_program_header) == 32);

constexpr u16 elf_type_executable = 2, elf_type_shared = 3;
constexpr u16 elf_machine_386 = 3, elf_machine_486 = 6;
constexpr u32 elf_segment_load = 1, elf_segment_interpreter = 3, elf_segment_stack = 0x6474e551;
constexpr u32 elf_flag_execute = 0x1, elf_flag_write = 0x2, elf_flag_read = 0x4;
constexpr u32 elf_program_headers_max = 65536 / sizeof(elf32_program_header);   // 2048
constexpr u32 elf_interpreter_headers_max = 4096 / sizeof(elf32_program_header);  // 128
constexpr u32 elf_interpreter_path_max = 4096;
constexpr uptr elf_user_limit = 0xc0000000u;

// "Accessing a corrupted shared library": an interpreter that is no ELF file for this machine.
constexpr int elibbad = 80;

// Stack executability asked by the first stack-permission header.
constexpr u32 elf_stack_default = 0, elf_stack_disable = 1, elf_stack_enable = 2;

// The program's header: ELF magic, type 2 or 3, machine 3 or 6, a file that can be mapped,
// entries of 32 bytes, 1 to 2048 of them. 0, or -8 (another format may take the file).
int elf_header_check(const elf32_header* h, bool file_mappable);
// An interpreter's header as the program names it: ELF magic and machine, else -80.
int elf_interpreter_ident_check(const elf32_header* h);
// An interpreter's header as its loader takes it (the table at most 4096 bytes): 0 or -1.
int elf_interpreter_header_check(const elf32_header* h, bool file_mappable);

// What the program-header table asks for: the first interpreter header (-1 for none) and the
// stack executability of the first stack-permission header.
struct elf_table_scan {
    s32 interpreter_index;
    u32 stack_request;
    u32 load_count;
};
elf_table_scan elf_program_headers_scan(const elf32_program_header* table, u32 count);

// The interpreter's path as read from the file (size bytes): 2 to 4096 bytes, the last one the
// terminator; a size outside that, or no terminator at the end, is -8.
int elf_interpreter_path_check(const char* path, u32 size);
int elf_interpreter_size_check(u32 size);

// Map protection of a segment (read 1, write 2, execute 4).
u32 elf_segment_protection(u32 flags);
// A loadable segment at bias + vaddr: below the user limit, its file part within its memory
// part, the whole of it below the limit without wrapping. 0 or -22.
int elf_segment_bounds_check(const elf32_program_header* ph, u32 bias);
// The span an interpreter's loadable segments take, from the page of the first to the end of
// the last: -22 for none or an empty span.
long elf_load_span(const elf32_program_header* table, u32 count);

}  // namespace kern
