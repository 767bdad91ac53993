// The checks an ELF file passes before the loader maps any of it. Self-contained (no
// allocation, no locks): the fuzz target runs them on arbitrary bytes.
#include "vfs/exec/elf_format.h"

namespace kern {
namespace {

constexpr u8 elf_magic[4] = {0x7f, 'E', 'L', 'F'};

bool magic_ok(const elf32_header* h) {
    for (int i = 0; i < 4; i++)
        if (h->ident[i] != elf_magic[i]) return false;
    return true;
}

bool machine_ok(const elf32_header* h) {
    return h->machine == elf_machine_386 || h->machine == elf_machine_486;
}

bool type_ok(const elf32_header* h) {
    return h->type == elf_type_executable || h->type == elf_type_shared;
}

constexpr u32 page_mask = 4095;

}  // namespace

int elf_header_check(const elf32_header* h, bool file_mappable) {
    if (!magic_ok(h) || !type_ok(h) || !machine_ok(h) || !file_mappable) return -enoexec;
    if (h->program_header_size != sizeof(elf32_program_header)) return -enoexec;
    if (h->program_header_count < 1 || h->program_header_count > elf_program_headers_max) return -enoexec;
    return 0;
}

int elf_interpreter_ident_check(const elf32_header* h) {
    return magic_ok(h) && machine_ok(h) ? 0 : -elibbad;
}

int elf_interpreter_header_check(const elf32_header* h, bool file_mappable) {
    if (!type_ok(h) || !machine_ok(h) || !file_mappable) return -1;
    if (h->program_header_size != sizeof(elf32_program_header)) return -1;
    if (h->program_header_count < 1 || h->program_header_count > elf_interpreter_headers_max) return -1;
    return 0;
}

elf_table_scan elf_program_headers_scan(const elf32_program_header* table, u32 count) {
    elf_table_scan s = {-1, elf_stack_default, 0};
    bool stack_seen = false;
    for (u32 i = 0; i < count; i++) {
        const elf32_program_header& ph = table[i];
        if (ph.type == elf_segment_load) s.load_count++;
        if (ph.type == elf_segment_interpreter && s.interpreter_index < 0) s.interpreter_index = s32(i);
        if (ph.type == elf_segment_stack && !stack_seen) {
            stack_seen = true;
            s.stack_request = (ph.flags & elf_flag_execute) ? elf_stack_enable : elf_stack_disable;
        }
    }
    return s;
}

int elf_interpreter_size_check(u32 size) {
    return size >= 2 && size <= elf_interpreter_path_max ? 0 : -enoexec;
}

int elf_interpreter_path_check(const char* path, u32 size) {
    if (int err = elf_interpreter_size_check(size)) return err;
    return path[size - 1] == 0 ? 0 : -enoexec;
}

u32 elf_segment_protection(u32 flags) {
    return ((flags & elf_flag_read) ? 1 : 0) | ((flags & elf_flag_write) ? 2 : 0) |
           ((flags & elf_flag_execute) ? 4 : 0);
}

// The address is taken in 64 bits: a bias that carries the segment past 4 GB would otherwise
// wrap it to a low address outside the image, where a fixed mapping replaces whatever is there.
int elf_segment_bounds_check(const elf32_program_header* ph, u32 bias) {
    u64 at = u64(bias) + ph->vaddr;
    if (at >= elf_user_limit || ph->file_size > ph->memory_size || ph->memory_size > elf_user_limit ||
        at > elf_user_limit - ph->memory_size)
        return -einval;
    return 0;
}

long elf_load_span(const elf32_program_header* table, u32 count) {
    const elf32_program_header *first = nullptr, *last = nullptr;
    for (u32 i = 0; i < count; i++) {
        if (table[i].type != elf_segment_load) continue;
        if (!first) first = &table[i];
        last = &table[i];
    }
    if (!first) return -einval;
    // Computed in 64 bits: a segment list that wraps is no span at all.
    u64 end = u64(last->vaddr) + last->memory_size, start = first->vaddr & ~page_mask;
    if (end <= start || end - start >= elf_user_limit) return -einval;
    return long(end - start);
}

}  // namespace kern
