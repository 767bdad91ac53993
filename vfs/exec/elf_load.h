#pragma once
// The ELF loader's mapping steps: a program's loadable segments, its bss and break, and its
// interpreter, done through a small table of memory services so that the same steps run on the
// kernel's address spaces and on a test's recording fake.
#include "base/types.h"
#include "vfs/exec/elf_format.h"

namespace kern {

struct open_file;
struct exec_request;
struct register_frame;

// Map flags the loader asks for.
constexpr u32 elf_map_private = 0x2, elf_map_fixed = 0x10, elf_map_deny_write = 0x800, elf_map_executable = 0x1000;
constexpr u32 elf_program_map_flags = elf_map_private | elf_map_fixed | elf_map_deny_write | elf_map_executable;
constexpr u32 elf_interpreter_map_flags = elf_map_private | elf_map_fixed | elf_map_deny_write;

// What the steps need of an address space. map and break_extend return an address, or a value
// at or above the user limit on failure; clear returns 0, or non-zero when the write faulted.
struct elf_memory_ops {
    long (*map)(void* ctx, open_file* file, uptr address, u32 length, u32 prot, u32 flags, u32 offset);
    int (*unmap)(void* ctx, uptr address, u32 length);
    long (*break_extend)(void* ctx, uptr address, u32 length);
    int (*clear)(void* ctx, uptr address, u32 length);
    void* ctx;
};
// The running task's address space.
extern const elf_memory_ops elf_current_memory;

// The running values of one load (all user addresses).
struct elf_load_values {
    u32 bias;
    u32 load_address;
    bool first_placed;
    u32 code_start, code_end, data_start, data_end;
    u32 file_end, memory_end;  // file-backed end and memory end (bss end)
    u32 entry;
    u32 break_start, break_end;  // what elf_break_set left
    int signal;                  // signal a failure sends: 0, 9 (sent) or 11
    bool signal_forced;
};

bool elf_bad_address(long a);

// Zeroes user memory from address to the end of its page; non-zero when that faulted.
int elf_page_tail_clear(const elf_memory_ops* m, uptr address);
// One segment's page-aligned file range at address (a total size reserves the image span);
// returns the page start's mapped address, or a value at or above 0xc0000000.
long elf_segment_map(const elf_memory_ops* m, open_file* file, uptr address, const elf32_program_header* ph,
                     u32 prot, u32 flags, u32 total_size);
// Zero-filled memory from the page-rounded file-backed end to the page-rounded memory end;
// break start and break become the memory end.
int elf_break_set(const elf_memory_ops* m, elf_load_values* v, u32 file_end, u32 memory_end);

// The program's loadable segments, their bss and break. randomised: the task's address
// space is randomised (a shared object's first segment is then placed freely). 0 or an error
// with v->signal saying what the failure sends.
int elf_program_segments_map(const elf_memory_ops* m, open_file* file, const elf32_header* h,
                             const elf32_program_header* table, bool randomised, elf_load_values* v);
// The interpreter's segments; returns its load address or an error (> -4096 as unsigned).
long elf_interpreter_segments_map(const elf_memory_ops* m, open_file* file, const elf32_header* h,
                                  const elf32_program_header* table, u32 program_bias);

// The ELF format's entries.
int elf_format_load(exec_request* request, register_frame* frame);
int elf_library_load(open_file* file);
int elf_format_init();

}  // namespace kern
