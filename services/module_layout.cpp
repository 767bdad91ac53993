// Laying a module image out: which sections are loaded, into which part (core stays, init is
// freed after the init routine), at which offsets, and the core copy of the symbol table.
//
//   core part: [text][read-only][writable][rest][core symbols][core strings]
//   init part: [.init text][.init read-only][.init writable][.init rest][symbols][strings]
//
// Offsets are computed in 64 bits: an alignment that is not a power of two, or a part that
// would pass 31 bits (bit 31 marks the init part), refuses the image.
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/taint.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "services/module_internal.h"
#include "services/module_signature.h"

namespace kern {

namespace {

constexpr u32 part_limit = 0x7fffffffu;
constexpr u32 symbol_name_max = 128;

// (required flags, excluded flags) of the four passes: code, read-only data, writable data,
// everything else allocated.
constexpr u32 placement_masks[4][2] = {
    {elf_section_executable | elf_section_allocated, 0},
    {elf_section_allocated, elf_section_writable | elf_section_executable},
    {elf_section_writable | elf_section_allocated, elf_section_executable},
    {elf_section_allocated, 0},
};

bool name_has_prefix(const char* name, const char* prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// The section's offset in a part of *size bytes, and the part's new size; false when the
// alignment is not a power of two or the part would pass its limit.
bool part_offset(u32* size, const elf32_section_header& s, u32* offset) {
    u64 alignment = s.alignment ? s.alignment : 1;
    if (alignment & (alignment - 1)) return false;
    u64 at = (u64(*size) + alignment - 1) & ~(alignment - 1);
    u64 end = at + s.size;
    if (end > part_limit) return false;
    *offset = u32(at);
    *size = u32(end);
    return true;
}

u32 symbol_name_length(const char* name) {
    u32 n = 0;
    while (n < symbol_name_max && name[n]) n++;
    return n;
}

struct placement {
    u32* where;  // per section
    u32 core_size, init_size;
    u32 core_text, core_ro, init_text, init_ro;
};

int place_sections(module_load_info* info, placement* p, bool init) {
    u32 count = info->header->section_header_count;
    u32* size = init ? &p->init_size : &p->core_size;
    for (u32 pass = 0; pass < 4; pass++) {
        for (u32 i = 1; i < count; i++) {
            const elf32_section_header& s = info->sections[i];
            const char* name = info->section_names + s.name;
            if ((s.flags & placement_masks[pass][0]) != placement_masks[pass][0] ||
                (s.flags & placement_masks[pass][1]) || p->where[i] != module_not_placed ||
                name_has_prefix(name, module_init_prefix) != init)
                continue;
            u32 offset;
            if (!part_offset(size, s, &offset)) {
                log_printf(KERN_ERR "module: section %s does not fit its part (alignment %#x, size %#x)\n", name,
                           s.alignment, s.size);
                return -enoexec;
            }
            p->where[i] = offset | (init ? module_init_part_bit : 0);
        }
        if (pass == 0) (init ? p->init_text : p->core_text) = *size;
        if (pass == 1) (init ? p->init_ro : p->core_ro) = *size;
    }
    return 0;
}

bool is_core_symbol(const elf32_symbol& sym, const module_load_info* info, const placement* p) {
    u32 count = info->header->section_header_count;
    if (sym.section == elf_symbol_undefined || sym.section >= count) return false;
    if (!info->strings[sym.name]) return false;
    const elf32_section_header& s = info->sections[sym.section];
    return (s.flags & elf_section_allocated) && p->where[sym.section] != module_not_placed &&
           !(p->where[sym.section] & module_init_part_bit);
}

// The symbol table and its strings go to the init part; the core part gets room for the core
// symbols (symbol 0 included) and their names.
int place_symbols(module_load_info* info, placement* p) {
    elf32_section_header& symtab = info->sections[info->symtab_index];
    elf32_section_header& strtab = info->sections[info->strtab_index];
    symtab.flags |= elf_section_allocated;
    u32 offset;
    if (!part_offset(&p->init_size, symtab, &offset)) return -enoexec;
    p->where[info->symtab_index] = offset | module_init_part_bit;

    auto* symbols = reinterpret_cast<const elf32_symbol*>(uptr(symtab.address));
    u32 n = symtab.size / sizeof(elf32_symbol);
    u64 strings = 1;
    u32 core = n ? 1 : 0;
    for (u32 i = 1; i < n; i++) {
        if (!is_core_symbol(symbols[i], info, p)) continue;
        core++;
        strings += symbol_name_length(info->strings + symbols[i].name) + 1;
    }
    u64 alignment = symtab.alignment ? symtab.alignment : 1;
    if (alignment & (alignment - 1)) return -enoexec;
    u64 at = (u64(p->core_size) + alignment - 1) & ~(alignment - 1);
    u64 end = at + u64(core) * sizeof(elf32_symbol) + strings;
    if (end > part_limit) return -enoexec;
    info->core_symtab_offset = u32(at);
    info->core_strtab_offset = u32(at + u64(core) * sizeof(elf32_symbol));
    info->core_symbol_count = core;
    p->core_size = u32(end);

    strtab.flags |= elf_section_allocated;
    if (!part_offset(&p->init_size, strtab, &offset)) return -enoexec;
    p->where[info->strtab_index] = offset | module_init_part_bit;
    return 0;
}

}  // namespace

module_memory_ops module_memory = {module_memory_alloc, module_memory_free};

void* module_memory_alloc_bounded(u32 size) {
    void* part = module_memory.alloc(size);
    if (!part) return nullptr;
    mutex_acquire(&module_mutex);
    uptr start = uptr(part), end = start + size;
    if (!module_address_lowest || start < module_address_lowest) module_address_lowest = start;
    if (end > module_address_highest) module_address_highest = end;
    mutex_release(&module_mutex);
    return part;
}

u32 image_section_find(const module_load_info* info, const char* name) {
    for (u32 i = 1; i < info->header->section_header_count; i++)
        if ((info->sections[i].flags & elf_section_allocated) && !strcmp(info->section_names + info->sections[i].name, name))
            return i;
    return 0;
}

// The value of "tag=value" in the module-information section, or null.
const char* image_modinfo_get(const module_load_info* info, const char* tag) {
    if (!info->info_index) return nullptr;
    const elf32_section_header& s = info->sections[info->info_index];
    const char* p = reinterpret_cast<const char*>(uptr(s.address));
    const char* end = p + s.size;
    size_t tag_length = strlen(tag);
    while (p < end) {
        size_t n = strnlen(p, size_t(end - p));
        if (n > tag_length && !strncmp(p, tag, tag_length) && p[tag_length] == '=' && p + n < end)
            return p + tag_length + 1;
        p += n + 1;
    }
    return nullptr;
}

char module_symbol_type_letter(const elf32_symbol* sym, const module_load_info* info) {
    u32 binding = sym->info >> 4, type = sym->info & 0xf;
    if (binding == 2) return type == 1 ? 'v' : 'w';
    if (sym->section == elf_symbol_undefined) return 'U';
    if (sym->section == elf_symbol_absolute) return 'a';
    if (sym->section >= elf_symbol_reserved || sym->section >= info->header->section_header_count) return '?';
    const elf32_section_header& s = info->sections[sym->section];
    if (s.flags & elf_section_executable) return 't';
    if (s.flags & elf_section_allocated) {
        if (s.type == elf_section_no_data) return 'b';
        return (s.flags & elf_section_writable) ? 'd' : 'r';
    }
    if (s.type == elf_section_no_data) return 'b';
    if (name_has_prefix(info->section_names + s.name, module_debug_prefix)) return 'n';
    return '?';
}

module_record* module_layout_and_place(module_load_info* info) {
    elf32_header* h = info->header;
    u32 count = h->section_header_count;
    info->sections = reinterpret_cast<elf32_section_header*>(info->image + h->section_header_offset);
    elf32_section_header* sections = info->sections;
    info->section_names = reinterpret_cast<const char*>(info->image + sections[h->section_name_index].offset);
    sections[0].address = 0;
    for (u32 i = 1; i < count; i++) {
        elf32_section_header& s = sections[i];
        if (s.type != elf_section_no_data && u64(s.offset) + s.size > info->length) {
            log_printf(KERN_ERR "module: section %u lies past the image\n", i);
            return err_ptr<module_record>(-enoexec);
        }
        s.address = u32(uptr(info->image) + s.offset);
    }

    info->info_index = image_section_find(info, module_info_section);
    info->version_index = image_section_find(info, module_version_section);
    info->record_index = image_section_find(info, module_record_section);
    info->percpu_index = image_section_find(info, module_percpu_section);
    sections[info->info_index].flags &= ~elf_section_allocated;
    sections[info->version_index].flags &= ~elf_section_allocated;
    info->symtab_index = 0;
    for (u32 i = 1; i < count && !info->symtab_index; i++)
        if (sections[i].type == elf_section_symbols) info->symtab_index = i;
    if (!info->record_index || sections[info->record_index].size < sizeof(module_record)) {
        log_printf(KERN_ERR "module: no module record\n");
        return err_ptr<module_record>(-enoexec);
    }
    auto* image_record = reinterpret_cast<module_record*>(uptr(sections[info->record_index].address));
    image_record->name[module_name_length - 1] = 0;
    if (!info->symtab_index) {
        log_printf(KERN_ERR "%s: module has no symbols\n", image_record->name);
        return err_ptr<module_record>(-enoexec);
    }
    info->strtab_index = sections[info->symtab_index].link;
    info->strings = reinterpret_cast<const char*>(uptr(sections[info->strtab_index].address));

    const char* version = image_modinfo_get(info, "version_magic");
    if (!version) {
        log_printf(KERN_ERR "%s: no version text\n", image_record->name);
        return err_ptr<module_record>(-enoexec);
    }
    if (strcmp(version, module_kernel_version))
        log_printf(KERN_INFO "%s: version %s differs from the kernel's %s\n", image_record->name, version,
                   module_kernel_version);
    u32 taints = 0;
    if (!image_modinfo_get(info, "in_tree")) {
        taint_flag_add(12);
        taints |= module_taint_out_of_tree;
    }
    if (image_modinfo_get(info, "staging")) {
        taint_flag_add(10);
        taints |= module_taint_staging;
        log_printf(KERN_INFO "%s: module is from the staging area\n", image_record->name);
    }

    void* percpu = nullptr;
    u32 percpu_size = 0;
    if (info->percpu_index && sections[info->percpu_index].size) {
        elf32_section_header& s = sections[info->percpu_index];
        u32 alignment = s.alignment ? s.alignment : 1;
        if (alignment & (alignment - 1)) return err_ptr<module_record>(-enoexec);
        if (alignment > 4096) {
            log_printf(KERN_INFO "%s: per-CPU alignment %u reduced to 4096\n", image_record->name, alignment);
            alignment = 4096;
        }
        percpu = percpu_area_alloc_reserved(s.size, alignment);
        if (!percpu) {
            log_printf(KERN_ERR "%s: no per-CPU area of %u bytes\n", image_record->name, s.size);
            return err_ptr<module_record>(-enomem);
        }
        percpu_size = s.size;
        s.flags &= ~elf_section_allocated;
    }

    placement p = {};
    p.where = static_cast<u32*>(sized_alloc(count * sizeof(u32), alloc_kernel));
    int err = p.where ? 0 : -enomem;
    if (!err) {
        for (u32 i = 0; i < count; i++) p.where[i] = module_not_placed;
        err = place_sections(info, &p, false);
    }
    if (!err) err = place_sections(info, &p, true);
    if (!err) err = place_symbols(info, &p);
    void *core = nullptr, *init = nullptr;
    if (!err) {
        core = module_memory_alloc_bounded(p.core_size);
        if (!core) err = -enomem;
    }
    if (!err && p.init_size) {
        init = module_memory_alloc_bounded(p.init_size);
        if (!init) err = -enomem;
    }
    // The record must have been placed in the core part.
    if (!err && (p.where[info->record_index] & module_init_part_bit)) err = -enoexec;
    if (err) {
        if (core) module_memory.free(core);
        if (percpu) percpu_area_free(percpu);
        object_free(p.where);
        return err_ptr<module_record>(err);
    }
    memset(core, 0, p.core_size);
    if (init) memset(init, 0, p.init_size);
    for (u32 i = 1; i < count; i++) {
        elf32_section_header& s = sections[i];
        if (!(s.flags & elf_section_allocated) || p.where[i] == module_not_placed) continue;
        u8* dest = (p.where[i] & module_init_part_bit) ? static_cast<u8*>(init) + (p.where[i] & ~module_init_part_bit)
                                                      : static_cast<u8*>(core) + p.where[i];
        if (s.type != elf_section_no_data) memcpy(dest, reinterpret_cast<void*>(uptr(s.address)), s.size);
        s.address = u32(uptr(dest));
    }
    object_free(p.where);
    info->strings = reinterpret_cast<const char*>(uptr(sections[info->strtab_index].address));

    auto* m = reinterpret_cast<module_record*>(uptr(sections[info->record_index].address));
    m->core_part = core;
    m->init_part = init;
    m->core_size = p.core_size;
    m->init_size = p.init_size;
    m->core_text_size = p.core_text;
    m->core_ro_size = p.core_ro;
    m->init_text_size = p.init_text;
    m->init_ro_size = p.init_ro;
    m->taints = taints;
    m->percpu = percpu;
    m->percpu_size = percpu_size;
    return m;
}

}  // namespace kern
