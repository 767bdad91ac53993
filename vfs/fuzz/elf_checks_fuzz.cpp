// Fuzz target: arbitrary bytes as an ELF file's first bytes and program-header table, through
// every check the loader makes before it maps anything, then through the mapping steps on a
// fake address space. The checks must read only the bytes given and answer 0 or a negative
// error; no fixed mapping, break or clear may reach past the user limit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vfs/exec/elf_format.h"
#include "vfs/exec/elf_load.h"

namespace {

using namespace kern;

void within_limit(uptr address, u32 length) {
    if (u64(address) + length > elf_user_limit) __builtin_trap();
}

long fake_map(void*, open_file*, uptr address, u32 length, u32, u32 flags, u32 offset) {
    if ((address & 4095) || (length & 4095)) __builtin_trap();
    // A file offset off the page of its address is the mapping core's to refuse, as it does.
    if (offset & 4095) return -einval;
    if (!(flags & elf_map_fixed)) {
        // Placement finds room or refuses; only a fixed mapping must fit as asked.
        if (!address) address = 0x40000000;
        return u64(address) + length > elf_user_limit ? -enomem : long(address);
    }
    within_limit(address, length);
    return long(address);
}
int fake_unmap(void*, uptr address, u32 length) {
    within_limit(address, length);
    return 0;
}
long fake_break(void*, uptr address, u32 length) {
    within_limit(address, length);
    return long(address);
}
int fake_clear(void*, uptr address, u32 length) {
    within_limit(address, length);
    return 0;
}
const elf_memory_ops fake_memory = {fake_map, fake_unmap, fake_break, fake_clear, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kern;
    if (size < sizeof(elf32_header)) return 0;
    elf32_header h;
    memcpy(&h, data, sizeof h);
    int r = elf_header_check(&h, true);
    if (r != 0 && r != -enoexec) __builtin_trap();
    elf_interpreter_ident_check(&h);
    elf_interpreter_header_check(&h, true);
    // The table as the file places it, only as far as the bytes reach.
    u64 off = h.program_header_offset;
    u64 count = h.program_header_count;
    if (off > size) return 0;
    u64 fit = (size - off) / sizeof(elf32_program_header);
    if (count > fit) count = fit;
    if (!count) return 0;
    auto* table = new elf32_program_header[count];
    memcpy(table, data + off, count * sizeof(elf32_program_header));
    elf_table_scan s = elf_program_headers_scan(table, u32(count));
    if (s.interpreter_index >= s32(count) || s.stack_request > elf_stack_enable) __builtin_trap();
    for (u64 i = 0; i < count; i++) {
        const elf32_program_header& ph = table[i];
        if (elf_segment_bounds_check(&ph, h.entry) == 0) {
            // A segment that passes lies wholly below the user limit.
            u64 end = u64(h.entry) + ph.vaddr + ph.memory_size;
            if (end > elf_user_limit || ph.file_size > ph.memory_size) __builtin_trap();
        }
        if (elf_segment_protection(ph.flags) > 7) __builtin_trap();
        if (ph.type == elf_segment_interpreter && ph.file_size <= 4096 && ph.offset <= size &&
            ph.file_size <= size - ph.offset && ph.file_size)
            elf_interpreter_path_check(reinterpret_cast<const char*>(data + ph.offset), ph.file_size);
    }
    long span = elf_load_span(table, u32(count));
    if (span >= 0 && (span == 0 || u64(span) >= elf_user_limit)) __builtin_trap();
    // The mapping steps on the fake, as a program and as an interpreter.
    if (r == 0 && count == h.program_header_count) {
        elf_load_values v{};
        elf_program_segments_map(&fake_memory, nullptr, &h, table, (size & 1) != 0, &v);
        if (elf_interpreter_header_check(&h, true) == 0) elf_interpreter_segments_map(&fake_memory, nullptr, &h, table, size & 2);
    }
    delete[] table;
    return 0;
}
