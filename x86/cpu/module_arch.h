#pragma once
// What the module loader asks of the processor layer: memory in the module area, the x86
// relocations of a relocatable ELF32 object, and the code-patching steps once the module is
// laid out. The ELF32 records of an object's sections are here too.
#include "base/types.h"
#include "vfs/exec/elf_format.h"

namespace kern {

struct module_record;

struct elf32_section_header {
    u32 name;  // offset into the section-name strings
    u32 type;
    u32 flags;
    u32 address;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 alignment;
    u32 entry_size;
};
static_assert(sizeof(elf32_section_header) == 40);
static_assert(offsetof(elf32_section_header, address) == 0xc && offsetof(elf32_section_header, size) == 0x14 &&
              offsetof(elf32_section_header, info) == 0x1c);

struct elf32_symbol {
    u32 name;
    u32 value;
    u32 size;
    u8 info;  // binding in bits 4-7, type in bits 0-3
    u8 other;
    u16 section;
};
static_assert(sizeof(elf32_symbol) == 16 && offsetof(elf32_symbol, value) == 4);

struct elf32_relocation {
    u32 offset;
    u32 info;  // symbol index in bits 8-31, type in bits 0-7
};
static_assert(sizeof(elf32_relocation) == 8);

constexpr u16 elf_type_relocatable = 1;
constexpr u32 elf_section_symbols = 2, elf_section_strings = 3, elf_section_relocations_addend = 4,
              elf_section_note = 7, elf_section_no_data = 8, elf_section_relocations = 9;
constexpr u32 elf_section_writable = 0x1, elf_section_allocated = 0x2, elf_section_executable = 0x4;
constexpr u16 elf_symbol_undefined = 0, elf_symbol_reserved = 0xff00, elf_symbol_absolute = 0xfff1,
              elf_symbol_common = 0xfff2;
constexpr u8 elf_reloc_386_32 = 1, elf_reloc_386_pc32 = 2;

// The module area: the kernel virtual-area range, 8 MB above the direct map up to two pages
// below the persistent-map window.
uptr module_area_start();
uptr module_area_end();

// Memory for a module's code and data, executable; null when the size (rounded up to pages)
// exceeds the area or memory is short.
void* module_memory_alloc(u32 size);
void module_memory_free(void* address);

// Applies one relocation section (index rel_index) to the section it patches, with the symbol
// table at symtab_index: 0, or -8 for an unknown type, a place that is not wholly inside the
// patched section, or a symbol index past the table.
int module_rel_relocate(elf32_section_header* sections, const char* strings, u32 symtab_index, u32 rel_index,
                        module_record* module);
int module_arch_finish(const elf32_header* header, const elf32_section_header* sections, module_record* module);
void module_arch_teardown(module_record* module);

// The section names the build's tools give code, feature replacements and lock sites.
inline constexpr char module_code_section_name[] = ".text";
inline constexpr char module_replacements_section_name[] = ".feature_replacements";
inline constexpr char module_lock_sites_section_name[] = ".lock_sites";

}  // namespace kern
