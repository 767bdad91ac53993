// The x86 relocations of a module and its code-patching steps. A relocation names its place
// by an offset into the patched section and its symbol by an index into the symbol table,
// both from the image: each is checked against the section's size and the table's length
// before any word is touched.
#include "base/lib/string.h"
#include "base/log.h"
#include "services/module.h"
#include "x86/cpu/code_patch.h"
#include "x86/cpu/module_arch.h"

namespace kern {

int module_rel_relocate(elf32_section_header* sections, const char*, u32 symtab_index, u32 rel_index,
                        module_record* module) {
    const elf32_section_header& rel = sections[rel_index];
    const elf32_section_header& target = sections[rel.info];
    const elf32_section_header& symtab = sections[symtab_index];
    auto* entries = reinterpret_cast<const elf32_relocation*>(uptr(rel.address));
    auto* symbols = reinterpret_cast<const elf32_symbol*>(uptr(symtab.address));
    u32 symbol_count = symtab.size / sizeof(elf32_symbol);
    for (u32 i = 0; i < rel.size / sizeof(elf32_relocation); i++) {
        elf32_relocation r;
        memcpy(&r, &entries[i], sizeof r);
        u32 type = r.info & 0xff, index = r.info >> 8;
        if (u64(r.offset) + 4 > target.size || index >= symbol_count) {
            log_printf(KERN_ERR "%s: relocation %u out of range (offset %#x, symbol %u)\n", module_name(module), i,
                       r.offset, index);
            return -enoexec;
        }
        u32 place = target.address + r.offset;
        u32 value;
        memcpy(&value, &symbols[index].value, 4);
        u32 word;
        memcpy(&word, reinterpret_cast<void*>(uptr(place)), 4);
        switch (type) {
        case elf_reloc_386_32: word += value; break;
        case elf_reloc_386_pc32: word += value - place; break;
        default:
            log_printf(KERN_ERR "%s: unknown relocation type %u\n", module_name(module), type);
            return -enoexec;
        }
        memcpy(reinterpret_cast<void*>(uptr(place)), &word, 4);
    }
    return 0;
}

int module_arch_finish(const elf32_header* header, const elf32_section_header* sections, module_record* module) {
    const char* names = reinterpret_cast<const char*>(uptr(sections[header->section_name_index].address));
    const elf32_section_header *text = nullptr, *replacements = nullptr, *locks = nullptr;
    for (u32 i = 0; i < header->section_header_count; i++) {
        const char* name = names + sections[i].name;
        if (!strcmp(name, module_code_section_name)) text = &sections[i];
        if (!strcmp(name, module_replacements_section_name)) replacements = &sections[i];
        if (!strcmp(name, module_lock_sites_section_name)) locks = &sections[i];
    }
    if (replacements) feature_patch_apply(replacements->address, replacements->address + replacements->size);
    if (text && locks)
        patch_module_register(module, module_name(module), locks->address, locks->address + locks->size,
                              text->address, text->address + text->size);
    return 0;
}

void module_arch_teardown(module_record* module) { patch_module_unregister(module); }

}  // namespace kern
