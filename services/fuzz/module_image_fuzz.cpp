// Fuzz target: the input is a module image as user space would hand it over. The block search,
// the signature block, the header and section checks run over it; an image they accept is laid
// out into a sandbox buffer (its sections packed in order, undefined symbols at 0) and every
// relocation section applied there. Results are only the documented errors, the module data
// never reaches past the input, and no relocation writes outside the section it patches (the
// sandbox is one heap block per section, so a stray write is a sanitizer report). The loader's
// own layout then runs over a copy: every placed section must lie inside its part, and the
// core symbol table inside the core part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/host/testing/linear_window.h"
#include "base/log.h"
#include "memory/host/testing/fake_node.h"
#include "services/module_internal.h"
#include "services/module_signature.h"
#include "memory/objects/percpu_alloc.h"
#include "x86/cpu/module_arch.h"

namespace {

using namespace kern;

void log_drop(const char*, size_t) {}

void relocate_in_sandbox(const uint8_t* data) {
    elf32_header h;
    memcpy(&h, data, sizeof h);
    u32 count = h.section_header_count;
    std::vector<elf32_section_header> sections(count);
    memcpy(sections.data(), data + h.section_header_offset, count * sizeof(elf32_section_header));
    // Each section in a block of exactly its size (at least one byte).
    std::vector<std::vector<u8>> blocks(count);
    u64 total = 0;
    for (u32 i = 1; i < count; i++) total += sections[i].size;
    if (total > (4u << 20)) return;  // only sections without data can be that large
    u32 symtab = 0;
    for (u32 i = 1; i < count; i++) {
        elf32_section_header& s = sections[i];
        blocks[i].assign(s.size ? s.size : 1, 0);
        if (s.type != elf_section_no_data) memcpy(blocks[i].data(), data + s.offset, s.size);
        s.address = u32(uptr(blocks[i].data()));
        if (s.type == elf_section_symbols && !symtab) symtab = i;
    }
    if (!symtab) __builtin_trap();  // the section check insists on one
    auto* symbols = reinterpret_cast<elf32_symbol*>(blocks[symtab].data());
    for (u32 i = 1; i < sections[symtab].size / sizeof(elf32_symbol); i++) {
        elf32_symbol& sym = symbols[i];
        if (sym.section == elf_symbol_undefined) sym.value = 0;
        else if (sym.section < count) sym.value += sections[sym.section].address;
    }
    for (u32 i = 1; i < count; i++) {
        const elf32_section_header& r = sections[i];
        if (r.type != elf_section_relocations || r.info >= count || !(sections[r.info].flags & elf_section_allocated))
            continue;
        int err = module_rel_relocate(sections.data(), nullptr, symtab, i, nullptr);
        if (err && err != -enoexec) __builtin_trap();
    }
}

void* part_alloc(u32 size) { return size <= (8u << 20) ? malloc(size) : nullptr; }
void part_free(void* p) { free(p); }

bool inside(u32 address, u32 size, const void* part, u32 part_size) {
    return part && u64(address) >= uptr(part) && u64(address) + size <= u64(uptr(part)) + part_size;
}

void layout_in_sandbox(const uint8_t* data, size_t n) {
    std::vector<u8> copy(data, data + n);
    module_load_info info = {};
    info.image = copy.data();
    info.length = u32(n);
    info.header = reinterpret_cast<elf32_header*>(copy.data());
    module_record* m = module_layout_and_place(&info);
    if (is_err(m)) {
        int err = ptr_err(m);
        if (err != -enoexec && err != -enomem) __builtin_trap();
        return;
    }
    if (!inside(u32(uptr(m)), sizeof(module_record), m->core_part, m->core_size)) __builtin_trap();
    if (m->core_text_size > m->core_ro_size || m->core_ro_size > m->core_size) __builtin_trap();
    for (u32 i = 1; i < info.header->section_header_count; i++) {
        const elf32_section_header& s = info.sections[i];
        if (!(s.flags & elf_section_allocated)) continue;
        if (!inside(s.address, s.size, m->core_part, m->core_size) &&
            !inside(s.address, s.size, m->init_part, m->init_size))
            __builtin_trap();
    }
    u64 core_end = u64(info.core_symtab_offset) + u64(info.core_symbol_count) * sizeof(elf32_symbol);
    if (core_end > info.core_strtab_offset || info.core_strtab_offset >= m->core_size) __builtin_trap();
    void* core = m->core_part;
    if (m->percpu) percpu_area_free(m->percpu);
    free(m->init_part);
    free(core);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_set_sink(log_drop);
    if (!linear_window_map()) __builtin_trap();
    fake_cpus_setup();
    host_set_current_cpu(0);
    fake_node_build(true);
    if (module_keyring_fill()) __builtin_trap();
    module_memory = {part_alloc, part_free};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = 0;
    bool is_signed = false;
    size_t found_at = 0;
    bool found = module_signature_block_find(data, size, &found_at);
    if (found && (found_at + signature_marker_length > size || memcmp(data + found_at, signature_marker, 28)))
        __builtin_trap();
    int err = module_signature_check(data, size, &n, &is_signed);
    if (n > size || (found && n != found_at) || (!found && n != size)) __builtin_trap();
    switch (err) {
    case 0: break;
    case -enoexec: case -ebadmsg: case -enopkg: case -enokey: case -ekeyrejected: case -enomem: return 0;
    default: __builtin_trap();
    }
    err = module_image_sections_check(data, n);
    if (err == -enoexec) return 0;
    if (err) __builtin_trap();
    relocate_in_sandbox(data);
    layout_in_sandbox(data, n);
    return 0;
}
