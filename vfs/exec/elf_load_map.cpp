// The loader's mapping steps: segments, bss and break of a program, and its interpreter. They
// reach memory only through elf_memory_ops, so a test runs them on a recording fake.
#include "vfs/exec/elf_load.h"

namespace kern {
namespace {

constexpr u32 page_mask = 4095;
u32 page_start(u32 a) { return a & ~page_mask; }
u32 page_offset(u32 a) { return a & page_mask; }
u32 page_align(u32 a) { return (a + page_mask) & ~page_mask; }

// An error carried as an address, or an address the program may not have.
long error_of(long a) { return a < 0 && a >= -4095 ? a : -einval; }

}  // namespace

bool elf_bad_address(long a) { return u32(a) >= elf_user_limit; }

int elf_page_tail_clear(const elf_memory_ops* m, uptr address) {
    u32 off = page_offset(u32(address));
    if (!off) return 0;
    return m->clear(m->ctx, address, 4096 - off);
}

long elf_segment_map(const elf_memory_ops* m, open_file* file, uptr address, const elf32_program_header* ph,
                     u32 prot, u32 flags, u32 total_size) {
    u32 in_page = page_offset(ph->vaddr);
    u32 size = page_align(ph->file_size + in_page);
    u32 offset = ph->offset - in_page;
    address = page_start(u32(address));
    // A segment with nothing from the file maps nothing here: its memory comes with the break.
    if (!size) return long(address);
    if (!total_size) return m->map(m->ctx, file, address, size, prot, flags, offset);
    // The first mapping of a freely placed image takes the whole span, so that the later
    // segments land behind it; what lies past this segment is given back at once.
    total_size = page_align(total_size);
    long a = m->map(m->ctx, file, address, total_size, prot, flags, offset);
    if (!elf_bad_address(a) && total_size > size) m->unmap(m->ctx, uptr(a) + size, total_size - size);
    return a;
}

int elf_break_set(const elf_memory_ops* m, elf_load_values* v, u32 file_end, u32 memory_end) {
    u32 start = page_align(file_end), end = page_align(memory_end);
    if (end > start) {
        long a = m->break_extend(m->ctx, start, end - start);
        if (elf_bad_address(a)) return int(error_of(a));
    }
    v->break_start = v->break_end = memory_end;
    return 0;
}

int elf_program_segments_map(const elf_memory_ops* m, open_file* file, const elf32_header* h,
                             const elf32_program_header* table, bool randomised, elf_load_values* v) {
    v->code_start = 0xffffffffu;
    auto fail = [&](int err, int signal) {
        v->signal = signal;
        return err;
    };
    for (u32 i = 0; i < h->program_header_count; i++) {
        const elf32_program_header* ph = &table[i];
        if (ph->type != elf_segment_load) continue;
        // A bss before this segment (segments may overlap their predecessor's bss).
        if (v->memory_end > v->file_end) {
            if (int err = elf_break_set(m, v, v->file_end + v->bias, v->memory_end + v->bias)) return fail(err, 9);
            u32 off = page_offset(v->file_end);
            if (off) {
                u32 n = 4096 - off, gap = v->memory_end - v->file_end;
                m->clear(m->ctx, v->file_end + v->bias, n < gap ? n : gap);  // a fault is ignored here
            }
        }
        u32 prot = elf_segment_protection(ph->flags);
        u32 flags = elf_program_map_flags;
        if (h->type != elf_type_executable && !v->first_placed) {
            flags &= ~elf_map_fixed;
            v->bias = randomised ? 0 : page_start(0x80000000u - ph->vaddr);
        }
        // Checked before anything is mapped: a bias that wraps the address must not reach the map.
        if (elf_segment_bounds_check(ph, v->bias)) return fail(-einval, 9);
        long a = elf_segment_map(m, file, v->bias + ph->vaddr, ph, prot, flags, 0);
        if (elf_bad_address(a)) return fail(int(error_of(a)), 9);
        if (!v->first_placed) {
            v->first_placed = true;
            v->load_address = ph->vaddr - ph->offset;
            if (h->type == elf_type_shared) {
                v->bias += u32(a) - page_start(v->bias + ph->vaddr);
                if (elf_segment_bounds_check(ph, v->bias)) return fail(-einval, 9);
            }
            v->load_address += v->bias;
        }
        if (ph->vaddr < v->code_start) v->code_start = ph->vaddr;
        if (ph->vaddr > v->data_start) v->data_start = ph->vaddr;
        u32 end = ph->vaddr + ph->file_size;
        if (end > v->file_end) v->file_end = end;
        if ((ph->flags & elf_flag_execute) && end > v->code_end) v->code_end = end;
        if (end > v->data_end) v->data_end = end;
        u32 mem = ph->vaddr + ph->memory_size;
        if (mem > v->memory_end) v->memory_end = mem;
    }
    v->entry = h->entry + v->bias;
    v->file_end += v->bias;
    v->memory_end += v->bias;
    if (int err = elf_break_set(m, v, v->file_end, v->memory_end)) return fail(err, 9);
    if (v->file_end != v->memory_end && elf_page_tail_clear(m, v->file_end)) return fail(-efault, 11);
    return 0;
}

long elf_interpreter_segments_map(const elf_memory_ops* m, open_file* file, const elf32_header* h,
                                  const elf32_program_header* table, u32 program_bias) {
    long total = elf_load_span(table, h->program_header_count);
    if (total < 0) return total;
    // A fixed interpreter's first mapping reserves the whole span: every segment must be in
    // bounds before it is made, not only the ones mapped so far.
    if (h->type == elf_type_executable)
        for (u32 i = 0; i < h->program_header_count; i++)
            if (table[i].type == elf_segment_load && elf_segment_bounds_check(&table[i], 0)) return -enomem;
    u32 load = 0, file_end = 0, memory_end = 0;
    bool placed = false;
    for (u32 i = 0; i < h->program_header_count; i++) {
        const elf32_program_header* ph = &table[i];
        if (ph->type != elf_segment_load) continue;
        u32 flags = elf_interpreter_map_flags;
        if (h->type != elf_type_executable && !placed) {
            flags &= ~elf_map_fixed;
            if (program_bias) load = -ph->vaddr;
        }
        // Checked before a fixed mapping could be made past the limit, and again once a free
        // first segment has found its place.
        if (elf_segment_bounds_check(ph, load)) return -enomem;
        long a = elf_segment_map(m, file, load + ph->vaddr, ph, elf_segment_protection(ph->flags), flags,
                                 u32(total));
        total = 0;
        if (elf_bad_address(a)) return error_of(a);
        if (h->type == elf_type_shared && !placed) {
            load = u32(a) - page_start(ph->vaddr);
            placed = true;
        }
        if (elf_segment_bounds_check(ph, load)) return -enomem;
        u32 fe = load + ph->vaddr + ph->file_size, me = load + ph->vaddr + ph->memory_size;
        if (fe > file_end) file_end = fe;
        if (me > memory_end) memory_end = me;
    }
    if (memory_end > file_end) {
        if (elf_page_tail_clear(m, file_end)) return -efault;
        u32 rounded = page_align(file_end);
        // Within the last file page the bss is already there: only a bss that reaches past
        // that page needs the break (the difference would otherwise wrap to almost 4 GB).
        if (memory_end > rounded) {
            long a = m->break_extend(m->ctx, rounded, memory_end - rounded);
            if (elf_bad_address(a)) return error_of(a);
        }
    }
    return long(load);
}

}  // namespace kern
